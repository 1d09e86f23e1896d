// The control of a simulated switch from tests (see sim_control.h), over the switch directory's
// files.
#include "sim/sim_control.h"

#include <algorithm>

#include "sim/switch_dir.h"
#include "sim/transcript.h"

// An unknown name and unreadable counters both give all zeros, the same as a partition never
// touched.
SimCounters sim_partition_counters(const std::string& dir, const std::string& name)
{
    // load_counters fills the array for every partition at once; only the named one is returned.
    sim::PartitionCounters counters[sim::PARTITION_COUNT];
    int index = sim::partition_index(name);
    if (index < 0 || !sim::load_counters(dir, counters))
        return SimCounters{0, 0, 0};
    return SimCounters{counters[index].erases, counters[index].writes, counters[index].nor_violations};
}

bool sim_create(const std::string& dir, const SimSwitchOptions& options, std::string* error)
{
    // A null error pointer is allowed; messages then go to this local.
    std::string ignored;
    return sim::create_switch(dir, sim::CreateOptions{options.serial, options.clock, options.force},
                              error ? error : &ignored);
}

std::string sim_root(const std::string& dir) { return sim::root_path(dir); }

std::vector<std::string> sim_transcript(const std::string& dir)
{
    std::vector<std::string> lines;
    // Only each record's raw line is kept.
    for (const sim::TranscriptRecord& record : sim::read_transcript(dir))
        lines.push_back(record.line);
    return lines;
}

std::string sim_record_field(const std::string& record, const std::string& key)
{
    std::vector<sim::JsonField> fields;
    // Unparsable text and a missing key both yield "". An array is joined with single blanks, e.g.
    // the items -r and fw give "-r fw".
    if (!sim::parse_json_object(record, &fields))
        return "";
    const sim::JsonValue* value = sim::json_find(fields, key);
    if (value == nullptr)
        return "";
    if (value->kind != sim::JsonValue::array)
        return value->text;
    std::string joined;
    for (const std::string& item : value->items)
        joined += (joined.empty() ? "" : " ") + item;
    return joined;
}

bool sim_reg_read(const std::string& dir, unsigned reg, uint8_t* out, unsigned count)
{
    // Summed in 64 bits so a large reg cannot wrap: reg 0xFFFFFFFF with count 2 would be 1 in 32
    // bits but is rejected here.
    if (uint64_t{reg} + count > sim::BOARD_REGISTER_SPACE)
        return false;
    return sim::read_bytes(sim::board_path(dir), reg, out, count);
}

bool sim_reg_write(const std::string& dir, unsigned reg, const uint8_t* data, unsigned count)
{
    if (uint64_t{reg} + count > sim::BOARD_REGISTER_SPACE)
        return false;
    return sim::write_bytes(sim::board_path(dir), reg, data, count);
}

bool sim_env_write(const std::string& dir, const std::vector<std::string>& entries)
{
    std::vector<uint8_t> region;
    std::string error;
    if (!sim::env_encode(entries, &region, &error))
        return false;
    int index = sim::partition_index("ubootenv");
    // The encoded region goes at the start of an erase-size block of 0xFF, so the rest of the
    // block reads as erased flash.
    std::vector<uint8_t> block(sim::ERASE_SIZE, 0xFF);
    std::copy(region.begin(), region.end(), block.begin());
    // Only the first erase block of the partition is rewritten.
    return sim::write_bytes(sim::partition_path(dir, index), 0, block.data(), block.size());
}

bool sim_env_read(const std::string& dir, std::vector<std::string>* entries)
{
    std::vector<uint8_t> region(sim::ENV_REGION);
    if (!sim::read_bytes(sim::partition_path(dir, sim::partition_index("ubootenv")), 0, region.data(), region.size()))
        return false;
    // The stored and computed checksums are not used; only whether the decode state is ok matters.
    uint32_t stored = 0, computed = 0;
    return sim::env_decode(region, entries, &stored, &computed) == sim::EnvState::ok;
}

// Checks that the name is known and that offset plus len, summed in 64 bits, fits the partition;
// index is set even when the name is unknown.
static bool partition_range(const std::string& name, uint32_t offset, uint32_t len, int* index)
{
    *index = sim::partition_index(name);
    return *index >= 0 && uint64_t{offset} + len <= sim::PARTITIONS[*index].size;
}

bool sim_partition_read(const std::string& dir, const std::string& name, uint32_t offset, uint8_t* out,
                        uint32_t len)
{
    int index;
    return partition_range(name, offset, len, &index) &&
           sim::read_bytes(sim::partition_path(dir, index), offset, out, len);
}

bool sim_partition_write_raw(const std::string& dir, const std::string& name, uint32_t offset, const uint8_t* data,
                             uint32_t len)
{
    int index;
    return partition_range(name, offset, len, &index) &&
           sim::write_bytes(sim::partition_path(dir, index), offset, data, len);
}

bool sim_fault_set(const std::string& dir, const std::string& spec, std::string* error)
{
    std::string ignored;
    std::string* err = error ? error : &ignored;
    sim::Faults faults;
    // The spec is added onto the faults already saved and then the whole set is checked, so faults
    // accumulate across calls and a rejected spec leaves the saved file as it was.
    if (!sim::load_faults(dir, &faults, err) || !sim::parse_fault(spec, &faults, err) ||
        !sim::faults_consistent(faults, err))
        return false;
    if (!sim::save_faults(dir, faults)) {
        *err = "cannot write " + sim::faults_path(dir);
        return false;
    }
    // The hook runs only after the new faults are on disk, so it can reload them from there.
    if (sim::faults_changed_hook)
        sim::faults_changed_hook(dir);
    return true;
}

void sim_fault_clear(const std::string& dir)
{
    // Saving an empty Faults clears every fault; the hook runs whether or not the save succeeded.
    sim::save_faults(dir, sim::Faults{});
    if (sim::faults_changed_hook)
        sim::faults_changed_hook(dir);
}
