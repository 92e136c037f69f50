"""Hot paths of the holdings: fills (apply_trade) and per-bar reads of
market_value, pnl and margin after a last-price update, for the native holding
and for a plain-Python reference of the same logic written here.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/bench_holdings.py [--fills N] [--holdings N] [--bars N] [--kind NAME]
Prints calls per second (median of timed chunks); it never fails on time.

Beside the reference it times the floor of a bar: a Python class whose
properties and methods make only the engine calls the native holding makes
(checked by counting them over two trading days) and compute nothing. The
native time per holding-bar is printed as a multiple of that floor.

Each holding kind registers a `Kind` in KINDS: how to build the native, the
reference and the floor holding, a fill maker, how to seed a holding for the
bar loop, and what one bar does to a holding (options go through the day's
trading phases: pre-before-trading, before-trading, trading and settlement
with its roll).
"""
import argparse
import collections
import datetime
import random
import statistics
import sys
import time

from ovquant.const import POSITION_EFFECT, SIDE
from ovquant.environment import Environment
from ovquant.model.base_position import BasePosition
from quillon.mod.stock.model import INSTRUMENT_TYPE, Instrument
from quillon.mod.stock.utils import update_invalid_nan

NAN = float("nan")
OPTION_MULTIPLIER = 10000
BARS_PER_DAY = 240


# ---------------------------------------------------------------- minimal environment

class PriceBoard(object):
    def __init__(self):
        self.prices = {}

    def get_last_price(self, order_book_id):
        return self.prices.get(order_book_id, NAN)

    def get_open_price(self, order_book_id):
        return self.prices.get(order_book_id, NAN)


class Broker(object):
    def get_margin_rate(self, order_book_id, direction):
        return 0.12

    def get_open_orders(self, order_book_id):
        return []


class DataSource(object):
    settle = 0.21

    def get_pre_trade_date(self, dt):
        return dt - datetime.timedelta(days=1)

    def get_settle_price(self, instrument, date):
        return self.settle

    def get_pre_settle_price(self, instrument, date):
        return 0.2


class FeedGateway(object):
    def __init__(self, instruments):
        self._instruments = instruments

    def instruments(self, order_book_id):
        return self._instruments[order_book_id]

    def get_settle_price(self, order_book_id, date):
        return DataSource.settle


def make_env(count):
    env = Environment()
    env.instruments = {}
    for i in range(count):
        o = "BENCH%d" % i
        env.instruments[o] = Instrument(order_book_id=o, type="futures", contract_multiplier=10)
        o = "OPT%d" % i
        env.instruments[o] = Instrument(order_book_id=o, type="option",
                                        contract_multiplier=OPTION_MULTIPLIER,
                                        expiry_date=datetime.datetime(2030, 1, 1))
    env.price_board = PriceBoard()
    env.broker = Broker()
    env.data_source = DataSource()
    env.feed_gateway = FeedGateway(env.instruments)
    env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 15, 14, 0)
    return env


class Fill(object):
    __slots__ = ("side", "position_effect", "last_quantity", "last_price", "commission",
                 "transaction_cost")

    def __init__(self, side, effect, quantity, price):
        self.side, self.position_effect = side, effect
        self.last_quantity, self.last_price = quantity, price
        self.commission, self.transaction_cost = 1.2, 1.5


# ---------------------------------------------------------------- plain-Python reference

