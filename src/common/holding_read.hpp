// What one read of a holding's figures touches, made cheap: the holding's
// fields, each looked up once per read, the names the module imported, and
// the engine environment's class method. A read is one property get or one
// method call; nothing here outlives it, except look-ups that are checked
// against what they were taken from on every use.
#pragma once

#include "common/pyhelp.hpp"
#include "common/attrs.hpp"

#include <cstdint>

namespace quillon {

// The fields of one holding as one read sees them. Each is looked up in the
// instance dictionary the first time the read asks for it; writes made
// through set() go to the dictionary and are seen by the rest of the read.
// Fields are found by their interned names, in a small open-addressed table.
class HoldingFields {
public:
    explicit HoldingFields(py::handle self) : self_(self) {}
    ~HoldingFields() {
        for (std::uint32_t left = used_; left; left &= left - 1)
            Py_DECREF(values_[__builtin_ctz(left)]);
    }
    HoldingFields(const HoldingFields &) = delete;
    HoldingFields &operator=(const HoldingFields &) = delete;

    py::handle self() const { return self_; }

    [[gnu::always_inline]] py::object get(PyObject *name) {
        unsigned i = slot(name);
        for (; used(i); i = (i + 1) % kSlots)
            if (names_[i] == name) return py::reinterpret_borrow<py::object>(values_[i]);
        return look_up(name, i);
    }

    // Where the instance has a dictionary; otherwise by attribute.
    void set(PyObject *name, py::handle value) {
        if (py::handle d = dict()) {
            if (PyDict_SetItem(d.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
        } else {
            set_attr(self_, name, value);
        }
        for (unsigned i = slot(name); used(i); i = (i + 1) % kSlots) {
            if (names_[i] == name) {
                PyObject *old = values_[i];
                values_[i] = value.inc_ref().ptr();
                Py_DECREF(old);
                return;
            }
        }
    }

private:
    static constexpr unsigned kSlots = 32;  // at most half of them used

    bool used(unsigned i) const { return used_ & (std::uint32_t{1} << i); }
    static unsigned slot(PyObject *name) {
        auto p = reinterpret_cast<std::uintptr_t>(name);
        return static_cast<unsigned>((p >> 4) ^ (p >> 10)) % kSlots;
    }

    // First look-up of a field in this read; `i` is its free slot.
    [[gnu::noinline]] py::object look_up(PyObject *name, unsigned i) {
        py::object value = dict_field(dict(), self_, name);
        if (count_ < kSlots / 2) {
            names_[i] = name;
            values_[i] = value.inc_ref().ptr();
            used_ |= std::uint32_t{1} << i;
            ++count_;
        }
        return value;
    }

    py::handle dict() {
        if (!dict_fetched_) {
            dict_ = instance_dict(self_);
            dict_fetched_ = true;
        }
        return dict_;
    }

    py::handle self_;
    py::object dict_;
    bool dict_fetched_ = false;
    unsigned count_ = 0;
    std::uint32_t used_ = 0;  // one bit per slot in use
    PyObject *names_[kSlots];
    PyObject *values_[kSlots];
};

// A name of a module's namespace, read at call time (so that a host can
// replace it): straight from the module's dictionary, which is where
// attribute access finds it too; a name not there takes attribute access.
inline py::object module_name(const ModuleScope &scope, PyObject *name) {
    py::module_ m = scope.module();
    PyObject *v = PyDict_GetItemWithError(PyModule_GetDict(m.ptr()), name);
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return scope[name];
}

// `cls.<name>()` for a class method asked on every call (the engine's
// environment singleton). Where the class is a plain type and the name is a
// classmethod over a Python function, the function is called with the class
// straight away, skipping the bound method the descriptor would build; the
// function is looked up again whenever the class or a base changes (its
// version tag), so a replaced method is seen at once. Anything else takes
// the ordinary attribute call.
class ClassMethodCall {
public:
    explicit ClassMethodCall(const char *name) : name_(intern(name)) {}

    py::object operator()(py::handle cls) {
        PyObject *c = cls.ptr();
        PyObject *argv[] = {c};
        if (Py_IS_TYPE(c, &PyType_Type)) {
            auto *type = reinterpret_cast<PyTypeObject *>(c);
            if (c != cls_ || !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ||
                type->tp_version_tag != tag_)
                resolve(type);
            if (func_) {
                py::object func = py::reinterpret_borrow<py::object>(func_);  // held through the call
                return steal(PyObject_Vectorcall(func.ptr(), argv, 1, nullptr));
            }
        }
        return steal(PyObject_VectorcallMethod(name_, argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               nullptr));
    }

private:
    void resolve(PyTypeObject *type) {
        Py_CLEAR(func_);
        Py_CLEAR(cls_);
        PyObject *descr = _PyType_Lookup(type, name_);  // borrowed; tags the type
        if (!descr || !Py_IS_TYPE(descr, &PyClassMethod_Type) ||
            !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
            return;
        PyObject *func = PyObject_GetAttrString(descr, "__func__");
        if (!func) {
            PyErr_Clear();
            return;
        }
        if (!PyFunction_Check(func)) {
            Py_DECREF(func);
            return;
        }
        func_ = func;
        cls_ = reinterpret_cast<PyObject *>(type);
        Py_INCREF(cls_);
        tag_ = type->tp_version_tag;
    }

    PyObject *name_;
    PyObject *func_ = nullptr;
    PyObject *cls_ = nullptr;
    unsigned int tag_ = 0;
};

}  // namespace quillon
