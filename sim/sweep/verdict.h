// The sweep's verdict on a cut: after the power-ups that follow it, whether the switch holds in
// every flash partition, slot file and key file wholly what it held before or wholly what the
// update writes, boots a good slot, keeps the boot loader's header copy with its boot loader and
// every install-log line once written, and starts an application (or stops at the question the
// update itself ends at); one row of the table, and the same as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/sweep/power_ups.h"
#include "sim/sweep/state.h"

namespace sim {

struct Row {
    enum Kind { recovered, failed, no_cut } kind = failed;
    std::string text;  // the table's row, then a "!" line per failure
    std::string json;  // the same as one JSON object; "" for a row that could not be judged
};

// One cut: the power-ups of the update up to the cut, those after it, the install log just
// after the cut, the state the last one left and the NOR violations from the cut on.
struct CutRun {
    uint64_t n = 0;
    std::vector<PowerUp> update, after;
    std::optional<std::string> log_at_cut;
    State now;
    long nor = 0;
};

// The switch before the update and after a whole one (the reference run and its power-ups).
struct Baseline {
    State original, reference;
    std::vector<PowerUp> reference_ups;
};

Row judge_cut(const CutRun& run, const Baseline& base);
// What a power-up did, in the words of the table ("reinstall 263 ops reboot", "app 2 new").
std::string describe_up(const PowerUp& u, const State& final_state, const Baseline& base);
std::string header_line();
// A row that could not be judged: its N and why.
std::string row_note(uint64_t n, const std::string& note);

}  // namespace sim
