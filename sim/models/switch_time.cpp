// The switch's time and its sleeps (see switch_time.h).
#include "sim/models/switch_time.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "sim/models/power.h"
#include "sim/models/transcript_writer.h"

namespace sim::model {

namespace {

// The switch's time is switch_us_at_mark when the host's monotonic clock read real_mark_us,
// plus the real time since then while real time counts (a time scale above 0).
int64_t switch_us_at_mark = 0;
int64_t real_mark_us = 0;
bool real_time_counts = true;
bool bad_timescale_reported = false;

int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

// The switch's own time since power-up. At time scale 0 it is only what the switch waited for:
// its sleeps in full and its console time-outs that ran out, so a session reads the same times
// on a fast host and on a loaded one. Above 0 it is real time plus what scaled sleeps skipped, so
// it runs as a real switch's does while an operator watches.
int64_t switch_us()
{
    if (!powered.on)
        return 0;
    const bool counts = timescale() > 0;
    const int64_t now = monotonic_us();
    if (counts != real_time_counts) {
        if (real_time_counts)
            switch_us_at_mark += now - real_mark_us;
        real_mark_us = now;
        real_time_counts = counts;
    }
    return switch_us_at_mark + (counts ? now - real_mark_us : 0);
}

// Time the switch spent that real time does not show: skipped parts of sleeps, and at scale 0
// whole sleeps and time-outs.
void advance_switch_us(int64_t us)
{
    switch_us();
    switch_us_at_mark += us;
}

// A console wait that ran to its time-out. Above scale 0 real time already holds it; at 0 the
// time-out itself counts, not how late the host woke up.
void console_time_out_passed(int64_t timeout_us)
{
    if (powered.on && timescale() <= 0)
        advance_switch_us(timeout_us);
}

double timescale()
{
    const char* text = std::getenv("IMGMGR_SIM_TIMESCALE");
    if (text == nullptr || *text == '\0')
        return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= 0) || !std::isfinite(value)) {
        if (!bad_timescale_reported)
            std::fprintf(stderr, "imgmgr (sim): IMGMGR_SIM_TIMESCALE=%s is not a factor >= 0; using 1\n", text);
        bad_timescale_reported = true;
        return 1.0;
    }
    return value;
}

// Sleeps the scaled time; the switch's time advances by the full request (or, when a signal
// cuts the sleep short, by the part that passed). Returns the microseconds not slept.
int64_t sleep_switch_us(int64_t us)
{
    emit(Record("sleep").num("us", us));
    double scale = timescale();
    if (scale <= 0 || us <= 0) {
        advance_switch_us(us);
        return 0;
    }
    double real_ns = static_cast<double>(us) * 1000.0 * scale;
    timespec request{static_cast<time_t>(real_ns / 1e9), static_cast<long>(std::fmod(real_ns, 1e9))};
    timespec remaining{};
    int64_t real_us = static_cast<int64_t>(real_ns / 1000.0);
    if (::nanosleep(&request, &remaining) == 0) {
        advance_switch_us(us - real_us);
        return 0;
    }
    double slept_ns = real_ns - (static_cast<double>(remaining.tv_sec) * 1e9 + static_cast<double>(remaining.tv_nsec));
    int64_t advanced = static_cast<int64_t>(slept_ns / 1000.0 / scale);
    advance_switch_us(advanced - static_cast<int64_t>(slept_ns / 1000.0));
    return us - advanced;
}

void switch_time_power_up()
{
    switch_us_at_mark = 0;
    real_mark_us = monotonic_us();
    real_time_counts = timescale() > 0;
}

}  // namespace sim::model
