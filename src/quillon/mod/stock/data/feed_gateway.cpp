// FeedGateway: the one object through which the engine, the research API and
// the trading models reach market data. It sits on the engine's instrument and
// calendar mixins, answers prices, windows, snapshots, ticks, costs, flags,
// futures chains and execution days by asking the data source it wraps, and
// hands every other name to that source.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/enum_members.hpp"
#include "common/native_method.hpp"
#include "common/records.hpp"
#include "common/signature.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace {

using quillon::call_method;
using quillon::call_method_kw;
using quillon::call_object;
using quillon::contains;
using quillon::get_attr;
using quillon::keyword_names;
using quillon::py_equal;
using quillon::set_attr;
using quillon::steal;
using quillon::truthy;

// Every imported name the operations use is looked up through this scope, and native_op needs its
// module. It therefore has to be bound before define_gateway runs, which is why binding is the
// module's first step.
quillon::ModuleScope scope;

// The class itself, for the base call of the one overridden mixin operation
// (kept for the life of the process).
PyObject *gateway_class = nullptr;

// 24 * 60 * 60 seconds times 1,000,000,000 nanoseconds. The value is published on the module as
// NANOS_IN_DAILY, the name previous_execution_day reads it back by.
constexpr long long kNanosInDay = 86400000000000LL;
// The limit passed to the cache decorator. def_cached calls the decorator once for each operation
// it wraps, so previous closes and previous settlements do not compete for the same entries.
constexpr long kCacheSize = 10240;

py::object nan_price() { return py::float_(quillon::nan()); }

py::object module_name(const char *name) { return scope[quillon::interned(name)]; }

// Before init has stored the source, this lookup fails normally and falls through to forward,
// which raises AttributeError instead of looking the name up on self again.
py::object source_of(py::handle self) { return get_attr(self, QUILLON_NAME("_data_source")); }

py::object instrument_of(py::handle self, py::handle order_book_id) {
    return call_method(self, QUILLON_NAME("instruments"), order_book_id);
}

// `value == text` for an interned text.
bool equals_text(py::handle value, PyObject *text) { return py_equal(value, text); }

// Operations are called per bar: they are native methods bound Python's way,
// `entry<F>` unpacking the bound arguments into F(self, ...).
template <class T>
struct Arity;
// Matches only functions that take self as a py::object first and return a py::object. The value
// is the number of parameters after self, so history_bars, with nine of them, gives 9.
template <class... A>
struct Arity<py::object (*)(py::object, A...)> {
    static constexpr std::size_t value = sizeof...(A);
};

template <auto F, std::size_t... I>
py::object invoke(py::handle self, const py::handle *args, std::index_sequence<I...>) {
    // The argument slots hold borrowed handles, so each is given its own reference before the
    // call. That lets an operation reassign a parameter, as get_yield_curve does with tenor,
    // without touching the caller's reference.
    return F(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(args[I])...);
}

// Reads exactly as many slots as F has parameters after self, with no check of how many were
// bound. The name list given to def_op must therefore have the same length and order as F's
// parameters. The data pointer is ignored here; status_flag is the function that uses it.
template <auto F>
py::object entry(const void *, py::handle self, const py::handle *args) {
    return invoke<F>(self, args, std::make_index_sequence<Arity<decltype(F)>::value>());
}

// Defaults belong to the last parameters, as in Python: the four given for history_bars fill
// skip_suspended, include_now, adjust_type and adjust_orig. `data` is passed to fn as a bare
// pointer, so what it points to must outlive the class.
py::object native_op(const char *name, std::initializer_list<const char *> params, quillon::NativeFn fn,
                     std::vector<py::object> defaults = {}, const void *data = nullptr) {
    const std::string qualname = std::string("FeedGateway.") + name;
    return quillon::native_method(scope.module(), qualname.c_str(), nullptr, params, std::move(defaults), fn,
                                  data);
}

template <auto F>
void def_op(quillon::PyClass &cls, const char *name, std::initializer_list<const char *> params,
            std::vector<py::object> defaults = {}) {
    cls.attr(name, native_op(name, params, entry<F>, std::move(defaults)));
}

// An operation memoised by the engine's cache decorator: one table for the
// class, keyed by the facade and the call's arguments.
template <auto F>
void def_cached(quillon::PyClass &cls, const char *name, std::initializer_list<const char *> params,
                std::vector<py::object> defaults = {}) {
    py::object fn = native_op(name, params, entry<F>, std::move(defaults));
    // The decorator runs while the class is being built, so lru_cache must already be imported by
    // then. Because self is part of the key, two facades over different sources do not share
    // answers, and a repeated call can return the earlier answer without asking the source again.
    py::object wrapper = scope[QUILLON_NAME("lru_cache")](kCacheSize)(fn);
    wrapper.attr("__qualname__") = std::string("FeedGateway.") + name;
    cls.attr(name, wrapper);
}

// ============================================================ construction and forwarding

