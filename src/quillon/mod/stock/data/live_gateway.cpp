// live_gateway: completes the local bar array of one instrument with today's
// bars from the remote quotation services. It picks a getter by instrument
// kind and frequency, fetches through the real-time bar requests with a row
// repair bound to the last local bar, and appends the repaired rows; the stock
// getters also bring today's adjustment factor (read once a day for all
// stocks) and the ex-rights previous close. Any failure gives the local rows
// back.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/context.hpp"
#include "common/records.hpp"
#include "common/signature.hpp"

#include "quillon/mod/stock/data/quote_codec.hpp"
#include "quillon/mod/stock/data/row_repairs.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace {

using quillon::call_object;
using quillon::contains;
using quillon::get_attr;
using quillon::set_attr;
using quillon::steal;
using quillon::truthy;

quillon::ModuleScope scope;

// `lambda x: x`, the previous-close function of a day without corporate action.
py::handle identity_fn;
// The default `rm_mins` of the stock repair: one list, never written.
py::handle no_minutes;

constexpr int64_t kNanosInDay = 86400000000000LL;

bool is_exception(py::error_already_set &e) { return e.matches(PyExc_Exception); }

// ---------------------------------------------------------------- today

// The present local time, from the module's clock (`datetime.now()`).
quote::DateTime now() {
    py::object t = scope["datetime"].attr("now")();
    quote::DateTime out;
    out.year = get_attr(t, "year").cast<int>();
    out.month = get_attr(t, "month").cast<int>();
    out.day = get_attr(t, "day").cast<int>();
    return out;
}

std::string date_text(const quote::DateTime &day) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", day.year, day.month, day.day);
    return text;
}

// ---------------------------------------------------------------- daily factor

// "{}-{}".format(symbol, date)
py::object factor_key(py::handle symbol, const std::string &date) {
    py::object text = steal(PyObject_Format(symbol.ptr(), nullptr));
    return steal(PyUnicode_FromFormat("%U-%s", text.ptr(), date.c_str()));
}

// Reads the day's factors of all stocks into the cache. False when the table
// holds no row for the day (the next call tries again).
bool load_factors(py::handle cache, const std::string &date) {
    // The date is the only thing that enters the query.
    const std::string query =
        "select symbol, factor from last_stock_factor where trade_date = '" + date + "';";
    py::object frame = quillon::with_context(scope["ExtraHDFStore"](), [&](py::object store) {
        return store.attr("read")(query);
    });
    if (truthy(frame.attr("empty"))) return false;
    py::list symbols = frame[py::str("symbol")].attr("tolist")();
    py::object factors = py::none();
    if (contains(frame.attr("columns"), py::str("factor"))) factors = frame[py::str("factor")].attr("tolist")();
    for (size_t i = 0; i < symbols.size(); ++i) {
        py::object value = factors.is_none() ? py::object(py::none()) : py::object(factors[py::int_(i)]);
        if (PyObject_SetItem(cache.ptr(), factor_key(symbols[i], date).ptr(), value.ptr()) < 0)
            throw py::error_already_set();
    }
    return true;
}

