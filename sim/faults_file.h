// The faults set on a switch (DIR/faults, one spec a line, as `switchsim fault` takes them):
// missing I2C buses and devices, failing board writes and flash blocks, an unreadable clock, a
// power cut after N flash operations (before the next one, or torn inside it), a broken shell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/hardware.h"

namespace sim {

struct BlockFault {
    int partition;
    uint32_t block;
};
struct Faults {
    bool bus_missing[I2C_BUSES] = {false, false, false};
    std::vector<uint8_t> devices_missing;  // 7-bit addresses
    std::vector<BlockFault> erase_fails;
    std::vector<BlockFault> write_fails;
    std::vector<unsigned> board_write_fails;
    bool clock_unreadable = false;
    int64_t power_cut_after = -1;  // flash operations allowed before the power goes
    bool power_cut_torn = false;   // the power goes during that operation, not before it
    uint64_t power_cut_seed = 0;   // what decides how much of a torn operation is done
    bool shell_broken = false;
};
bool parse_fault(const std::string& spec, Faults* faults, std::string* error);
// False with a message for a set that cannot stand: torn=yes or a seed without a power cut.
bool faults_consistent(const Faults& faults, std::string* error);
std::vector<std::string> format_faults(const Faults& faults);
bool load_faults(const std::string& dir, Faults* faults, std::string* error);
bool save_faults(const std::string& dir, const Faults& faults);
extern const char* const FAULT_SYNTAX_HELP;

// Called whenever faults of a directory change, so an attached backend sees them at once.
extern void (*faults_changed_hook)(const std::string& dir);

}  // namespace sim
