// One power-up of a switch in the sweep, and a sequence of them following the switch's own
// reboots: imgmgr run on a copy with its console in a file, and what it did, read from the
// transcript and the console.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sweep/sweep.h"

namespace sim {

struct PowerUp {
    bool cut = false, started = false, reboot = false, rescue = false, shell = false, reinstall = false;
    bool hung = false;
    std::string cut_op;
    long long torn = -1;  // how much of the cut operation reached flash; -1: a cut before it
    std::string prompt;   // the last question the console showed, when no application started
    int64_t ops = 0;
    int slot = 0;  // the slot whose application started: 1, 2, or 3 for the stick; 0 unknown
    long nor = 0;
    int wait_status = 0;
};

// Powers up, and again after each reboot the switch asks for, up to o.reboots times; with
// cut_at >= 0 the power goes at that flash operation, counted over the whole sequence (torn
// inside it with o.torn). With `update`, the first power-up carries the update: o.input is
// typed on its console.
std::vector<PowerUp> run_sequence(const std::string& dir, const SweepOptions& o, const std::string& console,
                                  int64_t cut_at, bool update);

}  // namespace sim
