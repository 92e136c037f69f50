// Attribute access by interned name, for the records and holdings that touch
// a dozen members per fill or per bar: names are interned once, look-ups go
// straight to the C API, and fields kept in the instance dictionary are read
// and written there.
#pragma once

#include "common/pyhelp.hpp"

#include <initializer_list>
#include <unordered_map>

namespace quillon {

// A new reference or the pending Python error as an exception.
inline py::object steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// An interned string kept for the life of the process.
inline PyObject *intern(const char *name) {
    PyObject *s = PyUnicode_InternFromString(name);
    if (!s) throw py::error_already_set();
    return s;
}

// An interned name made once per call site: the cheapest form for hot paths.
#define QUILLON_NAME(text)                                          \
    ([]() -> PyObject * {                                           \
        static PyObject *quillon_interned = ::quillon::intern(text); \
        return quillon_interned;                                    \
    }())

// An interned name made once per string literal (or any string that lives
// as long as the process), for names that are not known at the call site.
inline PyObject *interned(const char *name) {
    static std::unordered_map<const char *, PyObject *> cache;
    PyObject *&slot = cache[name];
    if (!slot) slot = intern(name);
    return slot;
}

// obj.name
inline py::object get_attr(py::handle obj, PyObject *name) {
    return steal(PyObject_GetAttr(obj.ptr(), name));
}
inline py::object get_attr(py::handle obj, const char *name) {
    return get_attr(obj, interned(name));
}

// obj.name = value
inline void set_attr(py::handle obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}
inline void set_attr(py::handle obj, const char *name, py::handle value) {
    set_attr(obj, interned(name), value);
}

// obj.name(args...)
template <class... A>
py::object call_method(py::handle obj, PyObject *name, A... args) {
    PyObject *argv[] = {obj.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name, argv, 1 + sizeof...(A), nullptr));
}

// f(args...), through vectorcall (pybind11's call operator builds a tuple).
template <class... A>
py::object call_object(py::handle f, A... args) {
    PyObject *argv[] = {nullptr, py::handle(args).ptr()...};
    const size_t nargsf = sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    return steal(PyObject_Vectorcall(f.ptr(), argv + 1, nargsf, nullptr));
}

// obj.name(positional..., **keywords): the last len(kwnames) of `args` are
// the values of the keywords named by the tuple `kwnames`.
template <class... A>
py::object call_method_kw(py::handle obj, PyObject *name, PyObject *kwnames, A... args) {
    PyObject *argv[] = {obj.ptr(), py::handle(args).ptr()...};
    const size_t npos = 1 + sizeof...(A) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
    return steal(PyObject_VectorcallMethod(name, argv, npos, kwnames));
}

// A tuple of interned keyword names for call_method_kw, kept for the life of
// the process (make it once per call site).
inline PyObject *keyword_names(std::initializer_list<const char *> names) {
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!t) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (const char *n : names) PyTuple_SET_ITEM(t, i++, intern(n));
    return t;
}

// ---------------------------------------------------------------- instance fields

// The instance dictionary, or a null object where the instance has none.
inline py::object instance_dict(py::handle self) {
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) PyErr_Clear();
    return py::reinterpret_steal<py::object>(dict);
}

// A field read from `dict` (the instance dictionary of `self`, or null); a
// name not there (class attributes, properties) takes the full attribute
// look-up, errors included. Valid only for names the class defines no data
// descriptor of.
inline py::object dict_field(py::handle dict, py::handle self, PyObject *name) {
    if (dict) {
        PyObject *v = PyDict_GetItemWithError(dict.ptr(), name);
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return get_attr(self, name);
}

inline py::object field(py::handle self, PyObject *name) {
    return dict_field(instance_dict(self), self, name);
}

// Writes the field into the instance dictionary (or by attribute where there
// is none); same condition as dict_field.
inline void set_field(py::handle self, PyObject *name, py::handle value) {
    if (py::object dict = instance_dict(self)) {
        if (PyDict_SetItem(dict.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
        return;
    }
    set_attr(self, name, value);
}

}  // namespace quillon
