// quick_feed: QuickFeed, the process-wide local market-data source. One
// set-up opens the calendar store, the bar and tick stores with their history
// loaders, the dividend store and the reference-table readers; every query
// after that reuses them.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/native_method.hpp"
#include "common/setup_lock.hpp"
#include "common/signature.hpp"
#include "quillon/mod/orvet/data/store_reader.hpp"
#include "quillon/mod/stock/data/feed_time.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using quickfeed::kDay;
using quickfeed::kNaT;
using quillon::call_method;
using quillon::get_attr;
using quillon::set_attr;
using quillon::truthy;

quillon::ModuleScope scope;
quickfeed::Keys keys;

const char *const kRoughTypes[] = {"futures", "option", "fund", "repo", "stock"};

// Store registry: store key, data-set name, whether it is the tick store.
struct StoreEntry {
    const char *key, *data_set;
    bool tick;
};
const StoreEntry kStores[] = {
    {"stock_d", "daily", false},           {"stock_m", "minute", false},
    {"stock_k", "tick", true},             {"futures_d", "daily_futures", false},
    {"futures_m", "minute_futures", false}, {"fund_d", "daily_fund", false},
    {"fund_m", "minute", false},           {"repo_d", "daily_repo", false},
    {"repo_m", "minute_repo", false},      {"option_d", "daily_option", false},
    {"option_m", "minute_option", false},
};
const char *const kReferenceTables[] = {"index_stocks", "symbol_industry", "concept_stocks", "industry_stocks",
                                        "index_weight", "mtss",           "money_flow",     "fund_net_value"};

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object nan_value() { return py::float_(quillon::nan()); }

py::object os_path() { return scope["os"].attr("path"); }

// mapping.get(key): straight from an exact dict, else through its `get`.
py::object mapping_get(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return call_method(mapping, QUILLON_NAME("get"), key);
}

// text[-1:] and text[:-1]: the unit letter and the count of a frequency.
py::object unit_of(py::handle frequency) {
    return quillon::steal(PySequence_GetSlice(frequency.ptr(), -1, PY_SSIZE_T_MAX));
}
py::object step_of(py::handle frequency) {
    py::object count = quillon::steal(PySequence_GetSlice(frequency.ptr(), 0, -1));
    return quillon::steal(PyNumber_Long(count.ptr()));
}

// ---------------------------------------------------------------- set-up

// The converters of `_frequncy_dt_normal`, made at load.
py::handle day_converter, time_converter;

quillon::SetupLock first_setup;

py::object new_instance(py::args args, py::kwargs kwargs) {
    if (args.size() == 0) quillon::raise(PyExc_TypeError, "QuickFeed.__new__(): not enough arguments");
    py::object cls = args[0];
    if (py::hasattr(cls, "_instance")) return get_attr(cls, "_instance");
    auto held = first_setup.hold();
    if (!py::hasattr(cls, "_instance")) {
        py::object self = scope["BaseDataSource"].attr("__new__")(cls);
        py::tuple rest = quillon::steal(PyTuple_GetSlice(args.ptr(), 1, PY_SSIZE_T_MAX));
        py::object ready = quillon::steal(
            PyObject_Call(get_attr(self, "_init").ptr(), rest.ptr(), py::dict(kwargs).ptr()));
        set_attr(cls, "_instance", ready);
    }
    return get_attr(cls, "_instance");
}

py::object setup(py::object self, py::object path) {
    py::object os = scope["os"];
    set_attr(self, "_path", os_path().attr("join")(get_attr(scope["setting"], "INFO_PATH"), path));
    py::object folder = get_attr(self, "_path");
    if (!truthy(os_path().attr("exists")(folder))) os.attr("makedirs")(folder);
    py::object calendar_file = os_path().attr("join")(get_attr(self, "_path"), "trading_dates.bcolz");
    set_attr(self, "_trading_dates", scope["CalendarStore"](calendar_file, path));

    py::dict bars;
    for (const StoreEntry &e : kStores) {
        py::object cls = scope[e.tick ? "StockTickDataStore" : "StockBarDataStore"];
        bars[e.key] = cls(e.data_set, get_attr(self, "_instruments_dict"));
    }
    set_attr(self, "_frequncy_bars", bars);

    py::dict converters;
    converters["d"] = day_converter;
    converters["m"] = time_converter;
    converters["t"] = time_converter;
    set_attr(self, "_frequncy_dt_normal", converters);

    set_attr(self, "_dividends", scope["DividendStore"]());
    py::dict loaders;
    py::object loader = scope["HistoryLoader"];
    for (auto item : bars) loaders[item.first] = loader(item.second, get_attr(self, "_dividends"));
    set_attr(self, "_frequncy_loader", loaders);

    py::dict readers;
    py::object reader = scope["ExtraDataStore"];
    for (const char *name : kReferenceTables) readers[name] = reader(name);
    set_attr(self, "_extra_reader", readers);
    return self;
}

// The converters of `_frequncy_dt_normal`: a time to its nanosecond key.
py::object time_key_of(const void *, py::handle value, const py::handle *) {
    return py::int_(keys.key(value));
}
py::object day_key_of(const void *, py::handle value, const py::handle *) {
    return py::int_(keys.day_key(value));
}

// ---------------------------------------------------------------- instrument catalogue

