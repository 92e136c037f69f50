// Shared helpers for deliverables that behave like Python modules: classes with
// Python bases, properties, enumerations, call-time look-ups and Python's own
// error and number semantics. Include this first in every module.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace quillon {

inline py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

inline py::object import_attr(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

// A module's attribute kept for the process in `slot` (a static set to null),
// looked up on first use under the GIL. Not a static's initialiser: the import
// can let go of the GIL, and a thread waiting on the static's guard with the
// GIL held would never let it finish.
inline PyObject *kept_attr(PyObject *&slot, const char *module, const char *name) {
    if (!slot) {
        PyObject *got = import_attr(module, name).release().ptr();
        if (slot) Py_DECREF(got);  // another thread set it while the import ran
        else slot = got;
    }
    return slot;
}

// ---------------------------------------------------------------- errors

// Raise `exc_type(args...)` as a Python exception. Raised as the type the
// call built: OSError(errno, ...) makes its subclass (FileNotFoundError, ...).
template <class... Args>
[[noreturn]] void raise(py::handle exc_type, Args &&...args) {
    py::object exc = py::reinterpret_borrow<py::object>(exc_type)(std::forward<Args>(args)...);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// Python's error for `a, b, ... = value` when `value` yields `got` items
// where `expected` are wanted (any `got` above `expected` reads the same).
[[noreturn]] inline void raise_unpack_count(std::size_t expected, std::size_t got) {
    if (got > expected)
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(expected) + ")");
    raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(expected) +
                                ", got " + std::to_string(got) + ")");
}

// `raise` inside a caller's except block: re-raise what the caller handles,
// or RuntimeError as Python does when nothing is being handled.
[[noreturn]] inline void reraise_handled() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_GetExcInfo(&type, &value, &tb);
    if (value == nullptr || value == Py_None) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        PyErr_SetString(PyExc_RuntimeError, "No active exception to reraise");
        throw py::error_already_set();
    }
    PyErr_Restore(type, value, tb);
    throw py::error_already_set();
}

