/*
 * Repairs one bar at a time: each repair function reads the incoming `row`, the last local bar
 * and, for stocks and options, the previous kept bar, and returns the same row object with derived
 * columns added. It first derives the bar's time of day and raises for a rejected one before
 * anything is computed. Results gather in a Columns list and are stored at the end, so the reads
 * of `row` on the way see its incoming values. A fallback replaces a missing key but not a stored
 * None, which raises once it is needed as a number. The futures repair also leaves a mark in
 * `last`, so its outcome depends on earlier calls with the same mapping.
 */
#include "quillon/mod/stock/data/row_repairs.hpp"

#include "common/attrs.hpp"
#include "common/records.hpp"

#include <datetime.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace repairs {

using quillon::call_method;
using quillon::truthy;

namespace {

// mapping.get(key) that tells a missing key from a stored None: null when
// the key is missing.
py::object lookup(py::handle mapping, PyObject *key) {
    // PyDict_GetItemWithError lends its reference and sets no KeyError, so a null result needs the
    // PyErr_Occurred test to tell absence from a failing hash or comparison. Dict subclasses take
    // this path too, and their __missing__ is not consulted.
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key);
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    if (!quillon::contains(mapping, key)) return py::object();
    return quillon::steal(PyObject_GetItem(mapping.ptr(), key));
}

// mapping.get(key, fallback)
py::object get(py::handle mapping, PyObject *key, py::handle fallback) {
    py::object v = lookup(mapping, key);
    // Only an absent key gives the fallback; a stored None or 0 is returned as it stands.
    return v ? v : py::reinterpret_borrow<py::object>(fallback);
}

py::object get(py::handle mapping, PyObject *key, long fallback) {
    py::object v = lookup(mapping, key);
    return v ? v : py::object(py::int_(fallback));
}

// mapping[key], KeyError when missing.
py::object item(py::handle mapping, PyObject *key) {
    return quillon::steal(PyObject_GetItem(mapping.ptr(), key));
}

// The number under `key`, or `fallback` when the key is missing.
double number(py::handle mapping, PyObject *key, double fallback) {
    py::object v = lookup(mapping, key);
    // A stored None is not a missing key: it reaches real() and raises TypeError instead of giving
    // the fallback.
    return v ? real(v) : fallback;
}

py::object as_float(double x) { return py::float_(x); }

[[noreturn]] void reject() { quillon::raise(PyExc_Exception, "useless value."); }

// A plain date-time or a pandas timestamp (not pandas' missing time, which
// also derives from datetime but has no time of day).
bool is_timestamp(py::handle t) {
    // Leaked on purpose: lives as long as the process.
    static PyObject *kept = nullptr;
    // Both tests are on the exact type, so a subclass of either class takes the strftime path in
    // time_of_day.
    auto *timestamp = reinterpret_cast<PyTypeObject *>(quillon::kept_attr(kept, "pandas", "Timestamp"));
    // The PyDateTime macros read this pointer, which is null in this source file until the import
    // has run; still null afterwards means the import failed with a Python error set.
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    return Py_TYPE(t.ptr()) == timestamp || PyDateTime_CheckExact(t.ptr());
}

// The bar's time of day as "%H%M": read off a timestamp, formatted by the
// value itself otherwise.
py::object time_of_day(py::handle row) {
    py::object t = item(row, QUILLON_NAME("trade_date"));
    if (is_timestamp(t)) {
        // Four digits and the terminator take 5 bytes. Seconds are dropped, so 09:05:59 becomes
        // "0905".
        char text[8];
        std::snprintf(text, sizeof text, "%02d%02d", PyDateTime_DATE_GET_HOUR(t.ptr()),
                      PyDateTime_DATE_GET_MINUTE(t.ptr()));
        return py::str(text);
    }
    return call_method(t, QUILLON_NAME("strftime"), QUILLON_NAME("%H%M"));
}

