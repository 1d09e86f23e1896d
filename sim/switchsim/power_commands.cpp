// switchsim's commands that power a switch up: boot (on this terminal, with the sim backend or
// the board rig) and sweep (the power-cut sweep of an update).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

#include "sim/run_program.h"
#include "sim/sweep/sweep.h"
#include "sim/switchsim/commands.h"
#include "sim/switchsim/rig_engine.h"
#include "sim/transcript.h"

namespace switchsim {

namespace {

namespace fs = std::filesystem;

// Falls back to "." when /proc/self/exe cannot be read, so the default imgmgr path then becomes
// "./imgmgr", resolved against the current directory.
std::string own_directory()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

// Splits on spaces, tabs and ';', and has no quoting, so a word can never contain one of these. A
// run of separators yields no empty words: "qemu-ppc  -L /x;" gives {"qemu-ppc", "-L", "/x"}.
std::vector<std::string> split_words(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ';') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    // Keeps the last word when the text does not end in a separator.
    if (!word.empty())
        words.push_back(word);
    return words;
}

// The sim build of imgmgr (--imgmgr, else $IMGMGR_BIN, else beside switchsim), under
// $IMGMGR_EMULATOR when set.
bool imgmgr_command(std::string imgmgr, std::vector<std::string>* command, std::string* error)
{
    // An explicit --imgmgr wins. An IMGMGR_BIN that is set but empty counts as unset.
    if (imgmgr.empty()) {
        const char* env = std::getenv("IMGMGR_BIN");
        imgmgr = env && *env ? env : own_directory() + "/imgmgr";
    }
    // Only read access is checked here. A file that exists but cannot be started fails later, when
    // run_program returns a negative status.
    if (::access(imgmgr.c_str(), R_OK) != 0) {
        *error = imgmgr + ": " + std::strerror(errno) + " (give the sim build of imgmgr with --imgmgr or IMGMGR_BIN)";
        return false;
    }
    // The argv is rebuilt from scratch: the emulator words, if any, then the imgmgr path. No
    // arguments follow imgmgr.
    command->clear();
    // An IMGMGR_EMULATOR that is set but empty splits into no words, so imgmgr then runs directly.
    if (const char* emulator = std::getenv("IMGMGR_EMULATOR"))
        *command = split_words(emulator);
    command->push_back(imgmgr);
    return true;
}

// How a run of imgmgr ended, from what it left in the transcript: the last line switchsim boot
// prints, and its exit status.
int report_run(const std::string& dir, size_t transcript_start, int wstatus)
{
    // Only records from transcript_start on are read, so the flags describe this run alone and not
    // earlier power-ups in the same transcript.
    bool cut = false, started = false, reboot = false, reboot_after_start = false;
    std::string launched, cut_op;
    for (const sim::TranscriptRecord& record : sim::read_transcript(dir, transcript_start)) {
        const std::string kind = record.kind();
        // When several cuts are recorded, the last one's op, with its torn point, is the one
        // reported.
        if (kind == "power" && record.text("event") == "cut") {
            cut = true;
            cut_op = record.text("op");
            if (record.has("torn"))
                cut_op += ", torn at " + record.text("torn");
        } else if (kind == "exec") {
            // Recomputed at every exec record, so a later exec that carries a result clears it.
            // started therefore reflects only the last exec before each point.
            started = record.has("path") && !record.has("result");
            if (started)
                launched = record.text("path");
        } else if (kind == "stub" && record.text("prog") == "reboot") {
            reboot = true;
            reboot_after_start = started;
        }
    }

    // how stays empty when the status shows neither an exit nor a signal.
    std::string how;
    if (WIFEXITED(wstatus))
        how = "exited with status " + std::to_string(WEXITSTATUS(wstatus));
    else if (WIFSIGNALED(wstatus))
        how = "was killed by signal " + std::to_string(WTERMSIG(wstatus)) + " (" + strsignal(WTERMSIG(wstatus)) + ")";
    int result;
    std::string line;
    // The cases are checked in priority order: cut, then started application, then reboot, then
    // plain exit. A cut gives 3 whatever wstatus says.
    if (cut) {
        line = "power cut (" + cut_op + ")";
        result = 3;
    } else if (started) {
        line = "application started (" + launched + "); it " + how;
        if (reboot_after_start)
            line += "; reboot requested";
        // Once an application has started, only a kill by signal fails. For example, an exit with
        // status 2 still gives 0.
        result = WIFSIGNALED(wstatus) ? 1 : 0;
    } else if (reboot) {
        line = "reboot requested; imgmgr " + how;
        // A reboot request succeeds only if imgmgr itself then exited with status 0. A nonzero
        // exit or a signal gives 1.
        result = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 ? 0 : 1;
    } else {
        line = "imgmgr " + how;
        result = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 ? 0 : 1;
    }
    // This is the line the help text calls the last line. It is flushed so it reaches the terminal
    // before switchsim exits.
    std::printf("switchsim: %s\n", line.c_str());
    std::fflush(stdout);
    return result;
}

int cmd_boot(const std::vector<std::string>& args)
{
    Arguments a;
    int status;
    // Takes --imgmgr and --engine, each with a value, and the switch directory as the only word.
    if (!parse_command_line("boot", args, {{{"--imgmgr", "a path"}, {"--engine", "sim or rig"}}, false, 1}, &a,
                            &status))
        return status;
    const std::string imgmgr = a.value("--imgmgr");
    const std::string engine = a.has("--engine") ? a.value("--engine") : "sim";
    if (engine != "sim" && engine != "rig")
        return usage_error("boot", "unknown engine '" + engine + "' (sim or rig)");
    // The missing DIR is reported before need_switch, which needs a directory name to check.
    if (a.words.empty())
        return usage_error("boot", "missing DIR");
    const std::string& dir = a.words[0];
    if (!need_switch("boot", dir, &status))
        return status;
    // The rig path bypasses the transcript: rig_boot's exit status is returned as is, and only its
    // -1 becomes a failure message.
    if (engine == "rig") {
        std::string rig_error;
        status = rig_boot(dir, imgmgr, &rig_error);
        return status < 0 ? fail("boot", rig_error) : status;
    }
    sim::Program program;
    std::string error;
    // program.argv receives the emulator words, if any, followed by the imgmgr path.
    if (!imgmgr_command(imgmgr, &program.argv, &error))
        return fail("boot", error);

    std::error_code ec;
    // The canonical path is used both for the child's IMGMGR_SIM_DIR and for reading the
    // transcript afterwards, so both refer to the same directory.
    std::string real_dir = fs::canonical(dir, ec).string();
    // The transcript's size before the run marks where this run's records begin. report_run skips
    // everything before it.
    const size_t start = sim::file_size(sim::transcript_path(real_dir));

    // Ctrl-C on the console is the switch's.
    program.owns_terminal = true;
    program.who = "switchsim boot";
    // The lambda captures real_dir by reference, which is sound only because run_program is called
    // and waited on below, while real_dir is still alive.
    program.in_child = [&real_dir] {
        ::setenv("IMGMGR_SIM_DIR", real_dir.c_str(), 1);
        sim::drop_host_privileges();
    };
    // Flushes buffered output before the child is started, so switchsim's earlier text does not
    // appear after or among imgmgr's console output.
    std::fflush(stdout);
    const int wstatus = sim::run_program(program);
    // A negative status means imgmgr was never started, and errno still holds the reason.
    if (wstatus < 0)
        return fail("boot", std::string("cannot start imgmgr: ") + std::strerror(errno));
    return report_run(real_dir, start, wstatus);
}

int cmd_sweep(const std::vector<std::string>& args)
{
    Arguments a;
    int status;
    // --remove-stick and --torn are flags without a value; every other option takes one. DIR is
    // the only word.
    if (!parse_command_line("sweep", args,
                            {{{"--every", "a value"}, {"--reboots", "a value"}, {"--jobs", "a value"},
                              {"--keep", "a value"}, {"--imgmgr", "a value"}, {"--timeout", "a value"},
                              {"--remove-stick", nullptr}, {"--torn", nullptr}, {"--seed", "a value"},
                              {"--input", "a file"}, {"--json", "a file"}},
                             false, 1},
                            &a, &status))
        return status;
    // A number option in [min, max]; one not given keeps its default.
    auto number = [&a](const char* name, uint64_t min, uint64_t max, uint64_t* out) {
        uint64_t n = 0;
        // An option that was not given leaves *out at the default it was initialised with.
        if (!a.has(name))
            return true;
        // parse_number enforces the upper bound and the lambda checks the lower one. For example,
        // "--jobs 0" fails on min and "--jobs 65" fails inside parse_number.
        if (!sim::parse_number(a.value(name), max, &n) || n < min)
            return false;
        *out = n;
        return true;
    };
    sim::SweepOptions o;
    // The defaults are widened to uint64_t so one lambda handles every option. They are narrowed
    // back below, which fits in int because the maxima are 100, 64 and 86400.
    uint64_t every = o.every, reboots = static_cast<uint64_t>(o.reboots), jobs = static_cast<uint64_t>(o.jobs),
             timeout = static_cast<uint64_t>(o.timeout_s), seed = 0;
    if (!number("--every", 1, 1000000000, &every))
        return usage_error("sweep", "--every takes a number of operations from 1, not '" + a.value("--every") + "'");
    if (!number("--reboots", 0, 100, &reboots))
        return usage_error("sweep", "--reboots takes a number from 0 to 100, not '" + a.value("--reboots") + "'");
    if (!number("--jobs", 1, 64, &jobs))
        return usage_error("sweep", "--jobs takes a number from 1 to 64, not '" + a.value("--jobs") + "'");
    if (!number("--timeout", 1, 86400, &timeout))
        return usage_error("sweep", "--timeout takes seconds from 1, not '" + a.value("--timeout") + "'");
    // The seed accepts the full 64-bit range, so only a malformed number is rejected.
    if (!number("--seed", 0, UINT64_MAX, &seed))
        return usage_error("sweep", "--seed takes a number, not '" + a.value("--seed") + "'");
    o.torn = a.has("--torn");
    // --torn is read before this check so a lone --seed can be refused.
    if (a.has("--seed") && !o.torn)
        return usage_error("sweep", "--seed needs --torn: only a torn cut draws from it");
    o.seed = seed;
    o.every = every;
    o.reboots = static_cast<int>(reboots);
    o.jobs = static_cast<int>(jobs);
    o.timeout_s = static_cast<int>(timeout);
    o.keep = a.value("--keep");
    o.remove_stick = a.has("--remove-stick");
    std::error_code ec;
    if (a.has("--input")) {
        // The path is made absolute against the current directory now. The error code is not
        // checked; the access call below catches an unreadable input.
        o.input = fs::absolute(a.value("--input"), ec).string();
        if (::access(o.input.c_str(), R_OK) != 0)
            return fail("sweep", a.value("--input") + ": " + std::strerror(errno));
    }
    // The JSON path is only made absolute; whether it can be written is not checked here.
    if (a.has("--json"))
        o.json = fs::absolute(a.value("--json"), ec).string();
    if (a.words.empty())
        return usage_error("sweep", "missing DIR");
    o.dir = a.words[0];
    // need_switch checks the name as given before it is canonicalised for the sweep.
    if (!need_switch("sweep", o.dir, &status))
        return status;
    o.dir = fs::canonical(o.dir, ec).string();
    std::string error;
    // The imgmgr is resolved the same way boot resolves it, so both commands run the same build.
    if (!imgmgr_command(a.value("--imgmgr"), &o.imgmgr_command, &error))
        return fail("sweep", error);
    // run_sweep's result is the command's exit status.
    return sim::run_sweep(o);
}

}  // namespace

