// The programs of the switch's root filesystem that only a switch has, as busybox sh scripts.
// They never call back into switchsim, so a big-endian imgmgr under qemu can use them as well.
#include "sim/stubs.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "sim/file_io.h"

namespace sim {

namespace {

// The target of every link made below, and the interpreter the scripts name.
constexpr const char* BUSYBOX = "/usr/bin/busybox";

// Finds the switch from the script's own place (DIR/root/bin/NAME) and appends one JSON line
// to DIR/transcript.jsonl. Arguments under DIR/root are written back as the switch's paths.
constexpr const char* PRELUDE = R"SH(#!/usr/bin/busybox sh
case $0 in */*) sim_bin=${0%/*} ;; *) sim_bin=. ;; esac
sim_root=$(cd "$sim_bin/.." && pwd)
sim_dir=${sim_root%/root}

sim_map() {
    case $1 in
    "$sim_root"/*) echo "$1" ;;
    /tmp|/tmp/*|/user|/user/*|/mnt|/mnt/*|/bin|/bin/*|/sbin|/sbin/*|/usr|/usr/*) echo "$sim_root$1" ;;
    *) echo "$1" ;;
    esac
}

sim_record() {
    SIM_ROOT=$sim_root LC_ALL=C /usr/bin/busybox awk '
function esc(s,    out, i, c, n) {
    out = ""
    n = length(s)
    for (i = 1; i <= n; i++) {
        c = substr(s, i, 1)
        if (c == "\\") out = out "\\\\"
        else if (c == "\"") out = out "\\\""
        else if (c == "\n") out = out "\\n"
        else if (c == "\t") out = out "\\t"
        else if (c == "\r") out = out "\\r"
        else if (ord[c] < 32 || ord[c] >= 127) out = out sprintf("\\u%04x", ord[c])
        else out = out c
    }
    return out
}
BEGIN {
    for (i = 1; i < 256; i++) ord[sprintf("%c", i)] = i
    root = ENVIRON["SIM_ROOT"]
    line = sprintf("{\"t\":%.0f,\"kind\":\"stub\",\"prog\":\"%s\",\"args\":[", ENVIRON["IMGMGR_SIM_T"] + 0, esc(ARGV[1]))
    for (i = 2; i < ARGC; i++) {
        a = ARGV[i]
        if (index(a, root "/") == 1) a = substr(a, length(root) + 1)
        line = line (i > 2 ? "," : "") "\"" esc(a) "\""
    }
    line = line "]"
    if (ENVIRON["LD_PRELOAD"] != "") line = line ",\"preload\":\"" esc(ENVIRON["LD_PRELOAD"]) "\""
    print line "}"
    exit
}' "$@" >> "$sim_dir/transcript.jsonl"
}
)SH";

// One stub script is the prelude, a comment line built from name and what, then body. The prelude
// derives sim_root from the script's own directory and sim_dir by stripping /root, so a stub works
// wherever the switch directory lies. Its sim_record appends a JSON line with t from IMGMGR_SIM_T
// (0 when unset), kind stub, prog and args, shortening arguments under sim_root, e.g.
// DIR/root/tmp/a to /tmp/a, and adding LD_PRELOAD when it is set.
struct Stub {
    // The file name under root/bin and the name of the shell function that routes to it.
    const char* name;
    // Placed as a comment right after the shebang line.
    const char* what;
    // Runs after the prelude, so it can use sim_root, sim_dir, sim_record and sim_map; each body
    // records the call first. gdbserver, for one, drops COMM and runs PROG with sim_map turning a
    // switch path such as /tmp/x into DIR/root/tmp/x.
    const char* body;
};

const Stub STUBS[] = {
    {"reboot", "asks for a reboot; the simulated switch only records the request",
     "sim_record reboot \"$@\"\nexit 0\n"},
    {"mount", "records the mount; mounting the user filesystem makes sure /user exists",
     "sim_record mount \"$@\"\n"
     "for sim_arg in \"$@\"; do\n"
     "    case $sim_arg in ubi0:user|/dev/mtd-user) /usr/bin/busybox mkdir -p \"$sim_root/user\" ;; esac\n"
     "done\n"
     "exit 0\n"},
    {"umount", "records the request; the switch's /user stays where it is", "sim_record umount \"$@\"\nexit 0\n"},
    {"date", "records the date it was asked to set; the host's clock is left alone",
     "sim_record date \"$@\"\nexit 0\n"},
    {"flash_eraseall", "records the erase; erasing the user partition empties /user",
     "sim_record flash_eraseall \"$@\"\n"
     "for sim_arg in \"$@\"; do\n"
     "    if [ \"$sim_arg\" = /dev/mtd-user-char ] && [ -d \"$sim_root/user\" ]; then\n"
     "        (cd \"$sim_root/user\" && /usr/bin/busybox rm -rf -- * .[!.]* ..?*)\n"
     "    fi\n"
     "done\n"
     "exit 0\n"},
    {"dhclient", "records the request; brings the management port up",
     "sim_record dhclient \"$@\"\n"
     "echo up > \"$sim_dir/eth0-state\"\n"
     "exit 0\n"},
    {"ifconfig", "records the request; an address or up brings eth0 up, down takes it down",
     "sim_record ifconfig \"$@\"\n"
     "if [ \"$1\" = eth0 ]; then\n"
     "    case $2 in\n"
     "    down) echo down > \"$sim_dir/eth0-state\" ;;\n"
     "    ''|hw|netmask|mtu) ;;\n"
     "    *) echo up > \"$sim_dir/eth0-state\" ;;\n"
     "    esac\n"
     "fi\n"
     "exit 0\n"},
    {"route", "records the request", "sim_record route \"$@\"\nexit 0\n"},
    {"backtrace", "the application launcher: records, then runs the unpacked application in its place",
     "sim_record backtrace \"$@\"\n"
     "sim_app=$sim_root/tmp/home/bin/mp.elf.strip\n"
     "if [ ! -e \"$sim_app\" ]; then\n"
     "    echo \"backtrace: /tmp/home/bin/mp.elf.strip: not found\" >&2\n"
     "    exit 127\n"
     "fi\n"
     "exec \"$sim_app\"\n"},
    {"tftp", "busybox's tftp, for servers on this machine's loopback only (no other network is reachable); "
             "DIR/tftp-servers maps an address the operator types to a loopback server: ADDRESS 127.x.x.x PORT; "
             "with the management port's cable pulled such a server does not answer",
     "sim_record tftp \"$@\"\n"
     "sim_host=\n"
     "sim_skip=\n"
     "for sim_arg in \"$@\"; do\n"
     "    if [ -n \"$sim_skip\" ]; then sim_skip=; continue; fi\n"
     "    case $sim_arg in\n"
     "    -l|-r|-b) sim_skip=1 ;;\n"
     "    -*) ;;\n"
     "    *) [ -z \"$sim_host\" ] && sim_host=$sim_arg ;;\n"
     "    esac\n"
     "done\n"
     "sim_to= sim_port=\n"
     "if [ -n \"$sim_host\" ] && [ -f \"$sim_dir/tftp-servers\" ]; then\n"
     "    while read -r sim_from sim_addr sim_p; do\n"
     "        [ \"$sim_from\" = \"$sim_host\" ] && sim_to=$sim_addr sim_port=$sim_p\n"
     "    done < \"$sim_dir/tftp-servers\"\n"
     "fi\n"
     "if [ -n \"$sim_to\" ]; then\n"
     "    if [ \"$(cat \"$sim_dir/eth0-cable\" 2>/dev/null)\" = unplugged ]; then\n"
     "        echo \"tftp: timeout\" >&2\n"
     "        exit 1\n"
     "    fi\n"
     "    sim_count=$# sim_skip= sim_seen=\n"
     "    while [ \"$sim_count\" -gt 0 ]; do\n"
     "        sim_arg=$1\n"
     "        shift\n"
     "        if [ -n \"$sim_skip\" ]; then sim_skip=\n"
     "        else\n"
     "            case $sim_arg in\n"
     "            -l|-r|-b) sim_skip=1 ;;\n"
     "            -*) ;;\n"
     "            *) [ -z \"$sim_seen\" ] && sim_seen=1 && sim_arg=$sim_to ;;\n"
     "            esac\n"
     "        fi\n"
     "        set -- \"$@\" \"$sim_arg\"\n"
     "        sim_count=$((sim_count - 1))\n"
     "    done\n"
     "    set -- \"$@\" $sim_port\n"
     "    sim_host=$sim_to\n"
     "fi\n"
     "case $sim_host in\n"
     "*[!0-9.]*) ;;\n"
     "127.*) exec /usr/bin/busybox tftp \"$@\" ;;\n"
     "esac\n"
     "echo \"tftp: $sim_host: only servers on 127.0.0.0/8 can be reached from the simulated switch\" >&2\n"
     "exit 1\n"},
    {"gdbserver", "the remote debugger: records its port and program, then runs the program undebugged",
     "sim_record gdbserver \"$@\"\n"
     "if [ $# -lt 2 ]; then\n"
     "    echo \"usage: gdbserver COMM PROG [ARGS...]\" >&2\n"
     "    exit 1\n"
     "fi\n"
     "shift\n"
     "sim_prog=$(sim_map \"$1\")\n"
     "shift\n"
     "exec \"$sim_prog\" \"$@\"\n"},
};

// Applets the switch's scripts need, each a symlink to busybox, which runs the applet named by the
// link.
const char* const BUSYBOX_LINKS[] = {"sh", "busybox", "md5sum", "tar", "gunzip", "gzip",  "zcat", "mkdir",
                                     "rm", "mv",      "cp",     "chmod", "touch", "cat", "ls",   "ln",
                                     "echo", "sleep", "sync",   "test", "["};

// Writes the file and makes it executable; either failure is reported with errno.
bool write_script(const std::string& path, const std::string& text, std::string* error)
{
    if (!write_file(path, text) || ::chmod(path.c_str(), 0755) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Any existing entry is removed first, so writing a switch again replaces old links; a failed
// unlink, such as nothing to remove, is ignored.
bool make_link(const std::string& target, const std::string& path, std::string* error)
{
    ::unlink(path.c_str());
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        *error = "cannot link " + path + " to " + target + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

// For reboot the line reads reboot() { "$IMGMGR_SIM_DIR/root/bin/reboot" "$@"; }; the variable is
// expanded when the function runs, so it must be set in that shell's environment then.
std::string stub_shell_functions()
{
    std::string text;
    for (const Stub& stub : STUBS)
        text += std::string(stub.name) + "() { \"$IMGMGR_SIM_DIR/root/bin/" + stub.name + "\" \"$@\"; }\n";
    // halt, poweroff and hwclock get no stub: their functions print a refusal and return 1.
    for (const char* name : {"halt", "poweroff", "hwclock"})
        text += std::string(name) + "() { echo \"" + name + ": not available on the simulated switch\" >&2; return 1; }\n";
    return text;
}

// Stops at the first failure, leaving the files already written. The rx wrapper at the end runs
// the host's /usr/bin/rx with -c and -U; on failure the loop leaves the last argument, the
// destination, in sim_last, which is removed before rx's status is returned.
bool write_stub_programs(const std::string& root, std::string* error)
{
    for (const Stub& stub : STUBS) {
        std::string text = PRELUDE;
        // find gives the end of the shebang line, so the description becomes the script's second
        // line.
        text.insert(text.find('\n') + 1, std::string("# The simulated switch's ") + stub.name + ": " + stub.what +
                                             ".\n");
        // A blank line keeps the body apart from the prelude's closing brace.
        text += "\n";
        text += stub.body;
        if (!write_script(root + "/bin/" + stub.name, text, error))
            return false;
    }
    // Each name gets a symlink to busybox; the first failure ends the whole write.
    for (const char* name : BUSYBOX_LINKS)
        if (!make_link(BUSYBOX, root + "/bin/" + name, error))
            return false;
    // lrzsz's rx refuses an absolute path when run as root unless unrestricted, and XMODEM-1K
    // senders expect the receiver to ask for CRC blocks.
    return write_script(root + "/usr/bin/rx",
                        "#!/usr/bin/busybox sh\n"
                        "# The simulated switch's rx: lrzsz's XMODEM receiver with CRC, writing the path given.\n"
                        "# A failed or cancelled transfer leaves no file behind.\n"
                        "/usr/bin/rx -c -U \"$@\" && exit 0\n"
                        "sim_status=$?\n"
                        "for sim_last in \"$@\"; do :; done\n"
                        "rm -f -- \"$sim_last\"\n"
                        "exit $sim_status\n",
                        error);
}

}  // namespace sim