// Writes `text` to an open file object and closes it, also when writing fails.
inline void write_and_close(const py::object &file, py::handle text) {
    try {
        file.attr("write")(text);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

// ---------------------------------------------------------------- module scope

// The module's own namespace. Names imported at load are looked up here at
// call time, so that tests and hosts can replace them on the module.
class ModuleScope {
public:
    void bind(const py::module_ &m) {
        mod_ = m.ptr();
        Py_INCREF(mod_);  // lives as long as the process
    }
    py::module_ module() const { return py::reinterpret_borrow<py::module_>(mod_); }
    py::object operator[](const char *name) const { return module().attr(name); }
    // By an interned name, for hot paths.
    py::object operator[](PyObject *name) const {
        PyObject *v = PyObject_GetAttr(mod_, name);
        if (!v) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(v);
    }
    // `from <module> import a, b, ...`, stored on this module.
    void import_names(const char *from, std::initializer_list<const char *> names) const {
        py::module_ src = py::module_::import(from);
        for (const char *n : names) module().attr(n) = src.attr(n);
    }
    // `import a.b as c`
    void import_module(const char *path, const char *as) const {
        module().attr(as) = py::module_::import(path);
    }
    // `from .<relative> import a, b, ...`, relative to this module's package.
    void import_relative(const char *relative, std::initializer_list<const char *> names) const {
        py::object package = py::str(module().attr("__name__")).attr("rpartition")(".")[py::int_(0)];
        py::object src = py::module_::import("importlib").attr("import_module")(relative, package);
        for (const char *n : names) module().attr(n) = src.attr(n);
    }

private:
    PyObject *mod_ = nullptr;
};

// ---------------------------------------------------------------- classes

// A Python-level class made through its metaclass, as a `class` statement
// would (metaclass resolution, __prepare__, __init_subclass__). Members given
// before `create()` are part of the class body; later ones are set on the
// finished class.
class PyClass {
public:
    PyClass(const py::module_ &m, const char *name, py::tuple bases = py::tuple(),
            const char *doc = nullptr)
        : module_(m), name_(name), bases_(std::move(bases)) {
        body_["__module__"] = m.attr("__name__");
        body_["__qualname__"] = name;
        body_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    }

    // Class attribute or any prepared Python object.
    PyClass &attr(const char *name, py::object value) {
        put(name, std::move(value));
        return *this;
    }

    // Instance method: `f(py::object self, ...)`.
    template <class F, class... Extra>
    PyClass &def(const char *name, F &&f, const Extra &...extra) {
        put(name, method(name, std::forward<F>(f), extra...));
        return *this;
    }

    // __init__ is a name pybind11 reserves for its own classes: build the
    // function under another name and store it under the real one.
    template <class F, class... Extra>
    PyClass &def_init(F &&f, const Extra &...extra) {
        put("__init__", method("__pyinit__", std::forward<F>(f), extra...));
        return *this;
    }

    // Class method: `f(py::object cls, ...)`.
    template <class F, class... Extra>
    PyClass &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        put(name, builtin("classmethod")(method(name, std::forward<F>(f), extra...)));
        return *this;
    }

    template <class F, class... Extra>
    PyClass &def_staticmethod(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
        put(name, builtin("staticmethod")(cf));
        return *this;
    }

    // Read-only property: `getter(py::object self)`.
    template <class G>
    PyClass &def_property(const char *name, G &&getter, const char *doc = nullptr) {
        py::cpp_function fget(std::forward<G>(getter), py::name(name));
        put(name, builtin("property")(fget, py::none(), py::none(), doc_obj(doc)));
        return *this;
    }

    // Property with a setter: `setter(py::object self, py::object value)`.
    template <class G, class S>
    PyClass &def_property(const char *name, G &&getter, S &&setter, const char *doc = nullptr) {
        py::cpp_function fget(std::forward<G>(getter), py::name(name));
        py::cpp_function fset(std::forward<S>(setter), py::name(name));
        put(name, builtin("property")(fget, fset, py::none(), doc_obj(doc)));
        return *this;
    }

    // Make the class from the body gathered so far; returns it.
    py::object create(py::dict kwds = py::dict()) {
        if (cls_) return cls_;
        py::dict body = body_;
        py::cpp_function fill([body](py::object ns) {
            for (auto item : body) ns[item.first] = item.second;
        });
        cls_ = py::module_::import("types").attr("new_class")(name_, bases_, kwds, fill);
        return cls_;
    }

    // Create (when needed) and publish the class on its module.
    py::object finish(py::dict kwds = py::dict()) {
        create(std::move(kwds));
        module_.attr(name_.c_str()) = cls_;
        return cls_;
    }

    py::object cls() const { return cls_; }

private:
    template <class F, class... Extra>
    py::object method(const char *name, F &&f, const Extra &...extra) {
        // The instance-method wrapper binds `self`; its scope only names it.
        py::handle scope = cls_ ? cls_ : py::handle(Py_None);
        return py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(scope),
                                extra...);
    }
    void put(const char *name, py::object value) {
        if (cls_)
            py::setattr(cls_, name, value);
        else
            body_[name] = std::move(value);
    }
    static py::object doc_obj(const char *doc) {
        return doc ? py::object(py::str(doc)) : py::object(py::none());
    }

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict body_;
    py::object cls_;
};

// ---------------------------------------------------------------- enumerations

// An enumeration made with the functional API of `base` (enum.Enum, or an
// engine enumeration base), so that its members are real enum members.
inline py::object make_enum(const py::module_ &m, py::handle base, const char *name,
                            const std::vector<std::pair<std::string, py::object>> &members) {
    py::list items;
    for (const auto &kv : members) items.append(py::make_tuple(kv.first, kv.second));
    py::object e = py::reinterpret_borrow<py::object>(base)(
        name, items, "module"_a = m.attr("__name__"), "qualname"_a = name);
    m.attr(name) = e;
    return e;
}

// ---------------------------------------------------------------- numbers

// Python's NaN test for any value: a number that is not equal to itself.
inline bool is_nan(py::handle v) {
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    return v.not_equal(v);
}

inline double nan() { return std::nan(""); }

// Python's `bool(v)`.
inline bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Python's `round(x, ndigits)` (banker's rounding on the binary value).
inline py::object py_round(py::handle x, int ndigits) { return builtin("round")(x, ndigits); }

}  // namespace quillon

#include "common/arguments.hpp"
#include "common/module_entry.hpp"
