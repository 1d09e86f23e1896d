// One power-up of the sweep, and a sequence of them (see power_ups.h).
#include "sim/sweep/power_ups.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "sim/run_program.h"
#include "sim/switch_dir.h"
#include "sim/transcript.h"

namespace sim {

namespace {

// Reads the whole file but returns only what lies past offset, so a console file appended to by
// several power-ups yields just the text of the latest one; an offset at or past the end gives an
// empty string.
std::string read_from(const std::string& path, size_t offset)
{
    std::string text;
    read_file(path, &text);
    return offset < text.size() ? text.substr(offset) : std::string();
}

// The slot whose image the device said it boots last: "Booting image 'N'", or the stick's
// OS image ("Booting image 'NAME' from USB stick.").
int booted_slot(const std::string& console)
{
    const std::string mark = "Booting image '";
    // rfind picks the last announcement, so when the device boots more than once in this slice the
    // latest boot counts; a slice with no announcement gives 0.
    size_t at = console.rfind(mark);
    if (at == std::string::npos)
        return 0;
    size_t start = at + mark.size();
    size_t end = console.find('\n', start);
    std::string line = console.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Only a single digit 1 or 2 closed by a quote counts as a slot: "Booting image '2' ..."
    // leaves line starting "2'", giving 2; any other name gives 3 if the line says it comes from
    // the USB stick, otherwise 0.
    if (line.size() >= 2 && line[0] >= '1' && line[0] <= '2' && line[1] == '\'')
        return line[0] - '0';
    return line.find("from USB stick") != std::string::npos ? 3 : 0;
}

// The last question of a console: the last line that ends as the device's prompts do, a
// question mark or a colon and a blank, what the end of input echoed after it left out.
std::string last_prompt(const std::string& console)
{
    std::string last;
    size_t start = 0;
    while (start < console.size()) {
        size_t end = console.find('\n', start);
        std::string line = console.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string shown;
        // NUL and CR bytes are dropped first, so a prompt line padded with NULs or ending in CR
        // still ends in the blank the test looks for.
        for (char c : line)
            if (c != '\0' && c != '\r')
                shown += c;
        // A line such as "Continue? " or "Password: " qualifies; each later match overwrites the
        // earlier one, so the last wins, and a console with none gives "".
        if (shown.size() >= 2 && shown.back() == ' ' && (shown[shown.size() - 2] == '?' || shown[shown.size() - 2] == ':'))
            last = shown;
        // The final piece without a newline is tested too, since a prompt left waiting when input
        // ran out has no newline after it.
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return last;
}

// Rewrites the copy's fault settings so the next run cuts the power after `after` flash
// operations; a negative value disarms the cut and also clears torn and seed, so nothing of an
// earlier cut carries over. Returns false when the settings cannot be loaded or saved.
bool set_powercut(const std::string& dir, int64_t after, bool torn, uint64_t seed)
{
    Faults faults;
    std::string error;
    if (!load_faults(dir, &faults, &error))
        return false;
    faults.power_cut_after = after;
    faults.power_cut_torn = after >= 0 && torn;
    faults.power_cut_seed = after >= 0 && torn ? seed : 0;
    return save_faults(dir, faults);
}

PowerUp power_up(const std::string& dir, const SweepOptions& o, const std::string& console_path,
                 const std::string& input)
{
    PowerUp u;
    // Both sizes are taken before the run so that afterwards only the transcript records and
    // console text of this power-up are read.
    size_t mark = file_size(transcript_path(dir)), console_mark = file_size(console_path);
    Program imgmgr;
    imgmgr.argv = o.imgmgr_command;
    imgmgr.own_process_group = true;
    imgmgr.who = "switchsim sweep";
    imgmgr.timeout_s = o.timeout_s;
    // Prepares the child: stdin from the input file or /dev/null, stdout and stderr appended to
    // the console file, the switch directory and timescale passed in the environment; it exits
    // with 127 if either file cannot be opened.
    imgmgr.in_child = [&dir, &console_path, &input] {
        int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        int out = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0)
            _exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::setenv("IMGMGR_SIM_DIR", dir.c_str(), 1);
        ::setenv("IMGMGR_SIM_TIMESCALE", "0", 1);
        drop_host_privileges();
    };
    // Flushing every stdio stream first keeps output still buffered here from also being carried
    // into the child and written twice.
    std::fflush(nullptr);
    bool timed_out = false;
    u.wait_status = run_program(imgmgr, &timed_out);
    // A negative status leaves nothing to read, so the power-up returns as hung at once; a timeout
    // also marks it hung but still reads what the transcript and console recorded.
    if (u.wait_status < 0 || timed_out) {
        u.hung = true;
        if (u.wait_status < 0)
            return u;
    }

    // Records are read only from the mark onward; ops takes the count from the last power or exec
    // record seen, so a cut record carrying ops 17 leaves ops at 17.
    for (const TranscriptRecord& record : read_transcript(dir, mark)) {
        const std::string kind = record.kind(), event = record.text("event");
        if (kind == "power" && event == "cut") {
            u.cut = true;
            u.cut_op = record.text("op");
            u.torn = record.number("torn", -1);
            u.ops = record.number("ops", 0);
        } else if (kind == "power" && event == "exit") {
            u.ops = record.number("ops", 0);
        } else if (kind == "exec" && !record.has("result")) {
            u.started = true;
            u.ops = record.number("ops", 0);
        } else if (kind == "stub" && record.text("prog") == "reboot" && !u.started) {
            u.reboot = true;
        } else if (kind == "shell" && record.text("cmd").compare(0, 7, "/bin/sh") == 0) {
            u.shell = true;
        } else if (kind == "nor") {
            ++u.nor;
        }
    }
    std::string console = read_from(console_path, console_mark);
    u.rescue = console.find("Entering Rescue Mode.") != std::string::npos;
    u.reinstall = console.find("Extracting images") != std::string::npos;
    // The boot slot is read only when an application started; otherwise the last prompt records
    // where the device stopped.
    if (u.started)
        u.slot = booted_slot(console);
    else
        u.prompt = last_prompt(console);
    return u;
}

}  // namespace

// Runs up to o.reboots + 1 power-ups, stopping at a cut, at a hang, at a started application, or
// when no reboot was asked for. The cut point counts down over the whole sequence: with cut_at 10
// and a first power-up doing 6 operations uncut, the second is armed at 4; std::max keeps it from
// going below 0.
std::vector<PowerUp> run_sequence(const std::string& dir, const SweepOptions& o, const std::string& console,
                                  int64_t cut_at, bool update)
{
    std::vector<PowerUp> ups;
    int64_t remaining = cut_at;
    for (int i = 0; i <= o.reboots; ++i) {
        set_powercut(dir, remaining, o.torn, o.seed);
        // Only the first power-up of an update sequence gets o.input; later ones read /dev/null.
        ups.push_back(power_up(dir, o, console, update && i == 0 ? o.input : std::string()));
        const PowerUp& u = ups.back();
        if (u.cut)
            break;
        if (remaining >= 0)
            remaining = std::max<int64_t>(0, remaining - u.ops);
        if (!u.reboot || u.started || u.hung)
            break;
    }
    // The cut is disarmed at the end so that later runs on this copy are not cut.
    set_powercut(dir, -1, false, 0);
    return ups;
}

}  // namespace sim
