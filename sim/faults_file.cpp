// The faults file (see faults_file.h).
#include "sim/faults_file.h"

#include <algorithm>
#include <cstdio>

#include "sim/file_io.h"
#include "sim/numbers.h"
#include "sim/switch_dir.h"

namespace sim {

// Starts null, and no function in this file calls it.
void (*faults_changed_hook)(const std::string& dir) = nullptr;

// One line for each key parse_fault accepts, with the same value ranges.
const char* const FAULT_SYNTAX_HELP =
    "  i2c-bus=N          /dev/i2c-N (0..2) is missing: opening it fails with ENOENT\n"
    "  i2c-dev=ADDR       the device at 7-bit address ADDR (e.g. 0x52) does not answer (ENXIO)\n"
    "  clock=unreadable   the real-time clock (0x68 on bus 2) does not answer\n"
    "  board-write=REG    a board-controller write that would change register REG fails (EIO)\n"
    "  erase=PART:BLOCK   an MTD erase touching erase block BLOCK of PART fails (EIO)\n"
    "  write=PART:BLOCK   an MTD write touching erase block BLOCK of PART fails (EIO)\n"
    "  powercut=N         the power goes when the (N+1)th flash operation of a power-up is tried\n"
    "                     (MTD erase or write; write, fsync or rename under /user; a shell command\n"
    "                     that changes /user); used up when it fires\n"
    "  torn=yes           with powercut=N: the power goes during that operation instead of before it,\n"
    "                     leaving part of it done (a prefix of a write, of an erase, of a file's sync)\n"
    "  seed=S             with torn=yes: decides how much of the torn operation is done (default 0)\n"
    "  shell=broken       the system shell cannot be run: system() returns -1\n";

// Splits at the first colon. Without one, substr takes the whole value and the error is reported.
// The block must lie inside the partition: one of 4 erase blocks accepts 0..3.
static bool parse_block_fault(const std::string& value, BlockFault* out, std::string* error)
{
    size_t colon = value.find(':');
    std::string part = value.substr(0, colon);
    int index = partition_index(part);
    if (colon == std::string::npos || index < 0) {
        *error = "expected PART:BLOCK with PART one of uboot, ubootenv, devicetree, kernel, rfs, rescue, onie";
        return false;
    }
    uint64_t block;
    uint64_t blocks = PARTITIONS[index].size / ERASE_SIZE;
    if (!parse_number(value.substr(colon + 1), blocks - 1, &block)) {
        *error = "block of " + part + " must be a number from 0 to " + std::to_string(blocks - 1);
        return false;
    }
    *out = BlockFault{index, static_cast<uint32_t>(block)};
    return true;
}

// A linear search, so repeating a spec adds nothing, and format_faults writes each fault once.
template <typename T>
static void add_unique(std::vector<T>& list, const T& item)
{
    if (std::find(list.begin(), list.end(), item) == list.end())
        list.push_back(item);
}

// Needed by std::find in add_unique for the BlockFault lists.
static bool operator==(const BlockFault& a, const BlockFault& b)
{
    return a.partition == b.partition && a.block == b.block;
}

// Splits at the first '=', so a value may itself hold '='. Each spec adds to faults or overwrites
// one setting: a later powercut, torn or seed line replaces an earlier one. Only torn=no clears
// anything.
bool parse_fault(const std::string& spec, Faults* faults, std::string* error)
{
    size_t eq = spec.find('=');
    std::string key = spec.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : spec.substr(eq + 1);
    uint64_t n;
    std::string why;
    // A known key without '=' is still reported as unknown.
    if (eq == std::string::npos) {
        *error = "unknown fault '" + spec + "'";
        return false;
    }
    if (key == "i2c-bus") {
        if (!parse_number(value, I2C_BUSES - 1, &n)) {
            *error = "i2c-bus takes a bus number from 0 to 2, not '" + value + "'";
            return false;
        }
        // n is at most I2C_BUSES - 1, so the index stays inside bus_missing.
        faults->bus_missing[n] = true;
    } else if (key == "i2c-dev") {
        if (!parse_number(value, 0x7F, &n)) {
            *error = "i2c-dev takes a 7-bit address (0x00..0x7f), not '" + value + "'";
            return false;
        }
        add_unique(faults->devices_missing, static_cast<uint8_t>(n));
    } else if (key == "clock") {
        if (value != "unreadable") {
            *error = "the clock fault is clock=unreadable";
            return false;
        }
        faults->clock_unreadable = true;
    } else if (key == "board-write") {
        if (!parse_number(value, BOARD_REGISTER_SPACE - 1, &n)) {
            *error = "board-write takes a register number (0..0xffff), not '" + value + "'";
            return false;
        }
        add_unique(faults->board_write_fails, static_cast<unsigned>(n));
    } else if (key == "erase" || key == "write") {
        BlockFault block;
        if (!parse_block_fault(value, &block, &why)) {
            *error = key + "=" + value + ": " + why;
            return false;
        }
        add_unique(key == "erase" ? faults->erase_fails : faults->write_fails, block);
    } else if (key == "powercut") {
        // The 10^12 limit keeps the cast to int64_t exact.
        if (!parse_number(value, 1000000000000ULL, &n)) {
            *error = "powercut takes a number of flash operations, not '" + value + "'";
            return false;
        }
        faults->power_cut_after = static_cast<int64_t>(n);
    } else if (key == "torn") {
        if (value != "yes" && value != "no") {
            *error = "torn takes yes or no, not '" + value + "'";
            return false;
        }
        faults->power_cut_torn = value == "yes";
    } else if (key == "seed") {
        if (!parse_number(value, UINT64_MAX, &n)) {
            *error = "seed takes a number, not '" + value + "'";
            return false;
        }
        faults->power_cut_seed = n;
    } else if (key == "shell") {
        if (value != "broken") {
            *error = "the shell fault is shell=broken";
            return false;
        }
        faults->shell_broken = true;
    } else {
        *error = "unknown fault '" + spec + "'";
        return false;
    }
    return true;
}

// Run after all specs are parsed, since keys may come in any order: torn=yes on a line before
// powercut=3 is accepted. seed=0 cannot be told from no seed, so it passes without torn.
bool faults_consistent(const Faults& faults, std::string* error)
{
    if (faults.power_cut_after < 0 && faults.power_cut_torn) {
        *error = "torn=yes needs powercut=N: it says how the cut at operation N falls";
        return false;
    }
    if (faults.power_cut_seed != 0 && !faults.power_cut_torn) {
        *error = "seed=S needs torn=yes: only a torn cut draws from it";
        return false;
    }
    return true;
}

// Lowercase hex, zero-padded to at least width digits: (0x52, 2) gives 0x52, (5, 3) gives 0x005.
static std::string hex_number(unsigned v, int width)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", width, v);
    return buf;
}