class PyFuturesHolding(BasePosition):
    """The futures holding's fill and per-bar logic, written in Python."""

    def __init__(self, order_book_id):
        super(PyFuturesHolding, self).__init__(order_book_id)
        self._buy_old_holding_list, self._sell_old_holding_list = [], []
        self._buy_today_holding_list, self._sell_today_holding_list = [], []
        self._buy_transaction_cost = self._sell_transaction_cost = 0.0
        self._buy_realized_pnl = self._sell_realized_pnl = 0.0
        self._buy_avg_open_price = self._sell_avg_open_price = 0.0
        self._settle_price = 0.0
        self._is_settled = False
        self._position_days = None

    @property
    def contract_multiplier(self):
        return Environment.get_instance().get_instrument(self.order_book_id).contract_multiplier

    @property
    def long_margin_rate(self):
        return Environment.get_instance().broker.get_margin_rate(self.order_book_id, "long")

    @property
    def short_margin_rate(self):
        return Environment.get_instance().broker.get_margin_rate(self.order_book_id, "short")

    @staticmethod
    def _sum(lots):
        total = 0
        for price, quantity in lots:
            total += quantity
        return total

    @property
    def long_amount(self):
        return self._sum(self._buy_old_holding_list) + self._sum(self._buy_today_holding_list)

    @property
    def short_amount(self):
        return self._sum(self._sell_old_holding_list) + self._sum(self._sell_today_holding_list)

    def _cost(self, lots):
        total = 0
        for price, quantity in lots:
            total += price * quantity * self.contract_multiplier
        return total

    def _margin(self, lots, rate):
        if self._is_settled:
            total = 0
            for price, quantity in lots:
                total += self._settle_price * quantity * self.contract_multiplier
            return total * rate
        return self._cost(lots) * rate

    @property
    def long_margin(self):
        return self._margin(self._buy_old_holding_list + self._buy_today_holding_list,
                            self.long_margin_rate)

    @property
    def short_margin(self):
        return self._margin(self._sell_old_holding_list + self._sell_today_holding_list,
                            self.short_margin_rate)

    @property
    def margin(self):
        return self.long_margin + self.short_margin

    @property
    @update_invalid_nan
    def last_price(self):
        if self._is_settled:
            return self._settle_price
        return Environment.get_instance().price_board.get_last_price(self._order_book_id)

    @property
    @update_invalid_nan
    def buy_pnl(self):
        return (self.last_price - self._buy_avg_open_price) * self.long_amount * self.contract_multiplier

    @property
    @update_invalid_nan
    def sell_pnl(self):
        return (self._sell_avg_open_price - self.last_price) * self.short_amount * self.contract_multiplier

    @property
    def pnl(self):
        return self.buy_pnl + self.sell_pnl

    @property
    @update_invalid_nan
    def market_value(self):
        return (self.long_amount - self.short_amount) * self.last_price * self.contract_multiplier

    def _margin_of(self, quantity, price):
        instrument = Environment.get_instance().feed_gateway.instruments(self.order_book_id)
        return quantity * instrument.contract_multiplier * price

    def _cal_realized_pnl(self, cost_price, trade_price, side, consumed_quantity):
        if side == SIDE.BUY:
            return (cost_price - trade_price) * consumed_quantity * self.contract_multiplier
        return (trade_price - cost_price) * consumed_quantity * self.contract_multiplier

    def _close_today_first(self, trade):
        if trade.side == SIDE.BUY:
            today, old_name = self._sell_today_holding_list, "_sell_old_holding_list"
        else:
            today, old_name = self._buy_today_holding_list, "_buy_old_holding_list"
        left, delta = trade.last_quantity, 0
        while today and left > 0:
            price, quantity = today.pop()
            if quantity > left:
                consumed = left
                today.append((price, quantity - left))
                left = 0
            else:
                consumed = quantity
                left -= consumed
            delta += self._cal_realized_pnl(price, trade.last_price, trade.side, consumed)
        old = getattr(self, old_name)
        if old and left >= 0:
            price, quantity = old.pop()
            if quantity > left:
                consumed = left
                setattr(self, old_name, [(price, quantity - left)])
            else:
                consumed = quantity
            left -= consumed
            delta += self._cal_realized_pnl(price, trade.last_price, trade.side, consumed)
        return delta

    def _close_holding(self, trade):
        instrument = Environment.get_instance().get_instrument(self._order_book_id)
        if instrument.type in (INSTRUMENT_TYPE.FUTURES.value, INSTRUMENT_TYPE.BOND_FUTURES.value):
            return self._close_today_first(trade)
        raise NotImplementedError("the benchmark trades futures only")

    def apply_trade(self, trade):
        quantity = trade.last_quantity
        if self._position_days is None:
            self._position_days = Environment.get_instance().calendar_dt
        if trade.side == SIDE.BUY:
            if trade.position_effect == POSITION_EFFECT.OPEN:
                held = self.long_amount
                self._buy_avg_open_price = ((self._buy_avg_open_price * held + quantity * trade.last_price)
                                            / (held + quantity))
                self._buy_transaction_cost += trade.transaction_cost
                self._buy_today_holding_list.insert(0, (trade.last_price, quantity))
                return -1 * self._margin_of(quantity, trade.last_price) * self.long_margin_rate
            old_margin = self.margin
            self._sell_transaction_cost += trade.transaction_cost
            delta = self._close_holding(trade)
            self._sell_realized_pnl += delta
            return old_margin - self.margin + delta
        if trade.position_effect == POSITION_EFFECT.OPEN:
            held = self.short_amount
            self._sell_avg_open_price = ((self._sell_avg_open_price * held + quantity * trade.last_price)
                                         / (held + quantity))
            self._sell_transaction_cost += trade.transaction_cost
            self._sell_today_holding_list.insert(0, (trade.last_price, quantity))
            return -1 * self._margin_of(quantity, trade.last_price) * self.short_margin_rate
        old_margin = self.margin
        self._buy_transaction_cost += trade.transaction_cost
        delta = self._close_holding(trade)
        self._buy_realized_pnl += delta
        return old_margin - self.margin + delta

    def init_position_state(self):
        self._buy_old_holding_list = [(self._settle_price, self.long_amount)]
        self._sell_old_holding_list = [(self._settle_price, self.short_amount)]
        self._buy_today_holding_list, self._sell_today_holding_list = [], []


