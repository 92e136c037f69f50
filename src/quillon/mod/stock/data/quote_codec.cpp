/*
 * Converts minute codes and date-time texts to and from DateTime, and checks number texts
 * character by character before accepting them. The decoders and the date-time parser fill a local
 * DateTime through the small digit readers, pass it to valid() and copy it to the caller only on
 * success, so a false result leaves the output as it was. to_epoch_ns() runs the same check, while
 * encode_packed() and yyyymmdd() take the fields as given. Nothing is kept between calls.
 */
#include "quillon/mod/stock/data/quote_codec.hpp"

#include "common/civil_date.hpp"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quote {

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m in 1 to 12, as it indexes the table with m - 1; valid() tests the month before it calls
// this.
int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Exactly `n` digits at `p`, advancing it.
bool digits(std::string_view s, size_t &p, size_t n, int &out) {
    if (p + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
        if (!is_digit(s[p + k])) return false;
        v = v * 10 + (s[p + k] - '0');
    }
    // The position and the output change only once all n digits have been read, so a failed call
    // leaves both alone.
    p += n;
    out = v;
    return true;
}

// One or two digits at `p`.
bool short_number(std::string_view s, size_t &p, int &out) {
    if (p >= s.size() || !is_digit(s[p])) return false;
    int v = s[p++] - '0';
    // The second digit is taken whenever there is one: in "2024-1-15" the month stops at the dash
    // as 1, while "2024-123" reads month 12 and then fails on the missing separator.
    if (p < s.size() && is_digit(s[p])) v = v * 10 + (s[p++] - '0');
    out = v;
    return true;
}

// "HH:MM[:SS[.fraction]]" from `p` to the end.
bool colon_time(std::string_view s, size_t p, DateTime &t) {
    if (!digits(s, p, 2, t.hour) || p >= s.size() || s[p++] != ':' || !digits(s, p, 2, t.minute))
        return false;
    if (p == s.size()) return true;
    if (s[p++] != ':' || !digits(s, p, 2, t.second)) return false;
    if (p == s.size()) return true;
    if (s[p++] != '.' || p == s.size()) return false;
    // Weight of the first fraction digit in nanoseconds, so ".25" gives 2 * 100000000 + 5 *
    // 10000000 = 250000000. After nine digits the weight reaches 0; later characters must still be
    // digits.
    int scale = 100000000;
    for (; p < s.size(); ++p) {
        if (!is_digit(s[p])) return false;
        if (scale > 0) t.nanosecond += (s[p] - '0') * scale;  // finer digits are dropped
        scale /= 10;
    }
    return true;
}

bool ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

bool valid(const DateTime &t) {
    // The order matters: the month range is tested before days_in_month() uses it as an index. A
    // leap second (second 60) is refused.
    return t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= days_in_month(t.year, t.month) && t.hour >= 0 && t.hour < 24 && t.minute >= 0 &&
           t.minute < 60 && t.second >= 0 && t.second < 60 && t.nanosecond >= 0 &&
           t.nanosecond < 1000000000;
}

bool to_epoch_ns(const DateTime &t, int64_t &ns) {
    if (!valid(t)) return false;
    // 128 bits are needed because the years up to 9999 reach about 2.5e20 nanoseconds, far beyond
    // the 9.2e18 that 64 bits hold.
    const __int128 seconds =
        static_cast<__int128>(quillon::days_from_civil(t.year, t.month, t.day)) * 86400 + t.hour * 3600 +
        t.minute * 60 + t.second;
    const __int128 v = seconds * 1000000000 + t.nanosecond;
    // INT64_MIN itself is refused although it would fit, because that value is kNaT and would read
    // as a missing time.
    if (v <= static_cast<__int128>(INT64_MIN) || v > static_cast<__int128>(INT64_MAX)) return false;
    ns = static_cast<int64_t>(v);
    return true;
}

bool parse_datetime_text(std::string_view text, DateTime &out) {
    std::string_view s = strip(text);
    DateTime t;
    size_t p = 0;
    if (!digits(s, p, 4, t.year)) return false;
    if (p < s.size() && (s[p] == '-' || s[p] == '/')) {
        // The second separator must equal the first, so "2024-03/15" is refused.
        const char sep = s[p++];
        if (!short_number(s, p, t.month) || p >= s.size() || s[p++] != sep || !short_number(s, p, t.day))
            return false;
    } else {
        if (!digits(s, p, 2, t.month) || !digits(s, p, 2, t.day)) return false;
        const size_t rest = s.size() - p;
        // Measured before any time digit is consumed: four characters left are HHMM, six are
        // HHMMSS. Both use up the text, so the separator check further down is then skipped.
        if (rest == 4 || rest == 6) {  // compact time of day
            if (!digits(s, p, 2, t.hour) || !digits(s, p, 2, t.minute)) return false;
            if (rest == 6 && !digits(s, p, 2, t.second)) return false;
        }
    }
    if (p < s.size()) {
        if (s[p] != ' ' && s[p] != 'T') return false;
        if (!colon_time(s, p + 1, t)) return false;
    }
    if (!valid(t)) return false;
    out = t;
    return true;
}

