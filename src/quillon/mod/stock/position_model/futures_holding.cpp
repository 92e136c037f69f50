// FuturesHolding: one futures contract of a futures account. Fills become
// lots, cash changes, margin and pnl; the day cycle settles the holding and
// rolls each side into one carried lot.
//
// Fields live in the instance dictionary as plain attributes (the lots are
// Python lists handed out by identity); the figures are recomputed on every
// read and ask the engine environment anew each time. Within one read each
// field is looked up once (holding_read.hpp), and the arithmetic runs on C
// ints and doubles wherever that gives Python's own result (py_number.hpp).
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/enum_members.hpp"
#include "common/holding_lots.hpp"
#include "common/holding_read.hpp"

#include <string>
#include <vector>

namespace {

namespace lots = quillon::lots;
using quillon::call_method;
using quillon::compare;
using quillon::get_attr;
using quillon::members_equal;
using quillon::Num;
using quillon::py_equal;
using quillon::ratio_or_nan;
using quillon::truthy;

// Computes the figures of a two-sided futures holding from four lot lists and a few stored
// numbers, and changes them as trades arrive. A property read or method call works through a Read,
// which fetches fields and engine answers and keeps the price and margin rates for its duration.
// apply_trade either opens a lot or consumes opposite lots and returns the cash effect. At day end
// apply_settlement switches prices to the settlement price, init_position merges each side into
// one carried lot, and end_settlement switches back. Figures that may come out as no finite number
// pass through a Python guard held in two tables.
quillon::ModuleScope scope;

// A member's value, read where Enum keeps it.
py::object member_value(py::handle member) {
    // Tries the plain _value_ attribute first and falls back to the public value for objects that
    // lack it. Only AttributeError leads to the fallback; another error is passed on. The pending
    // error must be cleared before more Python code is run.
    PyObject *v = PyObject_GetAttr(member.ptr(), QUILLON_NAME("_value_"));
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return get_attr(member, QUILLON_NAME("value"));
}

// None and NaN count as missing, but zero does not: a settlement price of 0.0 is taken as a real
// price by roll_price.
bool is_missing(py::handle v) { return v.is_none() || quillon::is_nan(v); }

// A name the module imported, looked up when it is used.
py::object outside(PyObject *name) { return quillon::module_name(scope, name); }

py::object side_member(PyObject *name) {
    return quillon::module_member(scope, QUILLON_NAME("SIDE"), name);
}
py::object effect_member(PyObject *name) {
    return quillon::module_member(scope, QUILLON_NAME("POSITION_EFFECT"), name);
}

// ---------------------------------------------------------------- sides

using Side = quillon::HoldingSide;
// A side bundles the field names of one direction (old and today lists, average open price,
// transaction cost, realized pnl), so one function can serve both directions. True selects the buy
// side.
const Side &long_side() { return quillon::side_of<Side>(true); }
const Side &short_side() { return quillon::side_of<Side>(false); }

// ---------------------------------------------------------------- one read

// One read of a figure, or one call; besides what every holding asks, the
// last price and the margin rates, each asked once per read.
class Read : public quillon::HoldingRead {
public:
    explicit Read(py::handle holding) : HoldingRead(scope, holding) {}

