// broker_app: TradeAPI, a live-trading user's stock account over the local
// trading client. Every request goes through the one process-wide RPC client;
// answers come back as rows in the system's own codes (side names, exchange
// suffixes, price-type labels), and order pushes reach the user's callback on
// the client's delivery thread. The account token never reaches a log line.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/callable.hpp"
#include "common/setup_lock.hpp"
#include "common/signature.hpp"

#include <string>
#include <utility>
#include <vector>

namespace {

using quillon::Signature;
using quillon::truthy;
using quillon::with_signature;

quillon::ModuleScope scope;

const long kTokenReqType = 594177;        // 0x91101
const long kInstructionReqType = 151553;  // 0x25001
const long kSubscribeReqType = 1601;
const char *const kQueryMethod = "stockqrn";
const char *const kInstructionMethod = "new_instmanage";
const char *const kTradeType = "0";
const char *const kTokenRefused = "获取账户({})：失败({}).";
const char *const kNoAccount = "该账户不存在!";
const char *const kBadInput = "参数输入有误";
const char *const kOrdersFailed = "委托查询失败: %s";
const char *const kPushRefused = "委托推送注册失败(";
const char *const kLimitMessage = "该查询函数使用最小间隔为3秒，请稍后重试。";
const char *const kTimeFormat = "%Y-%m-%d %H:%M:%S";
const char *const kRegisterPushDoc = "注册推送回调\n        ";
// The one member of a request that the log copy leaves out.
const char *const kTokenKey = "fund_token";

// ---------------------------------------------------------------- mappings

// mapping[key]: a missing key fails as the mapping says (KeyError).
py::object item_of(py::handle mapping, const char *key) {
    return quillon::steal(PyObject_GetItem(mapping.ptr(), quillon::interned(key)));
}

// mapping.get(key, fallback)
py::object get(py::handle mapping, const char *key, py::handle fallback = Py_None) {
    return quillon::call_method(mapping, QUILLON_NAME("get"), py::handle(quillon::interned(key)), fallback);
}

void put(py::dict &d, const char *key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), quillon::interned(key), value.ptr()) < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------- code tables

// The member's name for a value; the value itself when no member has it.
py::object side_revert(py::object cls, py::object num) {
    PyObject *member = PyObject_CallOneArg(cls.ptr(), num.ptr());
    if (!member) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return num;
    }
    return quillon::get_attr(quillon::steal(member), QUILLON_NAME("name"));
}

// The value of the first pattern of the table that matches `symbol` from its
// start. The host's `re` decides, with its own rules ("$" also before a final
// line break, "\d" any Unicode digit).
py::object first_match(py::handle cls, PyObject *table, py::handle symbol) {
    py::object match = quillon::get_attr(scope["re"], QUILLON_NAME("match"));
    py::object entries = quillon::call_method(quillon::get_attr(cls, table), QUILLON_NAME("items"));
    for (py::handle entry : entries) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
        if (!quillon::call_object(match, kv[0], symbol).is_none()) return kv[1];
    }
    return py::none();
}

py::object market_convert(py::object cls, py::object symbol) {
    return first_match(cls, QUILLON_NAME("re_convert"), symbol);
}

py::object market_revert(py::object cls, py::object symbol) {
    return first_match(cls, QUILLON_NAME("re_revert"), symbol);
}

// A plain look-up: a code without a label gives None, not the code.
py::object price_type_revert(py::object cls, py::object num) {
    return quillon::call_method(quillon::get_attr(cls, QUILLON_NAME("price_revert")), QUILLON_NAME("get"), num);
}

// ---------------------------------------------------------------- result rows

// Where a key of a result row comes from. Fields are read by key (a missing
// one fails the row) unless the rule says otherwise.
enum class From {
    Field,         // the field, unchanged
    MaybeField,    // the field, or None when the row lacks it
    Symbol,        // the code with the suffix MARKET gives it
    Side,          // SIDE's name for the code
    PriceLabel,    // PRICETYPE's label for the code
    DatedTime,     // date field (read by key) and time field
    MaybeDatedTime,// date field (may be missing) and time field
    Pnl,           // of a position
    ProfitRate,    // of a position
};

