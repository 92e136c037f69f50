// Week, month and year intervals up to a reference day: complete periods,
// oldest first, then the current period cut at the reference day. Days are
// counted from 1970-01-01 on the proleptic Gregorian calendar.
#include "quillon/mod/stock/inquiry_api.hpp"
#include "quillon/mod/stock/inquiry_calendar.hpp"

#include <cstdio>
#include <string>

namespace quillon::inquiry {
namespace {

// Monday 1 ... Sunday 7; day 0 was a Thursday.
int iso_weekday(long long days) { return static_cast<int>(((days % 7) + 7 + 3) % 7) + 1; }

const long long kFirstDay = days_from_civil(1, 1, 1);  // the host's smallest date

std::string day_text(long long days, const char *time) {
    const Civil c = civil_from_days(days);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld-%02u-%02u %s", c.year, c.month, c.day, time);
    return buf;
}

py::tuple interval(long long first, long long last) {
    if (first < kFirstDay) raise(PyExc_OverflowError, "date value out of range");
    return py::make_tuple(day_text(first, "00:00:00"), day_text(last, "23:59:59"), last - first);
}

void check_year(long long year) {
    if (year < 1) raise(PyExc_ValueError, "year " + std::to_string(year) + " is out of range");
}

// The first eight characters of `dtstr` read with "%Y%m%d", as the host's
// parser reads them (and fails on them).
long long reference_day(py::handle dtstr) {
    if (PyObject_Size(dtstr.ptr()) < 0) throw py::error_already_set();
    py::object head = steal(PySequence_GetSlice(dtstr.ptr(), 0, 8));
    py::object parsed = module_name("datetime").attr("datetime").attr("strptime")(head, "%Y%m%d");
    return days_from_civil(parsed.attr("year").cast<long long>(), parsed.attr("month").cast<unsigned>(),
                           parsed.attr("day").cast<unsigned>());
}

// The counter's first value, n - 2, as an integer the way `range` wants it.
long long first_count(py::handle n) {
    py::object start = steal(PyNumber_Subtract(n.ptr(), py::int_(2).ptr()));
    py::object index = steal(PyNumber_Index(start.ptr()));
    const long long count = PyLong_AsLongLong(index.ptr());
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    return count;
}

// More periods than the host's dates span: the oldest is out of range
// (checked first, so the arithmetic below cannot overflow).
constexpr long long kMaxCount = 1000000000LL;

// `complete(day, count)` gives the (first, last) days of the complete period
// count + 1 periods before the day's; `current(day)` the current period's
// first day.
template <class Complete, class Current>
py::list intervals(py::handle dtstr, py::handle n, Complete complete, Current current) {
    const long long day = reference_day(dtstr);
    py::list out;
    for (long long count = first_count(n); count >= 0; --count) {
        const auto period = complete(day, count);
        out.append(interval(period.first, period.second));
    }
    out.append(interval(current(day), day));
    return out;
}

std::pair<long long, long long> complete_week(long long day, long long count) {
    if (count > kMaxCount) raise(PyExc_OverflowError, "date value out of range");
    const long long sunday = day - (iso_weekday(day) + 7 * count);
    return {sunday - 6, sunday};
}

std::pair<long long, long long> complete_month(long long day, long long count) {
    if (count > kMaxCount) raise(PyExc_ValueError, "year is out of range");
    const Civil c = civil_from_days(day);
    const long long months = c.year * 12 + (c.month - 1) - (count + 1);
    const long long year = months >= 0 ? months / 12 : -((-months + 11) / 12);
    const unsigned month = static_cast<unsigned>(months - year * 12) + 1;
    check_year(year);
    return {days_from_civil(year, month, 1), days_from_civil(year, month, last_day_of(year, month))};
}

std::pair<long long, long long> complete_year(long long day, long long count) {
    if (count > kMaxCount) raise(PyExc_ValueError, "year is out of range");
    const long long year = civil_from_days(day).year - (count + 1);
    check_year(year);
    return {days_from_civil(year, 1, 1), days_from_civil(year, 12, 31)};
}

}  // namespace

py::object get_wek_interval(py::object dtstr, py::object n) {
    return intervals(dtstr, n, complete_week, [](long long day) { return day - (iso_weekday(day) - 1); });
}

py::object get_mon_interval(py::object dtstr, py::object n) {
    return intervals(dtstr, n, complete_month, [](long long day) {
        const Civil c = civil_from_days(day);
        return days_from_civil(c.year, c.month, 1);
    });
}

py::object get_yea_interval(py::object dtstr, py::object n) {
    return intervals(dtstr, n, complete_year,
                     [](long long day) { return days_from_civil(civil_from_days(day).year, 1, 1); });
}

}  // namespace quillon::inquiry
