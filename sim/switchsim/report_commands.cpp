// switchsim's commands that show a switch: show (a summary), log (the transcript), led (the blue
// location LED as an operator saw it).
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "sim/switchsim/commands.h"
#include "sim/transcript.h"

namespace switchsim {

namespace {

namespace fs = std::filesystem;

// The one word a command that only shows takes: the switch directory.
bool only_dir(const char* command, const std::vector<std::string>& args, std::string* dir, int* status)
{
    // On a parse failure, status holds whatever parse_for_switch set, and the caller returns it.
    Arguments a;
    if (!parse_for_switch(command, args, {{}, true, 1}, &a, status))
        return false;
    *dir = a.words[0];
    return true;
}

// Rows are sorted by path, so a directory's "/user/x/" row comes before "/user/x/file". Symlinks
// are listed with their target and are not followed.
void list_user(const fs::path& base)
{
    std::error_code ec;
    std::vector<std::pair<std::string, std::string>> rows;
    // When /user is missing or unreadable, the iterator fails at once, no rows are collected, and
    // "(empty)" is printed.
    for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = "/user/" + fs::relative(it->path(), base, ec).string();
        // A separate error code, so a failure to inspect one entry affects only its row and does
        // not end the walk.
        std::error_code ec2;
        if (it->is_symlink(ec2))
            rows.emplace_back(rel, "-> " + fs::read_symlink(it->path(), ec2).string());
        else if (it->is_directory(ec2))
            rows.emplace_back(rel + "/", "");
        else
            rows.emplace_back(rel, std::to_string(it->file_size(ec2)) + " bytes");
    }
    std::sort(rows.begin(), rows.end());
    if (rows.empty())
        std::printf("  (empty)\n");
    for (const auto& row : rows)
        std::printf("  %-48s %s\n", row.first.c_str(), row.second.c_str());
}

int cmd_show(const std::vector<std::string>& args)
{
    std::string dir;
    int status;
    if (!only_dir("show", args, &dir, &status))
        return status;
    sim::ClockConfig clock;
    std::printf("Switch %s\n", dir.c_str());
    // The clock line appears only when the clock settings load.
    if (sim::load_clock(dir, &clock))
        std::printf("  clock: %s\n", clock.host ? "host" : ("fixed, " + sim::format_time(clock.epoch)).c_str());
    std::printf("Registers:\n");
    for (const sim::NamedRegister& r : sim::NAMED_REGISTERS)
        std::printf("  %s\n", reg_text(dir, r).c_str());
    std::printf("Partitions (first 24 bytes, erases, writes, NOR violations):\n");
    // Each partition has its own counter set, indexed like PARTITIONS.
    sim::PartitionCounters counters[sim::PARTITION_COUNT];
    sim::load_counters(dir, counters);
    for (int i = 0; i < sim::PARTITION_COUNT; ++i) {
        // Zero-filled, so bytes that cannot be read show as zeros.
        uint8_t head[24] = {};
        sim::read_bytes(sim::partition_path(dir, i), 0, head, sizeof head);
        std::printf("  %-10s %s  erases %llu writes %llu nor %llu\n", sim::PARTITIONS[i].name,
                    sim::hex_bytes(head, sizeof head).c_str(), static_cast<unsigned long long>(counters[i].erases),
                    static_cast<unsigned long long>(counters[i].writes),
                    static_cast<unsigned long long>(counters[i].nor_violations));
    }
    sim::Faults faults;
    std::string error;
    std::printf("Faults:");
    // When the faults cannot be read, the note is printed and the faults are still listed as far
    // as they loaded.
    if (!sim::load_faults(dir, &faults, &error))
        std::printf(" (unreadable: %s)", error.c_str());
    std::vector<std::string> active = sim::format_faults(faults);
    if (active.empty())
        std::printf(" none");
    for (const std::string& f : active)
        std::printf(" %s", f.c_str());
    std::printf("\nUSB stick:\n");
    print_stick(dir, "  ");
    std::printf("Management port %s\n", eth0_text(dir).c_str());
    std::printf("/user:\n");
    list_user(fs::path(sim::root_path(dir)) / "user");
    std::vector<sim::TranscriptRecord> records = sim::read_transcript(dir);
    // At most 20 records are shown. The loop starts at size minus shown, so these are the newest
    // 20, and an empty transcript prints only the header.
    size_t shown = std::min<size_t>(records.size(), 20);
    std::printf("Transcript (last %zu of %zu records):\n", shown, records.size());
    for (size_t i = records.size() - shown; i < records.size(); ++i)
        std::printf("  %s\n", sim::describe_record(records[i]).c_str());
    return 0;
}

int cmd_log(const std::vector<std::string>& args)
{
    std::string dir;
    int status;
    if (!only_dir("log", args, &dir, &status))
        return status;
    for (const sim::TranscriptRecord& record : sim::read_transcript(dir))
        std::printf("%s\n", sim::describe_record(record).c_str());
    return 0;
}

// The blue location LED is bit 6 of the LED controller's register 0x11, lit while the bit is
// clear; the controller starts at zero (lit) at every power-up.
int cmd_led(const std::vector<std::string>& args)
{
    std::string dir;
    int status;
    if (!only_dir("led", args, &dir, &status))
        return status;
    // Power-ups are numbered from 1. lit is -1 for unknown, so the first LED write after each
    // power-up is always printed.
    int power_up = 0;
    int lit = -1;
    for (const sim::TranscriptRecord& record : sim::read_transcript(dir)) {
        const std::string kind = record.kind();
        if (kind == "power" && record.text("event") == "on") {
            std::printf("power-up %d\n", ++power_up);
            // The state is reset at each power-up. Nothing is printed for the lit start until the
            // switch writes the register.
            lit = -1;
            continue;
        }
        // The register number is stored as decimal text, so "17" is register 0x11.
        if (kind != "led" || record.text("reg") != "17")
            continue;
        // 0x40 masks bit 6. For example, a value of 0x40 gives off, while 0x00 or 0xBF gives on.
        const int now = (record.number("value", 0) & 0x40) == 0 ? 1 : 0;
        // A repeated write that leaves bit 6 unchanged prints nothing, so each line is a real
        // change.
        if (now == lit)
            continue;
        lit = now;
        // Switch time is kept in microseconds: t=1500000 prints as 1.500000.
        std::printf("%12.6f %s\n", static_cast<double>(record.number("t", 0)) / 1e6, now ? "on" : "off");
    }
    return 0;
}

}  // namespace

// The show, log and led entries below are looked up by name, like the other commands.
const Command SHOW_COMMAND = {"show", "show DIR",
     "Shows the registers, each partition's first 24 bytes with its erase, write and NOR\n"
     "violation counts, the faults, the USB stick, the files under /user and the last\n"
     "transcript records.\n",
     cmd_show};
const Command LOG_COMMAND = {"log", "log DIR",
     "Prints the transcript, one record a line: switch time in seconds, then the event.\n"
     "Command texts are shown exactly, with newlines as \\n and backslashes doubled.\n",
     cmd_log};
const Command LED_COMMAND = {"led", "led DIR",
     "Shows the blue location LED as an operator sees it: for each power-up, one line per\n"
     "change, the switch time in seconds and 'on' or 'off' (register 0x11 of the LED\n"
     "controller, lit while bit 6 is clear).\n",
     cmd_led};

}  // namespace switchsim
