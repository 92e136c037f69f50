// OptionsHolding: the engine's record of one option contract, both sides at
// once. The lot lists stay plain Python lists (the state mapping hands them
// out); walking and rewriting them, and every figure, is done here.
//
// Figures keep Python's number results (integer 0 for empty sums, int and
// float mixing, left-to-right products) with exact ints and floats held
// natively; the lot steps, state mapping and display rows are the ones the
// futures holding uses.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/enum_members.hpp"
#include "common/holding_lots.hpp"
#include "common/holding_read.hpp"
#include "common/native_method.hpp"
#include "common/py_number.hpp"

#include <string>

namespace {

namespace lots = quillon::lots;
using quillon::call_method;
using quillon::compare;
using quillon::get_attr;
using quillon::intern;
using quillon::is_zero;
using quillon::members_equal;
using quillon::Num;
using quillon::ratio_or_nan;
using quillon::set_attr;
using quillon::steal;

const Num kZero = Num::of_int(0);

// ============================================================ the holding

struct Names {
    PyObject *order_book_id_, *last_price_, *settle_price_, *is_settled_, *is_pre_before_trading_,
        *is_before_trading_;
    PyObject *get_instance, *get_instrument, *contract_multiplier, *option_type, *strike_price,
        *expiry_date, *data_source, *price_board, *broker, *feed_gateway, *calendar_dt,
        *trading_dt, *get_settle_price, *get_pre_trade_date, *get_pre_settle_price,
        *get_open_price, *get_open_orders, *side, *offset_flag, *unfilled_quantity, *last_quantity,
        *last_price, *commission, *transaction_cost, *position_effect, *date;
    // names looked up on the module at call time
    PyObject *Environment, *SIDE, *POSITION_EFFECT, *BUY, *SELL, *OPEN, *CLOSE, *CLOSE_TODAY,
        *DEFAULT_ACCOUNT_TYPE, *OPTION;
};
Names N;

// The fields of one side of the holding.
struct Side {
    bool buy;
    PyObject *old_list, *today_list, *history, *avg_open, *cost, *realized, *realized_before,
        *avg_before, *old_pnl;
};
Side BUY, SELL;

void intern_names() {
    N = Names{intern("_order_book_id"), intern("_last_price"), intern("_settle_price"),
              intern("_is_settled"), intern("_is_pre_before_trading"), intern("_is_before_trading"),
              intern("get_instance"), intern("get_instrument"), intern("contract_multiplier"),
              intern("option_type"), intern("strike_price"), intern("expiry_date"),
              intern("data_source"), intern("price_board"), intern("broker"), intern("feed_gateway"),
              intern("calendar_dt"), intern("trading_dt"), intern("get_settle_price"),
              intern("get_pre_trade_date"), intern("get_pre_settle_price"), intern("get_open_price"),
              intern("get_open_orders"), intern("side"), intern("offset_flag"),
              intern("unfilled_quantity"), intern("last_quantity"), intern("last_price"),
              intern("commission"), intern("transaction_cost"), intern("position_effect"),
              intern("date"), intern("Environment"), intern("SIDE"), intern("POSITION_EFFECT"),
              intern("BUY"), intern("SELL"), intern("OPEN"), intern("CLOSE"), intern("CLOSE_TODAY"),
              intern("DEFAULT_ACCOUNT_TYPE"), intern("OPTION")};
    auto side = [](const char *s, bool buy) {
        std::string p = std::string("_") + s;
        return Side{buy,
                    intern((p + "_old_holding_list").c_str()),
                    intern((p + "_today_holding_list").c_str()),
                    intern(("_history_" + std::string(s) + "_holding_list").c_str()),
                    intern((p + "_avg_open_price").c_str()),
                    intern((p + "_transaction_cost").c_str()),
                    intern((p + "_realized_pnl").c_str()),
                    intern((p + "_realized_pnl_before_settle").c_str()),
                    intern((p + "_avg_holding_price_before_settle").c_str()),
                    intern(("_old_" + std::string(s) + "_pnl").c_str())};
    };
    BUY = side("buy", true);
    SELL = side("sell", false);
}

quillon::ModuleScope scope;
PyObject *base_init = nullptr;  // BasePosition.__init__, kept for the process

// A name of the module's namespace, read at call time so hosts can replace it.
py::object outside(PyObject *name) { return quillon::module_name(scope, name); }
py::object outside(PyObject *name, PyObject *member) {
    return quillon::enum_attr(outside(name), member);
}

// One call into the holding. Engine services are fetched at most once per
// call (the environment is a singleton), never kept between calls. Each
// field is looked up once per call, and the sums over a lot list are taken
// once per call until the call itself changes the lots.
class Ctx {
public:
    explicit Ctx(py::handle self) : fields_(self) {}

