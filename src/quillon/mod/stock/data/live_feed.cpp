// live_feed: today's bars of one contract from the remote quotation services,
// reached through the platform relay. Request objects per kind (stock,
// futures, option), the minute time codes, the quote-code translation, the
// fetch driver with its three tries, and the trading-hours checks.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/native_method.hpp"
#include "common/signature.hpp"
#include "common/utf8.hpp"

#include "quillon/mod/stock/data/bar_rows.hpp"
#include "quillon/mod/stock/data/quote_codec.hpp"
#include "quillon/mod/stock/data/quote_xml.hpp"

#include <datetime.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using quillon::get_attr;
using quillon::set_attr;
using namespace quote;
using bars::BarRows;
using bars::FieldMap;
using bars::TimeRule;

// Turns a request for one contract's bars into a relay call and the service's answer into a
// DataFrame. get_live_feed stores the window on the request object, then request_data calls
// handle_daily or handle_minute, which read that window back, so the window must be set first.
// Stock and option answers go through xml_frame and futures answers through parse_futures_answer;
// both routes fill a BarRows by field id. Most steps call each other through Python attributes, so
// a subclass can replace one of them. The shared `scope` holds the imported modules and published
// tables and is filled when the module loads.
quillon::ModuleScope scope;

// ---------------------------------------------------------------- field ids

struct FieldId {
    const char *name;
    // Kept as text, since ids are joined into the datatype parameter and compared with the ids in
    // the answers as strings.
    const char *id;
};

// Id "18" is "deal_cnt" in the futures minute table and "volume_num" in the
// option table.
const FieldId kFieldIds[] = {
    {"ticker", "5"},     {"trade_date", "1"}, {"open", "7"},          {"high", "8"},
    {"low", "9"},        {"close", "11"},     {"volume", "13"},       {"turnover", "19"},
    {"out_size", "14"},  {"in_size", "15"},   {"deal_cnt", "18"},     {"volume_num", "18"},
    {"open_interest", "65"}, {"settle", "72"}, {"avg_price", "54"},
};

// Lookup runs from name to id because the reverse is ambiguous: "18" belongs to two names. Going
// from an id back to a column needs the table of one request kind.
const char *id_of(const char *name) {
    for (const FieldId &f : kFieldIds)
        if (std::strcmp(f.name, name) == 0) return f.id;
    // The lookups are made while the module loads, so a misspelt name in a published table stops
    // the import instead of surfacing in a later request.
    throw std::logic_error(std::string("no field id for ") + name);
}

// The name list and its aligned id list, published under the two names.
void publish_fields(py::module_ &m, const char *names_attr, const char *ids_attr,
                    std::initializer_list<const char *> names) {
    // Both lists grow in the same pass, so position i of one describes position i of the other.
    // FieldMap and datatype are handed the lists as such pairs and rely on that.
    py::list name_list, id_list;
    for (const char *n : names) {
        name_list.append(n);
        id_list.append(id_of(n));
    }
    m.attr(names_attr) = name_list;
    m.attr(ids_attr) = id_list;
}

// ---------------------------------------------------------------- small helpers

const char *const kServiceStock = "quotation-level2.quota";
const char *const kServiceOption = "serv-shoptions.quota";
// Serves the contracts whose market_hq is "UGFF"; the remaining futures go to the service named
// next.
const char *const kServiceFuturesUgf = "qrnhq-serv-ugf";
const char *const kServiceFutures = "cnfutures.quota";
const char *const kMinuteCode = "12289";
const char *const kDailyCode = "16384";

// KeyboardInterrupt and SystemExit do not derive from Exception, so the handlers that ask this let
// them pass on instead of swallowing or retrying them.
bool matches_exception(py::error_already_set &e) { return e.matches(PyExc_Exception); }

py::object empty_frame() { return scope["pd"].attr("DataFrame")(); }

py::object type_name(py::handle obj) { return py::type::of(obj).attr("__name__"); }

// The text of a caught error, with its kind: "ReadTimeout: ...".
py::str failure_text(py::error_already_set &e) {
    py::object value = e.value();
    py::str text(value);
    // An exception raised without a message has an empty text; its type name alone is used then,
    // rather than a name followed by a bare colon.
    if (py::len(text) == 0) return py::str(type_name(value));
    return py::str("{}: {}").format(type_name(value), text);
}

// A window bound (text) as a date-time.
DateTime window_bound(py::handle text, const char *member) {
    // A request whose window was never set still holds None here and is refused with the name of
    // the missing bound.
    if (!PyUnicode_Check(text.ptr()))
        quillon::raise(PyExc_TypeError, py::str("window bound {} must be text, not {}")
                                            .format(member, type_name(text)));
    DateTime t;
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n);  // none for a lone surrogate
    if (!utf8) PyErr_Clear();
    // The null test comes first so that no std::string is built from a null pointer. A text with a
    // lone surrogate then gets the same ValueError as one that is no date-time.
    if (!utf8 || !parse_datetime_text(std::string(utf8, static_cast<size_t>(n)), t))
        quillon::raise(PyExc_ValueError,
                       py::str("window bound {} is not a date-time: {!r}").format(member, text));
    return t;
}

