// How the simulator starts a program and waits for it, said once: the switch's shell commands
// (os_system), imgmgr or the board rig on switchsim boot's terminal, and the sweep's power-ups.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sim {

struct Program {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH unless `path` is given
    std::string path;               // the file to run
    // The program's whole environment; null: this process's.
    const std::vector<std::string>* environment = nullptr;
    // The program has the terminal, as system(3) gives it: this process ignores SIGINT and
    // SIGQUIT and holds SIGCHLD until it ends, so Ctrl-C and Ctrl-\ typed there are the program's.
    bool owns_terminal = false;
    // A process group of its own, which a time-out ends whole.
    bool own_process_group = false;
    // Runs in the child just before the exec (redirections, the switch's environment).
    std::function<void()> in_child;
    // Who says "WHO: cannot run PROGRAM: why" on standard error when the exec fails; "": nobody.
    std::string who;
    // Seconds after which the program and its group are killed; 0: no limit.
    int timeout_s = 0;
};

// The wait status, or -1 with errno when the program cannot be started or waited for. An exec
// that fails ends the child with status 127. `timed_out`, when given, says whether the time limit
// ended it.
int run_program(const Program& program, bool* timed_out = nullptr);

// Removes from this process, and so from everything it starts, the capabilities that could set
// the host's clock, reboot it, reconfigure its network, mount, or load modules.
void drop_host_privileges();

}  // namespace sim
