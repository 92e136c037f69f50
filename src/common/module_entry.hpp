// Module entry points. A load that fails raises the error that stopped it (a
// TypeError from a settings value, a YAML error, ...), not a wrapping
// ImportError. When the load succeeds every compiled function of the module
// and of its classes gets a text signature ("name(a, b=1)\n--\n\n" ahead of
// its docstring), so inspect.signature and help() show its parameters.
#pragma once

#include <pybind11/pybind11.h>

#include "common/arguments.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillon {
namespace sigtext {

namespace py = pybind11;

// A default as text that inspect reads back: its repr when that is a literal,
// else "..." (inspect shows Ellipsis) since inspect evaluates nothing else.
inline std::string default_text(py::handle value) {
    if (PyFloat_Check(value.ptr()) && std::isinf(PyFloat_AS_DOUBLE(value.ptr())))
        return PyFloat_AS_DOUBLE(value.ptr()) > 0 ? "1e999" : "-1e999";
    std::string text = py::repr(value).cast<std::string>();
    try {
        py::module_::import("ast").attr("literal_eval")(text);
        return text;
    } catch (py::error_already_set &) {
        return "...";
    }
}

// "a, b=1": the last `defaults.size()` names have defaults.
inline std::string param_list(const std::vector<std::string> &names, const std::vector<py::object> &defaults) {
    std::string text;
    const size_t first_default = names.size() - defaults.size();
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) text += ", ";
        text += names[i];
        if (i >= first_default) text += "=" + default_text(defaults[i - first_default]);
    }
    return text;
}

inline bool has_text_signature(const char *name, const char *doc) {
    if (!doc) return false;
    const size_t n = std::strlen(name);
    return std::strncmp(doc, name, n) == 0 && doc[n] == '(' && std::strstr(doc, ")\n--\n\n");
}

// A docstring that starts with the signature, the given text after it.
inline std::string signed_doc(const char *name, const std::string &params, const char *doc) {
    std::string text = std::string(name) + "(" + params + ")\n--\n\n";
    if (doc) text += doc;
    return text;
}

// Parameter lists of (*args, **kwargs) bindings that bind by name themselves,
// noted by qualified name while a module loads and applied when it is done.
using Pending = std::unordered_map<std::string, std::string>;
inline Pending *&pending() {
    static Pending *current = nullptr;
    return current;
}
inline void note(const std::string &qualname, const std::string &params, bool replace = false) {
    Pending *p = pending();
    if (!p) return;
    if (replace)
        (*p)[qualname] = params;
    else
        p->emplace(qualname, params);
}

}  // namespace sigtext

// The parameters of a binding that takes (*args, **kwargs) and binds them
// itself, as text ("self, /, *fields"); `qualname` as the class body names it
// ("StrQuery.filter"). Call while the module loads.
inline void note_signature(const std::string &qualname, const std::string &params) {
    sigtext::note(qualname, params, true);
}

