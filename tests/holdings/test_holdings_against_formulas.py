"""Both holdings against their formulas written out in plain Python: random
fills, price moves, open orders and day phases are applied to the native
holding and to the plain one, and after every step every figure, the display
rows, the state mapping and the text form must be the same object value of
the same type (a float's sign of zero included), or raise the same error."""
import datetime as dt
import math
import random
from fractions import Fraction

import pytest

from ovquant.const import DEFAULT_ACCOUNT_TYPE, SIDE
from ovquant.const import POSITION_EFFECT as ENGINE_EFFECT
from ovquant.environment import Environment
from quillon.mod.stock.model import INSTRUMENT_TYPE, Instrument
from quillon.mod.stock.position_model.futures_holding import FuturesHolding
from quillon.mod.stock.position_model.options_holding import OptionsHolding
from quillon.mod.stock.utils import update_invalid_nan
from quillon.mod.stock.utils.const import POSITION_EFFECT

NAN = float("nan")
OBID = "C1"
NOW = dt.datetime(2024, 1, 15, 14, 0)
LIST_FIELDS = ("_buy_old_holding_list", "_buy_today_holding_list",
               "_sell_old_holding_list", "_sell_today_holding_list")


# ---------------------------------------------------------------- engine

class Market(object):
    """Price board, broker and data source in one; every answer is settable."""

    def __init__(self, multiplier, instrument_type):
        self.instrument = Instrument(order_book_id=OBID, type=instrument_type,
                                     contract_multiplier=multiplier, underlying_symbol="X",
                                     option_type="C", strike_price=2.5, expiry_date=NOW)
        self.last = self.open = self.settle = self.pre_settle = NAN
        self.rates = {"long": 0.12, "short": 0.1}
        self.orders = []

    def get_last_price(self, order_book_id):
        return self.last

    def get_open_price(self, order_book_id):
        return self.open

    def get_margin_rate(self, order_book_id, direction):
        return self.rates[direction]

    def get_open_orders(self, order_book_id):
        return list(self.orders)

    def get_settle_price(self, instrument, date):
        return self.settle

    def get_pre_settle_price(self, instrument, date):
        return self.pre_settle

    def get_pre_trade_date(self, date):
        return date - dt.timedelta(days=1)


class Gateway(object):
    def __init__(self, market):
        self.market = market

    def instruments(self, order_book_id):
        return self.market.instrument

    def get_settle_price(self, order_book_id, date):
        return self.market.settle


@pytest.fixture
def market():
    def build(multiplier, instrument_type):
        m = Market(multiplier, instrument_type)
        env = Environment()
        env.instruments = {OBID: m.instrument}
        env.price_board = env.broker = env.data_source = m
        env.feed_gateway = Gateway(m)
        env.calendar_dt = env.trading_dt = NOW
        return m

    yield build
    Environment._env = None


def env():
    return Environment.get_instance()


class Trade(object):
    def __init__(self, side, effect, quantity, price, commission=1.5, tax=0.5):
        self.side, self.position_effect = side, effect
        self.last_quantity, self.last_price = quantity, price
        self.commission, self.transaction_cost = commission, commission + tax


class Order(object):
    def __init__(self, side, offset_flag, unfilled_quantity):
        self.side, self.offset_flag, self.unfilled_quantity = side, offset_flag, unfilled_quantity


# ---------------------------------------------------------------- shared formulas

def missing(value):
    return value is None or value != value


def present(price):
    """The options holding's test: a price is there when it equals itself."""
    return price == price


def ratio(a, b):
    """The holdings' division where a zero base has no value: NaN."""
    return NAN if b == 0 else a / b


def quantity_sum(lots):
    total = 0
    for price, quantity in lots:
        total += quantity
    return total


def value_sum(lots, *price):
    """sum(price * quantity * multiplier), at `price` in place of the lots' own."""
    total = 0
    for lot_price, quantity in lots:
        total += (price[0] if price else lot_price) * quantity * env().get_instrument(OBID).contract_multiplier
    return total


def close_order_quantity(side, effects):
    total = 0
    for order in env().broker.get_open_orders(OBID):
        if order.side == side and any(order.offset_flag == e for e in effects):
            total += order.unfilled_quantity
    return total


