// Lots of a holding: (price, quantity) pairs kept in plain Python lists that
// the holding hands out by identity. A side keeps carried lots and today's
// lots, newest first; closes consume the oldest first. Every step keeps
// Python's semantics: its number types, its unpacking errors, and plain
// method calls on a list-like object that is not a list.
#pragma once

#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/py_number.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace quillon {
namespace lots {

struct Lot {
    py::object price;
    py::object quantity;
};

// `price, quantity = item`, failing as Python does for anything not a pair.
inline Lot unpack(py::handle item) {
    PyObject *o = item.ptr();
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        if (n != 2) raise_unpack_count(2, static_cast<std::size_t>(n));
        PyObject **items = PySequence_Fast_ITEMS(o);
        return {py::reinterpret_borrow<py::object>(items[0]),
                py::reinterpret_borrow<py::object>(items[1])};
    }
    PyObject *it = PyObject_GetIter(o);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(o)->tp_iter == nullptr &&
            !PySequence_Check(o)) {
            PyErr_Clear();
            raise(PyExc_TypeError,
                  std::string("cannot unpack non-iterable ") + Py_TYPE(o)->tp_name + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object parts[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject *next = PyIter_Next(it);
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise_unpack_count(2, static_cast<std::size_t>(i));
        }
        parts[i] = py::reinterpret_steal<py::object>(next);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        raise_unpack_count(2, 3);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {parts[0], parts[1]};
}

// A lot the holding makes itself: a tuple.
inline py::object make_lot(py::handle price, py::handle quantity) {
    return py::make_tuple(price, quantity);
}

// [(price, quantity)]: the single carried lot of a side after a roll.
inline py::list single(py::handle price, py::handle quantity) {
    py::list out;
    out.append(make_lot(price, quantity));
    return out;
}

// ---------------------------------------------------------------- list steps

inline bool is_empty(py::handle lots) {
    if (PyList_CheckExact(lots.ptr())) return PyList_GET_SIZE(lots.ptr()) == 0;
    return !truthy(lots);
}

inline py::object last(py::handle lots) {
    if (PyList_CheckExact(lots.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(lots.ptr());
        if (n > 0) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lots.ptr(), n - 1));
    }
    return steal(PySequence_GetItem(lots.ptr(), -1));
}

inline void drop_last(py::handle lots) {
    if (PyList_CheckExact(lots.ptr())) {
        if (PyList_SetSlice(lots.ptr(), PyList_GET_SIZE(lots.ptr()) - 1, PY_SSIZE_T_MAX,
                            nullptr) < 0)
            throw py::error_already_set();
        return;
    }
    lots.attr("pop")();
}

inline void append(py::handle lots, py::handle lot) {
    if (PyList_CheckExact(lots.ptr())) {
        if (PyList_Append(lots.ptr(), lot.ptr()) < 0) throw py::error_already_set();
        return;
    }
    lots.attr("append")(lot);
}

// Newest first: an entry (a lot, a history entry) goes in front.
inline void push_front(py::handle entries, py::handle entry) {
    if (PyList_CheckExact(entries.ptr())) {
        if (PyList_Insert(entries.ptr(), 0, entry.ptr()) < 0) throw py::error_already_set();
        return;
    }
    entries.attr("insert")(0, entry);
}

// Opening fills put the newest lot in front.
inline void push_newest(py::handle lots, py::handle price, py::handle quantity) {
    push_front(lots, make_lot(price, quantity));
}

// A new list: the lots of `first` followed by those of `second`.
inline py::list chain(py::handle first, py::handle second) {
    PyObject *head = PySequence_List(first.ptr());
    if (!head) throw py::error_already_set();
    py::list out = py::reinterpret_steal<py::list>(head);
    py::object rest = steal(PySequence_List(second.ptr()));
    if (PyList_SetSlice(out.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, rest.ptr()) < 0)
        throw py::error_already_set();
    return out;
}

// ---------------------------------------------------------------- sums

// A lot read as numbers: `price, quantity = item`.
struct LotNums {
    Num price;
    Num quantity;
};