class OptionsPhases(BasePosition):
    """What the plain options holdings share: the phase flags, the stored
    last and settle prices and the two calls that store them."""

    def __init__(self, order_book_id):
        super(OptionsPhases, self).__init__(order_book_id)
        self._is_settled = self._is_pre_before_trading = self._is_before_trading = False
        self._last_price = self._settle_price = self.NaN

    def update_last_price(self):
        price = Environment.get_instance().price_board.get_open_price(self._order_book_id)
        if price == price:
            self._last_price = price

    def update_settle_price(self):
        env = Environment.get_instance()
        price = env.data_source.get_settle_price(env.get_instrument(self._order_book_id),
                                                 env.calendar_dt)
        if price == price:
            self._settle_price = price

    def start_pre_before_trading(self):
        self._is_pre_before_trading = True

    def end_pre_before_trading(self):
        self._is_pre_before_trading = False

    def start_before_trading(self):
        self._is_before_trading = True

    def end_before_trading(self):
        self._is_before_trading = False

    def start_settlement(self):
        self._is_settled = True

    def end_settlement(self):
        self._is_settled = False


class PyOptionsHolding(OptionsPhases):
    """The options holding's fill, phase and per-bar logic, written in Python."""

    def __init__(self, order_book_id):
        super(PyOptionsHolding, self).__init__(order_book_id)
        self._buy_old_holding_list, self._sell_old_holding_list = [], []
        self._buy_today_holding_list, self._sell_today_holding_list = [], []
        self._buy_avg_open_price = self._sell_avg_open_price = 0.0
        self._buy_transaction_cost = self._sell_transaction_cost = 0.0
        self._history_buy_holding_list, self._history_sell_holding_list = [], []
        self._buy_realized_pnl_before_settle = self._sell_realized_pnl_before_settle = 0.0
        self._buy_realized_pnl = self._sell_realized_pnl = 0.0
        self._buy_avg_holding_price_before_settle = self._sell_avg_holding_price_before_settle = 0.0
        self._old_buy_pnl = self._old_sell_pnl = 0.0

    @property
    def contract_multiplier(self):
        return Environment.get_instance().get_instrument(self._order_book_id).contract_multiplier

    @property
    def last_price(self):
        env = Environment.get_instance()
        instrument = env.get_instrument(self._order_book_id)
        if self._is_settled:
            if self._settle_price == self._settle_price:
                return self._settle_price
            return env.data_source.get_settle_price(instrument, env.calendar_dt)
        if self._is_pre_before_trading:
            prev = env.data_source.get_pre_trade_date(env.calendar_dt)
            if self._last_price == self._last_price:
                return self._last_price
            return env.data_source.get_settle_price(instrument, prev)
        if self._is_before_trading:
            prev = env.data_source.get_pre_trade_date(env.calendar_dt)
            if self._settle_price == self._settle_price:
                return self._settle_price
            return env.data_source.get_settle_price(instrument, prev)
        if self._last_price == self._last_price:
            return self._last_price
        return env.price_board.get_open_price(self._order_book_id)

    @property
    def buy_holding_list(self):
        return self._buy_old_holding_list + self._buy_today_holding_list

    @property
    def sell_holding_list(self):
        return self._sell_old_holding_list + self._sell_today_holding_list

    @property
    def _buy_holding_cost(self):
        return sum(p * q * self.contract_multiplier for p, q in self.buy_holding_list)

    @property
    def _sell_holding_cost(self):
        return sum(p * q * self.contract_multiplier for p, q in self.sell_holding_list)

    @property
    def margin(self):
        return self._buy_holding_cost + self._sell_holding_cost

    @property
    def buy_quantity(self):
        return (sum(q for p, q in self._buy_old_holding_list)
                + sum(q for p, q in self._buy_today_holding_list))

    @property
    def sell_quantity(self):
        return (sum(q for p, q in self._sell_old_holding_list)
                + sum(q for p, q in self._sell_today_holding_list))

    @property
    def buy_avg_holding_price(self):
        if self.buy_quantity == 0:
            return 0
        return self._buy_holding_cost / self.contract_multiplier / self.buy_quantity

    @property
    def sell_avg_holding_price(self):
        if self.sell_quantity == 0:
            return 0
        return self._sell_holding_cost / self.contract_multiplier / self.sell_quantity

    @property
    def buy_daily_pnl(self):
        avg = (self._buy_avg_holding_price_before_settle if self._is_settled
               else self.buy_avg_holding_price)
        realized = self._buy_realized_pnl_before_settle if self._is_settled else self._buy_realized_pnl
        return (self.last_price - avg) * self.buy_quantity * self.contract_multiplier + realized

    @property
    def sell_daily_pnl(self):
        avg = (self._sell_avg_holding_price_before_settle if self._is_settled
               else self.sell_avg_holding_price)
        realized = (self._sell_realized_pnl_before_settle if self._is_settled
                    else self._sell_realized_pnl)
        return (avg - self.last_price) * self.sell_quantity * self.contract_multiplier + realized

    @property
    def buy_pnl(self):
        if self._is_settled:
            return self._old_buy_pnl
        return self._old_buy_pnl + self.buy_daily_pnl

    @property
    def sell_pnl(self):
        if self._is_settled:
            return self._old_sell_pnl
        return self._old_sell_pnl + self.sell_daily_pnl

    @property
    def pnl(self):
        return self.buy_pnl + self.sell_pnl

    @property
    def market_value(self):
        return (self.buy_quantity - self.sell_quantity) * self.last_price * self.contract_multiplier

    def apply_trade(self, trade):
        env = Environment.get_instance()
        q = trade.last_quantity
        u = trade.commission / q
        side = "buy" if trade.side == SIDE.BUY else "sell"
        if trade.position_effect == POSITION_EFFECT.OPEN:
            held = getattr(self, side + "_quantity")
            avg = getattr(self, "_%s_avg_open_price" % side)
            setattr(self, "_%s_avg_open_price" % side, (avg * held + q * trade.last_price) / (held + q))
            setattr(self, "_%s_transaction_cost" % side,
                    getattr(self, "_%s_transaction_cost" % side) + trade.transaction_cost)
            getattr(self, "_%s_today_holding_list" % side).insert(0, (trade.last_price, q))
            getattr(self, "_history_%s_holding_list" % side).insert(
                0, (trade.last_price, q, env.trading_dt, u))
            return -1 * (q * self.contract_multiplier * trade.last_price)
        closed = "sell" if side == "buy" else "buy"
        before = self.margin
        setattr(self, "_%s_transaction_cost" % closed,
                getattr(self, "_%s_transaction_cost" % closed) + trade.transaction_cost)
        realized = self._close_holding(trade, closed, side == "buy")
        setattr(self, "_%s_realized_pnl" % closed, getattr(self, "_%s_realized_pnl" % closed) + realized)
        return before - self.margin

    def _close_holding(self, trade, closed, buy):
        left, realized = trade.last_quantity, 0
        sign = -1 if buy else 1
        old = getattr(self, "_%s_old_holding_list" % closed)
        if old:
            price, qty = old.pop()
            if qty > left:
                piece = left
                setattr(self, "_%s_old_holding_list" % closed, old + [(price, qty - left)])
            else:
                piece = qty
            left -= piece
            realized += sign * (trade.last_price - price) * piece * self.contract_multiplier
        today = getattr(self, "_%s_today_holding_list" % closed)
        while left > 0 and today:
            price, qty = today.pop()
            if qty > left:
                piece = left
                today.append((price, qty - left))
            else:
                piece = qty
            left -= piece
            realized += sign * (trade.last_price - price) * piece * self.contract_multiplier
        return realized

    def record_holding_price(self):
        self._buy_avg_holding_price_before_settle = self.buy_avg_holding_price
        self._sell_avg_holding_price_before_settle = self.sell_avg_holding_price

    def apply_settlement(self):
        self._buy_realized_pnl_before_settle = self._buy_realized_pnl
        self._sell_realized_pnl_before_settle = self._sell_realized_pnl
        self._old_buy_pnl += self.buy_daily_pnl
        self._old_sell_pnl += self.sell_daily_pnl
        env = Environment.get_instance()
        s = env.feed_gateway.get_settle_price(self._order_book_id, env.calendar_dt)
        self._buy_old_holding_list = [(s, self.buy_quantity)]
        self._sell_old_holding_list = [(s, self.sell_quantity)]
        self._buy_today_holding_list, self._sell_today_holding_list = [], []
        self._buy_realized_pnl = self._sell_realized_pnl = 0.0


