// Power: the switch this process is attached to, its power-up (every model to its power-on
// state) and power-off (what outlives it saved), the flash operations of a power-up, and the
// power cut a fault sets among them.
#pragma once

#include <cstdint>
#include <string>

#include "sim/faults_file.h"

namespace sim::model {

// The switch powered up in this process; nothing of the seam works while `on` is false.
struct PoweredSwitch {
    bool on = false;
    std::string dir;   // the switch directory, a real path
    std::string root;  // DIR/root, where the switch's files live
    Faults faults;
};
extern PoweredSwitch powered;

// Powers up the switch in `dir` (after power_off) as a fresh power-up; false with a message
// when it cannot.
bool power_up(const std::string& dir, std::string* error);
// Saves what the switch keeps and lets go of its files.
void power_off();

// A flash operation (an MTD erase or write; a write, fsync or rename under /user; a shell command
// that changes /user) is about to happen. With a power cut set for it, the power goes here and
// the process ends at once, nothing of the operation done. With a torn cut set for it and
// `can_tear`, it returns true instead: the caller does the part of the operation that the cut
// lets through (torn_draw says how much) and calls power_cut.
bool flash_operation(const std::string& op, bool can_tear = false);
// A number from first to last, drawn from the cut's seed and the operation's number, so that
// the same cut leaves the same state again.
uint64_t torn_draw(uint64_t first, uint64_t last);
// The power goes in the middle of the operation flash_operation let through: `torn` bytes of
// it reached flash (recorded), or -1 when nothing of it did after all.
[[noreturn]] void power_cut(long long torn);
// Flash operations of this power-up so far.
int64_t flash_operations();

// Saves what the simulator keeps across power-ups besides the files it writes through: the
// flash counters and the time the fixed clock has reached.
void save_bookkeeping();

}  // namespace sim::model