// "12289(<packed>-<packed>)" or "16384(<date>-<date>)".
py::str window_param(py::handle self, bool minute) {
    // The bounds are read from the request on each call, so the latest set_start and set_end
    // decide the window.
    DateTime start = window_bound(get_attr(self, "start_date"), "start_date");
    DateTime end = window_bound(get_attr(self, "end_dates"), "end_dates");
    std::string text = minute ? kMinuteCode : kDailyCode;
    if (minute) {
        text += "(" + std::to_string(encode_packed(start)) + "-" + std::to_string(encode_packed(end)) + ")";
    } else {
        text += "(" + yyyymmdd(start) + "-" + yyyymmdd(end) + ")";
    }
    return py::str(text);
}

// The ids of the (name, id) pairs of the two lists, joined by ",".
py::object datatype(py::handle names, py::handle ids) {
    // Pairing stops at the shorter list, as Python's zip does. The names contribute only their
    // count: three names with ids 7, 8, 9, 11 give "7,8,9".
    const size_t n = std::min(py::len(names), py::len(ids));
    py::list pairs;
    for (size_t i = 0; i < n; ++i) pairs.append(ids[py::int_(i)]);
    return py::str(",").attr("join")(pairs);
}

// The parameter mapping of a quotation request, keys in the relay's order.
py::dict quote_params(py::object code_key, py::object code, py::object window, py::object ids) {
    // A dict keeps insertion order, so the order of these assignments is the order the relay
    // receives.
    py::dict params;
    params["method"] = "quote";
    params[code_key] = code;
    params["datetime"] = window;
    params["datatype"] = ids;
    return params;
}