py::object instruments_store(py::object self) {
    py::object file = os_path().attr("join")(get_attr(self, "_path"), "instruments.pk");
    return scope["InstrumentStore"](file, "stock", scope["Instrument"]);
}

py::object instrument_dict(py::object self) {
    py::dict out;
    for (py::handle inst : call_method(self, QUILLON_NAME("get_all_instruments")))
        out[get_attr(inst, "order_book_id")] = inst;
    return std::move(out);
}

py::object instruments_dict_view(py::object self) { return get_attr(self, "instrument_dict"); }

py::object instruments_df(py::object self) {
    py::list rows;
    py::object all = call_method(get_attr(self, "_instruments"), QUILLON_NAME("get_all_instruments"));
    for (py::handle inst : all) rows.append(quillon::builtin("vars")(inst));
    return scope["pd"].attr("DataFrame")(rows);
}

py::object de_list_date(const void *, py::handle self, const py::handle *arg) {
    py::object placeholder = scope["pd"].attr("Timestamp")("2200-01-01 00:00:00");
    if (arg[0].equal(placeholder)) return py::reinterpret_borrow<py::object>(arg[0]);
    return call_method(self, QUILLON_NAME("get_pre_trade_date"), arg[0]);
}

py::object convert_int(py::object self, py::object target_dict, py::object target_mapping) {
    for (py::handle field : target_mapping) {
        try {
            target_dict[field] = quillon::steal(PyNumber_Long(py::object(target_dict[field]).ptr()));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            target_dict[field] = target_mapping[field];
        }
    }
    return target_dict;
}

py::object convert_percentage(py::object self, py::object target_dict, py::object target_mapping) {
    for (py::handle field : target_mapping) {
        try {
            py::object value = quillon::steal(PyNumber_Float(py::object(target_dict[field]).ptr()));
            py::object divisor = py::object(target_mapping[field])[py::int_(1)];
            target_dict[field] = quillon::steal(PyNumber_TrueDivide(value.ptr(), divisor.ptr()));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            target_dict[field] = py::object(target_mapping[field])[py::int_(0)];
        }
    }
    return target_dict;
}

py::object date_instryments(py::object self, py::object date) {
    py::object df = get_attr(self, "instruments_df");
    py::object listed = py::object(df["listed_date"]).attr("__le__")(date);
    py::object live = py::object(df["de_listed_date"]).attr("__ge__")(date);
    return df[listed.attr("__and__")(live)];
}

// What re.search(r"[a-z,A-Z]*\d+", text) finds, in one pass: letters and
// digits do not overlap, so the leftmost match starts at the run of
// [a-z,A-Z] just before the first digit and takes the digits after it.
// None when there is no digit. The pattern tried from every position is
// quadratic on long letter runs.
py::object leading_code(py::handle text) {
    PyObject *s = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    auto letter = [&](Py_ssize_t i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ',';
    };
    auto digit = [&](Py_ssize_t i) { return Py_UNICODE_ISDECIMAL(PyUnicode_READ(kind, data, i)) != 0; };
    Py_ssize_t first = 0;
    while (first < n && !digit(first)) ++first;
    if (first == n) return py::none();
    Py_ssize_t start = first, end = first;
    while (start > 0 && letter(start - 1)) --start;
    while (end < n && digit(end)) ++end;
    return quillon::steal(PyUnicode_Substring(s, start, end));
}

py::object normalize_instryment(py::object self, py::object order_book_id, py::object ty) {
    // Other types get re's own error.
    py::object key = PyUnicode_Check(order_book_id.ptr())
                         ? leading_code(order_book_id)
                         : call_method(scope["re"].attr("search")(R"([a-z,A-Z]*\d+)", order_book_id),
                                       QUILLON_NAME("group"));
    if (key.is_none()) call_method(key, QUILLON_NAME("group"));  // no match: as re's None.group() fails
    py::object df = get_attr(self, "instruments_df");
    py::object types = df["type"];
    py::object rows;
    if (ty.is_none()) {
        py::list excluded;
        excluded.append("FUTURE");
        excluded.append("INDX");
        rows = call_method(call_method(types, QUILLON_NAME("isin"), excluded), QUILLON_NAME("__invert__"));
    } else {
        py::list wanted;
        wanted.append(ty);
        rows = call_method(types, QUILLON_NAME("isin"), wanted);
    }
    py::object ids = call_method(py::object(df[rows])["order_book_id"], QUILLON_NAME("tolist"));
    for (py::handle id : ids)
        if (contains(id, key)) return py::reinterpret_borrow<py::object>(id);
    return order_book_id;
}

