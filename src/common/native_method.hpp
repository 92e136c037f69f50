// Functions called straight through CPython's vectorcall, for hot entry points
// (per-fill, per-bar) where pybind11's dispatch costs more than the work.
// Arguments go by position or keyword, with Python's own argument errors.
#pragma once

#include "common/pyhelp.hpp"

#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

namespace quillon {

// fn(data, self, args): args holds the parameters after self, in order.
using NativeFn = py::object (*)(const void *data, py::handle self, const py::handle *args);

namespace detail {

struct NativeDef {
    PyMethodDef def;
    NativeFn fn;
    const void *data;
    std::vector<std::string> params;  // "self" first
};

constexpr const char *kNativeCapsule = nullptr;  // unnamed: no name check per call
constexpr size_t kMaxParams = 8;

inline NativeDef *native_def(PyObject *capsule) {
    return static_cast<NativeDef *>(PyCapsule_GetPointer(capsule, kNativeCapsule));
}

// Runs the call, turning a C++ exception into the pending Python error.
template <class F>
PyObject *run_native(F &&body) noexcept {
    try {
        return body().release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

[[noreturn]] inline void arg_error(const std::string &msg) { raise(PyExc_TypeError, msg); }

inline PyObject *one_arg(PyObject *capsule, PyObject *arg) {
    NativeDef *d = native_def(capsule);
    return run_native([&] { return d->fn(d->data, arg, nullptr); });
}

// Binds positional and keyword arguments to the parameter names.
inline PyObject *fast_args(PyObject *capsule, PyObject *const *args, Py_ssize_t nargsf,
                           PyObject *kwnames) {
    NativeDef *d = native_def(capsule);
    return run_native([&] {
        const std::string name = d->def.ml_name;
        const size_t nparams = d->params.size();
        const size_t npos = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
        if (npos > nparams)
            arg_error(name + "() takes " + std::to_string(nparams) + " positional argument" +
                      (nparams == 1 ? "" : "s") + " but " + std::to_string(npos) +
                      (npos == 1 ? " was" : " were") + " given");
        PyObject *bound[kMaxParams] = {nullptr};
        for (size_t i = 0; i < npos; ++i) bound[i] = args[i];
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            const char *key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
            if (!key) throw py::error_already_set();
            size_t i = 0;
            while (i < nparams && d->params[i] != key) ++i;
            if (i == nparams) arg_error(name + "() got an unexpected keyword argument '" + key + "'");
            if (bound[i]) arg_error(name + "() got multiple values for argument '" + key + "'");
            bound[i] = args[npos + k];
        }
        std::vector<std::string> missing;
        for (size_t i = 0; i < nparams; ++i)
            if (!bound[i]) missing.push_back("'" + d->params[i] + "'");
        if (!missing.empty()) {
            std::string names = missing[0];
            for (size_t i = 1; i < missing.size(); ++i)
                names += (i + 1 == missing.size() ? (missing.size() > 2 ? ", and " : " and ") : ", ") +
                         missing[i];
            arg_error(name + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                      (missing.size() == 1 ? "" : "s") + ": " + names);
        }
        py::handle handles[kMaxParams];
        for (size_t i = 1; i < nparams; ++i) handles[i - 1] = bound[i];
        return d->fn(d->data, bound[0], handles);
    });
}

inline py::object make_function(NativeDef *d, const char *name, const char *doc, int flags,
                                PyCFunction impl, const py::module_ &m) {
    d->def.ml_name = strdup(name);
    d->def.ml_meth = impl;
    d->def.ml_flags = flags;
    d->def.ml_doc = doc ? strdup(doc) : nullptr;
    // The definition lives as long as the process: functions refer to it.
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(d, kNativeCapsule, nullptr));
    if (!capsule) throw py::error_already_set();
    PyObject *f = PyCFunction_NewEx(&d->def, capsule.ptr(), m.attr("__name__").ptr());
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

}  // namespace detail

// A function of one argument (a property getter): fn(data, arg, nullptr).
inline py::object native_getter(const py::module_ &m, const char *name, const char *doc,
                                NativeFn fn, const void *data = nullptr) {
    auto *d = new detail::NativeDef{{}, fn, data, {"self"}};
    return detail::make_function(d, name, doc, METH_O,
                                 reinterpret_cast<PyCFunction>(detail::one_arg), m);
}

// A method bound to instances like a Python function: `params` names the
// parameters after self, all required.
inline py::object native_method(const py::module_ &m, const char *name, const char *doc,
                                std::initializer_list<const char *> params, NativeFn fn,
                                const void *data = nullptr) {
    auto *d = new detail::NativeDef{{}, fn, data, {"self"}};
    for (const char *p : params) d->params.emplace_back(p);
    if (d->params.size() > detail::kMaxParams) throw std::length_error("too many parameters");
    py::object f = detail::make_function(
        d, name, doc, METH_FASTCALL | METH_KEYWORDS,
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(detail::fast_args)), m);
    PyObject *bound = PyInstanceMethod_New(f.ptr());
    if (!bound) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bound);
}

}  // namespace quillon
