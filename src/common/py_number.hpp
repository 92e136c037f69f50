// Python numbers kept native where that gives Python's own result: exact ints
// and floats are held as long long and double, everything else (bool, big
// ints, numpy scalars, Decimal) stays a Python object and goes through
// Python's operators. Results keep Python's types: int op int stays int
// (true division gives a float), and a float on either side gives a float.
#pragma once

#include "common/pyhelp.hpp"

#include <climits>
#include <utility>

namespace quillon {

// The value of an exact int that fits a long long, read without a call for
// the one-digit ints that prices and quantities are.
[[gnu::always_inline]] inline bool int_value(PyObject *p, long long &out) {
#if PY_VERSION_HEX < 0x030C0000
    Py_ssize_t size = Py_SIZE(p);
    if (size >= -1 && size <= 1) {
        out = size * static_cast<long long>(reinterpret_cast<PyLongObject *>(p)->ob_digit[0]);
        return true;
    }
#else
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(p))) {
        out = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(p));
        return true;
    }
#endif
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(p, &overflow);
    return !overflow;
}

class Num {
public:
    enum Kind : unsigned char { Int, Float, Obj };

    Num() : kind_(Int), i_(0) {}
    Num(const Num &o) : kind_(o.kind_), i_(o.i_) {
        if (kind_ == Obj) Py_INCREF(o_);
    }
    Num(Num &&o) noexcept : kind_(o.kind_), i_(o.i_) { o.kind_ = Int; }
    Num &operator=(Num o) noexcept {
        std::swap(kind_, o.kind_);
        std::swap(i_, o.i_);
        return *this;
    }
    ~Num() {
        if (kind_ == Obj) Py_DECREF(o_);
    }

    static Num of_int(long long v) {
        Num n;
        n.i_ = v;
        return n;
    }
    static Num of_float(double v) {
        Num n;
        n.kind_ = Float;
        n.f_ = v;
        return n;
    }
    // Reads the value of `p` (borrowed); runs no Python code.
    [[gnu::always_inline]] static Num of(PyObject *p) {
        if (PyFloat_CheckExact(p)) return of_float(PyFloat_AS_DOUBLE(p));
        long long v;
        if (PyLong_CheckExact(p) && int_value(p, v)) return of_int(v);
        Num n;
        n.kind_ = Obj;
        n.o_ = p;
        Py_INCREF(p);
        return n;
    }
    static Num of(py::handle h) { return of(h.ptr()); }
    // Takes over a new reference (the result of a C API call); null raises.
    static Num steal(PyObject *p) {
        if (!p) throw py::error_already_set();
        if (PyFloat_CheckExact(p) || PyLong_CheckExact(p)) {
            Num n = of(p);
            Py_DECREF(p);
            return n;
        }
        Num n;
        n.kind_ = Obj;
        n.o_ = p;
        return n;
    }

    Kind kind() const { return kind_; }
    long long i() const { return i_; }
    double f() const { return f_; }
    bool native() const { return kind_ != Obj; }
    double as_double() const { return kind_ == Int ? static_cast<double>(i_) : f_; }
    // An exact int of any size, or a finite float: a value the figures'
    // NaN guard hands back unchanged.
    bool finite_number() const {
        switch (kind_) {
            case Int: return true;
            case Float: return std::isfinite(f_);
            default: return PyLong_CheckExact(o_);
        }
    }

    // The value as a Python object (a new one for native values).
    py::object obj() const {
        PyObject *p = nullptr;
        switch (kind_) {
            case Int: p = PyLong_FromLongLong(i_); break;
            case Float: p = PyFloat_FromDouble(f_); break;
            default: return py::reinterpret_borrow<py::object>(o_);
        }
        if (!p) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(p);
    }

private:
    Kind kind_;
    union {
        long long i_;
        double f_;
        PyObject *o_;
    };
};