// The table entry holds the name, the usage line, the help text and the handler. The exit statuses
// in the help text are the ones report_run returns.
const Command BOOT_COMMAND = {"boot", "boot DIR [--imgmgr PATH] [--engine sim|rig]",
     "Powers the switch up: runs the sim build of imgmgr (--imgmgr, else $IMGMGR_BIN, else\n"
     "the imgmgr next to switchsim; under $IMGMGR_EMULATOR when set) with its console on\n"
     "this terminal, and tells on a last line how the run ended. $IMGMGR_SIM_TIMESCALE\n"
     "scales the switch's sleeps (0: no waiting, and the switch's time is only what it\n"
     "waited for; see sim/README.md). Exit status: 0 for a reboot request, a\n"
     "started application or an exit with status 0; 3 for a power cut; 1 otherwise.\n"
     "--engine rig powers the same directory up on the board rig instead (rig/README.md):\n"
     "the switch build of imgmgr (--imgmgr, else build/ppc/imgmgr) on an emulated PowerPC\n"
     "board under a real Linux kernel.\n",
     cmd_boot};
// The sweep's help text documents the row columns and the exit status, which come from run_sweep.
const Command SWEEP_COMMAND = {"sweep", "sweep DIR [--every K] [--torn [--seed S]] [--input FILE] [--remove-stick] [--reboots R] [--jobs J] [--keep WORKDIR] [--json FILE] [--imgmgr PATH]",
     "The power-cut sweep of an update. DIR is a switch prepared for it (images in its slots,\n"
     "a stick inserted); it is not changed. A reference run on a copy powers it up without a\n"
     "fault (console input at its end, or FILE typed on the console with --input; sleeps not\n"
     "waited for), following the switch's own reboots up to R times (default 3), and counts\n"
     "the flash operations (MTD erases and writes; writes, fsyncs and renames under /user;\n"
     "shell commands that change /user). Then, for N = 0, K, 2K, ... below that count, a\n"
     "fresh copy has its power cut at flash operation N (with --torn inside it: part of the\n"
     "operation done, as seed S decides), is powered up again (with the stick still in, or\n"
     "taken out with --remove-stick) as often as it reboots itself, and gets one row: the\n"
     "power-up of the update that was cut, the verdict, NOR violations, the slot files\n"
     "(kept: untouched by the update and intact; old/new; LOST or BAD), the slot BOOT_SLOT\n"
     "names (':BAD' when it holds no good image), the key files /user/*.pem, the install log\n"
     "(LOST when a line on flash before the cut is gone, unlogged when an install left no\n"
     "line), the rest of /user, uboot-hdr against the installed boot loader, the flash\n"
     "partitions holding neither what they held nor what the update writes, what the\n"
     "power-ups after the cut did, and the operation that was cut. J rows run at once\n"
     "(default 1). --keep keeps the copies and their consoles in WORKDIR; --json writes the\n"
     "rows as JSON to FILE. Exit status 1 when a row fails: see sim/README.md.\n",
     cmd_sweep};

}  // namespace switchsim