bool text_equals(py::handle value, const char *text) {
    // A value that is not a str compares unequal instead of raising.
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// `value.startswith(prefixes)` / `value.endswith(suffix)` as the value's own
// method answers it (a value without one raises).
bool starts_with_any(py::handle value, py::handle prefixes) {
    return truthy(call_method(value, QUILLON_NAME("startswith"), prefixes));
}

bool ends_with(py::handle value, PyObject *suffix) {
    return truthy(call_method(value, QUILLON_NAME("endswith"), suffix));
}

// Columns computed first and written in one pass, so that a failing column
// leaves the row as it came.
class Columns {
public:
    // The key is held as a bare pointer without a reference of its own, so the interned string
    // must outlive this list; the value is owned.
    void add(const char *name, py::object value) { items_.emplace_back(quillon::interned(name), std::move(value)); }
    void add(const char *name, double value) { add(name, as_float(value)); }
    py::handle write_into(py::handle row) const {
        // Stores run in the order of add(). The promise above covers computing: if a store itself
        // raises, the ones before it stay in the row.
        for (const auto &kv : items_)
            if (PyObject_SetItem(row.ptr(), kv.first, kv.second.ptr()) < 0) throw py::error_already_set();
        return row;
    }

private:
    std::vector<std::pair<PyObject *, py::object>> items_;
};

py::object returned(py::handle row) { return py::reinterpret_borrow<py::object>(row); }

}  // namespace

// ---------------------------------------------------------------- numbers

double real(py::handle value) {
    double x = PyFloat_AsDouble(value.ptr());
    // -1.0 is a legal result as well as the error mark, so the pending exception decides.
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

double divide(double a, double b) {
    // C++ would quietly give inf or NaN here. Negative zero also equals 0.0 and raises, while a
    // NaN divisor passes and gives NaN.
    if (b == 0.0) quillon::raise(PyExc_ZeroDivisionError, "float division by zero");
    return a / b;
}

double round2(double x) {
    if (!std::isfinite(x)) return x;
    // printf rounds the exact binary value to nearest, ties to even, as the
    // interpreter's own conversion does; the widest double needs 309 digits.
    char text[400];
    // For example 0.125 is an exact tie and gives 0.12, while 2.675 is stored slightly below its
    // decimal value and gives 2.67.
    std::snprintf(text, sizeof text, "%.2f", x);
    return std::strtod(text, nullptr);
}

double round_int(double x) {
    if (std::isnan(x)) quillon::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(x)) quillon::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    // 2.5 gives 2 and 3.5 gives 4. NaN and infinities are refused above because nearbyint would
    // pass them through.
    return std::nearbyint(x);  // the default rounding mode: to nearest, ties to even
}

// ---------------------------------------------------------------- stock

