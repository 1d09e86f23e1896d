// switchsim's commands that set a switch up: create, env, reg, fault, flash.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "sim/sim_control.h"
#include "sim/switchsim/commands.h"
#include "sim/transcript.h"

namespace switchsim {

namespace {

int cmd_create(const std::vector<std::string>& args)
{
    Arguments a;
    int status;
    // --force takes no value. DIR is the only word.
    if (!parse_command_line("create", args, {{{"--serial", "a value"}, {"--clock", "a value"}, {"--force", nullptr}}, false, 1},
                            &a, &status))
        return status;
    if (a.words.empty())
        return usage_error("create", "missing DIR");
    const std::string& dir = a.words[0];
    // The fields are initialised in the order serial, clock, force. sim_create does all the checks
    // and the writing.
    SimSwitchOptions options{a.value("--serial"), a.value("--clock"), a.has("--force")};
    std::string error;
    if (!sim_create(dir, options, &error))
        return fail("create", error);
    std::printf("created simulated switch in %s\n", dir.c_str());
    return 0;
}

int cmd_env(const std::vector<std::string>& args)
{
    Arguments a;
    int status;
    // --erase is a flag. Any number of NAME=VALUE words may follow DIR.
    if (!parse_for_switch("env", args, {{{"--erase", nullptr}}, true}, &a, &status))
        return status;
    const std::string& dir = a.words[0];
    std::string path = sim::partition_path(dir, sim::partition_index("ubootenv"));
    // Writes one erase block of 0xFF at offset 0, so only the partition's first block is erased.
    if (a.has("--erase")) {
        if (a.words.size() > 1)
            return usage_error("env", "give entries or --erase, not both");
        std::vector<uint8_t> erased(sim::ERASE_SIZE, 0xFF);
        if (!sim::write_bytes(path, 0, erased.data(), erased.size()))
            return fail("env", "cannot write " + path);
        return 0;
    }
    // With DIR alone, ENV_REGION bytes are read and decoded. A bad checksum still prints the
    // entries that were decoded, after a warning line.
    if (a.words.size() == 1) {
        std::vector<uint8_t> region(sim::ENV_REGION);
        if (!sim::read_bytes(path, 0, region.data(), region.size()))
            return fail("env", "cannot read " + path);
        std::vector<std::string> entries;
        uint32_t stored = 0, computed = 0;
        sim::EnvState state = sim::env_decode(region, &entries, &stored, &computed);
        if (state == sim::EnvState::erased) {
            std::printf("(environment partition is erased: no environment)\n");
            return 0;
        }
        if (state == sim::EnvState::bad_checksum)
            std::printf("(bad checksum: stored 0x%08x, computed 0x%08x)\n", stored, computed);
        for (const std::string& e : entries)
            std::printf("%s\n", sim::escape_text(e).c_str());
        return 0;
    }
    // The given entries replace the whole environment; nothing already stored is merged in.
    std::vector<std::string> entries(a.words.begin() + 1, a.words.end());
    std::vector<uint8_t> region;
    std::string error;
    // The encoding is done only to validate the entries and is then discarded. sim_env_write does
    // the actual write.
    if (!sim::env_encode(entries, &region, &error))
        return usage_error("env", error);
    if (!sim_env_write(dir, entries))
        return fail("env", "cannot write " + path);
    return 0;
}

int cmd_reg(const std::vector<std::string>& args)
{
    Arguments parsed;
    int status;
    if (!parse_for_switch("reg", args, {{}, true}, &parsed, &status))
        return status;
    const std::vector<std::string>& words = parsed.words;
    const std::string& dir = words[0];
    if (words.size() == 1) {
        for (const sim::NamedRegister& r : sim::NAMED_REGISTERS)
            std::printf("%s\n", reg_text(dir, r).c_str());
        return 0;
    }
    // Check every argument before changing anything.
    struct Write {
        unsigned reg;
        std::vector<uint8_t> bytes;
    };
    std::vector<Write> writes;
    // Shows are printed after all writes, so "BOOT_SLOT=2 BOOT_SLOT" and "BOOT_SLOT BOOT_SLOT=2"
    // both print 2.
    std::vector<std::string> shows;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& a = words[i];
        // Without '=', eq is npos and name becomes the whole word.
        size_t eq = a.find('=');
        std::string name = a.substr(0, eq);
        const sim::NamedRegister* named = sim::find_named_register(name);
        uint64_t number = 0;
        unsigned reg, width;
        if (named != nullptr) {
            reg = named->reg;
            width = named->width;
        } else if (name.compare(0, 2, "0x") == 0 && sim::parse_number(name, sim::BOARD_REGISTER_SPACE - 1, &number)) {
            reg = static_cast<unsigned>(number);
            width = 1;
        } else {
            return usage_error("reg", "unknown register '" + name +
                                          "' (names: BOOT_SLOT, ACTIVE_IMAGE, USB_MARKER, TIMESTAMP_SLOT1, "
                                          "TIMESTAMP_SLOT2, BOARD_IDENTITY, or a number such as 0x120)");
        }
        if (eq == std::string::npos) {
            shows.push_back(name);
            continue;
        }
        std::string value = a.substr(eq + 1);
        Write w{reg, {}};
        if (width == 1) {
            if (!sim::parse_number(value, 255, &number))
                return usage_error("reg", name + ": '" + value + "' is not a byte value (0..255 or 0x00..0xff)");
            w.bytes.push_back(static_cast<uint8_t>(number));
        } else if (!sim::parse_hex_bytes(value, &w.bytes) || w.bytes.size() != width) {
            return usage_error("reg", name + ": expected " + std::to_string(width) + " bytes as " +
                                          std::to_string(width * 2) + " hex digits, not '" + value + "'");
        }
        writes.push_back(w);
    }
    // Writes go in argument order. A failing write stops the ones after it, and the earlier ones
    // stay written.
    for (const Write& w : writes)
        if (!sim_reg_write(dir, w.reg, w.bytes.data(), static_cast<unsigned>(w.bytes.size())))
            return fail("reg", "cannot write " + sim::board_path(dir));
    for (const std::string& name : shows) {
        const sim::NamedRegister* named = sim::find_named_register(name);
        if (named != nullptr) {
            std::printf("%s\n", reg_text(dir, *named).c_str());
        } else {
            uint64_t number = 0;
            // The name already parsed in the checking loop, so it is parsed again here only to get
            // its number back.
            sim::parse_number(name, sim::BOARD_REGISTER_SPACE - 1, &number);
            uint8_t b = 0;
            sim_reg_read(dir, static_cast<unsigned>(number), &b, 1);
            std::printf("%s=%u\n", name.c_str(), b);
        }
    }
    return 0;
}

int cmd_fault(const std::vector<std::string>& args)
{
    Arguments parsed;
    int status;
    if (!parse_for_switch("fault", args, {{}, true}, &parsed, &status))
        return status;
    const std::vector<std::string>& words = parsed.words;
    const std::string& dir = words[0];
    sim::Faults faults;
    std::string error;
    // The saved faults are loaded first, so a faults file that fails to load blocks both listing
    // and changing.
    if (!sim::load_faults(dir, &faults, &error))
        return fail("fault", sim::faults_path(dir) + ": " + error);
    if (words.size() == 1) {
        std::vector<std::string> active = sim::format_faults(faults);
        if (active.empty())
            std::printf("no faults\n");
        for (const std::string& f : active)
            std::printf("%s\n", f.c_str());
        return 0;
    }
    // Specs apply left to right on top of the loaded faults. "clear" wipes everything so far, so
    // "a clear b" leaves only b.
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "clear") {
            faults = sim::Faults{};
            continue;
        }
        if (!sim::parse_fault(words[i], &faults, &error))
            return usage_error("fault", error);
    }
    // Consistency is checked on the final combined set, and nothing is saved when it fails.
    if (!sim::faults_consistent(faults, &error))
        return usage_error("fault", error);
    if (!sim::save_faults(dir, faults))
        return fail("fault", "cannot write " + sim::faults_path(dir));
    return 0;
}