    py::handle self() const { return fields_.self(); }
    py::object get(PyObject *name) { return fields_.get(name); }
    Num num(PyObject *name) { return Num::of(fields_.get(name)); }
    void set(PyObject *name, py::handle v) {
        fields_.set(name, v);
        lots_changed();
    }
    void set(PyObject *name, const Num &v) { set(name, v.obj()); }
    bool flag(PyObject *name) {
        py::object v = get(name);
        if (v.ptr() == Py_True) return true;
        if (v.ptr() == Py_False) return false;
        return quillon::truthy(v);
    }
    bool settled() { return flag(N.is_settled_); }
    py::object order_book_id() { return get(N.order_book_id_); }

    // Sums over one side's lots, kept for the rest of the call.
    struct Sum {
        Num value;
        bool has = false;
    };
    struct Sums {
        Sum old_quantity, today_quantity, cost;
    };
    Sums &sums(bool buy) { return sums_[buy ? 0 : 1]; }
    // After the call has changed a lot list in place.
    void lots_changed() {
        for (Sums &side : sums_) side.old_quantity.has = side.today_quantity.has = side.cost.has = false;
    }

    const py::object &env() {
        static quillon::ClassMethodCall get_instance("get_instance");
        if (!env_) env_ = get_instance(outside(N.Environment));
        return env_;
    }
    const py::object &instrument() {
        if (!instrument_) {
            py::object id = order_book_id();
            instrument_ = call_method(env(), N.get_instrument, id);
        }
        return instrument_;
    }
    const py::object &multiplier_obj() {
        if (!multiplier_obj_) {
            multiplier_obj_ = get_attr(instrument(), N.contract_multiplier);
            multiplier_ = Num::of(multiplier_obj_);
        }
        return multiplier_obj_;
    }
    const Num &multiplier() {
        multiplier_obj();
        return multiplier_;
    }
    const py::object &last_price() {
        if (!last_price_) last_price_ = price_rule();
        return last_price_;
    }
    Num last() { return Num::of(last_price()); }
    const py::object &prev_settle_price() {
        if (!prev_settle_) {
            const py::object &e = env();
            const py::object &inst = instrument();
            py::object day = get_attr(e, N.calendar_dt);
            prev_settle_ = call_method(get_attr(e, N.data_source), N.get_pre_settle_price, inst, day);
        }
        return prev_settle_;
    }

private:
    py::object settle_of(py::handle day) {
        return call_method(get_attr(env(), N.data_source), N.get_settle_price, instrument(), day);
    }
    py::object prev_trade_date() {
        return call_method(get_attr(env(), N.data_source), N.get_pre_trade_date,
                           get_attr(env(), N.calendar_dt));
    }
    // The last price follows the trading phase; prices asked of the engine
    // are returned, not stored.
    py::object price_rule() {
        instrument();
        if (flag(N.is_settled_)) {
            py::object sp = get(N.settle_price_);
            if (!quillon::is_nan(sp)) return sp;
            return settle_of(get_attr(env(), N.calendar_dt));
        }
        if (flag(N.is_pre_before_trading_)) {
            py::object prev = prev_trade_date();
            py::object lp = get(N.last_price_);
            if (!quillon::is_nan(lp)) return lp;
            return settle_of(prev);
        }
        if (flag(N.is_before_trading_)) {
            py::object prev = prev_trade_date();
            py::object sp = get(N.settle_price_);
            if (!quillon::is_nan(sp)) return sp;
            return settle_of(prev);
        }
        py::object lp = get(N.last_price_);
        if (!quillon::is_nan(lp)) return lp;
        return call_method(get_attr(env(), N.price_board), N.get_open_price, order_book_id());
    }