// getattr(obj, name, None): only a missing attribute reads as None; any other
// error of the read is the caller's.
py::object attr_or_none(py::handle obj, PyObject *name) {
    if (PyObject *v = PyObject_GetAttr(obj.ptr(), name)) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

py::object get_futures_info(py::object self, py::object symbol, py::object symbol_date) {
    for (py::handle inst : call_method(self, QUILLON_NAME("get_all_instruments"))) {
        py::object code = attr_or_none(inst, QUILLON_NAME("futures_variety_code"));
        if (!code.equal(symbol)) continue;
        // Key of the answer, attribute of the instrument.
        static const std::pair<const char *, const char *> kInfo[] = {
            {"name", "futures_variety_name"}, {"commission", "transaction_fee"}, {"margin_rate", "margin"},
            {"contract_multiplier", "contract_multiplier"}, {"exchange", "exchange"}, {"unit", "min_price_change"}};
        py::dict info;
        info["symbol"] = code;
        for (const auto &[name, attribute] : kInfo) info[name] = get_attr(inst, attribute);
        return std::move(info);
    }
    return py::none();
}

py::list member_values(py::handle members) {
    py::list values;
    for (py::handle m : members) values.append(get_attr(m, "value"));
    return values;
}

py::object rough_type(const char *name) { return py::reinterpret_borrow<py::object>(quillon::interned(name)); }

py::object get_symbol_type_rough(const void *, py::handle self, const py::handle *arg) {
    py::handle order_book_id = arg[0];
    py::object instrument = mapping_get(get_attr(self, "_instruments_dict"), order_book_id);
    py::object type = get_attr(instrument, "type");
    if (contains(member_values(scope["INST_TYPE_IN_FUTURE_ACCOUNT"]), type)) return rough_type(kRoughTypes[0]);
    if (contains(member_values(scope["INST_TYPE_IN_OPTION_ACCOUNT"]), type)) return rough_type(kRoughTypes[1]);
    static py::handle fund_prefixes = py::make_tuple("5", "15", "16", "18").release();
    if (truthy(call_method(order_book_id, QUILLON_NAME("startswith"), fund_prefixes)))
        return rough_type(kRoughTypes[2]);
    py::object repo = get_attr(get_attr(scope["INSTRUMENT_TYPE"], "REPO"), "value");
    if (type.equal(repo)) return rough_type(kRoughTypes[3]);
    return rough_type(kRoughTypes[4]);
}

// ---------------------------------------------------------------- store choice, bars and windows

py::object store_key(py::handle self, py::handle order_book_id, py::handle date_type) {
    py::object rough = call_method(self, QUILLON_NAME("get_symbol_type_rough"), order_book_id);
    return py::str(rough) + py::str("_") + py::str(date_type);
}

py::object bar_store_of(const void *, py::handle self, const py::handle *arg) {
    return mapping_get(get_attr(self, "_frequncy_bars"), store_key(self, arg[0], arg[1]));
}

py::object loader_of(const void *, py::handle self, const py::handle *arg) {
    return mapping_get(get_attr(self, "_frequncy_loader"), store_key(self, arg[0], arg[1]));
}

py::object require_store(py::handle self, py::handle order_book_id, py::handle date_type) {
    py::object store = call_method(self, QUILLON_NAME("_convert_to_type_bar_obj"), order_book_id, date_type);
    if (store.is_none()) not_implemented();
    return store;
}

py::object require_loader(py::handle self, py::handle order_book_id, py::handle date_type) {
    py::object loader = call_method(self, QUILLON_NAME("_covert_to_type_loader_obj"), order_book_id, date_type);
    if (loader.is_none()) not_implemented();
    return loader;
}

py::object get_bar(const void *, py::handle self, const py::handle *arg) {
    py::object order_book_id = get_attr(arg[0], "order_book_id");
    py::object store = require_store(self, order_book_id, unit_of(arg[2]));
    return call_method(store, QUILLON_NAME("get_bar"), order_book_id, py::int_(keys.key(arg[1])));
}

py::object get_offset_bars(py::object self, py::object order_book_id, py::object index_dt, py::object frequency,
                           py::object offset) {
    py::object store = require_store(self, order_book_id, unit_of(frequency));
    py::object data = call_method(store, QUILLON_NAME("get_bars"), order_book_id, index_dt);
    py::object fields = get_attr(store, "fields");
    py::object row;
    try {
        py::object position = scope["ensure_divider_fdx"](data, index_dt, offset, offset);
        if (position < py::int_(0)) position = py::int_(0);
        row = data[position];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_IndexError)) throw;
        row = data[py::int_(-1)];
    }
    return quillon::store_reader::paired(fields, row);
}

py::object history_window(py::object self, py::object symbol, py::object end_dt, py::object bar_count,
                          py::object frequency, py::object fields, py::object skip_paused, py::object fq,
                          py::object start_dt, py::object fq_date, py::object df) {
    py::object loader = require_loader(self, symbol, unit_of(frequency));
    py::object step = step_of(frequency);
    py::object raw = call_method(loader, QUILLON_NAME("history"), symbol, end_dt, bar_count, step, fields,
                                 skip_paused, fq, start_dt, fq_date);
    if (!truthy(df)) return raw["data"];
    py::object index = call_method(py::object(raw["index"]), QUILLON_NAME("astype"), py::str("datetime64[ns]"));
    return scope["pd"].attr("DataFrame")("index"_a = index, "data"_a = raw["data"]);
}

// What the two bar windows of an instrument share: its id, its loader, the
// time-key converter of the frequency's unit and the frequency's step.
struct Window {
    py::object order_book_id, history, dt_normal, step;

    Window(py::handle self, py::handle instrument, py::handle frequency) {
        order_book_id = get_attr(instrument, "order_book_id");
        py::object unit = unit_of(frequency);
        history = get_attr(require_loader(self, order_book_id, unit), "history");
        dt_normal = mapping_get(get_attr(self, "_frequncy_dt_normal"), unit);
        step = step_of(frequency);
    }
};

