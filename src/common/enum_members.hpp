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
    static PyObject *enum_meta = import_attr("enum", "EnumMeta").release().ptr();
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