py::object stock_fix(py::handle row, py::handle last, py::handle previous, py::handle rm_mins,
                     py::handle identity) {
    // rm_mins holds "%H%M" texts. An empty one rejects nothing and also switches the previous
    // close below to its daily form.
    if (quillon::contains(rm_mins, time_of_day(row))) reject();
    const bool daily = !truthy(rm_mins);

    // Without a truthy high_limit in the last bar r stays NaN, and so do both limits, since round2
    // passes NaN through.
    double r = quillon::nan();
    if (truthy(get(last, QUILLON_NAME("high_limit"), py::none()))) {
        static py::handle growth_boards = py::make_tuple("30", "688", "689").release();
        // The order decides: the ".BJ" suffix wins over the ticker prefix, and the prefix over
        // is_st, so a ticker starting with "300" whose last bar has is_st set gets 0.2, not 0.05.
        if (ends_with(item(last, QUILLON_NAME("order_book_id")), QUILLON_NAME(".BJ")))
            r = 0.3;
        else if (starts_with_any(item(row, QUILLON_NAME("ticker")), growth_boards))
            r = 0.2;
        else if (truthy(get(last, QUILLON_NAME("is_st"), py::none())))
            r = 0.05;
        else
            r = 0.1;
    }

    const double last_close = number(last, QUILLON_NAME("close"), 0.0);
    py::object last_close_obj = get(last, QUILLON_NAME("close"), py::none());
    Columns out;
    // A last close of 10 with r = 0.1 gives limits of 11.0 and 9.0. A missing close counts as 0
    // here but stays None in last_close_obj.
    out.add("high_limit", round2(last_close * (1 + r)));
    out.add("low_limit", round2(last_close * (1 - r)));
    out.add("factor", get(last, QUILLON_NAME("factor"), py::none()));
    if (daily) {
        py::object pre_field = get(last, QUILLON_NAME("pre_field_fn"), identity);
        out.add("prev_close", quillon::call_object(pre_field, last_close_obj));
    } else {
        out.add("prev_close", get(previous, QUILLON_NAME("close"), last_close_obj));
    }

    py::object volume = get(row, QUILLON_NAME("volume"), py::none());
    // Volume in this bar or in the previous kept one clears the flag. Otherwise the last local
    // flag is taken over, and a missing or None flag makes the float conversion raise.
    if (truthy(volume) || truthy(get(previous, QUILLON_NAME("volume"), py::none())))
        out.add("is_paused", 0.0);
    else
        out.add("is_paused", quillon::steal(PyNumber_Float(get(last, QUILLON_NAME("is_paused"), py::none()).ptr())));
    out.add("is_st", get(last, QUILLON_NAME("is_st"), py::none()));

    py::object volume_or_one = get(row, QUILLON_NAME("volume"), 1);
    // A missing volume counts as 1, so the turnover itself becomes the average; a stored 0 or None
    // carries an earlier average over. Turnover 2500 on volume 200 gives 12.5.
    if (truthy(volume_or_one))
        out.add("avg_price", divide(number(row, QUILLON_NAME("turnover"), 0.0), real(volume_or_one)));
    else
        out.add("avg_price", get(previous, QUILLON_NAME("avg_price"), get(last, QUILLON_NAME("avg_price"), 1)));

    // A missing last close counts as 1 here, not 0, to keep the division defined; a stored 0
    // raises.
    out.add("quote_rate", (divide(number(row, QUILLON_NAME("close"), 0.0), number(last, QUILLON_NAME("close"), 1.0)) - 1) * 100);

    py::object previous_volume = get(previous, QUILLON_NAME("volume"), get(last, QUILLON_NAME("volume"), 1));
    if (truthy(volume_or_one) && truthy(previous_volume)) {
        py::object rate = get(previous, QUILLON_NAME("turnover_rate"), get(last, QUILLON_NAME("turnover_rate"), 0));
        out.add("turnover_rate",
                divide(number(row, QUILLON_NAME("volume"), 0.0) * real(rate), real(previous_volume)));
    } else {
        out.add("turnover_rate",
                get(previous, QUILLON_NAME("turnover_rate"), get(last, QUILLON_NAME("turnover_rate"), 1)));
    }

    const double base = real(get(previous, QUILLON_NAME("close"), get(last, QUILLON_NAME("close"), 1)));
    out.add("amp_rate",
            divide(number(row, QUILLON_NAME("high"), 0.0) - number(row, QUILLON_NAME("low"), 0.0), base) * 100);
    return returned(out.write_into(row));
}

// ---------------------------------------------------------------- futures

