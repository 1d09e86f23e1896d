// The layout of a switch directory, its flash counters, and the making of a fresh switch.
#include "sim/switch_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "sim/stubs.h"

namespace sim {

// A linear search of NAMED_REGISTERS by exact name; the first entry that matches is returned, and
// null when none does.
const NamedRegister* find_named_register(const std::string& name)
{
    for (const NamedRegister& r : NAMED_REGISTERS)
        if (name == r.name)
            return &r;
    return nullptr;
}

std::string config_path(const std::string& dir) { return dir + "/switch.conf"; }
std::string board_path(const std::string& dir) { return dir + "/board.bin"; }
// `index` is not checked, so it must lie in 0..PARTITION_COUNT-1; partition_index maps a name back
// to such an index.
std::string partition_path(const std::string& dir, int index)
{
    return dir + "/flash/" + PARTITIONS[index].name + ".bin";
}
std::string counters_path(const std::string& dir) { return dir + "/counters"; }
std::string faults_path(const std::string& dir) { return dir + "/faults"; }
std::string clock_path(const std::string& dir) { return dir + "/clock"; }
std::string transcript_path(const std::string& dir) { return dir + "/transcript.jsonl"; }
std::string root_path(const std::string& dir) { return dir + "/root"; }
std::string usb_files_path(const std::string& dir) { return dir + "/usb"; }
std::string usb_config_path(const std::string& dir) { return dir + "/usb.conf"; }
std::string shell_profile_path(const std::string& dir) { return dir + "/shell-profile"; }
std::string eth0_state_path(const std::string& dir) { return dir + "/eth0-state"; }
std::string eth0_cable_path(const std::string& dir) { return dir + "/eth0-cable"; }

// The inverse of the names used by partition_path; -1 for a name no partition has, which
// load_counters treats as a malformed file.
int partition_index(const std::string& name)
{
    for (int i = 0; i < PARTITION_COUNT; ++i)
        if (name == PARTITIONS[i].name)
            return i;
    return -1;
}

bool is_switch_dir(const std::string& dir)
{
    std::string text;
    // An empty `dir` is refused first, since config_path would turn it into "/switch.conf" at the
    // file-system root.
    if (dir.empty() || !read_file(config_path(dir), &text))
        return false;
    // A prefix check: a file shorter than FORMAT_LINE compares unequal, and the serial line that
    // follows the format line in switch.conf does not matter.
    return text.compare(0, std::strlen(FORMAT_LINE), FORMAT_LINE) == 0;
}

std::string format_counters(const PartitionCounters counters[PARTITION_COUNT])
{
    // Fixed-width numbers: the backend rewrites the file in place after every flash operation.
    std::string out;
    char line[160];
    for (int i = 0; i < PARTITION_COUNT; ++i) {
        // One line per partition in PARTITIONS order; the name is padded to 10 columns and each
        // count to 12 digits, so 5 erases reads "erases 000000000005".
        std::snprintf(line, sizeof line, "%-10s erases %012llu writes %012llu nor %012llu\n", PARTITIONS[i].name,
                      static_cast<unsigned long long>(counters[i].erases),
                      static_cast<unsigned long long>(counters[i].writes),
                      static_cast<unsigned long long>(counters[i].nor_violations));
        out += line;
    }
    return out;
}

// Every counter is zeroed first, so a partition the file does not mention reads as zero. False
// when the file cannot be read, when a line does not match the format, or when it names an unknown
// partition; counters filled before the bad line are kept.
bool load_counters(const std::string& dir, PartitionCounters counters[PARTITION_COUNT])
{
    for (int i = 0; i < PARTITION_COUNT; ++i)
        counters[i] = PartitionCounters{};
    std::string text;
    if (!read_file(counters_path(dir), &text))
        return false;
    for (const std::string& line : split_lines(text)) {
        // %31s leaves room for the terminating zero in the 32-byte buffer.
        char name[32];
        unsigned long long e, w, n;
        if (std::sscanf(line.c_str(), "%31s erases %llu writes %llu nor %llu", name, &e, &w, &n) != 4)
            return false;
        int index = partition_index(name);
        if (index < 0)
            return false;
        // A partition named on two lines keeps the counts of the later one.
        counters[index] = PartitionCounters{e, w, n};
    }
    return true;
}

// The entries that --force removes from a non-empty directory before the switch is made; any other
// file there is left as it is.
static const char* const OWN_ENTRIES[] = {"switch.conf", "board.bin", "flash", "counters", "faults",
                                          "clock", "transcript.jsonl", "shell-profile", "root",
                                          "usb", "usb.conf"};

// Clock and serial are checked before the disk is touched. The directory is then checked or
// cleared, the subdirectories made, and the partitions, board, counters, faults, clock,
// transcript, stubs and profile written. switch.conf is written last. Any failure returns false
// with `*error` set and leaves behind whatever was already written, so `error` must not be null.
bool create_switch(const std::string& dir, const CreateOptions& options, std::string* error)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    ClockConfig clock;
    // An empty clock option falls back to DEFAULT_CLOCK; the message quotes the option as given.
    if (!parse_clock_text(options.clock.empty() ? std::string(DEFAULT_CLOCK) : options.clock, &clock)) {
        *error = "bad clock '" + options.clock + "': expected \"YYYY-MM-DD HH:MM:SS\" (2000..2099) or \"host\"";
        return false;
    }
    // The serial becomes its own line in switch.conf, so a newline in it would add a line to that
    // file.
    if (options.serial.find('\n') != std::string::npos) {
        *error = "the serial number must be one line";
        return false;
    }
    if (fs::exists(dir, ec)) {
        if (!fs::is_directory(dir, ec)) {
            *error = dir + " exists and is not a directory";
            return false;
        }
        if (!fs::is_empty(dir, ec)) {
            if (!options.force) {
                *error = dir + " is not empty (use --force to create the switch there anyway)";
                return false;
            }
            // remove_all on an entry that does not exist removes nothing and sets no error, so a
            // partly populated directory can still be cleared.
            for (const char* entry : OWN_ENTRIES) {
                fs::remove_all(fs::path(dir) / entry, ec);
                if (ec) {
                    *error = "cannot remove " + (fs::path(dir) / entry).string() + ": " + ec.message();
                    return false;
                }
            }
        }
    }
    // The empty suffix creates DIR itself; create_directories also makes missing parents and does
    // not fail on directories that already exist.
    for (const char* sub : {"", "/flash", "/root/user", "/root/tmp", "/root/mnt/usb", "/root/bin", "/root/usr/bin"}) {
        fs::create_directories(dir + sub, ec);
        if (ec) {
            *error = "cannot create " + dir + sub + ": " + ec.message();
            return false;
        }
    }