namespace sigtext {

// What a property accessor takes when its binding names nothing.
enum class Role { Plain, Getter, Setter };

// The name CPython gives the operand of a special method taking one or two.
inline const char *operand_name(const char *method, size_t index) {
    static const char *const keyed[] = {"__getitem__", "__setitem__", "__delitem__", "__contains__"};
    for (const char *k : keyed)
        if (std::strcmp(method, k) == 0) return index == 0 ? "key" : "value";
    const size_t n = std::strlen(method);
    if (index == 0 && n > 4 && method[0] == '_' && method[1] == '_' && method[n - 1] == '_') return "value";
    return nullptr;
}

inline std::string record_params(const py::detail::function_record &rec, const char *name, Role role) {
    const size_t named = rec.nargs - rec.has_args - rec.has_kwargs;
    std::vector<std::string> parts;
    if (rec.args.size() < named || (named == 0 && rec.has_args)) {
        // No names given: positional only, named as Python names them. The
        // receiver of a method taking (*args) comes in its first item.
        const bool is_new = std::strcmp(name, "__new__") == 0;
        const bool receiver = rec.is_method || role != Role::Plain || is_new;
        if (named == 0 && receiver) parts.emplace_back(is_new ? "cls" : "self");
        for (size_t i = 0; i < named; ++i) {
            const size_t operand = i - (receiver ? 1 : 0);
            if (i == 0 && receiver) {
                parts.emplace_back(is_new ? "cls" : "self");
            } else if (role == Role::Setter) {
                parts.emplace_back("value");
            } else if (const char *op = operand_name(name, operand)) {
                parts.emplace_back(op);
            } else {
                parts.push_back("arg" + std::to_string(operand));
            }
        }
        if (!parts.empty()) parts.emplace_back("/");
    } else {
        for (size_t i = 0; i < named; ++i) {
            if (i == rec.nargs_pos) parts.emplace_back(rec.has_args ? "*args" : "*");
            const py::detail::argument_record &a = rec.args[i];
            std::string p = a.name ? a.name : "arg" + std::to_string(i);
            if (a.value) p += "=" + default_text(a.value);
            parts.push_back(std::move(p));
            if (rec.nargs_pos_only > 0 && i + 1 == rec.nargs_pos_only) parts.emplace_back("/");
        }
    }
    if (rec.has_args && rec.nargs_pos >= named) parts.emplace_back("*args");
    if (rec.has_kwargs) parts.emplace_back("**kwargs");
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
    return text;
}

// pybind11's call entry, which tells its functions from others.
struct Dispatch : py::cpp_function {
    static PyCFunction entry() { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatcher)); }
};

// Gives a pybind11 function its text signature; others are left as they are.
inline void sign(py::handle f, const std::string &qualname, const Pending &noted, Role role = Role::Plain) {
    if (!f || !PyCFunction_Check(f.ptr())) return;
    PyMethodDef *def = reinterpret_cast<PyCFunctionObject *>(f.ptr())->m_ml;
    if (def->ml_meth != Dispatch::entry() || has_text_signature(def->ml_name, def->ml_doc)) return;
    PyObject *self = PyCFunction_GET_SELF(f.ptr());
    if (!self || !PyCapsule_CheckExact(self)) return;
    auto *rec = static_cast<py::detail::function_record *>(PyCapsule_GetPointer(self, PyCapsule_GetName(self)));
    if (!rec || rec->next) return;  // overloads keep pybind11's own text
    std::string params;
    auto it = noted.find(qualname);
    if ((rec->has_args || rec->has_kwargs) && rec->args.empty() && it != noted.end())
        params = it->second;
    else
        params = record_params(*rec, def->ml_name, role);
    std::string doc = signed_doc(def->ml_name, params, def->ml_doc);
    char *old = const_cast<char *>(def->ml_doc);
    def->ml_doc = strdup(doc.c_str());
    std::free(old);  // pybind11 allocated it the same way
}

inline void sign_member(py::handle v, const std::string &qualname, const Pending &noted) {
    PyObject *o = v.ptr();
    if (PyInstanceMethod_Check(o)) {
        sign(PyInstanceMethod_GET_FUNCTION(o), qualname, noted);
    } else if (PyObject_TypeCheck(o, &PyClassMethod_Type) || PyObject_TypeCheck(o, &PyStaticMethod_Type)) {
        sign_member(v.attr("__func__"), qualname, noted);
    } else if (PyObject_TypeCheck(o, &PyProperty_Type)) {
        sign(v.attr("fget"), qualname, noted, Role::Getter);
        sign(v.attr("fset"), qualname, noted, Role::Setter);
        sign(v.attr("fdel"), qualname, noted, Role::Getter);
    } else {
        sign(v, qualname, noted);
    }
}

