// What switchsim's commands share: their messages, the switch check, and texts that more than one
// command prints (see commands.h).
#include <cstdio>

#include <sys/stat.h>

#include "sim/sim_control.h"
#include "sim/switchsim/commands.h"

namespace switchsim {

// Writes to stderr and returns EXIT_USAGE (2), so a command can simply `return usage_error(...)`.
int usage_error(const char* command, const std::string& message)
{
    std::fprintf(stderr, "switchsim %s: %s\nTry 'switchsim %s --help'.\n", command, message.c_str(), command);
    return EXIT_USAGE;
}

int fail(const char* command, const std::string& message)
{
    std::fprintf(stderr, "switchsim %s: %s\n", command, message.c_str());
    return 1;
}

bool parse_command_line(const char* command, const std::vector<std::string>& args, const CommandLine& line,
                        Arguments* out, int* status)
{
    std::string error;
    if (parse_arguments(args, line, out, &error))
        return true;
    *status = usage_error(command, error);
    return false;
}

bool need_switch(const char* command, const std::string& dir, int* status)
{
    if (sim::is_switch_dir(dir))
        return true;
    *status = fail(command, dir + ": not a simulated switch directory (create one with 'switchsim create " + dir + "')");
    return false;
}

// A missing DIR is a usage error (status 2); a DIR that is not a switch gets status 1 from
// need_switch.
bool parse_for_switch(const char* command, const std::vector<std::string>& args, const CommandLine& line,
                      Arguments* out, int* status)
{
    if (!parse_command_line(command, args, line, out, status))
        return false;
    if (out->words.empty()) {
        *status = usage_error(command, "missing DIR");
        return false;
    }
    return need_switch(command, out->words[0], status);
}

// `bytes` starts zeroed and holds 16 bytes, so `r.width` must not exceed 16. The read's result is
// not checked. A one-byte register holding 213 prints as NAME=213; wider registers print as hex
// digits.
std::string reg_text(const std::string& dir, const sim::NamedRegister& r)
{
    uint8_t bytes[16] = {};
    sim_reg_read(dir, r.reg, bytes, r.width);
    if (r.width == 1)
        return std::string(r.name) + "=" + std::to_string(bytes[0]);
    return std::string(r.name) + "=" + sim::hex_bytes(bytes, r.width);
}

namespace {

// "unreadable" when stat fails; otherwise the size from stat, which follows symbolic links.
std::string file_size_text(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? std::to_string(st.st_size) + " bytes" : "unreadable";
}

}  // namespace

// Prints one of three things: the usb.conf path and the load error in parentheses; "no stick"; or
// how the stick mounts followed by each file, its name padded to 40 columns, with its size.
void print_stick(const std::string& dir, const char* indent)
{
    sim::UsbStick stick;
    std::string error;
    if (!sim::load_usb(dir, &stick, &error)) {
        std::printf("%s(%s: %s)\n", indent, sim::usb_config_path(dir).c_str(), error.c_str());
        return;
    }
    if (!stick.inserted) {
        std::printf("%sno stick\n", indent);
        return;
    }
    std::printf("%sstick inserted; %s\n", indent, sim::describe_usb_mount(stick).c_str());
    std::vector<std::string> names;
    sim::list_directory(sim::usb_files_path(dir), &names);
    if (names.empty())
        std::printf("%s  (no files)\n", indent);
    for (const std::string& name : names)
        std::printf("%s  %-40s %s\n", indent, name.c_str(),
                    file_size_text(sim::usb_files_path(dir) + "/" + name).c_str());
}

// A missing state file reads as "down" and a missing cable file as "plugged".
std::string eth0_text(const std::string& dir)
{
    return "eth0: " + sim::read_word(sim::eth0_state_path(dir), "down") + ", cable " +
           sim::read_word(sim::eth0_cable_path(dir), "plugged");
}

}  // namespace switchsim