    // Partitions start filled with 0xFF, the erased state of NOR flash. Each is written in chunks
    // of up to 1 MiB at offset `off`, so a 2.5 MiB partition takes 1 MiB at 0, 1 MiB at 1 MiB and
    // 0.5 MiB at 2 MiB.
    std::vector<uint8_t> erased(1 << 20, 0xFF);
    for (int i = 0; i < PARTITION_COUNT; ++i) {
        std::string path = partition_path(dir, i);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0;
        for (uint32_t off = 0; ok && off < PARTITIONS[i].size; off += static_cast<uint32_t>(erased.size()))
            ok = write_all(fd, erased.data(), std::min<size_t>(erased.size(), PARTITIONS[i].size - off), off);
        // The descriptor is closed even after a failed write, and `ok` holds only when both the
        // writes and the close succeeded.
        if (fd >= 0)
            ok = (::close(fd) == 0) && ok;
        if (!ok) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
    }

    // The register space starts all zero. The boot slot is set to 1, the USB marker says no stick,
    // and the identity gets the serial's first IDENTITY_LEN bytes; a shorter serial leaves the
    // rest of the identity zero.
    std::string board(BOARD_REGISTER_SPACE, '\0');
    board[REG_BOOT_SLOT] = 1;
    board[REG_USB_MARKER] = 0;
    for (size_t i = 0; i < IDENTITY_LEN && i < options.serial.size(); ++i)
        board[REG_IDENTITY + i] = options.serial[i];
    // Default-constructed counters are all zero, so the counters file starts as zeros for every
    // partition.
    PartitionCounters counters[PARTITION_COUNT];
    // The writes stop at the first failure, and the message reports errno as that call left it.
    if (!write_file(board_path(dir), board) || !write_file(counters_path(dir), format_counters(counters)) ||
        !write_file(faults_path(dir), "") || !save_clock(dir, clock) || !write_file(transcript_path(dir), "")) {
        *error = std::string("cannot write the switch's files in ") + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!write_stub_programs(root_path(dir), error))
        return false;
    // Read by interactive busybox shells (the "/bin/sh" a developer drops into) through $ENV.
    if (!write_file(shell_profile_path(dir), stub_shell_functions())) {
        *error = "cannot write " + shell_profile_path(dir) + ": " + std::strerror(errno);
        return false;
    }
    // The marker goes last: a half-made directory is never taken for a switch.
    std::string config = std::string(FORMAT_LINE) + "\nserial " + options.serial + "\n";
    if (!write_file(config_path(dir), config)) {
        *error = "cannot write " + config_path(dir) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace sim
