// Arguments that cannot be used: the error names the parameter and shows what
// it got, in Python's terms (never a C++ type or a cast failure). Also the
// conversions that most often fail on foreign values: text, integers, floats.
#pragma once

#include <pybind11/pybind11.h>

#include "common/utf8.hpp"

#include <string>

namespace quillon {

namespace py = pybind11;

// A short, safe rendering of `v` for a message: its repr cut to `limit`
// characters, or only its type when repr fails or gives unprintable text.
inline std::string shown(py::handle v, std::size_t limit = 80) {
    std::string type = Py_TYPE(v.ptr())->tp_name;
    PyObject *r = PyObject_Repr(v.ptr());
    if (!r) {
        PyErr_Clear();
        return "a " + type + " object";
    }
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(r, &n);
    std::string text;
    if (!utf8) {
        PyErr_Clear();
        // A repr with a lone surrogate: ascii() escapes it.
        PyObject *a = PyObject_ASCII(v.ptr());
        if (a) text = PyUnicode_AsUTF8(a);
        Py_XDECREF(a);
        PyErr_Clear();
        if (text.empty()) text = "a " + type + " object";
    } else {
        text.assign(utf8, static_cast<std::size_t>(n));
    }
    Py_DECREF(r);
    if (text.size() > limit) {
        text = text.substr(0, utf8_cut(text, limit)) + "...";
    }
    return text;
}

// Raises `exc_type` ("<param> must be <want>, not <what it got>").
[[noreturn]] inline void bad_argument(PyObject *exc_type, const char *param, py::handle got, const char *want) {
    const std::string text = std::string(param) + " must be " + want + ", not " + shown(got);
    PyErr_SetString(exc_type, text.c_str());
    throw py::error_already_set();
}

// The UTF-8 text of a str argument; a non-str is a TypeError, a str that has
// no UTF-8 form (a lone surrogate) a ValueError, both naming `param`.
inline std::string text_argument(py::handle v, const char *param) {
    if (!PyUnicode_Check(v.ptr())) bad_argument(PyExc_TypeError, param, v, "a str");
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    if (!utf8) {
        PyErr_Clear();
        bad_argument(PyExc_ValueError, param, v, "text without lone surrogates");
    }
    return std::string(utf8, static_cast<std::size_t>(n));
}

// Python's int(v) as a long long: a value that is no integer is a TypeError,
// one beyond 64 bits a ValueError, both naming `param`.
inline long long int_argument(py::handle v, const char *param) {
    if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr())) bad_argument(PyExc_TypeError, param, v, "an integer");
    int overflow = 0;
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) {
        PyErr_Clear();
        bad_argument(PyExc_TypeError, param, v, "an integer");
    }
    const long long r = PyLong_AsLongLongAndOverflow(i, &overflow);
    Py_DECREF(i);
    if (overflow) bad_argument(PyExc_ValueError, param, v, "an integer of at most 64 bits");
    if (r == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        bad_argument(PyExc_TypeError, param, v, "an integer");
    }
    return r;
}

// Python's float(v) for a number: a non-number is a TypeError naming `param`.
inline double float_argument(py::handle v, const char *param) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
        PyErr_Clear();
        bad_argument(overflow ? PyExc_ValueError : PyExc_TypeError, param, v, "a real number");
    }
    return d;
}

// A value that stands for no date at all: None, NaN, NaT (any value unequal
// to itself) and an empty text, bytes or container.
inline bool no_date(py::handle v) {
    PyObject *p = v.ptr();
    if (p == Py_None) return true;
    if (PyUnicode_Check(p) || PyBytes_Check(p) || PyList_Check(p) || PyTuple_Check(p) || PyDict_Check(p) ||
        PyAnySet_Check(p))
        return PyObject_Size(p) == 0;
    if (PyLong_Check(p)) return false;
    // RichCompareBool takes the same object as equal: ask `!=` itself.
    PyObject *ne = PyObject_RichCompare(p, p, Py_NE);
    if (!ne) throw py::error_already_set();
    const int unequal = PyObject_IsTrue(ne);
    Py_DECREF(ne);
    if (unequal < 0) {
        // No single answer (an array): not one missing date; the call decides.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return unequal == 1;
}

// Refuses what no_date() calls no date, naming `param`.
inline void require_date(py::handle v, const char *param) {
    if (no_date(v)) bad_argument(PyExc_ValueError, param, v, "a date");
}

// A time key of a store: a number (numpy's included) or a date-time. Refuses,
// naming `param`, what is plainly none: no date at all (see no_date), text,
// bytes and objects that are neither numbers nor dates.
inline void require_time_key(py::handle v, const char *param) {
    PyObject *p = v.ptr();
    bool key = !PyUnicode_Check(p) && !PyBytes_Check(p) && !PyByteArray_Check(p) && !no_date(v);
    if (key && !PyNumber_Check(p)) {
        static PyObject *date = nullptr;  // lives for ever
        const int r = PyObject_IsInstance(p, kept_attr(date, "datetime", "date"));
        if (r < 0) throw py::error_already_set();
        key = r == 1;
    }
    if (!key) bad_argument(PyExc_TypeError, param, v, "a time key (a number or a date-time)");
}

// What a conversion that no call site names turns into: a TypeError, not
// pybind11's RuntimeError about C++ types. Sites that convert arguments name
// them (text_argument, int_argument, ...); this is the net under the rest.
constexpr const char *kUnnamedConversion =
    "an argument has a type or value this call cannot take (a text with a lone surrogate, or an object "
    "of another kind)";

inline void set_unnamed_conversion_error() { PyErr_SetString(PyExc_TypeError, kUnnamedConversion); }

}  // namespace quillon