py::object init(py::object self, py::object data_source) {
    // Stored before anything else because source_of and forward both depend on it, and the base
    // constructors below may already ask the facade for names that only the source has.
    set_attr(self, QUILLON_NAME("_data_source"), data_source);

    // The source's own rate, when it has one, replaces ours on this facade.
    PyObject *own_rate = PyObject_GetAttr(data_source.ptr(), QUILLON_NAME("get_risk_free_rate"));
    if (own_rate) {
        // An instance attribute is found before a plain method of the class, so this one
        // assignment makes later calls on the facade use the source's rate, and the class's own
        // get_risk_free_rate is bypassed.
        set_attr(self, QUILLON_NAME("get_risk_free_rate"), steal(own_rate));
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        // Only a missing attribute counts as having no rate of its own. Any other error raised
        // while reading it ends the construction, so a failing source is not mistaken for one
        // without a rate.
        PyErr_Clear();
    } else {
        throw py::error_already_set();
    }

    scope[QUILLON_NAME("InstrumentMixin")].attr("__init__")(
        self, call_method(data_source, QUILLON_NAME("get_all_instruments")));
    scope[QUILLON_NAME("TradingDatesMixin")].attr("__init__")(
        self, call_method(data_source, QUILLON_NAME("get_trading_calendar")));
    set_attr(self, QUILLON_NAME("_is_simulate"), py::bool_(false));
    set_attr(self, QUILLON_NAME("_is_invalid_date"), py::bool_(false));
    // Assigned after both base constructors, so this mapping stands whatever they set under the
    // same name. get_future_contracts walks its items.
    set_attr(self, QUILLON_NAME("_instruments"),
             get_attr(source_of(self), QUILLON_NAME("_instruments_dict")));
    return py::none();
}

// Reached only for names the facade and its bases lack. A facade whose source
// is not set yet (part-built, or a bare copy) has nothing to forward to:
// asking for `_data_source` here would recurse without end.
py::object forward(py::object self, py::object item) {
    py::object dict = quillon::instance_dict(self);
    PyObject *source = nullptr;
    if (dict) {
        // The instance dictionary is read directly, which does not trigger `__getattr__`. A null
        // result means either that the key is absent or that the lookup failed, and only the error
        // indicator tells the two apart.
        source = PyDict_GetItemWithError(dict.ptr(), QUILLON_NAME("_data_source"));
        if (!source && PyErr_Occurred()) throw py::error_already_set();
    }
    if (!source) {
        quillon::raise(PyExc_AttributeError,
                       py::str("'{}' object has no attribute '{}'").format(py::type::handle_of(self).attr("__name__"), item));
    }
    // The dictionary lookup gives a borrowed reference. Fetching the attribute can run Python code
    // that replaces `_data_source`, so the source is held here until the fetch is over.
    py::object held = py::reinterpret_borrow<py::object>(source);
    return steal(PyObject_GetAttr(held.ptr(), item.ptr()));
}

py::object set_simulate(py::object self) {
    set_attr(self, QUILLON_NAME("_is_simulate"), py::bool_(true));
    return py::none();
}

// ============================================================ prices

// A previous close without a bar of the asked frequency is NaN, like every
// other missing price of the facade; a store gives None or an empty row.
bool no_bar(py::handle bar) {
    // None and anything of length zero count as no bar. A record with four fields has length 4 and
    // is a bar, and so is an object that has no length at all.
    if (bar.is_none()) return true;
    const Py_ssize_t size = PyObject_Size(bar.ptr());
    if (size < 0) {
        // TypeError is how Python reports an object without a length, so it alone is turned into
        // an answer. Other errors from a length method are passed on.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // a record without a length
        return false;
    }
    return size == 0;
}

// Registered as the memoised `_get_prev_close`, with "1m" as the default frequency. The minute
// branch asks the source for an offset bar and takes its close; the daily branch reads the
// prev_close already carried by the day's bar. Any other frequency raises NotImplementedError.
py::object prev_close(py::object self, py::object order_book_id, py::object dt, py::object frequency) {
    if (equals_text(frequency, QUILLON_NAME("1m"))) {
        // Timestamp accepts dates, datetimes and date texts alike, and its value is an integer
        // count of nanoseconds, so the source gets one form of key whatever the caller passed.
        py::object key =
            get_attr(call_object(scope[QUILLON_NAME("pd")].attr("Timestamp"), dt), QUILLON_NAME("value"));
        py::object bar = call_method(source_of(self), QUILLON_NAME("get_offset_bars"), order_book_id, key,
                                     py::str("1m"), py::int_(-1));
        if (no_bar(bar)) return nan_price();
        return bar[py::str("close")];
    }
    if (equals_text(frequency, QUILLON_NAME("1d"))) {
        // This goes through the facade's own get_bar, which turns an empty bar into None. The None
        // test is therefore enough here, and no_bar is not needed.
        py::object bar = call_method(self, QUILLON_NAME("get_bar"), order_book_id, dt, frequency);
        if (bar.is_none()) return nan_price();
        return get_attr(bar, QUILLON_NAME("prev_close"));
    }
    quillon::raise(PyExc_NotImplementedError);
}