inline LotNums unpack_nums(py::handle item) {
    PyObject *o = item.ptr();
    if ((PyTuple_CheckExact(o) || PyList_CheckExact(o)) && PySequence_Fast_GET_SIZE(o) == 2) {
        PyObject **items = PySequence_Fast_ITEMS(o);
        return {Num::of(items[0]), Num::of(items[1])};
    }
    Lot lot = unpack(item);
    return {Num::of(lot.price), Num::of(lot.quantity)};
}

// f(lot) for each lot, first to last. A list is walked by index, re-reading
// its size, as a list iterator does.
template <class F>
void for_each_lot(py::handle lots, F &&f) {
    PyObject *list = lots.ptr();
    if (PyList_CheckExact(list)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject *lot = PyList_GET_ITEM(list, i);
            if ((PyTuple_CheckExact(lot) || PyList_CheckExact(lot)) &&
                PySequence_Fast_GET_SIZE(lot) == 2) {
                // Both numbers are read before any Python code can run.
                PyObject **items = PySequence_Fast_ITEMS(lot);
                f(LotNums{Num::of(items[0]), Num::of(items[1])});
                continue;
            }
            f(unpack_nums(py::reinterpret_borrow<py::object>(lot)));
        }
        return;
    }
    for (py::handle item : lots) f(unpack_nums(item));
}

namespace detail {

// The common case in one pass that runs no Python code: a list of tuple or
// list pairs whose quantities are ints or floats. Python's result type and
// rounding: ints add exactly, and from the first float on the total is a
// float. False (and nothing done) for anything else.
inline bool quantity_sum_exact(PyObject *lots, Num &out) {
    if (!PyList_CheckExact(lots)) return false;
    long long int_total = 0;
    double float_total = 0.0;
    bool is_float = false;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(lots); i < n; ++i) {
        PyObject *lot = PyList_GET_ITEM(lots, i);
        if (!(PyTuple_CheckExact(lot) || PyList_CheckExact(lot)) ||
            PySequence_Fast_GET_SIZE(lot) != 2)
            return false;
        PyObject *q = PySequence_Fast_ITEMS(lot)[1];
        long long v;
        if (PyFloat_CheckExact(q)) {
            if (!is_float) float_total = static_cast<double>(int_total), is_float = true;
            float_total += PyFloat_AS_DOUBLE(q);
        } else if (PyLong_CheckExact(q) && int_value(q, v)) {
            if (is_float)
                float_total += static_cast<double>(v);
            else if (__builtin_add_overflow(int_total, v, &int_total))
                return false;
        } else {
            return false;
        }
    }
    out = is_float ? Num::of_float(float_total) : Num::of_int(int_total);
    return true;
}

}  // namespace detail

// sum(quantity for price, quantity in lots), starting from the integer 0.
inline Num quantity_sum(py::handle lots) {
    Num total;
    if (detail::quantity_sum_exact(lots.ptr(), total)) return total;
    for_each_lot(lots, [&total](const LotNums &lot) { total = total + lot.quantity; });
    return total;
}

// total + sum(price * quantity * factor() for price, quantity in lots), with
// `*price` in place of each lot's own price when given. factor() is asked
// once, after the first lot is unpacked, so an empty list asks nothing.
// A float price times a native quantity and factor is done in doubles, as
// Python does it (each int turned into a double, left to right); the rest
// goes through Num, which keeps Python's results in every case.
template <class Factor>
Num value_sum(py::handle lots, Factor &&factor, Num total, const Num *price = nullptr) {
    Num f;
    bool asked = false;
    auto add = [&](const Num &p, const Num &q) {
        if (!asked) {
            f = factor();
            asked = true;
        }
        if (p.kind() == Num::Float && q.native() && f.native() && total.native()) {
            total = Num::of_float(total.as_double() + p.f() * q.as_double() * f.as_double());
            return;
        }
        total = total + p * q * f;
    };
    for_each_lot(lots, [&](const LotNums &lot) { add(price ? *price : lot.price, lot.quantity); });
    return total;
}

// ---------------------------------------------------------------- consuming

// What one step took from a lot.
struct Taken {
    py::object price;
    Num consumed;
};

