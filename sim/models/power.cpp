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
#include "sim/switch_dir.h"

namespace sim::model {

PoweredSwitch powered;

namespace {

int64_t flash_ops = 0;
bool exit_hook_installed = false;

void at_process_exit() { save_bookkeeping(); }

// Faults changed while the switch runs (a test setting them) apply at once; a power cut counts
// from there.
void reload_faults(const std::string& dir)
{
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

void power_off()
{
    save_bookkeeping();
    page_cache_clear();
    usb_stick_power_off();
    transcript_close();
    mtd_power_off();
    i2c_power_off();
    powered.on = false;
}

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
    page_cache_clear();
    flash_ops = 0;
    eth0_power_up(powered.dir);
    switch_time_power_up();
    powered.on = true;
    faults_changed_hook = reload_faults;
    if (!exit_hook_installed) {
        std::atexit(at_process_exit);
        exit_hook_installed = true;
    }
    emit(Record("power").str("event", "on").str("clock", rtc_clock_text()));
    return true;
}

void flash_operation(const std::string& op)
{
    if (powered.faults.power_cut_after < 0 || flash_ops < powered.faults.power_cut_after) {
        ++flash_ops;
        return;
    }
    emit(Record("fault").str("fault", "powercut=" + std::to_string(powered.faults.power_cut_after)).str("op", op));
    emit(Record("power").str("event", "cut").num("ops", flash_ops).str("op", op));
    powered.faults.power_cut_after = -1;
    save_faults(powered.dir, powered.faults);
    drop_page_cache();
    save_bookkeeping();
    // Power is gone: nothing of the program runs any more, no buffer reaches a file.
    _exit(POWER_CUT_STATUS);
}

int64_t flash_operations() { return flash_ops; }

}  // namespace sim::model