def take(holding, field, left, trade, carried):
    """One step of a close on the list in `field`: (left, realized pnl)."""
    lots = getattr(holding, field)
    price, quantity = lots[-1]
    lots.pop()
    if quantity > left:
        consumed = left
        if carried:  # the other carried lots stay
            setattr(holding, field, list(lots) + [(price, quantity - left)])
        else:
            lots.append((price, quantity - left))
        left = 0 if not carried else left - consumed
    else:
        consumed = quantity
        left -= consumed
    return left, holding._cal_realized_pnl(price, trade.last_price, trade.side, consumed)


def guarded(getter):
    return property(update_invalid_nan(getter))


# ---------------------------------------------------------------- futures

class FuturesFormulas(object):
    def __init__(self):
        self._order_book_id = self.order_book_id = OBID
        for field in LIST_FIELDS:
            setattr(self, field, [])
        self._buy_transaction_cost = self._sell_transaction_cost = 0.0
        self._buy_realized_pnl = self._sell_realized_pnl = 0.0
        self._buy_avg_open_price = self._sell_avg_open_price = 0.0
        self._settle_price = 0.0
        self._is_settled = self._is_trading = False
        self._position_days = None
        self._max_profit_rate = 0

    type = property(lambda h: DEFAULT_ACCOUNT_TYPE.FUTURE.name)
    symbol = property(lambda h: h._order_book_id)
    underlying_symbol = property(lambda h: env().get_instrument(OBID).underlying_symbol)
    contract_multiplier = property(lambda h: env().get_instrument(OBID).contract_multiplier)
    long_margin_rate = property(lambda h: env().broker.get_margin_rate(OBID, "long"))
    short_margin_rate = property(lambda h: env().broker.get_margin_rate(OBID, "short"))
    open_orders = property(lambda h: env().broker.get_open_orders(OBID))
    datetime = property(lambda h: env().calendar_dt)
    date = property(lambda h: env().trading_dt)

    buy_old_quantity = property(lambda h: quantity_sum(h._buy_old_holding_list))
    sell_old_quantity = property(lambda h: quantity_sum(h._sell_old_holding_list))
    long_today_amount = property(lambda h: quantity_sum(h._buy_today_holding_list))
    short_today_amount = property(lambda h: quantity_sum(h._sell_today_holding_list))
    long_amount = property(lambda h: h.buy_old_quantity + h.long_today_amount)
    short_amount = property(lambda h: h.sell_old_quantity + h.short_today_amount)
    quantity = totalamt = property(lambda h: h.long_amount + h.short_amount)
    todayamt = property(lambda h: h.long_today_amount + h.short_today_amount)
    buy_open_order_quantity = property(lambda h: close_order_quantity(SIDE.BUY, [POSITION_EFFECT.OPEN]))
    sell_open_order_quantity = property(lambda h: close_order_quantity(SIDE.SELL, [POSITION_EFFECT.OPEN]))
    buy_close_order_quantity = property(lambda h: close_order_quantity(
        SIDE.BUY, [POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_TODAY]))
    sell_close_order_quantity = property(lambda h: close_order_quantity(
        SIDE.SELL, [POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_TODAY]))
    closable_buy_quantity = property(lambda h: h.long_amount - h.sell_close_order_quantity)
    closable_sell_quantity = property(lambda h: h.short_amount - h.buy_close_order_quantity)
    closeablemat = property(lambda h: h.closable_buy_quantity + h.closable_sell_quantity)

    buy_holding_list = property(lambda h: h._buy_old_holding_list + h._buy_today_holding_list)
    sell_holding_list = property(lambda h: h._sell_old_holding_list + h._sell_today_holding_list)
    _buy_holding_cost = property(lambda h: value_sum(h.buy_holding_list))
    _sell_holding_cost = property(lambda h: value_sum(h.sell_holding_list))
    buy_avg_holding_price = property(lambda h: 0 if h.long_amount == 0 else ratio(
        ratio(h._buy_holding_cost, h.long_amount), h.contract_multiplier))
    sell_avg_holding_price = property(lambda h: 0 if h.short_amount == 0 else ratio(
        ratio(h._sell_holding_cost, h.short_amount), h.contract_multiplier))
    long_margin = property(lambda h: (value_sum(h.buy_holding_list, h._settle_price) if h._is_settled
                                      else h._buy_holding_cost) * h.long_margin_rate)
    short_margin = property(lambda h: (value_sum(h.sell_holding_list, h._settle_price) if h._is_settled
                                       else h._sell_holding_cost) * h.short_margin_rate)
    margin = property(lambda h: h.long_margin + h.short_margin)

    last_price = guarded(lambda h: h._settle_price if h._is_settled
                         else env().price_board.get_last_price(OBID))
    prev_settle_price = property(lambda h: env().data_source.get_pre_settle_price(
        env().get_instrument(OBID), env().calendar_dt))
    markup = guarded(lambda h: ratio(h.last_price - h.prev_settle_price, h.prev_settle_price))

    buy_holding_pnl = guarded(lambda h: (h.last_price - h.buy_avg_holding_price) * h.long_amount
                              * h.contract_multiplier)
    sell_holding_pnl = guarded(lambda h: (h.sell_avg_holding_price - h.last_price) * h.short_amount
                               * h.contract_multiplier)
    holding_pnl = property(lambda h: h.buy_holding_pnl + h.sell_holding_pnl)
    buy_realized_pnl = property(lambda h: h._buy_realized_pnl)
    sell_realized_pnl = property(lambda h: h._sell_realized_pnl)
    realized_pnl = property(lambda h: h.buy_realized_pnl + h.sell_realized_pnl)
    buy_daily_pnl = property(lambda h: h.buy_holding_pnl + h.buy_realized_pnl)
    sell_daily_pnl = property(lambda h: h.sell_holding_pnl + h.sell_realized_pnl)
    daily_pnl = property(lambda h: h.holding_pnl + h.realized_pnl)
    buy_pnl = guarded(lambda h: (h.last_price - h._buy_avg_open_price) * h.long_amount
                      * h.contract_multiplier)
    sell_pnl = guarded(lambda h: (h._sell_avg_open_price - h.last_price) * h.short_amount
                       * h.contract_multiplier)
    pnl = property(lambda h: h.buy_pnl + h.sell_pnl)
    market_value = guarded(lambda h: (h.long_amount - h.short_amount) * h.last_price
                           * h.contract_multiplier)
    buy_market_value = guarded(lambda h: h.long_amount * h.last_price * h.contract_multiplier)
    sell_market_value = guarded(lambda h: h.short_amount * h.last_price * h.contract_multiplier)

    long_cost_basis = property(lambda h: h._buy_avg_open_price)
    short_cost_basis = property(lambda h: h._sell_avg_open_price)
    long_transaction_cost = property(lambda h: h._buy_transaction_cost)
    short_transaction_cost = property(lambda h: h._sell_transaction_cost)
    transaction_cost = property(lambda h: h._buy_transaction_cost + h._sell_transaction_cost)
    max_profit_rate = property(lambda h: h._max_profit_rate)
    position_days = property(lambda h: (h.datetime - h._position_days).days if h._position_days else 0)

    @property
    def avg_price(self):
        bases = [self.short_cost_basis, self.long_cost_basis]
        n = len([b for b in bases if b != 0])
        return 0 if n == 0 else (0 + bases[0] + bases[1]) / n

    cost = property(lambda h: h.avg_price * h.quantity + h.transaction_cost)
    profit_rate = property(lambda h: 0 if h.cost == 0 else h.pnl / h.cost)
    draw_down = property(lambda h: abs(ratio(h.profit_rate + 1, h._max_profit_rate + 1) - 1))

    def _margin_of(self, quantity, price):
        return quantity * env().feed_gateway.instruments(OBID).contract_multiplier * price

    def _cal_realized_pnl(self, cost_price, trade_price, side, consumed_quantity):
        diff = cost_price - trade_price if side == SIDE.BUY else trade_price - cost_price
        return diff * consumed_quantity * self.contract_multiplier

    def _close(self, trade, today_only):
        side = "_sell" if trade.side == SIDE.BUY else "_buy"
        today, old = side + "_today_holding_list", side + "_old_holding_list"
        left, delta = trade.last_quantity, 0
        instrument_type = env().get_instrument(OBID).type
        today_first = today_only or instrument_type in (INSTRUMENT_TYPE.FUTURES.value,
                                                        INSTRUMENT_TYPE.BOND_FUTURES.value)
        if not today_first and getattr(self, old):
            left, pnl = take(self, old, left, trade, True)
            delta += pnl
        while left > 0 and getattr(self, today):
            left, pnl = take(self, today, left, trade, False)
            delta += pnl
        if today_first and not today_only and getattr(self, old) and left >= 0:
            left, pnl = take(self, old, left, trade, True)
            delta += pnl
        return delta

    def apply_trade(self, trade):
        quantity = trade.last_quantity
        if self._position_days is None:
            self._position_days = self.datetime
        buy = trade.side == SIDE.BUY
        if trade.position_effect == POSITION_EFFECT.OPEN:
            side = "_buy" if buy else "_sell"
            held = self.long_amount if buy else self.short_amount
            if held + quantity != 0:  # else the average stays
                avg = getattr(self, side + "_avg_open_price")
                setattr(self, side + "_avg_open_price",
                        (avg * held + quantity * trade.last_price) / (held + quantity))
            setattr(self, side + "_transaction_cost",
                    getattr(self, side + "_transaction_cost") + trade.transaction_cost)
            getattr(self, side + "_today_holding_list").insert(0, (trade.last_price, quantity))
            rate = self.long_margin_rate if buy else self.short_margin_rate
            return -1 * self._margin_of(quantity, trade.last_price) * rate
        side = "_sell" if buy else "_buy"
        old_margin = self.margin
        setattr(self, side + "_transaction_cost",
                getattr(self, side + "_transaction_cost") + trade.transaction_cost)
        delta = self._close(trade, trade.position_effect == POSITION_EFFECT.CLOSE_ONLY_TODAY)
        setattr(self, side + "_realized_pnl", getattr(self, side + "_realized_pnl") + delta)
        return old_margin - self.margin + delta

    def apply_settlement(self):
        self._is_settled = True
        self._settle_price = env().data_source.get_settle_price(env().get_instrument(OBID),
                                                                env().calendar_dt)
        if self._max_profit_rate > self.profit_rate:
            self._max_profit_rate = self._max_profit_rate
        else:
            self._max_profit_rate = self.profit_rate

    def init_position_state(self):
        price = self._settle_price
        for fallback in (lambda: env().price_board.get_last_price(OBID), lambda: self.prev_settle_price):
            if missing(price):
                price = fallback()
        price = self._settle_price if missing(price) else price
        self._buy_old_holding_list = [(price, self.long_amount)]
        self._sell_old_holding_list = [(price, self.short_amount)]
        self._buy_today_holding_list, self._sell_today_holding_list = [], []
        self._buy_transaction_cost = self._sell_transaction_cost = 0.0
        self._buy_realized_pnl = self._sell_realized_pnl = 0.0

    def end_settlement(self):
        self._is_settled = False

    def output_json(self):
        rows = [self._row("buy", "long", "LONG"), self._row("sell", "short", "SHORT")]
        return [row for row in rows if row["pos_amount"] > 0]

    def _row(self, buy, long, direction):
        return {"symbol_ty": "CUSTOM", "asset_code": OBID,
                "profit_and_loss": getattr(self, buy + "_pnl"),
                "avg_price": getattr(self, long + "_cost_basis"), "close_price": self.last_price,
                "pos_amount": getattr(self, long + "_amount"),
                "pos_value": getattr(self, long + "_amount") * self.last_price * self.contract_multiplier,
                "pos_type": "FUTURE", "pos_direction": direction,
                "margin": getattr(self, long + "_margin"), "markup": self.markup}

    def get_state(self):
        keys = ("order_book_id", "buy_old_holding_list", "sell_old_holding_list",
                "buy_today_holding_list", "sell_today_holding_list", "buy_transaction_cost",
                "sell_transaction_cost", "buy_avg_open_price", "sell_avg_open_price",
                "settle_price", "is_settled", "is_trading")
        state = {k: getattr(self, "_" + k) for k in keys}
        state["positions_days"], state["max_profit_rate"] = self._position_days, self._max_profit_rate
        return state

    def __repr__(self):
        names = ("symbol", "pnl", "daily_pnl", "transaction_cost", "margin", "market_value",
                 "long_transaction_cost", "long_margin", "long_today_amount", "long_amount",
                 "long_cost_basis", "short_transaction_cost", "short_margin", "short_today_amount",
                 "short_amount", "short_cost_basis", "last_price", "datetime", "position_days",
                 "profit_rate", "draw_down", "markup")
        return "FuturesHolding({})".format({n: getattr(self, n) for n in names})