py::object get_prev_close(py::object self, py::object order_book_id, py::object dt, py::object frequency) {
    quillon::require_date(dt, "dt");  // no date would read as "no bar": NaN
    // Called by its attribute name rather than as the C++ function, because only the attribute is
    // the cached wrapper. The date check stays outside the cache and so runs on every call.
    return call_method(self, QUILLON_NAME("_get_prev_close"), order_book_id, dt, frequency);
}

py::object prev_settlement(py::object self, py::object instrument, py::object dt) {
    // The settlement is read as a one-row daily window ending on the trading day before dt. The
    // last two values of the call below belong to the keyword names in order: skip_suspended is
    // False and adjust_orig is dt itself, not the previous day.
    py::object prev_day = call_method(self, QUILLON_NAME("get_previous_trading_date"), dt);
    static PyObject *options = keyword_names({"skip_suspended", "adjust_orig"});
    py::object settle = call_method_kw(source_of(self), QUILLON_NAME("history_bars"), options, instrument,
                                       py::int_(1), py::str("1d"), py::str("settle"), prev_day, Py_False, dt);
    // A missing or empty window becomes NaN, so the index 0 below is used only when there is a row
    // to take.
    if (settle.is_none() || py::len(settle) == 0) return nan_price();
    return settle[py::int_(0)];
}

py::object get_prev_settlement(py::object self, py::object order_book_id, py::object dt) {
    py::object instrument = instrument_of(self, order_book_id);
    // Instruments other than futures get NaN before the calendar or the price history is asked.
    // The instrument found here is passed on, so the cached operation does not have to look it up
    // again.
    if (!equals_text(get_attr(instrument, QUILLON_NAME("type")), QUILLON_NAME("futures"))) return nan_price();
    return call_method(self, QUILLON_NAME("_get_prev_settlement"), instrument, dt);
}

py::object get_settle_price(py::object self, py::object order_book_id, py::object date) {
    // Checked before the type test, so a missing date is refused for every instrument, including
    // those whose answer would be NaN anyway.
    quillon::require_date(date, "date");
    py::object instrument = instrument_of(self, order_book_id);
    py::object type = get_attr(instrument, QUILLON_NAME("type"));
    if (!equals_text(type, QUILLON_NAME("futures")) && !equals_text(type, QUILLON_NAME("option")))
        return nan_price();
    return call_method(source_of(self), QUILLON_NAME("get_settle_price"), instrument, date);
}

// ============================================================ account type, minutes, bars, reference data

py::object get_trading_minutes_for(py::object self, py::object order_book_id, py::object dt) {
    py::object instrument = instrument_of(self, order_book_id);
    py::object minutes = call_method(source_of(self), QUILLON_NAME("get_trading_minutes_for"), instrument, dt,
                                     get_attr(self, QUILLON_NAME("_is_simulate")));
    // Callers can loop over the result without a None test, since a source with no minutes to give
    // yields an empty list.
    if (minutes.is_none()) return py::list();
    return minutes;
}

py::object get_account_type(py::object self, py::object order_book_id) {
    py::object kind = get_attr(instrument_of(self, order_book_id), QUILLON_NAME("enum_type"));
    static const std::pair<const char *, const char *> accounts[] = {
        {"INST_TYPE_IN_STOCK_ACCOUNT", "STOCK"},
        {"INST_TYPE_IN_FUTURE_ACCOUNT", "FUTURE"},
        {"INST_TYPE_IN_OPTION_ACCOUNT", "OPTION"},
    };
    // The groups are tried in the order stock, future, option, and the first that contains the
    // instrument's enum_type decides. The answer is the name attribute of the account member, not
    // the member itself. A kind found in none of them raises NotImplementedError.
    for (const auto &account : accounts) {
        if (contains(module_name(account.first), kind))
            return scope[QUILLON_NAME("DEFAULT_ACCOUNT_TYPE")].attr(account.second).attr("name");
    }
    quillon::raise(PyExc_NotImplementedError);
}

py::object get_yield_curve(py::object self, py::object start_date, py::object end_date, py::object tenor) {
    // A single tenor may be given as plain text, and is wrapped because a text is itself a
    // sequence of characters. "1Y" becomes ["1Y"], while None or a ready list goes through as it
    // is.
    if (PyUnicode_Check(tenor.ptr())) {
        py::list one;
        one.append(tenor);
        tenor = one;
    }
    return call_method(source_of(self), QUILLON_NAME("get_yield_curve"), start_date, end_date, tenor);
}