// Emits specs that parse_fault accepts back, grouped by kind rather than in input order. Default
// values (powercut -1, torn off, seed 0) give no line, so load_faults after save_faults rebuilds
// the same set.
std::vector<std::string> format_faults(const Faults& faults)
{
    std::vector<std::string> out;
    for (int bus = 0; bus < I2C_BUSES; ++bus)
        if (faults.bus_missing[bus])
            out.push_back("i2c-bus=" + std::to_string(bus));
    for (uint8_t addr : faults.devices_missing)
        out.push_back("i2c-dev=" + hex_number(addr, 2));
    if (faults.clock_unreadable)
        out.push_back("clock=unreadable");
    for (unsigned reg : faults.board_write_fails)
        out.push_back("board-write=" + hex_number(reg, 3));
    for (const BlockFault& f : faults.erase_fails)
        out.push_back(std::string("erase=") + PARTITIONS[f.partition].name + ":" + std::to_string(f.block));
    for (const BlockFault& f : faults.write_fails)
        out.push_back(std::string("write=") + PARTITIONS[f.partition].name + ":" + std::to_string(f.block));
    if (faults.power_cut_after >= 0)
        out.push_back("powercut=" + std::to_string(faults.power_cut_after));
    if (faults.power_cut_torn)
        out.push_back("torn=yes");
    if (faults.power_cut_seed != 0)
        out.push_back("seed=" + std::to_string(faults.power_cut_seed));
    if (faults.shell_broken)
        out.push_back("shell=broken");
    return out;
}

// Resets to defaults first. A missing or unreadable file means no faults, and the call succeeds.
// Lines are not trimmed. On the first bad line it stops, with faults partly filled and the error
// set.
bool load_faults(const std::string& dir, Faults* faults, std::string* error)
{
    *faults = Faults{};
    std::string text;
    if (!read_file(faults_path(dir), &text))
        return true;
    for (const std::string& line : split_lines(text)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (!parse_fault(line, faults, error))
            return false;
    }
    return faults_consistent(*faults, error);
}

// An empty set writes an empty file rather than removing it.
bool save_faults(const std::string& dir, const Faults& faults)
{
    std::string text;
    for (const std::string& line : format_faults(faults))
        text += line + "\n";
    return write_file(faults_path(dir), text);
}

}  // namespace sim