struct Column {
    const char *key;
    From from;
    const char *field = nullptr;
    const char *time_field = nullptr;
};

using Columns = std::vector<Column>;

const Columns kFundsRow = {
    {"available_cash", From::Field, "AvailableValue"},
    {"market_value", From::Field, "MarketValue"},
    {"total_value", From::Field, "TotalAssets"},
    {"frozen_cash", From::Field, "FrozenValue"},
};

const Columns kPositionRow = {
    {"symbol", From::Symbol, "SecurityID"},
    {"name", From::Field, "SecurityName"},
    {"amount", From::Field, "ActualAmt"},
    {"frozen_amount", From::Field, "FrozenQty"},
    {"available_amount", From::Field, "AvailableStockBalance"},
    {"market_value", From::Field, "MarketValue"},
    {"cost_basis", From::Field, "CostPrice"},
    {"last_price", From::Field, "MarketPrice"},
    {"pnl", From::Pnl},
    {"profit_rate", From::ProfitRate},
};

const Columns kFillRow = {
    {"symbol", From::Symbol, "SecurityID"},
    {"name", From::Field, "SecurityName"},
    {"secondary_order_id", From::Field, "OrderID"},
    {"amount", From::Field, "TradeVolume"},
    {"side", From::Side, "Side"},
    {"trade_price", From::Field, "AvgPx"},
    {"datetime", From::MaybeDatedTime, "SettleDate", "TransactTime"},
    {"commission", From::Field, "Commission"},
};

const Columns kBrokerOrderRow = {
    {"symbol", From::Symbol, "SecurityID"},
    {"name", From::Field, "SecurityName"},
    {"secondary_order_id", From::Field, "OrderID"},
    {"amount", From::Field, "OrderQty"},
    {"side", From::Side, "Side"},
    {"price", From::Field, "OrderPrice"},
    {"price_type", From::Field, "OrderTypeMsg"},
    {"datetime", From::MaybeDatedTime, "OrderDate", "OrderTime"},
    {"status", From::MaybeField, "OrderStatusMsg"},
    {"trade_amount", From::Field, "TradeVolume"},
    {"trade_price", From::Field, "AvgPx"},
};

const Columns kInstructionRow = {
    {"symbol", From::Symbol, "security"},
    {"order_id", From::Field, "instructionid"},
    {"secondary_order_id", From::Field, "orderid"},
    {"amount", From::Field, "qty"},
    {"side", From::Side, "side"},
    {"price", From::Field, "price"},
    {"price_type", From::PriceLabel, "pricetype"},
    {"datetime", From::DatedTime, "date", "time"},
    {"status", From::MaybeField, "statusmsg"},
    {"cancel_amount", From::Field, "qtycancel"},
    {"trade_amount", From::Field, "qtytrade"},
    {"trade_price", From::Field, "avgpx"},
    {"message", From::MaybeField, "msg"},
};

const Columns kPushedOrderRow = {
    {"symbol", From::Symbol, "SecurityID"},
    {"name", From::Field, "SecurityName"},
    {"secondary_order_id", From::Field, "OrderID"},
    {"amount", From::Field, "OrderQty"},
    {"side", From::Side, "Side"},
    {"price", From::Field, "OrderPrice"},
    {"price_type", From::Field, "OrderType"},
    {"datetime", From::DatedTime, "OrderDate", "OrderEntryTime"},
    {"status", From::MaybeField, "OrderStatusMsg"},
    {"trade_amount", From::Field, "TradeVolume"},
    {"trade_price", From::Field, "AvgPx"},
};