// end_date only helps to choose the tenor. The curve itself is requested for start_date alone, as
// both ends of the range, so its first row and first column hold the one rate wanted.
py::object get_risk_free_rate(py::object self, py::object start_date, py::object end_date) {
    py::object tenor = scope[QUILLON_NAME("risk_free_helper")].attr("get_tenor_for")(start_date, end_date);
    py::list tenors;
    tenors.append(tenor);
    py::object curve =
        call_method(source_of(self), QUILLON_NAME("get_yield_curve"), start_date, start_date, tenors);
    // No curve, an empty curve and, below, a NaN rate all give 0, so arithmetic on the result does
    // not turn into NaN. The emptiness test must come before the read at (0, 0), which would fail
    // on an empty table.
    if (curve.is_none() || truthy(get_attr(curve, QUILLON_NAME("empty")))) return py::int_(0);
    py::object rate = get_attr(curve, QUILLON_NAME("values"))[py::make_tuple(0, 0)];
    if (quillon::is_nan(rate)) return py::int_(0);
    return rate;
}

py::object get_dividend_by_book_date(py::object self, py::object order_book_id, py::object date) {
    return call_method(source_of(self), QUILLON_NAME("get_dividend"), order_book_id, date);
}

py::object get_split_by_ex_date(py::object self, py::object order_book_id, py::object date) {
    return call_method(source_of(self), QUILLON_NAME("get_split"), order_book_id, date);
}

py::object get_bar(py::object self, py::object order_book_id, py::object dt, py::object frequency) {
    py::object instrument = instrument_of(self, order_book_id);
    py::object bar = call_method(source_of(self), QUILLON_NAME("get_bar"), instrument, dt, frequency);
    // An empty answer from the source becomes None instead of a BarObject around nothing. The
    // daily branch of prev_close relies on this.
    if (!truthy(bar)) return py::none();
    return call_object(scope[QUILLON_NAME("BarObject")], instrument, bar);
}

// ============================================================ windows and snapshots

py::object history_bars(py::object self, py::object order_book_id, py::object bar_count, py::object frequency,
                        py::object field, py::object dt, py::object skip_suspended, py::object include_now,
                        py::object adjust_type, py::object adjust_orig) {
    py::object instrument = instrument_of(self, order_book_id);
    // Without an explicit adjust_orig, prices are adjusted as of the window's own end. With dt on
    // day 10 and None given, the source receives day 10.
    if (adjust_orig.is_none()) adjust_orig = dt;
    // The names pair with the last four values of the call in this order, and the five before them
    // are positional. Changing one list without the other would hand values to the wrong options.
    static PyObject *options = keyword_names({"skip_suspended", "include_now", "adjust_type", "adjust_orig"});
    return call_method_kw(source_of(self), QUILLON_NAME("history_bars"), options, instrument, bar_count,
                          frequency, field, dt, skip_suspended, include_now, adjust_type, adjust_orig);
}

// Wraps the facade's history_bars into a pandas Series of one field. The datetime column is
// requested with it only to build the index, and both come from the same window, so values and
// times stay aligned row by row.
py::object history(py::object self, py::object order_book_id, py::object bar_count, py::object frequency,
                   py::object field, py::object dt) {
    py::list fields;
    fields.append(py::str("datetime"));
    fields.append(field);
    static PyObject *options = keyword_names({"skip_suspended", "adjust_orig"});
    py::object window = call_method_kw(self, QUILLON_NAME("history_bars"), options, order_book_id, bar_count,
                                       frequency, fields, dt, Py_False, dt);
    if (window.is_none()) return py::none();
    py::object convert = scope[QUILLON_NAME("convert_int_to_datetime")];
    py::list index;
    for (py::handle t : window[py::str("datetime")]) index.append(call_object(convert, t));
    return scope[QUILLON_NAME("pd")].attr("Series")(window[field], "index"_a = index);
}

// Returns the window just as history_bars gives it, without the datetime column and the Series
// that history adds. The adjustment type is always "pre" and dt is the adjustment origin.
py::object fast_history(py::object self, py::object order_book_id, py::object bar_count, py::object frequency,
                        py::object field, py::object dt) {
    static PyObject *options = keyword_names({"skip_suspended", "adjust_type", "adjust_orig"});
    static PyObject *pre = quillon::intern("pre");
    return call_method_kw(self, QUILLON_NAME("history_bars"), options, order_book_id, bar_count, frequency,
                          field, dt, Py_False, pre, dt);
}

