// Time keys of the data source: nanoseconds since 1970-01-01 of naive times,
// as pandas' Timestamp gives them. Integers and naive datetimes are keyed
// natively; every other form goes through pandas itself, so results (and
// errors) are pandas' own.
#pragma once

#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/civil_date.hpp"
#include "common/arguments.hpp"

#include <datetime.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace quickfeed {

constexpr int64_t kSecond = 1000000000LL;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();

inline int64_t floor_mod(int64_t a, int64_t b) {
    int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// Years whose every day is a valid pandas time (1677-09-22 .. 2262-04-11).
inline bool within_pandas(int year) { return year >= 1678 && year <= 2261; }

class Keys {
public:
    // Call once the module's imports are in place.
    void init(const quillon::ModuleScope &scope) {
        scope_ = &scope;
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }

    py::object pd() const { return (*scope_)["pd"]; }
    py::object timestamp(py::handle v) const { return pd().attr("Timestamp")(v); }
    py::object timestamp_of_key(int64_t key) const { return timestamp(py::int_(key)); }

    // The key of `v` where it can be read natively: an exact int, or a naive
    // datetime (pandas' Timestamp included) within pandas' range.
    std::optional<int64_t> native(py::handle v) const {
        PyObject *p = v.ptr();
        if (PyLong_CheckExact(p)) {
            int overflow = 0;
            long long k = PyLong_AsLongLongAndOverflow(p, &overflow);
            if (overflow || (k == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return std::nullopt;
            }
            // Near the lower end pandas has its own rules (NaT, out of range).
            if (k < kNaT + 2 * kDay) return std::nullopt;
            return k;
        }
        if (!PyDateTime_Check(p)) return std::nullopt;
        auto *dt = reinterpret_cast<PyDateTime_DateTime *>(p);
        if (dt->hastzinfo && dt->tzinfo != Py_None) return std::nullopt;
        const int year = PyDateTime_GET_YEAR(p);
        if (!within_pandas(year)) return std::nullopt;
        int64_t key = quillon::days_from_civil(year, PyDateTime_GET_MONTH(p), PyDateTime_GET_DAY(p)) * kDay +
                      PyDateTime_DATE_GET_HOUR(p) * kHour + PyDateTime_DATE_GET_MINUTE(p) * kMinute +
                      PyDateTime_DATE_GET_SECOND(p) * kSecond +
                      PyDateTime_DATE_GET_MICROSECOND(p) * int64_t(1000);
        if (!PyDateTime_CheckExact(p)) key += nanosecond(v);
        return key;
    }

    // pd.Timestamp(v).value
    int64_t key(py::handle v) const {
        if (auto k = native(v)) return *k;
        return quillon::get_attr(timestamp(v), "value").cast<int64_t>();
    }

    // pd.Timestamp(v).normalize().value; not-a-time (None among others)
    // keeps its own value.
    int64_t day_key(py::handle v) const {
        if (auto k = native(v)) return *k - floor_mod(*k, kDay);
        py::object t = timestamp(v);
        if (t.is(pd().attr("NaT"))) return kNaT;
        return quillon::get_attr(quillon::call_method(t, QUILLON_NAME("normalize")), "value").cast<int64_t>();
    }

    // Midnight of `v.date()`: the calendar date of a datetime or Timestamp.
    int64_t date_key(py::handle v) const {
        py::object date = PyDateTime_Check(v.ptr()) ? py::reinterpret_borrow<py::object>(v)
                                                    : quillon::call_method(v, QUILLON_NAME("date"));
        PyObject *p = date.ptr();
        int year, month, day;
        if (PyDate_Check(p)) {
            year = PyDateTime_GET_YEAR(p), month = PyDateTime_GET_MONTH(p), day = PyDateTime_GET_DAY(p);
        } else {
            year = date.attr("year").cast<int>(), month = date.attr("month").cast<int>(),
            day = date.attr("day").cast<int>();
        }
        if (within_pandas(year)) return quillon::days_from_civil(year, month, day) * kDay;
        // pandas decides (and refuses what lies outside its range).
        py::object d = (*scope_)["date"](year, month, day);
        return quillon::get_attr(timestamp(d), "value").cast<int64_t>();
    }

    // (hour, minute) of pd.Timestamp(v); what pandas reads as no time (None,
    // NaN, '', NaT) is refused, naming `param`.
    std::pair<int, int> hour_minute(py::handle v, const char *param) const {
        // NaT is a datetime too, with made-up fields: ask first.
        if (quillon::no_date(v)) quillon::bad_argument(PyExc_ValueError, param, v, "a date or time");
        if (PyDateTime_Check(v.ptr()))
            return {PyDateTime_DATE_GET_HOUR(v.ptr()), PyDateTime_DATE_GET_MINUTE(v.ptr())};
        py::object t = timestamp(v);
        if (t.is(pd().attr("NaT"))) quillon::bad_argument(PyExc_ValueError, param, v, "a date or time");
        return {t.attr("hour").cast<int>(), t.attr("minute").cast<int>()};
    }

    // pd.Timestamp(v).date()
    py::object date_of(py::handle v) const {
        if (PyDateTime_Check(v.ptr())) {
            PyObject *p = v.ptr();
            PyObject *d = PyDate_FromDate(PyDateTime_GET_YEAR(p), PyDateTime_GET_MONTH(p), PyDateTime_GET_DAY(p));
            return quillon::steal(d);
        }
        return quillon::call_method(timestamp(v), QUILLON_NAME("date"));
    }

private:
    // The nanoseconds below a microsecond that a Timestamp carries.
    static int64_t nanosecond(py::handle v) {
        PyObject *ns = PyObject_GetAttr(v.ptr(), QUILLON_NAME("nanosecond"));
        if (!ns) {
            PyErr_Clear();
            return 0;
        }
        long long n = PyLong_AsLongLong(ns);
        Py_DECREF(ns);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        return n;
    }

    const quillon::ModuleScope *scope_ = nullptr;
};

// The values of an integer array-like, as int64 (numpy converts).
inline std::vector<int64_t> int64_values(py::handle np, py::handle values) {
    py::object arr = np.attr("ascontiguousarray")(values, "dtype"_a = "int64");
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_C_CONTIGUOUS) < 0) throw py::error_already_set();
    std::vector<int64_t> out(static_cast<size_t>(view.len) / sizeof(int64_t));
    if (!out.empty()) std::memcpy(out.data(), view.buf, out.size() * sizeof(int64_t));
    PyBuffer_Release(&view);
    return out;
}

}  // namespace quickfeed