    const py::object &board_price() {
        // An empty handle means "not asked yet". A None answer from the price board is a filled
        // handle, so it is kept too and not asked for again.
        if (!board_price_) {
            py::object id = order_book_id();
            board_price_ = call_method(get_attr(env(), QUILLON_NAME("price_board")),
                                       QUILLON_NAME("get_last_price"), id);
        }
        return board_price_;
    }
    const py::object &rate(const Side &s) {
        // Slot 0 is the long rate and slot 1 the short one; the reference lets the answer be
        // stored in place.
        py::object &r = rates_[s.buy ? 0 : 1];
        if (!r) {
            py::object id = order_book_id();
            r = call_method(get_attr(env(), QUILLON_NAME("broker")), QUILLON_NAME("get_margin_rate"),
                            id, s.buy ? QUILLON_NAME("long") : QUILLON_NAME("short"));
        }
        return r;
    }

private:
    // Empty until first use. They last as long as this Read, so the next property read asks the
    // engine afresh.
    py::object board_price_, rates_[2];
};

// The guarded figures: their getters as update_invalid_nan returned them.
enum Guarded { kMarketValue, kBuyMarketValue, kSellMarketValue, kBuyHoldingPnl,
               kSellHoldingPnl, kBuyPnl, kSellPnl, kMarkup, kLastPrice, kGuardedCount };
using Figure = Num (*)(Read &);
// Both tables are filled by guard() while the module is set up and are indexed by Guarded. A new
// enum entry needs its own guard() call, or guarded() would call through a null pointer.
PyObject *guarded_getters[kGuardedCount];
Figure raw_figures[kGuardedCount];

// A guarded figure as its readers see it. The guard hands ints and finite
// floats back unchanged, so only a value it may change goes through it.
Num guarded(Read &r, Guarded which) {
    // The fast path computes the figure natively and returns it if it is an ordinary number.
    // Otherwise the wrapped Python getter is called on the holding itself, and its answer,
    // whatever the guard made of the value, is what the other figures go on with.
    Num raw = raw_figures[which](r);
    if (raw.finite_number()) return raw;
    return Num::steal(PyObject_CallOneArg(guarded_getters[which], r.self().ptr()));
}

// Where a figure combines two parts that each read the holding or the
// engine, the right-hand part is read first: that is the order in which the
// engine has always been asked, and which malformed lot is reported first.

// ---------------------------------------------------------------- identity

py::object type_(Read &) {
    return get_attr(get_attr(outside(QUILLON_NAME("DEFAULT_ACCOUNT_TYPE")), QUILLON_NAME("FUTURE")),
                    QUILLON_NAME("name"));
}
py::object symbol(Read &r) { return r.order_book_id(); }
py::object underlying_symbol(Read &r) {
    return get_attr(r.instrument(), QUILLON_NAME("underlying_symbol"));
}
py::object contract_multiplier(Read &r) { return r.multiplier_object(); }
py::object long_margin_rate(Read &r) { return r.rate(long_side()); }
py::object short_margin_rate(Read &r) { return r.rate(short_side()); }
// Fetched from the broker for this contract on each call and not kept in the Read; order_quantity
// does the filtering by side and offset.
py::object open_orders(Read &r) {
    py::object id = r.order_book_id();
    return call_method(get_attr(r.env(), QUILLON_NAME("broker")), QUILLON_NAME("get_open_orders"),
                       id);
}

// ---------------------------------------------------------------- quantities

Num old_quantity(Read &r, const Side &s) { return lots::quantity_sum(r.field(s.old_list)); }
Num today_quantity(Read &r, const Side &s) { return lots::quantity_sum(r.field(s.today_list)); }
// All contracts held on one side, carried plus today's. Today's list is summed first on purpose,
// following the right-hand-first rule above.
Num amount(Read &r, const Side &s) {
    Num today = today_quantity(r, s);
    return old_quantity(r, s) + today;
}

Num buy_old_quantity(Read &r) { return old_quantity(r, long_side()); }
Num sell_old_quantity(Read &r) { return old_quantity(r, short_side()); }
Num long_today_amount(Read &r) { return today_quantity(r, long_side()); }
Num short_today_amount(Read &r) { return today_quantity(r, short_side()); }
Num long_amount(Read &r) { return amount(r, long_side()); }
Num short_amount(Read &r) { return amount(r, short_side()); }
// Gross, not net: 3 long and 2 short give 5. market_value_raw is the place where the sides are set
// against each other.
Num quantity(Read &r) {
    Num short_ = short_amount(r);
    return long_amount(r) + short_;
}
Num todayamt(Read &r) {
    Num short_ = short_today_amount(r);
    return long_today_amount(r) + short_;
}

// Unfilled quantity of the broker's open orders of one side whose offset is
// one of `effects`; the side is tested first.
Num order_quantity(Read &r, PyObject *side_name, std::initializer_list<PyObject *> effects) {
    // Looked up once before the loop, while the effects are looked up for each order that matches
    // the side.
    py::object side = side_member(side_name);
    Num total;
    for (py::handle order : open_orders(r)) {
        if (!members_equal(get_attr(order, QUILLON_NAME("side")), side)) continue;
        for (PyObject *name : effects) {
            py::object effect = effect_member(name);
            if (members_equal(get_attr(order, QUILLON_NAME("offset_flag")), effect)) {
                total = total + Num::of(get_attr(order, QUILLON_NAME("unfilled_quantity")));
                // One match is enough; without the break an order could be counted again for a
                // later effect in the list.
                break;
            }
        }
    }
    return total;
}

Num buy_open_order_quantity(Read &r) {
    return order_quantity(r, QUILLON_NAME("BUY"), {QUILLON_NAME("OPEN")});
}
Num sell_open_order_quantity(Read &r) {
    return order_quantity(r, QUILLON_NAME("SELL"), {QUILLON_NAME("OPEN")});
}
// Buys that close reduce what can still be closed on the short side, so this feeds
// closable_sell_quantity and not the buy one.
Num buy_close_order_quantity(Read &r) {
    return order_quantity(r, QUILLON_NAME("BUY"), {QUILLON_NAME("CLOSE"), QUILLON_NAME("CLOSE_TODAY")});
}
Num sell_close_order_quantity(Read &r) {
    return order_quantity(r, QUILLON_NAME("SELL"),
                          {QUILLON_NAME("CLOSE"), QUILLON_NAME("CLOSE_TODAY")});
}
// Sells close longs, buys close shorts; no floor at zero.
Num closable_buy_quantity(Read &r) {
    // With 5 long contracts and open closing sells for 2, 3 remain closable. Only the unfilled
    // part of those orders counts, since the filled part has already left the lots.
    Num closing = sell_close_order_quantity(r);
    return long_amount(r) - closing;
}
Num closable_sell_quantity(Read &r) {
    Num closing = buy_close_order_quantity(r);
    return short_amount(r) - closing;
}
Num closeablemat(Read &r) {
    Num sell = closable_sell_quantity(r);
    return closable_buy_quantity(r) + sell;
}

// ---------------------------------------------------------------- lots, cost, margin

py::object holding_list(Read &r, const Side &s) {
    py::object today = r.field(s.today_list);
    return lots::chain(r.field(s.old_list), today);
}
py::object buy_holding_list(Read &r) { return holding_list(r, long_side()); }
py::object sell_holding_list(Read &r) { return holding_list(r, short_side()); }

// price × quantity × multiplier over the side's lots, old first, then
// today's; `price` in place of the lots' own prices when given.
Num side_value(Read &r, const Side &s, const Num *price = nullptr) {
    py::object old = r.field(s.old_list), today = r.field(s.today_list);
    // Handed over as a callable, so nothing is asked here; the multiplier is fetched when
    // value_sum calls for it.
    auto multiplier = [&r] { return r.multiplier(); };
    // The first sum is the starting value of the second. Example: 2 old at 100 and 1 today at 110
    // with multiplier 10 give 2000 + 1100 = 3100; with a given price of 105 all 3 count at 105,
    // giving 3150.
    Num total = lots::value_sum(old, multiplier, Num(), price);
    return lots::value_sum(today, multiplier, std::move(total), price);
}

Num holding_cost(Read &r, const Side &s) { return side_value(r, s); }
Num buy_holding_cost(Read &r) { return holding_cost(r, long_side()); }
Num sell_holding_cost(Read &r) { return holding_cost(r, short_side()); }

Num avg_holding_price(Read &r, const Side &s) {
    Num held = amount(r, s);
    // An empty side has an average of zero instead of a division by its quantity.
    if (quillon::is_zero(held)) return Num();
    // Undoes side_value in two steps: cost over contracts, then over the multiplier. A cost of
    // 3100 for 3 contracts with multiplier 10 gives about 103.33 per unit.
    Num per_contract = ratio_or_nan(holding_cost(r, s), held);
    return ratio_or_nan(per_contract, r.multiplier());
}
Num buy_avg_holding_price(Read &r) { return avg_holding_price(r, long_side()); }
Num sell_avg_holding_price(Read &r) { return avg_holding_price(r, short_side()); }

// Before settlement on the lots' own prices, after it on the settlement price.
Num side_margin(Read &r, const Side &s) {
    // Continuing the figures of side_value with a margin rate of 0.1: the lots' own prices give
    // 3100 * 0.1 = 310, and a settlement price of 105 gives 3150 * 0.1 = 315.
    if (r.settled()) {
        Num settle = r.num(QUILLON_NAME("_settle_price"));
        Num at_settle = side_value(r, s, &settle);
        return at_settle * Num::of(r.rate(s));
    }
    Num cost = holding_cost(r, s);
    return cost * Num::of(r.rate(s));
}
Num long_margin(Read &r) { return side_margin(r, long_side()); }
Num short_margin(Read &r) { return side_margin(r, short_side()); }
// Both sides are added in full; a long position does not reduce the margin of a short one.
Num margin(Read &r) {
    Num short_ = short_margin(r);
    return long_margin(r) + short_;
}

// ---------------------------------------------------------------- prices

py::object last_price(Read &r) {
    // Once the holding is settled, the stored settlement price stands in for the last price, so
    // the pnl and market value figures built on it switch over together. The stored object itself
    // is returned.
    if (r.settled()) return r.field(QUILLON_NAME("_settle_price"));
    return r.board_price();
}
// The same price as a number for arithmetic. guard() pairs it with last_price, which supplies the
// object that readers of the property receive.
Num last_price_raw(Read &r) { return Num::of(last_price(r)); }

// Asks the data source on each call, for the instrument and the engine's current calendar time;
// the answer is not kept in the Read.
py::object prev_settle_price(Read &r) {
    py::object e = r.env();
    py::object inst = r.instrument();
    py::object day = get_attr(e, QUILLON_NAME("calendar_dt"));
    return call_method(get_attr(e, QUILLON_NAME("data_source")),
                       QUILLON_NAME("get_pre_settle_price"), inst, day);
}

// The previous settlement price is asked for twice: for the change and as
// the divisor.
Num markup_raw(Read &r) {
    Num prev = Num::of(prev_settle_price(r));
    // Change relative to the previous settlement: from 100 to 103 it is 0.03. The last price comes
    // through the guard, so what the guard returns for an unusable price is used here as well.
    Num change = guarded(r, kLastPrice) - prev;
    return ratio_or_nan(change, Num::of(prev_settle_price(r)));
}

// ---------------------------------------------------------------- pnl, market value

Num buy_holding_pnl_raw(Read &r) {
    // Measured from the average of the lots as they stand. init_position reprices carried lots at
    // the day's roll price, so this covers the move since then, plus today's lots from their own
    // fill prices. Average 100, last 103, 2 contracts and multiplier 10 give 60.
    Num avg = buy_avg_holding_price(r);
    Num diff = guarded(r, kLastPrice) - avg;
    Num scaled = diff * long_amount(r);
    return scaled * r.multiplier();
}
Num sell_holding_pnl_raw(Read &r) {
    Num avg = sell_avg_holding_price(r);
    // The difference is turned round, since a short side gains when the price falls; the same move
    // from 100 to 103 gives -60.
    Num diff = avg - guarded(r, kLastPrice);
    Num scaled = diff * short_amount(r);
    return scaled * r.multiplier();
}
// Adds the guarded values and not the raw ones, so the total agrees with what the two side
// properties show.
Num holding_pnl(Read &r) {
    Num sell = guarded(r, kSellHoldingPnl);
    return guarded(r, kBuyHoldingPnl) + sell;
}
Num buy_realized_pnl(Read &r) { return r.num(QUILLON_NAME("_buy_realized_pnl")); }
Num sell_realized_pnl(Read &r) { return r.num(QUILLON_NAME("_sell_realized_pnl")); }
// Hands out the stored object itself, as the properties do; buy_realized_pnl above turns the same
// field into a number for sums.
py::object buy_realized_pnl_field(Read &r) { return r.field(QUILLON_NAME("_buy_realized_pnl")); }
py::object sell_realized_pnl_field(Read &r) { return r.field(QUILLON_NAME("_sell_realized_pnl")); }
Num realized_pnl(Read &r) {
    Num sell = sell_realized_pnl(r);
    return buy_realized_pnl(r) + sell;
}
Num buy_daily_pnl(Read &r) {
    Num realized = buy_realized_pnl(r);
    return guarded(r, kBuyHoldingPnl) + realized;
}
Num sell_daily_pnl(Read &r) {
    Num realized = sell_realized_pnl(r);
    return guarded(r, kSellHoldingPnl) + realized;
}
// The day's result: price movement on what is still held plus what closing trades brought in.
// init_position sets the realized part back to zero, which is what makes it daily.
Num daily_pnl(Read &r) {
    Num realized = realized_pnl(r);
    return holding_pnl(r) + realized;
}

Num buy_pnl_raw(Read &r) {
    // Uses the average open price, which init_position leaves alone, so this covers the whole life
    // of the position. Opened at 95, carried at 100, last 103, 2 contracts, multiplier 10: this
    // gives 160, while buy_holding_pnl gives 60.
    Num avg = r.num(QUILLON_NAME("_buy_avg_open_price"));
    Num diff = guarded(r, kLastPrice) - avg;
    Num scaled = diff * long_amount(r);
    return scaled * r.multiplier();
}
Num sell_pnl_raw(Read &r) {
    // The short counterpart, with the sign turned round; the quantity is positive on both sides.
    Num avg = r.num(QUILLON_NAME("_sell_avg_open_price"));
    Num diff = avg - guarded(r, kLastPrice);
    Num scaled = diff * short_amount(r);
    return scaled * r.multiplier();
}
Num pnl(Read &r) {
    Num sell = guarded(r, kSellPnl);
    return guarded(r, kBuyPnl) + sell;
}

Num market_value_raw(Read &r) {
    Num short_ = short_amount(r);
    // Net exposure: 3 long and 2 short at 100 with multiplier 10 give 1000. It is negative when
    // the short side is larger.
    Num net = long_amount(r) - short_;
    Num value = net * guarded(r, kLastPrice);
    return value * r.multiplier();
}
// Positive for either side: the example above gives 3000 for the buy side and 2000 for the sell
// side, so the holding's market value is their difference, not their sum.
Num side_market_value(Read &r, const Side &s) {
    Num last = guarded(r, kLastPrice);
    Num value = amount(r, s) * last;
    return value * r.multiplier();
}
Num buy_market_value_raw(Read &r) { return side_market_value(r, long_side()); }
Num sell_market_value_raw(Read &r) { return side_market_value(r, short_side()); }

// ---------------------------------------------------------------- cost, return, risk

py::object long_cost_basis(Read &r) { return r.field(QUILLON_NAME("_buy_avg_open_price")); }
py::object short_cost_basis(Read &r) { return r.field(QUILLON_NAME("_sell_avg_open_price")); }
py::object long_transaction_cost(Read &r) {
    return r.field(QUILLON_NAME("_buy_transaction_cost"));
}
py::object short_transaction_cost(Read &r) {
    return r.field(QUILLON_NAME("_sell_transaction_cost"));
}
Num transaction_cost(Read &r) {
    Num short_ = Num::of(short_transaction_cost(r));
    return Num::of(long_transaction_cost(r)) + short_;
}

// Mean of the non-zero cost bases (NaN counts as non-zero).
Num avg_price(Read &r) {
    // An unused side has a basis of zero and must not pull the mean down: 0 and 100 give 100,
    // while 110 and 100 give 105. Quantities do not weigh in.
    Num bases[2] = {Num::of(short_cost_basis(r)), Num::of(long_cost_basis(r))};
    long long n = 0;
    for (const Num &b : bases)
        if (compare(b, Num(), Py_NE)) ++n;
    // No side has a basis yet, so the division by n is avoided.
    if (n == 0) return Num();
    Num total = Num() + bases[0];
    total = total + bases[1];
    return total / Num::of_int(n);
}

Num cost(Read &r) {
    Num held = quantity(r);
    Num held_value = avg_price(r) * held;
    Num costs = transaction_cost(r);
    return held_value + costs;
}

Num profit_rate(Read &r) {
    Num c = cost(r);
    // A holding without cost reports a return of zero instead of dividing by zero.
    if (quillon::is_zero(c)) return Num();
    return pnl(r) / c;
}

// The stored high mark, moved by apply_settlement; reading it does not compare it with the current
// rate.
py::object max_profit_rate(Read &r) { return r.field(QUILLON_NAME("_max_profit_rate")); }

Num draw_down(Read &r) {
    const Num one = Num::of_int(1);
    // Compares growth factors, not rates. With a best rate of 0.25 and a current rate of 0, 1 /
    // 1.25 = 0.8, and the result is 0.2. The absolute value means a current rate above the stored
    // best also shows as positive.
    Num base = r.num(QUILLON_NAME("_max_profit_rate")) + one;
    Num ratio = ratio_or_nan(profit_rate(r) + one, base);
    return quillon::abs(ratio - one);
}

// ---------------------------------------------------------------- date-times

py::object datetime(Read &r) { return get_attr(r.env(), QUILLON_NAME("calendar_dt")); }
py::object date(Read &r) { return get_attr(r.env(), QUILLON_NAME("trading_dt")); }

// Whole days since the first fill, rounded down.
py::object position_days(Read &r) {
    py::object first = r.field(QUILLON_NAME("_position_days"));
    // Despite its name the field holds the date-time of the first fill, and None until apply_trade
    // sets it; a falsy value counts as 0 days.
    if (!truthy(first)) return py::int_(0);
    return get_attr(datetime(r) - first, QUILLON_NAME("days"));
}

// ---------------------------------------------------------------- fills

Num margin_of(Read &r, const Num &quantity, const Num &price) {
    // Contract value only, quantity times multiplier times price: the margin rate is not applied
    // here, and open_lot multiplies by it afterwards. The multiplier comes from the instrument
    // that the feed gateway returns for this contract.
    py::object id = r.order_book_id();
    py::object inst = call_method(get_attr(r.env(), QUILLON_NAME("feed_gateway")),
                                  QUILLON_NAME("instruments"), id);
    return quantity * Num::of(get_attr(inst, QUILLON_NAME("contract_multiplier"))) * price;
}

// Anything that is not BUY is handled as a sell by the callers.
bool is_buy(py::handle side) { return members_equal(side, side_member(QUILLON_NAME("BUY"))); }

// Realized pnl of one consumed part: a buy closes a short lot.
Num part_pnl(Read &r, const Num &cost_price, const Num &trade_price, bool buy,
             const Num &consumed_quantity) {
    // A short lot sold at 110 and bought back at 100, 2 contracts, multiplier 10: (110 - 100) * 2
    // * 10 = 200. A long lot closed at those trade and cost prices uses the opposite difference.
    Num diff = buy ? cost_price - trade_price : trade_price - cost_price;
    Num scaled = diff * consumed_quantity;
    return scaled * r.multiplier();
}

// Working state of one closing fill. A buy closes short lots; any other
// side closes long lots.
struct Closing {
    // Held by reference, so a Closing must not outlive the Read it works on. The closing functions
    // here create it on the stack and return only its delta.
    Read &r;
    bool buy;
    const Side &side;
    // left is the quantity still to be matched, counted down as lots are consumed; delta is the
    // pnl gathered so far and starts at zero.
    Num trade_price, left, delta;