# ---------------------------------------------------------------- floor of a bar

class FloorFuturesHolding(BasePosition):
    """The engine calls of one futures bar, and nothing else: the guarded
    market value goes through update_invalid_nan as the native one does."""

    @property
    @update_invalid_nan
    def market_value(self):
        env = Environment.get_instance()
        price = env.price_board.get_last_price(self._order_book_id)
        env.get_instrument(self._order_book_id).contract_multiplier
        return price

    @property
    def pnl(self):
        env = Environment.get_instance()
        price = env.price_board.get_last_price(self._order_book_id)
        env.get_instrument(self._order_book_id).contract_multiplier
        return price

    @property
    def margin(self):
        env = Environment.get_instance()
        env.get_instrument(self._order_book_id).contract_multiplier
        broker = env.broker
        broker.get_margin_rate(self._order_book_id, "long")
        return broker.get_margin_rate(self._order_book_id, "short")


class FloorOptionsHolding(OptionsPhases):
    """The engine calls of one options bar in each phase of the day, with the
    flag tests that decide which calls those are, and nothing else."""

    def _instrument_at_last_price(self, env):
        """The instrument, after the calls the phase's price rule makes."""
        instrument = env.get_instrument(self._order_book_id)
        if self._is_settled:
            if self._settle_price != self._settle_price:
                env.data_source.get_settle_price(instrument, env.calendar_dt)
        elif self._is_pre_before_trading or self._is_before_trading:
            prev = env.data_source.get_pre_trade_date(env.calendar_dt)
            stored = self._last_price if self._is_pre_before_trading else self._settle_price
            if stored != stored:
                env.data_source.get_settle_price(instrument, prev)
        elif self._last_price != self._last_price:
            env.price_board.get_open_price(self._order_book_id)
        return instrument

    @property
    def market_value(self):
        env = Environment.get_instance()
        return self._instrument_at_last_price(env).contract_multiplier

    @property
    def pnl(self):
        if self._is_settled:  # settled pnl is the stored pnl of finished days
            return 0
        env = Environment.get_instance()
        return self._instrument_at_last_price(env).contract_multiplier

    @property
    def margin(self):
        return Environment.get_instance().get_instrument(self._order_book_id).contract_multiplier

    def record_holding_price(self):
        Environment.get_instance().get_instrument(self._order_book_id).contract_multiplier

    def apply_settlement(self):
        env = Environment.get_instance()
        self._instrument_at_last_price(env).contract_multiplier
        env.feed_gateway.get_settle_price(self._order_book_id, env.calendar_dt)