py::object history_bars(py::object self, py::object instrument, py::object bar_count, py::object frequency,
                        py::object fields, py::object dt, py::object skip_suspended, py::object include_now,
                        py::object adjust_type, py::object adjust_orig) {
    Window w(self, instrument, frequency);
    dt = w.dt_normal(dt);
    adjust_orig = w.dt_normal(adjust_orig);
    return w.history(w.order_book_id, dt, bar_count, w.step, fields, skip_suspended, adjust_type,
                     "fq_date"_a = adjust_orig, "include_now"_a = include_now);
}

py::object date_range_bars(py::object self, py::object instrument, py::object start_date, py::object end_date,
                           py::object frequency, py::object fields, py::object skip_suspended,
                           py::object include_now, py::object adjust_type, py::object adjust_orig) {
    Window w(self, instrument, frequency);
    start_date = w.dt_normal(start_date);
    end_date = w.dt_normal(end_date);
    return w.history(w.order_book_id, end_date, py::none(), w.step, fields, skip_suspended, adjust_type, start_date,
                     "fq_date"_a = adjust_orig);
}

// ---------------------------------------------------------------- reference tables

py::object reader_of(py::handle self, py::handle table) {
    py::object readers = get_attr(self, "_extra_reader");
    if (!contains(readers, table)) not_implemented();
    return py::object(readers[table]);
}

py::object key_of(py::handle dt) { return py::int_(keys.key(dt)); }

py::object date_list(py::handle fields) {
    py::list head;
    head.append("date");
    return quillon::steal(PySequence_Concat(head.ptr(), fields.ptr()));
}

// The reader's columns as a frame indexed by their "date" column.
py::object dated_frame(py::object answer) {
    py::object np = scope["np"];
    py::object dates = np.attr("asarray")(call_method(answer, QUILLON_NAME("pop"), py::str("date")));
    py::object type_text = get_attr(get_attr(dates, "dtype"), "str");
    if (truthy(call_method(type_text, QUILLON_NAME("startswith"), py::str("<U"))))
        dates = call_method(dates, QUILLON_NAME("astype"), np.attr("float64"));
    py::object index = call_method(dates, QUILLON_NAME("astype"), py::str("datetime64[ns]"));
    // Table columns come as the store's own column arrays.
    py::dict columns;
    for (auto item : py::dict(answer)) columns[item.first] = np.attr("asarray")(item.second);
    return scope["pd"].attr("DataFrame")(columns, "index"_a = index);
}

py::object extra_bar(const void *, py::handle self, const py::handle *arg) {
    py::object reader = reader_of(self, arg[0]);
    return call_method(reader, QUILLON_NAME("get_bar"), arg[1], key_of(arg[2]));
}

py::object extra_bars(py::object self, py::object table, py::object order_book_id, py::object fields) {
    py::object reader = reader_of(self, table);
    py::object wanted = PyList_Check(fields.ptr()) ? date_list(fields) : get_attr(reader, "fields");
    return dated_frame(call_method(reader, QUILLON_NAME("get_bars"), order_book_id, wanted));
}

py::object extra_history_bars(const void *, py::handle self, const py::handle *arg) {
    py::object reader = reader_of(self, arg[0]);
    py::object wanted = date_list(arg[2]);
    py::object end = key_of(arg[4]);
    return dated_frame(call_method(reader, QUILLON_NAME("history_bars"), arg[1], wanted, arg[3], end));
}

py::object extra_date_range_bars(const void *, py::handle self, const py::handle *arg) {
    py::object reader = reader_of(self, arg[0]);
    py::object wanted = date_list(arg[2]);
    py::object start = key_of(arg[3]);
    py::object end = key_of(arg[4]);
    return dated_frame(call_method(reader, QUILLON_NAME("date_range_bars"), arg[1], wanted, start, end));
}

// ---------------------------------------------------------------- trading calendar

// The calendar's days as sorted midnight keys, for searching instead of
// walking day by day. Kept while the calendar object stays the same one.
struct CalendarKeys {
    py::object index;
    std::vector<int64_t> midnights;
    int64_t first = kNaT, last = kNaT;
};

// The keys of `self`'s calendar, the caller's own: building them runs Python,
// in which another thread (or feed) may replace what is kept.
std::shared_ptr<const CalendarKeys> calendar_keys(py::handle self) {
    static auto *cache = new std::shared_ptr<const CalendarKeys>();  // lives as long as the process
    py::object index = call_method(self, QUILLON_NAME("get_trading_calendar"));
    if (*cache && (*cache)->index.is(index)) return *cache;
    // The walks start from the first and the last element, in stored order.
    py::object first = index[py::int_(0)];
    py::object asi8 = get_attr(scope["pd"].attr("DatetimeIndex")(index), "asi8");
    std::vector<int64_t> all = quickfeed::int64_values(scope["np"], asi8);
    auto fresh = std::make_shared<CalendarKeys>();
    fresh->first = all.front();
    fresh->last = all.back();
    for (int64_t k : all)
        if (k != kNaT && quickfeed::floor_mod(k, kDay) == 0) fresh->midnights.push_back(k);
    std::sort(fresh->midnights.begin(), fresh->midnights.end());
    fresh->midnights.erase(std::unique(fresh->midnights.begin(), fresh->midnights.end()), fresh->midnights.end());
    fresh->index = index;
    std::shared_ptr<const CalendarKeys> made = std::move(fresh), old = std::move(*cache);
    *cache = made;  // the old keys are freed (which may run Python) only once the cache is whole
    return made;
}

