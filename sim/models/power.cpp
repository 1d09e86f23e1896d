// Power: power-up, power-off, and power cuts at flash operations (see power.h).
#include "sim/models/power.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "sim/models/eth0.h"
#include "sim/models/i2c_bus.h"
#include "sim/models/mtd.h"
#include "sim/models/page_cache.h"
#include "sim/models/rtc.h"
#include "sim/models/switch_time.h"
#include "sim/models/transcript_writer.h"
#include "sim/models/usb_stick.h"
#include "sim/models/user_names.h"
#include "sim/switch_dir.h"

namespace sim::model {

PoweredSwitch powered;

namespace {

// Counts flash operations since power-up or since the faults were last reloaded. flash_operation
// compares it with power_cut_after.
int64_t flash_ops = 0;
bool exit_hook_installed = false;
// Set by flash_operation for a torn cut and read back by power_cut.
std::string op_in_flight;  // the operation a torn cut falls in

// Spreads the bits of x, so consecutive operation counts give unrelated draws.
uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Records the fault and the cut, then clears the cut in memory and in the faults file so the next
// power-up runs without it. Next it puts every unsynced file and name back to its flash state and
// saves the counters and clock. _exit skips atexit handlers and stdio flushing.
[[noreturn]] void cut_now(const std::string& op, long long torn)
{
    const Faults& f = powered.faults;
    std::string spec = "powercut=" + std::to_string(f.power_cut_after);
    if (f.power_cut_torn)
        spec += " torn=yes seed=" + std::to_string(f.power_cut_seed);
    emit(Record("fault").str("fault", spec).str("op", op));
    Record cut("power");
    cut.str("event", "cut").num("ops", flash_ops).str("op", op);
    if (torn >= 0)
        cut.num("torn", torn);
    emit(cut);
    powered.faults.power_cut_after = -1;
    powered.faults.power_cut_torn = false;
    powered.faults.power_cut_seed = 0;
    save_faults(powered.dir, powered.faults);
    drop_page_cache();
    undo_unsynced_names();
    save_bookkeeping();
    // Power is gone: nothing of the program runs any more, no buffer reaches a file.
    _exit(POWER_CUT_STATUS);
}

// Runs at normal process exit. It saves nothing once the switch is off.
void at_process_exit() { save_bookkeeping(); }

// Faults changed while the switch runs (a test setting them) apply at once; a power cut counts
// from there.
void reload_faults(const std::string& dir)
{
    // powered.dir is a real path, so dir is resolved before comparing. Only the powered switch's
    // faults are reloaded.
    char* real = ::realpath(dir.c_str(), nullptr);
    bool same = real != nullptr && powered.on && powered.dir == real;
    std::free(real);
    if (!same)
        return;
    std::string error;
    if (!load_faults(powered.dir, &powered.faults, &error))
        std::fprintf(stderr, "imgmgr (sim): %s: %s\n", faults_path(powered.dir).c_str(), error.c_str());
    flash_ops = 0;
}

}  // namespace

void save_bookkeeping()
{
    if (!powered.on)
        return;
    mtd_save_counters();
    rtc_save_clock();
}

// Saving comes first because save_bookkeeping does nothing once powered.on is false.
void power_off()
{
    save_bookkeeping();
    page_cache_clear();
    names_clear();
    usb_stick_power_off();
    transcript_close();
    mtd_power_off();
    i2c_power_off();
    powered.on = false;
}

// Each failure calls power_off to close what was opened. powered.on is still false at that point,
// so nothing is saved.
bool power_up(const std::string& dir, std::string* error)
{
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr || !is_switch_dir(real)) {
        std::free(real);
        *error = dir + " is not a simulated switch directory (make one with: switchsim create DIR)";
        return false;
    }
    powered.dir = real;
    std::free(real);
    powered.root = root_path(powered.dir);
    if (!transcript_open(powered.dir) || !mtd_power_up(powered.dir) || !i2c_power_up(powered.dir)) {
        *error = "cannot open the files of " + powered.dir + ": " + std::strerror(errno);
        power_off();
        return false;
    }
    if (!load_faults(powered.dir, &powered.faults, error)) {
        *error = faults_path(powered.dir) + ": " + *error;
        power_off();
        return false;
    }
    if (!usb_stick_power_up(powered.dir, error)) {
        *error = usb_config_path(powered.dir) + ": " + *error;
        power_off();
        return false;
    }
    // /tmp is RAM.
    clear_directory(powered.root + "/tmp");
    // Drops any page-cache and name state left from an earlier power-up in this process.
    page_cache_clear();
    names_clear();
    flash_ops = 0;
    eth0_power_up(powered.dir);
    switch_time_power_up();
    // Set before the power-on record, because emit writes nothing while the switch is off.
    powered.on = true;
    faults_changed_hook = reload_faults;
    // Installed once per process, however many power cycles follow.
    if (!exit_hook_installed) {
        std::atexit(at_process_exit);
        exit_hook_installed = true;
    }
    emit(Record("power").str("event", "on").str("clock", rtc_clock_text()));
    return true;
}

// With power_cut_after 3, calls 1 to 3 pass and raise the count to 3, and call 4 cuts. A negative
// value never cuts. A torn cut returns true without counting, so torn_draw sees the same count.
// The untorn path never returns.
bool flash_operation(const std::string& op, bool can_tear)
{
    if (powered.faults.power_cut_after < 0 || flash_ops < powered.faults.power_cut_after) {
        ++flash_ops;
        return false;
    }
    if (powered.faults.power_cut_torn && can_tear) {
        op_in_flight = op;
        return true;
    }
    cut_now(op, -1);
}

uint64_t torn_draw(uint64_t first, uint64_t last)
{
    // The range is inclusive. For example, first 0 and last 4095 give 0 to 4095, and last <= first
    // gives first.
    if (last <= first)
        return first;
    uint64_t r = mix(mix(powered.faults.power_cut_seed) ^ static_cast<uint64_t>(flash_ops));
    return first + r % (last - first + 1);
}

void power_cut(long long torn) { cut_now(op_in_flight, torn); }

int64_t flash_operations() { return flash_ops; }

}  // namespace sim::model