// "codelist" for a quote code with its market, "code" for a bare one.
py::str code_key_of(py::handle symbol) {
    // The parenthesis is what trans_orvet_code adds when it includes the market: "M(1)" is sent as
    // codelist, while a plain "1" is sent as code.
    return py::str(py::reinterpret_borrow<py::object>(symbol).contains("(") ? "codelist" : "code");
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Bytes in an answer (None when it has no length).
py::object answer_size(py::handle answer) {
    // PyObject_Size returns -1 with a Python error set when the object has no length. That error
    // has to be cleared before more Python calls are made, and the log then shows None.
    Py_ssize_t n = PyObject_Size(answer.ptr());
    if (n < 0) {
        PyErr_Clear();
        return py::none();
    }
    return py::int_(n);
}

py::dict extra_of(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict extra;
    for (const auto &kv : items) extra[kv.first] = kv.second;
    return extra;
}

// The relay call of a request: one midhub_request of its client.
py::object relay(py::handle self, const char *service, const char *url, py::handle params) {
    // The client is taken from the request, not from the module, so one request object can be
    // given another client without touching the rest.
    return get_attr(get_attr(self, "ov_api"), "midhub_request")("service"_a = service, "url"_a = url,
                                                                  "data"_a = params);
}

// Relay call and the end log line of the stock and option requests.
py::object relay_logged(py::handle self, const char *service, py::handle params) {
    // Only the relay call is timed, not the parsing. A steady clock is used because a change of
    // the system time must not distort the duration. When the relay raises, no end line is logged.
    const auto t0 = std::chrono::steady_clock::now();
    py::object answer = relay(self, service, "ferrolan", params);
    const double used = seconds_since(t0);
    scope["system_log"].attr("info")(
        "get_live_feed_end",
        "extra"_a = extra_of({{"usetime", py::float_(used)},
                              {"size", answer_size(answer)},
                              {"tradeType", get_attr(self, "type")}}));
    return answer;
}

// ---------------------------------------------------------------- time codec

// Whether `timestamp` makes the same nanosecond time from a naive datetime
// as from its integer, only sooner: pandas' Timestamp before time units came
// (a datetime subclass without `as_unit`); later ones keep a datetime's
// microsecond unit and are given the integer. Answered once per class.
bool from_datetime(py::handle timestamp) {
    // The last class asked about and its answer. One slot is enough while pandas keeps the same
    // Timestamp class; another class replaces the entry.
    static PyObject *seen = nullptr;
    static bool answer = false;
    if (timestamp.ptr() != seen) {
        // PyObject_IsSubclass raises for an argument that is not a class, so a plain callable put
        // in Timestamp's place is answered with 0 and gets the integer form.
        int sub = PyType_Check(timestamp.ptr())
                      ? PyObject_IsSubclass(timestamp.ptr(), reinterpret_cast<PyObject *>(PyDateTimeAPI->DateTimeType))
                      : 0;
        if (sub < 0) throw py::error_already_set();
        answer = sub == 1 && !PyObject_HasAttr(timestamp.ptr(), QUILLON_NAME("as_unit"));
        Py_XDECREF(seen);
        // The slot keeps a reference of its own. Without it the class could be freed and a new one
        // created at the same address, which would then be given the old answer.
        seen = timestamp.inc_ref().ptr();
    }
    return answer;
}

py::object timestamp_of(const DateTime &t, const char *what) {
    int64_t ns;
    // The range is checked before either form is built, so both paths refuse the same times with
    // the same message.
    if (!to_epoch_ns(t, ns)) quillon::raise(PyExc_ValueError, std::string(what) + " is out of the timestamp range");
    // Called once per answer time: names interned, the call by vectorcall.
    py::object timestamp = quillon::get_attr(scope[QUILLON_NAME("pd")], QUILLON_NAME("Timestamp"));
    if (from_datetime(timestamp))
        return quillon::call_object(
            timestamp, quillon::steal(PyDateTime_FromDateAndTime(t.year, t.month, t.day, t.hour, t.minute,
                                                                 t.second, t.nanosecond / 1000)));
    return quillon::call_object(timestamp, quillon::steal(PyLong_FromLongLong(ns)));
}

// An integer argument as the interpreter's int (bin() and str() accept the same).
py::int_ integer_of(py::handle v) {
    // Accepts ints and objects with __index__, such as numpy integers. A float is refused with a
    // TypeError even when it is whole, so no code is silently rounded.
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(i);
}

// Converts in both directions, chosen by the type of the first argument: text becomes a packed
// integer code, an integer becomes a Timestamp. `binary` matters only for integers, where true
// reads the code as packed and false as decimal digits.
py::object convert_dt(py::object date_obj, py::object binary) {
    if (PyUnicode_Check(date_obj.ptr())) {
        DateTime t;
        if (!parse_datetime_text(quillon::text_argument(date_obj, "date_obj"), t))
            quillon::raise(PyExc_ValueError, py::str("not a date-time text: {!r}").format(date_obj));
        return py::int_(encode_packed(t));
    }
    py::int_ code = integer_of(date_obj);
    DateTime t;
    if (quillon::truthy(binary)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
        // An integer beyond 64 bits only sets `overflow` and raises nothing, so there is no Python
        // error to clear. The test must precede decode_packed, as v is then merely -1.
        if (overflow || !decode_packed(v, t))
            quillon::raise(PyExc_ValueError, py::str("not a packed minute code: {}").format(code));
        return timestamp_of(t, "packed minute code");
    }
    std::string digits = py::str(code).cast<std::string>();
    // The text of an int has at least one character, so reading digits[0] is valid. The sign is
    // refused here, which leaves decode_decimal only digits to read.
    if (digits[0] == '-' || !decode_decimal(digits, t))
        quillon::raise(PyExc_ValueError, py::str("not a decimal minute code: {}").format(code));
    return timestamp_of(t, "decimal minute code");
}

// ---------------------------------------------------------------- quote code

py::object trans_orvet_code(py::object instrument, py::object with_market) {
    // The quote attributes may be missing or fail on some instruments. An ordinary exception from
    // them leads to the fallback below, so the caller still gets a code, though one without a
    // market.
    try {
        if (quillon::truthy(with_market)) {
            py::str market(get_attr(instrument, "market_hq"));
            py::str symbol(get_attr(instrument, "symbol_hq"));
            return py::str("{}({})").format(market, symbol);
        }
        return get_attr(instrument, "symbol_hq");
    } catch (py::error_already_set &e) {
        if (!matches_exception(e)) throw;
    }
    // The part before the first dot: "ABC.XY" gives "ABC", and an id without a dot is returned
    // whole. With no parenthesis in it, code_key_of then picks "code".
    return get_attr(instrument, "order_book_id").attr("split")(".")[py::int_(0)];
}

// ---------------------------------------------------------------- answers

// Answers of every quotation service are refused past one size, before parsing.
void check_answer_size(const char *kind, std::size_t size) {
    if (size > kMaxXmlAnswer)
        quillon::raise(PyExc_ValueError, std::string(kind) + " answer refused: " + std::to_string(size) +
                                             " bytes is more than the 16 MiB limit");
}

// The GB2312 XML answer of the stock and option services as bar rows.
py::object xml_frame(py::handle self, py::handle answer, TimeRule rule) {
    // Holds the answer's bytes for the whole function, because `text` is only a view into them or
    // into `decoded`.
    bars::AnswerBytes bytes(answer, "quotation answer");
    check_answer_size("XML", bytes.size());
    py::object decoded;  // keeps the UTF-8 text alive
    std::string_view text = bytes.view();
    // Pure ASCII reads the same in GB2312 and UTF-8, so such an answer is parsed in place without
    // a decoded copy.
    if (!bars::is_ascii(text)) {
        decoded = py::reinterpret_steal<py::object>(
            PyUnicode_Decode(text.data(), static_cast<Py_ssize_t>(text.size()), "gb2312", "strict"));
        if (!decoded) throw py::error_already_set();
        Py_ssize_t n;
        // The UTF-8 buffer belongs to the str object and lives as long as it does, which is why
        // `decoded` is declared outside this block.
        const char *utf8 = PyUnicode_AsUTF8AndSize(decoded.ptr(), &n);
        if (!utf8) throw py::error_already_set();
        text = std::string_view(utf8, static_cast<size_t>(n));
    }
    XmlAnswer doc;
    try {
        // Parsing works on plain bytes and C++ values, so other Python threads may run meanwhile.
        // The lock is taken back when this block is left, also by an exception, so the handler
        // below may raise a Python error.
        py::gil_scoped_release unlocked;
        doc = read_quote_xml(text);
    } catch (const std::runtime_error &e) {
        quillon::raise(PyExc_ValueError, e.what());
    }
    // An answer without rows gives a frame that has no columns either, which get_live_feed treats
    // like any other empty result.
    if (!doc.has_rows) return empty_frame();

    FieldMap fields(get_attr(self, "fields"), get_attr(self, "fields_id"));
    BarRows rows(fields, get_attr(self, "data_fix_fn"), true);
    for (const XmlCode &code : doc.codes) {
        // The ticker belongs to the code element and is handed to every record below it; it is
        // None where the element names no code.
        py::object ticker = code.has_code ? py::object(py::str(code.code)) : py::object(py::none());
        for (const XmlRecord &record : code.records) {
            bars::Row &row = rows.start(ticker);
            for (const XmlItem &item : record.items) {
                if (!item.has_id) quillon::raise(PyExc_KeyError, "Id");
                // Id "5" is the ticker, already given to rows.start, so the item's own copy is
                // skipped.
                if (item.id == "5") continue;
                // Id "1" is the bar's time, whose notation depends on the request and is read by
                // `rule`; the other fields are numbers.
                const bars::Cell cell = item.id == "1" ? bars::time_cell(rule, item.text)
                                                       : bars::float_cell(item.text);
                row.set(fields.slot(item.id), cell);
            }
            rows.finish();
        }
    }
    return rows.frame();
}

py::object member(py::handle obj, const char *key) {
    // Checked on each level, so an answer of the wrong shape ends in a TypeError that names the
    // key being looked for, not in a dict call on some other object.
    if (!PyDict_Check(obj.ptr()))
        quillon::raise(PyExc_TypeError, std::string("futures answer: no mapping holds \"") + key + "\"");
    PyObject *v = PyDict_GetItemString(obj.ptr(), key);
    if (!v) quillon::raise(PyExc_KeyError, key);
    // The dict only lends the value; the borrow adds a reference so the result stays valid on its
    // own.
    return py::reinterpret_borrow<py::object>(v);
}

// The JSON answer of a futures service, parsed; raises what the caller's
// guard turns into an empty result.
py::object parse_futures_answer(py::handle answer) {
    std::string_view text;
    if (PyUnicode_Check(answer.ptr())) {
        // Each character is at least one byte: a text too long is refused before it is encoded.
        check_answer_size("JSON", static_cast<std::size_t>(PyUnicode_GET_LENGTH(answer.ptr())));
        Py_ssize_t n;
        const char *utf8 = PyUnicode_AsUTF8AndSize(answer.ptr(), &n);
        if (!utf8) throw py::error_already_set();
        text = std::string_view(utf8, static_cast<size_t>(n));
        // The character count above is only a lower bound. Text outside ASCII takes more bytes, so
        // six million three-byte characters pass the first test and are refused here at 18 million
        // bytes.
        check_answer_size("JSON", text.size());
        // A byte order mark is refused in text but dropped from bytes further down, the same
        // distinction Python's json.loads makes.
        if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
            quillon::raise(PyExc_ValueError, "JSON answer starts with a byte order mark");
        return bars::parse_json(text);
    }
    bars::AnswerBytes bytes(answer, "futures answer");
    check_answer_size("JSON", bytes.size());
    text = bytes.view();
    // Must come before the parse, since the mark is valid UTF-8 and would pass the check that
    // follows.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.remove_prefix(3);
    if (!quillon::is_utf8(text)) quillon::raise(PyExc_ValueError, "JSON answer is not valid UTF-8");
    return bars::parse_json(text);
}

void warn_futures_failure(py::handle self, py::object reason) {
    scope["system_log"].attr("warn")(
        "get_live_feed_fail",
        "extra"_a = extra_of({{"reason", reason},
                              {"tradeType", get_attr(self, "type")},
                              {"symbol", get_attr(self, "symbol")}}));
}

// ---------------------------------------------------------------- BaseDataRequest

void base_init(py::object self, py::object instrument, py::object extra_params, py::object data_fix_fn) {
    set_attr(self, "instrument", instrument);
    set_attr(self, "extra_params", extra_params);
    // The plain order book id and the type "default" are starting values; the constructors of the
    // derived requests replace the type, and some also the symbol, after this has run.
    set_attr(self, "symbol", get_attr(instrument, "order_book_id"));
    set_attr(self, "data_fix_fn", data_fix_fn);
    // None marks a window not yet set. window_bound refuses it, so set_start and set_end have to
    // come before the handlers.
    set_attr(self, "start_date", py::none());
    set_attr(self, "end_dates", py::none());
    set_attr(self, "type", py::str("default"));
    set_attr(self, "ov_api", scope["ov_api"]);
}

[[noreturn]] void not_implemented(py::object) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// The base constructor with the caller's arguments unchanged.
void init_base(const py::args &args, const py::kwargs &kwargs) {
    scope["BaseDataRequest"].attr("__init__")(*args, **kwargs);
}

// ---------------------------------------------------------------- StockBaseDataRequest

void stock_init(py::args args, py::kwargs kwargs) {
    // Runs first because it stores the instrument that is read back below, and because it would
    // overwrite `type` and `symbol` if it ran later.
    init_base(args, kwargs);
    py::object self = args[0];
    set_attr(self, "fields", scope["STOCK_FIELDS_REMOTE"]);
    set_attr(self, "fields_id", scope["STOCK_FIELDS_REMOTE_ID"]);
    set_attr(self, "type", py::str("stock"));
    set_attr(self, "symbol", trans_orvet_code(get_attr(self, "instrument"), py::bool_(true)));
}

py::object stock_handle_minute(py::object self, py::object freq) {
    // Any value other than "m" is treated as daily, in the window as well as in the way times are
    // read.
    const bool minute = freq.equal(py::str("m"));
    py::object symbol = get_attr(self, "symbol");
    py::dict params = quote_params(code_key_of(symbol), symbol, window_param(self, minute),
                                   datatype(get_attr(self, "fields"), get_attr(self, "fields_id")));
    py::object answer = relay_logged(self, kServiceStock, params);
    // The time rule has to match the window asked for: minute answers carry decimal codes, daily
    // ones a date text.
    return xml_frame(self, answer, minute ? TimeRule::DecimalCode : TimeRule::Text);
}

// Goes through the attribute, so a subclass that replaces handle_minute changes the daily request
// too.
py::object stock_handle_daily(py::object self) { return self.attr("handle_minute")("d"); }

// ---------------------------------------------------------------- FutureBaseDataRequest

void future_init(py::object self, py::object instrument, py::object extra_params, py::kwargs kwargs) {
    // Further keywords, data_fix_fn among them, are passed on unchanged for the base constructor
    // to check.
    scope["BaseDataRequest"].attr("__init__")(self, instrument, extra_params, **kwargs);
    set_attr(self, "symbol", trans_orvet_code(instrument, py::bool_(true)));
    set_attr(self, "type", py::str("futures"));
}

py::object future_handle(py::object self, bool minute) {
    py::object symbol = get_attr(self, "symbol");
    py::object ids = minute ? datatype(scope["FUTURE_FIELDS_REMOTE"], scope["FUTURE_FIELDS_ID"])
                            : datatype(scope["FUTURE_DAILY_REMOTE"], scope["FUTURE_DAILY_REMOTE_ID"]);
    py::dict params = quote_params(code_key_of(symbol), symbol, window_param(self, minute), ids);
    // midhub_quota takes `freq` as a parameter of its own, so it is split off when the mapping is
    // unpacked. The other four entries arrive as its keyword mapping and are sent on as the
    // relay's data.
    params["freq"] = minute ? "m" : "d";
    return self.attr("midhub_quota")(**params);
}

py::object future_midhub_quota(py::object self, py::object freq, py::kwargs params) {
    const bool minute = freq.equal(py::str("m"));
    // Names and ids must come from the same pair of tables that future_handle used for the
    // request, otherwise the answer holds ids with no column.
    py::object names = scope[minute ? "FUTURE_FIELDS_REMOTE" : "FUTURE_DAILY_REMOTE"];
    py::object ids = scope[minute ? "FUTURE_FIELDS_ID" : "FUTURE_DAILY_REMOTE_ID"];
    py::object instrument = get_attr(self, "instrument");
    // Read outside the guard: a minute request of a contract without a quote
    // market fails here, and is retried.
    TimeRule rule = TimeRule::Text;
    // The market is read only for minute requests, so a daily one does not fail at this point.
    if (minute && get_attr(instrument, "market_hq").equal(py::str("UGFF"))) rule = TimeRule::Packed;

    py::object doc;
    try {
        // Inside the guard a failure is logged and becomes an empty frame, which request_data
        // accepts as a result and does not retry. This covers the market lookup, the relay call,
        // the parse and a missing "error" key.
        const bool ugf = get_attr(instrument, "market_hq").equal(py::str("UGFF"));
        py::object answer = relay(self, ugf ? kServiceFuturesUgf : kServiceFutures, "quote", params);
        doc = parse_futures_answer(answer);
        py::object error = member(doc, "error");
        // A JSON null means success; anything else under "error", even an empty text, counts as a
        // failure reported by the service.
        if (!error.is_none()) {
            warn_futures_failure(self, py::str("the service answered an error: {}").format(error));
            return empty_frame();
        }
    } catch (py::error_already_set &e) {
        if (!matches_exception(e)) throw;
        warn_futures_failure(self, failure_text(e));
        return empty_frame();
    }

    // From here on errors are no longer turned into an empty frame. A missing key or an empty list
    // reaches request_data, which tries again.
    py::object data = member(member(doc, "result"), "data");
    if (!PyList_Check(data.ptr())) quillon::raise(PyExc_TypeError, "futures answer: \"data\" is not a list");
    if (PyList_GET_SIZE(data.ptr()) == 0) quillon::raise(PyExc_IndexError, "list index out of range");
    // Only the first entry is read, since one request asks for one contract. Its ticker serves
    // every bar of the table.
    py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(data.ptr(), 0));
    py::object ticker = member(first, "4");
    py::object table = member(first, "table");
    if (!PyList_Check(table.ptr())) quillon::raise(PyExc_TypeError, "futures answer: \"table\" is not a list");

    FieldMap fields(names, ids);
    BarRows rows(fields, get_attr(self, "data_fix_fn"), false);
    // By index: a fix hook may run Python code between two bars.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(table.ptr()); ++i) {
        // Takes a reference of its own, so the bar stays alive even if Python code changes the
        // table while it is being read. The loop condition reads the size anew for the same
        // reason.
        py::object bar = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(table.ptr(), i));
        if (!PyDict_Check(bar.ptr())) quillon::raise(PyExc_TypeError, "futures answer: a bar is not a mapping");
        bars::Row &row = rows.start(ticker);
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        // PyDict_Next lends the key and value and needs a dict that does not change size during
        // the loop, so nothing in the body may add or remove keys of the bar.
        while (PyDict_Next(bar.ptr(), &pos, &key, &value)) {
            Py_ssize_t n = 0;
            const char *utf8 = PyUnicode_AsUTF8AndSize(key, &n);
            if (!utf8) {  // a lone surrogate: no field id, as list.index would find
                PyErr_Clear();
                quillon::raise(PyExc_ValueError, py::str("{!r} is not in list").format(py::handle(key)));
            }
            const std::string_view id(utf8, static_cast<size_t>(n));
            // The ticker was taken from the entry itself, and the futures tables hold no column
            // for id "5".
            if (id == "5") continue;
            const bars::Cell cell =
                id == "1" ? bars::json_time_cell(rule, value) : bars::json_float_cell(value);
            row.set(fields.slot(std::string(id)), cell);
        }
        rows.finish();
    }
    return rows.frame();
}

