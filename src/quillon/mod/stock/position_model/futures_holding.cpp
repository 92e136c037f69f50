// FuturesHolding: one futures contract of a futures account. Fills become
// lots, cash changes, margin and pnl; the day cycle settles the holding and
// rolls each side into one carried lot.
//
// Fields live in the instance dictionary as plain attributes (the lots are
// Python lists handed out by identity); the figures are recomputed on every
// read and ask the engine environment anew each time.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/enum_members.hpp"
#include "common/holding_lots.hpp"
#include "common/native_method.hpp"

#include <string>
#include <vector>

namespace {

namespace lots = quillon::lots;
using quillon::call_method;
using quillon::field;
using quillon::get_attr;
using quillon::members_equal;
using quillon::py_equal;
using quillon::set_field;
using quillon::truthy;

quillon::ModuleScope scope;

// A member's value, read where Enum keeps it.
py::object member_value(py::handle member) {
    PyObject *v = PyObject_GetAttr(member.ptr(), QUILLON_NAME("_value_"));
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return get_attr(member, QUILLON_NAME("value"));
}

bool is_missing(py::handle v) { return v.is_none() || quillon::is_nan(v); }

// a / b, NaN where the divisor is zero.
py::object divide(py::handle a, py::handle b) {
    if (py_equal(b, py::int_(0))) return py::float_(quillon::nan());
    return py::reinterpret_borrow<py::object>(a) / py::reinterpret_borrow<py::object>(b);
}

py::object side_member(PyObject *name) { return get_attr(scope[QUILLON_NAME("SIDE")], name); }
py::object effect_member(PyObject *name) {
    return get_attr(scope[QUILLON_NAME("POSITION_EFFECT")], name);
}

py::object obid(py::handle self) { return field(self, QUILLON_NAME("_order_book_id")); }

// ---------------------------------------------------------------- sides

struct Side {
    PyObject *old_list, *today_list, *transaction_cost, *realized_pnl, *avg_open_price;
    PyObject *direction;  // "long" or "short" for the broker's margin rate
};

const Side &long_side() {
    static const Side s{
        QUILLON_NAME("_buy_old_holding_list"), QUILLON_NAME("_buy_today_holding_list"),
        QUILLON_NAME("_buy_transaction_cost"), QUILLON_NAME("_buy_realized_pnl"),
        QUILLON_NAME("_buy_avg_open_price"),   QUILLON_NAME("long")};
    return s;
}

const Side &short_side() {
    static const Side s{
        QUILLON_NAME("_sell_old_holding_list"), QUILLON_NAME("_sell_today_holding_list"),
        QUILLON_NAME("_sell_transaction_cost"), QUILLON_NAME("_sell_realized_pnl"),
        QUILLON_NAME("_sell_avg_open_price"),   QUILLON_NAME("short")};
    return s;
}

// ---------------------------------------------------------------- one read

// What one read of a figure, or one call, asks of the engine: the environment,
// the contract's instrument and multiplier, the last price and the margin
// rates, each asked once per read and never kept past it. Reads nested in a read of the same
// holding (through the guard) share it.
struct Read {
    py::handle self;
    py::object env_, instrument_, multiplier_, board_price_, rates_[2];

