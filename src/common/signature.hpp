// Python-style argument binding for functions that take (*args, **kwargs) in
// C++: same checks, same order and same TypeError texts as the interpreter.
// pybind11's own mismatch error quotes every argument value, which must not
// happen where arguments carry passwords or tokens.
#pragma once

#include "common/pyhelp.hpp"

#include <string>
#include <vector>

namespace quillon {

class Signature {
public:
    struct Param {
        const char *name;
        py::object default_value;  // empty: required
    };

    // `qualname` as in the messages ("Class.method"); `params` in order, self
    // included for methods; `var_kwargs` when the function has **kwargs.
    Signature(std::string qualname, std::vector<Param> params, bool var_kwargs = false)
        : qualname_(std::move(qualname)), params_(std::move(params)), var_kwargs_(var_kwargs) {}

    // One value per parameter; keywords that name no parameter go to `rest`
    // (only with **kwargs), in the caller's order.
    std::vector<py::object> bind(const py::args &args, const py::kwargs &kwargs,
                                 py::dict *rest = nullptr) const {
        const size_t n = params_.size();
        std::vector<py::object> values(n);
        const size_t given = args.size();
        for (size_t i = 0; i < given && i < n; ++i) values[i] = args[i];
        for (auto item : kwargs) {
            std::string key = py::str(item.first);
            size_t idx = index_of(key);
            if (idx == n) {
                if (!var_kwargs_) fail("() got an unexpected keyword argument '" + key + "'");
                if (rest) (*rest)[item.first] = item.second;
                continue;
            }
            if (values[idx]) fail("() got multiple values for argument '" + key + "'");
            values[idx] = py::reinterpret_borrow<py::object>(item.second);
        }
        if (given > n) too_many(given);
        std::vector<std::string> missing;
        for (size_t i = 0; i < n; ++i) {
            if (values[i]) continue;
            if (params_[i].default_value)
                values[i] = params_[i].default_value;
            else
                missing.push_back(params_[i].name);
        }
        if (!missing.empty()) missing_args(missing);
        return values;
    }

private:
    size_t index_of(const std::string &key) const {
        for (size_t i = 0; i < params_.size(); ++i)
            if (key == params_[i].name) return i;
        return params_.size();
    }

    [[noreturn]] void fail(const std::string &tail) const { raise(PyExc_TypeError, qualname_ + tail); }

    [[noreturn]] void too_many(size_t given) const {
        size_t n = params_.size(), defaults = 0;
        for (const Param &p : params_) defaults += p.default_value ? 1 : 0;
        std::string sig = defaults ? "from " + std::to_string(n - defaults) + " to " + std::to_string(n)
                                   : std::to_string(n);
        bool plural = defaults || n != 1;
        fail("() takes " + sig + " positional argument" + (plural ? "s" : "") + " but " +
             std::to_string(given) + (given == 1 ? " was" : " were") + " given");
    }

    [[noreturn]] void missing_args(const std::vector<std::string> &names) const {
        std::string list;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
            list += "'" + names[i] + "'";
        }
        fail("() missing " + std::to_string(names.size()) + " required positional argument" +
             (names.size() == 1 ? "" : "s") + ": " + list);
    }

    std::string qualname_;
    std::vector<Param> params_;
    bool var_kwargs_;
};

}  // namespace quillon