// ---------------------------------------------------------------- OptionBaseDataRequest

void option_init(py::args args, py::kwargs kwargs) {
    init_base(args, kwargs);
    py::object self = args[0];
    // Stored beside `symbol`, not over it: the relay is sent symbol_hq, while the log lines keep
    // showing the order book id.
    set_attr(self, "symbol_hq", trans_orvet_code(get_attr(self, "instrument"), py::bool_(true)));
    set_attr(self, "fields", scope["OPTION_FIELDS_REMOTE"]);
    set_attr(self, "fields_id", scope["OPTION_FIELDS_REMOTE_ID"]);
    set_attr(self, "type", py::str("option"));
}

py::dict option_gen_params(py::object self, py::object fre_type) {
    bool minute;
    if (fre_type.equal(py::str("minute"))) minute = true;
    else if (fre_type.equal(py::str("daily"))) minute = false;
    else return py::dict();
    // Always sends "codelist", without asking code_key_of as the other kinds do.
    return quote_params(py::str("codelist"), get_attr(self, "symbol_hq"), window_param(self, minute),
                        datatype(get_attr(self, "fields"), get_attr(self, "fields_id")));
}

py::object option_base(py::object self, py::kwargs params) {
    py::object answer = relay_logged(self, kServiceOption, params);
    // Called through the attribute, so a subclass can parse answers its own way and keep the relay
    // call and its log line.
    return self.attr("parse_result")(answer);
}

