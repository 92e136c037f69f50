// Python's `with` statement around C++ code: enter a context manager, run the
// body, and leave it on every path, handing the body's error to `__exit__`.
#pragma once

#include "common/pyhelp.hpp"
#include "common/attrs.hpp"

#include <type_traits>
#include <utility>

namespace quillon {

// `with manager: return body()`, or `with manager as entered: return
// body(entered)` for a body of one argument. An error that `__exit__`
// suppresses (a true answer) makes the result None, as the statement would.
template <class Body>
py::object with_context(py::handle manager, Body &&body) {
    py::object exit = get_attr(manager, QUILLON_NAME("__exit__"));
    py::object entered = call_method(manager, QUILLON_NAME("__enter__"));
    py::object result;
    try {
        if constexpr (std::is_invocable_v<Body, py::object>)
            result = std::forward<Body>(body)(std::move(entered));
        else
            result = std::forward<Body>(body)();
    } catch (py::error_already_set &e) {
        py::object type = e.type(), value = e.value(), trace = e.trace();
        if (truthy(exit(type, value, trace.ptr() ? trace : py::none()))) return py::none();
        throw;
    } catch (...) {
        exit(py::none(), py::none(), py::none());
        throw;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

}  // namespace quillon