py::object day_or_none(bool found, int64_t key) {
    return found ? keys.timestamp_of_key(key) : py::object(py::none());
}

// The last calendar day at or before `bound` and not before the calendar's
// first element: where the day-by-day walk back from `bound` stops.
py::object walk_back(const CalendarKeys &cal, int64_t bound) {
    if (cal.first == kNaT || bound < cal.first) return py::none();
    auto it = std::upper_bound(cal.midnights.begin(), cal.midnights.end(), bound);
    if (it == cal.midnights.begin()) return py::none();
    int64_t k = *(it - 1);
    return day_or_none(k >= cal.first, k);
}

// The mirror image: the first calendar day at or after `bound` and not after
// the calendar's last element.
py::object walk_forward(const CalendarKeys &cal, int64_t bound) {
    if (cal.last == kNaT || bound > cal.last) return py::none();
    auto it = std::lower_bound(cal.midnights.begin(), cal.midnights.end(), bound);
    if (it == cal.midnights.end()) return py::none();
    return day_or_none(*it <= cal.last, *it);
}

// Midnight of the day before or after the date of `dt`, which must be a time.
int64_t day_next_to(py::handle dt, int64_t step) {
    int64_t day;
    if (__builtin_add_overflow(keys.date_key(dt), step, &day))
        quillon::raise(PyExc_OverflowError,
                       py::str("the day next to {} lies outside the range of time stamps").format(dt));
    return day;
}

py::object get_pre_trade_date(const void *, py::handle self, const py::handle *arg) {
    int64_t bound = day_next_to(arg[0], -kDay);
    return walk_back(*calendar_keys(self), bound);
}

py::object get_after_trade_date(const void *, py::handle self, const py::handle *arg) {
    int64_t bound = day_next_to(arg[0], kDay);
    return walk_forward(*calendar_keys(self), bound);
}

py::object get_trading_calendar(const void *, py::handle self, const py::handle *) {
    return call_method(get_attr(self, "_trading_dates"), QUILLON_NAME("get_trading_calendar"));
}

// From 20:01 on a time belongs to the next trading day.
py::object get_trading_date(const void *, py::handle self, const py::handle *arg) {
    auto [hour, minute] = keys.hour_minute(arg[0], "trading_dt");
    if (hour * 60 + minute > 20 * 60) {
        py::object next = call_method(self, QUILLON_NAME("get_after_trade_date"), arg[0]);
        return call_method(next, QUILLON_NAME("date"));
    }
    return keys.date_of(arg[0]);
}

py::object trading_calendar_nano(py::object self) {
    py::object index = call_method(get_attr(self, "_trading_dates"), QUILLON_NAME("get_trading_calendar"));
    return call_method(get_attr(index, "values"), QUILLON_NAME("astype"), scope["np"].attr("int64"));
}

py::object available_data_range(const void *, py::handle, const py::handle *) {
    py::object date = scope["date"];
    py::object today = date.attr("today")();
    return py::make_tuple(date(2005, 1, 1), today.attr("replace")("month"_a = 12, "day"_a = 31));
}

// ---------------------------------------------------------------- trading minutes

py::object replaced(py::handle t, int hour, int minute) {
    return get_attr(t, "replace")("hour"_a = hour, "minute"_a = minute);
}

int64_t value_of(py::handle t) { return get_attr(t, "value").cast<int64_t>(); }

py::object get_trading_minutes_for(py::object self, py::object instrument, py::object trading_dt,
                                   py::object fill_miss) {
    py::object np = scope["np"], pd = scope["pd"];
    py::object t = pd.attr("Timestamp")(trading_dt);
    py::object pre = call_method(self, QUILLON_NAME("get_pre_trade_date"), t);
    const int64_t start = value_of(pre.is_none() ? replaced(t, 9, 0) : replaced(pre, 20, 0));
    const int64_t end = value_of(replaced(t, 15, 30));

    py::object order_book_id = get_attr(instrument, "order_book_id");
    py::object store = require_store(self, order_book_id, py::str("m"));
    py::list trade_date;
    trade_date.append("trade_date");
    py::object minute_keys =
        call_method(store, QUILLON_NAME("get_bars"), order_book_id, get_attr(t, "value"), trade_date);

    // The keys are ascending: each window is one pair of searches.
    py::object searchsorted = np.attr("searchsorted");
    auto keys_between = [&](int64_t low, int64_t high) {
        auto from = searchsorted(minute_keys, low, "side"_a = "left").cast<py::ssize_t>();
        auto to = std::max(from, searchsorted(minute_keys, high, "side"_a = "right").cast<py::ssize_t>());
        return np.attr("asarray")(minute_keys[py::slice(from, to, 1)], "dtype"_a = "int64");
    };
    py::list parts;
    py::object day = keys_between(start, end);
    parts.append(day);
    if (truthy(fill_miss) && !pre.is_none()) {
        const int64_t pre_end = value_of(replaced(pre, 15, 30));
        const int64_t shift = end - pre_end;
        const py::ssize_t n = py::len(day);
        const int64_t pre_start = n ? py::object(day[py::int_(n - 1)]).cast<int64_t>() - shift : start - kDay;
        parts.append(keys_between(pre_start, pre_end) + py::int_(shift));
    }
    py::object stamps = call_method(np.attr("concatenate")(parts), QUILLON_NAME("astype"), py::str("datetime64[ns]"));
    return quillon::builtin("set")(pd.attr("DatetimeIndex")(stamps));
}

