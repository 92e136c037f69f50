// bar_column_store: reads one bar data set for one symbol at a time: the
// whole store, some of its columns, the bar for a time key, the key range.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "quillon/mod/orvet/data/store_reader.hpp"

namespace {

namespace reader = quillon::store_reader;
using quillon::call_method;
using quillon::get_attr;

quillon::ModuleScope scope;

py::object get_bars_base(py::object self, py::object order_book_id) { return reader::open_store(self, order_book_id); }

// The columns in the order asked, a name asked twice giving its column twice.
py::object slice_fields(py::object self, py::object pd_value, py::object fields) {
    py::object names = get_attr(self, "fields");
    py::list positions;
    for (py::handle field : fields) positions.append(call_method(names, QUILLON_NAME("index"), field));
    return pd_value[py::make_tuple(py::slice(py::none(), py::none(), py::none()), positions)];
}

py::object get_bars(py::object self, py::object order_book_id, py::object fields, py::kwargs) {
    return reader::bars(self, order_book_id, fields);
}

py::object opened(py::handle self, py::handle order_book_id) {
    return call_method(self, QUILLON_NAME("get_bars"), order_book_id);
}

// A key before the first bar reads the first bar.
py::object get_bar(py::object self, py::object order_book_id, py::object dt) {
    // Read failures below give {}; an argument that is no time key at all is
    // the caller's error and says so.
    quillon::require_time_key(dt, "dt");
    py::object store = opened(self, order_book_id);
    py::object row = reader::row_or_empty([&]() -> py::object {
        py::object p = scope["get_divider_fdx"](store, dt);
        return store[quillon::builtin("max")(p, py::int_(0))];
    });
    return reader::paired(get_attr(self, "fields"), row);
}

py::object get_date_range(py::object self, py::object order_book_id) {
    py::object store = opened(self, order_book_id);
    py::object first = store[py::make_tuple(0, 0)];
    py::object last = store[py::make_tuple(-1, 0)];
    return py::make_tuple(first, last);
}

void init(py::object self, py::object bar_type) { reader::bind_data_set(self, scope["mbz"], bar_type); }

}  // namespace

QUILLON_MODULE(bar_column_store, m) {
    scope.bind(m);
    scope.import_module("quillon.mod.orvet.utils.ovbcolz", "mbz");
    scope.import_names("quillon.mod.orvet.data._calendar_bisect", {"get_divider_fdx"});

    quillon::PyClass cls(m, "BarColumnStore", py::make_tuple(quillon::builtin("object")),
                         "行情数据通用读取方式，缓存方式为bcolz");
    cls.def_init(&init, "bar_type"_a);
    cls.def("_get_bars_base", &get_bars_base, "order_book_id"_a);
    cls.def("slice_fields", &slice_fields, "pd_value"_a, "fields"_a);
    cls.def("get_bars", &get_bars, "order_book_id"_a, "fields"_a = py::none());
    cls.def("get_bar", &get_bar, "order_book_id"_a, "dt"_a);
    cls.def("get_date_range", &get_date_range, "order_book_id"_a);
    cls.finish();
}
