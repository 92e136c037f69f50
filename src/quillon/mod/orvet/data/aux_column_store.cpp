// aux_column_store: reads one reference data set for one symbol at a time,
// as of a time key, as a window and as a date range.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "quillon/mod/orvet/data/store_reader.hpp"

namespace {

namespace reader = quillon::store_reader;
using quillon::call_method;
using quillon::get_attr;

// Gives init and the queries the wrapper module and the two search functions by name. It is bound
// and filled when the module loads, while everything particular to one data set lives on the
// Python object as bz, fields, get_index and get_col.
quillon::ModuleScope scope;

// ---------------------------------------------------------------- layout getters

py::object get_index_single(py::object self, py::object pd_value) { return pd_value; }

// In this layout the index is an ordinary column whose name the data set gives in bz.index. It is
// read through cols, so pd_value must be an opened table and not a row slice.
py::object get_index_merge(py::object self, py::object pd_value) {
    return get_attr(pd_value, "cols")[get_attr(get_attr(self, "bz"), "index")];
}

// Columns here have positions instead of names, so the place of the name in fields selects the
// column: with fields date, x, y, asking for y reads [:, 2]. The order of fields must therefore
// match the stored columns.
py::object get_col_single(py::object self, py::object pd_value, py::object col) {
    py::object position = call_method(get_attr(self, "fields"), QUILLON_NAME("index"), col);
    return pd_value[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)];
}

// An opened table answers through its column accessor; a row slice is a
// record array addressed by column name.
py::object get_col_merge(py::object self, py::object pd_value, py::object col) {
    if (py::hasattr(pd_value, "cols")) return get_attr(pd_value, "cols")[col];
    return pd_value[col];
}

// ---------------------------------------------------------------- queries

py::object index_of(py::handle self, py::handle store) {
    return call_method(self, QUILLON_NAME("get_index"), store);
}

// The result follows the order asked, and a field asked twice appears once, since the names are
// dict keys.
py::object slice_fields(py::object self, py::object pd_value, py::object fields) {
    py::object get_col = get_attr(self, "get_col");
    py::dict out;
    for (py::handle field : fields) out[field] = get_col(pd_value, field);
    return std::move(out);
}

py::object get_bars(py::object self, py::object order_book_id, py::object fields, py::kwargs) {
    return reader::bars(self, order_book_id, fields);
}

py::object get_bar(py::object self, py::object order_book_id, py::object dt) {
    // Read failures below give {}; an argument that is no time key at all is
    // the caller's error and says so.
    quillon::require_time_key(dt, "dt");
    // The store is opened outside the guarded read, so a failure to open it reaches the caller.
    // Only the search and the row read below can turn into an empty row.
    py::object store = call_method(self, QUILLON_NAME("_get_bars_base"), order_book_id);
    py::object row = reader::row_or_empty([&]() -> py::object {
        py::object ix = scope["get_divider_fdx"](index_of(self, store), dt);
        // A key before the first row gives a negative position, which plain indexing would count
        // from the end and answer with a late row. The empty list pairs with no field and gives
        // {}.
        if (ix < py::int_(0)) return py::list();
        return store[ix];
    });
    return reader::paired(get_attr(self, "fields"), row);
}

// Rows [max(first, 0), last] (the row at `last` included), cut before any
// column is taken.
py::object rows(py::handle store, py::object first, py::object last) {
    // Without the floor at 0 a negative start would count from the end. With first -1 and last 1
    // the slice is 0:2, two rows; with last -1 it is 0:0, which is empty.
    py::object start = quillon::builtin("max")(first, py::int_(0));
    return store[quillon::builtin("slice")(start, last + py::int_(1))];
}

py::object history_bars(py::object self, py::object order_book_id, py::object fields, py::object length,
                        py::object end_date) {
    py::object store = call_method(self, QUILLON_NAME("_get_bars_base"), order_book_id);
    py::object ix = scope["get_divider_fdx"](index_of(self, store), end_date);
    // The window ends at the row found for end_date and counts back: position 9 with length 3
    // takes rows 7, 8 and 9. Near the start of the data it is shorter than length.
    py::object window = rows(store, ix - length + py::int_(1), ix);
    return call_method(self, QUILLON_NAME("slice_fields"), window, fields);
}

py::object date_range_bars(py::object self, py::object order_book_id, py::object fields, py::object start_date,
                           py::object end_date) {
    py::object store = call_method(self, QUILLON_NAME("_get_bars_base"), order_book_id);
    // Each end has its own search. If the start lands after the end, say 5 and 4, the slice is 5:5
    // and every column comes back empty.
    py::object six = scope["ensure_divider_fdx"](index_of(self, store), start_date, 1, 0);
    py::object eix = scope["get_divider_fdx"](index_of(self, store), end_date);
    return call_method(self, QUILLON_NAME("slice_fields"), rows(store, six, eix), fields);
}

// bind_data_set must run first, because the layout test reads the bz it sets. The matching getters
// are then stored on the object, so the layout is decided once and the queries call get_index and
// get_col without testing it again.
void init(py::object self, py::object bar_type) {
    reader::bind_data_set(self, scope["mbz"], bar_type);
    bool single = quillon::truthy(get_attr(get_attr(self, "bz"), "single"));
    quillon::set_attr(self, "get_index", get_attr(self, single ? "_get_index_single" : "_get_index_merge"));
    quillon::set_attr(self, "get_col", get_attr(self, single ? "_get_col_single" : "_get_col_merge"));
}

// The queries call this by its Python name, so a subclass that overrides _get_bars_base changes
// the store they all read.
py::object get_bars_base(py::object self, py::object order_book_id) { return reader::open_store(self, order_book_id); }

}  // namespace

QUILLON_MODULE(aux_column_store, m) {
    scope.bind(m);
    scope.import_module("quillon.mod.orvet.utils.ovbcolz", "mbz");
    scope.import_names("quillon.mod.orvet.data._calendar_bisect", {"get_divider_fdx", "ensure_divider_fdx"});

    quillon::PyClass cls(m, "AuxColumnStore", py::make_tuple(quillon::builtin("object")),
                         "其他quillon库数据通用读取方式，缓存方式为ctable");
    cls.def_init(&init, "bar_type"_a);
    // init looks up these four getters by exactly these names, so a rename here has to be made
    // there too.
    cls.def("_get_index_single", &get_index_single, "pd_value"_a);
    cls.def("_get_index_merge", &get_index_merge, "pd_value"_a);
    cls.def("_get_col_single", &get_col_single, "pd_value"_a, "col"_a);
    cls.def("_get_col_merge", &get_col_merge, "pd_value"_a, "col"_a);
    cls.def("_get_bars_base", &get_bars_base, "order_book_id"_a);
    cls.def("slice_fields", &slice_fields, "pd_value"_a, "fields"_a);
    cls.def("get_bars", &get_bars, "order_book_id"_a, "fields"_a = py::none());
    cls.def("get_bar", &get_bar, "order_book_id"_a, "dt"_a);
    cls.def("history_bars", &history_bars, "order_book_id"_a, "fields"_a, "length"_a, "end_date"_a);
    cls.def("date_range_bars", &date_range_bars, "order_book_id"_a, "fields"_a, "start_date"_a, "end_date"_a);
    cls.finish();
}