// ---------------------------------------------------------------- corporate actions, flags and prices

py::object get_dividend(const void *, py::handle self, const py::handle *arg) {
    return call_method(get_attr(self, "_dividends"), QUILLON_NAME("get_dividends_with_ex_date"), arg[0], arg[1]);
}

py::object get_split(const void *, py::handle self, const py::handle *arg) {
    py::object dividends = get_attr(self, "_dividends");
    py::object ratio = py::int_(0);
    py::object split = call_method(dividends, QUILLON_NAME("get_splits_with_ex_date"), arg[0], arg[1]);
    const bool has_split = truthy(split);
    if (has_split) {
        py::object part = quillon::steal(PyNumber_TrueDivide(py::int_(1).ptr(), get_attr(split, "split_ratio").ptr()));
        ratio = quillon::steal(PyNumber_InPlaceAdd(ratio.ptr(), part.ptr()));
    }
    py::object dividend = call_method(dividends, QUILLON_NAME("get_stock_dividends_with_ex_date"), arg[0], arg[1]);
    if (truthy(dividend)) {
        py::object one = py::int_(has_split ? 0 : 1);
        py::object part = quillon::steal(PyNumber_Add(get_attr(dividend, "dividend_ratio").ptr(), one.ptr()));
        ratio = quillon::steal(PyNumber_InPlaceAdd(ratio.ptr(), part.ptr()));
    }
    return truthy(ratio) ? ratio : py::object(py::none());
}

// The field of each day's daily bar, asked with the day's midnight key.
py::object daily_flag(py::handle self, py::handle order_book_id, py::handle day, py::handle store,
                      py::handle convert, const char *field) {
    py::object bar = call_method(store, QUILLON_NAME("get_bar"), order_book_id,
                                 py::reinterpret_borrow<py::object>(convert)(day));
    return call_method(bar, QUILLON_NAME("get"), py::str(field), py::none());
}

py::object flag_source(py::handle self, py::handle order_book_id, py::object *convert) {
    py::object store = require_store(self, order_book_id, py::str("d"));
    *convert = py::object(get_attr(self, "_frequncy_dt_normal")["d"]);
    return store;
}

py::object is_suspended(const void *, py::handle self, const py::handle *arg) {
    py::object convert;
    py::object store = flag_source(self, arg[0], &convert);
    py::list values;
    for (py::handle day : arg[1]) values.append(daily_flag(self, arg[0], day, store, convert, "is_paused"));
    return py::tuple(values);
}

py::object is_st(const void *, py::handle self, const py::handle *arg) {
    py::object convert;
    py::object store = flag_source(self, arg[0], &convert);
    return daily_flag(self, arg[0], arg[1], store, convert, "is_st");
}

py::object daily_bar(py::handle self, py::handle instrument, py::handle day) {
    return call_method(self, QUILLON_NAME("get_bar"), instrument, day, py::str("1d"));
}

py::object get_settle_price(const void *, py::handle self, const py::handle *arg) {
    py::object bar = daily_bar(self, arg[0], arg[1]);
    if (bar.is_none()) return nan_value();
    return bar["settle"];
}

py::object get_close_price(const void *, py::handle self, const py::handle *arg) {
    py::object day = py::reinterpret_borrow<py::object>(arg[1]);
    py::object nan = nan_value();
    // One trading day back per step, as a loop: a run of NaN closes may be
    // as long as the calendar.
    while (true) {
        py::object bar = daily_bar(self, arg[0], day);
        if (bar.is_none()) return nan;
        py::object price = call_method(bar, QUILLON_NAME("get"), py::str("close"), nan);
        if (!quillon::is_nan(price)) return price;
        day = call_method(self, QUILLON_NAME("get_pre_trade_date"), day);
        if (day.is_none()) return nan;
    }
}

py::object get_pre_close_price(const void *, py::handle self, const py::handle *arg) {
    py::object day = call_method(self, QUILLON_NAME("get_pre_trade_date"), arg[1]);
    if (day.is_none()) return nan_value();
    return call_method(self, QUILLON_NAME("get_close_price"), arg[0], day);
}

