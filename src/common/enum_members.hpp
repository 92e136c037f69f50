// Equality of enumeration members on hot paths. The engine's members compare
// with ours by a Python-level __eq__ that would run on every fill; members are
// singletons whose equality never changes, so the answer for a pair of them
// is kept (with the members themselves, so an address is never reused).
#pragma once

#include "common/pyhelp.hpp"

#include <vector>

namespace quillon {

// Python's `a == b` as a C++ bool.
inline bool py_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool is_enum_member(PyObject *o) {
    static PyObject *enum_meta = nullptr;
    kept_attr(enum_meta, "enum", "EnumMeta");
    return PyObject_TypeCheck(reinterpret_cast<PyObject *>(Py_TYPE(o)),
                              reinterpret_cast<PyTypeObject *>(enum_meta));
}

// `a == b`; for two enumeration members asked once per pair.
inline bool members_equal(py::handle a, py::handle b) {
    struct Known {
        PyObject *a, *b;
        bool equal;
    };
    static std::vector<Known> known;
    if (a.ptr() == b.ptr()) return true;
    bool members = is_enum_member(a.ptr()) && is_enum_member(b.ptr());
    if (members)
        for (const Known &k : known)
            if (k.a == a.ptr() && k.b == b.ptr()) return k.equal;
    bool result = py_equal(a, b);
    if (members && known.size() < 256) known.push_back({a.inc_ref().ptr(), b.inc_ref().ptr(), result});
    return result;
}

}  // namespace quillon

namespace quillon {

// `enumeration.name`: a member, or any attribute, of an enumeration. An
// enumeration's members cannot be reassigned or deleted, so a member once
// found is kept for that enumeration object (held, so its address is never
// reused); a different object under the same name is looked up afresh.
// Anything that is not an enumeration takes the ordinary attribute look-up.
inline py::object enum_attr(py::handle enumeration, PyObject *name) {
    struct Known {
        PyObject *enumeration, *name, *member;
    };
    static std::vector<Known> known;
    PyObject *e = enumeration.ptr();
    for (const Known &k : known)
        if (k.enumeration == e && k.name == name) return py::reinterpret_borrow<py::object>(k.member);
    PyObject *member = PyObject_GetAttr(e, name);
    if (!member) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(member);
    if (is_enum_member(member) && reinterpret_cast<PyObject *>(Py_TYPE(member)) == e &&
        known.size() < 64)
        known.push_back({enumeration.inc_ref().ptr(), name, result.inc_ref().ptr()});
    return result;
}

}  // namespace quillon