py::object current_snapshot(py::object self, py::object order_book_id, py::object frequency, py::object dt) {
    py::object instrument = instrument_of(self, order_book_id);
    py::object source = source_of(self);
    // Only daily snapshots are assembled here. Every other frequency is answered by the source's
    // own current_snapshot.
    if (!equals_text(frequency, QUILLON_NAME("1d")))
        return call_method(source, QUILLON_NAME("current_snapshot"), instrument, frequency, dt);

    py::object snapshot_class = scope[QUILLON_NAME("SnapshotObject")];
    py::object bar = call_method(source, QUILLON_NAME("get_bar"), instrument, dt, py::str("1d"));
    // Without a daily bar the snapshot is still created, with None in place of its fields, so the
    // caller receives a snapshot object either way.
    if (!truthy(bar)) return call_object(snapshot_class, instrument, py::none(), dt);

    // The bar is read as a structured NumPy record, whose dtype lists its field names. A snapshot
    // field the bar lacks is left out instead of raising: with open and close in the bar, and open
    // and volume wanted, only open is copied.
    py::object bar_fields = bar.attr("dtype").attr("names");
    py::dict fields;
    for (py::handle name : call_method(snapshot_class, QUILLON_NAME("fields_for_"), instrument)) {
        if (contains(bar_fields, name)) fields[name] = bar[name];
    }
    // Set after the copying loop, so these two entries replace anything copied under the same
    // names. A daily bar's close serves as the last price.
    fields["last"] = bar[py::str("close")];
    // No frequency is passed, so the registered default "1m" applies and the value comes from the
    // offset-bar branch of prev_close. It is NaN when that branch finds no bar.
    fields["prev_close"] = call_method(self, QUILLON_NAME("_get_prev_close"), order_book_id, dt);
    return call_object(snapshot_class, instrument, fields);
}

// ============================================================ ticks, margin, commission, data range

py::object available_data_range(py::object self, py::object frequency) {
    return call_method(source_of(self), QUILLON_NAME("available_data_range"), frequency);
}

py::object get_margin_info(py::object self, py::object order_book_id) {
    return call_method(source_of(self), QUILLON_NAME("get_margin_info"), instrument_of(self, order_book_id));
}

py::object get_commission_info(py::object self, py::object order_book_id) {
    py::object instrument = instrument_of(self, order_book_id);
    // The enum member's value is compared, not the member, because an instrument's type is held as
    // plain text.
    py::object futures = scope[QUILLON_NAME("INSTRUMENT_TYPE")].attr("FUTURES").attr("value");
    py::object source = source_of(self);
    // Every contract of a variety shares the variety's fees.
    if (py_equal(get_attr(instrument, QUILLON_NAME("type")), futures))
        return call_method(get_attr(source, QUILLON_NAME("_futures_fee")), QUILLON_NAME("get_futures_fee"),
                           get_attr(instrument, QUILLON_NAME("underlying_symbol")));
    return call_method(source, QUILLON_NAME("get_commission_info"), instrument);
}

py::object get_ticks(py::object self, py::object order_book_id, py::object start_dt, py::object end_dt,
                     py::object fields) {
    return call_method(source_of(self), QUILLON_NAME("get_ticks"), instrument_of(self, order_book_id),
                       start_dt, end_dt, fields);
}

py::object get_merge_ticks(py::object self, py::object order_book_id_list, py::object trading_date,
                           py::object last_dt) {
    py::object frame = call_method(source_of(self), QUILLON_NAME("get_merge_ticks"), order_book_id_list,
                                   trading_date, last_dt);
    // The "records" form gives one dictionary per row, in the frame's order, so the ticks keep the
    // order in which the source merged them. An empty frame gives an empty list.
    py::object rows = frame.attr("to_dict")("orient"_a = "records");
    py::object tick_class = scope[QUILLON_NAME("TickObject")];
    py::list ticks;
    for (py::handle row : rows) ticks.append(call_object(tick_class, row[py::str("order_book_id")], row));
    return ticks;
}

py::object history_ticks(py::object self, py::object order_book_id, py::object bar_count, py::object fields,
                         py::object dt) {
    return call_method(source_of(self), QUILLON_NAME("history_ticks"), instrument_of(self, order_book_id),
                       bar_count, fields, dt);
}

// ============================================================ status flags and fund commission

// One flag of the family: the source's operation of the same name (`data`),
// asked with the identifier and `dt` alone (count 1) or the trading days
// ending at `dt`.
py::object status_flag(const void *data, py::handle self, const py::handle *args) {
    // `data` is the interned operation name supplied at registration, which lets one function
    // serve four flags. The cast only restores the pointer's type.
    PyObject *op = static_cast<PyObject *>(const_cast<void *>(data));
    py::handle order_book_id = args[0], dt = args[1], count = args[2];
    py::object source = source_of(self);
    // The shape of the answer depends on count. With 1, the source is asked about dt exactly as
    // given, without consulting the calendar, and the single flag is unwrapped. With 3, the list
    // of three trading days is sent and the source's whole answer is returned.
    if (py_equal(count, py::int_(1))) {
        py::list days;
        days.append(dt);
        return call_method(source, op, order_book_id, days)[py::int_(0)];
    }
    py::object days = call_method(self, QUILLON_NAME("get_n_trading_dates_until"), dt, count);
    return call_method(source, op, order_book_id, days);
}

py::object public_fund_commission(py::object self, py::object order_book_id, py::object buy) {
    return call_method(source_of(self), QUILLON_NAME("public_fund_commission"),
                       instrument_of(self, order_book_id), buy);
}

// ============================================================ futures contracts