def engine_calls(cls, kind, seeded, days=2):
    """Every engine call one holding makes over `days` days of bars, counted
    on an environment of its own."""
    env = make_env(1)
    calls = collections.Counter()

    def counting(name, f):
        def call(*args):
            calls[name] += 1
            return f(*args)
        return call

    for part in (env.price_board, env.broker, env.data_source, env.feed_gateway):
        for name in dir(type(part)):
            method = getattr(part, name)
            if not name.startswith("_") and callable(method):
                setattr(part, name, counting(type(part).__name__ + "." + name, method))
    env.get_instrument = counting("get_instrument", env.get_instrument)
    get_instance = Environment.__dict__["get_instance"]
    Environment.get_instance = classmethod(counting("get_instance", lambda cls: env))
    try:
        holding = cls(kind.prefix + "0")
        if seeded:
            kind.seed(holding)
        for bar in range(days * BARS_PER_DAY):
            kind.bar(holding, bar, kind.price(bar), env.price_board.prices)
    finally:
        Environment.get_instance = get_instance
    return calls


# ---------------------------------------------------------------- scenarios

def random_fills(count, price, spread, seed=7):
    """Opens and closes of both sides around `price`; a side closes when it
    holds, and always once it holds more than 8, so the lot lists stay short."""
    rng = random.Random(seed)
    held = {"long": 0, "short": 0}
    fills = []
    for _ in range(count):
        side_name = rng.choice(("long", "short"))
        quantity = rng.randint(1, 3)
        closing = held[side_name] > 8 or (held[side_name] > 0 and rng.random() < 0.5)
        if closing:
            quantity = min(quantity, held[side_name])
            held[side_name] -= quantity
            side = SIDE.SELL if side_name == "long" else SIDE.BUY
            effect = POSITION_EFFECT.CLOSE
        else:
            held[side_name] += quantity
            side = SIDE.BUY if side_name == "long" else SIDE.SELL
            effect = POSITION_EFFECT.OPEN
        fills.append(Fill(side, effect, quantity, price + rng.uniform(-spread, spread)))
    return fills


