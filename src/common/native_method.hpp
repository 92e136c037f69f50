// Functions called straight through CPython's vectorcall, for hot entry points
// (per-fill, per-bar) where pybind11's dispatch costs more than the work.
// Arguments go by position or keyword and are bound by Signature's ArgBinder,
// so errors are Python's own; the last parameters may have defaults. A dotted
// name ("FuturesHolding.apply_trade") gives the function its last part as its
// name and the whole as the name its argument errors show, as the interpreter
// does for a method.
#pragma once

#include "common/pyhelp.hpp"
#include "common/signature.hpp"

#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace quillon {

// fn(data, self, args): args holds the parameters after self, in order.
using NativeFn = py::object (*)(const void *data, py::handle self, const py::handle *args);

namespace detail {

struct NativeDef {
    PyMethodDef def;
    NativeFn fn;
    const void *data;
    ArgBinder binder;                  // "self" first
    std::vector<py::object> defaults;  // of the last parameters
};

constexpr const char *kNativeCapsule = nullptr;  // unnamed: no name check per call
constexpr size_t kMaxParams = 16;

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
    } catch (const py::cast_error &) {
        set_unnamed_conversion_error();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

inline PyObject *one_arg(PyObject *capsule, PyObject *arg) {
    NativeDef *d = native_def(capsule);
    return run_native([&] { return d->fn(d->data, arg, nullptr); });
}

// Binds the call's arguments; with `HasSelf` the first parameter is the
// receiver and `args` holds the ones after it, else `args` holds them all.
template <bool HasSelf>
PyObject *bound_call(PyObject *capsule, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    NativeDef *d = native_def(capsule);
    return run_native([&] {
        PyObject *bound[kMaxParams];
        d->binder.bind(args, static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames, bound);
        py::handle handles[kMaxParams];
        constexpr size_t first = HasSelf ? 1 : 0;
        const size_t required = d->binder.required();
        for (size_t i = first; i < d->binder.size(); ++i)
            handles[i - first] = bound[i] ? py::handle(bound[i]) : d->defaults[i - required];
        return d->fn(d->data, HasSelf ? py::handle(bound[0]) : py::handle(), handles);
    });
}

inline PyObject *fast_args(PyObject *capsule, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return bound_call<true>(capsule, args, nargsf, kwnames);
}

inline PyObject *fast_args_plain(PyObject *capsule, PyObject *const *args, Py_ssize_t nargsf,
                                 PyObject *kwnames) {
    return bound_call<false>(capsule, args, nargsf, kwnames);
}

inline NativeDef *new_def(const char *qualname, std::vector<std::string> params, NativeFn fn,
                          const void *data, std::vector<py::object> defaults = {}) {
    if (params.size() > kMaxParams) throw std::length_error("too many parameters");
    const size_t ndefaults = defaults.size();
    return new NativeDef{{}, fn, data, ArgBinder(qualname, std::move(params), ndefaults),
                         std::move(defaults)};
}

inline py::object make_function(NativeDef *d, const char *qualname, const char *doc, int flags,
                                PyCFunction impl, const py::module_ &m) {
    const char *dot = std::strrchr(qualname, '.');
    d->def.ml_name = strdup(dot ? dot + 1 : qualname);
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

// The docstring with the signature ahead of it, so that inspect.signature and
// help() see the parameters and their defaults. A dotted name signs with its
// last part, the function's own name.
inline std::string signed_doc(const char *qualname, const std::string &params, const char *doc) {
    const char *dot = std::strrchr(qualname, '.');
    return sigtext::signed_doc(dot ? dot + 1 : qualname, params, doc);
}

template <class T>
struct PlainArity;
template <class... A>
struct PlainArity<py::object (*)(A...)> {
    static constexpr size_t value = sizeof...(A);
};

template <auto F, size_t... I>
py::object call_plain(const py::handle *args, std::index_sequence<I...>) {
    return F(py::reinterpret_borrow<py::object>(args[I])...);
}

}  // namespace detail

// The NativeFn of a plain function `py::object F(py::object...)`, one object
// per parameter.
template <auto F>
py::object plain_entry(const void *, py::handle, const py::handle *args) {
    return detail::call_plain<F>(args, std::make_index_sequence<detail::PlainArity<decltype(F)>::value>());
}

// A function of one argument (a property getter): fn(data, arg, nullptr).
inline py::object native_getter(const py::module_ &m, const char *name, const char *doc,
                                NativeFn fn, const void *data = nullptr) {
    auto *d = detail::new_def(name, {"self"}, fn, data);
    const std::string text = detail::signed_doc(name, "self, /", doc);
    return detail::make_function(d, name, text.c_str(), METH_O,
                                 reinterpret_cast<PyCFunction>(detail::one_arg), m);
}

namespace detail {

// A function whose first parameter, `receiver`, is passed to fn on its own,
// wrapped by `wrap` (instance or class method).
inline py::object receiver_function(const py::module_ &m, const char *name, const char *doc, const char *receiver,
                                    std::initializer_list<const char *> params, std::vector<py::object> defaults,
                                    NativeFn fn, const void *data, PyObject *(*wrap)(PyObject *)) {
    std::vector<std::string> names{receiver};
    for (const char *p : params) names.emplace_back(p);
    const std::string text = signed_doc(name, sigtext::param_list(names, defaults), doc);
    auto *d = new_def(name, std::move(names), fn, data, std::move(defaults));
    py::object f = make_function(d, name, text.c_str(), METH_FASTCALL | METH_KEYWORDS,
                                 reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_args)), m);
    PyObject *bound = wrap(f.ptr());
    if (!bound) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bound);
}

}  // namespace detail

// A method bound to instances like a Python function: `params` names the
// parameters after self, the last `defaults.size()` of them with defaults.
inline py::object native_method(const py::module_ &m, const char *name, const char *doc,
                                std::initializer_list<const char *> params, std::vector<py::object> defaults,
                                NativeFn fn, const void *data = nullptr) {
    return detail::receiver_function(m, name, doc, "self", params, std::move(defaults), fn, data,
                                     PyInstanceMethod_New);
}

// A module-level function: fn(data, null, args) with every parameter in
// `args`.
inline py::object native_function(const py::module_ &m, const char *name, const char *doc,
                                  std::initializer_list<const char *> params, std::vector<py::object> defaults,
                                  NativeFn fn, const void *data = nullptr) {
    std::vector<std::string> names(params.begin(), params.end());
    const std::string text = detail::signed_doc(name, sigtext::param_list(names, defaults), doc);
    auto *d = detail::new_def(name, std::move(names), fn, data, std::move(defaults));
    return detail::make_function(
        d, name, text.c_str(), METH_FASTCALL | METH_KEYWORDS,
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(detail::fast_args_plain)), m);
}

// A class method: fn(data, cls, args), `params` naming the parameters after
// cls, the last `defaults.size()` of them with defaults.
inline py::object native_classmethod(const py::module_ &m, const char *name,
                                     std::initializer_list<const char *> params,
                                     std::vector<py::object> defaults, NativeFn fn,
                                     const void *data = nullptr) {
    return detail::receiver_function(m, name, nullptr, "cls", params, std::move(defaults), fn, data,
                                     PyClassMethod_New);
}

// The same with every parameter required.
inline py::object native_method(const py::module_ &m, const char *name, const char *doc,
                                std::initializer_list<const char *> params, NativeFn fn,
                                const void *data = nullptr) {
    return native_method(m, name, doc, params, {}, fn, data);
}

}  // namespace quillon
