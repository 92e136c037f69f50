// Helpers shared by the engine's persisted records: class-wide id sequences
// and enumeration members stored by name.
#pragma once

#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/signature.hpp"

#include <cstddef>
#include <string>

namespace quillon {

// Next value of the id sequence kept in the class attribute `attr` of `cls`.
// Any ordinary failure (no sequence yet, exhausted, not an iterator) makes a
// new sequence from `make_sequence()`; only a failure of that one propagates.
inline py::object next_class_id(py::handle cls, const char *attr, py::handle make_sequence) {
    // Leaked on purpose: released after the interpreter is gone otherwise.
    static py::handle next = builtin("next").release();
    try {
        return next(cls.attr(attr));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object seq = py::reinterpret_borrow<py::object>(make_sequence)();
    py::setattr(cls, attr, seq);
    return next(seq);
}

// Python's `item in container` (falls back to iteration where there is no
// __contains__).
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A member is stored by its name, not its value.
inline py::object enum_to_str(py::handle v) { return v.attr("name"); }

inline py::object str_to_enum(py::handle enum_class, py::handle s) {
    return enum_class.attr("__members__")[s];
}

// `__init__(self)` that sets every field of `fields` to None.
template <std::size_t N>
void def_bare_init(PyClass &cls, const std::string &owner, const char *const (&fields)[N]) {
    cls.def_init(with_signature<1>({owner + ".__init__", {"self"}}, [&fields](py::object self) {
        for (const char *f : fields) set_attr(self, f, py::none());
    }));
}

// The static `_enum_to_str(v)` and `_str_to_enum(enum_class, s)` of a record.
inline void def_enum_codecs(PyClass &cls, const std::string &owner) {
    cls.def_staticmethod("_enum_to_str", with_signature<1>({owner + "._enum_to_str", {"v"}},
                                                           [](py::object v) { return enum_to_str(v); }));
    cls.def_staticmethod("_str_to_enum",
                         with_signature<2>({owner + "._str_to_enum", {"enum_class", "s"}},
                                           [](py::object enum_class, py::object s) {
                                               return str_to_enum(enum_class, s);
                                           }));
}

}  // namespace quillon