    Closing(Read &read, py::handle trade, bool buy_)
        : r(read),
          buy(buy_),
          side(buy_ ? short_side() : long_side()),
          trade_price(Num::of(get_attr(trade, QUILLON_NAME("last_price")))),
          left(Num::of(get_attr(trade, QUILLON_NAME("last_quantity")))) {}

    // Also true below zero, so a loop that tests it ends even if the remainder is not exactly
    // zero.
    bool nothing_left() const { return compare(left, Num(), Py_LE); }

    // Books one consumed part at that lot's own price, so a trade across lots with different
    // prices gets the exact sum and not an average.
    void book(const lots::Taken &taken) {
        delta = delta + part_pnl(r, Num::of(taken.price), trade_price, buy, taken.consumed);
    }
    // Consumes the oldest of today's lots first. The loops that call this end only because each
    // step lowers left or shortens the list.
    void take_today(py::handle today) { book(lots::take_oldest(today, left)); }
    void take_carried(py::handle old) {
        // Set by the helper when the carried list has to be exchanged for another one. Storing it
        // through r.set is needed for the margin taken afterwards to see the reduced lots; when it
        // stays empty, the field is left as it is.
        py::object replacement;
        lots::Taken taken = lots::take_carried(old, left, replacement);
        if (replacement) r.set(side.old_list, replacement);
        book(taken);
    }
};

// Touches today's lots alone and leaves the carried ones as they are. It stops when either the
// trade quantity or today's list is used up.
Num close_today_holding(Read &r, py::handle trade, bool buy) {
    Closing c(r, trade, buy);
    py::object today = r.field(c.side.today_list);
    while (!c.nothing_left() && !lots::is_empty(today)) c.take_today(today);
    return c.delta;
}

// Today's lots go first and the carried ones take the rest: with 2 from today and 3 carried,
// closing 4 uses both of today's and 2 carried.
Num close_today_first(Read &r, py::handle trade, bool buy) {
    Closing c(r, trade, buy);
    py::object today = r.field(c.side.today_list);
    while (!lots::is_empty(today) && !c.nothing_left()) c.take_today(today);
    py::object old = r.field(c.side.old_list);
    if (!lots::is_empty(old) && compare(c.left, Num(), Py_GE)) c.take_carried(old);
    return c.delta;
}

// The order of consumption depends on the instrument: futures and bond futures close today's lots
// first, other types the carried ones first. It matters because lots differ in price, and so the
// realized pnl and the margin released differ too.
Num close_holding(Read &r, py::handle trade, bool buy) {
    py::object inst_type = get_attr(r.instrument(), QUILLON_NAME("type"));
    py::object types = outside(QUILLON_NAME("INSTRUMENT_TYPE"));
    // Compares the instrument's type with the members' values, not with the members themselves.
    if (py_equal(inst_type, member_value(quillon::enum_attr(types, QUILLON_NAME("FUTURES")))) ||
        py_equal(inst_type, member_value(quillon::enum_attr(types, QUILLON_NAME("BOND_FUTURES")))))
        return close_today_first(r, trade, buy);
    Closing c(r, trade, buy);
    py::object old = r.field(c.side.old_list);
    // Carried lots first; whatever is still left then runs through today's lots, oldest first.
    if (!lots::is_empty(old)) c.take_carried(old);
    py::object today = r.field(c.side.today_list);
    while (!c.nothing_left() && !lots::is_empty(today)) c.take_today(today);
    return c.delta;
}

// Adds to a stored number by reading, summing and writing the field back as a new object.
void add_to(Read &r, PyObject *name, const Num &value) {
    r.set(name, (r.num(name) + value).obj());
}

Num open_lot(Read &r, py::handle trade, py::handle qty_obj, const Side &s) {
    py::object price_obj = get_attr(trade, QUILLON_NAME("last_price"));
    Num qty = Num::of(qty_obj), price = Num::of(price_obj);
    // Taken before the new lot is pushed; afterwards it would include this trade and count it
    // twice in the average.
    Num held = amount(r, s);
    Num total = held + qty;
    // A zero total (an empty side opened with 0) keeps the average as it is.
    if (!quillon::is_zero(total)) {
        Num added = qty * price;
        // Weighted average: 2 held at an average of 100 and 1 opened at 110 give (200 + 110) / 3,
        // about 103.33. The weight is what is still held, so contracts already closed no longer
        // count.
        Num weighted = r.num(s.avg_open_price) * held + added;
        r.set(s.avg_open_price, (weighted / total).obj());
    }
    add_to(r, s.transaction_cost, Num::of(get_attr(trade, QUILLON_NAME("transaction_cost"))));
    // Stores the trade's own price and quantity objects rather than numbers rebuilt from them, so
    // readers of the list see the values as they came.
    lots::push_newest(r.field(s.today_list), price_obj, qty_obj);
    Num rate = Num::of(r.rate(s));
    // Cash leaves the account as margin, hence the minus: 1 contract at 110, multiplier 10 and
    // rate 0.1 give -110. The transaction cost is recorded on the side but is not part of this
    // amount.
    return Num::of_int(-1) * margin_of(r, qty, price) * rate;
}

Num close_lots(Read &r, py::handle trade, bool buy, bool today_only) {
    // The trade's direction is the opposite of the side it closes: a buy works on the short side's
    // cost, lots and realized pnl.
    const Side &s = buy ? short_side() : long_side();
    // Must be taken before lots are consumed, since the return value needs the margin from both
    // before and after.
    Num old_margin = margin(r);
    add_to(r, s.transaction_cost, Num::of(get_attr(trade, QUILLON_NAME("transaction_cost"))));
    Num delta = today_only ? close_today_holding(r, trade, buy) : close_holding(r, trade, buy);
    add_to(r, s.realized_pnl, delta);
    // Cash freed by the close: margin released plus realized pnl. Closing 1 of 2 long contracts
    // opened at 100, at a price of 110 with multiplier 10 and rate 0.1: 200 - 100 + 100 = 200. It
    // relies on this Read seeing the changed lots.
    return old_margin - margin(r) + delta;
}

// Entry point for a fill; returns the change in cash, negative when margin is tied up. Every
// effect other than OPEN goes to close_lots, and CLOSE_ONLY_TODAY keeps that close to today's
// lots.
Num apply_trade(Read &r, py::handle trade) {
    py::object qty = get_attr(trade, QUILLON_NAME("last_quantity"));
    // Written at the first fill only, and neither closing the position nor the daily roll resets
    // it, so position_days counts from then on.
    if (r.field(QUILLON_NAME("_position_days")).is_none())
        r.set(QUILLON_NAME("_position_days"), datetime(r));
    bool buy = is_buy(get_attr(trade, QUILLON_NAME("side")));
    py::object effect = get_attr(trade, QUILLON_NAME("position_effect"));
    if (members_equal(effect, effect_member(QUILLON_NAME("OPEN"))))
        return open_lot(r, trade, qty, buy ? long_side() : short_side());
    return close_lots(r, trade, buy,
                      members_equal(effect, effect_member(QUILLON_NAME("CLOSE_ONLY_TODAY"))));
}

py::object cal_close_today_amount(Read &r, py::handle trade_amount, py::handle trade_side) {
    // How much of a planned close would reach into today's lots if the carried ones went first. A
    // sell is set against the long side and any other side against the short one.
    Num amount_ = Num::of(trade_amount);
    Num today = members_equal(trade_side, side_member(QUILLON_NAME("SELL")))
                    ? amount_ - buy_old_quantity(r)
                    : amount_ - sell_old_quantity(r);
    // With 3 carried, closing 5 gives 2; closing 2 gives -1, which is cut to 0.
    if (compare(Num(), today, Py_GT)) return py::int_(0);
    return today.obj();
}

// The quantity opened today on the side that a trade in this direction would close: long for a
// sell, short otherwise.
py::object get_close_today_amount(Read &r, py::handle trade_side) {
    if (members_equal(trade_side, side_member(QUILLON_NAME("SELL"))))
        return long_today_amount(r).obj();
    return short_today_amount(r).obj();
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
// Kept apart from kRestored because these two are restored only where the state has them. The key
// reads positions_days, unlike the field; get_state writes it in that form, so changing it would
// orphan saved states.
const lots::FieldKey kPositionDays{"positions_days", "_position_days"};
const lots::FieldKey kMaxProfitRate{"max_profit_rate", "_max_profit_rate"};

PyObject *holding_class = nullptr;  // kept for super() for the life of the process

void init(Read &r, py::handle order_book_id) {
    py::handle self = r.self();
    // The class is named outright because a native function has no class cell for a bare super()
    // to find. holding_class is set at the end of the module setup, before an instance can exist.
    quillon::builtin("super")(py::handle(holding_class), self).attr("__init__")(order_book_id);
    // A new list in every pass; a shared one would make lots pushed to one side appear in the
    // others.
    for (const char *name : {"_buy_old_holding_list", "_sell_old_holding_list",
                             "_buy_today_holding_list", "_sell_today_holding_list"})
        self.attr(name) = py::list();
    for (const char *name : {"_buy_transaction_cost", "_sell_transaction_cost", "_buy_realized_pnl",
                             "_sell_realized_pnl", "_buy_avg_open_price", "_sell_avg_open_price",
                             "_settle_price"})
        self.attr(name) = py::float_(0.0);
    self.attr("_is_settled") = py::bool_(false);
    self.attr("_is_trading") = py::bool_(false);
    // None marks "no fill yet"; apply_trade tests for exactly that before it records the time.
    self.attr("_position_days") = py::none();
    self.attr("_max_profit_rate") = py::int_(0);
}

// The contract's id goes in with the lots and numbers so that set_state can refuse a state that
// belongs to another contract.
py::dict get_state(Read &r) {
    py::dict state;
    state["order_book_id"] = r.order_book_id();
    py::dict fields = lots::state_of(r.self(), kRestored);
    for (auto item : fields) state[item.first] = item.second;
    state[kPositionDays.key] = r.self().attr(kPositionDays.field);
    state[kMaxProfitRate.key] = r.self().attr(kMaxProfitRate.field);
    return state;
}

void set_state(Read &r, py::handle state) {
    // Checked always, also where the interpreter skips assertions.
    py::object own = r.order_book_id();
    // A state without this key, or with another contract's id, raises before a single field has
    // been restored.
    py::object given = state[py::str("order_book_id")];
    PyObject *same = PyObject_RichCompare(own.ptr(), given.ptr(), Py_EQ);
    if (!same) throw py::error_already_set();
    // The comparison returns a Python object, whose truth value is asked for separately; the
    // object is owned here and released when the test is done.
    if (!truthy(py::reinterpret_steal<py::object>(same))) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    lots::restore(r.self(), state, kRestored);
    // Where one of these keys is absent, the field keeps the value it has.
    lots::restore_if_present(r.self(), state, kPositionDays);
    lots::restore_if_present(r.self(), state, kMaxProfitRate);
}

// ---------------------------------------------------------------- day cycle

void start_settlement(Read &r) { r.set(QUILLON_NAME("_is_settled"), Py_True); }
void end_settlement(Read &r) { r.set(QUILLON_NAME("_is_settled"), Py_False); }

// Stores the data source's settlement price for the current calendar day. It does not touch the
// settled flag, so on its own it leaves figures on the live price if the holding is not settled.
void update_settle_price(Read &r) {
    py::object e = r.env();
    py::object inst = r.instrument();
    py::object source = get_attr(r.env(), QUILLON_NAME("data_source"));
    py::object day = get_attr(e, QUILLON_NAME("calendar_dt"));
    r.set(QUILLON_NAME("_settle_price"),
          call_method(source, QUILLON_NAME("get_settle_price"), inst, day));
}

void apply_settlement(Read &r) {
    // Flag and price come first, so that the profit rate below is measured at the new settlement
    // price and not at a live or earlier one.
    start_settlement(r);
    update_settle_price(r);
    Num stored = r.num(QUILLON_NAME("_max_profit_rate"));
    // Keeps the best rate seen at a settlement: a stored 0.2 stays when the current rate is 0.1
    // and gives way to 0.3.
    if (compare(stored, profit_rate(r), Py_GT))
        r.set(QUILLON_NAME("_max_profit_rate"), r.field(QUILLON_NAME("_max_profit_rate")));
    else
        r.set(QUILLON_NAME("_max_profit_rate"), profit_rate(r).obj());
}

// The price the carried lots take: the settlement price; where it is
// missing, the last price, else the previous settlement price.
py::object roll_price(Read &r) {
    py::object price = r.field(QUILLON_NAME("_settle_price"));
    if (!is_missing(price)) return price;
    // Asks the board directly. last_price would return the settlement price again while the
    // holding is settled, which is the value just found missing.
    py::object last = r.board_price();
    if (!is_missing(last)) return last;
    py::object prev = prev_settle_price(r);
    // With no usable price anywhere, the missing settlement value itself goes into the lots; no
    // substitute number is made up.
    return is_missing(prev) ? price : prev;
}

void init_position(Read &r) {
    // Chosen before any list changes, and used for both sides. Repricing the lots here is what
    // makes holding_pnl start the next day from this price.
    py::object price = roll_price(r);
    // Counts old and today's lots together, so today's list must still be intact: 2 carried and 1
    // from today become one lot of 3. Clearing today's lists before these two lines would lose the
    // day's new contracts.
    r.set(QUILLON_NAME("_buy_old_holding_list"), lots::single(price, long_amount(r).obj()));
    r.set(QUILLON_NAME("_sell_old_holding_list"), lots::single(price, short_amount(r).obj()));
    r.set(QUILLON_NAME("_buy_today_holding_list"), py::list());
    r.set(QUILLON_NAME("_sell_today_holding_list"), py::list());
    // Costs and realized pnl start again each day. The average open prices are not in this list,
    // so the cumulative pnl goes on across the roll.
    for (PyObject *field :
         {QUILLON_NAME("_buy_transaction_cost"), QUILLON_NAME("_sell_transaction_cost"),
          QUILLON_NAME("_buy_realized_pnl"), QUILLON_NAME("_sell_realized_pnl")})
        r.set(field, py::float_(0.0));
}

void update_trading_state(Read &r) {
    // A toggle, not a setter: a second call brings the earlier state back.
    r.set(QUILLON_NAME("_is_trading"), r.flag(QUILLON_NAME("_is_trading")) ? Py_False : Py_True);
}

py::str text_form(Read &r) {
    // One Read serves every row, so the price board and the margin rates are asked at most once
    // directly by it. Braced initialisers run from left to right, so the order of the rows is also
    // the order in which the engine is asked.
    py::dict out = lots::row({
        {"symbol", symbol(r)},
        {"pnl", pnl(r).obj()},
        {"daily_pnl", daily_pnl(r).obj()},
        {"transaction_cost", transaction_cost(r).obj()},
        {"margin", margin(r).obj()},
        {"market_value", guarded(r, kMarketValue).obj()},
        {"long_transaction_cost", long_transaction_cost(r)},
        {"long_margin", long_margin(r).obj()},
        {"long_today_amount", long_today_amount(r).obj()},
        {"long_amount", long_amount(r).obj()},
        {"long_cost_basis", long_cost_basis(r)},
        {"short_transaction_cost", short_transaction_cost(r)},
        {"short_margin", short_margin(r).obj()},
        {"short_today_amount", short_today_amount(r).obj()},
        {"short_amount", short_amount(r).obj()},
        {"short_cost_basis", short_cost_basis(r)},
        {"last_price", guarded(r, kLastPrice).obj()},
        {"datetime", datetime(r)},
        {"position_days", position_days(r)},
        {"profit_rate", profit_rate(r).obj()},
        {"draw_down", draw_down(r).obj()},
        {"markup", guarded(r, kMarkup).obj()},
    });
    return py::str("FuturesHolding({})").format(out);
}

// ---------------------------------------------------------------- display rows

py::dict display_row(Read &r, bool is_long) {
    // Picks the side's field names once; the guarded pnl, the direction label and the rest of the
    // row then follow the same flag.
    const Side &s = is_long ? long_side() : short_side();
    auto pos_value = [&] {
        Num cm = r.multiplier();
        Num last = guarded(r, kLastPrice);
        return (amount(r, s) * last * cm).obj();
    };
    return lots::row({
        {"symbol_ty", py::str("CUSTOM")},
        {"asset_code", get_attr(r.self(), QUILLON_NAME("order_book_id"))},
        {"profit_and_loss", guarded(r, is_long ? kBuyPnl : kSellPnl).obj()},
        {"avg_price", r.field(s.avg_open_price)},
        {"close_price", guarded(r, kLastPrice).obj()},
        {"pos_amount", amount(r, s).obj()},
        {"pos_value", pos_value()},
        {"pos_type", py::str("FUTURE")},
        {"pos_direction", py::str(is_long ? "LONG" : "SHORT")},
        {"margin", side_margin(r, s).obj()},
        {"markup", guarded(r, kMarkup).obj()},
    });
}

py::list output_json(Read &r) {
    py::dict long_row = display_row(r, true);
    py::dict short_row = display_row(r, false);
    // Both rows are computed in full and then filtered by amount, so a side without contracts is
    // left out, and an empty holding should give no rows.
    return lots::rows_with_positive({long_row, short_row}, "pos_amount");
}

// ---------------------------------------------------------------- class

std::string doc(const char *text, bool returns_float = false) {
    // Lays the text out like an indented Python docstring; the flag adds the return line.
    std::string out = std::string("\n        ") + text + "\n        ";
    if (returns_float) out += ":return: float\n        ";
    return out;
}

using Holding = quillon::HoldingClass<Read>;

// A property over update_invalid_nan applied to the getter.
// `Object` gives the getter's result as an object where that object itself
// is what readers have always been handed.
template <Figure F, auto Object = F>
void guard(const Holding &holding, const char *name, Guarded slot, const std::string &text = "") {
    // Python readers get the wrapped getter, while native figures use the raw function first and
    // turn to this same getter through the table when the number is not finite.
    py::object getter = scope["update_invalid_nan"](holding.getter<Object>(name, text));
    raw_figures[slot] = F;
    // The extra reference is never given back, so the raw pointer in the table stays valid for the
    // life of the process.
    guarded_getters[slot] = getter.inc_ref().ptr();
    holding.property(name, getter, text);
}

// The methods that take their arguments as numbers or read the trade's side.
bool trade_is_buy(py::handle trade) { return is_buy(get_attr(trade, QUILLON_NAME("side"))); }

// Adapters for direct calls from Python: they turn arguments into numbers, or read the trade's
// side, and then run the same code as apply_trade.
Num margin_of_args(Read &r, py::handle quantity, py::handle price) {
    return margin_of(r, Num::of(quantity), Num::of(price));
}
Num close_today_holding_of(Read &r, py::handle trade) {
    return close_today_holding(r, trade, trade_is_buy(trade));
}
Num close_today_first_of(Read &r, py::handle trade) {
    return close_today_first(r, trade, trade_is_buy(trade));
}
Num close_holding_of(Read &r, py::handle trade) {
    return close_holding(r, trade, trade_is_buy(trade));
}
Num part_pnl_args(Read &r, py::handle cost_price, py::handle trade_price, py::handle side,
                  py::handle consumed_quantity) {
    return part_pnl(r, Num::of(cost_price), Num::of(trade_price), is_buy(side),
                    Num::of(consumed_quantity));
}

}  // namespace

QUILLON_MODULE(futures_holding, m) {
    // The imports must come before the class is built: BasePosition is its base, and guard() calls
    // update_invalid_nan during registration.
    scope.bind(m);
    scope.import_names("ovquant.model.base_position", {"BasePosition"});
    scope.import_names("ovquant.environment", {"Environment"});
    scope.import_names("ovquant.const", {"SIDE", "DEFAULT_ACCOUNT_TYPE"});
    scope.import_names("quillon.mod.stock.utils.const", {"POSITION_EFFECT"});
    scope.import_names("quillon.mod.stock.model", {"INSTRUMENT_TYPE"});
    scope.import_names("quillon.mod.stock.utils", {"update_invalid_nan"});

    quillon::PyClass cls(m, "FuturesHolding", py::make_tuple(scope["BasePosition"]));
    cls.attr("__abandon_properties__", py::list());
    const Holding holding(scope, cls, "FuturesHolding");

    holding.figure<type_>("type");
    holding.figure<long_margin_rate>("long_margin_rate");
    holding.figure<short_margin_rate>("short_margin_rate");
    holding.figure<underlying_symbol>("underlying_symbol");
    holding.figure<symbol>("symbol");
    // Guarded figures may refer to one another freely, for the tables are read when a figure is
    // computed, not while it is registered. All slots must be filled by the time the module is
    // ready.
    guard<market_value_raw>(holding, "market_value", kMarketValue);
    guard<buy_market_value_raw>(holding, "buy_market_value", kBuyMarketValue);
    guard<sell_market_value_raw>(holding, "sell_market_value", kSellMarketValue);
    holding.figure<contract_multiplier>("contract_multiplier");
    holding.figure<open_orders>("open_orders");
    guard<buy_holding_pnl_raw>(holding, "buy_holding_pnl", kBuyHoldingPnl, doc("[float] 买方向当日持仓盈亏"));
    guard<sell_holding_pnl_raw>(holding, "sell_holding_pnl", kSellHoldingPnl, doc("[float] 卖方向当日持仓盈亏"));
    // Registers the variant that returns the stored object, not the numeric one used in the sums.
    holding.figure<buy_realized_pnl_field>("buy_realized_pnl", doc("[float] 买方向平仓盈亏"));
    holding.figure<sell_realized_pnl_field>("sell_realized_pnl", doc("[float] 卖方向平仓盈亏"));
    holding.figure<holding_pnl>("holding_pnl", doc("[float] 当日持仓盈亏"));
    holding.figure<realized_pnl>("realized_pnl", doc("[float] 当日平仓盈亏"));
    holding.figure<buy_daily_pnl>("buy_daily_pnl", doc("[float] 当日买方向盈亏"));
    holding.figure<sell_daily_pnl>("sell_daily_pnl", doc("[float] 当日卖方向盈亏"));
    holding.figure<daily_pnl>("daily_pnl", doc("[float] 当日盈亏"));
    guard<buy_pnl_raw>(holding, "buy_pnl", kBuyPnl, doc("[float] 买方向累计盈亏"));
    guard<sell_pnl_raw>(holding, "sell_pnl", kSellPnl, doc("[float] 卖方向累计盈亏"));
    holding.figure<pnl>("pnl", doc("[float] 累计盈亏"));
    holding.figure<position_days>("position_days");
    holding.figure<avg_price>("avg_price");
    holding.figure<profit_rate>("profit_rate");
    holding.figure<cost>("cost");
    holding.figure<quantity>("quantity");
    holding.figure<max_profit_rate>("max_profit_rate");
    holding.figure<draw_down>("draw_down");
    holding.figure<buy_open_order_quantity>("buy_open_order_quantity", doc("[int] 买方向挂单量"));
    holding.figure<sell_open_order_quantity>("sell_open_order_quantity", doc("[int] 卖方向挂单量"));
    holding.figure<buy_close_order_quantity>("buy_close_order_quantity", doc("[int] 买方向挂单量"));
    holding.figure<sell_close_order_quantity>("sell_close_order_quantity", doc("[int] 卖方向挂单量"));
    holding.figure<buy_old_quantity>("buy_old_quantity", doc("[int] 买方向昨仓"));
    holding.figure<sell_old_quantity>("sell_old_quantity", doc("[int] 卖方向昨仓"));
    holding.figure<long_today_amount>("long_today_amount", doc("[int] 买方向今仓"));
    holding.figure<short_today_amount>("short_today_amount", doc("[int] 卖方向今仓"));
    holding.figure<long_amount>("long_amount", doc("[int] 买方向持仓"));
    holding.figure<short_amount>("short_amount", doc("[int] 卖方向持仓"));
    holding.figure<closable_buy_quantity>("closable_buy_quantity", doc("[float] 可平买方向持仓"));
    holding.figure<closable_sell_quantity>("closable_sell_quantity", doc("[float] 可平卖方向持仓"));
    holding.figure<long_margin>("long_margin", doc("[float] 买方向持仓保证金"));
    holding.figure<short_margin>("short_margin", doc("[float] 卖方向持仓保证金"));
    holding.figure<margin>("margin", doc("[float] 保证金"));
    holding.figure<buy_avg_holding_price>("buy_avg_holding_price", doc("[float] 买方向持仓均价"));
    holding.figure<sell_avg_holding_price>("sell_avg_holding_price", doc("[float] 卖方向持仓均价"));
    holding.figure<buy_holding_cost>("_buy_holding_cost");
    holding.figure<sell_holding_cost>("_sell_holding_cost");
    holding.figure<buy_holding_list>("buy_holding_list");
    holding.figure<sell_holding_list>("sell_holding_list");
    holding.figure<long_cost_basis>("long_cost_basis");
    holding.figure<short_cost_basis>("short_cost_basis");
    holding.figure<long_transaction_cost>("long_transaction_cost");
    holding.figure<short_transaction_cost>("short_transaction_cost");
    holding.figure<transaction_cost>("transaction_cost");
    holding.figure<prev_settle_price>("prev_settle_price", doc("昨日结算价", true));
    guard<markup_raw>(holding, "markup", kMarkup, doc("当日涨跌幅", true));

    holding.method<init>("__init__", {"order_book_id"});
    holding.method<get_state>("get_state");
    holding.method<set_state>("set_state", {"state"});
    holding.method<apply_trade>("apply_trade", {"trade"});
    holding.method<cal_close_today_amount>("cal_close_today_amount", {"trade_amount", "trade_side"});
    holding.method<get_close_today_amount>("get_close_today_amount", {"trade_side"});
    holding.method<margin_of_args>("_margin_of", {"quantity", "price"});
    holding.method<close_today_holding_of>("_close_today_holding", {"trade"});
    holding.method<close_today_first_of>("_close_today_first", {"trade"});
    holding.method<close_holding_of>("_close_holding", {"trade"});
    holding.method<part_pnl_args>("_cal_realized_pnl",
                                  {"cost_price", "trade_price", "side", "consumed_quantity"});

    // Two functions here: the number that other figures calculate with, and the object that a
    // reader of the property gets.
    guard<last_price_raw, last_price>(holding, "last_price", kLastPrice,
          doc("最新价格，与原有的取close price作为最新价不同，这里选取每个bar的open price作为最新价", true));
    holding.figure<datetime>("datetime");

    holding.method<text_form>("__repr__");
    holding.method<start_settlement>("start_settlement", {},
                                  "\n        开始结算时就要按结算价计算holding_pnl了\n        同时更新结算价格，否则价格为昨日的\n        ");
    holding.method<update_settle_price>("update_settle_price", {},
                                  "\n        更新结算价\n        ");
    holding.method<apply_settlement>("apply_settlement", {},
                                  "\n        开始结算时执行的方法\n        :return:\n        ");
    // The same roll under two names, so either one does the full job; calling both would keep the
    // quantities but roll the lots a second time.
    holding.method<init_position>("init_position_state");
    holding.method<init_position>("_init_position", {},
                                  "\n        :return: 结算完成，在after_trading以后，需要对position初始化，今日的仓变为昨日的仓,准备进入下一个交易日\n        ");
    holding.method<end_settlement>("end_settlement", {},
                                  "\n        每天开始交易前将持仓的结算状态重置\n        ");
    holding.method<update_trading_state>("update_trading_state");

    // Another name for the gross quantity, computed by the same function as the quantity property.
    holding.figure<quantity>("totalamt", doc("总持仓手数：多头持仓 + 空头持仓"));
    holding.figure<todayamt>("todayamt", doc("今开仓总数：多头今仓 + 空头今仓"));
    holding.figure<closeablemat>("closeablemat", doc("可平仓数量: 可平多头仓 + 可平空头仓"));
    holding.figure<date>("date");
    holding.method<output_json>("output_json", {},
                                  "\n        输出到web展示的字段\n        symbol_ty: 'CUSTOM'代表定制直接字段展示\n        ");

    // The reference is released into a plain pointer and so is not dropped when this function
    // returns; init needs it whenever a holding is created.
    holding_class = cls.finish().release().ptr();
}