py::object real_factor(py::object symbol) {
    py::object cache = scope["real_factor_cache"];
    const std::string date = date_text(now());
    py::str date_obj(date);
    if (!py::getattr(cache, "date", py::none()).equal(date_obj)) {
        try {
            if (!load_factors(cache, date)) return py::none();
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            // A failed load is not repeated that day: the stock getters keep the
            // local factor meanwhile.
        }
        set_attr(cache, "date", date_obj);
    }
    try {
        py::object value = steal(PyObject_GetItem(cache.ptr(), factor_key(symbol, date).ptr()));
        return steal(PyNumber_Float(value.ptr()));
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
    return py::none();
}

// ---------------------------------------------------------------- ex-rights previous close

// `from quillon.mod.stock.data.quick_feed import QuickFeed`, at call time so
// that loading this module does not load the data source.
py::object quick_feed_class() {
    const char *path = "quillon.mod.stock.data.quick_feed";
    py::module_ source = py::module_::import(path);
    if (!py::hasattr(source, "QuickFeed"))
        quillon::raise(PyExc_ImportError, std::string("cannot import name 'QuickFeed' from '") + path + "'");
    return source.attr("QuickFeed");
}

// One corporate action of the day: the nine values of its row.
struct CorporateAction {
    // amount, dividend_ratio, split_ratio, allotment_price, allotment_num,
    // consideration_cash, consideration_num, share_split_num
    std::array<py::object, 8> values;

    double operator()(py::handle close) const {
        using repairs::divide;
        using repairs::real;
        double v[8];
        for (size_t i = 0; i < 8; ++i) v[i] = real(values[i]);
        const double amount = v[0], dividend_ratio = v[1], split_ratio = v[2], allotment_price = v[3],
                     allotment_num = v[4], consideration_cash = v[5], consideration_num = v[6],
                     share_split_num = v[7];
        const double numerator = real(close) - amount + allotment_price * allotment_num - consideration_cash;
        const double shares = dividend_ratio + divide(1, split_ratio) + allotment_num + consideration_num;
        const double price = divide(divide(numerator, shares), share_split_num);
        return repairs::round_int(price * 100) / 100;
    }
};

CorporateAction unpack_action(py::handle row) {
    CorporateAction action;
    py::object it = steal(PyObject_GetIter(row.ptr()));
    size_t n = 0;
    while (PyObject *next = PyIter_Next(it.ptr())) {
        py::object value = py::reinterpret_steal<py::object>(next);
        if (n >= 9) quillon::raise_unpack_count(9, n + 1);
        if (n > 0) action.values[n - 1] = std::move(value);  // the ex-date is not used
        ++n;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (n != 9) quillon::raise_unpack_count(9, n);
    return action;
}

py::object real_pre_field(py::object symbol) {
    py::object quick_feed = quick_feed_class();
    int64_t midnight;
    if (!quote::to_epoch_ns(now(), midnight)) quillon::raise(PyExc_OverflowError, "today is out of the timestamp range");
    py::int_ key(midnight);
    py::object dividends = get_attr(quick_feed(), "_dividends");
    py::object actions = dividends.attr("get_pre_with_symbol")(symbol, key, key);
    if (py::len(actions) == 0) return py::reinterpret_borrow<py::object>(identity_fn);
    CorporateAction action = unpack_action(actions[py::int_(0)]);
    return py::cpp_function([action](py::object close) { return action(close); }, py::name("pre_close"),
                            py::arg("x"));
}

// ---------------------------------------------------------------- getters

// The last local bar by column name: names and values paired up to the
// shorter of the two.
py::dict last_bar(py::handle fields, py::handle last_data) {
    py::object row = steal(PyObject_GetItem(last_data.ptr(), py::int_(-1).ptr()));
    py::dict out;
    py::object names = steal(PyObject_GetIter(fields.ptr()));
    py::object values = steal(PyObject_GetIter(row.ptr()));
    for (;;) {
        py::object name = py::reinterpret_steal<py::object>(PyIter_Next(names.ptr()));
        if (!name) break;
        py::object value = py::reinterpret_steal<py::object>(PyIter_Next(values.ptr()));
        if (!value) break;
        out[name] = value;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// A time column as integer nanoseconds of the naive times, cut to midnight
// for daily bars.
py::object nanosecond_keys(py::handle column, bool daily) {
    py::object times = scope["pd"].attr("to_datetime")(column).attr("values");
    py::object keys = scope["np"].attr("array")(times.attr("view")("int64"), "dtype"_a = "int64");
    if (!daily) return keys;
    Py_buffer view;
    if (PyObject_GetBuffer(keys.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    auto *ns = static_cast<int64_t *>(view.buf);
    for (Py_ssize_t i = 0, n = view.len / static_cast<Py_ssize_t>(sizeof(int64_t)); i < n; ++i) {
        if (ns[i] == quote::kNaT) continue;
        int64_t into_day = ns[i] % kNanosInDay;
        if (into_day < 0) into_day += kNanosInDay;
        ns[i] -= into_day;
    }
    PyBuffer_Release(&view);
    return keys;
}

// Steps 5 to 7 of every getter: the local rows, or the local rows with the
// named columns of the fetched rows below them.
py::object append_fetched(py::object last_data, py::handle fields, py::object frame, const char *time_column,
                          bool daily) {
    if (frame.is_none() || truthy(frame.attr("empty"))) return last_data;
    py::str column(time_column);
    frame[column] = nanosecond_keys(frame[column], daily);
    py::object selected = steal(PyObject_GetItem(frame.ptr(), fields.ptr()));
    return scope["np"].attr("concatenate")(py::make_tuple(last_data, selected.attr("values")));
}

py::object timestamp(py::handle value) { return scope["pd"].attr("Timestamp")(value); }

py::object stock_get(py::object instrument, py::object start, py::object end, py::object field,
                     py::object last_data, bool daily) {
    py::list fields = quillon::builtin("list")(field);
    py::dict last = last_bar(fields, last_data);
    py::object order_book_id = get_attr(instrument, "order_book_id");
    last["order_book_id"] = order_book_id;
    if (contains(fields, py::str("factor"))) {
        py::object today = scope["_real_factor"](order_book_id);
        // A missing or zero factor keeps the last local one.
        last["factor"] = truthy(today) ? today : last.attr("get")("factor");
    }
    if (daily && contains(fields, py::str("prev_close"))) last["pre_field_fn"] = scope["_real_pre_field"](order_book_id);

    py::object partial = scope["partial"], repair = scope["_data_fix"], stock_base = scope["stock_base"];
    py::object frame;
    if (daily) {
        frame = stock_base(instrument, start, end, "daily", "data_fix_fn"_a = partial(repair, "last_data"_a = last));
    } else {
        py::list rm_mins;
        rm_mins.append("0930");
        frame = stock_base(instrument, start, end,
                           "data_fix_fn"_a = partial(repair, "last_data"_a = last, "rm_mins"_a = rm_mins));
    }
    return append_fetched(last_data, fields, frame, "trade_date", daily);
}

struct ContractKind {
    const char *request;
    const char *repair;
    const char *date_type;
    const char *time_column;
};

const ContractKind kFuturesDaily{"FutureBaseDataRequest", "_data_future_fix", "daily", "trade_date"};
const ContractKind kFuturesMinute{"FutureBaseDataRequest", "_data_future_fix", "minute", "trade_date"};
const ContractKind kOptionDaily{"OptionBaseDataRequest", "_data_option_fix", "daily", "date"};
const ContractKind kOptionMinute{"OptionBaseDataRequest", "_data_option_fix", "minute", "trade_date"};

py::object contract_get(const ContractKind &kind, py::object instrument, py::object start, py::object end,
                        py::object field, py::object last_data) {
    py::list fields = quillon::builtin("list")(field);
    py::dict last = last_bar(fields, last_data);
    py::object repair = scope["partial"](scope[kind.repair], "last_data"_a = last);
    py::object request = scope[kind.request](instrument, "data_fix_fn"_a = repair);
    py::object feed = scope["LiveFeed"](scope["system_log"], request);
    py::object frame = feed.attr("get_live_feed")(timestamp(start), timestamp(end), kind.date_type);
    const bool daily = std::string(kind.date_type) == "daily";
    return append_fetched(last_data, fields, frame, kind.time_column, daily);
}

py::object stock_base(py::args args, py::kwargs kwargs) {
    static const char *const named[] = {"instrument", "start_dt", "end_dt", "date_type"};
    // Leaked on purpose: it holds Python objects and lives as long as the process.
    static const quillon::Signature &sig = *new quillon::Signature(
        "stock_base", {"instrument", "start_dt", "end_dt", "date_type"}, {py::none(), py::none(), py::str("minute")});
    py::dict given, extra_params;
    for (auto item : kwargs) {
        bool is_named = false;
        for (const char *n : named) is_named = is_named || py::str(item.first).equal(py::str(n));
        (is_named ? given : extra_params)[item.first] = item.second;
    }
    std::vector<py::object> a = sig.bind(args, py::reinterpret_borrow<py::kwargs>(given));
    py::object request = scope["StockBaseDataRequest"](a[0], **extra_params);
    py::object feed = scope["LiveFeed"](scope["system_log"], request);
    return feed.attr("get_live_feed")(timestamp(a[1]), timestamp(a[2]), a[3]);
}

// ---------------------------------------------------------------- entry

struct KindGetters {
    const char *types;
    const char *daily;
    const char *minute;
};

// Tested in this order, futures first.
const KindGetters kKinds[] = {
    {"INST_TYPE_IN_FUTURE_ACCOUNT", "futures_daily_quotation_get", "futures_minute_quotation_get"},
    {"INST_TYPE_IN_STOCK_ACCOUNT", "stock_daily_quotation_get", "stock_minute_quotation_get"},
    {"INST_TYPE_IN_OPTION_ACCOUNT", "option_daily_quotation_get", "option_minute_quotation_get"},
};

void log_failure(py::handle instrument, py::handle start, py::handle end, py::object reason) {
    py::dict extra;
    extra["symbol"] = py::getattr(instrument, "order_book_id", py::none());
    extra["start_date"] = py::str(start);
    extra["end_date"] = py::str(end);
    extra["reason"] = std::move(reason);
    scope["system_log"].attr("error")("quotation_get_remote_fail", "extra"_a = extra);
}

py::object quotation_get_remote(py::object instrument, py::object start, py::object end, py::object last_data,
                                py::object fre, py::object fields) {
    try {
        for (const KindGetters &kind : kKinds) {
            if (!contains(scope[kind.types], get_attr(instrument, "enum_type"))) continue;
            py::object getter = scope[fre.equal(py::str("1d")) ? kind.daily : kind.minute];
            return getter(instrument, start, end, fields, last_data);
        }
        return last_data;
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        log_failure(instrument, start, end, py::str(e.value()));
    } catch (const std::exception &e) {
        log_failure(instrument, start, end, py::str(e.what()));
    }
    return last_data;
}

// ---------------------------------------------------------------- binding

template <class F>
void def_getter(py::module_ &m, const char *name, F getter) {
    m.def(name, quillon::with_signature<5>({name, {"instrument", "start_dt", "end_dt", "field", "last_data"}},
                                           std::move(getter)));
}

}  // namespace

QUILLON_MODULE(live_gateway, m) {
    scope.bind(m);
    scope.import_module("numpy", "np");
    scope.import_module("pandas", "pd");
    scope.import_names("functools", {"partial"});
    scope.import_names("cachetools", {"TTLCache"});
    scope.import_names("ovquant.utils.logger", {"system_log"});
    scope.import_names("quillon.mod.orvet.data.extra_hdf_store", {"ExtraHDFStore"});
    scope.import_names("quillon.mod.stock.model",
                       {"INST_TYPE_IN_STOCK_ACCOUNT", "INST_TYPE_IN_FUTURE_ACCOUNT", "INST_TYPE_IN_OPTION_ACCOUNT"});
    scope.import_names("quillon.mod.stock.data.live_feed",
                       {"FutureBaseDataRequest", "LiveFeed", "StockBaseDataRequest", "OptionBaseDataRequest"});
    // The clock of the daily factor and the previous close; hosts and tests may replace it.
    scope.import_names("datetime", {"datetime"});

    identity_fn = py::cpp_function([](py::object x) { return x; }, py::name("identity"), py::arg("x")).release();
    no_minutes = py::list().release();

    m.def("quotation_get_remote",
          quillon::with_signature<6>(
              {"quotation_get_remote", {"instrument", "start_date", "end_date", "last_data", "fre", "fields"}},
              &quotation_get_remote));
    def_getter(m, "stock_daily_quotation_get",
               [](py::object i, py::object s, py::object e, py::object f, py::object d) {
                   return stock_get(i, s, e, f, d, true);
               });
    def_getter(m, "stock_minute_quotation_get",
               [](py::object i, py::object s, py::object e, py::object f, py::object d) {
                   return stock_get(i, s, e, f, d, false);
               });
    def_getter(m, "futures_daily_quotation_get", [](py::object i, py::object s, py::object e, py::object f,
                                                     py::object d) { return contract_get(kFuturesDaily, i, s, e, f, d); });
    def_getter(m, "futures_minute_quotation_get", [](py::object i, py::object s, py::object e, py::object f,
                                                      py::object d) { return contract_get(kFuturesMinute, i, s, e, f, d); });
    def_getter(m, "option_daily_quotation_get", [](py::object i, py::object s, py::object e, py::object f,
                                                    py::object d) { return contract_get(kOptionDaily, i, s, e, f, d); });
    def_getter(m, "option_minute_quotation_get", [](py::object i, py::object s, py::object e, py::object f,
                                                     py::object d) { return contract_get(kOptionMinute, i, s, e, f, d); });
    m.def("stock_base", &stock_base);
    quillon::note_signature("stock_base", "instrument, start_dt=None, end_dt=None, date_type='minute', **extra_params");

    m.def("_data_fix", quillon::with_signature<4>(
                           {"_data_fix", {"symbol_dict", "last_data", "last_symbol_dict", "rm_mins"},
                            {py::reinterpret_borrow<py::object>(no_minutes)}},
                           [](py::object row, py::object last, py::object previous, py::object rm_mins) {
                               return repairs::stock_fix(row, last, previous, rm_mins, identity_fn);
                           }));
    m.def("_data_future_fix", quillon::with_signature<2>({"_data_future_fix", {"symbol_dict", "last_data"}},
                                                         [](py::object row, py::object last) {
                                                             return repairs::future_fix(row, last);
                                                         }));
    m.def("_data_option_fix",
          quillon::with_signature<3>({"_data_option_fix", {"symbol_dict", "last_data", "last_symbol_dict"}},
                                     [](py::object row, py::object last, py::object previous) {
                                         return repairs::option_fix(row, last, previous);
                                     }));
    m.def("_real_factor", quillon::with_signature<1>({"_real_factor", {"symbol"}}, &real_factor));
    m.def("_real_pre_field", quillon::with_signature<1>({"_real_pre_field", {"symbol"}}, &real_pre_field));

    m.attr("real_factor_cache") = scope["TTLCache"]("maxsize"_a = 10240, "ttl"_a = 72000);
}