py::object get_pre_settle_price(const void *, py::handle self, const py::handle *arg) {
    py::object bar = daily_bar(self, arg[0], arg[1]);
    try {
        return bar["prev_settle"];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object day = call_method(self, QUILLON_NAME("get_pre_trade_date"), arg[1]);
    if (day.is_none()) return nan_value();
    return call_method(self, QUILLON_NAME("get_settle_price"), arg[0], day);
}

py::object get_margin_info(const void *, py::handle, const py::handle *arg) {
    py::object margin = get_attr(arg[0], "margin");
    py::dict info;
    info["margin_type"] = get_attr(arg[0], "account_type");
    info["long_margin_ratio"] = margin;
    info["short_margin_ratio"] = margin;
    return std::move(info);
}

py::object is_live_feed(const void *, py::handle, const py::handle *arg) {
    py::object timestamp = scope["pd"].attr("Timestamp");
    py::object now = timestamp.attr("now")();
    return py::bool_(now > timestamp(arg[0]));
}

// ---------------------------------------------------------------- ticks

py::object tick_store(py::handle self, py::handle order_book_id) {
    return require_store(self, order_book_id, py::str("k"));
}

py::object get_ticks(const void *, py::handle self, const py::handle *arg) {
    py::object order_book_id = get_attr(arg[0], "order_book_id");
    return call_method(tick_store(self, order_book_id), QUILLON_NAME("get_ticks"), order_book_id, arg[1], arg[2],
                       arg[3]);
}

py::object get_merge_ticks(py::object self, py::object order_book_id_list, py::object trading_date,
                           py::object last_dt) {
    py::object pd = scope["pd"];
    py::object start = truthy(last_dt) ? last_dt : trading_date;
    py::object end = replaced(pd.attr("Timestamp")(trading_date), 23, 59);
    py::list tables;
    for (py::handle id : order_book_id_list) {
        py::object table = call_method(tick_store(self, id), QUILLON_NAME("get_ticks"), id, start, end);
        table["order_book_id"] = id;
        tables.append(table);
    }
    py::object merged = py::len(tables) ? pd.attr("concat")(tables, "axis"_a = 0, "ignore_index"_a = true)
                                        : pd.attr("DataFrame")();
    if (truthy(get_attr(merged, "empty"))) return pd.attr("DataFrame")();
    py::list by;
    by.append("trade_date");
    by.append("order_book_id");
    py::object sorted = get_attr(merged, "sort_values")(by, "axis"_a = 0);
    return get_attr(sorted, "reset_index")("drop"_a = true);
}

py::object history_ticks(const void *, py::handle self, const py::handle *arg) {
    py::object order_book_id = get_attr(arg[0], "order_book_id");
    py::handle bar_count = arg[1];
    py::object table = get_attr(tick_store(self, order_book_id), "get_ticks")(
        order_book_id, py::none(), arg[3], arg[2], "bar_count"_a = bar_count);
    py::object rows = get_attr(table, "iloc");
    // No count asked for, no rows: a cut from -0 would keep them all.
    if (py::reinterpret_borrow<py::object>(bar_count) <= py::int_(0)) return rows[py::slice(0, 0, 1)];
    py::object from = quillon::steal(PyNumber_Negative(bar_count.ptr()));
    return rows[quillon::builtin("slice")(from, py::none())];
}

// ---------------------------------------------------------------- class

void native(quillon::PyClass &cls, const char *name, std::initializer_list<const char *> params,
            quillon::NativeFn f) {
    const std::string qualname = std::string("QuickFeed.") + name;
    cls.attr(name, quillon::native_method(scope.module(), qualname.c_str(), nullptr, params, f));
}

template <class F>
py::object plain_function(const char *name, F &&f) {
    return py::cpp_function(std::forward<F>(f), py::name(name));
}

// A method with Python's argument binding: `params` after self, the last ones
// taking `defaults`; `f` gets self and one object per parameter.
template <std::size_t N, class F>
void method(quillon::PyClass &cls, const char *name, std::vector<std::string> params, F f,
            std::vector<py::object> defaults = {}) {
    params.insert(params.begin(), "self");
    quillon::Signature sig(std::string("QuickFeed.") + name, std::move(params), std::move(defaults));
    cls.def(name, quillon::with_signature<N>(std::move(sig), f));
}

}  // namespace