int cmd_flash(const std::vector<std::string>& args)
{
    Arguments a;
    int status;
    if (!parse_command_line("flash", args,
                            {{{"--dump", nullptr}, {"--write", "a value"}, {"--offset", "a value"}, {"--length", "a value"}},
                             true, 2},
                            &a, &status))
        return status;
    if (a.words.size() < 2)
        return usage_error("flash", "expected DIR PART");
    const std::string& dir = a.words[0];
    const std::string& part = a.words[1];
    if (!need_switch("flash", dir, &status))
        return status;
    int index = sim::partition_index(part);
    if (index < 0)
        return usage_error("flash", "unknown partition '" + part +
                                        "' (uboot, ubootenv, devicetree, kernel, rfs, rescue, onie)");
    // The partition size bounds both numbers: an offset or length may be anything from 0 to size.
    uint32_t size = sim::PARTITIONS[index].size;
    const std::string write_file = a.value("--write");
    const bool dump = a.has("--dump"), have_length = a.has("--length");
    // The default length of 256 is used only for --dump without --length.
    uint64_t offset = 0, length = 256;
    const std::pair<const char*, uint64_t*> numbers[] = {{"--offset", &offset}, {"--length", &length}};
    for (const auto& [name, number] : numbers) {
        const std::string v = a.value(name);
        if (a.has(name) && !sim::parse_number(v, size, number))
            return usage_error("flash", std::string(name) + " '" + v + "' is not a number within the partition (0.." +
                                            std::to_string(size) + ")");
    }
    // True when neither option was given or both were. A --write with an empty FILE counts as not
    // given.
    if (write_file.empty() == !dump)
        return usage_error("flash", "give exactly one of --write FILE and --dump");
    std::string path = sim::partition_path(dir, index);
    if (dump) {
        // Without --length, the dump is clipped to what remains. An offset 100 bytes before the
        // end dumps 100 bytes, and an offset at the end dumps nothing.
        if (!have_length)
            length = std::min<uint64_t>(length, size - std::min<uint64_t>(offset, size));
        // An explicit length that runs past the end is refused rather than clipped.
        if (offset + length > size)
            return usage_error("flash", "range runs past the end of " + part + " (" + std::to_string(size) + " bytes)");
        std::vector<uint8_t> bytes(length);
        if (!sim::read_bytes(path, offset, bytes.data(), bytes.size()))
            return fail("flash", "cannot read " + path);
        // Prints 16 bytes a line, with the address in hex. A short last line is padded so the
        // character column lines up, and bytes outside 0x20..0x7E print as '.'.
        for (size_t at = 0; at < bytes.size(); at += 16) {
            size_t n = std::min<size_t>(16, bytes.size() - at);
            std::printf("%08llx ", static_cast<unsigned long long>(offset + at));
            for (size_t k = 0; k < 16; ++k) {
                if (k < n)
                    std::printf(" %02x", bytes[at + k]);
                else
                    std::printf("   ");
            }
            std::printf("  |");
            for (size_t k = 0; k < n; ++k)
                std::putchar(bytes[at + k] >= 0x20 && bytes[at + k] < 0x7F ? bytes[at + k] : '.');
            std::printf("|\n");
        }
        return 0;
    }
    std::string data;
    if (!sim::read_file(write_file, &data))
        return fail("flash", write_file + ": " + std::strerror(errno));
    // Checked before anything is written, so a write that does not fit leaves the partition
    // unchanged.
    if (offset + data.size() > size)
        return fail("flash", write_file + ": " + std::to_string(data.size()) + " bytes at offset " +
                                 std::to_string(offset) + " do not fit in " + part + " (" + std::to_string(size) +
                                 " bytes)");
    // An empty file writes nothing, so no block is erased either.
    if (data.empty())
        return 0;
    // As a boot loader does: erase every block the range touches, then program the bytes.
    uint64_t first = offset / sim::ERASE_SIZE * sim::ERASE_SIZE;
    // With an erase size E, 20 bytes at offset E+10 give first=E and end=2E. Twenty bytes at
    // offset 2E-10 span two blocks, giving first=E and end=3E.
    uint64_t end = (offset + data.size() + sim::ERASE_SIZE - 1) / sim::ERASE_SIZE * sim::ERASE_SIZE;
    // Bytes in the touched blocks but outside the file become 0xFF, as an erase would leave them.
    // Their previous contents are lost.
    std::vector<uint8_t> image(end - first, 0xFF);
    std::copy(data.begin(), data.end(), image.begin() + static_cast<long>(offset - first));
    if (!sim::write_bytes(path, first, image.data(), image.size()))
        return fail("flash", "cannot write " + path);
    return 0;
}

}  // namespace

