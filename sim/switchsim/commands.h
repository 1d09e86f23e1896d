// switchsim's commands, in files by group, and what they share: the setting-up of a switch
// (setup_commands.cpp), powering it up (power_commands.cpp: boot, sweep), its stick and management
// port (device_commands.cpp), and what it shows (report_commands.cpp).
#pragma once

#include <string>
#include <vector>

#include "sim/switch_dir.h"
#include "sim/switchsim/arguments.h"

namespace switchsim {

struct Command {
    const char* name;
    const char* synopsis;
    const char* help;
    int (*run)(const std::vector<std::string>& args);
};

extern const Command CREATE_COMMAND, ENV_COMMAND, REG_COMMAND, FAULT_COMMAND, FLASH_COMMAND;
extern const Command BOOT_COMMAND, SWEEP_COMMAND;
extern const Command USB_COMMAND, NET_COMMAND;
extern const Command SHOW_COMMAND, LOG_COMMAND, LED_COMMAND;

constexpr int EXIT_USAGE = 2;

// "switchsim COMMAND: MESSAGE" and a pointer to the command's help; the usage exit status.
int usage_error(const char* command, const std::string& message);
// "switchsim COMMAND: MESSAGE"; exit status 1.
int fail(const char* command, const std::string& message);
// The command line parsed, or false with `status` set by usage_error.
bool parse_command_line(const char* command, const std::vector<std::string>& args, const CommandLine& line,
                        Arguments* out, int* status);
bool need_switch(const char* command, const std::string& dir, int* status);
// The command line of a command on a switch: parsed, its first word the switch directory.
bool parse_for_switch(const char* command, const std::vector<std::string>& args, const CommandLine& line,
                      Arguments* out, int* status);

// A named register as NAME=VALUE (decimal for one byte, hex digits for more).
std::string reg_text(const std::string& dir, const sim::NamedRegister& r);
// The stick: "no stick", or how it comes up and its files, each line after `indent`.
void print_stick(const std::string& dir, const char* indent);
// "eth0: STATE, cable CABLE".
std::string eth0_text(const std::string& dir);

}  // namespace switchsim
