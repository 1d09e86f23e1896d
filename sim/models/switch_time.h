// The switch's own time since power-up, in microseconds, and its sleeps: the time of the
// transcript, the LED, the stick's mount delay and the fixed clock. IMGMGR_SIM_TIMESCALE sets how
// it runs (0: only what the switch waits for; above 0: real time as well, sleeps scaled).
#pragma once

#include <cstdint>

namespace sim::model {

int64_t switch_us();
// Time the switch spent that real time does not show.
void advance_switch_us(int64_t us);
// A console wait that ran to its time limit.
void console_time_out_passed(int64_t timeout_us);
// The factor real sleeps are scaled by (IMGMGR_SIM_TIMESCALE, 1 when unset or unusable).
double timescale();
// Sleeps the scaled time and records it; returns the microseconds not slept (a signal cut it).
int64_t sleep_switch_us(int64_t us);
// Time 0, at power-up.
void switch_time_power_up();

}  // namespace sim::model
