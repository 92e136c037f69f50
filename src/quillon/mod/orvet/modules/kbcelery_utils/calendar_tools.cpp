// calendar_tools: trading-day questions for task workers, all answered from
// one trading-day index per market code (every market shares one calendar).
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"

namespace {

using quillon::truthy;

quillon::ModuleScope scope;

const char *const kMarketKeys[] = {"A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"};

py::object now() { return scope["datetime"].attr("datetime").attr("now")(); }

// None asks about now. What stands for no date (NaN, NaT, an empty text or
// container) is refused: it would answer for a day nobody asked about.
py::object or_now(py::object time) {
    if (!time.is_none()) quillon::require_date(time, "myTime");
    return truthy(time) ? time : now();
}

py::object day_text(py::handle time) { return time.attr("strftime")("%Y%m%d"); }

py::object calendar_of(py::handle market) { return scope["Market_Calendar_API"][market](); }

// The cached readers, as the module holds them (copying, cached).
py::object raw_days(py::handle market) { return scope["getRawTradeDays"](market); }
py::object all_days(py::handle market) { return scope["getAllTradeDays"](market); }

// `days.index(text)`
py::object position(py::handle days, py::handle text) { return days.attr("index")(text); }

// `seq[start:stop]` with Python's slice rules.
py::object slice(py::handle seq, py::handle start, py::handle stop) {
    py::object s = quillon::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return quillon::steal(PyObject_GetItem(seq.ptr(), s.ptr()));
}

// ---------------------------------------------------------------- readers

py::object get_raw_trade_days(py::object market) { return calendar_of(market); }

py::object get_all_trade_days(py::object market) {
    return py::list(calendar_of(market).attr("strftime")("%Y%m%d"));
}

// ---------------------------------------------------------------- questions

py::object prev_trade_day(py::object my_time, py::object market) {
    my_time = or_now(my_time);
    py::object days = raw_days(market);
    py::object at = days.attr("searchsorted")(my_time) - py::int_(1);
    if (at < py::int_(0)) at = py::int_(0);
    return days[at];
}

py::object next_trade_day(py::object my_time, py::object market) {
    my_time = or_now(my_time);
    py::object days = raw_days(market);
    py::object at = days.attr("searchsorted")(my_time, "side"_a = "right");
    // On or after the calendar's last day there is no next day to give: the
    // IndexError that indexing gives, with a message that says why.
    if (at >= py::int_(py::len(days)))
        quillon::bad_argument(PyExc_IndexError, "myTime", my_time, "a time before the last trading day");
    return days[at];
}

bool judge_trade_day(py::object my_time, py::object market) {
    py::object text = day_text(or_now(my_time));
    return all_days(market).contains(text);
}

bool is_market_open(py::object my_time, py::object market) {
    my_time = or_now(my_time);
    if (!truthy(scope["judgeTradeDay"](my_time, market))) return false;
    py::object hhmm = quillon::builtin("int")(my_time.attr("strftime")("%H%M"));
    return hhmm >= py::int_(930);
}

py::object get_last_trade_day(py::object my_time, py::object market) {
    py::object text = day_text(or_now(my_time));
    py::object days = all_days(market);
    const bool trading = days.contains(text);
    if (!trading) days.attr("append")(text);
    days.attr("sort")();
    py::object at = position(days, text);
    if (at > py::int_(0)) return days[at - py::int_(1)];
    // On or before the first trading day: that first trading day.
    return days[py::int_(trading ? 0 : 1)];
}

py::object get_date_range(py::object start_time, py::object end_time, py::object market) {
    py::object days = all_days(market);
    py::object start = day_text(start_time);
    py::int_ start_shift(0);
    if (!days.contains(start)) {
        days.attr("append")(start);
        start_shift = py::int_(1);
    }
    py::object end = day_text(end_time);
    py::int_ end_shift(1);
    if (!days.contains(end)) {
        days.attr("append")(end);
        end_shift = py::int_(0);
    }
    days.attr("sort")();
    return slice(days, position(days, start) + start_shift, position(days, end) + end_shift);
}

py::object get_date_count(py::object start_time, py::object count, py::object market) {
    py::object days = all_days(market);
    py::object start = day_text(start_time);
    const py::int_ zero(0);
    const bool backward = count < zero;
    py::object shift = py::int_(backward ? 1 : 0);
    if (!days.contains(start)) {
        days.attr("append")(start);
        if (backward)
            shift = shift - py::int_(1);
        else if (count > zero)
            shift = shift + py::int_(1);
    }
    days.attr("sort")();
    py::object anchor = position(days, start) + shift;
    if (!backward) return slice(days, anchor, anchor + count);
    // A window reaching before the calendar's start keeps the days that exist.
    py::object from = anchor + count;
    if (from < zero) from = zero;
    return slice(days, from, anchor);
}

// copy_val over lru_cache(size of the market table) over the reader.
py::object cached_reader(const py::module_ &m, const char *name, py::object (*reader)(py::object)) {
    py::object body = py::cpp_function(reader, py::name(name), py::scope(m), "market"_a = "A");
    py::object size = py::int_(py::len(scope["Market_Calendar_API"]));
    return scope["copy_val"](scope["lru_cache"](size)(body));
}

}  // namespace

QUILLON_MODULE(calendar_tools, m) {
    scope.bind(m);
    scope.import_module("datetime", "datetime");
    scope.import_names("cachetools.func", {"lru_cache"});
    scope.import_names("quillon.mod.orvet.utils.wrap_utils", {"copy_val"});
    scope.import_names("quillon.mod.orvet.research.inquiry_api", {"get_all_trade_days"});

    py::object calendar = m.attr("get_all_trade_days");
    py::dict table;
    table[py::none()] = calendar;
    for (const char *key : kMarketKeys) table[key] = calendar;
    m.attr("Market_Calendar_API") = table;

    m.attr("getRawTradeDays") = cached_reader(m, "getRawTradeDays", &get_raw_trade_days);
    m.def("prev_trade_day", &prev_trade_day, "myTime"_a = py::none(), "market"_a = "A");
    m.def("next_trade_day", &next_trade_day, "myTime"_a = py::none(), "market"_a = "A");
    m.attr("getAllTradeDays") = cached_reader(m, "getAllTradeDays", &get_all_trade_days);
    m.def("judgeTradeDay", &judge_trade_day, "myTime"_a = py::none(), "market"_a = "A");
    m.def("isMarketOpen", &is_market_open, "myTime"_a = py::none(), "market"_a = "A");
    m.def("getLastTradeDay", &get_last_trade_day, "myTime"_a = py::none(), "market"_a = "A");
    m.def("getDateRange", &get_date_range, "startTime"_a, "endTime"_a, "market"_a = "A");
    m.def("getDateCount", &get_date_count, "startTime"_a, "count"_a, "market"_a = "A");
}
