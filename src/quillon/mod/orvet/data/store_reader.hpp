// What the reference-table and bar-table readers share: opening a symbol's
// store read-only through the data set's wrapper, and a row as a mapping.
#pragma once

#include "common/pyhelp.hpp"
#include "common/attrs.hpp"

namespace quillon::store_reader {

// `reader.bz = mbz.OvBcolz(bar_type)` and `reader.fields = reader.bz.fields`.
inline void bind_data_set(py::handle reader, const py::object &wrapper_module, py::handle bar_type) {
    py::object bz = wrapper_module.attr("OvBcolz")(bar_type);
    set_attr(reader, "bz", bz);
    set_attr(reader, "fields", get_attr(bz, "fields"));
}

// `_get_bars_base`: the symbol's store, opened anew for every query.
inline py::object open_store(py::handle reader, py::handle order_book_id) {
    return call_method(get_attr(reader, "bz"), QUILLON_NAME("attach"), order_book_id, py::str("r"));
}

// `get_bars`: the opened store itself, or its columns when fields are asked for.
inline py::object bars(py::handle reader, py::handle order_book_id, py::handle fields) {
    py::object store = call_method(reader, QUILLON_NAME("_get_bars_base"), order_book_id);
    if (!truthy(fields)) return store;
    return call_method(reader, QUILLON_NAME("slice_fields"), store, fields);
}

// `dict(zip(fields, row))`: pairing stops at the shorter of the two.
inline py::dict paired(py::handle fields, py::handle row) {
    return py::dict(builtin("zip")(fields, row));
}

// Runs `find_row`; an error of the ordinary exception family makes the row
// empty, anything else (KeyboardInterrupt, SystemExit) propagates.
template <class F>
py::object row_or_empty(F &&find_row) {
    try {
        return find_row();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::list();
}

}  // namespace quillon::store_reader
