// The rig engine of `switchsim boot`: rig/boot does the work; this only hands the terminal over.
#include "sim/rig_engine.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#ifndef IMGMGR_RIG_BOOT
// A relative path, so by default the script is found from the current working directory; a build
// can define another.
#define IMGMGR_RIG_BOOT "rig/boot"
#endif

int rig_boot(const std::string& dir, const std::string& imgmgr, std::string* error)
{
    const char* env_script = std::getenv("IMGMGR_RIG_BOOT");
    // The environment variable wins only when it is set and non-empty; an empty value falls back
    // to the built-in path.
    std::string script = env_script != nullptr && *env_script != '\0' ? env_script : IMGMGR_RIG_BOOT;
    // Checking before the fork hands the caller an error message, rather than leaving a child to
    // print one and exit 127.
    if (::access(script.c_str(), X_OK) != 0) {
        *error = "cannot run the rig's boot script " + script + ": " + std::strerror(errno);
        return -1;
    }
    // With imgmgr empty the script gets only the directory, as [script, dir]; otherwise --imgmgr
    // and its value follow.
    std::vector<std::string> args = {script, dir};
    if (!imgmgr.empty()) {
        args.push_back("--imgmgr");
        args.push_back(imgmgr);
    }

    // Ctrl-C on the console is the switch's: QEMU passes it to the board, we wait.
    struct sigaction ignore{}, old_int{}, old_quit{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    // Flushed before the fork so text already printed here appears before the rig's own output.
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid < 0) {
        *error = std::string("cannot start the rig: ") + std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        std::fprintf(stderr, "switchsim boot: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    // Retried when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    // A rig killed by a signal reports 1; otherwise its own exit code, 127 when the exec failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
