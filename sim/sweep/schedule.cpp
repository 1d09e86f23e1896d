// The sweep's schedule: the reference run, then one copy per cut, J at a time, each in a process
// of its own, its row printed in order as soon as the rows before it are (see sweep.h).
#include "sim/sweep/sweep.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

#include "sim/sweep/power_ups.h"
#include "sim/sweep/verdict.h"
#include "sim/switch_dir.h"
#include "sim/transcript.h"

namespace sim {

namespace {

namespace fs = std::filesystem;

// The target is cleared first so files left from an earlier sweep in a kept work directory do not
// mix into the copy; symlinks are copied as links, not followed.
bool copy_switch(const std::string& from, const std::string& to, std::string* error)
{
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        *error = "cannot copy " + from + " to " + to + ": " + ec.message();
        return false;
    }
    return true;
}

// One N: cut the power there, power up again as often as the switch reboots itself, judge.
Row sweep_row(const SweepOptions& o, uint64_t n, const std::string& work, const Baseline& base, size_t transcript_mark)
{
    Row row;
    // Each cut gets its own copy, cut-N, so rows running in parallel never share a switch.
    std::string copy = work + "/cut-" + std::to_string(n), error;
    if (!copy_switch(o.dir, copy, &error)) {
        row.text = row_note(n, error);
        return row;
    }
    std::string console = copy + "/console.log";
    CutRun run;
    run.n = n;
    // The update runs with the cut armed at operation n and the update's input typed on the first
    // power-up.
    run.update = run_sequence(copy, o, console, static_cast<int64_t>(n), true);
    // If no cut happened, n lies past every flash operation this update did; the row is no_cut,
    // which the scheduler takes as the end of the sweep.
    if (!run.update.back().cut) {
        row.kind = Row::no_cut;
        row.text = row_note(n, "the power was not cut: the update completed");
        return row;
    }
    // The log is captured at the moment of the cut, before any further power-up, so the verdict
    // can check that later power-ups kept every line already on flash.
    run.log_at_cut = install_log(copy);
    if (o.remove_stick)
        remove_usb_stick(copy);
    // Power-ups after the cut run without a cut and without input, following the switch's reboots.
    run.after = run_sequence(copy, o, console, -1, false);
    // transcript_mark was taken on the original before copying, and the copy starts with the same
    // transcript, so this counts the NOR records of every power-up of this row and none from
    // before.
    for (const TranscriptRecord& record : read_transcript(copy, transcript_mark))
        if (record.kind() == "nor")
            ++run.nor;
    run.now = snapshot(copy);
    return judge_cut(run, base);
}

// A row as its process hands it over: its kind, its JSON, its text.
bool write_row(const std::string& path, const Row& row)
{
    // The kind word goes first and the one-line JSON second; the text goes last because failures
    // add lines to it.
    const char* kind = row.kind == Row::recovered ? "recovered" : row.kind == Row::no_cut ? "no-cut" : "failed";
    return write_file(path, std::string(kind) + "\n" + row.json + "\n" + row.text + "\n");
}

// Needs at least two newlines: kind before the first, JSON between them, the rest as text with
// trailing newlines stripped. An unknown kind word reads as failed; a missing or shorter file
// gives false.
bool read_row(const std::string& path, Row* row)
{
    std::string text;
    if (!read_file(path, &text))
        return false;
    size_t nl = text.find('\n');
    size_t nl2 = nl == std::string::npos ? nl : text.find('\n', nl + 1);
    if (nl2 == std::string::npos)
        return false;
    std::string kind = text.substr(0, nl);
    row->kind = kind == "recovered" ? Row::recovered : kind == "no-cut" ? Row::no_cut : Row::failed;
    row->json = text.substr(nl + 1, nl2 - nl - 1);
    row->text = text.substr(nl2 + 1);
    while (!row->text.empty() && row->text.back() == '\n')
        row->text.pop_back();
    return true;
}

// Rows never finished (empty) and note rows without JSON are left out of the rows array.
bool write_json_report(const SweepOptions& o, const Baseline& base, int64_t total,
                       const std::vector<std::optional<Row>>& rows, size_t recovered, size_t failed)
{
    std::string ups;
    for (const PowerUp& u : base.reference_ups)
        ups += (ups.empty() ? "\"" : ",\"") + json_escape(describe_up(u, base.reference, base)) + "\"";
    std::string out = "{\"torn\":" + std::string(o.torn ? "true" : "false") + ",\"seed\":" + std::to_string(o.seed) +
                      ",\"reference\":{\"ops\":" + std::to_string(total) + ",\"power_ups\":[" + ups + "]},\"rows\":[";
    bool first = true;
    for (const std::optional<Row>& row : rows) {
        if (!row || row->json.empty())
            continue;
        out += (first ? "\n" : ",\n") + row->json;
        first = false;
    }
    out += "\n],\"recovered\":" + std::to_string(recovered) + ",\"failed\":" + std::to_string(failed) + "}\n";
    return write_file(o.json, out);
}

// With keep, the directory is created and both paths made canonical; it is refused when it is the
// switch directory or lies inside it, since the switch is copied recursively into it. Comparing
// against dir + "/" keeps /a/sw2 from matching /a/sw. Without keep, mkdtemp makes a fresh
// directory under TMPDIR or /tmp.
std::string make_work_dir(const SweepOptions& o, std::string* error)
{
    if (!o.keep.empty()) {
        std::error_code ec;
        fs::create_directories(o.keep, ec);
        std::string real = fs::canonical(o.keep, ec).string();
        std::string dir = fs::canonical(o.dir, ec).string();
        if (ec || real.empty()) {
            *error = "cannot create " + o.keep;
            return "";
        }
        if (real == dir || real.compare(0, dir.size() + 1, dir + "/") == 0) {
            *error = "the work directory must not lie inside the switch directory";
            return "";
        }
        return real;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/switchsim-sweep-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        *error = "cannot create a work directory: " + std::string(std::strerror(errno));
        return "";
    }
    return pattern;
}

}  // namespace

