// The sweep's verdict on each cut (see verdict.h).
#include "sim/sweep/verdict.h"

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>
#include <sys/wait.h>

#include "sim/switch_dir.h"

namespace sim {

const char* const SINGLE_COPY[SINGLE_COPY_COUNT] = {"uboot", "kernel", "rfs", "devicetree"};

namespace {

namespace fs = std::filesystem;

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

std::string pad(const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }
std::string lpad(const std::string& s, size_t width) { return s.size() >= width ? s : std::string(width - s.size(), ' ') + s; }

}  // namespace

State snapshot(const std::string& dir)
{
    State s;
    walk_user(root_path(dir) + "/user", "/user", &s);
    for (int i = 0; i < SINGLE_COPY_COUNT; ++i)
        read_file(partition_path(dir, partition_index(SINGLE_COPY[i])), &s.parts[i]);
    return s;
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

std::string header_line()
{
    return lpad("N", 5) + "  " + pad("up", 3) + pad("result", 11) + lpad("NOR", 4) + "  " + pad("slots", 16) +
           pad("keys", 6) + pad("log", 6) + pad("/user", 7) + pad("partial", 16) + pad("next power-ups", 44) +
           "  cut operation";
}

std::string row_note(uint64_t n, const std::string& note) { return lpad(std::to_string(n), 5) + "  " + note; }

Row judge_cut(uint64_t n, const std::vector<PowerUp>& update, const std::vector<PowerUp>& after, const State& now,
              long nor, const State& original, const State& reference)
{
    Row row;
    const PowerUp& last = update.back();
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

}  // namespace sim
