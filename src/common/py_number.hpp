// Python numbers kept native where that gives Python's own result: exact ints
// and floats are held as long long and double, everything else (bool, big
// ints, numpy scalars, Decimal) stays a Python object and goes through
// Python's operators. Results keep Python's types: int op int stays int
// (true division gives a float), and a float on either side gives a float.
#pragma once

#include "common/pyhelp.hpp"

namespace quillon {

class Num {
public:
    enum Kind : unsigned char { Int, Float, Obj };

    Num() = default;
    static Num of_int(long long v) {
        Num n;
        n.kind_ = Int;
        n.i_ = v;
        return n;
    }
    static Num of_float(double v) {
        Num n;
        n.kind_ = Float;
        n.f_ = v;
        return n;
    }
    static Num of(py::handle h) {
        PyObject *p = h.ptr();
        if (PyFloat_CheckExact(p)) return of_float(PyFloat_AS_DOUBLE(p));
        if (PyLong_CheckExact(p)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
            if (!overflow && !(v == -1 && PyErr_Occurred())) return of_int(v);
            PyErr_Clear();
        }
        Num n;
        n.kind_ = Obj;
        n.o_ = py::reinterpret_borrow<py::object>(h);
        return n;
    }

    Kind kind() const { return kind_; }
    long long i() const { return i_; }
    double f() const { return f_; }
    bool native() const { return kind_ != Obj; }
    double as_double() const { return kind_ == Int ? static_cast<double>(i_) : f_; }

    // The value as a Python object (a new one for native values).
    py::object obj() const {
        PyObject *p = nullptr;
        switch (kind_) {
            case Int: p = PyLong_FromLongLong(i_); break;
            case Float: p = PyFloat_FromDouble(f_); break;
            default: return o_;
        }
        if (!p) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(p);
    }

private:
    Kind kind_ = Int;
    long long i_ = 0;
    double f_ = 0.0;
    py::object o_;
};

namespace num_detail {

enum class Op { Add, Sub, Mul, Div };

inline Num python_op(Op op, const Num &a, const Num &b) {
    py::object x = a.obj(), y = b.obj();
    PyObject *r = nullptr;
    switch (op) {
        case Op::Add: r = PyNumber_Add(x.ptr(), y.ptr()); break;
        case Op::Sub: r = PyNumber_Subtract(x.ptr(), y.ptr()); break;
        case Op::Mul: r = PyNumber_Multiply(x.ptr(), y.ptr()); break;
        case Op::Div: r = PyNumber_TrueDivide(x.ptr(), y.ptr()); break;
    }
    if (!r) throw py::error_already_set();
    return Num::of(py::reinterpret_steal<py::object>(r));
}

constexpr long long kExactInt = 1LL << 53;  // ints inside this convert to double exactly
inline bool exact_in_double(long long v) { return v > -kExactInt && v < kExactInt; }

// Python's a <op> b.
inline Num arith(Op op, const Num &a, const Num &b) {
    if (!a.native() || !b.native()) return python_op(op, a, b);
    if (a.kind() == Num::Int && b.kind() == Num::Int) {
        long long r = 0;
        switch (op) {
            case Op::Add:
                if (!__builtin_add_overflow(a.i(), b.i(), &r)) return Num::of_int(r);
                break;
            case Op::Sub:
                if (!__builtin_sub_overflow(a.i(), b.i(), &r)) return Num::of_int(r);
                break;
            case Op::Mul:
                if (!__builtin_mul_overflow(a.i(), b.i(), &r)) return Num::of_int(r);
                break;
            case Op::Div:
                // Python divides small ints as doubles; the rest it rounds itself.
                if (b.i() != 0 && exact_in_double(a.i()) && exact_in_double(b.i()))
                    return Num::of_float(static_cast<double>(a.i()) / static_cast<double>(b.i()));
                break;
        }
        return python_op(op, a, b);
    }
    double x = a.as_double(), y = b.as_double();
    switch (op) {
        case Op::Add: return Num::of_float(x + y);
        case Op::Sub: return Num::of_float(x - y);
        case Op::Mul: return Num::of_float(x * y);
        case Op::Div:
            if (y == 0.0) return python_op(op, a, b);  // Python's ZeroDivisionError
            return Num::of_float(x / y);
    }
    return python_op(op, a, b);
}

}  // namespace num_detail

inline Num operator+(const Num &a, const Num &b) { return num_detail::arith(num_detail::Op::Add, a, b); }
inline Num operator-(const Num &a, const Num &b) { return num_detail::arith(num_detail::Op::Sub, a, b); }
inline Num operator*(const Num &a, const Num &b) { return num_detail::arith(num_detail::Op::Mul, a, b); }
inline Num operator/(const Num &a, const Num &b) { return num_detail::arith(num_detail::Op::Div, a, b); }

// Python's `a <op> b` for Py_EQ, Py_GT or Py_GE, as a C++ bool. Ints and
// floats are compared natively only where the int converts exactly, since
// Python compares them by exact value.
inline bool compare(const Num &a, const Num &b, int op) {
    if (a.kind() == Num::Int && b.kind() == Num::Int) {
        switch (op) {
            case Py_EQ: return a.i() == b.i();
            case Py_GT: return a.i() > b.i();
            case Py_GE: return a.i() >= b.i();
        }
    }
    bool exact = a.native() && b.native() &&
                 (a.kind() != Num::Int || num_detail::exact_in_double(a.i())) &&
                 (b.kind() != Num::Int || num_detail::exact_in_double(b.i()));
    if (exact) {
        double x = a.as_double(), y = b.as_double();
        switch (op) {
            case Py_EQ: return x == y;
            case Py_GT: return x > y;
            case Py_GE: return x >= y;
        }
    }
    PyObject *r = PyObject_RichCompare(a.obj().ptr(), b.obj().ptr(), op);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}

inline bool is_zero(const Num &a) { return compare(a, Num::of_int(0), Py_EQ); }

// a / b, NaN where b equals 0: a rate over a zero base has no value.
inline Num ratio_or_nan(const Num &a, const Num &b) {
    if (is_zero(b)) return Num::of_float(nan());
    return a / b;
}

}  // namespace quillon