// `<table>.revert(code)` of the code table the facade binds under `table`.
py::object revert(py::handle self, PyObject *table, py::handle code) {
    return quillon::call_method(quillon::get_attr(self, table), QUILLON_NAME("revert"), code);
}

// "600000" -> "600000.SH"; a code without a known exchange stays bare.
py::object symbol_of(py::handle self, py::handle code) {
    py::object suffix = revert(self, QUILLON_NAME("MARKET"), code);
    if (suffix.is_none()) return py::reinterpret_borrow<py::object>(code);
    return py::str("{}.{}").format(code, suffix);
}

// The date, a blank and the time, or the time alone without a date, as
// pandas reads it.
py::object time_of(py::handle date, py::handle time) {
    py::object timestamp = quillon::get_attr(scope["pd"], QUILLON_NAME("Timestamp"));
    if (truthy(date)) return quillon::call_object(timestamp, py::str("{} {}").format(date, time));
    return quillon::call_object(timestamp, time);
}

py::object rounded(const py::object &x) { return quillon::py_round(x, 4); }

// NetMoney when the client gives a non-zero one, else the price gain on the
// holding.
py::object pnl_of(py::handle item) {
    py::object net = get(item, "NetMoney");
    if (truthy(net)) return rounded(net);
    py::object gain = item_of(item, "MarketPrice") - item_of(item, "CostPrice");
    return rounded(gain * item_of(item, "ActualAmt"));
}

py::object profit_rate_of(py::handle item) {
    py::object cost = item_of(item, "CostPrice");
    if (!truthy(cost)) return py::none();
    return rounded((item_of(item, "MarketPrice") - cost) / cost);
}

py::object column_value(py::handle self, py::handle item, const Column &c) {
    switch (c.from) {
        case From::Field: return item_of(item, c.field);
        case From::MaybeField: return get(item, c.field);
        case From::Symbol: return symbol_of(self, item_of(item, c.field));
        case From::Side: return revert(self, QUILLON_NAME("SIDE"), item_of(item, c.field));
        case From::PriceLabel: return revert(self, QUILLON_NAME("PRICETYPE"), item_of(item, c.field));
        case From::DatedTime: {
            py::object date = item_of(item, c.field);
            return time_of(date, item_of(item, c.time_field));
        }
        case From::MaybeDatedTime: {
            py::object date = get(item, c.field);
            return time_of(date, item_of(item, c.time_field));
        }
        case From::Pnl: return pnl_of(item);
        case From::ProfitRate: return profit_rate_of(item);
    }
    throw std::logic_error("unknown column rule");
}

py::object make_row(py::handle self, py::handle item, const Columns &columns) {
    py::dict row;
    for (const Column &c : columns) put(row, c.key, column_value(self, item, c));
    return quillon::call_object(scope[QUILLON_NAME("NameDict")], row);
}

// ---------------------------------------------------------------- requests and logs

py::object client_of(py::handle self) { return quillon::get_attr(self, QUILLON_NAME("_trader_rpc")); }

py::object send(py::handle self, const py::dict &request) {
    return quillon::call_method(client_of(self), QUILLON_NAME("call_rpc_json"), request);
}

py::object account_token(py::handle self) {
    return quillon::call_method(self, QUILLON_NAME("_get_account_token"));
}

// The request as a log line may show it: "status" first, then the request's
// entries, with "params" copied without the account token.
py::dict log_mapping(const char *status, const py::dict &request) {
    py::dict out;
    put(out, "status", py::str(status));
    for (auto entry : request) {
        py::object value = py::reinterpret_borrow<py::object>(entry.second);
        if (py::str(entry.first).equal(py::str("params")) && PyDict_Check(value.ptr())) {
            py::dict params = py::reinterpret_steal<py::dict>(PyDict_Copy(value.ptr()));
            if (PyDict_DelItemString(params.ptr(), kTokenKey) < 0) PyErr_Clear();
            value = params;
        }
        out[entry.first] = value;
    }
    return out;
}

