// The sweep's verdict on each cut (see verdict.h).
#include "sim/sweep/verdict.h"

#include <algorithm>

#include <sys/wait.h>

#include "sim/switch_dir.h"
#include "sim/transcript.h"

namespace sim {

namespace {

// A null result stands for a file that is absent, which the comparisons below treat as a state of
// its own.
const std::string* find(const std::map<std::string, std::string>& m, const std::string& key)
{
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

const std::string* get(const std::optional<std::string>& o) { return o ? &*o : nullptr; }

// Two absent files count as the same, absent against present as different, and two present files
// by content.
bool same(const std::string* a, const std::string* b) { return (a == nullptr) == (b == nullptr) && (!a || *a == *b); }

// Takes the last character: "/user/images/image2" gives "2".
std::string slot_label(const std::string& name) { return name.substr(name.size() - 1); }
std::string slot_path(int slot) { return "/user/images/image" + std::to_string(slot); }

// old, new, same (the update does not change it), or "?" for neither.
std::string age(const std::string* now, const std::string* original, const std::string* reference)
{
    // With now equal to original but not to reference the result is "old"; a file the update
    // leaves unchanged matches both and gives "same".
    bool is_old = same(now, original), is_new = same(now, reference);
    if (is_old && is_new)
        return "same";
    return is_new ? "new" : is_old ? "old" : "?";
}

// Keys of both maps, each once, sorted.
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

size_t line_count(const std::optional<std::string>& text)
{
    return text ? static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

// No prefix always passes; an absent text fails against any present prefix.
bool starts_with(const std::optional<std::string>& text, const std::optional<std::string>& prefix)
{
    return !prefix || (text && text->compare(0, prefix->size(), *prefix) == 0);
}

std::string pad(const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }
std::string lpad(const std::string& s, size_t width) { return s.size() >= width ? s : std::string(width - s.size(), ' ') + s; }

std::string quoted(const std::string& s) { return "\"" + json_escape(s) + "\""; }

std::string json_list(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (const std::string& item : items)
        out += (out.size() > 1 ? "," : "") + quoted(item);
    return out + "]";
}

// How the row's last power-up ended, judged against how the update itself ends.
struct End {
    bool ok = false;
    std::string failure;
};

// Only the last power-up of the row is judged here; the reference's last power-up says what counts
// as a proper end.
End judge_end(const PowerUp& end, const State& now, const Baseline& base)
{
    const PowerUp& ref_end = base.reference_ups.back();
    if (end.started) {
        // The stick's OS image, or one the update itself starts from elsewhere than a slot (a
        // recovery image from the rescue partition).
        if (end.slot == 3 || (end.slot == 0 && ref_end.started && ref_end.slot == 0))
            return {true, ""};
        // A slot application is good when its image equals either the original or the reference
        // content, not a mix.
        if (end.slot >= 1 && end.slot <= 2) {
            const std::string name = slot_path(end.slot);
            std::string a = age(find(now.slots, name), find(base.original.slots, name), find(base.reference.slots, name));
            if (a != "?")
                return {true, ""};
        }
        return {false, "no old or new application"};
    }
    // The update itself ends at a question nobody answers: stopping at the same one is its end.
    if (!ref_end.started && !ref_end.prompt.empty()) {
        // The prompts are compared as whole lines, as last_prompt returned them.
        if (end.prompt == ref_end.prompt)
            return {true, ""};
        return {false, "no application, and not at the question the update ends at (\"" + ref_end.prompt + "\")"};
    }
    return {false, "no old or new application"};
}

}  // namespace

// Words appear in a fixed order: a power-up that did 12 operations and was cut reads "12 ops CUT",
// one that started slot 2 with the reference image reads "app 2 new". The exit status is shown
// only when the power-up neither started, rebooted, hung nor was cut.
std::string describe_up(const PowerUp& u, const State& final_state, const Baseline& base)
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
            std::string name = slot_path(u.slot);
            words.push_back("app " + std::to_string(u.slot) + " " +
                            age(find(final_state.slots, name), find(base.original.slots, name),
                                find(base.reference.slots, name)));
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

// The widths match the pads used for row.text in judge_cut, so the header lines up with every row.
std::string header_line()
{
    return lpad("N", 5) + "  " + pad("up", 3) + pad("result", 11) + lpad("NOR", 4) + "  " + pad("slots", 16) +
           pad("boot", 7) + pad("keys", 6) + pad("log", 10) + pad("/user", 7) + pad("hdr", 5) + pad("flash", 16) +
           pad("next power-ups", 44) + "  cut operation";
}

std::string row_note(uint64_t n, const std::string& note) { return lpad(std::to_string(n), 5) + "  " + note; }

Row judge_cut(const CutRun& run, const Baseline& base)
{
    const State &now = run.now, &original = base.original, &reference = base.reference;
    std::vector<std::string> failures;

    End end = judge_end(run.after.back(), now, base);
    if (!end.ok)
        failures.push_back(end.failure);
    if (run.nor > 0)
        failures.push_back("NOR violation");

    std::string slots;
    std::vector<std::pair<std::string, std::string>> slot_states;
    for (const std::string& name : union_keys(original.slots, reference.slots)) {
        const std::string *o = find(original.slots, name), *r = find(reference.slots, name), *f = find(now.slots, name);
        std::string state;
        // A slot the update leaves alone must be unchanged; one it rewrites may be old or new but
        // neither absent (LOST) nor anything else (BAD).
        if (same(o, r)) {
            state = same(f, o) ? "kept" : "LOST";
            if (state == "LOST")
                failures.push_back("slot " + slot_label(name) + " lost");
        } else {
            state = age(f, o, r);
            if (state == "?" && f == nullptr) {
                state = "LOST";
                failures.push_back("slot " + slot_label(name) + " lost");
            } else if (state == "?") {
                state = "BAD";
                failures.push_back("slot " + slot_label(name) + " partly written");
            }
        }
        slots += (slots.empty() ? "" : ",") + slot_label(name) + ":" + state;
        slot_states.emplace_back(slot_label(name), state);
    }

    // The slot BOOT_SLOT names (the device takes any other value for 1) must hold an image
    // that booted before or that the update wrote, whole.
    const int boot = now.boot_slot == 2 ? 2 : 1;
    const std::string* boot_image = find(now.slots, slot_path(boot));
    // An empty image fails even when it matches what the slot held before.
    const bool boot_good = boot_image != nullptr && !boot_image->empty() &&
                           age(boot_image, find(original.slots, slot_path(boot)),
                               find(reference.slots, slot_path(boot))) != "?";
    if (!boot_good)
        failures.push_back("BOOT_SLOT names slot " + std::to_string(boot) + ", which holds no good image");
    const std::string boot_text = std::to_string(now.boot_slot) + (boot_good ? "" : ":BAD");

    std::string keys = "ok";
    for (const std::string& name : union_keys(original.keys, reference.keys)) {
        const std::string *o = find(original.keys, name), *r = find(reference.keys, name), *f = find(now.keys, name);
        // A key file the update rewrites must be whole again after the next power-up.
        bool good = same(o, r) ? same(f, o) : (same(f, r) || (r == nullptr && same(f, o)));
        // When the update removes a key (r null), keeping the original still counts as good.
        if (!good) {
            keys = "BAD";
            failures.push_back(name + " damaged");
        }
    }

    std::vector<std::string> flash_bad;
    bool anything_new = false;
    for (int i = 0; i < PARTITION_COUNT; ++i) {
        // Each partition must hold either its old or its new contents whole; anything_new records
        // whether any part of the update landed, from partitions or from slots.
        bool is_old = now.parts[i] == original.parts[i], is_new = now.parts[i] == reference.parts[i];
        anything_new = anything_new || (is_new && !is_old);
        if (!is_old && !is_new) {
            flash_bad.push_back(PARTITIONS[i].name);
            failures.push_back(std::string("partition ") + PARTITIONS[i].name +
                               " holds neither what it held nor what the update writes");
        }
    }
    for (const auto& [label, state] : slot_states)
        anything_new = anything_new || state == "new";

    // The boot loader's header copy goes with the boot loader in its partition.
    const int uboot = partition_index("uboot");
    std::string hdr = "-";
    // Checked only when the update changes the boot loader or its header copy; then both must come
    // from the same side, old partition with old header or new with new.
    if (original.parts[uboot] != reference.parts[uboot] || !same(get(original.uboot_hdr), get(reference.uboot_hdr))) {
        bool with_old = now.parts[uboot] == original.parts[uboot] && same(get(now.uboot_hdr), get(original.uboot_hdr));
        bool with_new =
            now.parts[uboot] == reference.parts[uboot] && same(get(now.uboot_hdr), get(reference.uboot_hdr));
        hdr = with_old || with_new ? "ok" : "BAD";
        if (hdr == "BAD")
            failures.push_back("uboot-hdr does not match the installed boot loader");
    }

    // Every line on flash before the cut stays; an install done but not logged is told, not failed.
    std::string log = "ok";
    // Both the original log and the log at the cut must remain prefixes: a log of 5 lines at the
    // cut that is now 4 lines fails.
    if (!starts_with(now.log, original.log) || !starts_with(now.log, run.log_at_cut)) {
        log = "LOST";
        failures.push_back("install log lost lines that were on flash before the cut");
    } else if (anything_new && line_count(now.log) < line_count(reference.log)) {
        log = "unlogged";
    }

    std::string user = "ok";
    std::vector<std::string> user_lost;
    // Only files that existed originally and that the update leaves unchanged are checked; files
    // the update changes or adds are not judged here.
    for (const auto& [name, content] : original.other) {
        const std::string* r = find(reference.other, name);
        if (r != nullptr && *r == content && !same(find(now.other, name), &content)) {
            user = "LOST";
            user_lost.push_back(name);
            failures.push_back(name + " lost");
        }
    }

    std::vector<std::string> next;
    std::string next_text;
    for (const PowerUp& u : run.after) {
        next.push_back(describe_up(u, now, base));
        next_text += (next_text.empty() ? "" : " > ") + next.back();
    }

    const PowerUp& cut = run.update.back();
    // A torn value of 512 appends " torn at 512"; a cut before the operation (torn -1) shows the
    // operation alone.
    std::string op = cut.cut_op + (cut.torn >= 0 ? " torn at " + std::to_string(cut.torn) : "");

    Row row;
    // Any single failure makes the row failed.
    row.kind = failures.empty() ? Row::recovered : Row::failed;
    const char* result = failures.empty() ? "recovered" : "FAILED";
    row.text = lpad(std::to_string(run.n), 5) + "  " + pad(std::to_string(run.update.size()), 3) + pad(result, 11) +
               lpad(std::to_string(run.nor), 4) + "  " + pad(slots, 16) + pad(boot_text, 7) + pad(keys, 6) +
               pad(log, 10) + pad(user, 7) + pad(hdr, 5);
    std::string flash_text;
    for (const std::string& p : flash_bad)
        flash_text += (flash_text.empty() ? "" : ",") + p;
    row.text += pad(flash_text.empty() ? "-" : flash_text, 16) + pad(next_text, 44) + "  " + op;
    // Failures follow as indented lines under the row, which is why write_row puts the text last.
    for (const std::string& f : failures)
        row.text += "\n       ! " + f;

    std::string slots_json;
    for (const auto& [label, state] : slot_states)
        slots_json += (slots_json.empty() ? "" : ",") + quoted(label) + ":" + quoted(state);
    // The JSON is built on one line, as write_row requires; torn is null when the cut fell before
    // the operation.
    row.json = "{\"n\":" + std::to_string(run.n) + ",\"up\":" + std::to_string(run.update.size()) +
               ",\"result\":" + quoted(failures.empty() ? "recovered" : "failed") + ",\"nor\":" +
               std::to_string(run.nor) + ",\"slots\":{" + slots_json + "},\"boot_slot\":" +
               std::to_string(now.boot_slot) + ",\"boot_slot_good\":" + (boot_good ? "true" : "false") +
               ",\"keys\":" + quoted(keys) + ",\"log\":" + quoted(log) + ",\"user\":" + quoted(user) +
               ",\"user_lost\":" + json_list(user_lost) + ",\"uboot_hdr\":" + quoted(hdr) +
               ",\"flash_bad\":" + json_list(flash_bad) + ",\"next\":" + json_list(next) +
               ",\"cut\":{\"op\":" + quoted(cut.cut_op) + ",\"torn\":" +
               (cut.torn >= 0 ? std::to_string(cut.torn) : "null") + "},\"failures\":" + json_list(failures) + "}";
    return row;
}

}  // namespace sim