// The create, env, reg, fault and flash entries below pair each usage line and help text with its
// handler.
const Command CREATE_COMMAND = {"create", "create DIR [--serial TEXT] [--clock \"YYYY-MM-DD HH:MM:SS\" | --clock host] [--force]",
     "Creates a fresh switch in DIR: erased flash (all 0xff), board registers zero except\n"
     "BOOT_SLOT=1, identity bytes from --serial (its first 12 bytes, zero-padded; all zero\n"
     "without it), an empty /user, and the switch's own programs in DIR/root/bin.\n"
     "The clock is fixed at the given time and runs with the switch (default 2026-12-05\n"
     "12:27:30), or follows the host's clock with --clock host.\n"
     "DIR must be empty or missing; --force replaces the switch files in a non-empty DIR.\n",
     cmd_create};
const Command ENV_COMMAND = {"env", "env DIR [NAME=VALUE ...] | env DIR --erase",
     "Without entries, prints the boot-loader environment, one NAME=VALUE a line (and says\n"
     "when the partition is erased or its checksum is wrong). With entries, writes them as\n"
     "the whole new environment. --erase erases the environment partition's first block.\n",
     cmd_env};
const Command REG_COMMAND = {"reg", "reg DIR [NAME | NAME=VALUE ...]",
     "Prints the board controller's named registers as NAME=VALUE, or prints (NAME) and\n"
     "sets (NAME=VALUE) the ones given. Names: BOOT_SLOT (0x100), ACTIVE_IMAGE (0x13a),\n"
     "USB_MARKER (0x13b): one byte, decimal or 0x-hex; TIMESTAMP_SLOT1 (0x108),\n"
     "TIMESTAMP_SLOT2 (0x110): 7 bytes; BOARD_IDENTITY (0x0d): 12 bytes. Multi-byte values\n"
     "are hex digits, two per byte, optionally separated by ':' (e.g. 30271203051226).\n"
     "Any other register: its number as the name, one byte (e.g. 0x120=7).\n",
     cmd_reg};
const Command FAULT_COMMAND = {"fault", "fault DIR [SPEC ... | clear]",
     "Without SPEC, prints the active faults. Each SPEC adds one; 'clear' removes all.\n"
     "Faults stay until cleared, except powercut (with its torn and seed), which is used up\n"
     "when it fires.\n",
     cmd_fault};
const Command FLASH_COMMAND = {"flash", "flash DIR PART (--write FILE [--offset N] | --dump [--offset N] [--length N])",
     "--write puts FILE into partition PART as a boot loader would: every erase block the\n"
     "range touches is erased, then the bytes are programmed (counters are not changed).\n"
     "--dump prints bytes as hex (default: 256 bytes from --offset, default 0).\n"
     "PART: uboot, ubootenv, devicetree, kernel, rfs, rescue, onie.\n",
     cmd_flash};

}  // namespace switchsim
