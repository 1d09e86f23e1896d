#include "sim/sweep/sweep.h"

#include "sim/sim_control.h"
#include "sim/switch_dir.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sim {

namespace {

namespace fs = std::filesystem;

// The partitions of which a switch has one copy: a part-written one may not start at all.
const char* const SINGLE_COPY[] = {"uboot", "kernel", "rfs", "devicetree"};
constexpr int SINGLE_COPY_COUNT = 4;

// What one power-up did, from its transcript records and its console.
struct PowerUp {
    bool cut = false, started = false, reboot = false, rescue = false, shell = false, reinstall = false;
    bool hung = false;
    std::string cut_op;
    int64_t ops = 0;
    int slot = 0;  // the slot whose application started: 1, 2, or 3 for the stick; 0 unknown
    long nor = 0;
    int wait_status = 0;
};

size_t file_size(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

std::string read_from(const std::string& path, size_t offset)
{
    std::string text;
    read_file(path, &text);
    return offset < text.size() ? text.substr(offset) : std::string();
}

std::string field(const std::vector<JsonField>& f, const char* key)
{
    const JsonValue* v = json_find(f, key);
    return v ? v->text : std::string();
}

int64_t number_field(const std::vector<JsonField>& f, const char* key)
{
    const JsonValue* v = json_find(f, key);
    return v && v->kind == JsonValue::number ? std::stoll(v->text) : 0;
}

// The slot whose image the device said it boots last: "Booting image 'N'", or the stick's
// OS image ("Booting image 'NAME' from USB stick.").
int booted_slot(const std::string& console)
{
    const std::string mark = "Booting image '";
    size_t at = console.rfind(mark);
    if (at == std::string::npos)
        return 0;
    size_t start = at + mark.size();
    size_t end = console.find('\n', start);
    std::string line = console.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.size() >= 2 && line[0] >= '1' && line[0] <= '2' && line[1] == '\'')
        return line[0] - '0';
    return line.find("from USB stick") != std::string::npos ? 3 : 0;
}

bool set_powercut(const std::string& dir, int64_t after)
{
    Faults faults;
    std::string error;
    if (!load_faults(dir, &faults, &error))
        return false;
    faults.power_cut_after = after;
    return save_faults(dir, faults);
}

PowerUp power_up(const std::string& dir, const SweepOptions& o, const std::string& console_path)
{
    PowerUp u;
    std::string transcript = transcript_path(dir);
    size_t mark = file_size(transcript), console_mark = file_size(console_path);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0)
            _exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::setenv("IMGMGR_SIM_DIR", dir.c_str(), 1);
        ::setenv("IMGMGR_SIM_TIMESCALE", "0", 1);
        drop_host_privileges();
        std::vector<std::string> command = o.imgmgr_command;
        std::vector<char*> argv;
        for (std::string& c : command)
            argv.push_back(c.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "switchsim sweep: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    if (pid < 0) {
        u.hung = true;
        return u;
    }
    int64_t waited_ms = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &u.wait_status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            break;
        if (waited_ms > int64_t{o.timeout_s} * 1000) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &u.wait_status, 0);
            u.hung = true;
            break;
        }
        timespec pause{0, 5 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
        waited_ms += 5;
    }

    std::string text = read_from(transcript, mark);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::vector<JsonField> f;
        if (parse_json_object(text.substr(pos, end - pos), &f)) {
            std::string kind = field(f, "kind");
            std::string event = field(f, "event");
            if (kind == "power" && event == "cut") {
                u.cut = true;
                u.cut_op = field(f, "op");
                u.ops = number_field(f, "ops");
            } else if (kind == "power" && event == "exit") {
                u.ops = number_field(f, "ops");
            } else if (kind == "exec" && json_find(f, "result") == nullptr) {
                u.started = true;
                u.ops = number_field(f, "ops");
            } else if (kind == "stub" && field(f, "prog") == "reboot" && !u.started) {
                u.reboot = true;
            } else if (kind == "shell" && field(f, "cmd").compare(0, 7, "/bin/sh") == 0) {
                u.shell = true;
            } else if (kind == "nor") {
                ++u.nor;
            }
        }
        pos = end + 1;
    }
    std::string console = read_from(console_path, console_mark);
    u.rescue = console.find("Entering Rescue Mode.") != std::string::npos;
    u.reinstall = console.find("Extracting images") != std::string::npos;
    if (u.started)
        u.slot = booted_slot(console);
    return u;
}