# ---------------------------------------------------------------- options

class OptionsFormulas(object):
    def __init__(self):
        self._order_book_id = self.order_book_id = OBID
        for field in LIST_FIELDS + ("_history_buy_holding_list", "_history_sell_holding_list"):
            setattr(self, field, [])
        for side in ("buy", "sell"):
            for field in ("_%s_avg_open_price", "_%s_transaction_cost", "_%s_realized_pnl_before_settle",
                          "_%s_realized_pnl", "_%s_avg_holding_price_before_settle", "_old_%s_pnl"):
                setattr(self, field % side, 0.0)
        self._is_settled = self._is_pre_before_trading = self._is_before_trading = False
        self._settle_price = self._last_price = NAN

    symbol = property(lambda h: h._order_book_id)
    type = property(lambda h: DEFAULT_ACCOUNT_TYPE.OPTION.name)
    option_type = property(lambda h: env().get_instrument(OBID).option_type)
    strike_price = property(lambda h: env().get_instrument(OBID).strike_price)
    contract_multiplier = property(lambda h: env().get_instrument(OBID).contract_multiplier)
    datetime = property(lambda h: env().calendar_dt)
    open_orders = property(lambda h: env().broker.get_open_orders(OBID))

    @property
    def last_price(self):
        source, instrument = env().data_source, env().get_instrument(OBID)
        if self._is_settled:
            if present(self._settle_price):
                return self._settle_price
            return source.get_settle_price(instrument, env().calendar_dt)
        if self._is_pre_before_trading or self._is_before_trading:
            prev = source.get_pre_trade_date(env().calendar_dt)
            stored = self._last_price if self._is_pre_before_trading else self._settle_price
            return stored if present(stored) else source.get_settle_price(instrument, prev)
        if present(self._last_price):
            return self._last_price
        return env().price_board.get_open_price(OBID)

    prev_settle_price = property(lambda h: env().data_source.get_pre_settle_price(
        env().get_instrument(OBID), env().calendar_dt))
    markup = property(lambda h: ratio(h.last_price - h.prev_settle_price, h.prev_settle_price))

    def side(self, side, name):
        return getattr(self, name % side)

    def quantity(self, s):
        return quantity_sum(self.side(s, "_%s_old_holding_list")) + quantity_sum(
            self.side(s, "_%s_today_holding_list"))

    def avg_holding(self, s):
        q = self.quantity(s)
        return 0 if q == 0 else ratio(ratio(self.holding_cost(s), self.contract_multiplier), q)

    def holding_cost(self, s):
        return value_sum(self.side(s, "_%s_old_holding_list") + self.side(s, "_%s_today_holding_list"))

    def realized(self, s):
        return self.side(s, "_%s_realized_pnl_before_settle" if self._is_settled else "_%s_realized_pnl")

    def avg_before_settle(self, s):
        if self._is_settled:
            return self.side(s, "_%s_avg_holding_price_before_settle")
        return self.avg_holding(s)

    def holding(self, s):
        avg = self.avg_before_settle(s)
        diff = self.last_price - avg if s == "buy" else avg - self.last_price
        return diff * self.quantity(s) * self.contract_multiplier

    def daily(self, s):
        return self.holding(s) + self.realized(s)

    def side_pnl(self, s):
        old = self.side(s, "_old_%s_pnl")
        return old if self._is_settled else old + self.daily(s)

    def closable(self, s):
        other = SIDE.SELL if s == "buy" else SIDE.BUY
        return self.quantity(s) - close_order_quantity(other, [POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_TODAY])

    transaction_cost = property(lambda h: h._buy_transaction_cost + h._sell_transaction_cost)
    margin = property(lambda h: h.holding_cost("buy") + h.holding_cost("sell"))
    pnl = property(lambda h: h.side_pnl("buy") + h.side_pnl("sell"))
    market_value = property(lambda h: (h.quantity("buy") - h.quantity("sell")) * h.last_price
                            * h.contract_multiplier)

    @property
    def realtime_daily_pnl(self):
        last, cm = self.last_price, self.contract_multiplier
        return ((last - self.avg_holding("buy")) * self.quantity("buy") * cm
                + (self.avg_holding("sell") - last) * self.quantity("sell") * cm
                + self._buy_realized_pnl + self._sell_realized_pnl)

    def _margin_of(self, quantity, price):
        return quantity * self.contract_multiplier * price

    def _cal_realized_pnl(self, cost_price, trade_price, side, consumed_quantity):
        diff = cost_price - trade_price if side == SIDE.BUY else trade_price - cost_price
        return diff * consumed_quantity * self.contract_multiplier

    def apply_trade(self, trade):
        q = trade.last_quantity
        per_contract = trade.commission / q
        s = "buy" if trade.side == SIDE.BUY else "sell"
        if trade.position_effect == POSITION_EFFECT.OPEN:
            held = self.quantity(s)
            setattr(self, "_%s_avg_open_price" % s, ratio(
                self.side(s, "_%s_avg_open_price") * held + q * trade.last_price, held + q))
            setattr(self, "_%s_transaction_cost" % s,
                    self.side(s, "_%s_transaction_cost") + trade.transaction_cost)
            self.side(s, "_%s_today_holding_list").insert(0, (trade.last_price, q))
            self.side(s, "_history_%s_holding_list").insert(
                0, (trade.last_price, q, env().trading_dt, per_contract))
            return -1 * self._margin_of(q, trade.last_price)
        closed = "sell" if s == "buy" else "buy"
        before = self.margin
        setattr(self, "_%s_transaction_cost" % closed,
                self.side(closed, "_%s_transaction_cost") + trade.transaction_cost)
        left, realized = trade.last_quantity, 0
        if self.side(closed, "_%s_old_holding_list"):
            left, pnl = take(self, "_%s_old_holding_list" % closed, left, trade, True)
            realized += pnl
        while left > 0 and self.side(closed, "_%s_today_holding_list"):
            left, pnl = take(self, "_%s_today_holding_list" % closed, left, trade, False)
            realized += pnl
        setattr(self, "_%s_realized_pnl" % closed, self.side(closed, "_%s_realized_pnl") + realized)
        return before - self.margin

    def update_last_price(self):
        price = env().price_board.get_open_price(OBID)
        if present(price):
            self._last_price = price

    def update_settle_price(self):
        price = env().data_source.get_settle_price(env().get_instrument(OBID), env().calendar_dt)
        if present(price):
            self._settle_price = price

    def record_holding_price(self):
        self._buy_avg_holding_price_before_settle = self.avg_holding("buy")
        self._sell_avg_holding_price_before_settle = self.avg_holding("sell")

    def apply_settlement(self):
        for s in ("buy", "sell"):
            setattr(self, "_%s_realized_pnl_before_settle" % s, self.side(s, "_%s_realized_pnl"))
        for s in ("buy", "sell"):
            setattr(self, "_old_%s_pnl" % s, self.side(s, "_old_%s_pnl") + self.daily(s))
        price = settle = env().feed_gateway.get_settle_price(OBID, env().calendar_dt)
        for fallback in (lambda: env().price_board.get_open_price(OBID), lambda: self._settle_price,
                         lambda: self.prev_settle_price):
            if not present(price):
                price = fallback()
        price = price if present(price) else settle
        self._buy_old_holding_list = [(price, self.quantity("buy"))]
        self._sell_old_holding_list = [(price, self.quantity("sell"))]
        self._buy_today_holding_list, self._sell_today_holding_list = [], []
        self._buy_realized_pnl = self._sell_realized_pnl = 0.0

    def output_json(self):
        markup = self.markup
        rows = []
        for s, direction in (("buy", "LONG"), ("sell", "SHORT")):
            rows.append({"symbol_ty": "CUSTOM", "asset_code": OBID, "profit_and_loss": self.side_pnl(s),
                         "avg_price": self.side(s, "_%s_avg_open_price"), "close_price": self.last_price,
                         "pos_amount": self.quantity(s),
                         "pos_value": self.quantity(s) * self.last_price * self.contract_multiplier,
                         "pos_type": "OPTION", "pos_direction": direction,
                         "margin": self.holding_cost(s), "markup": markup})
        return [row for row in rows if row["pos_amount"] != 0]

    def get_state(self):
        state = {"order_book_id": OBID, "last_price": self.last_price}
        for key in ("buy_old_holding_list", "sell_old_holding_list", "buy_today_holding_list",
                    "sell_today_holding_list", "buy_avg_open_price", "sell_avg_open_price",
                    "buy_transaction_cost", "sell_transaction_cost", "history_buy_holding_list",
                    "history_sell_holding_list", "is_settled", "is_pre_before_trading",
                    "is_before_trading", "buy_realized_pnl_before_settle",
                    "sell_realized_pnl_before_settle", "buy_realized_pnl", "sell_realized_pnl",
                    "buy_avg_holding_price_before_settle", "sell_avg_holding_price_before_settle",
                    "old_buy_pnl", "old_sell_pnl"):
            state[key] = getattr(self, "_" + key)
        return state


