// The power-cut sweep: runs an update on copies of a prepared switch, cutting the power at
// each flash operation in turn (before it, or torn inside it), powers each copy up again and
// says whether it recovered. schedule.cpp runs the copies, power_ups.cpp one power-up,
// state.cpp reads what a switch holds, verdict.cpp judges each row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct SweepOptions {
    std::string dir;
    std::vector<std::string> imgmgr_command;  // the emulator's words, if any, then imgmgr
    uint64_t every = 1;                       // cut at operation 0, every, 2*every, ...
    bool remove_stick = false;                // take the stick out before powering up again
    int reboots = 3;                          // the switch's own reboots followed per power cycle
    int jobs = 1;
    std::string keep;  // work directory to keep; "" for a temporary one removed at the end
    int timeout_s = 300;  // a power-up running longer is killed and reported as hung
    bool torn = false;    // cut inside each operation rather than before it
    uint64_t seed = 0;    // how much of a torn operation is done
    std::string input;    // typed on the console of the power-up carrying the update; "": none
    std::string json;     // where the report goes as JSON; "": nowhere
};

// Prints the reference run and one row per cut; the exit status for switchsim.
int run_sweep(const SweepOptions& options);

}  // namespace sim
