// Helpers shared by the engine's persisted records: class-wide id sequences
// and enumeration members stored by name.
#pragma once

#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/native_method.hpp"
#include "common/signature.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillon {

// Next value of the id sequence kept in the class attribute `name` of `cls`.
// Any ordinary failure (no sequence yet, exhausted, not an iterator) makes a
// new sequence from `make_sequence()`; only a failure of that one propagates.
inline py::object next_class_id(py::handle cls, PyObject *name, py::handle make_sequence) {
    if (PyObject *seq = PyObject_GetAttr(cls.ptr(), name)) {
        // A non-iterator would fail next() with a TypeError: an ordinary failure.
        PyObject *value = PyIter_Check(seq) ? PyIter_Next(seq) : nullptr;
        Py_DECREF(seq);
        if (value) return py::reinterpret_steal<py::object>(value);
    }
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
    py::object seq = call_object(make_sequence);
    set_attr(cls, name, seq);
    // Leaked on purpose: released after the interpreter is gone otherwise.
    static py::handle next = builtin("next").release();
    return call_object(next, seq);
}

// Python's `item in container` (falls back to iteration where there is no
// __contains__).
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A member is stored by its name, not its value.
inline py::object enum_to_str(py::handle v) { return v.attr("name"); }

inline py::object str_to_enum(py::handle enum_class, py::handle s) {
    return enum_class.attr("__members__")[s];
}

// Interned names of a record's fields, made once at module load.
template <std::size_t N>
std::array<PyObject *, N> intern_all(const char *const (&names)[N]) {
    std::array<PyObject *, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = intern(names[i]);
    return out;
}

// `__init__(self)` that sets every field of `fields` to None; runs for every
// record the engine makes, so it is called without pybind11's dispatch.
template <std::size_t N>
py::object bare_init(const py::module_ &m, const char *qualname, const std::array<PyObject *, N> &fields) {
    return native_method(m, qualname, nullptr, {}, [](const void *data, py::handle self, const py::handle *) {
        for (PyObject *f : *static_cast<const std::array<PyObject *, N> *>(data)) set_attr(self, f, Py_None);
        return py::object(py::none());
    }, &fields);
}

// Makes the bare record that a factory then fills in field by field. For the
// record class itself, as long as calling it would only run its own bare
// __init__ (no other __init__, __new__, __setattr__ or metaclass, no class
// attribute shadowing a field), the instance is made without that __init__:
// the factory overwrites every None it would set, in the same order. Any
// other class is called as usual. The check is redone whenever the class
// changes (its version tag moves).
template <std::size_t N>
class BareRecords {
public:
    void bind(py::handle cls, py::handle init, const std::array<PyObject *, N> &fields) {
        cls_ = reinterpret_cast<PyTypeObject *>(cls.ptr());
        init_ = init.ptr();
        fields_ = &fields;
    }

    py::object make(py::handle cls) {
        if (cls.ptr() == reinterpret_cast<PyObject *>(cls_) && plain())
            return steal(cls_->tp_new(cls_, empty_args(), nullptr));
        return call_object(cls);
    }

private:
    static PyObject *empty_args() {
        static PyObject *t = PyTuple_New(0);
        return t;
    }

    bool plain() {
        const bool tagged = PyType_HasFeature(cls_, Py_TPFLAGS_VALID_VERSION_TAG);
        if (tagged && cls_->tp_version_tag == checked_tag_) return true;
        if (Py_TYPE(cls_) != &PyType_Type || cls_->tp_new != PyBaseObject_Type.tp_new ||
            cls_->tp_setattro != PyObject_GenericSetAttr || cls_->tp_init == nullptr)
            return false;
        PyObject *init = _PyType_Lookup(cls_, interned("__init__"));
        if (init == nullptr || PyInstanceMethod_Check(init) == 0 || PyInstanceMethod_GET_FUNCTION(init) != init_)
            return false;
        for (PyObject *f : *fields_)
            if (_PyType_Lookup(cls_, f) != nullptr) return false;
        if (PyType_HasFeature(cls_, Py_TPFLAGS_VALID_VERSION_TAG)) checked_tag_ = cls_->tp_version_tag;
        return true;
    }

    PyTypeObject *cls_ = nullptr;
    PyObject *init_ = nullptr;
    const std::array<PyObject *, N> *fields_ = nullptr;
    unsigned int checked_tag_ = 0;  // 0 is no valid tag
};

// A read-only property returning one field as stored, its getter called
// without pybind11's dispatch; `field` must be interned and live for ever.
inline py::object field_property(const py::module_ &m, const char *name, PyObject *field,
                                 const char *doc = nullptr) {
    py::object fget = native_getter(m, name, nullptr, [](const void *data, py::handle self, const py::handle *) {
        return get_attr(self, static_cast<PyObject *>(const_cast<void *>(data)));
    }, field);
    return builtin("property")(fget, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
}

// The static `_enum_to_str(v)` and `_str_to_enum(enum_class, s)` of a record.
inline void def_enum_codecs(PyClass &cls, const std::string &owner) {
    cls.def_staticmethod("_enum_to_str", with_signature<1>({owner + "._enum_to_str", {"v"}},
                                                           [](py::object v) { return enum_to_str(v); }));
    cls.def_staticmethod("_str_to_enum",
                         with_signature<2>({owner + "._str_to_enum", {"enum_class", "s"}},
                                           [](py::object enum_class, py::object s) {
                                               return str_to_enum(enum_class, s);
                                           }));
}

}  // namespace quillon