py::object option_parse_result(py::object self, py::object return_data) {
    // parse_result is not told whether minute or daily bars were asked for, so one rule has to
    // read the times of both.
    return xml_frame(self, return_data, TimeRule::ByLength);
}

py::object option_handle(py::object self, const char *fre_type) {
    py::dict params = self.attr("gen_params")(fre_type);
    return self.attr("base")(**params);
}

// ---------------------------------------------------------------- LiveFeed

void feed_init(py::object self, py::object logger, py::object request) {
    set_attr(self, "key_format", py::str("real_{date_type}_{symbol}"));
    set_attr(self, "request", request);
    set_attr(self, "logger", logger);
}

py::object get_live_feed(py::object self, py::object start, py::object end, py::object date_type) {
    if (date_type.equal(py::str("minute"))) {
        // A minute window that ends at midnight is taken to mean the whole of that day: an end of
        // 2024-01-05 00:00:00 is sent as 20240105235900. Any other time of day is kept.
        if (get_attr(end, "hour").equal(py::int_(0)) && get_attr(end, "minute").equal(py::int_(0)))
            end = end.attr("replace")("hour"_a = 23, "minute"_a = 59);
    } else if (date_type.equal(py::str("daily"))) {
        // Daily bars are asked for by date, so 2024-01-05 15:30:00 becomes 20240105000000.
        // `replace` returns a new object and leaves the caller's end as it was.
        end = end.attr("replace")("hour"_a = 0, "minute"_a = 0);
    }
    const char *fmt = "%Y%m%d%H%M%S";
    py::object start_text = start.attr("strftime")(fmt);
    py::object end_text = end.attr("strftime")(fmt);
    py::object request = get_attr(self, "request");
    py::dict extra = extra_of({{"freType", date_type},
                               {"tradeType", get_attr(request, "type")},
                               {"getDataWay", py::str("http")},
                               {"symbol", get_attr(request, "symbol")},
                               {"start", start_text},
                               {"end", end_text}});
    // The handlers take no window argument and read it from the request, so both bounds must be
    // stored before request_data runs. They stay there afterwards, until the next call overwrites
    // them.
    request.attr("set_start")(start_text);
    request.attr("set_end")(end_text);
    get_attr(self, "logger").attr("info")("get_data_real_start", "extra"_a = extra);
    py::object result = self.attr("request_data")(date_type);
    if (result.is_none()) return empty_frame();
    // The attribute is tested first, as an overridden request_data may return something other than
    // a frame; such a result is passed through.
    if (py::hasattr(result, "empty") && quillon::truthy(result.attr("empty"))) return empty_frame();
    return result;
}

