// What the switch starts: shell commands and process replacement (see processes.h).
#include "sim/models/processes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/models/paths.h"
#include "sim/models/power.h"
#include "sim/models/switch_time.h"
#include "sim/models/transcript_writer.h"
#include "sim/models/usb_stick.h"
#include "sim/models/user_commands.h"
#include "sim/run_program.h"
#include "sim/stubs.h"
#include "sim/switch_dir.h"

extern char** environ;

namespace sim::model {

namespace {

// Counts a '/' as the start of a path at the start of the text or after whitespace, '=', ':',
// quotes, redirection, separators, '(' '`' or '{'. "cp a /user/x" and "X=/tmp/y" match, while
// "./tmp" and "a/tmp" do not.
bool word_start(const std::string& text, size_t i)
{
    if (i == 0)
        return true;
    return std::strchr(" \t\n=:'\"<>;&|(`{", text[i - 1]) != nullptr;
}

// Characters that continue a path component. This lets "/tmpfoo" and "/user.bak" fail to match a
// prefix.
bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// The switch's absolute paths in a command text become paths under DIR/root.
std::string map_command(const std::string& command)
{
    // Only these prefixes are rewritten. Paths such as /dev or /etc stay as written.
    static const char* const prefixes[] = {"/tmp", "/user", "/mnt", "/bin", "/sbin", "/usr"};
    std::string out;
    out.reserve(command.size() + 64);
    for (size_t i = 0; i < command.size(); ++i) {
        if (command[i] == '/' && word_start(command, i)) {
            for (const char* prefix : prefixes) {
                size_t n = std::strlen(prefix);
                // "/user/a" and "/usr" match, but "/users" does not.
                if (command.compare(i, n, prefix) == 0 && (i + n == command.size() || !name_char(command[i + n]))) {
                    // The root goes in before the '/', which is then copied along with the rest of
                    // the text.
                    out += powered.root;
                    break;
                }
            }
        }
        out += command[i];
    }
    return out;
}

std::string switch_path_env()
{
    const char* path = std::getenv("PATH");
    // The switch's bin directories come first, then the host's PATH, or "/usr/bin:/bin" when that
    // is unset or empty.
    return powered.root + "/bin:" + powered.root + "/usr/bin:" + (path && *path ? path : "/usr/bin:/bin");
}

std::vector<std::string> child_environment()
{
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry = *e;
        // The host's values of these variables are dropped and replaced below, so the child never
        // sees two of them.
        if (entry.compare(0, 5, "PATH=") == 0 || entry.compare(0, 15, "IMGMGR_SIM_DIR=") == 0 ||
            entry.compare(0, 13, "IMGMGR_SIM_T=") == 0 || entry.compare(0, 4, "ENV=") == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("PATH=" + switch_path_env());
    env.push_back("IMGMGR_SIM_DIR=" + powered.dir);
    env.push_back("IMGMGR_SIM_T=" + std::to_string(switch_us()));
    std::string profile = shell_profile_path(powered.dir);
    // ENV is added only when the profile file is readable.
    if (::access(profile.c_str(), R_OK) == 0)
        env.push_back("ENV=" + profile);
    return env;
}

}  // namespace

int run_shell_command(const char* command)
{
    // system(NULL) asks whether a shell exists: 1 while powered, otherwise 0.
    if (command == nullptr)
        return powered.on ? 1 : 0;
    const UserCommandEffect effect = user_command_effect(command);
    // The record is emitted before the power and fault checks, so every attempt appears in the
    // transcript. An operation number is attached only to a command that will actually run and
    // change /user.
    const bool counted = powered.on && !powered.faults.shell_broken && effect.counted();
    Record record("shell");
    record.str("cmd", command);
    // A command that changes /user is a flash operation: the record tells which.
    if (counted)
        record.num("op", flash_operations());
    emit(record);
    if (!powered.on) {
        errno = EACCES;
        return -1;
    }
    if (powered.faults.shell_broken) {
        emit(Record("fault").str("fault", "shell=broken").str("op", "system"));
        errno = EAGAIN;
        return -1;
    }
    usb_check_mount();
    UserCommand on_user = user_command_begin(command, effect);
    // Writes the flash counters and clock to disk before the child runs.
    save_bookkeeping();
    std::vector<std::string> env = child_environment();
    Program shell;
    shell.path = "/usr/bin/busybox";
    // The stub shell functions come first, so stub program names resolve to them before PATH is
    // searched.
    shell.argv = {"sh", "-c", stub_shell_functions() + map_command(command)};
    shell.environment = &env;
    shell.owns_terminal = true;
    shell.in_child = drop_host_privileges;
    const int result = run_program(shell);
    // Runs after the child has finished, whatever its result.
    user_command_end(on_user);
    return result;
}

// Returns only on failure, with errno set.
int replace_process(const char* file, const char* arg0)
{
    if (!powered.on || file == nullptr || *file == '\0') {
        errno = powered.on ? ENOENT : EACCES;
        return -1;
    }
    std::string path;
    if (std::strchr(file, '/') != nullptr) {
        // Only file targets are accepted, so a /dev path fails with ENOENT. A relative name
        // containing '/' passes through map_path unchanged.
        Mapped m = map_path(file);
        if (m.target == Target::file)
            path = m.path;
    } else {
        // Searches only the switch's /bin and /usr/bin, never the host's PATH.
        for (const char* dir : {"/bin/", "/usr/bin/"}) {
            std::string candidate = powered.root + dir + file;
            if (::access(candidate.c_str(), X_OK) == 0) {
                path = candidate;
                break;
            }
        }
    }
    if (path.empty() || ::access(path.c_str(), X_OK) != 0) {
        emit(Record("exec").str("file", file).str("arg0", arg0 ? arg0 : "").str("result", "ENOENT"));
        errno = ENOENT;
        return -1;
    }
    usb_check_mount();
    emit(Record("exec")
             .str("file", file)
             .str("arg0", arg0 ? arg0 : "")
             .str("path", switch_name(path))
             .num("ops", flash_operations()));
    // A successful execv replaces the process without running atexit handlers, so the bookkeeping
    // is saved here first.
    save_bookkeeping();
    // The old PATH is kept so it can be restored if execv fails.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    bool had_path = std::getenv("PATH") != nullptr;
    setenv("PATH", switch_path_env().c_str(), 1);
    setenv("IMGMGR_SIM_DIR", powered.dir.c_str(), 1);
    setenv("IMGMGR_SIM_T", std::to_string(switch_us()).c_str(), 1);
    std::string name = arg0 ? arg0 : file;
    // The program gets only its name as argv[0] and no further arguments.
    char* argv[] = {name.data(), nullptr};
    drop_host_privileges();
    ::execv(path.c_str(), argv);
    // errno is saved before setenv and emit can change it.
    int saved_errno = errno;
    if (had_path)
        setenv("PATH", old_path.c_str(), 1);
    else
        unsetenv("PATH");
    emit(Record("exec").str("file", file).str("arg0", name).str("result", errno_name(saved_errno)));
    errno = saved_errno;
    return -1;
}

}  // namespace sim::model
