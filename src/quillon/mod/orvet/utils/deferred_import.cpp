// deferred_import: a proxy that imports a dotted path on first use.
#include "common/pyhelp.hpp"

namespace {

quillon::ModuleScope scope;

// The ordinary look-up without the __getattr__ fallback: a proxy without a
// path fails plainly instead of recursing through __getattr__.
py::object stored_path(py::object self) {
    PyObject *path = PyObject_GenericGetAttr(self.ptr(), py::str("module_path").ptr());
    if (!path) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(path);
}

py::object resolve(py::object self) {
    // One cache for every proxy: always that of DeferredImport itself.
    py::object cache = scope["DeferredImport"].attr("IMPORTED_MODULE");
    py::object path = stored_path(self);
    if (cache.contains(path)) return cache[path];
    py::list parts = path.attr("split")(".");
    py::object obj = quillon::builtin("__import__")(parts[0]);
    for (size_t i = 1; i < parts.size(); ++i) obj = py::getattr(obj, parts[i]);
    cache[path] = obj;
    return obj;
}

}  // namespace

QUILLON_MODULE(deferred_import, m) {
    scope.bind(m);
    quillon::PyClass cls(m, "DeferredImport", py::make_tuple(quillon::builtin("object")));
    cls.attr("IMPORTED_MODULE", py::dict());
    cls.def_init([](py::object self, py::object module_path) { self.attr("module_path") = module_path; },
                 "module_path"_a);
    cls.def_property("module", &resolve);
    cls.def("__getattr__", [](py::object self, py::object func_name) { return py::getattr(resolve(self), func_name); },
            "func_name"_a);
    cls.def("__call__", [](py::object self, py::args args, py::kwargs kwargs) { return resolve(self)(*args, **kwargs); });
    cls.attr("__doc__", py::none());
    cls.finish();
}
