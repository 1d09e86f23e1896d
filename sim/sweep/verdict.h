// The sweep's verdict: what a switch holds that an update may change (the slot files, the key
// files, the install log, the rest of /user, the single-copy partitions), and, for a cut, whether
// the switch recovered, as one row of the table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/sweep/power_ups.h"

namespace sim {

// The partitions of which a switch has one copy: a part-written one may not start at all.
constexpr int SINGLE_COPY_COUNT = 4;
extern const char* const SINGLE_COPY[SINGLE_COPY_COUNT];

struct State {
    std::map<std::string, std::string> slots, keys, other;
    std::optional<std::string> log;
    std::string parts[SINGLE_COPY_COUNT];
};
State snapshot(const std::string& dir);

struct Row {
    enum Kind { recovered, failed, no_cut } kind = failed;
    std::string text;
};

// One cut: the power-ups of the update up to the cut, those after it, the state they left and
// the NOR violations from the cut on, against the switch before the update and after a whole one.
Row judge_cut(uint64_t n, const std::vector<PowerUp>& update, const std::vector<PowerUp>& after, const State& now,
              long nor, const State& original, const State& reference);
// What a power-up did, in the words of the table ("reinstall 263 ops reboot", "app 2 new").
std::string describe_up(const PowerUp& u, const State& final_state, const State& original, const State& reference);
std::string header_line();
// A row that could not be judged: its N and why.
std::string row_note(uint64_t n, const std::string& note);

}  // namespace sim