def _phases():
    """start_... and end_... of the three phase flags."""
    for flag in ("settlement", "pre_before_trading", "before_trading"):
        field = "_is_settled" if flag == "settlement" else "_is_" + flag
        for start in (True, False):
            setattr(OptionsFormulas, ("start_" if start else "end_") + flag,
                    lambda h, field=field, start=start: setattr(h, field, start))


_phases()


def _side_figures():
    """The options holding's per-side figures, named as the holding names them."""
    figures = {
        "%s_holding_list": lambda h, s: h.side(s, "_%s_old_holding_list") + h.side(s, "_%s_today_holding_list"),
        "_%s_holding_cost": OptionsFormulas.holding_cost,
        "%s_margin": OptionsFormulas.holding_cost,
        "%s_old_quantity": lambda h, s: quantity_sum(h.side(s, "_%s_old_holding_list")),
        "%s_today_quantity": lambda h, s: quantity_sum(h.side(s, "_%s_today_holding_list")),
        "%s_quantity": OptionsFormulas.quantity,
        "%s_close_order_quantity": lambda h, s: close_order_quantity(
            SIDE.BUY if s == "buy" else SIDE.SELL, [POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_TODAY]),
        "closable_%s_quantity": OptionsFormulas.closable,
        "%s_avg_holding_price": OptionsFormulas.avg_holding,
        "%s_realized_pnl": OptionsFormulas.realized,
        "%s_avg_holding_price_before_settle": OptionsFormulas.avg_before_settle,
        "%s_holding_pnl": OptionsFormulas.holding,
        "%s_daily_pnl": OptionsFormulas.daily,
        "%s_pnl": OptionsFormulas.side_pnl,
        "%s_avg_open_price": lambda h, s: h.side(s, "_%s_avg_open_price"),
        "%s_market_value": lambda h, s: h.quantity(s) * h.last_price * h.contract_multiplier,
    }
    for name, f in figures.items():
        for s in ("buy", "sell"):
            setattr(OptionsFormulas, name % s, property(lambda h, f=f, s=s: f(h, s)))