int run_sweep(const SweepOptions& o)
{
    std::string error;
    std::string work = make_work_dir(o, &error);
    if (work.empty()) {
        std::fprintf(stderr, "switchsim sweep: %s\n", error.c_str());
        return 1;
    }
    Baseline base;
    // The original's snapshot and transcript size are taken before anything runs, as the yardstick
    // for old contents and for reading transcripts.
    base.original = snapshot(o.dir);
    size_t transcript_mark = file_size(transcript_path(o.dir));

    std::string reference_dir = work + "/reference";
    if (!copy_switch(o.dir, reference_dir, &error)) {
        std::fprintf(stderr, "switchsim sweep: %s\n", error.c_str());
        return 1;
    }
    // The reference run is the whole update with no cut; its power-ups and end state define what
    // new and a proper end look like.
    base.reference_ups = run_sequence(reference_dir, o, reference_dir + "/console.log", -1, true);
    base.reference = snapshot(reference_dir);
    const std::vector<PowerUp>& ref = base.reference_ups;
    int64_t total = 0;
    long ref_nor = 0;
    std::string per_up;
    for (const PowerUp& u : ref) {
        // total counts flash operations over all reference power-ups: power-ups of 12 and 5 give
        // total 17 and "12 + 5", so cuts go at 0..16.
        total += u.ops;
        ref_nor += u.nor;
        per_up += (per_up.empty() ? "" : " + ") + std::to_string(u.ops);
    }
    std::string ref_end;
    for (const PowerUp& u : ref)
        ref_end += (ref_end.empty() ? "" : " > ") + describe_up(u, base.reference, base);
    std::printf("reference run: %zu power-up%s, %lld flash operations (%s): %s\n", ref.size(),
                ref.size() == 1 ? "" : "s", static_cast<long long>(total), per_up.c_str(), ref_end.c_str());
    std::fflush(stdout);
    bool ok = true;
    // A doubtful reference turns the exit status to 1 but the sweep still runs.
    if (!ref.back().started && ref.back().prompt.empty()) {
        std::printf("! the reference run ends in no application\n");
        ok = false;
    }
    if (ref_nor > 0) {
        std::printf("! the reference run itself made %ld NOR violation%s\n", ref_nor, ref_nor == 1 ? "" : "s");
        ok = false;
    }
    if (total == 0) {
        std::printf("the update does no flash operation: nothing to cut\n");
        if (!o.json.empty() && !write_json_report(o, base, total, {}, 0, 0)) {
            std::fprintf(stderr, "switchsim sweep: cannot write %s\n", o.json.c_str());
            ok = false;
        }
        return ok ? 0 : 1;
    }
    std::printf("cutting the power %s flash operation 0..%lld, every %llu%s; then powering up again with the stick "
                "%s, following up to %d reboot%s\n\n",
                o.torn ? "inside" : "at", static_cast<long long>(total - 1), static_cast<unsigned long long>(o.every),
                o.torn ? (", seed " + std::to_string(o.seed)).c_str() : "", o.remove_stick ? "taken out" : "still in",
                o.reboots, o.reboots == 1 ? "" : "s");
    std::printf("%s\n", header_line().c_str());
    std::fflush(stdout);

    std::vector<uint64_t> ns;
    // With total 17 and every 5 the cuts are at 0, 5, 10 and 15.
    for (uint64_t n = 0; n < static_cast<uint64_t>(total); n += o.every)
        ns.push_back(n);
    std::map<pid_t, size_t> running;
    std::vector<std::optional<Row>> rows(ns.size());
    size_t next_start = 0, next_print = 0, recovered = 0, failed = 0;
    bool ended = false;
    // Each turn starts children up to o.jobs, waits for any one to end, stores its row, then
    // prints whatever rows are now ready in order.
    while (next_print < ns.size() && !ended) {
        while (running.size() < static_cast<size_t>(o.jobs) && next_start < ns.size()) {
            size_t index = next_start++;
            std::fflush(nullptr);
            pid_t pid = ::fork();
            // The child runs one row and hands it back through a row file, since its memory is its
            // own; _exit ends it without running the parent's atexit handlers or flushing its
            // stdio buffers again.
            if (pid == 0) {
                Row row = sweep_row(o, ns[index], work, base, transcript_mark);
                if (o.keep.empty()) {
                    std::error_code ec;
                    fs::remove_all(work + "/cut-" + std::to_string(ns[index]), ec);
                }
                _exit(write_row(work + "/row-" + std::to_string(ns[index]), row) ? 0 : 1);
            }
            if (pid < 0) {
                std::fprintf(stderr, "switchsim sweep: cannot fork: %s\n", std::strerror(errno));
                return 1;
            }
            running[pid] = index;
        }
        int status = 0;
        pid_t done = ::waitpid(-1, &status, 0);
        if (done < 0) {
            // EINTR is retried; any other error, such as no children left, ends the loop.
            if (errno == EINTR)
                continue;
            break;
        }
        auto it = running.find(done);
        // A pid not started by this loop is ignored.
        if (it == running.end())
            continue;
        size_t index = it->second;
        running.erase(it);
        Row row;
        // A child that left no readable row file, for example because it died, still gets a row
        // with a note, so printing in order never stalls.
        if (!read_row(work + "/row-" + std::to_string(ns[index]), &row))
            row.text = row_note(ns[index], "the sweep of this row failed");
        rows[index] = row;
        // Rows print strictly in order of N: a finished row waits until every row before it is in.
        // A row neither recovered nor failed ends the sweep, since a cut past the update's end
        // means later N will not cut either.
        while (next_print < rows.size() && rows[next_print]) {
            const Row& r = *rows[next_print++];
            std::printf("%s\n", r.text.c_str());
            std::fflush(stdout);
            if (r.kind == Row::recovered)
                ++recovered;
            else if (r.kind == Row::failed)
                ++failed;
            else
                ended = true;
            if (ended)
                break;
        }
    }
    // Children still running when the sweep ends early are terminated and reaped.
    for (const auto& [pid, index] : running) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    std::printf("\n%zu row%s: %zu recovered, %zu failed\n", recovered + failed, recovered + failed == 1 ? "" : "s",
                recovered, failed);
    if (!o.json.empty() && !write_json_report(o, base, total, rows, recovered, failed)) {
        std::fprintf(stderr, "switchsim sweep: cannot write %s\n", o.json.c_str());
        ok = false;
    }
    if (o.keep.empty()) {
        std::error_code ec;
        fs::remove_all(work, ec);
    } else {
        std::printf("work directory kept: %s (reference/, cut-N/ with console.log)\n", work.c_str());
    }
    // The status is 0 only if the reference checks passed, the JSON report (if asked for) was
    // written, and no row failed.
    return ok && failed == 0 ? 0 : 1;
}

}  // namespace sim