// One step on today's list: take what `left` still needs from its oldest
// (last) lot; a remainder goes back at the end, where it stays the oldest,
// and `left` becomes the integer 0. The lot is unpacked before it is
// removed, so a malformed lot stays put.
inline Taken take_oldest(py::handle today, Num &left) {
    Lot lot = unpack(last(today));
    drop_last(today);
    Num quantity = Num::of(lot.quantity);
    if (compare(quantity, left, Py_GT)) {
        append(today, make_lot(lot.price, (quantity - left).obj()));
        Taken taken{lot.price, left};
        left = Num();
        return taken;
    }
    left = left - quantity;
    return {lot.price, quantity};
}

// One step on the carried list: take from its last lot. When the lot is only
// partly used, the field gets a new list (`replacement`) holding the other
// carried lots and the remainder of this one.
inline Taken take_carried(py::handle old, Num &left, py::object &replacement) {
    Lot lot = unpack(last(old));
    drop_last(old);
    Num quantity = Num::of(lot.quantity), consumed;
    if (compare(quantity, left, Py_GT)) {
        consumed = left;
        py::list rest = chain(old, py::list());
        rest.append(make_lot(lot.price, (quantity - left).obj()));
        replacement = rest;
    } else {
        consumed = quantity;
    }
    left = left - consumed;
    return {lot.price, consumed};
}

// ---------------------------------------------------------------- mappings

// One persisted field: its key in the state mapping and its attribute name.
struct FieldKey {
    const char *key;
    const char *field;
};

// Adds the fields themselves (no copies) to `state`, in the order given.
inline void add_state(py::dict &state, py::handle self, std::initializer_list<FieldKey> fields) {
    for (const FieldKey &f : fields) state[f.key] = self.attr(f.field);
}

// A new mapping of the fields themselves (no copies), in the order given.
inline py::dict state_of(py::handle self, std::initializer_list<FieldKey> fields) {
    py::dict state;
    add_state(state, self, fields);
    return state;
}

// Assigns each field from its key by item access, in order; a missing key
// raises the mapping's own KeyError and leaves the earlier fields assigned.
inline void restore(py::handle self, py::handle state, std::initializer_list<FieldKey> fields) {
    for (const FieldKey &f : fields) self.attr(f.field) = state[py::str(f.key)];
}

// All fields or none: every key is read, in order, before the first field
// is assigned, so a missing key raises the mapping's KeyError and changes
// nothing.
inline void restore_all(py::handle self, py::handle state, std::initializer_list<FieldKey> fields) {
    std::vector<py::object> values;
    values.reserve(fields.size());
    for (const FieldKey &f : fields) values.push_back(state[py::str(f.key)]);
    auto value = values.begin();
    for (const FieldKey &f : fields) self.attr(f.field) = *value++;
}

// Assigns the field only when the key is in the mapping.
inline void restore_if_present(py::handle self, py::handle state, const FieldKey &f) {
    py::str key(f.key);
    int has = PySequence_Contains(state.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    if (has) self.attr(f.field) = state[key];
}

// ---------------------------------------------------------------- display rows

// A display row: a new mapping with its keys in the order given.
inline py::dict row(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict out;
    for (const auto &kv : items) out[kv.first] = kv.second;
    return out;
}

// A new list of the rows whose `key` compares with the integer 0 by `op`
// (a rich comparison: Py_GT, Py_NE, ...), in the order given.
inline py::list rows_compared_to_zero(std::initializer_list<py::dict> rows, const char *key, int op) {
    py::list out;
    py::int_ zero(0);
    for (const py::dict &r : rows) {
        int keep = PyObject_RichCompareBool(py::object(r[key]).ptr(), zero.ptr(), op);
        if (keep < 0) throw py::error_already_set();
        if (keep) out.append(r);
    }
    return out;
}

// A new list of the rows whose `key` is above the integer 0.
inline py::list rows_with_positive(std::initializer_list<py::dict> rows, const char *key) {
    return rows_compared_to_zero(rows, key, Py_GT);
}

// A new list of the rows whose `key` is not equal to the integer 0.
inline py::list rows_with_nonzero(std::initializer_list<py::dict> rows, const char *key) {
    return rows_compared_to_zero(rows, key, Py_NE);
}

}  // namespace lots
}  // namespace quillon
