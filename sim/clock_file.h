// The switch's real-time clock as the switch directory keeps it (DIR/clock: fixed at a time, or
// following the host's clock) and the calendar behind it: UTC times as text and as the clock
// chip's seven BCD registers.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct ClockConfig {
    bool host = false;
    int64_t epoch = 0;  // fixed clock: seconds since 1970, UTC
};
constexpr const char* DEFAULT_CLOCK = "2026-12-05 12:27:30";
bool parse_clock_text(const std::string& text, ClockConfig* out);  // "YYYY-MM-DD HH:MM:SS" or "host"
std::string format_time(int64_t epoch);
bool load_clock(const std::string& dir, ClockConfig* out);
bool save_clock(const std::string& dir, const ClockConfig& clock);
// The seven real-time-clock registers for a time, in BCD (seconds first).
void time_to_rtc(int64_t epoch, uint8_t regs[7]);
bool rtc_to_time(const uint8_t regs[7], int64_t* epoch);

}  // namespace sim