namespace num_detail {

enum class Op { Add, Sub, Mul, Div };

[[gnu::cold]] [[gnu::noinline]] inline Num python_op(Op op, const Num &a, const Num &b) {
    py::object x = a.obj(), y = b.obj();
    switch (op) {
        case Op::Add: return Num::steal(PyNumber_Add(x.ptr(), y.ptr()));
        case Op::Sub: return Num::steal(PyNumber_Subtract(x.ptr(), y.ptr()));
        case Op::Mul: return Num::steal(PyNumber_Multiply(x.ptr(), y.ptr()));
        case Op::Div: break;
    }
    return Num::steal(PyNumber_TrueDivide(x.ptr(), y.ptr()));
}

[[gnu::cold]] [[gnu::noinline]] inline bool python_compare(const Num &a, const Num &b, int op) {
    PyObject *r = PyObject_RichCompare(a.obj().ptr(), b.obj().ptr(), op);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}

constexpr long long kExactInt = 1LL << 53;  // ints inside this convert to double exactly
inline bool exact_in_double(long long v) { return v > -kExactInt && v < kExactInt; }

// Python's a <op> b: natively for two ints (unless the result overflows or
// the division would not be exact in doubles, which Python rounds itself)
// and wherever a float takes part, through Python otherwise.
template <Op op>
[[gnu::always_inline]] inline Num arith(const Num &a, const Num &b) {
    if (a.native() && b.native()) {
        if (a.kind() == Num::Int && b.kind() == Num::Int) {
            long long r = 0;
            if constexpr (op == Op::Add) {
                if (!__builtin_add_overflow(a.i(), b.i(), &r)) return Num::of_int(r);
            } else if constexpr (op == Op::Sub) {
                if (!__builtin_sub_overflow(a.i(), b.i(), &r)) return Num::of_int(r);
            } else if constexpr (op == Op::Mul) {
                if (!__builtin_mul_overflow(a.i(), b.i(), &r)) return Num::of_int(r);
            } else {
                if (b.i() != 0 && exact_in_double(a.i()) && exact_in_double(b.i()))
                    return Num::of_float(static_cast<double>(a.i()) / static_cast<double>(b.i()));
            }
        } else {
            double x = a.as_double(), y = b.as_double();
            if constexpr (op == Op::Add) return Num::of_float(x + y);
            if constexpr (op == Op::Sub) return Num::of_float(x - y);
            if constexpr (op == Op::Mul) return Num::of_float(x * y);
            if constexpr (op == Op::Div) {
                if (y != 0.0) return Num::of_float(x / y);  // else Python's ZeroDivisionError
            }
        }
    }
    return python_op(op, a, b);
}

}  // namespace num_detail

[[gnu::always_inline]] inline Num operator+(const Num &a, const Num &b) { return num_detail::arith<num_detail::Op::Add>(a, b); }
[[gnu::always_inline]] inline Num operator-(const Num &a, const Num &b) { return num_detail::arith<num_detail::Op::Sub>(a, b); }
[[gnu::always_inline]] inline Num operator*(const Num &a, const Num &b) { return num_detail::arith<num_detail::Op::Mul>(a, b); }
[[gnu::always_inline]] inline Num operator/(const Num &a, const Num &b) { return num_detail::arith<num_detail::Op::Div>(a, b); }

// Python's abs(a).
inline Num abs(const Num &a) {
    if (a.kind() == Num::Float) return Num::of_float(std::fabs(a.f()));
    if (a.kind() == Num::Int && a.i() != LLONG_MIN) return Num::of_int(a.i() < 0 ? -a.i() : a.i());
    return Num::steal(PyNumber_Absolute(a.obj().ptr()));
}

// Python's `a <op> b` for any rich comparison, as a C++ bool. Ints and
// floats are compared natively only where the int converts exactly, since
// Python compares them by exact value.
[[gnu::always_inline]] inline bool compare(const Num &a, const Num &b, int op) {
    auto native = [op](auto x, auto y) {
        switch (op) {
            case Py_LT: return x < y;
            case Py_LE: return x <= y;
            case Py_EQ: return x == y;
            case Py_NE: return x != y;
            case Py_GT: return x > y;
            default: return x >= y;
        }
    };
    if (a.kind() == Num::Int && b.kind() == Num::Int) return native(a.i(), b.i());
    bool exact = a.native() && b.native() &&
                 (a.kind() != Num::Int || num_detail::exact_in_double(a.i())) &&
                 (b.kind() != Num::Int || num_detail::exact_in_double(b.i()));
    if (exact) return native(a.as_double(), b.as_double());
    return num_detail::python_compare(a, b, op);
}

inline bool is_zero(const Num &a) { return compare(a, Num::of_int(0), Py_EQ); }

// a / b, NaN where b equals 0: a rate over a zero base has no value.
inline Num ratio_or_nan(const Num &a, const Num &b) {
    if (is_zero(b)) return Num::of_float(nan());
    return a / b;
}

}  // namespace quillon
