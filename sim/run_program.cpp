// Starting a program and waiting for it (see run_program.h).
#include "sim/run_program.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sim {

namespace {

// The pointers point into words, so words must outlive the returned array and must not be resized
// meanwhile; the trailing null ends the list as exec requires.
std::vector<char*> pointers(std::vector<std::string>& words)
{
    std::vector<char*> out;
    for (std::string& word : words)
        out.push_back(word.data());
    out.push_back(nullptr);
    return out;
}

// As glibc's system(3): the child gets the default action back unless this process ignored the
// signal already.
void restore_in_child(int signal, const struct sigaction& before)
{
    if (before.sa_handler == SIG_IGN)
        return;
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal, &dfl, nullptr);
}

// Without a limit, blocks until the child ends, retrying on EINTR. With one, polls every 5 ms;
// waited_ms counts sleeps, not real time, so with timeout_s 2 the kill comes after the 401st sleep
// (2005 ms counted), or later in wall time.
int wait_for(pid_t pid, int timeout_s, bool* timed_out)
{
    int status = 0;
    if (timeout_s <= 0) {
        while (::waitpid(pid, &status, 0) < 0)
            if (errno != EINTR)
                return -1;
        return status;
    }
    int64_t waited_ms = 0;
    for (;;) {
        // A result of 0 means the child still runs; only a result equal to pid means it ended.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return -1;
        if (waited_ms > int64_t{timeout_s} * 1000) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            *timed_out = true;
            return status;
        }
        timespec pause{0, 5 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
        waited_ms += 5;
    }
}

}  // namespace

int run_program(const Program& program, bool* timed_out)
{
    bool ignored = false;
    bool* limit_hit = timed_out != nullptr ? timed_out : &ignored;
    *limit_hit = false;
    // Everything the child needs is made before the fork.
    std::vector<std::string> argv_text = program.argv;
    std::vector<char*> argv = pointers(argv_text);
    std::vector<std::string> env_text = program.environment != nullptr ? *program.environment
                                                                       : std::vector<std::string>();
    std::vector<char*> envp = pointers(env_text);
    // An empty path makes the exec look argv[0] up on PATH.
    const char* file = program.path.empty() ? argv[0] : program.path.c_str();

    struct sigaction ignore{}, old_int{}, old_quit{};
    sigset_t old_mask;
    // SIGCHLD is held, as system(3) does, so a handler elsewhere in this process cannot reap the
    // child before wait_for does.
    if (program.owns_terminal) {
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &old_int);
        sigaction(SIGQUIT, &ignore, &old_quit);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGCHLD);
        sigprocmask(SIG_BLOCK, &block, &old_mask);
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Done in the child, so the program and anything it starts share a group that kill(-pid)
        // ends together.
        if (program.own_process_group)
            ::setpgid(0, 0);
        if (program.owns_terminal) {
            restore_in_child(SIGINT, old_int);
            restore_in_child(SIGQUIT, old_quit);
            // The program starts with the caller's signal mask, not with SIGCHLD blocked.
            sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        }
        if (program.in_child)
            program.in_child();
        // The four exec calls cover both choices: given environment or this process's, and PATH
        // lookup or the given path.
        if (program.environment != nullptr && program.path.empty())
            ::execvpe(file, argv.data(), envp.data());
        else if (program.environment != nullptr)
            ::execve(file, argv.data(), envp.data());
        else if (program.path.empty())
            ::execvp(file, argv.data());
        else
            ::execv(file, argv.data());
        if (!program.who.empty())
            std::fprintf(stderr, "%s: cannot run %s: %s\n", program.who.c_str(), file, std::strerror(errno));
        _exit(127);
    }
    // A failed fork yields -1 with fork's errno, which the restoring calls below keep intact.
    int status = pid < 0 ? -1 : wait_for(pid, program.timeout_s, limit_hit);

    if (program.owns_terminal) {
        const int saved_errno = errno;
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        errno = saved_errno;
    }
    return status;
}

void drop_host_privileges()
{
    // Each capability is dropped from the bounding set with PR_CAPBSET_DROP; results are not
    // checked, so one that cannot be dropped does not stop the rest.
    for (int cap : {CAP_SYS_TIME, CAP_SYS_BOOT, CAP_NET_ADMIN, CAP_SYS_ADMIN, CAP_SYS_MODULE, CAP_SYS_RAWIO,
                    CAP_WAKE_ALARM})
        ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
}

}  // namespace sim
