// OptionsHolding: the engine's record of one option contract, both sides at
// once. The lot lists stay plain Python lists (the state mapping hands them
// out); walking and rewriting them, and every figure, is done here.
//
// Figures keep Python's number results (integer 0 for empty sums, int and
// float mixing, left-to-right products) with exact ints and floats held
// natively. Reads, lot steps, state mapping and display rows work as in the
// futures holding (holding_read.hpp, holding_lots.hpp).
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/enum_members.hpp"
#include "common/holding_lots.hpp"
#include "common/holding_read.hpp"
#include "common/py_number.hpp"

#include <string>

namespace {

namespace lots = quillon::lots;
using quillon::call_method;
using quillon::compare;
using quillon::get_attr;
using quillon::is_zero;
using quillon::members_equal;
using quillon::Num;
using quillon::ratio_or_nan;
using quillon::steal;

// An integer zero: adding ints to it keeps an int total, and the first float turns the total into
// a float.
const Num kZero = Num::of_int(0);

// Bound at module start-up, before the imported names are registered in it. The name helpers below
// and each Read go through this one object.
quillon::ModuleScope scope;
PyObject *base_init = nullptr;  // BasePosition.__init__, kept for the process

// A name the module imported, looked up when it is used (hosts may replace it).
py::object outside(PyObject *name) { return quillon::module_name(scope, name); }

py::object side_member(PyObject *name) {
    return quillon::module_member(scope, QUILLON_NAME("SIDE"), name);
}
py::object effect_member(PyObject *name) {
    return quillon::module_member(scope, QUILLON_NAME("POSITION_EFFECT"), name);
}

// ============================================================ the holding

// The fields of one side of the holding: the shared ones, its fill history,
// and what settlement keeps of the day.
struct Side : quillon::HoldingSide {
    PyObject *history, *realized_before, *avg_before, *old_pnl;

    // Each name is built from a prefix, the side's word and a suffix, such as _history_ + buy +
    // _holding_list. The results must match the attribute names in kStateFields, or saved state
    // would be restored into attributes that the figures do not read.
    explicit Side(bool buy_)
        : HoldingSide(buy_),
          history(quillon::side_field(buy_, "_history_", "_holding_list")),
          realized_before(quillon::side_field(buy_, "_", "_realized_pnl_before_settle")),
          avg_before(quillon::side_field(buy_, "_", "_avg_holding_price_before_settle")),
          old_pnl(quillon::side_field(buy_, "_old_", "_pnl")) {}
};
const Side &side(bool buy) { return quillon::side_of<Side>(buy); }
const Side &buy_side() { return side(true); }
const Side &sell_side() { return side(false); }

// One call into the holding; besides what every holding asks, the last
// price and the previous settlement price, each asked once per call, and the
// sums over a lot list, taken once per call until the call itself changes
// the lots.
class Read : public quillon::HoldingRead {
public:
    // A Read is meant to live for one call. Its caches assume that nothing but this call changes
    // the holding while it exists, so do not keep one across calls.
    explicit Read(py::handle self) : HoldingRead(scope, self) {}

    // Any write drops the kept sums, even a write to a field that holds no lots. That costs at
    // most a second walk over the lists and spares callers from knowing which fields matter. The
    // cached last price and previous settlement price are not dropped, so writing a phase flag or
    // _last_price after last_price() has been asked does not change the answer within the same
    // call.
    void set(PyObject *name, py::handle v) {
        HoldingRead::set(name, v);
        lots_changed();
    }
    void set(PyObject *name, const Num &v) { set(name, v.obj()); }

    // Sums over one side's lots, kept for the rest of the call.
    struct Sum {
        Num value;
        // A separate flag is needed because zero is an ordinary sum and cannot mark an absent one.
        bool has = false;
    };
    struct Sums {
        Sum old_quantity, today_quantity, cost;
    };
    Sums &sums(bool buy) { return sums_[buy ? 0 : 1]; }
    // After the call has changed a lot list in place.
    void lots_changed() {
        // Clears both sides, whichever list was changed. Code that edits a list without going
        // through set() has to call this before it asks for a quantity or a cost again, or it gets
        // the figure from before the edit.
        for (Sums &side : sums_) side.old_quantity.has = side.today_quantity.has = side.cost.has = false;
    }

