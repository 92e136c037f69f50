// Python's own binding of call arguments to named parameters, with the host's
// own TypeError messages (pybind11's "incompatible function arguments" text
// names C++ types and renders every argument). `ArgBinder` holds the rules
// and the messages once; `Signature` serves (*args, **kwargs) callables with
// defaults, and native_method.hpp's vectorcall entry points bind through the
// same `ArgBinder`.
#pragma once

#include "common/pyhelp.hpp"
#include "common/attrs.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillon {

// Parameters that are all positional-or-keyword, the last `ndefaults` with a
// default. Binding leaves borrowed references in `slots`, one per parameter,
// and null where a defaulted parameter was not given. The checks run in the
// interpreter's order: keywords, then too many positional arguments, then
// missing ones.
class ArgBinder {
public:
    // `qualname` names the function in errors ("Order.fill"); `names` are all
    // parameters, self or cls included.
    ArgBinder(std::string qualname, std::vector<std::string> names, std::size_t ndefaults = 0)
        : qualname_(std::move(qualname)), names_(std::move(names)), ndefaults_(ndefaults) {
        if (ndefaults_ > names_.size()) throw std::logic_error("more defaults than parameters");
        for (const std::string &n : names_) {
            interned_.push_back(py::reinterpret_steal<py::object>(intern(n.c_str())));
        }
    }

    std::size_t size() const { return names_.size(); }
    std::size_t required() const { return names_.size() - ndefaults_; }
    const std::string &qualname() const { return qualname_; }

    // Vectorcall layout: `npos` positional arguments, then the values of the
    // keywords named by the tuple `kwnames` (or null).
    void bind(PyObject *const *args, std::size_t npos, PyObject *kwnames, PyObject **slots) const {
        bind_with(args, npos, slots, [&](auto &&visit) {
            if (!kwnames) return;
            const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < n; ++k) visit(PyTuple_GET_ITEM(kwnames, k), args[npos + k]);
        });
    }

    // A tuple of positional arguments and a dict of keywords (or null).
    void bind(PyObject *args, PyObject *kwargs, PyObject **slots) const {
        const std::size_t npos = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
        bind_with(PySequence_Fast_ITEMS(args), npos, slots, [&](auto &&visit) {
            if (!kwargs) return;
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwargs, &pos, &key, &value)) visit(key, value);
        });
    }

private:
    template <class Keywords>
    void bind_with(PyObject *const *args, std::size_t npos, PyObject **slots,
                   Keywords &&keywords) const {
        const std::size_t n = names_.size();
        for (std::size_t i = 0; i < n; ++i) slots[i] = i < npos ? args[i] : nullptr;
        keywords([&](PyObject *key, PyObject *value) {
            const std::size_t j = index_of(key);
            if (j == n) fail("got an unexpected keyword argument '" + text(key) + "'");
            if (slots[j]) fail("got multiple values for argument '" + text(key) + "'");
            slots[j] = value;
        });
        if (npos > n) too_many(npos);
        std::vector<std::string> missing;
        for (std::size_t i = npos; i < required(); ++i)
            if (!slots[i]) missing.push_back("'" + names_[i] + "'");
        if (!missing.empty()) fail_missing(missing);
    }

    // Interned keywords match by identity; others by value.
    std::size_t index_of(PyObject *key) const {
        const std::size_t n = interned_.size();
        for (std::size_t j = 0; j < n; ++j)
            if (interned_[j].ptr() == key) return j;
        if (!PyUnicode_Check(key)) return n;
        for (std::size_t j = 0; j < n; ++j)
            if (PyUnicode_Compare(interned_[j].ptr(), key) == 0) return j;
        return n;
    }

    // A keyword as the message shows it; one with a lone surrogate escaped.
    static std::string text(PyObject *key) {
        py::str s = py::str(py::handle(key));
        Py_ssize_t n = 0;
        if (const char *utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &n)) return std::string(utf8, static_cast<size_t>(n));
        PyErr_Clear();
        return s.attr("encode")("utf-8", "backslashreplace").cast<std::string>();
    }

    [[noreturn]] void fail(const std::string &what) const {
        raise(PyExc_TypeError, qualname_ + "() " + what);
    }

    [[noreturn]] void too_many(std::size_t given) const {
        const std::size_t n = names_.size();
        std::string takes;
        bool plural = true;
        if (ndefaults_ == 0) {
            takes = std::to_string(n);
            plural = n != 1;
        } else {
            takes = "from " + std::to_string(required()) + " to " + std::to_string(n);
        }
        fail("takes " + takes + " positional argument" + (plural ? "s" : "") + " but " +
             std::to_string(given) + (given == 1 ? " was" : " were") + " given");
    }

    [[noreturn]] void fail_missing(const std::vector<std::string> &names) const {
        const std::size_t k = names.size();
        std::string list;
        if (k == 1) {
            list = names[0];
        } else if (k == 2) {
            list = names[0] + " and " + names[1];
        } else {
            for (std::size_t i = 0; i + 1 < k; ++i) list += names[i] + ", ";
            list += "and " + names[k - 1];
        }
        fail("missing " + std::to_string(k) + " required positional argument" +
             (k == 1 ? "" : "s") + ": " + list);
    }

    std::string qualname_;
    std::vector<std::string> names_;
    std::size_t ndefaults_;
    std::vector<py::object> interned_;
};

class Signature {
public:
    // `qualname` names the function in errors ("Order.fill"); `params` are all
    // parameters, self or cls included; `defaults` belong to the last ones.
    Signature(std::string qualname, std::vector<std::string> params,
              std::vector<py::object> defaults = {})
        : binder_(qualname, params, defaults.size()), defaults_(std::move(defaults)) {
        sigtext::note(qualname, sigtext::param_list(params, defaults_));
    }

    std::size_t size() const { return binder_.size(); }

    std::vector<py::object> bind(const py::args &args, const py::kwargs &kwargs) const {
        const std::size_t n = binder_.size(), required = binder_.required();
        std::vector<PyObject *> slots(n);
        binder_.bind(args.ptr(), kwargs.ptr(), slots.data());
        std::vector<py::object> values(n);
        for (std::size_t i = 0; i < n; ++i)
            values[i] = slots[i] ? py::reinterpret_borrow<py::object>(slots[i]) : defaults_[i - required];
        return values;
    }

private:
    ArgBinder binder_;
    std::vector<py::object> defaults_;
};

namespace detail {
template <class F, std::size_t... I>
py::object apply_bound(const F &f, const std::vector<py::object> &v, std::index_sequence<I...>) {
    using R = decltype(f(v[I]...));
    if constexpr (std::is_void_v<R>) {
        f(v[I]...);
        return py::none();
    } else if constexpr (std::is_convertible_v<R, py::object>) {
        return f(v[I]...);
    } else {
        return py::cast(f(v[I]...));
    }
}
}  // namespace detail

// A (*args, **kwargs) callable that binds its arguments as `sig` says and
// calls `f` with exactly N objects, one per parameter.
template <std::size_t N, class F>
auto with_signature(Signature sig, F f) {
    if (sig.size() != N) throw std::logic_error("signature size mismatch");
    return [sig = std::move(sig), f = std::move(f)](py::args args, py::kwargs kwargs) {
        return detail::apply_bound(f, sig.bind(args, kwargs), std::make_index_sequence<N>());
    };
}

}  // namespace quillon