    quillon::HoldingFields fields_;
    Sums sums_[2];
    py::object env_, instrument_, last_price_, prev_settle_;
    py::object multiplier_obj_;
    Num multiplier_;
};

// ------------------------------------------------------------ side figures

// A sum taken once per call: `compute` runs only when the sum is not kept.
template <class F>
const Num &kept(Ctx::Sum &sum, F &&compute) {
    if (!sum.has) {
        sum.value = compute();
        sum.has = true;
    }
    return sum.value;
}

Num old_quantity(Ctx &c, const Side &s) {
    return kept(c.sums(s.buy).old_quantity, [&] { return lots::quantity_sum(c.get(s.old_list)); });
}
Num today_quantity(Ctx &c, const Side &s) {
    return kept(c.sums(s.buy).today_quantity, [&] { return lots::quantity_sum(c.get(s.today_list)); });
}
Num quantity(Ctx &c, const Side &s) { return old_quantity(c, s) + today_quantity(c, s); }

// Old lots, then today's, each at its own price; the multiplier is asked for
// only when there is a lot.
Num holding_cost(Ctx &c, const Side &s) {
    return kept(c.sums(s.buy).cost, [&] {
        auto multiplier = [&c] { return c.multiplier(); };
        Num cost = lots::value_sum(c.get(s.old_list), multiplier, Num());
        return lots::value_sum(c.get(s.today_list), multiplier, std::move(cost));
    });
}

Num avg_holding_price(Ctx &c, const Side &s) {
    Num q = quantity(c, s);
    if (is_zero(q)) return kZero;
    Num cost = holding_cost(c, s);
    return ratio_or_nan(ratio_or_nan(cost, c.multiplier()), q);
}

py::object realized_pnl(Ctx &c, const Side &s) {
    return c.get(c.settled() ? s.realized_before : s.realized);
}

Num avg_holding_price_before_settle(Ctx &c, const Side &s) {
    if (c.settled()) return c.num(s.avg_before);
    return avg_holding_price(c, s);
}

Num holding_pnl(Ctx &c, const Side &s) {
    Num last = c.last();
    Num avg = avg_holding_price_before_settle(c, s);
    Num diff = s.buy ? last - avg : avg - last;
    return diff * quantity(c, s) * c.multiplier();
}

Num daily_pnl(Ctx &c, const Side &s) { return holding_pnl(c, s) + Num::of(realized_pnl(c, s)); }

Num side_pnl(Ctx &c, const Side &s) {
    Num old = c.num(s.old_pnl);
    if (c.settled()) return old;
    return old + daily_pnl(c, s);
}

Num side_market_value(Ctx &c, const Side &s) { return quantity(c, s) * c.last() * c.multiplier(); }

// Pending orders of `wanted` side that close the opposite side's lots.
Num close_order_quantity(Ctx &c, const Side &wanted) {
    py::object orders = call_method(get_attr(c.env(), N.broker), N.get_open_orders, c.order_book_id());
    py::object side = outside(N.SIDE, wanted.buy ? N.BUY : N.SELL);
    py::object effects = outside(N.POSITION_EFFECT);
    py::object close = quillon::enum_attr(effects, N.CLOSE);
    py::object close_today = quillon::enum_attr(effects, N.CLOSE_TODAY);
    Num total = kZero;
    for (py::handle order : orders) {
        if (!members_equal(get_attr(order, N.side), side)) continue;
        py::object effect = get_attr(order, N.offset_flag);
        if (!members_equal(effect, close) && !members_equal(effect, close_today)) continue;
        total = total + Num::of(get_attr(order, N.unfilled_quantity));
    }
    return total;
}

Num closable_quantity(Ctx &c, const Side &s) {
    return quantity(c, s) - close_order_quantity(c, s.buy ? SELL : BUY);
}

// ------------------------------------------------------------ totals

Num margin(Ctx &c) { return holding_cost(c, BUY) + holding_cost(c, SELL); }
Num pnl(Ctx &c) { return side_pnl(c, BUY) + side_pnl(c, SELL); }
Num transaction_cost(Ctx &c) { return c.num(BUY.cost) + c.num(SELL.cost); }

Num market_value(Ctx &c) {
    return (quantity(c, BUY) - quantity(c, SELL)) * c.last() * c.multiplier();
}

Num realtime_daily_pnl(Ctx &c) {
    Num last = c.last();
    Num buy = (last - avg_holding_price(c, BUY)) * quantity(c, BUY) * c.multiplier();
    Num sell = (avg_holding_price(c, SELL) - last) * quantity(c, SELL) * c.multiplier();
    return buy + sell + c.num(BUY.realized) + c.num(SELL.realized);
}

Num markup(Ctx &c) {
    Num prev = Num::of(c.prev_settle_price());
    return ratio_or_nan(c.last() - prev, prev);
}

// ------------------------------------------------------------ fills

Num margin_of(Ctx &c, const Num &quantity, const Num &price) {
    return quantity * c.multiplier() * price;
}

bool is_buy(py::handle side) { return members_equal(side, outside(N.SIDE, N.BUY)); }

// A buy closes short lots: it gains when bought back below the lot's price.
Num realized_piece(Ctx &c, const Num &cost_price, const Num &trade_price, bool buy,
                   const Num &consumed) {
    Num diff = buy ? cost_price - trade_price : trade_price - cost_price;
    return diff * consumed * c.multiplier();
}

// Consumes the lots a closing fill closes: the last old lot once, then today's
// lots oldest first. What is left when the lots run out is dropped.
Num close_holding(Ctx &c, py::handle trade) {
    Num left = Num::of(get_attr(trade, N.last_quantity));
    bool buy = is_buy(get_attr(trade, N.side));
    Num trade_price = Num::of(get_attr(trade, N.last_price));
    const Side &closed = buy ? SELL : BUY;
    Num realized = kZero;
    auto book = [&](const lots::Taken &taken) {
        realized = realized + realized_piece(c, Num::of(taken.price), trade_price, buy, taken.consumed);
    };
    py::object old = c.get(closed.old_list);
    if (!lots::is_empty(old)) {
        py::object replacement;
        lots::Taken taken = lots::take_carried(old, left, replacement);
        c.lots_changed();
        book(taken);
        if (replacement) c.set(closed.old_list, replacement);
    }
    py::object today = c.get(closed.today_list);
    while (compare(left, kZero, Py_GT) && !lots::is_empty(today)) {
        lots::Taken taken = lots::take_oldest(today, left);
        c.lots_changed();
        book(taken);
    }
    return realized;
}

Num apply_trade(Ctx &c, py::handle trade) {
    const py::object &env = c.env();
    py::object q = get_attr(trade, N.last_quantity);
    Num per_contract = Num::of(get_attr(trade, N.commission)) / Num::of(q);
    bool buy = is_buy(get_attr(trade, N.side));
    bool opens = members_equal(get_attr(trade, N.position_effect), outside(N.POSITION_EFFECT, N.OPEN));
    if (opens) {
        const Side &s = buy ? BUY : SELL;
        py::object price = get_attr(trade, N.last_price);
        Num held = quantity(c, s);
        Num qn = Num::of(q), pn = Num::of(price);
        c.set(s.avg_open, ratio_or_nan(c.num(s.avg_open) * held + qn * pn, held + qn));
        c.set(s.cost, c.num(s.cost) + Num::of(get_attr(trade, N.transaction_cost)));
        lots::push_newest(c.get(s.today_list), price, q);
        c.lots_changed();
        py::object entry = py::make_tuple(price, q, get_attr(env, N.trading_dt), per_contract.obj());
        lots::push_front(c.get(s.history), entry);
        return Num::of_int(-1) * margin_of(c, qn, pn);
    }
    const Side &closed = buy ? SELL : BUY;
    Num before = margin(c);
    c.set(closed.cost, c.num(closed.cost) + Num::of(get_attr(trade, N.transaction_cost)));
    Num realized = close_holding(c, trade);
    c.set(closed.realized, c.num(closed.realized) + realized);
    return before - margin(c);
}

// ------------------------------------------------------------ settlement

// The roll price: the day's settle price, else the last valid price (price
// board, then the settle prices already known), so that a missing settle
// price never turns the lots into NaN.
py::object roll_price(Ctx &c) {
    const py::object &env = c.env();
    py::object s = call_method(get_attr(env, N.feed_gateway), N.get_settle_price, c.order_book_id(),
                               get_attr(env, N.calendar_dt));
    if (!quillon::is_nan(s)) return s;
    py::object board = call_method(get_attr(env, N.price_board), N.get_open_price, c.order_book_id());
    if (!quillon::is_nan(board)) return board;
    py::object stored = c.get(N.settle_price_);
    if (!quillon::is_nan(stored)) return stored;
    py::object prev = c.prev_settle_price();
    return quillon::is_nan(prev) ? s : prev;
}

void apply_settlement(Ctx &c) {
    c.set(BUY.realized_before, c.get(BUY.realized));
    c.set(SELL.realized_before, c.get(SELL.realized));
    c.set(BUY.old_pnl, c.num(BUY.old_pnl) + daily_pnl(c, BUY));
    c.set(SELL.old_pnl, c.num(SELL.old_pnl) + daily_pnl(c, SELL));
    py::object s = roll_price(c);
    for (const Side *side : {&BUY, &SELL}) c.set(side->old_list, lots::single(s, quantity(c, *side).obj()));
    for (const Side *side : {&BUY, &SELL}) c.set(side->today_list, py::list());
    c.set(BUY.realized, py::float_(0.0));
    c.set(SELL.realized, py::float_(0.0));
}

py::object calendar_date(py::handle v) {
    static PyObject *datetime_type = nullptr, *date_type = nullptr;
    if (!datetime_type) {
        datetime_type = quillon::import_attr("datetime", "datetime").release().ptr();
        date_type = quillon::import_attr("datetime", "date").release().ptr();
    }
    if (PyObject_IsInstance(v.ptr(), datetime_type) == 1) return call_method(v, N.date);
    if (PyObject_IsInstance(v.ptr(), date_type) == 1) return py::reinterpret_borrow<py::object>(v);
    return call_method(v, N.date);
}

bool is_expired(Ctx &c) {
    py::object expiry = get_attr(c.instrument(), N.expiry_date);
    py::object today = get_attr(c.env(), N.trading_dt);
    return quillon::py_equal(calendar_date(today), calendar_date(expiry));
}

// ------------------------------------------------------------ display rows

py::dict display_row(Ctx &c, const Side &s, py::handle markup_value) {
    return lots::row({
        {"symbol_ty", py::str("CUSTOM")},
        {"asset_code", c.order_book_id()},
        {"profit_and_loss", side_pnl(c, s).obj()},
        {"avg_price", c.get(s.avg_open)},
        {"close_price", c.last_price()},
        {"pos_amount", quantity(c, s).obj()},
        {"pos_value", (quantity(c, s) * c.last() * c.multiplier()).obj()},
        {"pos_type", py::str("OPTION")},
        {"pos_direction", py::str(s.buy ? "LONG" : "SHORT")},
        {"margin", holding_cost(c, s).obj()},
        {"markup", py::reinterpret_borrow<py::object>(markup_value)},
    });
}

py::list output_json(Ctx &c) {
    py::object mk = markup(c).obj();
    py::dict long_row = display_row(c, BUY, mk);
    py::dict short_row = display_row(c, SELL, mk);
    return lots::rows_with_nonzero({long_row, short_row}, "pos_amount");
}

// ------------------------------------------------------------ state mapping

// The mapping's keys after `order_book_id` (only compared) and `last_price`
// (read through the price rule, restored into `_last_price`).
const std::initializer_list<lots::FieldKey> kStateFields = {
    {"buy_old_holding_list", "_buy_old_holding_list"},
    {"sell_old_holding_list", "_sell_old_holding_list"},
    {"buy_today_holding_list", "_buy_today_holding_list"},
    {"sell_today_holding_list", "_sell_today_holding_list"},
    {"buy_avg_open_price", "_buy_avg_open_price"},
    {"sell_avg_open_price", "_sell_avg_open_price"},
    {"buy_transaction_cost", "_buy_transaction_cost"},
    {"sell_transaction_cost", "_sell_transaction_cost"},
    {"history_buy_holding_list", "_history_buy_holding_list"},
    {"history_sell_holding_list", "_history_sell_holding_list"},
    {"is_settled", "_is_settled"},
    {"is_pre_before_trading", "_is_pre_before_trading"},
    {"is_before_trading", "_is_before_trading"},
    {"buy_realized_pnl_before_settle", "_buy_realized_pnl_before_settle"},
    {"sell_realized_pnl_before_settle", "_sell_realized_pnl_before_settle"},
    {"buy_realized_pnl", "_buy_realized_pnl"},
    {"sell_realized_pnl", "_sell_realized_pnl"},
    {"buy_avg_holding_price_before_settle", "_buy_avg_holding_price_before_settle"},
    {"sell_avg_holding_price_before_settle", "_sell_avg_holding_price_before_settle"},
    {"old_buy_pnl", "_old_buy_pnl"},
    {"old_sell_pnl", "_old_sell_pnl"},
};

py::dict get_state(Ctx &c) {
    py::dict state;
    state["order_book_id"] = c.order_book_id();
    state["last_price"] = c.last_price();
    lots::add_state(state, c.self(), kStateFields);
    return state;
}

// Checked always, also where the interpreter skips assertions; another
// contract's mapping, or one with a key missing, leaves the holding as it was.
void set_state(Ctx &c, py::handle state) {
    py::object own = state[py::str("order_book_id")];
    if (!quillon::py_equal(own, c.order_book_id())) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object last_price = state[py::str("last_price")];
    lots::restore_all(c.self(), state, kStateFields);
    c.set(N.last_price_, last_price);
}

// ------------------------------------------------------------ construction

void init_holding(py::handle self, py::handle order_book_id) {
    steal(PyObject_CallFunctionObjArgs(base_init, self.ptr(), order_book_id.ptr(), nullptr));
    Ctx c(self);
    for (const Side *s : {&BUY, &SELL}) c.set(s->old_list, py::list());
    for (const Side *s : {&BUY, &SELL}) c.set(s->today_list, py::list());
    for (const Side *s : {&BUY, &SELL}) c.set(s->avg_open, py::float_(0.0));
    for (const Side *s : {&BUY, &SELL}) c.set(s->cost, py::float_(0.0));
    for (const Side *s : {&BUY, &SELL}) c.set(s->history, py::list());
    c.set(N.is_settled_, py::bool_(false));
    c.set(N.is_pre_before_trading_, py::bool_(false));
    c.set(N.is_before_trading_, py::bool_(false));
    py::object nan = self.attr("NaN");
    c.set(N.settle_price_, nan);
    for (const Side *s : {&BUY, &SELL}) c.set(s->realized_before, py::float_(0.0));
    for (const Side *s : {&BUY, &SELL}) c.set(s->realized, py::float_(0.0));
    for (const Side *s : {&BUY, &SELL}) c.set(s->avg_before, py::float_(0.0));
    for (const Side *s : {&BUY, &SELL}) c.set(s->old_pnl, py::float_(0.0));
    // No bar seen yet: the price rule falls back to the price board.
    c.set(N.last_price_, nan);
}

// ------------------------------------------------------------ entry points
// Figures are read per bar and fills come one by one: every entry point is a
// plain CPython function (a property's getter, or a method) rather than going
// through pybind11's general dispatcher, which costs more than most figures.

using Entry = py::object (*)(Ctx &);
using EntryArgs = py::object (*)(Ctx &, const py::handle *);

template <Entry E>
py::object run(const void *, py::handle self, const py::handle *) {
    Ctx c(self);
    return E(c);
}

template <EntryArgs E>
py::object run_args(const void *, py::handle self, const py::handle *args) {
    Ctx c(self);
    return E(c, args);
}

template <Entry E>
void def_figure(quillon::PyClass &cls, const char *name) {
    py::object fget = quillon::native_getter(scope.module(), name, nullptr, run<E>);
    cls.attr(name, quillon::builtin("property")(fget));
}

template <Entry E>
void def_method(quillon::PyClass &cls, const char *name) {
    cls.attr(name, quillon::native_method(scope.module(), name, nullptr, {}, run<E>));
}

template <EntryArgs E>
void def_method(quillon::PyClass &cls, const char *name, std::initializer_list<const char *> params) {
    cls.attr(name, quillon::native_method(scope.module(), name, nullptr, params, run_args<E>));
}

py::object none() { return py::none(); }

template <Num (*F)(Ctx &)>
py::object num_entry(Ctx &c) {
    return F(c).obj();
}

template <Num (*F)(Ctx &, const Side &), bool Buy>
py::object side_entry(Ctx &c) {
    return F(c, Buy ? BUY : SELL).obj();
}

template <bool Buy>
py::object holding_list_entry(Ctx &c) {
    const Side &s = Buy ? BUY : SELL;
    return lots::chain(c.get(s.old_list), c.get(s.today_list));
}

template <bool Buy>
py::object realized_entry(Ctx &c) {
    return realized_pnl(c, Buy ? BUY : SELL);
}

template <bool Buy>
py::object avg_open_entry(Ctx &c) {
    return c.get((Buy ? BUY : SELL).avg_open);
}

template <PyObject *Names::*Field>
py::object instrument_entry(Ctx &c) {
    return get_attr(c.instrument(), N.*Field);
}

py::object symbol_entry(Ctx &c) { return c.order_book_id(); }
py::object type_entry(Ctx &) { return outside(N.DEFAULT_ACCOUNT_TYPE, N.OPTION).attr("name"); }
py::object datetime_entry(Ctx &c) { return get_attr(c.env(), N.calendar_dt); }
py::object open_orders_entry(Ctx &c) {
    return call_method(get_attr(c.env(), N.broker), N.get_open_orders, c.order_book_id());
}
py::object last_price_entry(Ctx &c) { return c.last_price(); }
py::object prev_settle_entry(Ctx &c) { return c.prev_settle_price(); }

template <PyObject *Names::*Flag, bool Value>
py::object flag_entry(Ctx &c) {
    c.set(N.*Flag, Value ? Py_True : Py_False);
    return none();
}

py::object update_last_price_entry(Ctx &c) {
    py::object price = call_method(get_attr(c.env(), N.price_board), N.get_open_price, c.order_book_id());
    if (!quillon::is_nan(price)) c.set(N.last_price_, price);
    return none();
}

py::object update_settle_price_entry(Ctx &c) {
    const py::object &env = c.env();
    const py::object &instrument = c.instrument();
    py::object price = call_method(get_attr(env, N.data_source), N.get_settle_price, instrument,
                                   get_attr(env, N.calendar_dt));
    if (!quillon::is_nan(price)) c.set(N.settle_price_, price);
    return none();
}

py::object record_holding_price_entry(Ctx &c) {
    c.set(BUY.avg_before, avg_holding_price(c, BUY));
    c.set(SELL.avg_before, avg_holding_price(c, SELL));
    return none();
}

py::object apply_settlement_entry(Ctx &c) {
    apply_settlement(c);
    return none();
}

py::object apply_exercise_entry(Ctx &) { return none(); }
py::object is_expired_entry(Ctx &c) { return py::bool_(is_expired(c)); }
py::object output_json_entry(Ctx &c) { return output_json(c); }
py::object get_state_entry(Ctx &c) { return get_state(c); }

py::object apply_trade_entry(Ctx &c, const py::handle *a) { return apply_trade(c, a[0]).obj(); }
py::object close_holding_entry(Ctx &c, const py::handle *a) { return close_holding(c, a[0]).obj(); }
py::object realized_piece_entry(Ctx &c, const py::handle *a) {
    return realized_piece(c, Num::of(a[0]), Num::of(a[1]), is_buy(a[2]), Num::of(a[3])).obj();
}
py::object margin_of_entry(Ctx &c, const py::handle *a) {
    return margin_of(c, Num::of(a[0]), Num::of(a[1])).obj();
}
py::object close_today_amount_entry(Ctx &c, const py::handle *a) {
    bool closes_long = members_equal(a[1], outside(N.SIDE, N.SELL));
    Num d = Num::of(a[0]) - old_quantity(c, closes_long ? BUY : SELL);
    return compare(d, kZero, Py_GE) ? d.obj() : kZero.obj();
}
py::object set_state_entry(Ctx &c, const py::handle *a) {
    set_state(c, a[0]);
    return none();
}

}  // namespace

