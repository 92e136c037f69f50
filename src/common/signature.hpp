// Python's own binding of call arguments to named parameters, with the host's
// own TypeError messages (pybind11's "incompatible function arguments" text
// names C++ types and renders every argument). The C++ function takes
// (*args, **kwargs) and gets back one value per parameter.
#pragma once

#include "common/pyhelp.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillon {

class Signature {
public:
    // `qualname` names the function in errors ("Order.fill"); `params` are all
    // parameters, self or cls included; `defaults` belong to the last ones.
    Signature(std::string qualname, std::vector<std::string> params,
              std::vector<py::object> defaults = {})
        : qualname_(std::move(qualname)), params_(std::move(params)),
          defaults_(std::move(defaults)) {}

    std::size_t size() const { return params_.size(); }

    // The checks run in the interpreter's order: keywords, then too many
    // positional arguments, then missing ones.
    std::vector<py::object> bind(const py::args &args, const py::kwargs &kwargs) const {
        const std::size_t n = params_.size(), given = args.size();
        std::vector<py::object> values(n);
        for (std::size_t i = 0; i < given && i < n; ++i) values[i] = args[i];
        for (auto item : kwargs) {
            std::string key = py::str(item.first);
            std::size_t j = 0;
            while (j < n && params_[j] != key) ++j;
            if (j == n) fail("got an unexpected keyword argument '" + key + "'");
            if (values[j]) fail("got multiple values for argument '" + key + "'");
            values[j] = py::reinterpret_borrow<py::object>(item.second);
        }
        if (given > n) too_many(given);
        const std::size_t required = n - defaults_.size();
        std::vector<std::string> missing;
        for (std::size_t i = given; i < required; ++i)
            if (!values[i]) missing.push_back("'" + params_[i] + "'");
        if (!missing.empty()) fail_missing(missing);
        for (std::size_t i = required; i < n; ++i)
            if (!values[i]) values[i] = defaults_[i - required];
        return values;
    }

private:
    [[noreturn]] void fail(const std::string &what) const {
        raise(PyExc_TypeError, qualname_ + "() " + what);
    }

    [[noreturn]] void too_many(std::size_t given) const {
        const std::size_t n = params_.size();
        std::string takes;
        bool plural = true;
        if (defaults_.empty()) {
            takes = std::to_string(n);
            plural = n != 1;
        } else {
            takes = "from " + std::to_string(n - defaults_.size()) + " to " + std::to_string(n);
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
    std::vector<std::string> params_;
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