def futures_fills(count):
    return random_fills(count, 3000.0, 50.0)


def futures_seed(holding):
    """Yesterday's carried lots and a few of today's on both sides."""
    holding._buy_old_holding_list = [(3000.0, 4)]
    holding._sell_old_holding_list = [(3000.0, 2)]
    holding._buy_today_holding_list = [(3010.0, 1), (3005.0, 2)]
    holding._sell_today_holding_list = [(2995.0, 1)]
    holding._buy_avg_open_price, holding._sell_avg_open_price = 3002.0, 2998.0


def futures_bar(holding, bar, price, prices):
    prices[holding._order_book_id] = price
    return holding.market_value + holding.pnl + holding.margin


def options_fills(count):
    return random_fills(count, 0.2, 0.05)


def options_seed(holding):
    holding._buy_old_holding_list = [(0.2, 2)]
    holding._buy_today_holding_list = [(0.22, 1)]
    holding._sell_today_holding_list = [(0.25, 1)]
    holding._buy_avg_open_price, holding._sell_avg_open_price = 0.207, 0.25


def options_bar(holding, bar, price, prices):
    """One bar of the day's course: the first two bars are the pre-before-
    trading and before-trading phases, the last one settles and rolls."""
    prices[holding._order_book_id] = price
    k = bar % BARS_PER_DAY
    if k == 0:
        holding.end_settlement()
        holding.start_pre_before_trading()
    elif k == 1:
        holding.end_pre_before_trading()
        holding.start_before_trading()
    elif k == BARS_PER_DAY - 1:
        holding.record_holding_price()
        holding.start_settlement()
        holding.update_settle_price()
    else:
        if k == 2:
            holding.end_before_trading()
        holding.update_last_price()
    check = holding.market_value + holding.pnl + holding.margin
    if k == BARS_PER_DAY - 1:
        holding.apply_settlement()
    return check


class Kind(object):
    def __init__(self, name, prefix, native, reference, floor, fills, seed, bar, price):
        self.name, self.prefix, self.native, self.reference = name, prefix, native, reference
        self.floor, self.fills, self.seed, self.bar, self.price = floor, fills, seed, bar, price


