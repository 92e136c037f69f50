// Time codes and number texts of the quotation services, without Python: the
// packed and decimal minute codes, the date-time texts of answers and window
// bounds, and Python's float() and int() readings of value texts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quote {

struct DateTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int nanosecond = 0;
};

constexpr int kPackedYearBase = 1900;   // FIXED_YEAR
constexpr int kDecimalYearBase = 1990;  // FIXED_YEAR_OLD
constexpr int64_t kNaT = INT64_MIN;     // pandas' missing time

bool valid(const DateTime &t);

// Nanoseconds since the epoch of the naive time; false when pandas' 64-bit
// range cannot hold it.
bool to_epoch_ns(const DateTime &t, int64_t &ns);

// Date-time texts: "%Y%m%d", "%Y%m%d%H%M", "%Y%m%d%H%M%S", and dates with "-"
// or "/" optionally followed by " " or "T" and "%H:%M[:%S[.fraction]]";
// blanks around are ignored. False when the text is none of these or names
// no valid date-time.
bool parse_datetime_text(std::string_view text, DateTime &out);

// The packed minute code of the time (seconds dropped). Throws
// std::domain_error for a year the eight year bits cannot hold.
uint32_t encode_packed(const DateTime &t);

// False when the code is negative, wider than 28 bits or names no valid time.
bool decode_packed(int64_t code, DateTime &out);

// `digits`: the decimal text of a non-negative integer, without sign or
// leading zeros. False when it has fewer than nine digits or names no valid time.
bool decode_decimal(std::string_view digits, DateTime &out);

std::string yyyymmdd(const DateTime &t);

// Readings of value texts, as Python's float() and int() read them. `Host`
// means the text needs the interpreter's own reading (non-ASCII or "_").
enum class Reading { Ok, Invalid, Host };

Reading read_float(std::string_view text, double &out);

// An integer text as its canonical decimal digits (no sign, no leading zeros).
Reading read_int(std::string_view text, std::string &digits, bool &negative);

}  // namespace quote