    const py::object &last_price() {
        // The test is for an empty C++ handle, not for Python truth, so a price of 0 counts as
        // already fetched.
        if (!last_price_) last_price_ = price_rule();
        return last_price_;
    }
    Num last() { return Num::of(last_price()); }
    const py::object &prev_settle_price() {
        if (!prev_settle_) {
            const py::object &e = env();
            const py::object &inst = instrument();
            py::object day = get_attr(e, QUILLON_NAME("calendar_dt"));
            prev_settle_ = call_method(get_attr(e, QUILLON_NAME("data_source")),
                                       QUILLON_NAME("get_pre_settle_price"), inst, day);
        }
        return prev_settle_;
    }

private:
    // Asks for the settlement price of a given day. The price rule passes the current calendar day
    // once settled and the previous trading day in the two phases before trading.
    py::object settle_of(py::handle day) {
        return call_method(get_attr(env(), QUILLON_NAME("data_source")),
                           QUILLON_NAME("get_settle_price"), instrument(), day);
    }
    py::object prev_trade_date() {
        return call_method(get_attr(env(), QUILLON_NAME("data_source")),
                           QUILLON_NAME("get_pre_trade_date"),
                           get_attr(env(), QUILLON_NAME("calendar_dt")));
    }
    // The last price follows the trading phase; prices asked of the engine
    // are returned, not stored.
    py::object price_rule() {
        // The result is dropped. The call comes before the phase is known, so the instrument is
        // asked for in every phase, also where a stored price is then returned.
        instrument();
        // The flags are tested in a fixed order and the first one set decides, so settlement wins
        // if a before-trading flag is still set as well.
        if (flag(QUILLON_NAME("_is_settled"))) {
            py::object sp = field(QUILLON_NAME("_settle_price"));
            if (!quillon::is_nan(sp)) return sp;
            return settle_of(get_attr(env(), QUILLON_NAME("calendar_dt")));
        }
        if (flag(QUILLON_NAME("_is_pre_before_trading"))) {
            // The previous trading day is looked up before the stored price is tested, so the
            // lookup happens even when its result is not used. This phase prefers the stored last
            // price, while the next one prefers the stored settlement price; both fall back to the
            // previous day's settlement.
            py::object prev = prev_trade_date();
            py::object lp = field(QUILLON_NAME("_last_price"));
            if (!quillon::is_nan(lp)) return lp;
            return settle_of(prev);
        }
        if (flag(QUILLON_NAME("_is_before_trading"))) {
            py::object prev = prev_trade_date();
            py::object sp = field(QUILLON_NAME("_settle_price"));
            if (!quillon::is_nan(sp)) return sp;
            return settle_of(prev);
        }
        // With no flag set, the stored last price is used, and a NaN there, as after construction,
        // sends the question to the price board. The answer goes into this Read's cache but not
        // into the holding.
        py::object lp = field(QUILLON_NAME("_last_price"));
        if (!quillon::is_nan(lp)) return lp;
        return call_method(get_attr(env(), QUILLON_NAME("price_board")),
                           QUILLON_NAME("get_open_price"), order_book_id());
    }