// Bits from the top: year offset 8, month 4, day 5, hour 5, minute 6. For 2024-03-15 09:30 the
// offset is 124 and the code 130023424 + 196608 + 30720 + 576 + 30 = 130251358. Only the year is
// checked here; another field too wide for its bits would spill into its neighbour, so pass a
// valid time.
uint32_t encode_packed(const DateTime &t) {
    const int y = t.year - kPackedYearBase;
    if (y < 0 || y > 255)
        throw std::domain_error("year " + std::to_string(t.year) +
                                " is outside the packed minute code's range 1900-2155");
    return static_cast<uint32_t>(y) << 20 | static_cast<uint32_t>(t.month) << 16 |
           static_cast<uint32_t>(t.day) << 11 | static_cast<uint32_t>(t.hour) << 6 |
           static_cast<uint32_t>(t.minute);
}

bool decode_packed(int64_t code, DateTime &out) {
    // The limit is the sum of the field widths, 8 + 4 + 5 + 5 + 6 = 28 bits. The fields can still
    // hold impossible values such as month 15 or minute 63, which valid() turns away below.
    if (code < 0 || code >= (int64_t(1) << 28)) return false;
    DateTime t;
    t.year = kPackedYearBase + static_cast<int>(code >> 20 & 0xFF);
    t.month = static_cast<int>(code >> 16 & 0xF);
    t.day = static_cast<int>(code >> 11 & 0x1F);
    t.hour = static_cast<int>(code >> 6 & 0x1F);
    t.minute = static_cast<int>(code & 0x3F);
    if (!valid(t)) return false;
    out = t;
    return true;
}

bool decode_decimal(std::string_view d, DateTime &out) {
    if (d.size() < 9 || d.size() > 12) return false;  // a year part of at most four digits
    DateTime t;
    size_t p = 0;
    int year_part = 0;
    // The last eight digits are month, day, hour and minute, two each, and whatever stands before
    // them is the year offset. "3403150930" splits into 34, 03, 15, 09, 30 and gives 2024-03-15
    // 09:30.
    if (!digits(d, p, d.size() - 8, year_part)) return false;
    t.year = kDecimalYearBase + year_part;
    if (!digits(d, p, 2, t.month) || !digits(d, p, 2, t.day) || !digits(d, p, 2, t.hour) ||
        !digits(d, p, 2, t.minute))
        return false;
    if (!valid(t)) return false;
    out = t;
    return true;
}

// Zero padding gives a valid date exactly eight characters, so 5 March 2024 becomes "20240305" and
// such texts sort in date order.
std::string yyyymmdd(const DateTime &t) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.year, t.month, t.day);
    return buf;
}

Reading read_float(std::string_view text, double &out) {
    if (!ascii(text) || text.find('_') != std::string_view::npos) return Reading::Host;
    std::string_view s = strip(text);
    size_t p = 0;
    bool negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
    std::string_view body = s.substr(p);
    auto same = [&](const char *word) {
        return body.size() == std::strlen(word) && strncasecmp(body.data(), word, body.size()) == 0;
    };
    if (same("inf") || same("infinity")) {
        out = negative ? -HUGE_VAL : HUGE_VAL;
        return Reading::Ok;
    }
    if (same("nan")) {
        out = negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
        return Reading::Ok;
    }
    // Digits on both sides of the point count together, so "5." and ".5" pass while "." and an
    // empty text are Invalid.
    size_t q = 0, mantissa = 0;
    while (q < body.size() && is_digit(body[q])) ++q, ++mantissa;
    if (q < body.size() && body[q] == '.') {
        ++q;
        while (q < body.size() && is_digit(body[q])) ++q, ++mantissa;
    }
    if (mantissa == 0) return Reading::Invalid;
    if (q < body.size() && (body[q] == 'e' || body[q] == 'E')) {
        ++q;
        if (q < body.size() && (body[q] == '+' || body[q] == '-')) ++q;
        size_t exp_digits = 0;
        while (q < body.size() && is_digit(body[q])) ++q, ++exp_digits;
        if (exp_digits == 0) return Reading::Invalid;
    }
    if (q != body.size()) return Reading::Invalid;
    // Checked to be a plain decimal number: strtod cannot stray into hex or
    // locale forms.
    std::string copy(s);
    // Works on a copy because strtod needs a terminating NUL, which a string_view does not
    // promise. The sign is still in the copy, so `negative` is not applied again.
    out = std::strtod(copy.c_str(), nullptr);
    return Reading::Ok;
}

// Works on text alone, so the number of digits is not limited by any integer type. `negative` is
// reset even when the result is Invalid, whereas `out` is written only on Ok.
Reading read_int(std::string_view text, std::string &out, bool &negative) {
    if (!ascii(text) || text.find('_') != std::string_view::npos) return Reading::Host;
    std::string_view s = strip(text);
    size_t p = 0;
    negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
    if (p == s.size()) return Reading::Invalid;
    for (size_t q = p; q < s.size(); ++q)
        if (!is_digit(s[q])) return Reading::Invalid;
    while (p + 1 < s.size() && s[p] == '0') ++p;
    out.assign(s.substr(p));
    // Stripping stops before the last digit, so "-000" becomes "0"; its sign is dropped to give
    // zero a single form.
    if (out == "0") negative = false;
    return Reading::Ok;
}

}  // namespace quote