bool is_continuous_code(py::handle order_book_id) {
    // A tuple makes endswith accept either suffix, so "XX88" and "XX99" are both left out of the
    // contract list, while "XX2405" stays.
    return truthy(call_method(order_book_id, QUILLON_NAME("endswith"), py::make_tuple("88", "99")));
}

// Python's `a < b`, `a <= b`, ... (op: Py_LT, Py_LE, ...) as a C++ bool.
bool py_compare(py::handle a, py::handle b, int op) {
    // The comparison returns -1 when it raises, for example between a date and an unrelated type.
    // Testing that first keeps an error from being read as true or false.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object get_future_contracts(py::object self, py::object underlying, py::object date) {
    // The contracts are judged by day, not by moment: a call made at 14:30 compares as 00:00 of
    // the same date.
    py::object day = date.attr("replace")("hour"_a = 0, "minute"_a = 0, "second"_a = 0);
    py::list futures_types;
    for (py::handle member : scope[QUILLON_NAME("INST_TYPE_IN_FUTURE_ACCOUNT")])
        futures_types.append(get_attr(member, QUILLON_NAME("value")));

    std::vector<py::object> candidates;
    py::object instruments = get_attr(self, QUILLON_NAME("_instruments"));
    // The first pass keeps instruments by type, underlying symbol and code, and the second tests
    // their dates. Date fields are therefore read only for contracts of the requested underlying,
    // and an underlying with no match returns an empty list early.
    for (py::handle pair : call_method(instruments, QUILLON_NAME("items"))) {
        py::object instrument = pair[py::int_(1)];
        if (!contains(futures_types, get_attr(instrument, QUILLON_NAME("type")))) continue;
        if (!py_equal(get_attr(instrument, QUILLON_NAME("underlying_symbol")), underlying)) continue;
        if (is_continuous_code(get_attr(instrument, QUILLON_NAME("order_book_id")))) continue;
        candidates.push_back(std::move(instrument));
    }
    py::list live;
    if (candidates.empty()) return live;

    // A listing date of 1990-01-01 marks a contract that never listed.
    py::object never_listed = scope[QUILLON_NAME("pd")].attr("Timestamp")("19900101");
    for (const py::object &instrument : candidates) {
        py::object listed = get_attr(instrument, QUILLON_NAME("listed_date"));
        if (py_equal(listed, never_listed)) continue;
        // The life of a contract includes its listing day and excludes its de-listing day. One
        // listed on the 5th and de-listed on the 20th is returned from the 5th to the 19th.
        if (!py_compare(listed, day, Py_LE)) continue;
        if (!py_compare(day, get_attr(instrument, QUILLON_NAME("de_listed_date")), Py_LT)) continue;
        live.append(get_attr(instrument, QUILLON_NAME("order_book_id")));
    }
    // The identifiers are sorted as text, so the result does not depend on the order of the
    // instrument mapping.
    if (PyList_Sort(live.ptr()) < 0) throw py::error_already_set();
    return live;
}

py::object get_future_underlying(py::object symbol) {
    // The null step stands for None, which makes this symbol[0:2]. A slice past the end is not an
    // error, so a shorter text comes back whole.
    py::object first_two = steal(PySlice_New(py::int_(0).ptr(), py::int_(2).ptr(), nullptr));
    return steal(PyObject_GetItem(symbol.ptr(), first_two.ptr()));
}

py::object get_futures_info(py::object self, py::object symbol, py::object symbol_date) {
    return call_method(source_of(self), QUILLON_NAME("get_futures_info"), symbol, symbol_date);
}

// ============================================================ trading dates and execution days

py::object days_delta(int days) { return scope[QUILLON_NAME("datetime")].attr("timedelta")("days"_a = days); }

py::object get_trading_dates(py::object self, py::object start_date, py::object end_date) {
    if (truthy(get_attr(self, QUILLON_NAME("_is_simulate")))) {
        // A single weekend day in simulation stands for the Friday before it.
        if (py_equal(start_date, end_date)) {
            py::object weekday = call_method(start_date, QUILLON_NAME("weekday"));
            if (py_compare(weekday, py::int_(5), Py_GE)) {
                set_attr(self, QUILLON_NAME("_is_invalid_date"), py::bool_(true));
                // Weekday 5 is Saturday and moves back one day, 6 is Sunday and moves back two, so
                // both land on Friday. Both ends take the new date, and `_is_invalid_date` records
                // that the requested day was replaced.
                start_date = start_date - days_delta(py_equal(weekday, py::int_(5)) ? 1 : 2);
                end_date = start_date;
            }
        }
        // Applies to every simulated request, not only to weekend ones. Saturday to Saturday first
        // becomes Friday to Friday and then Friday to Sunday; Wednesday to Wednesday becomes
        // Wednesday to Friday.
        end_date = end_date + days_delta(2);
    }
    // The class is named explicitly because a native function has no enclosing class for a bare
    // super() to find. Calling get_trading_dates on self instead would enter this function again.
    py::object base = quillon::builtin("super")(py::handle(gateway_class), self);
    return call_method(base, QUILLON_NAME("get_trading_dates"), start_date, end_date);
}