QUILLON_MODULE(options_holding, m) {
    intern_names();
    scope.bind(m);
    scope.import_names("ovquant.environment", {"Environment"});
    scope.import_names("ovquant.model.base_position", {"BasePosition"});
    scope.import_names("ovquant.const", {"SIDE", "DEFAULT_ACCOUNT_TYPE"});
    scope.import_names("ovquant.utils.repr", {"property_repr"});
    scope.import_names("quillon.mod.stock.utils.const", {"POSITION_EFFECT"});

    py::object base = scope["BasePosition"];
    base_init = py::object(base.attr("__init__")).release().ptr();

    quillon::PyClass cls(m, "OptionsHolding", py::make_tuple(base));
    cls.attr("__abandon_properties__", py::list());
    cls.attr("__repr__", scope["property_repr"]);
    cls.def_init([](py::object self, py::object order_book_id) { init_holding(self, order_book_id); },
                 "order_book_id"_a);

    // -- identity and contract terms
    def_figure<symbol_entry>(cls, "symbol");
    def_figure<type_entry>(cls, "type");
    def_figure<instrument_entry<&Names::option_type>>(cls, "option_type");
    def_figure<datetime_entry>(cls, "datetime");
    def_figure<instrument_entry<&Names::contract_multiplier>>(cls, "contract_multiplier");
    def_figure<instrument_entry<&Names::strike_price>>(cls, "strike_price");
    def_figure<open_orders_entry>(cls, "open_orders");

    // -- side figures
    def_figure<holding_list_entry<true>>(cls, "buy_holding_list");
    def_figure<holding_list_entry<false>>(cls, "sell_holding_list");
    def_figure<side_entry<holding_cost, true>>(cls, "_buy_holding_cost");
    def_figure<side_entry<holding_cost, false>>(cls, "_sell_holding_cost");
    def_figure<side_entry<holding_cost, true>>(cls, "buy_margin");
    def_figure<side_entry<holding_cost, false>>(cls, "sell_margin");
    def_figure<side_entry<old_quantity, true>>(cls, "buy_old_quantity");
    def_figure<side_entry<old_quantity, false>>(cls, "sell_old_quantity");
    def_figure<side_entry<today_quantity, true>>(cls, "buy_today_quantity");
    def_figure<side_entry<today_quantity, false>>(cls, "sell_today_quantity");
    def_figure<side_entry<quantity, true>>(cls, "buy_quantity");
    def_figure<side_entry<quantity, false>>(cls, "sell_quantity");
    def_figure<side_entry<close_order_quantity, true>>(cls, "buy_close_order_quantity");
    def_figure<side_entry<close_order_quantity, false>>(cls, "sell_close_order_quantity");
    def_figure<side_entry<closable_quantity, true>>(cls, "closable_buy_quantity");
    def_figure<side_entry<closable_quantity, false>>(cls, "closable_sell_quantity");
    def_figure<side_entry<avg_holding_price, true>>(cls, "buy_avg_holding_price");
    def_figure<side_entry<avg_holding_price, false>>(cls, "sell_avg_holding_price");
    def_figure<realized_entry<true>>(cls, "buy_realized_pnl");
    def_figure<realized_entry<false>>(cls, "sell_realized_pnl");
    def_figure<side_entry<avg_holding_price_before_settle, true>>(cls, "buy_avg_holding_price_before_settle");
    def_figure<side_entry<avg_holding_price_before_settle, false>>(cls, "sell_avg_holding_price_before_settle");
    def_figure<side_entry<holding_pnl, true>>(cls, "buy_holding_pnl");
    def_figure<side_entry<holding_pnl, false>>(cls, "sell_holding_pnl");
    def_figure<side_entry<daily_pnl, true>>(cls, "buy_daily_pnl");
    def_figure<side_entry<daily_pnl, false>>(cls, "sell_daily_pnl");
    def_figure<side_entry<side_pnl, true>>(cls, "buy_pnl");
    def_figure<side_entry<side_pnl, false>>(cls, "sell_pnl");
    def_figure<avg_open_entry<true>>(cls, "buy_avg_open_price");
    def_figure<avg_open_entry<false>>(cls, "sell_avg_open_price");
    def_figure<side_entry<side_market_value, true>>(cls, "buy_market_value");
    def_figure<side_entry<side_market_value, false>>(cls, "sell_market_value");

    // -- totals and prices
    def_figure<num_entry<transaction_cost>>(cls, "transaction_cost");
    def_figure<num_entry<margin>>(cls, "margin");
    def_figure<num_entry<pnl>>(cls, "pnl");
    def_figure<num_entry<market_value>>(cls, "market_value");
    def_figure<num_entry<realtime_daily_pnl>>(cls, "realtime_daily_pnl");
    def_figure<last_price_entry>(cls, "last_price");
    def_figure<prev_settle_entry>(cls, "prev_settle_price");
    def_figure<num_entry<markup>>(cls, "markup");

    // -- phases and stored prices
    def_method<flag_entry<&Names::is_pre_before_trading_, true>>(cls, "start_pre_before_trading");
    def_method<flag_entry<&Names::is_pre_before_trading_, false>>(cls, "end_pre_before_trading");
    def_method<flag_entry<&Names::is_before_trading_, true>>(cls, "start_before_trading");
    def_method<flag_entry<&Names::is_before_trading_, false>>(cls, "end_before_trading");
    def_method<flag_entry<&Names::is_settled_, true>>(cls, "start_settlement");
    def_method<flag_entry<&Names::is_settled_, false>>(cls, "end_settlement");
    def_method<update_last_price_entry>(cls, "update_last_price");
    def_method<update_settle_price_entry>(cls, "update_settle_price");

    // -- fills
    def_method<apply_trade_entry>(cls, "apply_trade", {"trade"});
    def_method<close_holding_entry>(cls, "_close_holding", {"trade"});
    def_method<realized_piece_entry>(cls, "_cal_realized_pnl",
                                     {"cost_price", "trade_price", "side", "consumed_quantity"});
    def_method<margin_of_entry>(cls, "_margin_of", {"quantity", "price"});
    def_method<close_today_amount_entry>(cls, "cal_close_today_amount", {"trade_amount", "trade_side"});

    // -- settlement, exercise, expiry
    def_method<record_holding_price_entry>(cls, "record_holding_price");
    def_method<apply_settlement_entry>(cls, "apply_settlement");
    def_method<apply_exercise_entry>(cls, "apply_exercise");
    def_method<is_expired_entry>(cls, "is_expired");

    // -- display and state
    def_method<output_json_entry>(cls, "output_json");
    def_method<get_state_entry>(cls, "get_state");
    def_method<set_state_entry>(cls, "set_state", {"state"});

    cls.finish();
}