py::object request_daily_data(py::object self) { return get_attr(self, "request").attr("handle_daily")(); }

py::object request_minute_data(py::object self) { return get_attr(self, "request").attr("handle_minute")(); }

py::object request_data(py::object self, py::object type) {
    const int tries = 3;
    // The loop has no end condition of its own: it is left by a return or by the throw after the
    // last try. The tries follow each other without a pause.
    for (int attempt = 1;; ++attempt) {
        try {
            if (type.equal(py::str("daily"))) return self.attr("request_daily_data")();
            if (type.equal(py::str("minute"))) return self.attr("request_minute_data")();
            // Raised inside the try block, so an unknown type also goes through three tries and
            // three log lines before the caller sees the error.
            PyErr_SetNone(PyExc_NotImplementedError);
            throw py::error_already_set();
        } catch (py::error_already_set &e) {
            if (!matches_exception(e)) throw;
            py::dict extra = extra_of({{"times", py::int_(attempt)},
                                       {"reason", py::str(e.value())},
                                       {"tradeType", get_attr(get_attr(self, "request"), "type")}});
            get_attr(self, "logger").attr("warn")("get_live_feed_retry", "extra"_a = extra);
            // Tested after logging, so the last failure is logged as well, with times 3. The bare
            // throw passes on the original exception with its traceback.
            if (attempt == tries) throw;
        }
    }
}

