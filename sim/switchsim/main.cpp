// switchsim: create a simulated switch in a directory, set its boot-loader environment,
// registers, flash and faults, power it up with its console on this terminal, show its state.
// This file holds the list of commands and their help; the commands are in files by group.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/switch_dir.h"
#include "sim/switchsim/commands.h"

namespace switchsim {

namespace {

// In the order `switchsim --help` lists them.
const Command* const COMMANDS[] = {&CREATE_COMMAND, &ENV_COMMAND,   &REG_COMMAND,  &FAULT_COMMAND,
                                   &FLASH_COMMAND,  &BOOT_COMMAND,  &USB_COMMAND,  &SWEEP_COMMAND,
                                   &SHOW_COMMAND,   &NET_COMMAND,   &LOG_COMMAND,  &LED_COMMAND};

void print_overview(FILE* out)
{
    std::fprintf(out, "usage: switchsim COMMAND DIR ...\n\n"
                      "A simulated switch lives in a directory DIR. Commands:\n");
    for (const Command* c : COMMANDS)
        std::fprintf(out, "  switchsim %s\n", c->synopsis);
    std::fprintf(out, "\nAn option's value follows it as a word of its own or after '=' (--jobs 2, --jobs=2).\n"
                      "'switchsim COMMAND --help' describes a command.\n");
}

void print_command_help(const Command& c)
{
    std::printf("usage: switchsim %s\n\n%s", c.synopsis, c.help);
    if (std::strcmp(c.name, "fault") == 0)
        std::printf("\nSPEC:\n%s", sim::FAULT_SYNTAX_HELP);
}

int cmd_help(const std::vector<std::string>& args)
{
    if (args.empty()) {
        print_overview(stdout);
        return 0;
    }
    for (const Command* c : COMMANDS)
        if (args[0] == c->name) {
            print_command_help(*c);
            return 0;
        }
    std::fprintf(stderr, "switchsim: no command '%s'\n", args[0].c_str());
    return EXIT_USAGE;
}

}  // namespace

}  // namespace switchsim

int main(int argc, char** argv)
{
    using namespace switchsim;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        print_overview(stderr);
        return EXIT_USAGE;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        return cmd_help(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    for (const Command* c : COMMANDS) {
        if (args[0] != c->name)
            continue;
        std::vector<std::string> rest(args.begin() + 1, args.end());
        for (const std::string& a : rest)
            if (a == "--help" || a == "-h") {
                print_command_help(*c);
                return 0;
            }
        return c->run(rest);
    }
    std::fprintf(stderr, "switchsim: unknown command '%s'\n\n", args[0].c_str());
    print_overview(stderr);
    return EXIT_USAGE;
}