// A plain dict copy of a namespace (a class's is a read-only proxy), so that
// signing never iterates a mapping that changes.
inline py::dict copy_of(const py::object &mapping) {
    PyObject *d = PyDict_New();
    if (!d || PyDict_Update(d, mapping.ptr()) < 0) {
        Py_XDECREF(d);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::dict>(d);
}

inline void sign_class(py::handle cls, const py::str &module_name, const Pending &noted,
                       std::unordered_set<PyObject *> &seen) {
    if (!seen.insert(cls.ptr()).second) return;
    const std::string qualname = py::str(cls.attr("__qualname__"));
    py::dict members = copy_of(cls.attr("__dict__"));
    for (auto item : members) {
        py::handle v = item.second;
        if (PyType_Check(v.ptr())) {
            if (py::hasattr(v, "__module__") && py::object(v.attr("__module__")).equal(module_name))
                sign_class(v, module_name, noted, seen);
            continue;
        }
        sign_member(v, qualname + "." + py::str(item.first).cast<std::string>(), noted);
    }
}

// A decorated function of the module is a wrapper (a function dressed by
// functools.wraps, or an instance of a callable class): inspect reads the
// signature of what its `__wrapped__` chain ends in, so the compiled bodies
// along it are signed too. Read from each object's own dict: no __getattr__
// runs while a module loads.
inline void sign_wrapped(py::handle v, const std::string &qualname, const Pending &noted) {
    PyObject *o = v.ptr();
    for (int depth = 0; depth < 16 && Py_TYPE(o)->tp_dictoffset != 0 && !PyModule_Check(o); ++depth) {
        PyObject *dict = PyObject_GenericGetDict(o, nullptr);
        if (!dict) {
            PyErr_Clear();
            return;
        }
        PyObject *wrapped = PyDict_GetItemString(dict, "__wrapped__");
        Py_DECREF(dict);  // the module's value keeps its dict, and the dict the value
        if (!wrapped) return;
        sign(wrapped, qualname, noted);
        o = wrapped;
    }
}

inline void sign_module(const py::module_ &m, const Pending &noted) {
    const py::str name = m.attr("__name__");
    std::unordered_set<PyObject *> seen;
    py::dict members = copy_of(m.attr("__dict__"));
    for (auto item : members) {
        py::handle v = item.second;
        if (PyType_Check(v.ptr())) {
            if (py::hasattr(v, "__module__") && py::object(v.attr("__module__")).equal(name))
                sign_class(v, name, noted, seen);
        } else {
            sign_member(v, py::str(item.first), noted);
            sign_wrapped(v, py::str(item.first), noted);
        }
    }
}

// Notes parameter lists for as long as a module loads.
class Collect {
public:
    Collect() : outer_(pending()) { pending() = &noted_; }
    ~Collect() { pending() = outer_; }
    const Pending &noted() const { return noted_; }

private:
    Pending noted_;
    Pending *outer_;
};

}  // namespace sigtext

// Runs a module's body; on failure leaves the error that stopped it pending.
inline PyObject *load_module(pybind11::module_ &m, void (*body)(pybind11::module_ &)) noexcept {
    try {
        pybind11::options options;
        options.disable_function_signatures();  // docstrings stay as given
        pybind11::register_local_exception_translator([](std::exception_ptr p) {
            try {
                if (p) std::rethrow_exception(p);
            } catch (const pybind11::cast_error &) {
                set_unnamed_conversion_error();
            }
        });
        sigtext::Collect collect;
        body(m);
        sigtext::sign_module(m, collect.noted());
        return m.ptr();
    } catch (pybind11::error_already_set &e) {
        e.restore();
    } catch (...) {
        // C++ errors become Python ones as in any pybind11 call.
        namespace d = pybind11::detail;
        if (!d::apply_exception_translators(d::get_local_internals().registered_exception_translators) &&
            !d::apply_exception_translators(d::get_internals().registered_exception_translators))
            PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
    }
    return nullptr;
}

}  // namespace quillon

// Module entry that keeps docstrings as given (the text signature aside) and
// lets load errors through unchanged.
#define QUILLON_MODULE(name, m)                                                                     \
    static ::pybind11::module_::module_def quillon_module_def_##name;                              \
    static void quillon_init_##name(::pybind11::module_ &);                                         \
    PYBIND11_PLUGIN_IMPL(name) {                                                                    \
        PYBIND11_CHECK_PYTHON_VERSION                                                               \
        PYBIND11_ENSURE_INTERNALS_READY                                                             \
        auto quillon_module = ::pybind11::module_::create_extension_module(#name, nullptr,          \
                                                                           &quillon_module_def_##name); \
        return ::quillon::load_module(quillon_module, quillon_init_##name);                         \
    }                                                                                               \
    static void quillon_init_##name(::pybind11::module_ &m)