py::object all_execution_days(py::object self) {
    return call_method(source_of(self), QUILLON_NAME("get_trading_calendar"));
}

py::object all_execution_days_nano(py::object self) {
    py::object np = scope[QUILLON_NAME("np")];
    py::object days = get_attr(self, QUILLON_NAME("all_execution_days"));
    // Converting to datetime64[ns] first fixes the unit, so the integers are nanoseconds and
    // comparable with the Timestamp value that navigate uses as its key. Entry i is the same day
    // as entry i of all_execution_days, which makes positions interchangeable between the two.
    return np.attr("asarray")(days, "dtype"_a = "datetime64[ns]").attr("astype")(np.attr("int64"));
}

py::object all_execution_minutes(py::object self) {
    return get_attr(get_attr(self, QUILLON_NAME("_exchange_calendar")), QUILLON_NAME("all_trading_minutes"));
}

// The trading day at a position an index function gave. A position before the
// first day would otherwise count from the end of the calendar.
py::object execution_day_at(py::object self, py::handle position) {
    py::object days = get_attr(self, QUILLON_NAME("all_execution_days"));
    // Accepts any integer-like object, including NumPy integers. A value too large for Py_ssize_t
    // raises IndexError, and since -1 is also a legitimate result, the error indicator has to be
    // checked as well.
    const Py_ssize_t pos = PyNumber_AsSsize_t(position.ptr(), PyExc_IndexError);
    if (pos == -1 && PyErr_Occurred()) throw py::error_already_set();
    const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(days));
    // With 10 days the valid positions are 0 to 9. Both -1 and 10 raise IndexError, whereas plain
    // Python indexing would have answered -1 with the last day.
    if (pos < 0 || pos >= count)
        quillon::raise(PyExc_IndexError, "position " + std::to_string(pos) +
                                             " is outside the trading calendar of " + std::to_string(count) +
                                             " days");
    return days[py::int_(pos)];
}

// Shared path of the three day lookups: an index function finds a position among the nanosecond
// keys, and execution_day_at turns it back into a day. `date` needs a value attribute in
// nanoseconds, as a pandas Timestamp has. Extra arguments follow the key in the order given.
template <class... Extra>
py::object navigate(py::object self, const char *index_function, py::object date, Extra... extra) {
    py::object keys = get_attr(self, QUILLON_NAME("all_execution_days_nano"));
    py::object key = get_attr(date, QUILLON_NAME("value"));
    py::object position = module_name(index_function)(keys, key, extra...);
    return execution_day_at(self, position);
}

py::object next_execution_day(py::object self, py::object date) {
    return navigate(self, "next_divider_idx", date);
}

py::object previous_execution_day(py::object self, py::object date) {
    // The index function takes the length of a day as its third argument, in the same nanoseconds
    // as the keys.
    return navigate(self, "previous_bar_idx", date, scope[QUILLON_NAME("NANOS_IN_DAILY")]);
}

py::object ensure_execution_day(py::object self, py::object date, py::object offset, py::object match_plus) {
    return navigate(self, "ensure_divider_idx", date, offset, match_plus);
}

// ============================================================ the class