// Powers up, and again after each reboot the switch asks for, up to o.reboots times; with
// cut_at >= 0 the power goes at that flash operation, counted over the whole sequence.
std::vector<PowerUp> run_sequence(const std::string& dir, const SweepOptions& o, const std::string& console,
                                  int64_t cut_at)
{
    std::vector<PowerUp> ups;
    int64_t remaining = cut_at;
    for (int i = 0; i <= o.reboots; ++i) {
        set_powercut(dir, remaining);
        ups.push_back(power_up(dir, o, console));
        const PowerUp& u = ups.back();
        if (u.cut)
            break;
        if (remaining >= 0)
            remaining = std::max<int64_t>(0, remaining - u.ops);
        if (!u.reboot || u.started || u.hung)
            break;
    }
    set_powercut(dir, -1);
    return ups;
}

// What the sweep compares: the slot files, the key files, the install log, the rest of /user,
// and the single-copy partitions.
struct State {
    std::map<std::string, std::string> slots, keys, other;
    std::optional<std::string> log;
    std::string parts[SINGLE_COPY_COUNT];
};

void walk_user(const std::string& host, const std::string& name, State* s)
{
    std::vector<std::string> names;
    list_directory(host, &names);
    for (const std::string& entry : names) {
        std::string h = host + "/" + entry, n = name + "/" + entry;
        struct stat st{};
        if (::lstat(h.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            walk_user(h, n, s);
            continue;
        }
        std::string content;
        if (S_ISLNK(st.st_mode)) {
            content = "-> " + fs::read_symlink(h).string();
        } else {
            read_file(h, &content);
        }
        if (n == "/user/images/image1" || n == "/user/images/image2")
            s->slots[n] = content;
        else if (n == "/user/install.log")
            s->log = content;
        else if (name == "/user" && n.size() > 4 && n.compare(n.size() - 4, 4, ".pem") == 0)
            s->keys[n] = content;
        else
            s->other[n] = content;
    }
}

State snapshot(const std::string& dir)
{
    State s;
    walk_user(root_path(dir) + "/user", "/user", &s);
    for (int i = 0; i < SINGLE_COPY_COUNT; ++i)
        read_file(partition_path(dir, partition_index(SINGLE_COPY[i])), &s.parts[i]);
    return s;
}

const std::string* find(const std::map<std::string, std::string>& m, const std::string& key)
{
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

bool same(const std::string* a, const std::string* b) { return (a == nullptr) == (b == nullptr) && (!a || *a == *b); }

std::string slot_label(const std::string& name) { return name.substr(name.size() - 1); }

// old, new, same (the update does not change it), or "?" for neither.
std::string age(const std::string* now, const std::string* original, const std::string* reference)
{
    bool is_old = same(now, original), is_new = same(now, reference);
    if (is_old && is_new)
        return "same";
    return is_new ? "new" : is_old ? "old" : "?";
}

std::string describe_up(const PowerUp& u, const State& final_state, const State& original, const State& reference)
{
    std::vector<std::string> words;
    if (u.hung)
        words.push_back("HUNG");
    if (u.rescue)
        words.push_back("rescue menu");
    if (u.shell)
        words.push_back("shell");
    if (u.reinstall)
        words.push_back("reinstall");
    if (u.ops > 0)
        words.push_back(std::to_string(u.ops) + " ops");
    if (u.cut)
        words.push_back("CUT");
    if (u.started) {
        if (u.slot == 3) {
            words.push_back("app stick");
        } else if (u.slot == 0) {
            words.push_back("app ?");
        } else {
            std::string name = "/user/images/image" + std::to_string(u.slot);
            words.push_back("app " + std::to_string(u.slot) + " " +
                            age(find(final_state.slots, name), find(original.slots, name),
                                find(reference.slots, name)));
        }
    } else if (u.reboot) {
        words.push_back("reboot");
    } else if (!u.hung && !u.cut) {
        words.push_back(WIFEXITED(u.wait_status) ? "exit " + std::to_string(WEXITSTATUS(u.wait_status))
                                                 : "killed");
    }
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

std::vector<std::string> union_keys(const std::map<std::string, std::string>& a,
                                    const std::map<std::string, std::string>& b)
{
    std::vector<std::string> keys;
    for (const auto& e : a)
        keys.push_back(e.first);
    for (const auto& e : b)
        if (a.count(e.first) == 0)
            keys.push_back(e.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}

struct Row {
    enum Kind { recovered, failed, no_cut } kind = failed;
    std::string text;
};

std::string pad(const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }
std::string lpad(const std::string& s, size_t width) { return s.size() >= width ? s : std::string(width - s.size(), ' ') + s; }

std::string header_line()
{
    return lpad("N", 5) + "  " + pad("up", 3) + pad("result", 11) + lpad("NOR", 4) + "  " + pad("slots", 16) +
           pad("keys", 6) + pad("log", 6) + pad("/user", 7) + pad("partial", 16) + pad("next power-ups", 44) +
           "  cut operation";
}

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
Row sweep_row(const SweepOptions& o, uint64_t n, const std::string& work, const State& original,
              const State& reference, size_t transcript_mark)
{
    Row row;
    std::string copy = work + "/cut-" + std::to_string(n), error;
    if (!copy_switch(o.dir, copy, &error)) {
        row.text = lpad(std::to_string(n), 5) + "  " + error;
        return row;
    }
    std::string console = copy + "/console.log";
    std::vector<PowerUp> update = run_sequence(copy, o, console, static_cast<int64_t>(n));
    const PowerUp& last = update.back();
    if (!last.cut) {
        row.kind = Row::no_cut;
        row.text = lpad(std::to_string(n), 5) + "  the power was not cut: the update completed";
        return row;
    }
    if (o.remove_stick)
        remove_usb_stick(copy);
    std::vector<PowerUp> after = run_sequence(copy, o, console, -1);
    State now = snapshot(copy);

    long nor = 0;
    std::string text = read_from(transcript_path(copy), transcript_mark);
    for (size_t at = text.find("\"kind\":\"nor\""); at != std::string::npos; at = text.find("\"kind\":\"nor\"", at + 1))
        ++nor;

    std::vector<std::string> failures;
    const PowerUp& end = after.back();
    std::string started_age;
    if (end.started && end.slot >= 1 && end.slot <= 2) {
        std::string name = "/user/images/image" + std::to_string(end.slot);
        started_age = age(find(now.slots, name), find(original.slots, name), find(reference.slots, name));
    }
    if (!end.started || (end.slot != 3 && (started_age.empty() || started_age == "?")))
        failures.push_back("no old or new application");
    if (nor > 0)
        failures.push_back("NOR violation");

    std::string slots;
    for (const std::string& name : union_keys(original.slots, reference.slots)) {
        const std::string *o_ = find(original.slots, name), *r = find(reference.slots, name), *f = find(now.slots, name);
        std::string state;
        if (same(o_, r)) {
            state = same(f, o_) ? "kept" : "LOST";
            if (state == "LOST")
                failures.push_back("slot " + slot_label(name) + " lost");
        } else {
            state = age(f, o_, r);
            if (state == "?") {
                state = "BAD";
                failures.push_back("slot " + slot_label(name) + " partly written");
            }
        }
        slots += (slots.empty() ? "" : ",") + slot_label(name) + ":" + state;
    }

    std::string keys = "ok";
    for (const std::string& name : union_keys(original.keys, reference.keys)) {
        const std::string *o_ = find(original.keys, name), *r = find(reference.keys, name), *f = find(now.keys, name);
        // A key file the update rewrites must be whole again after the next power-up.
        bool good = same(o_, r) ? same(f, o_) : (same(f, r) || (r == nullptr && same(f, o_)));
        if (!good) {
            keys = "BAD";
            failures.push_back(name + " damaged");
        }
    }

    std::string log = "ok";
    if (original.log && (!now.log || now.log->compare(0, original.log->size(), *original.log) != 0)) {
        log = "LOST";
        failures.push_back("install log lost lines");
    }

    std::string user = "ok";
    for (const auto& [name, content] : original.other) {
        const std::string* r = find(reference.other, name);
        if (r != nullptr && *r == content && !same(find(now.other, name), &content)) {
            user = "LOST";
            failures.push_back(name + " lost");
        }
    }

    std::string partial;
    for (int i = 0; i < SINGLE_COPY_COUNT; ++i)
        if (now.parts[i] != original.parts[i] && now.parts[i] != reference.parts[i])
            partial += (partial.empty() ? "" : ",") + std::string(SINGLE_COPY[i]);

    std::string next;
    for (const PowerUp& u : after)
        next += (next.empty() ? "" : " > ") + describe_up(u, now, original, reference);

    row.kind = failures.empty() ? Row::recovered : Row::failed;
    row.text = lpad(std::to_string(n), 5) + "  " + pad(std::to_string(update.size()), 3) +
               pad(failures.empty() ? "recovered" : "FAILED", 11) + lpad(std::to_string(nor), 4) + "  " +
               pad(slots, 16) + pad(keys, 6) + pad(log, 6) + pad(user, 7) + pad(partial.empty() ? "-" : partial, 16) +
               pad(next, 44) + "  " + last.cut_op;
    for (const std::string& f : failures)
        row.text += "\n       ! " + f;
    return row;
}

bool write_row(const std::string& path, const Row& row)
{
    const char* kind = row.kind == Row::recovered ? "recovered" : row.kind == Row::no_cut ? "no-cut" : "failed";
    return write_file(path, std::string(kind) + "\n" + row.text + "\n");
}

bool read_row(const std::string& path, Row* row)
{
    std::string text;
    if (!read_file(path, &text))
        return false;
    size_t nl = text.find('\n');
    if (nl == std::string::npos)
        return false;
    std::string kind = text.substr(0, nl);
    row->kind = kind == "recovered" ? Row::recovered : kind == "no-cut" ? Row::no_cut : Row::failed;
    row->text = text.substr(nl + 1);
    while (!row->text.empty() && row->text.back() == '\n')
        row->text.pop_back();
    return true;
}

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

bool remove_usb_stick(const std::string& dir)
{
    std::string stick = usb_files_path(dir);
    bool ok = true;
    if (::access(stick.c_str(), F_OK) == 0)
        ok = clear_directory(stick) && ::rmdir(stick.c_str()) == 0;
    ok = save_usb(dir, UsbStick{}) && ok;
    clear_directory(root_path(dir) + "/mnt/usb");
    ::rmdir((root_path(dir) + "/tmp/usb").c_str());
    uint8_t marker = 0;
    return sim_reg_write(dir, REG_USB_MARKER, &marker, 1) && ok;
}

int run_sweep(const SweepOptions& o)
{
    std::string error;
    std::string work = make_work_dir(o, &error);
    if (work.empty()) {
        std::fprintf(stderr, "switchsim sweep: %s\n", error.c_str());
        return 1;
    }
    State original = snapshot(o.dir);
    size_t transcript_mark = file_size(transcript_path(o.dir));

    std::string reference_dir = work + "/reference";
    if (!copy_switch(o.dir, reference_dir, &error)) {
        std::fprintf(stderr, "switchsim sweep: %s\n", error.c_str());
        return 1;
    }
    std::vector<PowerUp> ref = run_sequence(reference_dir, o, reference_dir + "/console.log", -1);
    State reference = snapshot(reference_dir);
    int64_t total = 0;
    long ref_nor = 0;
    std::string per_up;
    for (const PowerUp& u : ref) {
        total += u.ops;
        ref_nor += u.nor;
        per_up += (per_up.empty() ? "" : " + ") + std::to_string(u.ops);
    }
    std::string ref_end;
    for (const PowerUp& u : ref)
        ref_end += (ref_end.empty() ? "" : " > ") + describe_up(u, reference, original, reference);
    std::printf("reference run: %zu power-up%s, %lld flash operations (%s): %s\n", ref.size(),
                ref.size() == 1 ? "" : "s", static_cast<long long>(total), per_up.c_str(), ref_end.c_str());
    std::fflush(stdout);
    bool ok = true;
    if (!ref.back().started) {
        std::printf("! the reference run ends in no application\n");
        ok = false;
    }
    if (ref_nor > 0) {
        std::printf("! the reference run itself made %ld NOR violation%s\n", ref_nor, ref_nor == 1 ? "" : "s");
        ok = false;
    }
    if (total == 0) {
        std::printf("the update does no flash operation: nothing to cut\n");
        return ok ? 0 : 1;
    }
    std::printf("cutting the power at flash operation 0..%lld, every %llu; then powering up again with the stick "
                "%s, following up to %d reboot%s\n\n",
                static_cast<long long>(total - 1), static_cast<unsigned long long>(o.every),
                o.remove_stick ? "taken out" : "still in", o.reboots, o.reboots == 1 ? "" : "s");
    std::printf("%s\n", header_line().c_str());
    std::fflush(stdout);

    std::vector<uint64_t> ns;
    for (uint64_t n = 0; n < static_cast<uint64_t>(total); n += o.every)
        ns.push_back(n);
    std::map<pid_t, size_t> running;
    std::vector<std::optional<Row>> rows(ns.size());
    size_t next_start = 0, next_print = 0, recovered = 0, failed = 0;
    bool ended = false;
    while (next_print < ns.size() && !ended) {
        while (running.size() < static_cast<size_t>(o.jobs) && next_start < ns.size()) {
            size_t index = next_start++;
            std::fflush(nullptr);
            pid_t pid = ::fork();
            if (pid == 0) {
                Row row = sweep_row(o, ns[index], work, original, reference, transcript_mark);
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
            if (errno == EINTR)
                continue;
            break;
        }
        auto it = running.find(done);
        if (it == running.end())
            continue;
        size_t index = it->second;
        running.erase(it);
        Row row;
        if (!read_row(work + "/row-" + std::to_string(ns[index]), &row))
            row.text = lpad(std::to_string(ns[index]), 5) + "  the sweep of this row failed";
        rows[index] = row;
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
    for (const auto& [pid, index] : running) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    std::printf("\n%zu row%s: %zu recovered, %zu failed\n", recovered + failed, recovered + failed == 1 ? "" : "s",
                recovered, failed);
    if (o.keep.empty()) {
        std::error_code ec;
        fs::remove_all(work, ec);
    } else {
        std::printf("work directory kept: %s (reference/, cut-N/ with console.log)\n", work.c_str());
    }
    return ok && failed == 0 ? 0 : 1;
}

}  // namespace sim