QUILLON_MODULE(quick_feed, m) {
    scope.bind(m);
    scope.import_module("os", "os");
    scope.import_module("re", "re");
    scope.import_module("pandas", "pd");
    scope.import_module("numpy", "np");
    scope.import_module("datetime", "datetime");
    scope.import_module("quillon.mod.orvet.setting", "setting");
    scope.import_names("ovquant.data.base_data_source", {"BaseDataSource"});
    scope.import_names("quillon.mod.orvet.data.instrument_store", {"InstrumentStore"});
    scope.import_names("quillon.mod.orvet.data.calendar_store", {"CalendarStore"});
    scope.import_names("quillon.mod.orvet.utils.wrap_utils", {"lazy_property", "ttllazyval", "activedictval"});
    scope.import_names("quillon.mod.orvet.data._calendar_adapter", {"ensure_divider_fdx"});
    scope.import_relative(".history_loader", {"HistoryLoader"});
    scope.import_relative(".dividend_store", {"DividendStore"});
    scope.import_names("quillon.mod.stock.model", {"Instrument"});
    scope.import_names("datetime", {"date", "timedelta"});
    scope.import_names("quillon.mod.stock.model",
                       {"INST_TYPE_IN_FUTURE_ACCOUNT", "INSTRUMENT_TYPE", "INST_TYPE_IN_OPTION_ACCOUNT"});
    const char *readers = "quillon.mod.stock.data.stock_bar_data_store";
    m.attr("StockBarDataStore") = quillon::import_attr(readers, "StockBarColumnStore");
    m.attr("ExtraDataStore") = quillon::import_attr("quillon.mod.orvet.data.aux_column_store", "AuxColumnStore");
    m.attr("StockTickDataStore") = quillon::import_attr(readers, "StockTickBcolzStore");
    keys.init(scope);
    day_converter = quillon::native_getter(m, "day_key", nullptr, day_key_of).release();
    time_converter = quillon::native_getter(m, "time_key", nullptr, time_key_of).release();

    py::object none = py::none();
    quillon::PyClass cls(m, "QuickFeed", py::make_tuple(scope["BaseDataSource"]));

    cls.attr("__new__", quillon::builtin("staticmethod")(py::cpp_function(&new_instance, py::name("__new__"))));
    cls.def_init([](py::args, py::kwargs) {});
    method<2>(cls, "_init", {"path"}, &setup, {py::str("stock")});

    cls.attr("_instruments", scope["ttllazyval"](28800)(plain_function("_instruments", &instruments_store)));
    cls.attr("instrument_dict", scope["ttllazyval"](28800)(plain_function("instrument_dict", &instrument_dict)));
    cls.attr("_instruments_dict", scope["activedictval"](plain_function("_instruments_dict", &instruments_dict_view)));
    native(cls, "_get_de_list_date", {"trading_date"}, de_list_date);
    method<3>(cls, "_convert_int", {"target_dict", "target_mapping"}, &convert_int);
    method<3>(cls, "_convert_percentage", {"target_dict", "target_mapping"}, &convert_percentage);
    cls.attr("instruments_df", scope["lazy_property"](plain_function("instruments_df", &instruments_df)));
    method<2>(cls, "date_instryments", {"date"}, &date_instryments);
    method<3>(cls, "normalize_instryment", {"order_book_id", "ty"}, &normalize_instryment, {none});

    native(cls, "get_bar", {"instrument", "dt", "frequency"}, get_bar);
    method<5>(cls, "get_offset_bars", {"order_book_id", "index_dt", "frequency", "offset"}, &get_offset_bars,
              {py::int_(0)});
    method<3>(cls, "get_futures_info", {"symbol", "symbol_date"}, &get_futures_info);
    native(cls, "get_symbol_type_rough", {"order_book_id"}, get_symbol_type_rough);

    native(cls, "_convert_to_type_bar_obj", {"order_book_id", "date_type"}, bar_store_of);
    native(cls, "_covert_to_type_loader_obj", {"order_book_id", "date_type"}, loader_of);
    method<11>(cls, "history_window",
               {"symbol", "end_dt", "bar_count", "frequency", "fields", "skip_paused", "fq", "start_dt", "fq_date",
                "df"},
               &history_window, {none, none, py::bool_(true)});
    method<10>(cls, "history_bars",
               {"instrument", "bar_count", "frequency", "fields", "dt", "skip_suspended", "include_now", "adjust_type",
                "adjust_orig"},
               &history_bars, {py::bool_(false), py::bool_(false), none, none});
    method<10>(cls, "date_range_bars",
               {"instrument", "start_date", "end_date", "frequency", "fields", "skip_suspended", "include_now",
                "adjust_type", "adjust_orig"},
               &date_range_bars, {py::bool_(false), py::bool_(false), none, none});

    native(cls, "extra_bar", {"table", "order_book_id", "dt"}, extra_bar);
    method<4>(cls, "extra_bars", {"table", "order_book_id", "fields"}, &extra_bars, {none});
    native(cls, "extra_history_bars", {"table", "order_book_id", "fields", "length", "end_date"}, extra_history_bars);
    native(cls, "extra_date_range_bars", {"table", "order_book_id", "fields", "start_date", "end_date"},
           extra_date_range_bars);

    native(cls, "get_trading_calendar", {}, get_trading_calendar);
    method<4>(cls, "get_trading_minutes_for", {"instrument", "trading_dt", "fill_miss"}, &get_trading_minutes_for,
              {py::bool_(false)});
    native(cls, "get_pre_trade_date", {"trading_dt"}, get_pre_trade_date);
    native(cls, "get_after_trade_date", {"trading_dt"}, get_after_trade_date);
    native(cls, "get_trading_date", {"trading_dt"}, get_trading_date);
    cls.attr("trading_calendar_nano",
             scope["lazy_property"](plain_function("trading_calendar_nano", &trading_calendar_nano)));
    native(cls, "available_data_range", {"frequency"}, available_data_range);

    native(cls, "get_dividend", {"order_book_id", "dt"}, get_dividend);
    native(cls, "get_split", {"order_book_id", "dt"}, get_split);
    native(cls, "is_suspended", {"order_book_id", "trading_dates"}, is_suspended);
    native(cls, "is_st", {"order_book_id", "trading_dates"}, is_st);
    native(cls, "get_settle_price", {"instrument", "date"}, get_settle_price);
    native(cls, "get_close_price", {"instrument", "trade_date"}, get_close_price);
    native(cls, "get_pre_close_price", {"instrument", "trade_date"}, get_pre_close_price);
    native(cls, "get_pre_settle_price", {"instrument", "trade_date"}, get_pre_settle_price);
    native(cls, "get_margin_info", {"instrument"}, get_margin_info);
    native(cls, "is_live_feed", {"end_dt"}, is_live_feed);

    native(cls, "get_ticks", {"instrument", "start_dt", "end_dt", "fields"}, get_ticks);
    method<4>(cls, "get_merge_ticks", {"order_book_id_list", "trading_date", "last_dt"}, &get_merge_ticks, {none});
    native(cls, "history_ticks", {"instrument", "bar_count", "fields", "dt"}, history_ticks);
    cls.finish();
}
