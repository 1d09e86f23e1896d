// The real-time clock on I2C bus 2 at 0x68 (see rtc.h): one pointer byte, then registers 0-6
// in BCD (seconds, minutes, hours, day of week 1-7 from Sunday, day, month, year in the century)
// and 7-63 RAM. Writing the time registers sets the clock, which then runs from the time set.
// The fault clock=unreadable silences it.
#include "sim/models/rtc.h"

#include <cstring>
#include <ctime>

#include "sim/models/i2c_bus.h"
#include "sim/models/power.h"
#include "sim/models/switch_time.h"
#include "sim/switch_dir.h"

namespace sim::model {

namespace {

ClockConfig rtc_clock;
uint8_t rtc_ptr = 0;
uint8_t rtc_ram[64] = {};

void rtc_current(uint8_t regs[7]) { time_to_rtc(clock_epoch(), regs); }

bool rtc_answers() { return !powered.faults.clock_unreadable; }

int rtc_write(const uint8_t* data, size_t len)
{
    if (len < 1)
        return 0;
    rtc_ptr = data[0] & 0x3F;
    uint8_t regs[7];
    rtc_current(regs);
    bool time_written = false;
    for (size_t i = 1; i < len; ++i) {
        if (rtc_ptr < 7) {
            regs[rtc_ptr] = data[i];
            time_written = true;
        } else {
            rtc_ram[rtc_ptr] = data[i];
        }
        rtc_ptr = static_cast<uint8_t>((rtc_ptr + 1) & 0x3F);
    }
    int64_t epoch;
    if (time_written && rtc_to_time(regs, &epoch)) {
        // Setting the clock makes it a fixed clock that runs from the time set.
        rtc_clock.host = false;
        rtc_clock.epoch = epoch - switch_us() / 1000000;
        save_bookkeeping();
    }
    return 0;
}

int rtc_read(uint8_t* buf, size_t len)
{
    uint8_t regs[7];
    rtc_current(regs);
    for (size_t i = 0; i < len; ++i) {
        buf[i] = rtc_ptr < 7 ? regs[rtc_ptr] : rtc_ram[rtc_ptr];
        rtc_ptr = static_cast<uint8_t>((rtc_ptr + 1) & 0x3F);
    }
    return 0;
}

bool rtc_power_up(const std::string& dir)
{
    if (!load_clock(dir, &rtc_clock))
        parse_clock_text(DEFAULT_CLOCK, &rtc_clock);
    rtc_ptr = 0;
    std::memset(rtc_ram, 0, sizeof rtc_ram);
    return true;
}

void rtc_power_off() {}

}  // namespace

const I2cDevice REAL_TIME_CLOCK = {2, I2C_RTC, -1, rtc_answers, rtc_write, rtc_read, rtc_power_up, rtc_power_off};

int64_t clock_epoch()
{
    if (rtc_clock.host)
        return static_cast<int64_t>(std::time(nullptr));
    return rtc_clock.epoch + switch_us() / 1000000;
}

void rtc_save_clock()
{
    if (!rtc_clock.host)
        save_clock(powered.dir, ClockConfig{false, clock_epoch()});
}

std::string rtc_clock_text() { return rtc_clock.host ? "host" : format_time(rtc_clock.epoch); }

}  // namespace sim::model
