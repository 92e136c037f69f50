// Civil dates as days counted from 1970-01-01 on the proleptic Gregorian
// calendar (the inverse of days_from_civil), and nanosecond time keys split
// into their parts.
#pragma once

#include "common/civil_date.hpp"

#include <cstdint>

namespace quillon::inquiry {

// Stateless integer arithmetic: one half turns a day count into year, month and day, the other
// cuts a nanosecond key down to its midnight, hour or minute. No time zone is applied, so a key
// must already hold local time if local parts are wanted.
struct Civil {
    long long year;
    unsigned month, day;
};

inline Civil civil_from_days(long long z) {
    // Shifts the origin to 0000-03-01, so the leap day ends each counted year; day 0 gives era 4,
    // doe 135080, yoe 369, doy 306.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next civil year: mp 10 gives month 1, and 369 + 1600 + 1
    // = 1970.
    return {static_cast<long long>(yoe) + era * 400 + (m <= 2), m, d};
}

inline bool is_leap(long long y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table unchecked.
inline unsigned last_day_of(long long y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

constexpr std::int64_t kNanosPerSecond = 1000000000LL;
constexpr std::int64_t kNanosPerMinute = 60 * kNanosPerSecond;
constexpr std::int64_t kNanosPerDay = 86400 * kNanosPerSecond;

// Floor division and remainder, for keys before 1970 too.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
inline std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// Key -1 has remainder kNanosPerDay - 1, giving midnight -kNanosPerDay, hour 23, minute 59.
inline std::int64_t midnight_of(std::int64_t key) { return key - floor_mod(key, kNanosPerDay); }
inline int hour_of(std::int64_t key) { return static_cast<int>(floor_mod(key, kNanosPerDay) / (3600 * kNanosPerSecond)); }
inline int minute_of(std::int64_t key) { return static_cast<int>(floor_mod(key, 3600 * kNanosPerSecond) / kNanosPerMinute); }

}  // namespace quillon::inquiry