py::object future_fix(py::handle row, py::handle last) {
    py::object hhmm = time_of_day(row);
    // The first bar at one of these times is rejected and marks `last`; later ones pass while the
    // same mapping comes in. The key's presence is tested, not its value, and it is stored before
    // the raise so that it survives the exception.
    if ((text_equals(hhmm, "0900") || text_equals(hhmm, "0930") || text_equals(hhmm, "2100")) &&
        !quillon::contains(last, QUILLON_NAME("rm_before_dt"))) {
        if (PyObject_SetItem(last.ptr(), QUILLON_NAME("rm_before_dt"), Py_True) < 0) throw py::error_already_set();
        reject();
    }

    const double close = number(row, QUILLON_NAME("close"), 0.0);
    const double last_settle = number(last, QUILLON_NAME("settle"), 0.0);
    py::object settle = get(row, QUILLON_NAME("settle"), py::none());
    // A missing, None or zero settle gives way to the close; NaN is truthy and stays.
    if (!truthy(settle)) settle = get(row, QUILLON_NAME("close"), 0);

    Columns out;
    // With close 105, settle 103 and a last settle of 100, change is 5 and change1 is 3.
    out.add("change", close - last_settle);
    out.add("change1", real(settle) - last_settle);
    out.add("amp_rate",
            divide(number(row, QUILLON_NAME("high"), 0.0) - number(row, QUILLON_NAME("low"), 0.0),
                   number(last, QUILLON_NAME("settle"), 1.0)) * 100);
    out.add("high_limit", quillon::nan());
    out.add("low_limit", quillon::nan());
    out.add("settle", settle);
    out.add("prev_close", get(last, QUILLON_NAME("close"), 0));
    out.add("prev_settle", get(last, QUILLON_NAME("settle"), 0));
    static const char *const carried[] = {"buy_margin",     "sell_margin",    "flat_fee",       "float_fee",
                                          "float_today",    "d1_buy_margin",  "d1_sell_margin", "d2_buy_margin",
                                          "d2_sell_margin", "d3_buy_margin",  "d3_sell_margin"};
    for (const char *name : carried) out.add(name, get(last, quillon::interned(name), 0));
    out.add("quote_rate", (divide(close, number(last, QUILLON_NAME("settle"), 1.0)) - 1) * 100);
    out.add("main_contract", get(last, QUILLON_NAME("main_contract"), 0));
    out.add("pos_change",
            number(row, QUILLON_NAME("open_interest"), 0.0) - number(last, QUILLON_NAME("open_interest"), 0.0));
    return returned(out.write_into(row));
}

// ---------------------------------------------------------------- options

py::object option_fix(py::handle row, py::handle last, py::handle previous) {
    if (text_equals(time_of_day(row), "0930")) reject();

    const double close = number(row, QUILLON_NAME("close"), 0.0);
    const double last_settle = number(last, QUILLON_NAME("settle"), 0.0);
    py::object settle = get(row, QUILLON_NAME("settle"), py::none());
    if (!truthy(settle)) settle = get(row, QUILLON_NAME("close"), 0);
    // Settle of the last bar, or its close where the table keeps none.
    py::object reference_or_zero = lookup(last, QUILLON_NAME("settle"));
    py::object reference_or_one = reference_or_zero;
    // This tests for a null object, not for a false value: a stored settle of 0 is kept, and the
    // division for quote_rate then raises. The two fallbacks differ because 0 suits a difference
    // and 1 a divisor.
    if (!reference_or_zero) {
        reference_or_zero = get(last, QUILLON_NAME("close"), 0);
        reference_or_one = get(last, QUILLON_NAME("close"), 1);
    }

    Columns out;
    out.add("change", close - last_settle);
    out.add("change1", real(settle) - last_settle);
    out.add("prev_close", get(last, QUILLON_NAME("close"), 0));
    out.add("prev_settle", get(last, QUILLON_NAME("settle"), 0));
    out.add("quote", close - real(reference_or_zero));
    out.add("quote_rate", (divide(close, real(reference_or_one)) - 1) * 100);
    out.add("settle", settle);
    py::object volume_or_one = get(row, QUILLON_NAME("volume"), 1);
    // Turnover 250000 on volume 5 gives 50000, and after the division by 10000 an average of 5.
    if (truthy(volume_or_one))
        out.add("avg_price", divide(divide(number(row, QUILLON_NAME("turnover"), 0.0), real(volume_or_one)), 10000));
    else
        out.add("avg_price", get(previous, QUILLON_NAME("avg_price"), get(last, QUILLON_NAME("avg_price"), 1)));
    out.add("date", get(row, QUILLON_NAME("trade_date"), 0));
    for (const char *name : {"delta", "implied_volatility", "exercise_amount", "volume_num"})
        out.add(name, get(row, quillon::interned(name), 0));
    return returned(out.write_into(row));
}

}  // namespace repairs
