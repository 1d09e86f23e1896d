// The real-time clock: fixed at a time kept in DIR/clock and running with the switch's own time,
// or following the host's clock.
#pragma once

#include <cstdint>
#include <string>

namespace sim::model {

// The clock's time now, seconds since 1970 (UTC).
int64_t clock_epoch();
// Stores the time a fixed clock has reached, so the next power-up goes on from there.
void rtc_save_clock();
// The clock as the power-on record names it: its time, or "host".
std::string rtc_clock_text();

}  // namespace sim::model