void define_gateway(py::module_ &m) {
    // Python searches the bases from left to right, so where both mixins define a name,
    // InstrumentMixin's is used unless the facade defines its own.
    py::tuple bases = py::make_tuple(m.attr("InstrumentMixin"), m.attr("TradingDatesMixin"));
    quillon::PyClass cls(m, "FeedGateway", bases);
    const py::object none = py::none();
    const py::str daily("1d"), minute("1m");
    const py::int_ one(1);

    def_op<init>(cls, "__init__", {"data_source"});
    def_op<forward>(cls, "__getattr__", {"item"});
    def_op<get_trading_minutes_for>(cls, "get_trading_minutes_for", {"order_book_id", "dt"});
    def_op<get_account_type>(cls, "get_account_type", {"order_book_id"});
    def_op<get_yield_curve>(cls, "get_yield_curve", {"start_date", "end_date", "tenor"}, {none});
    def_op<get_risk_free_rate>(cls, "get_risk_free_rate", {"start_date", "end_date"});
    def_op<get_dividend_by_book_date>(cls, "get_dividend_by_book_date", {"order_book_id", "date"});
    def_op<get_split_by_ex_date>(cls, "get_split_by_ex_date", {"order_book_id", "date"});
    def_cached<prev_close>(cls, "_get_prev_close", {"order_book_id", "dt", "frequency"}, {minute});
    def_op<get_prev_close>(cls, "get_prev_close", {"order_book_id", "dt", "frequency"});
    def_cached<prev_settlement>(cls, "_get_prev_settlement", {"instrument", "dt"});
    def_op<get_prev_settlement>(cls, "get_prev_settlement", {"order_book_id", "dt"});
    def_op<get_settle_price>(cls, "get_settle_price", {"order_book_id", "date"});
    def_op<get_bar>(cls, "get_bar", {"order_book_id", "dt", "frequency"}, {daily});
    def_op<history>(cls, "history", {"order_book_id", "bar_count", "frequency", "field", "dt"});
    def_op<fast_history>(cls, "fast_history", {"order_book_id", "bar_count", "frequency", "field", "dt"});
    def_op<history_bars>(cls, "history_bars",
                         {"order_book_id", "bar_count", "frequency", "field", "dt", "skip_suspended",
                          "include_now", "adjust_type", "adjust_orig"},
                         {py::bool_(true), py::bool_(false), py::str("pre"), none});
    def_op<current_snapshot>(cls, "current_snapshot", {"order_book_id", "frequency", "dt"});
    def_op<available_data_range>(cls, "available_data_range", {"frequency"});
    def_op<get_margin_info>(cls, "get_margin_info", {"order_book_id"});
    def_op<get_commission_info>(cls, "get_commission_info", {"order_book_id"});
    def_op<get_ticks>(cls, "get_ticks", {"order_book_id", "start_dt", "end_dt", "fields"});
    def_op<get_merge_ticks>(cls, "get_merge_ticks", {"order_book_id_list", "trading_date", "last_dt"},
                            {none});
    def_op<history_ticks>(cls, "history_ticks", {"order_book_id", "bar_count", "fields", "dt"});
    for (const char *flag : {"is_suspended", "is_st_stock", "non_subscribable", "non_redeemable"})
        cls.attr(flag, native_op(flag, {"order_book_id", "dt", "count"}, status_flag, {one},
                                 quillon::interned(flag)));
    def_op<public_fund_commission>(cls, "public_fund_commission", {"order_book_id", "buy"});
    def_op<get_future_contracts>(cls, "get_future_contracts", {"underlying", "date"});
    cls.def_staticmethod("_get_future_underlying",
                         quillon::with_signature<1>({"FeedGateway._get_future_underlying", {"symbol"}},
                                                    get_future_underlying));
    def_op<get_futures_info>(cls, "get_futures_info", {"symbol", "symbol_date"});
    def_op<set_simulate>(cls, "set_simulate", {});
    def_op<get_trading_dates>(cls, "get_trading_dates", {"start_date", "end_date"});
    // Registered as a property because navigate and the other day operations read it as an
    // attribute, without calling it. Each read asks the source for the calendar again.
    cls.def_property("all_execution_days", all_execution_days);
    def_op<next_execution_day>(cls, "next_execution_day", {"date"});
    def_op<previous_execution_day>(cls, "previous_execution_day", {"date"});
    def_op<ensure_execution_day>(cls, "ensure_execution_day", {"date", "offset", "match_plus"},
                                 {py::int_(-1), py::int_(0)});
    cls.def_property("all_execution_days_nano", all_execution_days_nano);
    cls.def_property("all_execution_minutes", all_execution_minutes);

    // The extra reference is never given back, so the bare pointer stays valid for
    // get_trading_dates. It is set once the class is finished, before any facade can be created
    // from it.
    gateway_class = cls.finish().inc_ref().ptr();
}

}  // namespace

// The order matters: the scope is bound, then the imports fill the module, and only then is the
// class built. define_gateway takes both mixins from the module as bases and calls lru_cache
// straight away, so those imports cannot come later.
QUILLON_MODULE(feed_gateway, m) {
    scope.bind(m);
    scope.import_module("six", "six");
    scope.import_module("numpy", "np");
    scope.import_module("pandas", "pd");
    scope.import_module("datetime", "datetime");

    scope.import_module("ovquant.data.risk_free_helper", "risk_free_helper");
    scope.import_names("ovquant.data.instrument_mixin", {"InstrumentMixin"});
    scope.import_names("ovquant.data.trading_dates_mixin", {"TradingDatesMixin"});
    scope.import_names("ovquant.model.snapshot", {"SnapshotObject"});
    scope.import_names("ovquant.const", {"DEFAULT_ACCOUNT_TYPE"});
    scope.import_names("ovquant.utils.py2", {"lru_cache"});
    scope.import_names("ovquant.utils.datetime_func", {"convert_int_to_datetime"});

    scope.import_names("quillon.mod.stock.bar", {"BarObject"});
    scope.import_names("quillon.mod.stock.tick", {"TickObject"});
    scope.import_names("quillon.mod.stock.model",
                       {"INST_TYPE_IN_STOCK_ACCOUNT", "INSTRUMENT_TYPE", "INST_TYPE_IN_FUTURE_ACCOUNT",
                        "INST_TYPE_IN_OPTION_ACCOUNT"});
    scope.import_names("quillon.mod.orvet.data._calendar_helpers",
                       {"next_divider_idx", "previous_bar_idx", "ensure_divider_idx"});

    // Placed on the module itself, where both Python code and the scope lookup in
    // previous_execution_day can find it.
    m.attr("NANOS_IN_DAILY") = py::int_(kNanosInDay);

    define_gateway(m);
}