    py::object env() {
        if (!env_)
            env_ = call_method(scope[QUILLON_NAME("Environment")], QUILLON_NAME("get_instance"));
        return env_;
    }
    py::object instrument() {
        if (!instrument_)
            instrument_ = call_method(env(), QUILLON_NAME("get_instrument"), obid(self));
        return instrument_;
    }
    py::object multiplier() {
        if (!multiplier_) multiplier_ = get_attr(instrument(), QUILLON_NAME("contract_multiplier"));
        return multiplier_;
    }
    py::object board_price() {
        if (!board_price_)
            board_price_ = call_method(get_attr(env(), QUILLON_NAME("price_board")),
                                       QUILLON_NAME("get_last_price"), obid(self));
        return board_price_;
    }
    py::object rate(const Side &s) {
        py::object &r = rates_[&s == &long_side() ? 0 : 1];
        if (!r)
            r = call_method(get_attr(env(), QUILLON_NAME("broker")),
                            QUILLON_NAME("get_margin_rate"), obid(self), s.direction);
        return r;
    }
};

thread_local Read *active_read = nullptr;

// Opened by every entry point; reuses the read in progress on the same holding.
class ReadScope {
public:
    explicit ReadScope(py::handle self) : outer_(active_read) {
        if (outer_ && outer_->self.ptr() == self.ptr()) return;
        own_.self = self;
        active_read = &own_;
        owns_ = true;
    }
    ~ReadScope() {
        if (owns_) active_read = outer_;
    }
    ReadScope(const ReadScope &) = delete;
    ReadScope &operator=(const ReadScope &) = delete;

private:
    Read own_;
    Read *outer_;
    bool owns_ = false;
};

Read &current() { return *active_read; }
py::object env() { return current().env(); }

// The guarded figures: their getters as update_invalid_nan returned them.
enum Guarded { kMarketValue, kBuyMarketValue, kSellMarketValue, kBuyHoldingPnl,
               kSellHoldingPnl, kBuyPnl, kSellPnl, kMarkup, kLastPrice, kGuardedCount };
using Getter = py::object (*)(py::handle);
PyObject *guarded_getters[kGuardedCount];
Getter raw_getters[kGuardedCount];

// A guarded figure as its readers see it. The guard hands valid numbers back
// unchanged, so only a value it may change goes through it.
py::object guarded(Guarded which, py::handle self) {
    py::object raw = raw_getters[which](self);
    PyObject *v = raw.ptr();
    if (PyLong_CheckExact(v) || (PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v))))
        return raw;
    PyObject *r = PyObject_CallOneArg(guarded_getters[which], self.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// ---------------------------------------------------------------- identity

py::object instrument(py::handle self) { return current().instrument(); }

py::object type_(py::handle self) {
    return get_attr(get_attr(scope[QUILLON_NAME("DEFAULT_ACCOUNT_TYPE")], QUILLON_NAME("FUTURE")),
                    QUILLON_NAME("name"));
}
py::object symbol(py::handle self) { return obid(self); }
py::object underlying_symbol(py::handle self) {
    return get_attr(instrument(self), QUILLON_NAME("underlying_symbol"));
}
py::object contract_multiplier(py::handle self) { return current().multiplier(); }
py::object margin_rate(py::handle self, const Side &side) { return current().rate(side); }
py::object long_margin_rate(py::handle self) { return margin_rate(self, long_side()); }
py::object short_margin_rate(py::handle self) { return margin_rate(self, short_side()); }
py::object open_orders(py::handle self) {
    return call_method(get_attr(env(), QUILLON_NAME("broker")), QUILLON_NAME("get_open_orders"),
                       obid(self));
}

// ---------------------------------------------------------------- quantities

py::object old_quantity(py::handle self, const Side &s) { return lots::quantity_sum(field(self, s.old_list)); }
py::object today_quantity(py::handle self, const Side &s) { return lots::quantity_sum(field(self, s.today_list)); }
py::object amount(py::handle self, const Side &s) { return old_quantity(self, s) + today_quantity(self, s); }

py::object buy_old_quantity(py::handle self) { return old_quantity(self, long_side()); }
py::object sell_old_quantity(py::handle self) { return old_quantity(self, short_side()); }
py::object long_today_amount(py::handle self) { return today_quantity(self, long_side()); }
py::object short_today_amount(py::handle self) { return today_quantity(self, short_side()); }
py::object long_amount(py::handle self) { return amount(self, long_side()); }
py::object short_amount(py::handle self) { return amount(self, short_side()); }
py::object quantity(py::handle self) { return long_amount(self) + short_amount(self); }
py::object todayamt(py::handle self) { return long_today_amount(self) + short_today_amount(self); }

// Unfilled quantity of the broker's open orders of one side whose offset is
// one of `effects`; the side is tested first.
py::object order_quantity(py::handle self, PyObject *side_name,
                          std::initializer_list<PyObject *> effects) {
    py::object side = side_member(side_name);
    py::object total = py::int_(0);
    for (py::handle order : open_orders(self)) {
        if (!members_equal(get_attr(order, QUILLON_NAME("side")), side)) continue;
        for (PyObject *effect : effects) {
            if (members_equal(get_attr(order, QUILLON_NAME("offset_flag")),
                              effect_member(effect))) {
                total = total + get_attr(order, QUILLON_NAME("unfilled_quantity"));
                break;
            }
        }
    }
    return total;
}

py::object buy_open_order_quantity(py::handle self) {
    return order_quantity(self, QUILLON_NAME("BUY"), {QUILLON_NAME("OPEN")});
}
py::object sell_open_order_quantity(py::handle self) {
    return order_quantity(self, QUILLON_NAME("SELL"), {QUILLON_NAME("OPEN")});
}
py::object buy_close_order_quantity(py::handle self) {
    return order_quantity(self, QUILLON_NAME("BUY"),
                          {QUILLON_NAME("CLOSE"), QUILLON_NAME("CLOSE_TODAY")});
}
py::object sell_close_order_quantity(py::handle self) {
    return order_quantity(self, QUILLON_NAME("SELL"),
                          {QUILLON_NAME("CLOSE"), QUILLON_NAME("CLOSE_TODAY")});
}
// Sells close longs, buys close shorts; no floor at zero.
py::object closable_buy_quantity(py::handle self) { return long_amount(self) - sell_close_order_quantity(self); }
py::object closable_sell_quantity(py::handle self) { return short_amount(self) - buy_close_order_quantity(self); }
py::object closeablemat(py::handle self) { return closable_buy_quantity(self) + closable_sell_quantity(self); }

// ---------------------------------------------------------------- lots, cost, margin

py::object holding_list(py::handle self, const Side &s) {
    return lots::chain(field(self, s.old_list), field(self, s.today_list));
}
py::object buy_holding_list(py::handle self) { return holding_list(self, long_side()); }
py::object sell_holding_list(py::handle self) { return holding_list(self, short_side()); }

// price × quantity × multiplier over the side's lots, old first, then
// today's; `price` in place of the lots' own prices when given.
py::object side_value(py::handle self, const Side &s, py::handle price = py::handle()) {
    py::object old = field(self, s.old_list), today = field(self, s.today_list);
    auto multiplier = [&] { return contract_multiplier(self); };
    py::object total = lots::value_sum(old, multiplier, py::int_(0), price);
    return lots::value_sum(today, multiplier, total, price);
}

py::object holding_cost(py::handle self, const Side &s) { return side_value(self, s); }
py::object buy_holding_cost(py::handle self) { return holding_cost(self, long_side()); }
py::object sell_holding_cost(py::handle self) { return holding_cost(self, short_side()); }

py::object avg_holding_price(py::handle self, const Side &s) {
    py::object held = amount(self, s);
    if (py_equal(held, py::int_(0))) return py::int_(0);
    py::object per_contract = divide(holding_cost(self, s), held);
    return divide(per_contract, contract_multiplier(self));
}
py::object buy_avg_holding_price(py::handle self) { return avg_holding_price(self, long_side()); }
py::object sell_avg_holding_price(py::handle self) { return avg_holding_price(self, short_side()); }

// Before settlement on the lots' own prices, after it on the settlement price.
py::object side_margin(py::handle self, const Side &s) {
    if (truthy(field(self, QUILLON_NAME("_is_settled")))) {
        py::object at_settle = side_value(self, s, field(self, QUILLON_NAME("_settle_price")));
        return at_settle * margin_rate(self, s);
    }
    py::object cost = holding_cost(self, s);
    return cost * margin_rate(self, s);
}
py::object long_margin(py::handle self) { return side_margin(self, long_side()); }
py::object short_margin(py::handle self) { return side_margin(self, short_side()); }
py::object margin(py::handle self) { return long_margin(self) + short_margin(self); }

// ---------------------------------------------------------------- prices

py::object last_price_raw(py::handle self) {
    if (truthy(field(self, QUILLON_NAME("_is_settled"))))
        return field(self, QUILLON_NAME("_settle_price"));
    return current().board_price();
}

py::object prev_settle_price(py::handle self) {
    py::object e = env();
    py::object inst = instrument(self);
    return call_method(get_attr(e, QUILLON_NAME("data_source")),
                       QUILLON_NAME("get_pre_settle_price"), inst,
                       get_attr(e, QUILLON_NAME("calendar_dt")));
}

py::object markup_raw(py::handle self) {
    py::object change = guarded(kLastPrice, self) - prev_settle_price(self);
    return divide(change, prev_settle_price(self));
}

// ---------------------------------------------------------------- pnl, market value

py::object buy_holding_pnl_raw(py::handle self) {
    py::object diff = guarded(kLastPrice, self) - buy_avg_holding_price(self);
    py::object scaled = diff * long_amount(self);
    return scaled * contract_multiplier(self);
}
py::object sell_holding_pnl_raw(py::handle self) {
    py::object avg = sell_avg_holding_price(self);
    py::object diff = avg - guarded(kLastPrice, self);
    py::object scaled = diff * short_amount(self);
    return scaled * contract_multiplier(self);
}
py::object holding_pnl(py::handle self) {
    return guarded(kBuyHoldingPnl, self) + guarded(kSellHoldingPnl, self);
}
py::object buy_realized_pnl(py::handle self) {
    return field(self, QUILLON_NAME("_buy_realized_pnl"));
}
py::object sell_realized_pnl(py::handle self) {
    return field(self, QUILLON_NAME("_sell_realized_pnl"));
}
py::object realized_pnl(py::handle self) { return buy_realized_pnl(self) + sell_realized_pnl(self); }
py::object buy_daily_pnl(py::handle self) { return guarded(kBuyHoldingPnl, self) + buy_realized_pnl(self); }
py::object sell_daily_pnl(py::handle self) { return guarded(kSellHoldingPnl, self) + sell_realized_pnl(self); }
py::object daily_pnl(py::handle self) { return holding_pnl(self) + realized_pnl(self); }

py::object buy_pnl_raw(py::handle self) {
    py::object diff = guarded(kLastPrice, self) - field(self, QUILLON_NAME("_buy_avg_open_price"));
    py::object scaled = diff * long_amount(self);
    return scaled * contract_multiplier(self);
}
py::object sell_pnl_raw(py::handle self) {
    py::object avg = field(self, QUILLON_NAME("_sell_avg_open_price"));
    py::object diff = avg - guarded(kLastPrice, self);
    py::object scaled = diff * short_amount(self);
    return scaled * contract_multiplier(self);
}
py::object pnl(py::handle self) { return guarded(kBuyPnl, self) + guarded(kSellPnl, self); }

py::object market_value_raw(py::handle self) {
    py::object net = long_amount(self) - short_amount(self);
    py::object value = net * guarded(kLastPrice, self);
    return value * contract_multiplier(self);
}
py::object side_market_value(py::handle self, const Side &s) {
    py::object value = amount(self, s) * guarded(kLastPrice, self);
    return value * contract_multiplier(self);
}
py::object buy_market_value_raw(py::handle self) { return side_market_value(self, long_side()); }
py::object sell_market_value_raw(py::handle self) { return side_market_value(self, short_side()); }

// ---------------------------------------------------------------- cost, return, risk

py::object long_cost_basis(py::handle self) {
    return field(self, QUILLON_NAME("_buy_avg_open_price"));
}
py::object short_cost_basis(py::handle self) {
    return field(self, QUILLON_NAME("_sell_avg_open_price"));
}
py::object long_transaction_cost(py::handle self) {
    return field(self, QUILLON_NAME("_buy_transaction_cost"));
}
py::object short_transaction_cost(py::handle self) {
    return field(self, QUILLON_NAME("_sell_transaction_cost"));
}
py::object transaction_cost(py::handle self) {
    return long_transaction_cost(self) + short_transaction_cost(self);
}

// Mean of the non-zero cost bases (NaN counts as non-zero).
py::object avg_price(py::handle self) {
    py::object bases[2] = {short_cost_basis(self), long_cost_basis(self)};
    long n = 0;
    for (const auto &b : bases)
        if (b.not_equal(py::int_(0))) ++n;
    if (n == 0) return py::int_(0);
    py::object total = py::int_(0) + bases[0];
    total = total + bases[1];
    return total / py::int_(n);
}

py::object cost(py::handle self) {
    py::object held_value = avg_price(self) * quantity(self);
    return held_value + transaction_cost(self);
}

py::object profit_rate(py::handle self) {
    py::object c = cost(self);
    if (py_equal(c, py::int_(0))) return py::int_(0);
    return pnl(self) / c;
}

py::object max_profit_rate(py::handle self) {
    return field(self, QUILLON_NAME("_max_profit_rate"));
}

py::object draw_down(py::handle self) {
    py::int_ one(1);
    py::object ratio =
        divide(profit_rate(self) + one, field(self, QUILLON_NAME("_max_profit_rate")) + one);
    PyObject *r = PyNumber_Absolute((ratio - one).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// ---------------------------------------------------------------- date-times

py::object datetime(py::handle self) { return get_attr(env(), QUILLON_NAME("calendar_dt")); }
py::object date(py::handle self) { return get_attr(env(), QUILLON_NAME("trading_dt")); }

// Whole days since the first fill, rounded down.
py::object position_days(py::handle self) {
    py::object first = field(self, QUILLON_NAME("_position_days"));
    if (!truthy(first)) return py::int_(0);
    return get_attr(datetime(self) - first, QUILLON_NAME("days"));
}

// ---------------------------------------------------------------- fills

py::object margin_of(py::handle self, py::handle quantity, py::handle price) {
    py::object inst = call_method(get_attr(env(), QUILLON_NAME("feed_gateway")),
                                  QUILLON_NAME("instruments"), obid(self));
    py::object q = py::reinterpret_borrow<py::object>(quantity);
    return q * get_attr(inst, QUILLON_NAME("contract_multiplier")) *
           py::reinterpret_borrow<py::object>(price);
}

bool is_buy(py::handle side) { return members_equal(side, side_member(QUILLON_NAME("BUY"))); }

// Realized pnl of one consumed part: a buy closes a short lot.
py::object part_pnl(py::handle self, py::handle cost_price, py::handle trade_price, bool buy,
                    py::handle consumed_quantity) {
    py::object cost_p = py::reinterpret_borrow<py::object>(cost_price);
    py::object trade_p = py::reinterpret_borrow<py::object>(trade_price);
    py::object diff = buy ? cost_p - trade_p : trade_p - cost_p;
    py::object scaled = diff * py::reinterpret_borrow<py::object>(consumed_quantity);
    return scaled * contract_multiplier(self);
}

py::object cal_realized_pnl(py::handle self, py::handle cost_price, py::handle trade_price,
                            py::handle side, py::handle consumed_quantity) {
    return part_pnl(self, cost_price, trade_price, is_buy(side), consumed_quantity);
}

// Working state of one closing fill. A buy closes short lots; any other
// side closes long lots.
struct Closing {
    py::handle self;
    bool buy;
    const Side &side;
    py::object trade_price, left, delta;

    Closing(py::handle self_, py::handle trade, bool buy_)
        : self(self_),
          buy(buy_),
          side(buy_ ? short_side() : long_side()),
          trade_price(get_attr(trade, QUILLON_NAME("last_price"))),
          left(get_attr(trade, QUILLON_NAME("last_quantity"))),
          delta(py::int_(0)) {}

    bool nothing_left() const { return left <= py::int_(0); }

    void book(const lots::Taken &taken) {
        delta = delta + part_pnl(self, taken.price, trade_price, buy, taken.consumed);
    }
    void take_today(py::handle today) { book(lots::take_oldest(today, left)); }
    void take_carried(py::handle old) {
        py::object replacement;
        lots::Taken taken = lots::take_carried(old, left, replacement);
        if (replacement) set_field(self, side.old_list, replacement);
        book(taken);
    }
};

py::object close_today_holding(py::handle self, py::handle trade, bool buy) {
    Closing c(self, trade, buy);
    py::object today = field(self, c.side.today_list);
    while (!c.nothing_left() && !lots::is_empty(today)) c.take_today(today);
    return c.delta;
}

py::object close_today_first(py::handle self, py::handle trade, bool buy) {
    Closing c(self, trade, buy);
    py::object today = field(self, c.side.today_list);
    while (!lots::is_empty(today) && !c.nothing_left()) c.take_today(today);
    py::object old = field(self, c.side.old_list);
    if (!lots::is_empty(old) && c.left >= py::int_(0)) c.take_carried(old);
    return c.delta;
}

py::object close_holding(py::handle self, py::handle trade, bool buy) {
    py::object inst_type = get_attr(instrument(self), QUILLON_NAME("type"));
    py::object types = scope[QUILLON_NAME("INSTRUMENT_TYPE")];
    if (py_equal(inst_type, member_value(get_attr(types, QUILLON_NAME("FUTURES")))) ||
        py_equal(inst_type, member_value(get_attr(types, QUILLON_NAME("BOND_FUTURES")))))
        return close_today_first(self, trade, buy);
    Closing c(self, trade, buy);
    py::object old = field(self, c.side.old_list);
    if (!lots::is_empty(old)) c.take_carried(old);
    py::object today = field(self, c.side.today_list);
    while (!c.nothing_left() && !lots::is_empty(today)) c.take_today(today);
    return c.delta;
}

void add_to(py::handle self, PyObject *name, py::handle value) {
    set_field(self, name, field(self, name) + py::reinterpret_borrow<py::object>(value));
}

py::object open_lot(py::handle self, py::handle trade, const py::object &qty, const Side &s) {
    py::object price = get_attr(trade, QUILLON_NAME("last_price"));
    py::object held = amount(self, s);
    py::object total = held + qty;
    // A zero total (an empty side opened with 0) keeps the average as it is.
    if (!py_equal(total, py::int_(0))) {
        py::object weighted = field(self, s.avg_open_price) * held + qty * price;
        set_field(self, s.avg_open_price, weighted / total);
    }
    add_to(self, s.transaction_cost, get_attr(trade, QUILLON_NAME("transaction_cost")));
    lots::push_newest(field(self, s.today_list), price, qty);
    return py::int_(-1) * margin_of(self, qty, price) * margin_rate(self, s);
}

py::object close_lots(py::handle self, py::handle trade, bool buy, bool today_only) {
    const Side &s = buy ? short_side() : long_side();
    py::object old_margin = margin(self);
    add_to(self, s.transaction_cost, get_attr(trade, QUILLON_NAME("transaction_cost")));
    py::object delta = today_only ? close_today_holding(self, trade, buy) : close_holding(self, trade, buy);
    add_to(self, s.realized_pnl, delta);
    return old_margin - margin(self) + delta;
}

py::object apply_trade(py::handle self, py::handle trade) {
    py::object qty = get_attr(trade, QUILLON_NAME("last_quantity"));
    if (field(self, QUILLON_NAME("_position_days")).is_none())
        set_field(self, QUILLON_NAME("_position_days"), datetime(self));
    bool buy = is_buy(get_attr(trade, QUILLON_NAME("side")));
    py::object effect = get_attr(trade, QUILLON_NAME("position_effect"));
    if (members_equal(effect, effect_member(QUILLON_NAME("OPEN"))))
        return open_lot(self, trade, qty, buy ? long_side() : short_side());
    return close_lots(self, trade, buy,
                      members_equal(effect, effect_member(QUILLON_NAME("CLOSE_ONLY_TODAY"))));
}

py::object cal_close_today_amount(py::handle self, py::handle trade_amount, py::handle trade_side) {
    py::object amount_ = py::reinterpret_borrow<py::object>(trade_amount);
    py::object today = members_equal(trade_side, side_member(QUILLON_NAME("SELL")))
                           ? amount_ - buy_old_quantity(self)
                           : amount_ - sell_old_quantity(self);
    if (py::int_(0) > today) return py::int_(0);
    return today;
}

py::object get_close_today_amount(py::handle self, py::handle trade_side) {
    if (members_equal(trade_side, side_member(QUILLON_NAME("SELL"))))
        return long_today_amount(self);
    return short_today_amount(self);
}

// ---------------------------------------------------------------- record and state

const std::initializer_list<lots::FieldKey> kRestored = {
    {"buy_old_holding_list", "_buy_old_holding_list"},
    {"sell_old_holding_list", "_sell_old_holding_list"},
    {"buy_today_holding_list", "_buy_today_holding_list"},
    {"sell_today_holding_list", "_sell_today_holding_list"},
    {"buy_transaction_cost", "_buy_transaction_cost"},
    {"sell_transaction_cost", "_sell_transaction_cost"},
    {"buy_avg_open_price", "_buy_avg_open_price"},
    {"sell_avg_open_price", "_sell_avg_open_price"},
    {"settle_price", "_settle_price"},
    {"is_settled", "_is_settled"},
    {"is_trading", "_is_trading"},
};
const lots::FieldKey kPositionDays{"positions_days", "_position_days"};
const lots::FieldKey kMaxProfitRate{"max_profit_rate", "_max_profit_rate"};

PyObject *holding_class = nullptr;  // kept for super() for the life of the process

void init(py::handle self, py::handle order_book_id) {
    quillon::builtin("super")(py::handle(holding_class), self).attr("__init__")(order_book_id);
    for (const char *name : {"_buy_old_holding_list", "_sell_old_holding_list",
                             "_buy_today_holding_list", "_sell_today_holding_list"})
        self.attr(name) = py::list();
    for (const char *name : {"_buy_transaction_cost", "_sell_transaction_cost", "_buy_realized_pnl",
                             "_sell_realized_pnl", "_buy_avg_open_price", "_sell_avg_open_price",
                             "_settle_price"})
        self.attr(name) = py::float_(0.0);
    self.attr("_is_settled") = py::bool_(false);
    self.attr("_is_trading") = py::bool_(false);
    self.attr("_position_days") = py::none();
    self.attr("_max_profit_rate") = py::int_(0);
}

py::dict get_state(py::handle self) {
    py::dict state;
    state["order_book_id"] = field(self, QUILLON_NAME("_order_book_id"));
    py::dict fields = lots::state_of(self, kRestored);
    for (auto item : fields) state[item.first] = item.second;
    state[kPositionDays.key] = self.attr(kPositionDays.field);
    state[kMaxProfitRate.key] = self.attr(kMaxProfitRate.field);
    return state;
}

void set_state(py::handle self, py::handle state) {
    // Checked always, also where the interpreter skips assertions.
    py::object own = field(self, QUILLON_NAME("_order_book_id"));
    py::object given = state[py::str("order_book_id")];
    PyObject *same = PyObject_RichCompare(own.ptr(), given.ptr(), Py_EQ);
    if (!same) throw py::error_already_set();
    if (!truthy(py::reinterpret_steal<py::object>(same))) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    lots::restore(self, state, kRestored);
    lots::restore_if_present(self, state, kPositionDays);
    lots::restore_if_present(self, state, kMaxProfitRate);
}

// ---------------------------------------------------------------- day cycle

void start_settlement(py::handle self) {
    set_field(self, QUILLON_NAME("_is_settled"), py::bool_(true));
}
void end_settlement(py::handle self) {
    set_field(self, QUILLON_NAME("_is_settled"), py::bool_(false));
}

void update_settle_price(py::handle self) {
    py::object e = env();
    py::object inst = instrument(self);
    py::object source = get_attr(env(), QUILLON_NAME("data_source"));
    set_field(self, QUILLON_NAME("_settle_price"),
              call_method(source, QUILLON_NAME("get_settle_price"), inst,
                          get_attr(e, QUILLON_NAME("calendar_dt"))));
}

void apply_settlement(py::handle self) {
    start_settlement(self);
    update_settle_price(self);
    py::object stored = field(self, QUILLON_NAME("_max_profit_rate"));
    if (stored > profit_rate(self))
        set_field(self, QUILLON_NAME("_max_profit_rate"),
                  field(self, QUILLON_NAME("_max_profit_rate")));
    else
        set_field(self, QUILLON_NAME("_max_profit_rate"), profit_rate(self));
}

// The price the carried lots take: the settlement price; where it is
// missing, the last price, else the previous settlement price.
py::object roll_price(py::handle self) {
    py::object price = field(self, QUILLON_NAME("_settle_price"));
    if (!is_missing(price)) return price;
    py::object last = current().board_price();
    if (!is_missing(last)) return last;
    py::object prev = prev_settle_price(self);
    return is_missing(prev) ? price : prev;
}

void init_position(py::handle self) {
    py::object price = roll_price(self);
    set_field(self, QUILLON_NAME("_buy_old_holding_list"), lots::single(price, long_amount(self)));
    set_field(self, QUILLON_NAME("_sell_old_holding_list"),
              lots::single(price, short_amount(self)));
    set_field(self, QUILLON_NAME("_buy_today_holding_list"), py::list());
    set_field(self, QUILLON_NAME("_sell_today_holding_list"), py::list());
    for (PyObject *field :
         {QUILLON_NAME("_buy_transaction_cost"), QUILLON_NAME("_sell_transaction_cost"),
          QUILLON_NAME("_buy_realized_pnl"), QUILLON_NAME("_sell_realized_pnl")})
        set_field(self, field, py::float_(0.0));
}

void update_trading_state(py::handle self) {
    set_field(self, QUILLON_NAME("_is_trading"),
              py::bool_(!truthy(field(self, QUILLON_NAME("_is_trading")))));
}

py::str text_form(py::handle self) {
    py::dict out = lots::row({
        {"symbol", symbol(self)},
        {"pnl", pnl(self)},
        {"daily_pnl", daily_pnl(self)},
        {"transaction_cost", transaction_cost(self)},
        {"margin", margin(self)},
        {"market_value", guarded(kMarketValue, self)},
        {"long_transaction_cost", long_transaction_cost(self)},
        {"long_margin", long_margin(self)},
        {"long_today_amount", long_today_amount(self)},
        {"long_amount", long_amount(self)},
        {"long_cost_basis", long_cost_basis(self)},
        {"short_transaction_cost", short_transaction_cost(self)},
        {"short_margin", short_margin(self)},
        {"short_today_amount", short_today_amount(self)},
        {"short_amount", short_amount(self)},
        {"short_cost_basis", short_cost_basis(self)},
        {"last_price", guarded(kLastPrice, self)},
        {"datetime", datetime(self)},
        {"position_days", position_days(self)},
        {"profit_rate", profit_rate(self)},
        {"draw_down", draw_down(self)},
        {"markup", guarded(kMarkup, self)},
    });
    return py::str("FuturesHolding({})").format(out);
}

// ---------------------------------------------------------------- display rows

py::dict display_row(py::handle self, bool is_long) {
    const Side &s = is_long ? long_side() : short_side();
    return lots::row({
        {"symbol_ty", py::str("CUSTOM")},
        {"asset_code", get_attr(self, QUILLON_NAME("order_book_id"))},
        {"profit_and_loss", guarded(is_long ? kBuyPnl : kSellPnl, self)},
        {"avg_price", field(self, s.avg_open_price)},
        {"close_price", guarded(kLastPrice, self)},
        {"pos_amount", amount(self, s)},
        {"pos_value", amount(self, s) * guarded(kLastPrice, self) * contract_multiplier(self)},
        {"pos_type", py::str("FUTURE")},
        {"pos_direction", py::str(is_long ? "LONG" : "SHORT")},
        {"margin", side_margin(self, s)},
        {"markup", guarded(kMarkup, self)},
    });
}

py::list output_json(py::handle self) {
    py::dict long_row = display_row(self, true);
    py::dict short_row = display_row(self, false);
    return lots::rows_with_positive({long_row, short_row}, "pos_amount");
}

// ---------------------------------------------------------------- class

std::string doc(const char *text, bool returns_float = false) {
    std::string out = std::string("\n        ") + text + "\n        ";
    if (returns_float) out += ":return: float\n        ";
    return out;
}

py::object doc_or_none(const std::string &text) {
    return text.empty() ? py::object(py::none()) : py::object(py::str(text));
}

const void *as_data(Getter f) { return reinterpret_cast<const void *>(f); }

py::object read_getter(const void *data, py::handle self, const py::handle *) {
    ReadScope read(self);
    return reinterpret_cast<Getter>(const_cast<void *>(data))(self);
}

void plain(quillon::PyClass &cls, const char *name, Getter f, const std::string &text = "") {
    py::object fget = quillon::native_getter(scope.module(), name, nullptr, read_getter, as_data(f));
    cls.attr(name, quillon::builtin("property")(fget, py::none(), py::none(), doc_or_none(text)));
}

// A property over update_invalid_nan applied to the getter.
void guard(quillon::PyClass &cls, const char *name, Getter f, Guarded slot,
           const std::string &text = "") {
    py::object fget = quillon::native_getter(scope.module(), name,
                                             text.empty() ? nullptr : text.c_str(), read_getter,
                                             as_data(f));
    py::object getter = scope["update_invalid_nan"](fget);
    raw_getters[slot] = f;
    guarded_getters[slot] = getter.inc_ref().ptr();
    cls.attr(name, quillon::builtin("property")(getter, py::none(), py::none(), doc_or_none(text)));
}

void method(quillon::PyClass &cls, const char *name, std::initializer_list<const char *> params,
            quillon::NativeFn f, const char *text = nullptr) {
    const std::string qualname = std::string("FuturesHolding.") + name;
    cls.attr(name, quillon::native_method(scope.module(), qualname.c_str(), text, params, f));
}

// Entry points: each opens the read that its figures share.
#define ENTRY(body)                                                          \
    +[](const void *, py::handle self, const py::handle *arg) -> py::object { \
        ReadScope read(self);                                                \
        (void)arg;                                                           \
        body;                                                                \
    }

}  // namespace

QUILLON_MODULE(futures_holding, m) {
    scope.bind(m);
    scope.import_names("ovquant.model.base_position", {"BasePosition"});
    scope.import_names("ovquant.environment", {"Environment"});
    scope.import_names("ovquant.const", {"SIDE", "DEFAULT_ACCOUNT_TYPE"});
    scope.import_names("quillon.mod.stock.utils.const", {"POSITION_EFFECT"});
    scope.import_names("quillon.mod.stock.model", {"INSTRUMENT_TYPE"});
    scope.import_names("quillon.mod.stock.utils", {"update_invalid_nan"});

    quillon::PyClass cls(m, "FuturesHolding", py::make_tuple(scope["BasePosition"]));
    cls.attr("__abandon_properties__", py::list());

    plain(cls, "type", type_);
    plain(cls, "long_margin_rate", long_margin_rate);
    plain(cls, "short_margin_rate", short_margin_rate);
    plain(cls, "underlying_symbol", underlying_symbol);
    plain(cls, "symbol", symbol);
    guard(cls, "market_value", market_value_raw, kMarketValue);
    guard(cls, "buy_market_value", buy_market_value_raw, kBuyMarketValue);
    guard(cls, "sell_market_value", sell_market_value_raw, kSellMarketValue);
    plain(cls, "contract_multiplier", contract_multiplier);
    plain(cls, "open_orders", open_orders);
    guard(cls, "buy_holding_pnl", buy_holding_pnl_raw, kBuyHoldingPnl, doc("[float] 买方向当日持仓盈亏"));
    guard(cls, "sell_holding_pnl", sell_holding_pnl_raw, kSellHoldingPnl, doc("[float] 卖方向当日持仓盈亏"));
    plain(cls, "buy_realized_pnl", buy_realized_pnl, doc("[float] 买方向平仓盈亏"));
    plain(cls, "sell_realized_pnl", sell_realized_pnl, doc("[float] 卖方向平仓盈亏"));
    plain(cls, "holding_pnl", holding_pnl, doc("[float] 当日持仓盈亏"));
    plain(cls, "realized_pnl", realized_pnl, doc("[float] 当日平仓盈亏"));
    plain(cls, "buy_daily_pnl", buy_daily_pnl, doc("[float] 当日买方向盈亏"));
    plain(cls, "sell_daily_pnl", sell_daily_pnl, doc("[float] 当日卖方向盈亏"));
    plain(cls, "daily_pnl", daily_pnl, doc("[float] 当日盈亏"));
    guard(cls, "buy_pnl", buy_pnl_raw, kBuyPnl, doc("[float] 买方向累计盈亏"));
    guard(cls, "sell_pnl", sell_pnl_raw, kSellPnl, doc("[float] 卖方向累计盈亏"));
    plain(cls, "pnl", pnl, doc("[float] 累计盈亏"));
    plain(cls, "position_days", position_days);
    plain(cls, "avg_price", avg_price);
    plain(cls, "profit_rate", profit_rate);
    plain(cls, "cost", cost);
    plain(cls, "quantity", quantity);
    plain(cls, "max_profit_rate", max_profit_rate);
    plain(cls, "draw_down", draw_down);
    plain(cls, "buy_open_order_quantity", buy_open_order_quantity, doc("[int] 买方向挂单量"));
    plain(cls, "sell_open_order_quantity", sell_open_order_quantity, doc("[int] 卖方向挂单量"));
    plain(cls, "buy_close_order_quantity", buy_close_order_quantity, doc("[int] 买方向挂单量"));
    plain(cls, "sell_close_order_quantity", sell_close_order_quantity, doc("[int] 卖方向挂单量"));
    plain(cls, "buy_old_quantity", buy_old_quantity, doc("[int] 买方向昨仓"));
    plain(cls, "sell_old_quantity", sell_old_quantity, doc("[int] 卖方向昨仓"));
    plain(cls, "long_today_amount", long_today_amount, doc("[int] 买方向今仓"));
    plain(cls, "short_today_amount", short_today_amount, doc("[int] 卖方向今仓"));
    plain(cls, "long_amount", long_amount, doc("[int] 买方向持仓"));
    plain(cls, "short_amount", short_amount, doc("[int] 卖方向持仓"));
    plain(cls, "closable_buy_quantity", closable_buy_quantity, doc("[float] 可平买方向持仓"));
    plain(cls, "closable_sell_quantity", closable_sell_quantity, doc("[float] 可平卖方向持仓"));
    plain(cls, "long_margin", long_margin, doc("[float] 买方向持仓保证金"));
    plain(cls, "short_margin", short_margin, doc("[float] 卖方向持仓保证金"));
    plain(cls, "margin", margin, doc("[float] 保证金"));
    plain(cls, "buy_avg_holding_price", buy_avg_holding_price, doc("[float] 买方向持仓均价"));
    plain(cls, "sell_avg_holding_price", sell_avg_holding_price, doc("[float] 卖方向持仓均价"));
    plain(cls, "_buy_holding_cost", buy_holding_cost);
    plain(cls, "_sell_holding_cost", sell_holding_cost);
    plain(cls, "buy_holding_list", buy_holding_list);
    plain(cls, "sell_holding_list", sell_holding_list);
    plain(cls, "long_cost_basis", long_cost_basis);
    plain(cls, "short_cost_basis", short_cost_basis);
    plain(cls, "long_transaction_cost", long_transaction_cost);
    plain(cls, "short_transaction_cost", short_transaction_cost);
    plain(cls, "transaction_cost", transaction_cost);
    plain(cls, "prev_settle_price", prev_settle_price, doc("昨日结算价", true));
    guard(cls, "markup", markup_raw, kMarkup, doc("当日涨跌幅", true));

    method(cls, "__init__", {"order_book_id"}, ENTRY(init(self, arg[0]); return py::none()));
    method(cls, "get_state", {}, ENTRY(return get_state(self)));
    method(cls, "set_state", {"state"}, ENTRY(set_state(self, arg[0]); return py::none()));
    method(cls, "apply_trade", {"trade"}, ENTRY(return apply_trade(self, arg[0])));
    method(cls, "cal_close_today_amount", {"trade_amount", "trade_side"},
           ENTRY(return cal_close_today_amount(self, arg[0], arg[1])));
    method(cls, "get_close_today_amount", {"trade_side"},
           ENTRY(return get_close_today_amount(self, arg[0])));
    method(cls, "_margin_of", {"quantity", "price"}, ENTRY(return margin_of(self, arg[0], arg[1])));
    method(cls, "_close_today_holding", {"trade"},
           ENTRY(return close_today_holding(self, arg[0],
                                            is_buy(get_attr(arg[0], QUILLON_NAME("side"))))));
    method(cls, "_close_today_first", {"trade"},
           ENTRY(return close_today_first(self, arg[0],
                                          is_buy(get_attr(arg[0], QUILLON_NAME("side"))))));
    method(
        cls, "_close_holding", {"trade"},
        ENTRY(return close_holding(self, arg[0], is_buy(get_attr(arg[0], QUILLON_NAME("side"))))));
    method(cls, "_cal_realized_pnl", {"cost_price", "trade_price", "side", "consumed_quantity"},
           ENTRY(return cal_realized_pnl(self, arg[0], arg[1], arg[2], arg[3])));

    guard(cls, "last_price", last_price_raw, kLastPrice,
          doc("最新价格，与原有的取close price作为最新价不同，这里选取每个bar的open price作为最新价", true));
    plain(cls, "datetime", datetime);

    method(cls, "__repr__", {}, ENTRY(return text_form(self)));
    method(cls, "start_settlement", {}, ENTRY(start_settlement(self); return py::none()),
           "\n        开始结算时就要按结算价计算holding_pnl了\n        同时更新结算价格，否则价格为昨日的\n        ");
    method(cls, "update_settle_price", {}, ENTRY(update_settle_price(self); return py::none()),
           "\n        更新结算价\n        ");
    method(cls, "apply_settlement", {}, ENTRY(apply_settlement(self); return py::none()),
           "\n        开始结算时执行的方法\n        :return:\n        ");
    method(cls, "init_position_state", {}, ENTRY(init_position(self); return py::none()));
    method(cls, "_init_position", {}, ENTRY(init_position(self); return py::none()),
           "\n        :return: 结算完成，在after_trading以后，需要对position初始化，今日的仓变为昨日的仓,准备进入下一个交易日\n        ");
    method(cls, "end_settlement", {}, ENTRY(end_settlement(self); return py::none()),
           "\n        每天开始交易前将持仓的结算状态重置\n        ");
    method(cls, "update_trading_state", {}, ENTRY(update_trading_state(self); return py::none()));

    plain(cls, "totalamt", quantity, doc("总持仓手数：多头持仓 + 空头持仓"));
    plain(cls, "todayamt", todayamt, doc("今开仓总数：多头今仓 + 空头今仓"));
    plain(cls, "closeablemat", closeablemat, doc("可平仓数量: 可平多头仓 + 可平空头仓"));
    plain(cls, "date", date);
    method(cls, "output_json", {}, ENTRY(return output_json(self)),
           "\n        输出到web展示的字段\n        symbol_ty: 'CUSTOM'代表定制直接字段展示\n        ");

    holding_class = cls.finish().release().ptr();
}
