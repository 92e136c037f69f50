// Row repairs of today's remote bars: each fills the derived columns of the
// local tables (limits, previous close and settle, rates, average price,
// margins and fees) from the last local bar and the previous kept remote bar,
// and rejects the bars at times the local tables do not hold.
#pragma once

#include "common/pyhelp.hpp"

namespace repairs {

// The stock repair. `identity` stands in for a missing "pre_field_fn".
py::object stock_fix(py::handle row, py::handle last, py::handle previous, py::handle rm_mins,
                     py::handle identity);
py::object future_fix(py::handle row, py::handle last);
py::object option_fix(py::handle row, py::handle last, py::handle previous);

// A number as a 64-bit float (anything float() of the interpreter takes as a
// number); raises TypeError for others.
double real(py::handle value);

// a / b; ZeroDivisionError for a zero b, which drops the bar it belongs to.
double divide(double a, double b);

// Python's round(x, 2): the multiple of 0.01 nearest to the exact binary
// value, an exact tie going to the even neighbour.
double round2(double x);

// Python's round(x) for a float: the nearest integer, ties to even; raises
// as the interpreter does for infinities and NaN.
double round_int(double x);

}  // namespace repairs
