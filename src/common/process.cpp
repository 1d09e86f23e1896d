#include "common/process.h"

#include <cstdio>

#include <sys/wait.h>

#include "platform/os.h"

volatile std::sig_atomic_t interrupt_requested = 0;
uint8_t usb_stick_present = 0;
uint8_t fallback_boot = 0;

namespace {

void on_sigint(int)
{
    interrupt_requested = 1;
}

} // namespace

void install_sigint_handler()
{
    struct sigaction action = {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a console read waiting for a key must return when Ctrl-C is pressed.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
}

int run_shell_command(const char* command)
{
    std::fflush(stdout);
    const int status = os_system(command);
    // system() ignores SIGINT in the caller while the command runs, so a Ctrl-C reaches only
    // the command: one that ended it (killed, or a shell's 128 + SIGINT) is the operator's.
    if (status != -1 && ((WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) ||
                         (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT)))
        interrupt_requested = 1;
    return status;
}

std::string shell_word(std::string_view text)
{
    const auto ordinary = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("._-/+,:@%").find(c) != std::string_view::npos;
    };
    bool plain = !text.empty();
    for (char c : text)
        plain = plain && ordinary(c);
    if (plain)
        return std::string(text);

    std::string word = "'";
    for (char c : text) {
        // A single quote cannot appear inside single quotes: close, escape it, reopen.
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    word += '\'';
    return word;
}

void reboot_system()
{
    std::fflush(stdout);
    os_sleep(1);
    if (run_shell_command("reboot") < 0)
        std::fprintf(stderr, "System reboot failed, please power-cycle.\n");
    std::fflush(stdout);
    os_exit(0);
}
