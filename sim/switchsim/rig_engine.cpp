// The rig engine of `switchsim boot`: rig/boot does the work; this only hands the terminal over.
#include "sim/switchsim/rig_engine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include "sim/run_program.h"

#ifndef IMGMGR_RIG_BOOT
#define IMGMGR_RIG_BOOT "rig/boot"
#endif

int rig_boot(const std::string& dir, const std::string& imgmgr, std::string* error)
{
    const char* env_script = std::getenv("IMGMGR_RIG_BOOT");
    std::string script = env_script != nullptr && *env_script != '\0' ? env_script : IMGMGR_RIG_BOOT;
    if (::access(script.c_str(), X_OK) != 0) {
        *error = "cannot run the rig's boot script " + script + ": " + std::strerror(errno);
        return -1;
    }
    sim::Program rig;
    rig.argv = {script, dir};
    if (!imgmgr.empty()) {
        rig.argv.push_back("--imgmgr");
        rig.argv.push_back(imgmgr);
    }

    // Ctrl-C on the console is the switch's: QEMU passes it to the board, we wait.
    rig.owns_terminal = true;
    rig.who = "switchsim boot";
    std::fflush(stdout);
    const int status = sim::run_program(rig);
    if (status < 0) {
        *error = std::string("cannot start the rig: ") + std::strerror(errno);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