py::object get_cache_data(py::object self, py::object key) {
    // Stock requests bypass the cache and get None, the same as a caller would see for nothing
    // found. For the other kinds cache_support must be present on the object.
    if (get_attr(get_attr(self, "request"), "type").equal(py::str("stock"))) return py::none();
    return get_attr(self, "cache_support").attr("load")(key);
}

py::object set_cache_data(py::object self, py::object key, py::object data) {
    // Nothing is stored for None or a result of length zero, so a failed or empty fetch does not
    // replace data cached earlier under the key.
    if (data.is_none() || py::len(data) == 0) return py::none();
    get_attr(self, "cache_support").attr("store")(key, data);
    return py::none();
}

py::object transfer_data(py::object self, py::object raw_data) {
    // The time column is rewritten below; working on a copy leaves the caller's frame with its
    // real times.
    py::object frame = raw_data.attr("copy")();
    py::list times;
    // json.dumps cannot write a Timestamp, so times become text: 2024-01-05 09:31 turns into
    // "20240105093100".
    for (py::handle t : frame["trade_date"]) times.append(t.attr("strftime")("%Y%m%d%H%M%S"));
    // A list is assigned by position, so the values land in the right rows whatever index the
    // frame has.
    frame["trade_date"] = times;
    frame = frame.attr("reset_index")("drop"_a = true);
    py::object records = frame.attr("to_dict")("records");
    return scope["json"].attr("dumps")(records).attr("encode")("utf-8");
}

// ---------------------------------------------------------------- trading hours

struct Clock {
    long weekday, hour;
    py::object now;
    // A method, not a field, because the minute is read only when the hour alone does not decide;
    // `now` is kept for that.
    long minute() const;
};

// A time without a weekday or hour as an integer (NaT gives NaN) is no time.
long clock_field(py::handle now, py::object v) {
    // Without this check a NaN from NaT would reach the integer conversion. The error raised here
    // names the argument `now` and shows the whole time, not the single field.
    if (!PyLong_Check(v.ptr())) quillon::bad_argument(PyExc_ValueError, "now", now, "a date-time");
    return quillon::int_argument(v, "now");
}

Clock clock_of(py::object now) {
    return {clock_field(now, now.attr("weekday")()), clock_field(now, get_attr(now, "hour")), now};
}

long Clock::minute() const { return clock_field(now, get_attr(now, "minute")); }

bool is_valid_future_date(py::object now) {
    Clock c = clock_of(now);
    // Hours that count in full, whatever the minute.
    static const long hours[] = {9, 10, 13, 14, 21, 22, 23};
    if (c.weekday >= 0 && c.weekday <= 5)
        for (long h : hours)
            if (c.hour == h) return true;
    if (c.hour != 11 && c.hour != 15) return false;
    const long m = c.minute();
    // Both ends are included and seconds are not looked at: 11:30:59 is accepted, 11:31:00 is not.
    return m >= 0 && m <= 30;
}

bool is_valid_stock_date(py::object now) {
    Clock c = clock_of(now);
    if (c.weekday >= 0 && c.weekday <= 5 && (c.hour == 10 || c.hour == 13 || c.hour == 14)) return true;
    if (c.hour != 11 && c.hour != 15 && c.hour != 9) return false;
    const long m = c.minute();
    // Hour 9 counts from its second half, hours 11 and 15 only in their first: 9:29 is refused and
    // 9:30 accepted, 15:30 accepted and 15:31 refused.
    return c.hour == 9 ? m >= 30 && m <= 59 : m >= 0 && m <= 30;
}

}  // namespace