    Sums sums_[2];
    py::object last_price_, prev_settle_;
};

// ------------------------------------------------------------ side figures

// A sum taken once per call: `compute` runs only when the sum is not kept.
template <class F>
const Num &kept(Read::Sum &sum, F &&compute) {
    // The flag is set only after compute() has returned, so an exception leaves the sum marked as
    // not taken. The reference returned points into the Read and is overwritten by a later
    // recount; the figures below return Num by value, so their callers hold a copy that outlives
    // lots_changed().
    if (!sum.has) {
        sum.value = compute();
        sum.has = true;
    }
    return sum.value;
}

Num old_quantity(Read &r, const Side &s) {
    return kept(r.sums(s.buy).old_quantity, [&] { return lots::quantity_sum(r.field(s.old_list)); });
}
Num today_quantity(Read &r, const Side &s) {
    return kept(r.sums(s.buy).today_quantity, [&] { return lots::quantity_sum(r.field(s.today_list)); });
}
// The two counts are cached separately because close_today_amount needs the old lots alone.
Num quantity(Read &r, const Side &s) { return old_quantity(r, s) + today_quantity(r, s); }

// Old lots, then today's, each at its own price; the multiplier is asked for
// only when there is a lot.
Num holding_cost(Read &r, const Side &s) {
    return kept(r.sums(s.buy).cost, [&] {
        auto multiplier = [&r] { return r.multiplier(); };
        // The running total of the old lots is passed on as the starting value for today's, which
        // keeps the additions in one left-to-right order. With a multiplier of 100, old lots of 3
        // at 10 and today's 2 at 15 give 3000 + 3000 = 6000.
        Num cost = lots::value_sum(r.field(s.old_list), multiplier, Num());
        return lots::value_sum(r.field(s.today_list), multiplier, std::move(cost));
    });
}

Num avg_holding_price(Read &r, const Side &s) {
    Num q = quantity(r, s);
    // An empty side returns integer 0 before the cost or the multiplier is asked for.
    if (is_zero(q)) return kZero;
    Num cost = holding_cost(r, s);
    // The cost already contains the multiplier, so it is divided out first and the quantity
    // second. A cost of 6000 with multiplier 100 and 5 contracts gives 60 and then 12.
    return ratio_or_nan(ratio_or_nan(cost, r.multiplier()), q);
}

py::object realized_pnl(Read &r, const Side &s) {
    // Settlement resets the running figure to 0.0, so while settled the day's result is read from
    // the copy that apply_settlement took beforehand.
    return r.field(r.settled() ? s.realized_before : s.realized_pnl);
}

Num avg_holding_price_before_settle(Read &r, const Side &s) {
    // After settlement the lots all carry the roll price, and an average taken from them would
    // hide the day's move. The value stored by record_holding_price is used instead, so that
    // method has to run before the lots are rolled.
    if (r.settled()) return r.num(s.avg_before);
    return avg_holding_price(r, s);
}

Num holding_pnl(Read &r, const Side &s) {
    Num last = r.last();
    Num avg = avg_holding_price_before_settle(r, s);
    // A long side gains when the price rises and a short side when it falls. With average 10, last
    // 12, 3 contracts and multiplier 100, the long side shows 600 and the short side -600.
    Num diff = s.buy ? last - avg : avg - last;
    return diff * quantity(r, s) * r.multiplier();
}

Num daily_pnl(Read &r, const Side &s) { return holding_pnl(r, s) + Num::of(realized_pnl(r, s)); }

Num side_pnl(Read &r, const Side &s) {
    Num old = r.num(s.old_pnl);
    // apply_settlement has already added the day's result to the old figure, so adding daily_pnl
    // again would count it twice. With 100 carried and 20 made today, this returns 120 both before
    // the settlement and after it.
    if (r.settled()) return old;
    return old + daily_pnl(r, s);
}

// The value is not signed by direction: a short side gives the same positive figure as a long one
// of equal size. Only the total in market_value subtracts the short side.
Num side_market_value(Read &r, const Side &s) { return quantity(r, s) * r.last() * r.multiplier(); }

// Pending orders of `wanted` side that close the opposite side's lots.
Num close_order_quantity(Read &r, const Side &wanted) {
    // The orders are asked for anew on each call and are not kept in the Read.
    py::object orders = call_method(get_attr(r.env(), QUILLON_NAME("broker")),
                                    QUILLON_NAME("get_open_orders"), r.order_book_id());
    // The enum members are fetched once, ahead of the loop, and compared with each order. An order
    // counts only if its side matches and its effect is CLOSE or CLOSE_TODAY; its unfilled part is
    // what gets added.
    py::object side = side_member(wanted.buy ? QUILLON_NAME("BUY") : QUILLON_NAME("SELL"));
    py::object effects = outside(QUILLON_NAME("POSITION_EFFECT"));
    py::object close = quillon::enum_attr(effects, QUILLON_NAME("CLOSE"));
    py::object close_today = quillon::enum_attr(effects, QUILLON_NAME("CLOSE_TODAY"));
    Num total = kZero;
    for (py::handle order : orders) {
        if (!members_equal(get_attr(order, QUILLON_NAME("side")), side)) continue;
        py::object effect = get_attr(order, QUILLON_NAME("offset_flag"));
        if (!members_equal(effect, close) && !members_equal(effect, close_today)) continue;
        total = total + Num::of(get_attr(order, QUILLON_NAME("unfilled_quantity")));
    }
    return total;
}

Num closable_quantity(Read &r, const Side &s) {
    // Long lots are closed by sell orders and short lots by buy orders, hence the opposite side.
    // With 5 long contracts and 2 still unfilled in closing sell orders, 3 can be closed. The
    // difference is not floored at zero.
    return quantity(r, s) - close_order_quantity(r, s.buy ? sell_side() : buy_side());
}

// ------------------------------------------------------------ totals

Num margin(Read &r) { return holding_cost(r, buy_side()) + holding_cost(r, sell_side()); }
Num pnl(Read &r) { return side_pnl(r, buy_side()) + side_pnl(r, sell_side()); }
Num transaction_cost(Read &r) {
    return r.num(buy_side().transaction_cost) + r.num(sell_side().transaction_cost);
}

Num market_value(Read &r) {
    // The sides are netted before pricing. With 5 long, 2 short, last price 10 and multiplier 100
    // the result is 3 * 10 * 100 = 3000, and a larger short side makes it negative.
    return (quantity(r, buy_side()) - quantity(r, sell_side())) * r.last() * r.multiplier();
}

Num realtime_daily_pnl(Read &r) {
    // Unlike daily_pnl, this ignores the values kept from before settlement: the average comes
    // from the lots as they stand now and the realized part from the running fields. Once the lots
    // are rolled it therefore measures from the roll price.
    const Side &b = buy_side(), &s = sell_side();
    Num last = r.last();
    Num buy = (last - avg_holding_price(r, b)) * quantity(r, b) * r.multiplier();
    Num sell = (avg_holding_price(r, s) - last) * quantity(r, s) * r.multiplier();
    return buy + sell + r.num(b.realized_pnl) + r.num(s.realized_pnl);
}

Num markup(Read &r) {
    Num prev = Num::of(r.prev_settle_price());
    // The change is relative to the previous settlement price: from 2.0 to 2.5 gives 0.25.
    return ratio_or_nan(r.last() - prev, prev);
}

// ------------------------------------------------------------ fills

Num margin_of(Read &r, const Num &quantity, const Num &price) {
    // The full contract value is taken, with no margin rate. holding_cost values lots the same
    // way, so what an opening fill ties up is comparable with what a close releases.
    return quantity * r.multiplier() * price;
}

bool is_buy(py::handle side) {
    // There are only two outcomes, so any side other than BUY is handled as a sale by the callers.
    return members_equal(side, side_member(QUILLON_NAME("BUY")));
}

// A buy closes short lots: it gains when bought back below the lot's price.
Num realized_piece(Read &r, const Num &cost_price, const Num &trade_price, bool buy,
                   const Num &consumed) {
    // A short lot opened at 5 and bought back at 3 gives (5 - 3) * 2 contracts * 100 = 400. For a
    // long lot the subtraction is turned round.
    Num diff = buy ? cost_price - trade_price : trade_price - cost_price;
    return diff * consumed * r.multiplier();
}

// Consumes the lots a closing fill closes: the last old lot once, then today's
// lots oldest first. What is left when the lots run out is dropped.
Num close_holding(Read &r, py::handle trade) {
    Num left = Num::of(get_attr(trade, QUILLON_NAME("last_quantity")));
    bool buy = is_buy(get_attr(trade, QUILLON_NAME("side")));
    Num trade_price = Num::of(get_attr(trade, QUILLON_NAME("last_price")));
    // The fill's side is the opposite of the lots it closes: a buy works on the short lists and a
    // sale on the long ones.
    const Side &closed = buy ? sell_side() : buy_side();
    Num realized = kZero;
    // Each piece is booked against its own lot's price, not against the side's average. Selling 5
    // at 12 with an old lot of 3 at 10 and a today lot of 2 at 11, multiplier 100, realizes 600 +
    // 200 = 800.
    auto book = [&](const lots::Taken &taken) {
        realized =
            realized + realized_piece(r, Num::of(taken.price), trade_price, buy, taken.consumed);
    };
    py::object old = r.field(closed.old_list);
    if (!lots::is_empty(old)) {
        py::object replacement;
        lots::Taken taken = lots::take_carried(old, left, replacement);
        r.lots_changed();
        book(taken);
        // A replacement is present only when the step hands back a new list. It must then be
        // stored, because the field still holds the former one.
        if (replacement) r.set(closed.old_list, replacement);
    }
    py::object today = r.field(closed.today_list);
    // The loop relies on take_oldest lowering `left` and shortening the list held by the field, so
    // no set() is needed here. If the old lot covered the whole fill, the loop does not run.
    while (compare(left, kZero, Py_GT) && !lots::is_empty(today)) {
        lots::Taken taken = lots::take_oldest(today, left);
        r.lots_changed();
        book(taken);
    }
    return realized;
}

Num apply_trade(Read &r, py::handle trade) {
    const py::object &env = r.env();
    py::object q = get_attr(trade, QUILLON_NAME("last_quantity"));
    // Worked out before the branch, so the commission and the quantity are read for closing fills
    // too, though only an opening fill records the result.
    Num per_contract = Num::of(get_attr(trade, QUILLON_NAME("commission"))) / Num::of(q);
    bool buy = is_buy(get_attr(trade, QUILLON_NAME("side")));
    bool opens = members_equal(get_attr(trade, QUILLON_NAME("position_effect")),
                               effect_member(QUILLON_NAME("OPEN")));
    // Every effect other than OPEN takes the closing path below.
    if (opens) {
        const Side &s = buy ? buy_side() : sell_side();
        py::object price = get_attr(trade, QUILLON_NAME("last_price"));
        // The count must be taken before the new lot is pushed, or the fill would enter the
        // average twice.
        Num held = quantity(r, s);
        Num qn = Num::of(q), pn = Num::of(price);
        // A quantity-weighted average: 2 held at 10 plus 3 bought at 20 gives (20 + 60) / 5 = 16.
        // Closing fills leave this field alone, so it can differ from the average of the lots that
        // remain.
        r.set(s.avg_open_price, ratio_or_nan(r.num(s.avg_open_price) * held + qn * pn, held + qn));
        r.set(s.transaction_cost,
              r.num(s.transaction_cost) + Num::of(get_attr(trade, QUILLON_NAME("transaction_cost"))));
        // The price and quantity go in as the trade's own Python objects, so the lists keep their
        // number types. The list is changed in place, which is why lots_changed() follows.
        lots::push_newest(r.field(s.today_list), price, q);
        r.lots_changed();
        // The history is separate from the lots. Closing fills and settlement do not touch it, so
        // it keeps every opening fill, including those whose lots are gone.
        py::object entry =
            py::make_tuple(price, q, get_attr(env, QUILLON_NAME("trading_dt")), per_contract.obj());
        lots::push_front(r.field(s.history), entry);
        // Negative because opening ties money up: 2 contracts at 5 with multiplier 100 return
        // -1000.
        return Num::of_int(-1) * margin_of(r, qn, pn);
    }
    const Side &closed = buy ? sell_side() : buy_side();
    // Must be read before the lots are consumed. The second margin() call below walks the lists
    // again, since the writes in between have dropped the sums.
    Num before = margin(r);
    r.set(closed.transaction_cost,
          r.num(closed.transaction_cost) + Num::of(get_attr(trade, QUILLON_NAME("transaction_cost"))));
    Num realized = close_holding(r, trade);
    r.set(closed.realized_pnl, r.num(closed.realized_pnl) + realized);
    // The margin released, positive when lots were closed: 3000 before and 1000 after returns
    // 2000. The realized gain is not part of this value; it is only added to the side's field.
    return before - margin(r);
}

// ------------------------------------------------------------ settlement

// The roll price: the day's settle price, else the last valid price (price
// board, then the settle prices already known), so that a missing settle
// price never turns the lots into NaN.
py::object roll_price(Read &r) {
    const py::object &env = r.env();
    py::object s = call_method(get_attr(env, QUILLON_NAME("feed_gateway")),
                               QUILLON_NAME("get_settle_price"), r.order_book_id(),
                               get_attr(env, QUILLON_NAME("calendar_dt")));
    // The sources are tried one at a time, and a later one is asked only when those before it gave
    // NaN.
    if (!quillon::is_nan(s)) return s;
    py::object board = call_method(get_attr(env, QUILLON_NAME("price_board")),
                                   QUILLON_NAME("get_open_price"), r.order_book_id());
    if (!quillon::is_nan(board)) return board;
    py::object stored = r.field(QUILLON_NAME("_settle_price"));
    if (!quillon::is_nan(stored)) return stored;
    py::object prev = r.prev_settle_price();
    return quillon::is_nan(prev) ? s : prev;
}

void apply_settlement(Read &r) {
    const Side &buy = buy_side(), &sell = sell_side();
    // These copies come first because daily_pnl reads them, not the running fields, while the
    // holding is settled.
    r.set(buy.realized_before, r.field(buy.realized_pnl));
    r.set(sell.realized_before, r.field(sell.realized_pnl));
    // The day's result must be added while the lots still have their own quantities and prices.
    // Both sides are valued at the same last price, since the Read fetches it once.
    r.set(buy.old_pnl, r.num(buy.old_pnl) + daily_pnl(r, buy));
    r.set(sell.old_pnl, r.num(sell.old_pnl) + daily_pnl(r, sell));
    py::object s = roll_price(r);
    // The quantity covers old and today's lots, so the old list has to be replaced while today's
    // is still full. Old 3 and today 2 become one lot of 5 at the roll price; emptying today's
    // list first would lose the 2.
    for (const Side *side : {&buy, &sell}) r.set(side->old_list, lots::single(s, quantity(r, *side).obj()));
    for (const Side *side : {&buy, &sell}) r.set(side->today_list, py::list());
    // Reset last, after the copies and the carried result have been taken from these fields. The
    // next day's closing fills start from zero.
    r.set(buy.realized_pnl, py::float_(0.0));
    r.set(sell.realized_pnl, py::float_(0.0));
}

py::object calendar_date(py::handle v) {
    static PyObject *datetime_type = nullptr, *date_type = nullptr;
    quillon::kept_attr(datetime_type, "datetime", "datetime");
    quillon::kept_attr(date_type, "datetime", "date");
    // datetime is a subclass of date, so it has to be tested first. Otherwise a datetime would
    // pass as a date with its time still attached and would not equal the plain date it is
    // compared with.
    if (PyObject_IsInstance(v.ptr(), datetime_type) == 1)
        return call_method(v, QUILLON_NAME("date"));
    if (PyObject_IsInstance(v.ptr(), date_type) == 1) return py::reinterpret_borrow<py::object>(v);
    return call_method(v, QUILLON_NAME("date"));
}

bool is_expired(Read &r) {
    py::object expiry = get_attr(r.instrument(), QUILLON_NAME("expiry_date"));
    py::object today = get_attr(r.env(), QUILLON_NAME("trading_dt"));
    // The time of day is ignored on both sides. The test is for equality, so it holds on the
    // expiry date itself and not on other days.
    return quillon::py_equal(calendar_date(today), calendar_date(expiry));
}

// ------------------------------------------------------------ display rows

py::dict display_row(Read &r, const Side &s, py::handle markup_value) {
    return lots::row({
        {"symbol_ty", py::str("CUSTOM")},
        {"asset_code", r.order_book_id()},
        {"profit_and_loss", side_pnl(r, s).obj()},
        {"avg_price", r.field(s.avg_open_price)},
        {"close_price", r.last_price()},
        {"pos_amount", quantity(r, s).obj()},
        {"pos_value", (quantity(r, s) * r.last() * r.multiplier()).obj()},
        {"pos_type", py::str("OPTION")},
        {"pos_direction", py::str(s.buy ? "LONG" : "SHORT")},
        {"margin", holding_cost(r, s).obj()},
        {"markup", py::reinterpret_borrow<py::object>(markup_value)},
    });
}

py::list output_json(Read &r) {
    py::object mk = markup(r).obj();
    py::dict long_row = display_row(r, buy_side(), mk);
    py::dict short_row = display_row(r, sell_side(), mk);
    // Both rows are built in full before the filter, so the figures of an empty side are computed
    // too. A side without contracts is then left out by its pos_amount.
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

py::dict get_state(Read &r) {
    py::dict state;
    state["order_book_id"] = r.order_book_id();
    // This is the price the rule gives in the current phase, which need not be what _last_price
    // holds. During settlement, for instance, it can be the settlement price.
    state["last_price"] = r.last_price();
    lots::add_state(state, r.self(), kStateFields);
    return state;
}

// Checked always, also where the interpreter skips assertions; another
// contract's mapping, or one with a key missing, leaves the holding as it was.
void set_state(Read &r, py::handle state) {
    py::object own = state[py::str("order_book_id")];
    if (!quillon::py_equal(own, r.order_book_id())) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    // Read before anything is written, so a mapping without this key raises while the holding is
    // still unchanged.
    py::object last_price = state[py::str("last_price")];
    lots::restore_all(r.self(), state, kStateFields);
    // restore_all works on the object directly and not through the Read. This set() comes after it
    // and also drops the Read's kept sums.
    r.set(QUILLON_NAME("_last_price"), last_price);
}

// ------------------------------------------------------------ construction

void init(Read &r, py::handle order_book_id) {
    py::handle self = r.self();
    // The stored __init__ is a plain attribute of the base class, so self has to be passed
    // explicitly. It runs before the fields below are written.
    steal(PyObject_CallFunctionObjArgs(base_init, self.ptr(), order_book_id.ptr(), nullptr));
    const Side &buy = buy_side(), &sell = sell_side();
    // A new list is made on each pass, so the two sides never share one; a shared list would let a
    // fill on one side show up on the other.
    for (const Side *s : {&buy, &sell}) r.set(s->old_list, py::list());
    for (const Side *s : {&buy, &sell}) r.set(s->today_list, py::list());
    for (const Side *s : {&buy, &sell}) r.set(s->avg_open_price, py::float_(0.0));
    for (const Side *s : {&buy, &sell}) r.set(s->transaction_cost, py::float_(0.0));
    for (const Side *s : {&buy, &sell}) r.set(s->history, py::list());
    r.set(QUILLON_NAME("_is_settled"), py::bool_(false));
    r.set(QUILLON_NAME("_is_pre_before_trading"), py::bool_(false));
    r.set(QUILLON_NAME("_is_before_trading"), py::bool_(false));
    py::object nan = self.attr("NaN");
    // NaN marks a price as not yet known. The price rule and roll_price test for it, so a start
    // value of 0.0 would be taken for a real price.
    r.set(QUILLON_NAME("_settle_price"), nan);
    for (const Side *s : {&buy, &sell}) r.set(s->realized_before, py::float_(0.0));
    for (const Side *s : {&buy, &sell}) r.set(s->realized_pnl, py::float_(0.0));
    for (const Side *s : {&buy, &sell}) r.set(s->avg_before, py::float_(0.0));
    for (const Side *s : {&buy, &sell}) r.set(s->old_pnl, py::float_(0.0));
    // No bar seen yet: the price rule falls back to the price board.
    r.set(QUILLON_NAME("_last_price"), nan);
}

// ------------------------------------------------------------ entry points
// What the class's members return, where it is not one of the figures above.

template <Num (*F)(Read &, const Side &), bool Buy>
Num of_side(Read &r) {
    // Fixes the side at compile time, which turns a figure of two arguments into the one-argument
    // form the class registration takes. One function thus serves both the buy and the sell
    // member.
    return F(r, side(Buy));
}

template <bool Buy>
py::object holding_list(Read &r) {
    const Side &s = side(Buy);
    // Old lots come before today's, the same order in which holding_cost adds them up.
    return lots::chain(r.field(s.old_list), r.field(s.today_list));
}

template <bool Buy>
py::object side_realized_pnl(Read &r) {
    return realized_pnl(r, side(Buy));
}

template <bool Buy>
py::object avg_open_price(Read &r) {
    return r.field(side(Buy).avg_open_price);
}

py::object option_type(Read &r) { return get_attr(r.instrument(), QUILLON_NAME("option_type")); }
py::object contract_multiplier(Read &r) {
    return get_attr(r.instrument(), QUILLON_NAME("contract_multiplier"));
}
py::object strike_price(Read &r) { return get_attr(r.instrument(), QUILLON_NAME("strike_price")); }
py::object symbol(Read &r) { return r.order_book_id(); }
py::object type_(Read &) {
    py::object type = outside(QUILLON_NAME("DEFAULT_ACCOUNT_TYPE"));
    // Returns the member's name as a string, not the enum member itself.
    return quillon::enum_attr(type, QUILLON_NAME("OPTION")).attr("name");
}
py::object datetime(Read &r) { return get_attr(r.env(), QUILLON_NAME("calendar_dt")); }
py::object open_orders(Read &r) {
    return call_method(get_attr(r.env(), QUILLON_NAME("broker")), QUILLON_NAME("get_open_orders"),
                       r.order_book_id());
}
py::object last_price(Read &r) { return r.last_price(); }
py::object prev_settle_price(Read &r) { return r.prev_settle_price(); }

// The phase flags, each set and cleared by a method of its own.
PyObject *is_pre_before_trading() { return QUILLON_NAME("_is_pre_before_trading"); }
PyObject *is_before_trading() { return QUILLON_NAME("_is_before_trading"); }
PyObject *is_settled() { return QUILLON_NAME("_is_settled"); }

template <PyObject *(*Flag)(), bool Value>
void set_flag(Read &r) {
    // Only the flag changes. Starting settlement does not roll the lots; apply_settlement does
    // that when it is called.
    r.set(Flag(), Value ? Py_True : Py_False);
}

void update_last_price(Read &r) {
    py::object price = call_method(get_attr(r.env(), QUILLON_NAME("price_board")),
                                   QUILLON_NAME("get_open_price"), r.order_book_id());
    // A NaN from the board leaves the former price in place, so one missing quote does not erase
    // the last known one.
    if (!quillon::is_nan(price)) r.set(QUILLON_NAME("_last_price"), price);
}

void update_settle_price(Read &r) {
    const py::object &env = r.env();
    const py::object &instrument = r.instrument();
    py::object price = call_method(get_attr(env, QUILLON_NAME("data_source")),
                                   QUILLON_NAME("get_settle_price"), instrument,
                                   get_attr(env, QUILLON_NAME("calendar_dt")));
    // A missing settlement price keeps the stored one, which the price rule uses in its settled
    // and before-trading phases and roll_price uses as a later fallback.
    if (!quillon::is_nan(price)) r.set(QUILLON_NAME("_settle_price"), price);
}

void record_holding_price(Read &r) {
    // Has to run while the lots still carry their own prices, ahead of apply_settlement.
    // Afterwards the average would simply be the roll price, and the settled holding figures would
    // measure from that.
    r.set(buy_side().avg_before, avg_holding_price(r, buy_side()));
    r.set(sell_side().avg_before, avg_holding_price(r, sell_side()));
}

void apply_exercise(Read &) {}

Num margin_of_args(Read &r, py::handle quantity, py::handle price) {
    return margin_of(r, Num::of(quantity), Num::of(price));
}
Num realized_piece_args(Read &r, py::handle cost_price, py::handle trade_price, py::handle side,
                        py::handle consumed_quantity) {
    // The side is that of the closing trade, not of the lots: BUY means that short lots are being
    // closed.
    return realized_piece(r, Num::of(cost_price), Num::of(trade_price), is_buy(side),
                          Num::of(consumed_quantity));
}
Num close_today_amount(Read &r, py::handle trade_amount, py::handle trade_side) {
    bool closes_long = members_equal(trade_side, side_member(QUILLON_NAME("SELL")));
    // Old lots are counted as closed first, and only the excess falls on today's. Selling 5 with 3
    // old long contracts gives 2, and selling 2 gives 0. A side other than SELL is measured
    // against the short lots.
    Num d = Num::of(trade_amount) - old_quantity(r, side(closes_long));
    return compare(d, kZero, Py_GE) ? d : kZero;
}

using Holding = quillon::HoldingClass<Read>;

}  // namespace

QUILLON_MODULE(options_holding, m) {
    scope.bind(m);
    scope.import_names("ovquant.environment", {"Environment"});
    scope.import_names("ovquant.model.base_position", {"BasePosition"});
    scope.import_names("ovquant.const", {"SIDE", "DEFAULT_ACCOUNT_TYPE"});
    scope.import_names("ovquant.utils.repr", {"property_repr"});
    scope.import_names("quillon.mod.stock.utils.const", {"POSITION_EFFECT"});

    py::object base = scope["BasePosition"];
    // release() gives up ownership without dropping the reference, so the raw pointer stays valid
    // after this local object is gone. The constructor keeps using this function even if the
    // module's BasePosition name is replaced later.
    base_init = py::object(base.attr("__init__")).release().ptr();

    quillon::PyClass cls(m, "OptionsHolding", py::make_tuple(base));
    cls.attr("__abandon_properties__", py::list());
    cls.attr("__repr__", scope["property_repr"]);
    const Holding holding(scope, cls, "OptionsHolding");
    holding.method<init>("__init__", {"order_book_id"});

    // -- identity and contract terms
    holding.figure<symbol>("symbol");
    holding.figure<type_>("type");
    holding.figure<option_type>("option_type");
    holding.figure<datetime>("datetime");
    holding.figure<contract_multiplier>("contract_multiplier");
    holding.figure<strike_price>("strike_price");
    holding.figure<open_orders>("open_orders");

    // -- side figures
    holding.figure<holding_list<true>>("buy_holding_list");
    holding.figure<holding_list<false>>("sell_holding_list");
    // The cost and the margin members share one function, so a side's margin is its full holding
    // cost, and a change to holding_cost moves both.
    holding.figure<of_side<holding_cost, true>>("_buy_holding_cost");
    holding.figure<of_side<holding_cost, false>>("_sell_holding_cost");
    holding.figure<of_side<holding_cost, true>>("buy_margin");
    holding.figure<of_side<holding_cost, false>>("sell_margin");
    holding.figure<of_side<old_quantity, true>>("buy_old_quantity");
    holding.figure<of_side<old_quantity, false>>("sell_old_quantity");
    holding.figure<of_side<today_quantity, true>>("buy_today_quantity");
    holding.figure<of_side<today_quantity, false>>("sell_today_quantity");
    holding.figure<of_side<quantity, true>>("buy_quantity");
    holding.figure<of_side<quantity, false>>("sell_quantity");
    // The side named here is that of the orders: this member counts buy orders, which close short
    // lots, and it is what closable_sell_quantity subtracts.
    holding.figure<of_side<close_order_quantity, true>>("buy_close_order_quantity");
    holding.figure<of_side<close_order_quantity, false>>("sell_close_order_quantity");
    holding.figure<of_side<closable_quantity, true>>("closable_buy_quantity");
    holding.figure<of_side<closable_quantity, false>>("closable_sell_quantity");
    holding.figure<of_side<avg_holding_price, true>>("buy_avg_holding_price");
    holding.figure<of_side<avg_holding_price, false>>("sell_avg_holding_price");
    holding.figure<side_realized_pnl<true>>("buy_realized_pnl");
    holding.figure<side_realized_pnl<false>>("sell_realized_pnl");
    holding.figure<of_side<avg_holding_price_before_settle, true>>("buy_avg_holding_price_before_settle");
    holding.figure<of_side<avg_holding_price_before_settle, false>>("sell_avg_holding_price_before_settle");
    holding.figure<of_side<holding_pnl, true>>("buy_holding_pnl");
    holding.figure<of_side<holding_pnl, false>>("sell_holding_pnl");
    holding.figure<of_side<daily_pnl, true>>("buy_daily_pnl");
    holding.figure<of_side<daily_pnl, false>>("sell_daily_pnl");
    holding.figure<of_side<side_pnl, true>>("buy_pnl");
    holding.figure<of_side<side_pnl, false>>("sell_pnl");
    holding.figure<avg_open_price<true>>("buy_avg_open_price");
    holding.figure<avg_open_price<false>>("sell_avg_open_price");
    holding.figure<of_side<side_market_value, true>>("buy_market_value");
    holding.figure<of_side<side_market_value, false>>("sell_market_value");

    // -- totals and prices
    holding.figure<transaction_cost>("transaction_cost");
    holding.figure<margin>("margin");
    holding.figure<pnl>("pnl");
    holding.figure<market_value>("market_value");
    holding.figure<realtime_daily_pnl>("realtime_daily_pnl");
    holding.figure<last_price>("last_price");
    holding.figure<prev_settle_price>("prev_settle_price");
    holding.figure<markup>("markup");

    // -- phases and stored prices
    holding.method<set_flag<is_pre_before_trading, true>>("start_pre_before_trading");
    holding.method<set_flag<is_pre_before_trading, false>>("end_pre_before_trading");
    holding.method<set_flag<is_before_trading, true>>("start_before_trading");
    holding.method<set_flag<is_before_trading, false>>("end_before_trading");
    holding.method<set_flag<is_settled, true>>("start_settlement");
    holding.method<set_flag<is_settled, false>>("end_settlement");
    holding.method<update_last_price>("update_last_price");
    holding.method<update_settle_price>("update_settle_price");

    // -- fills
    holding.method<apply_trade>("apply_trade", {"trade"});
    // Called on its own, this consumes lots and returns the gain but does not add it to the
    // realized field or charge the transaction cost. apply_trade does both around it.
    holding.method<close_holding>("_close_holding", {"trade"});
    holding.method<realized_piece_args>("_cal_realized_pnl",
                                        {"cost_price", "trade_price", "side", "consumed_quantity"});
    holding.method<margin_of_args>("_margin_of", {"quantity", "price"});
    holding.method<close_today_amount>("cal_close_today_amount", {"trade_amount", "trade_side"});

    // -- settlement, exercise, expiry
    holding.method<record_holding_price>("record_holding_price");
    holding.method<apply_settlement>("apply_settlement");
    holding.method<apply_exercise>("apply_exercise");
    holding.method<is_expired>("is_expired");

    // -- display and state
    holding.method<output_json>("output_json");
    holding.method<get_state>("get_state");
    holding.method<set_state>("set_state", {"state"});

    cls.finish();
}
