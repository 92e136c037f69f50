// Objects that stand in for a decorated function. `functools.wraps` cannot
// write a name or doc onto a compiled function, so a decorator returns an
// instance of a small Python-level class instead: `wraps` dresses the instance,
// and its __get__ binds it to an object as a function would.
#pragma once

#include "common/pyhelp.hpp"

#include <utility>

namespace quillon {

// __get__ of such a class: unbound on the class, a bound method on an object.
inline py::object bind_as_method(py::object self, py::object instance, py::object owner) {
    if (instance.is_none()) return self;
    return py::module_::import("types").attr("MethodType")(self, instance);
}

// The class, published on `m` under `name`; `call(self, *args, **kwargs)` is
// its __call__.
template <class F>
py::object callable_class(const py::module_ &m, const char *name, F &&call) {
    PyClass cls(m, name, py::make_tuple(builtin("object")));
    cls.def("__call__", std::forward<F>(call));
    cls.def("__get__", &bind_as_method, "instance"_a, "owner"_a = py::none());
    return cls.finish();
}

}  // namespace quillon