void log_event(PyObject *level, const char *event, const py::dict &extra) {
    static PyObject *kwnames = quillon::keyword_names({"extra"});
    quillon::call_method_kw(scope[QUILLON_NAME("system_log")], level, kwnames, py::str(event), extra);
}

[[noreturn]] void raise_trade(const py::object &message) { quillon::raise(scope["TradeException"], message); }

// The text form of an answer's error message, or `fallback` when the answer
// has none. An "error" that is None counts as no error.
py::str error_message(py::handle answer, const char *fallback) {
    py::object error = get(answer, "error");
    py::object message = truthy(error) ? get(error, "message") : py::none();
    return truthy(message) ? py::str(message) : py::str(fallback);
}

// "<prefix><id>): <message>"
py::str answer_failure(const char *prefix, py::handle answer) {
    py::str id(get(answer, "id"));
    return py::str("{}{}): {}").format(py::str(prefix), id, error_message(answer, kBadInput));
}

// Raises TradeException(`text` with the handled failure's traceback text)
// from inside the handler of `handled`, chained to it as a `raise` in an
// except block would be. The failure's traceback gains a frame for
// `operation`, the facade call it passed through, so that its text has the
// header and frames of any traceback, also when it was raised right here.
[[noreturn]] void raise_from_handled(py::error_already_set &handled, const char *text, const char *operation,
                                     int line) {
    handled.restore();
    _PyTraceback_Add(operation, __FILE__, line);
    py::error_already_set framed;
    py::object value = framed.value();
    py::object trace = framed.trace() ? framed.trace() : py::none();
    if (!trace.is_none()) PyException_SetTraceback(value.ptr(), trace.ptr());
    py::object lines = scope["traceback"].attr("format_exception")(framed.type(), value, trace);
    py::object message = py::str(text).attr("__mod__")(py::str("").attr("join")(lines));
    py::object exc = scope["TradeException"](message);
    // Set by hand: PyErr_SetObject would chain to whatever the caller's
    // frame handles instead.
    PyException_SetContext(exc.ptr(), value.release().ptr());
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
    Py_INCREF(type);
    PyErr_Restore(type, exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

// Runs `body`; any failure of the Exception family is logged as `fail_event`
// and raised as TradeException(`text` % traceback). Others pass unlogged.
template <class Body>
py::object guarded(const py::dict &request, const char *fail_event, const char *text, const char *operation,
                   int line, Body &&body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_event(QUILLON_NAME("error"), fail_event, log_mapping("fail", request));
        raise_from_handled(e, text, operation, line);
    }
}

// ---------------------------------------------------------------- account token

py::object get_account_token(py::object self, py::object force) {
    if (!truthy(force)) {
        py::object cached = quillon::get_attr(self, QUILLON_NAME("_account_token"));
        if (!cached.is_none()) return cached;
    }
    py::dict params;
    put(params, "action", py::str("getOnlineAccount"));
    py::dict request;
    put(request, "ReqType", py::int_(kTokenReqType));
    put(request, "params", params);
    py::object answer = send(self, request);

    py::object account_id = quillon::get_attr(self, QUILLON_NAME("account_id"));
    py::object trade_type = quillon::get_attr(self, QUILLON_NAME("_trade_type"));
    py::object result = get(answer, "result");
    py::object accounts = truthy(result) ? get(result, "Accounts") : py::none();
    if (truthy(accounts)) {
        for (py::handle row : accounts) {
            if (get(row, "AccountID").equal(account_id) && get(row, "TradeType").equal(trade_type)) {
                py::object token = item_of(row, kTokenKey);
                quillon::set_attr(self, QUILLON_NAME("_account_token"), token);
                return token;
            }
        }
    }
    raise_trade(py::str(kTokenRefused).format(py::str(get(answer, "id")), error_message(answer, kNoAccount)));
}

// ---------------------------------------------------------------- account queries

struct AccountQuery {
    long req_type;
    long fun_id;
    const char *success_event;
    const char *fail_event;
    const char *answer_failure;  // "<text><id>): <message>" of an unsuccessful answer
    const char *failure_text;    // "...: %s", filled with the traceback text
    py::object (*build)(py::handle self, py::handle result);
    const char *operation;       // the facade member that runs it
};

py::object rows_of(py::handle result) { return get(result, "Array", py::list()); }

py::object funds_of(py::handle self, py::handle result) {
    py::object first = item_of(result, "Array")[py::int_(0)];
    return make_row(self, first, kFundsRow);
}

// One entry per symbol: a later row of the same symbol replaces the earlier.
py::object positions_of(py::handle self, py::handle result) {
    py::dict out;
    for (py::handle item : rows_of(result)) {
        py::object row = make_row(self, item, kPositionRow);
        out[item_of(row, "symbol")] = row;
    }
    return std::move(out);
}

template <const Columns &kRow>
py::object list_of(py::handle self, py::handle result) {
    py::list out;
    for (py::handle item : rows_of(result)) out.append(make_row(self, item, kRow));
    return std::move(out);
}

const AccountQuery kPortfolio = {1201, 500016, "portfolio_success", "portfolio_fail",
                                 "账号资金查询失败(", "账号资金查询失败: %s", &funds_of, "portfolio"};
const AccountQuery kPositions = {1202, 500015, "positions_success", "positions_fail",
                                 "账号持仓查询失败(", "账号持仓查询失败: %s", &positions_of, "positions"};
const AccountQuery kTradeLogs = {1203, 500014, "tradelogs_success", "tradelogs_fail",
                                 "账号成交查询失败(", "账号成交查询失败: %s", &list_of<kFillRow>,
                                 "get_tradelogs"};
const AccountQuery kBrokerOrders = {1204, 500013, "orders_success", "orders_fail",
                                    "账号委托查询失败(", "账号委托查询失败: %s", &list_of<kBrokerOrderRow>,
                                    "secondary_orders"};

py::object run_query(py::handle self, const AccountQuery &q) {
    py::dict params;
    put(params, "FunID", py::int_(q.fun_id));
    // Outside the guarded block: a refused token reaches the caller as it is.
    put(params, kTokenKey, account_token(self));
    py::dict request;
    put(request, "ReqType", py::int_(q.req_type));
    put(request, "method", py::str(kQueryMethod));
    put(request, "params", params);
    return guarded(request, q.fail_event, q.failure_text, q.operation, __LINE__, [&]() -> py::object {
        py::object answer = send(self, request);
        py::object result = get(answer, "result");
        if (!truthy(result)) raise_trade(answer_failure(q.answer_failure, answer));
        log_event(QUILLON_NAME("info"), q.success_event, log_mapping("success", request));
        return q.build(self, result);
    });
}

// ---------------------------------------------------------------- instructions and pushes

py::object time_text(py::handle value) {
    py::object stamp = quillon::call_object(quillon::get_attr(scope["pd"], QUILLON_NAME("Timestamp")), value);
    return quillon::call_method(stamp, QUILLON_NAME("strftime"), py::str(kTimeFormat));
}

py::object get_orders(py::object self, py::object order_id, py::object start_time, py::object end_time) {
    py::dict params;
    put(params, "action", py::str("query"));
    put(params, "instructionid", order_id);
    put(params, kTokenKey, account_token(self));
    put(params, "type", py::int_(1));
    if (truthy(start_time) && truthy(end_time)) {
        put(params, "startdate", time_text(start_time));
        put(params, "enddate", time_text(end_time));
    }
    py::dict request;
    put(request, "ReqType", py::int_(kInstructionReqType));
    put(request, "method", py::str(kInstructionMethod));
    put(request, "params", params);
    return guarded(request, "get_orders_fail", kOrdersFailed, "get_orders", __LINE__, [&]() -> py::object {
        py::object answer = send(self, request);
        py::object result = get(answer, "result");
        if (!truthy(result)) {
            py::object msg = get(answer, "msg");
            raise_trade(py::str(kOrdersFailed).attr("__mod__")(truthy(msg) ? py::str(msg) : py::str(kBadInput)));
        }
        log_event(QUILLON_NAME("info"), "get_orders_success", log_mapping("success", request));
        py::object token = account_token(self);
        py::list out;
        for (py::handle item : get(result, "orders", py::list())) {
            // Rows of other accounts of the same client are not ours.
            if (item_of(item, kTokenKey).not_equal(token)) continue;
            out.append(quillon::call_method(self, QUILLON_NAME("_trans_inst"), item));
        }
        return std::move(out);
    });
}

py::object push_handler(py::object self, py::object orderpush) {
    auto handle = [self, orderpush](py::object m, py::object d) -> py::object {
        py::object row = quillon::call_method(self, QUILLON_NAME("_trans_order"), item_of(d, "params"));
        if (truthy(orderpush)) return quillon::call_object(orderpush, row);
        return orderpush;
    };
    return py::cpp_function(
        with_signature<2>(Signature("TradeAPI.register_push.<locals>._handler", {"m", "d"}), handle),
        py::name("_handler"));
}

void register_push(py::object self, py::object orderpush) {
    py::dict params;
    put(params, "action", py::str("subscribe"));
    put(params, "Subkey", py::str("entrustret"));
    put(params, kTokenKey, account_token(self));
    py::dict request;
    put(request, "ReqType", py::int_(kSubscribeReqType));
    put(request, "params", params);
    py::object answer = send(self, request);
    // Success is the absence of an error, whatever "result" says.
    if (truthy(get(answer, "error"))) raise_trade(answer_failure(kPushRefused, answer));
    quillon::call_method(client_of(self), QUILLON_NAME("register_callback"), push_handler(self, orderpush));
}

// ---------------------------------------------------------------- the object

void trade_api_init(py::object self, py::object account_id) {
    quillon::set_attr(self, "account_id", account_id);
    quillon::set_attr(self, "_trader_rpc", scope["TraderRPC"]());
    quillon::set_attr(self, "_trade_type", py::str(kTradeType));
    quillon::set_attr(self, "_account_token", py::none());
}

// Drops this object's reference only: the client stays with TraderRPC.
void trade_api_del(py::object self) {
    if (PyObject_DelAttr(self.ptr(), quillon::interned("_trader_rpc")) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

// ---------------------------------------------------------------- process-wide client

quillon::SetupLock first_setup;

py::object trader_rpc_new(py::object cls) {
    if (!quillon::get_attr(cls, QUILLON_NAME("_instance")).is_none())
        return quillon::get_attr(cls, QUILLON_NAME("_instance"));
    auto held = first_setup.hold();
    if (quillon::get_attr(cls, QUILLON_NAME("_instance")).is_none())
        quillon::set_attr(cls, QUILLON_NAME("_instance"), scope["TallyraClient"]());
    return quillon::get_attr(cls, QUILLON_NAME("_instance"));
}

// ---------------------------------------------------------------- call-rate limit

// One call of a limited method: the limit's own keywords are taken out, the
// rest reach the method. The limiter keeps the count, so the limit belongs to
// the method, shared by every object.
py::object rate_limited_call(py::object wrapper, py::args args, py::kwargs kwargs) {
    py::dict rest;
    for (auto entry : kwargs) rest[entry.first] = entry.second;
    if (args.empty() && !rest.contains("self"))
        quillon::raise(PyExc_TypeError, "_func() missing 1 required positional argument: 'self'");
    py::object raise_on_limit = rest.attr("pop")("raise_on_limit", true);
    py::object sleep_on_limit = rest.attr("pop")("sleep_on_limit", false);
    py::object limiter = wrapper.attr("_limiter");
    limiter.attr("raise_on_limit") = raise_on_limit;
    py::object limited = limiter(wrapper.attr("_f"));
    if (truthy(sleep_on_limit)) limited = scope["sleep_and_retry"](limited);
    return limited(*args, **rest);
}

py::object decorate_limited(py::object f, py::object calls, py::object period, py::object raise_message) {
    py::object limiter = scope["limits"]("calls"_a = calls, "period"_a = period, "raise_message"_a = raise_message);
    py::object wrapper = scope["wraps"](f)(scope["_RateLimitedCall"]());
    wrapper.attr("_f") = f;
    wrapper.attr("_limiter") = limiter;
    return wrapper;
}

py::object rate_limit(py::object calls, py::object period, py::object raise_message) {
    auto decorate = [calls, period, raise_message](py::object f) {
        return decorate_limited(f, calls, period, raise_message);
    };
    return py::cpp_function(with_signature<1>(Signature("rate_limit.<locals>._rate_limit", {"f"}), decorate),
                            py::name("_rate_limit"), py::scope(scope.module()));
}

// ---------------------------------------------------------------- module

py::dict ordered(const std::vector<std::pair<const char *, py::object>> &entries) {
    py::dict out;
    for (const auto &[key, value] : entries) out[py::str(key)] = value;
    return out;
}

}  // namespace

QUILLON_MODULE(broker_app, m) {
    scope.bind(m);
    scope.import_module("re", "re");
    scope.import_module("traceback", "traceback");
    scope.import_module("pandas", "pd");
    scope.import_names("enum", {"Enum"});
    scope.import_names("quillon.utils.logger", {"system_log"});
    scope.import_names("quillon.utils.exception", {"TradeException"});
    scope.import_names("quillon.mod.tradeapi.sdk.utils", {"NameDict"});
    scope.import_names("quillon.mod.tradeapi.sdk.broker_client", {"TallyraClient"});
    scope.import_names("quillon.mod.orvet.utils.ratelimit", {"limits", "wraps", "sleep_and_retry"});

    py::list all;
    all.append("TradeAPI");
    m.attr("__all__") = all;

    // ---- code tables
    quillon::PyClass side_mixin(m, "SideMixin", py::make_tuple(quillon::builtin("object")));
    side_mixin.def_classmethod("revert", with_signature<2>(Signature("SideMixin.revert", {"cls", "num"}), &side_revert));
    side_mixin.finish();

    quillon::PyClass side(m, "SIDE", py::make_tuple(m.attr("SideMixin"), m.attr("Enum")));
    for (const auto &[name, value] : std::vector<std::pair<const char *, int>>{
             {"BUY", 0}, {"SALE", 1}, {"PURCHASE", 4}, {"REDEEM", 5}, {"FINANCE_BUY", 6},
             {"STOCK_SALE", 7}, {"SALE_REPAY", 8}, {"BUY_REPAY", 9}, {"DIRECT_REPAY", 10},
             {"STOCK_REPAY", 11}, {"STOCK_REPAY_TRANSFER", 14}, {"STOCK_LEFT_TRANSFER", 15}, {"IPO", 16}})
        side.attr(name, py::int_(value));
    side.finish();

    quillon::PyClass market(m, "MARKET", py::make_tuple(quillon::builtin("object")));
    // Order matters: the first pattern that matches decides.
    market.attr("re_convert", ordered({{R"(^(.+)\.SZ$)", py::int_(1)},
                                       {R"(^(.+)\.SH$)", py::int_(2)},
                                       {R"(^(1.+)\.OF$)", py::int_(1)},
                                       {R"(^(5.+)\.OF$)", py::int_(2)},
                                       {R"(^(.+)\.BJ$)", py::int_(3)}}));
    market.attr("re_revert", ordered({{R"(^(00|12|30|15|16|17|18)\d+$)", py::str("SZ")},
                                      {R"(^(11|60|688|689|5)\d+$)", py::str("SH")},
                                      {R"(^(4|8|9)\d+$)", py::str("BJ")}}));
    market.def_classmethod("convert", with_signature<2>(Signature("MARKET.convert", {"cls", "symbol"}), &market_convert));
    market.def_classmethod("revert", with_signature<2>(Signature("MARKET.revert", {"cls", "symbol"}), &market_revert));
    market.finish();

    quillon::PyClass price_type(m, "PRICETYPE", py::make_tuple(quillon::builtin("object")));
    py::dict labels;
    labels[py::int_(0)] = py::str("限价单");
    labels[py::int_(3)] = py::str("市价单");
    price_type.attr("price_revert", labels);
    price_type.def_classmethod("revert",
                               with_signature<2>(Signature("PRICETYPE.revert", {"cls", "num"}), &price_type_revert));
    price_type.finish();

    // ---- the process-wide client and the call-rate limit
    quillon::PyClass trader_rpc(m, "TraderRPC", py::make_tuple(quillon::builtin("object")));
    trader_rpc.attr("_instance", py::none());
    trader_rpc.def_staticmethod("__new__", with_signature<1>(Signature("TraderRPC.__new__", {"cls"}), &trader_rpc_new));
    trader_rpc.finish();

    quillon::callable_class(m, "_RateLimitedCall", &rate_limited_call);
    m.attr("rate_limit") = py::cpp_function(
        with_signature<3>(Signature("rate_limit", {"calls", "period", "raise_message"},
                                    {py::int_(1), py::int_(3), py::none()}),
                          &rate_limit),
        py::name("rate_limit"), py::scope(m));

    // ---- the facade
    quillon::PyClass api(m, "TradeAPI", py::make_tuple(quillon::builtin("object")));
    api.attr("SIDE", m.attr("SIDE")).attr("MARKET", m.attr("MARKET")).attr("PRICETYPE", m.attr("PRICETYPE"));
    api.def_init(with_signature<2>(Signature("TradeAPI.__init__", {"self", "account_id"}), &trade_api_init));
    api.def("__del__", &trade_api_del);
    api.def("_get_account_token",
            with_signature<2>(Signature("TradeAPI._get_account_token", {"self", "force"}, {py::bool_(false)}),
                              &get_account_token));
    api.def_property("portfolio", [](py::object self) { return run_query(self, kPortfolio); });
    api.def_property("positions", [](py::object self) { return run_query(self, kPositions); });
    api.def("get_tradelogs", with_signature<1>(Signature("TradeAPI.get_tradelogs", {"self"}),
                                               [](py::object self) { return run_query(self, kTradeLogs); }));
    py::object broker_orders = py::cpp_function(
        with_signature<1>(Signature("TradeAPI.secondary_orders", {"self"}),
                          [](py::object self) { return run_query(self, kBrokerOrders); }),
        py::name("secondary_orders"), py::scope(m));
    api.attr("secondary_orders",
             m.attr("rate_limit")("calls"_a = 1, "period"_a = 3, "raise_message"_a = kLimitMessage)(broker_orders));
    api.def("get_orders",
            with_signature<4>(Signature("TradeAPI.get_orders", {"self", "order_id", "start_time", "end_time"},
                                        {py::none(), py::none(), py::none()}),
                              &get_orders));
    api.def("_trans_inst", with_signature<2>(Signature("TradeAPI._trans_inst", {"self", "item"}),
                                             [](py::object self, py::object item) {
                                                 return make_row(self, item, kInstructionRow);
                                             }));
    api.def("_trans_order", with_signature<2>(Signature("TradeAPI._trans_order", {"self", "item"}),
                                              [](py::object self, py::object item) {
                                                  return make_row(self, item, kPushedOrderRow);
                                              }));
    api.def("register_push",
            with_signature<2>(Signature("TradeAPI.register_push", {"self", "orderpush"}, {py::none()}),
                              &register_push),
            kRegisterPushDoc);
    api.finish();
}