_side_figures()


# ---------------------------------------------------------------- comparing

def same(a, b):
    """Equal and of the same type all the way down; floats bit for bit."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def outcome(f):
    try:
        return "value", f()
    except Exception as exc:  # the same failure on both sides is the same outcome
        return "error", type(exc)


def check(native, formulas, names, step):
    for name in names:
        got = outcome(lambda: getattr(native, name))
        want = outcome(lambda: getattr(formulas, name))
        assert got[0] == want[0] and (same(got[1], want[1]) if got[0] == "value" else got[1] is want[1]), (
            "step %s: %s is %r, the formula gives %r" % (step, name, got[1], want[1]))
    for field in LIST_FIELDS:
        assert same(getattr(native, field), getattr(formulas, field)), (step, field)
    for method in ("output_json", "get_state"):
        got, want = outcome(getattr(native, method)), outcome(getattr(formulas, method))
        assert got[0] == want[0] and (same(got[1], want[1]) if got[0] == "value" else got[1] is want[1]), (
            step, method, got, want)


def both(native, formulas, step, action):
    """Runs `action` on both holdings: the same result, or the same error."""
    got, want = outcome(lambda: action(native)), outcome(lambda: action(formulas))
    assert got[0] == want[0], (step, got, want)
    assert same(got[1], want[1]) if got[0] == "value" else got[1] is want[1], (step, got, want)


# ---------------------------------------------------------------- scenarios

def numbers(kind, rng, base):
    """A quantity maker and a price maker for one mix of number types."""
    if kind == "ints and floats":
        return (lambda: rng.randint(1, 4)), (lambda: round(base * rng.uniform(0.9, 1.1), 4))
    if kind == "float quantities, int prices":
        return (lambda: float(rng.randint(1, 4))), (lambda: int(base) + rng.randint(-3, 3))
    if kind == "ints past 2**53 and 2**63":
        return (lambda: rng.choice([1, 2 ** 53 + 1, 2 ** 62, 2 ** 62 + 1, 2 ** 64 + 3])), (
            lambda: rng.choice([int(base) + 1, base * 1.01, 2 ** 60 + 7]))
    if kind == "fractions and non-finite prices":
        return (lambda: rng.choice([1, Fraction(3, 2), True])), (
            lambda: rng.choice([base, Fraction(int(base * 100) + 1, 100), NAN, float("inf"), 0, -0.0]))
    raise ValueError(kind)


def scenario(rng, quantity, price):
    """Steps shared by both holdings: (name, argument)."""
    sides = (SIDE.BUY, SIDE.SELL)
    effects = (ENGINE_EFFECT.OPEN, ENGINE_EFFECT.OPEN, ENGINE_EFFECT.CLOSE, ENGINE_EFFECT.CLOSE_TODAY,
               ENGINE_EFFECT.CLOSE_ONLY_TODAY, None)
    while True:
        r = rng.random()
        if r < 0.45:
            yield "fill", Trade(rng.choice(sides), rng.choice(effects), quantity(), price())
        elif r < 0.7:
            yield "prices", (price(), price(), price(), price())
        elif r < 0.8:
            yield "orders", [Order(rng.choice(sides), rng.choice(list(ENGINE_EFFECT)), quantity())
                             for _ in range(rng.randint(0, 3))]
        else:
            yield "day", rng.random()


CASES = [
    # (number mix, instrument type, contract multiplier, seed)
    ("ints and floats", "futures", 10, 1),
    ("ints and floats", "option", 10.0, 2),
    ("float quantities, int prices", "BondFuture", 300, 3),
    ("ints past 2**53 and 2**63", "futures", 2 ** 40, 4),
    ("fractions and non-finite prices", "futures", 5, 5),
]


def run(native, formulas, market, case, base, day, names):
    mix, _, _, seed = case
    rng = random.Random(seed)
    quantity, price = numbers(mix, rng, base)
    steps = scenario(rng, quantity, price)
    for step in range(150):
        name, arg = next(steps)
        if name == "fill":
            both(native, formulas, step, lambda h: h.apply_trade(arg))
        elif name == "prices":
            market.last, market.open, market.settle, market.pre_settle = arg
        elif name == "orders":
            market.orders = arg
        else:
            day(native, formulas, step, arg)
        check(native, formulas, names, step)


@pytest.mark.parametrize("case", CASES, ids=[" ".join(map(str, c[:3])) for c in CASES])
def test_futures_holding_against_formulas(market, case):
    m = market(case[2], case[1])

    def day(native, formulas, step, r):
        for method in (["apply_settlement"] if r < 0.4 else
                       ["init_position_state", "end_settlement"] if r < 0.8 else ["end_settlement"]):
            both(native, formulas, step, lambda h: getattr(h, method)())
        if r >= 0.8:
            both(native, formulas, step, repr)

    names = [n for n, v in vars(FuturesHolding).items() if isinstance(v, property)]
    run(FuturesHolding(OBID), FuturesFormulas(), m, case, 3000.0, day, names)


OPTION_DAY = ["end_settlement", "start_pre_before_trading", "end_pre_before_trading",
              "start_before_trading", "end_before_trading", "update_last_price", "update_last_price",
              "record_holding_price", "start_settlement", "update_settle_price", "apply_settlement"]


@pytest.mark.parametrize("case", CASES, ids=[" ".join(map(str, c[:3])) for c in CASES])
def test_options_holding_against_formulas(market, case):
    m = market(case[2], case[1])
    position = [0]

    def day(native, formulas, step, r):
        # the day's course in order; a fill or a price move may come between any two calls
        method = OPTION_DAY[position[0] % len(OPTION_DAY)]
        position[0] += 1
        both(native, formulas, step, lambda h: getattr(h, method)())

    names = [n for n, v in vars(OptionsHolding).items() if isinstance(v, property)]
    run(OptionsHolding(OBID), OptionsFormulas(), m, case, 0.2, day, names)