QUILLON_MODULE(live_feed, m) {
    // Comes first, because the imports below and every later lookup by name go through the bound
    // scope.
    scope.bind(m);
    // Fills the datetime API pointer of this source file, which from_datetime and timestamp_of
    // use. The macro reports failure only by leaving the pointer null, hence the test after it.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    scope.import_module("numpy", "np");
    scope.import_module("pandas", "pd");
    scope.import_module("json", "json");
    scope.import_names("quillon.mod.orvet.utils.ovrpc", {"ov_api"});
    scope.import_module("quillon.mod.orvet.setting", "setting");
    scope.import_names("ovquant.utils.logger", {"system_log"});
    bars::bind(scope);

    m.attr("FIXED_YEAR") = kPackedYearBase;
    m.attr("FIXED_YEAR_OLD") = kDecimalYearBase;
    py::dict ids;
    // Keyed by name, since keyed by id one of the two names of "18" would be lost.
    for (const FieldId &f : kFieldIds) ids[f.name] = f.id;
    m.attr("FIELD_IDS") = ids;
    // The order within a list is the order of the ids sent in the datatype parameter. The ticker
    // is requested here although xml_frame takes its value from the code element.
    publish_fields(m, "STOCK_FIELDS_REMOTE", "STOCK_FIELDS_REMOTE_ID",
                   {"ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"});
    publish_fields(m, "FUTURE_FIELDS_REMOTE", "FUTURE_FIELDS_ID",
                   {"trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size",
                    "in_size", "deal_cnt", "open_interest"});
    publish_fields(m, "FUTURE_DAILY_REMOTE", "FUTURE_DAILY_REMOTE_ID",
                   {"trade_date", "open", "high", "low", "close", "volume", "turnover", "open_interest",
                    "settle", "avg_price"});
    publish_fields(m, "OPTION_FIELDS_REMOTE", "OPTION_FIELDS_REMOTE_ID",
                   {"trade_date", "open", "high", "low", "close", "volume", "volume_num", "turnover",
                    "settle"});

    m.attr("_convert_dt") = quillon::native_function(
        m, "_convert_dt", nullptr, {"date_obj", "binary"}, {py::int_(0)},
        [](const void *, py::handle, const py::handle *args) -> py::object {
            // A std::domain_error from the conversion is turned into a Python ValueError here, so
            // callers see one kind of error for every code or text that cannot be converted.
            try {
                return convert_dt(py::reinterpret_borrow<py::object>(args[0]),
                                  py::reinterpret_borrow<py::object>(args[1]));
            } catch (const std::domain_error &e) {
                quillon::raise(PyExc_ValueError, e.what());
            }
        });
    m.def("trans_orvet_code", &trans_orvet_code, "instrument"_a, "with_market"_a = false);
    m.def("is_valid_future_date", &is_valid_future_date, "now"_a);
    m.def("is_valid_stock_date", &is_valid_stock_date, "now"_a);

    py::object object = quillon::builtin("object");
    quillon::PyClass base(m, "BaseDataRequest", py::make_tuple(object), "按合约处理");
    // One default mapping for every request: kept, never written.
    auto base_sig = quillon::Signature("BaseDataRequest.__init__",
                                       {"self", "instrument", "extra_params", "data_fix_fn"},
                                       {py::dict(), py::none()});
    // pybind11 takes a function named __init__ for the constructor of a bound C++ type and checks
    // self accordingly. These are plain Python classes, so the function carries another name, and
    // is_method makes it bind self like an ordinary method.
    base.attr("__init__", py::cpp_function(quillon::with_signature<4>(std::move(base_sig), &base_init),
                                           py::name("__pyinit__"), py::is_method(py::none())));
    base.def("set_start", [](py::object self, py::object start) { set_attr(self, "start_date", start); },
             "start"_a);
    base.def("set_end", [](py::object self, py::object end) { set_attr(self, "end_dates", end); }, "end"_a);
    base.def("handle_daily", &not_implemented);
    base.def("handle_minute", &not_implemented);
    // Finished before the derived classes are set up, as each of them needs the completed class as
    // its base.
    py::object base_cls = base.finish();

    quillon::PyClass stock(m, "StockBaseDataRequest", py::make_tuple(base_cls));
    stock.attr("__init__", py::cpp_function(&stock_init, py::name("__pyinit__"), py::is_method(py::none())));
    stock.def("handle_daily", &stock_handle_daily);
    stock.def("handle_minute", &stock_handle_minute, "freq"_a = "m");
    stock.finish();

    quillon::PyClass future(m, "FutureBaseDataRequest", py::make_tuple(base_cls));
    // A constructor of its own signature: extra_params may be left out, and data_fix_fn can be
    // given only by keyword.
    future.attr("__init__", py::cpp_function(&future_init, py::name("__pyinit__"), py::is_method(py::none()),
                                             "instrument"_a, "extra_params"_a = py::dict()));
    future.def("handle_daily", [](py::object self) { return future_handle(self, false); });
    future.def("handle_minute", [](py::object self) { return future_handle(self, true); });
    future.def("midhub_quota", &future_midhub_quota, "freq"_a);
    future.finish();

    quillon::PyClass option(m, "OptionBaseDataRequest", py::make_tuple(base_cls));
    option.attr("__init__", py::cpp_function(&option_init, py::name("__pyinit__"), py::is_method(py::none())));
    option.def("handle_daily", [](py::object self) { return option_handle(self, "daily"); });
    option.def("handle_minute", [](py::object self) { return option_handle(self, "minute"); });
    option.def("gen_params", &option_gen_params, "fre_type"_a);
    option.def("base", &option_base);
    option.def("parse_result", &option_parse_result, "return_data"_a);
    option.finish();

    quillon::PyClass feed(m, "LiveFeed", py::make_tuple(object));
    feed.def_init(&feed_init, "logger"_a, "request"_a);
    feed.def("get_live_feed", &get_live_feed, "start"_a, "end"_a, "date_type"_a);
    feed.def("request_daily_data", &request_daily_data);
    feed.def("request_minute_data", &request_minute_data);
    feed.def("request_data", &request_data, "type"_a);
    feed.def("get_cache_data", &get_cache_data, "key"_a);
    feed.def("set_cache_data", &set_cache_data, "key"_a, "data"_a);
    feed.def("transfer_data", &transfer_data, "raw_data"_a);
    feed.finish();
}