def _native_futures():
    from quillon.mod.stock.position_model.futures_holding import FuturesHolding
    return FuturesHolding


def _native_options():
    from quillon.mod.stock.position_model.options_holding import OptionsHolding
    return OptionsHolding


KINDS = [
    Kind("futures", "BENCH", _native_futures, lambda: PyFuturesHolding, FloorFuturesHolding,
         futures_fills, futures_seed, futures_bar, lambda bar: 3000.0 + (bar % 97) - 48.0),
    Kind("options", "OPT", _native_options, lambda: PyOptionsHolding, FloorOptionsHolding,
         options_fills, options_seed, options_bar, lambda bar: 0.2 + (bar % 50) * 0.001),
]


# Rates come from the median of timed chunks, and the native and reference
# holdings take turns chunk by chunk, so that other work on the machine
# weighs on both alike.

def bench_fills(classes, fills, order_book_id, chunk=250):
    applies = [cls(order_book_id).apply_trade for cls in classes]
    times = [[] for _ in classes]
    totals = [0.0 for _ in classes]
    for at in range(0, len(fills), chunk):
        part = fills[at:at + chunk]
        for k, apply in enumerate(applies):
            total = 0.0
            start = time.perf_counter()
            for fill in part:
                total += apply(fill)
            times[k].append((time.perf_counter() - start) / len(part))
            totals[k] += total
    return [1.0 / statistics.median(t) for t in times], totals


def bench_bars(classes, kind, holdings, bars, env):
    """Holding-bars per second of each class; the floor is not seeded (it
    keeps no lots)."""
    books = []
    for cls in classes:
        hs = []
        for i in range(holdings):
            h = cls("%s%d" % (kind.prefix, i))
            if cls is not kind.floor:
                kind.seed(h)
            hs.append(h)
        books.append(hs)
    prices = env.price_board.prices
    step = kind.bar
    times = [[] for _ in classes]
    checks = [0.0 for _ in classes]
    for bar in range(bars):
        price = kind.price(bar)
        for k, hs in enumerate(books):
            check = 0.0
            start = time.perf_counter()
            for h in hs:
                check += step(h, bar, price, prices)
            times[k].append(time.perf_counter() - start)
            checks[k] += check
    return [holdings / statistics.median(t) for t in times], checks


def agree(a, b):
    return abs(a - b) <= 1e-9 * max(1.0, abs(a), abs(b))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fills", type=int, default=10000)
    parser.add_argument("--holdings", type=int, default=100)
    parser.add_argument("--bars", type=int, default=10000)
    parser.add_argument("--kind", choices=[k.name for k in KINDS], action="append",
                        help="only this holding kind (may repeat); all by default")
    args = parser.parse_args(argv)

    for kind in KINDS:
        if args.kind and kind.name not in args.kind:
            continue
        native = kind.native()
        same_calls = engine_calls(native, kind, True) == engine_calls(kind.floor, kind, False)
        env = make_env(max(args.holdings, 1))
        env.price_board.prices[kind.prefix + "0"] = kind.price(0)
        fills = kind.fills(args.fills)
        (nf, pf), fill_sums = bench_fills((native, kind.reference()), fills, kind.prefix + "0")
        (nb, pb, fb), bar_sums = bench_bars((native, kind.reference(), kind.floor), kind,
                                            args.holdings, args.bars, env)
        same = agree(*fill_sums) and agree(*bar_sums[:2])
        print("%s holding (%d fills; %d holdings x %d bars)%s" % (
            kind.name, len(fills), args.holdings, args.bars, "" if same else "  [RESULTS DIFFER]"))
        print("  apply_trade            native %12.0f calls/s   python %12.0f calls/s   x%.1f"
              % (nf, pf, nf / pf))
        print("  bar (price + 3 reads)  native %12.0f calls/s   python %12.0f calls/s   x%.1f"
              % (nb, pb, nb / pb))
        print("  per holding-bar        native %9.2f us      floor  %9.2f us         x%.2f of the floor%s"
              % (1e6 / nb, 1e6 / fb, fb / nb, "" if same_calls else "  [ENGINE CALLS DIFFER]"))
    Environment._env = None
    return 0


if __name__ == "__main__":
    sys.exit(main())
