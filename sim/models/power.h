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

// A flash operation (an MTD erase or write, a write or rename under /user) is about to happen.
// With a power cut set for it, the power goes here: the process ends at once.
void flash_operation(const std::string& op);
// Flash operations of this power-up so far.
int64_t flash_operations();

// Saves what the simulator keeps across power-ups besides the files it writes through: the
// flash counters and the time the fixed clock has reached.
void save_bookkeeping();

}  // namespace sim::model
