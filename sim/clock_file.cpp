// The clock file and the calendar (see clock_file.h).
#include "sim/clock_file.h"

#include <cstdio>

#include "sim/file_io.h"
#include "sim/switch_dir.h"

namespace sim {

// Days from 1970-01-01 for a Gregorian date, counting years from March so a leap day falls last.
// For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 =
// 0.
static int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    // Floors the division for negative years so yoe stays within 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t year;
    unsigned month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};

// The inverse of days_from_civil, plus the time of day and the weekday, for any signed second
// count.
static Civil civil_from_time(int64_t t)
{
    int64_t days = t / 86400;
    int64_t rem = t % 86400;
    // Makes the split a floor, so t = -1 becomes day -1 at 86399 s, which is 1969-12-31 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    Civil c{};
    c.hour = static_cast<unsigned>(rem / 3600);
    c.minute = static_cast<unsigned>(rem % 3600 / 60);
    c.second = static_cast<unsigned>(rem % 60);
    // days % 7 may be as low as -6; adding 11 keeps it non-negative. Day 0 gives 4 (Thursday), day
    // -1 gives 3.
    c.weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    c.month = mp < 10 ? mp + 3 : mp - 9;
    // Years run from March, so January and February belong to the next calendar year.
    c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
    return c;
}

// month must be 1..12, since it indexes the table directly.
static unsigned days_in_month(int64_t year, unsigned month)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

static bool valid_civil(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second)
{
    // The month range is tested first, and && stops before days_in_month can index out of range.
    return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month) && hour < 24 && minute < 60 &&
           second < 60;
}

// Accepts exactly 19 characters in the shape YYYY-MM-DD HH:MM:SS, then checks the year range and
// the calendar. For example, 2000-02-30 is rejected because February 2000 has 29 days. epoch is
// written only on success.
static bool parse_datetime(const std::string& text, int64_t min_year, int64_t max_year, int64_t* epoch)
{
    if (text.size() != 19)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char expect = "dddd-dd-dd dd:dd:dd"[i];
        if (expect == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != expect)
            return false;
    }
    auto num = [&](size_t at, size_t len) {
        unsigned v = 0;
        for (size_t i = at; i < at + len; ++i)
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
        return v;
    };
    int64_t year = num(0, 4);
    unsigned month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    if (year < min_year || year > max_year || !valid_civil(year, month, day, hour, minute, second))
        return false;
    *epoch = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

bool parse_clock_text(const std::string& text, ClockConfig* out)
{
    // epoch is zeroed so a host clock carries no stale fixed time.
    if (text == "host") {
        out->host = true;
        out->epoch = 0;
        return true;
    }
    // The clock keeps two year digits: 2000..2099.
    if (!parse_datetime(text, 2000, 2099, &out->epoch))
        return false;
    out->host = false;
    return true;
}

std::string format_time(int64_t epoch)
{
    Civil c = civil_from_time(epoch);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                  c.hour, c.minute, c.second);
    return buf;
}

// A missing file returns false. Trailing newlines and spaces are stripped. The text must be "host"
// or "fixed " and a time with a year from 1970 to 9999, wider than parse_clock_text allows.
bool load_clock(const std::string& dir, ClockConfig* out)
{
    std::string text;
    if (!read_file(clock_path(dir), &text))
        return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text == "host")
        return parse_clock_text(text, out);
    // A switch left running long enough may have passed 2099; keep counting.
    if (text.compare(0, 6, "fixed ") != 0 || !parse_datetime(text.substr(6), 1970, 9999, &out->epoch))
        return false;
    out->host = false;
    return true;
}

bool save_clock(const std::string& dir, const ClockConfig& clock)
{
    // Writes the same two forms load_clock reads back.
    return write_file(clock_path(dir), clock.host ? std::string("host\n") : "fixed " + format_time(clock.epoch) + "\n");
}

// v must be under 100: 59 becomes 0x59.
static uint8_t to_bcd(unsigned v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

// Rejects any nibble above 9 and any value above max, so 0x5A and, with max 59, 0x60 both fail.
static bool from_bcd(uint8_t b, unsigned max, unsigned* out)
{
    unsigned high = b >> 4, low = b & 15;
    if (high > 9 || low > 9 || high * 10 + low > max)
        return false;
    *out = high * 10 + low;
    return true;
}

// The registers are second, minute, hour, weekday 1..7 with Sunday 1, day, month, and a two-digit
// year. The year is taken mod 100 and kept non-negative, so 2026 and 2126 both store 0x26.
void time_to_rtc(int64_t epoch, uint8_t regs[7])
{
    Civil c = civil_from_time(epoch);
    regs[0] = to_bcd(c.second);
    regs[1] = to_bcd(c.minute);
    regs[2] = to_bcd(c.hour);
    regs[3] = to_bcd(c.weekday + 1);
    regs[4] = to_bcd(c.day);
    regs[5] = to_bcd(c.month);
    regs[6] = to_bcd(static_cast<unsigned>(((c.year % 100) + 100) % 100));
}

// Bits above each register's mask are ignored, the weekday register is not read, and the year is
// always taken as 2000 + the register.
bool rtc_to_time(const uint8_t regs[7], int64_t* epoch)
{
    unsigned second, minute, hour, day, month, year;
    if (!from_bcd(regs[0] & 0x7F, 59, &second) || !from_bcd(regs[1] & 0x7F, 59, &minute) ||
        !from_bcd(regs[2] & 0x3F, 23, &hour) || !from_bcd(regs[4] & 0x3F, 31, &day) ||
        !from_bcd(regs[5] & 0x1F, 12, &month) || !from_bcd(regs[6], 99, &year))
        return false;
    // from_bcd lets day 31 through in any month and lets 0 through for day and month; the calendar
    // check rejects those.
    if (!valid_civil(2000 + year, month, day, hour, minute, second))
        return false;
    *epoch = days_from_civil(2000 + year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

}  // namespace sim
