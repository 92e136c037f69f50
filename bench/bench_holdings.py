"""Hot paths of the holdings: fills (apply_trade) and per-bar reads of
market_value, pnl and margin after a last-price update, for the native holding
and for its peer, the same holding written in plain Python as one would write
it for the engine (properties over the same fields, each engine value asked
once per figure).

Run: PYTHONPATH=build/python /usr/bin/python3 bench/bench_holdings.py [--fills N] [--holdings N] [--bars N] [--kind NAME]
Prints microseconds per call (median of timed chunks) and a headline line per
measure; it never fails on time. Before anything is timed, a native and a
peer holding take the same fills and two days of bars and must agree on
every result and figure; where they do not, the script says where and exits
with 1.

Beside the peer it times the floor of a bar: a Python class whose properties
and methods make only the engine calls the native holding makes (checked by
counting them over two trading days) and compute nothing. The native time
per holding-bar is printed as a multiple of that floor.

Each holding kind registers a `Kind` in KINDS: how to build the native, the
peer and the floor holding, a fill maker, how to seed a holding for the bar
loop, what one bar does to a holding (options go through the day's trading
phases: pre-before-trading, before-trading, trading and settlement with its
roll), and the figures compared.
"""
import argparse
import collections
import datetime
import itertools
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


# ---------------------------------------------------------------- plain-Python peer

def _quantity(lots):
    return sum(quantity for _, quantity in lots)


class PyFuturesHolding(BasePosition):
    """The futures holding's fills and per-bar figures as one would write
    them in Python: the same fields, properties that ask the environment,
    each engine value asked once per figure."""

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
        return Environment.get_instance().get_instrument(self._order_book_id).contract_multiplier

    @property
    def long_amount(self):
        return _quantity(self._buy_old_holding_list) + _quantity(self._buy_today_holding_list)

    @property
    def short_amount(self):
        return _quantity(self._sell_old_holding_list) + _quantity(self._sell_today_holding_list)

    def _side_margin(self, old, today, direction):
        env = Environment.get_instance()
        multiplier = env.get_instrument(self._order_book_id).contract_multiplier
        rate = env.broker.get_margin_rate(self._order_book_id, direction)
        lots = itertools.chain(old, today)
        if self._is_settled:
            settle = self._settle_price
            return sum(settle * quantity * multiplier for _, quantity in lots) * rate
        return sum(price * quantity * multiplier for price, quantity in lots) * rate

    @property
    def long_margin(self):
        return self._side_margin(self._buy_old_holding_list, self._buy_today_holding_list, "long")

    @property
    def short_margin(self):
        return self._side_margin(self._sell_old_holding_list, self._sell_today_holding_list, "short")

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

    def apply_trade(self, trade):
        env = Environment.get_instance()
        quantity, price = trade.last_quantity, trade.last_price
        if self._position_days is None:
            self._position_days = env.calendar_dt
        buy = trade.side == SIDE.BUY
        if trade.position_effect == POSITION_EFFECT.OPEN:
            multiplier = env.feed_gateway.instruments(self._order_book_id).contract_multiplier
            if buy:
                held = self.long_amount
                self._buy_avg_open_price = (self._buy_avg_open_price * held + quantity * price) / (held + quantity)
                self._buy_transaction_cost += trade.transaction_cost
                self._buy_today_holding_list.insert(0, (price, quantity))
                rate = env.broker.get_margin_rate(self._order_book_id, "long")
            else:
                held = self.short_amount
                self._sell_avg_open_price = (self._sell_avg_open_price * held + quantity * price) / (held + quantity)
                self._sell_transaction_cost += trade.transaction_cost
                self._sell_today_holding_list.insert(0, (price, quantity))
                rate = env.broker.get_margin_rate(self._order_book_id, "short")
            return -1 * (quantity * multiplier * price) * rate
        old_margin = self.margin
        if buy:  # a buy closes short lots
            self._sell_transaction_cost += trade.transaction_cost
            delta = self._close(trade, "_sell_old_holding_list", self._sell_today_holding_list, True)
            self._sell_realized_pnl += delta
        else:
            self._buy_transaction_cost += trade.transaction_cost
            delta = self._close(trade, "_buy_old_holding_list", self._buy_today_holding_list, False)
            self._buy_realized_pnl += delta
        return old_margin - self.margin + delta

    def _close(self, trade, old_name, today, buy):
        """Today's lots first, oldest first, then the carried lot (futures
        close today's holdings first)."""
        instrument = Environment.get_instance().get_instrument(self._order_book_id)
        if instrument.type not in (INSTRUMENT_TYPE.FUTURES.value, INSTRUMENT_TYPE.BOND_FUTURES.value):
            raise NotImplementedError("the benchmark trades futures only")
        multiplier = instrument.contract_multiplier
        trade_price, left, delta = trade.last_price, trade.last_quantity, 0
        while today and left > 0:
            price, quantity = today.pop()
            if quantity > left:
                today.append((price, quantity - left))
                consumed, left = left, 0
            else:
                consumed = quantity
                left -= consumed
            delta += ((price - trade_price) if buy else (trade_price - price)) * consumed * multiplier
        old = getattr(self, old_name)
        if old and left >= 0:
            price, quantity = old.pop()
            if quantity > left:
                consumed = left
                setattr(self, old_name, old + [(price, quantity - left)])
            else:
                consumed = quantity
            delta += ((price - trade_price) if buy else (trade_price - price)) * consumed * multiplier
        return delta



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


def _cost(old, today, multiplier):
    return sum(price * quantity * multiplier for price, quantity in itertools.chain(old, today))


def _avg_holding_price(old, today, multiplier):
    quantity = _quantity(old) + _quantity(today)
    if quantity == 0:
        return 0
    return _cost(old, today, multiplier) / multiplier / quantity


class PyOptionsHolding(OptionsPhases):
    """The options holding's fills, phases and per-bar figures as one would
    write them in Python: the same fields, the last price and the multiplier
    asked once per figure."""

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
        if self._is_settled:
            if self._settle_price == self._settle_price:
                return self._settle_price
            return env.data_source.get_settle_price(env.get_instrument(self._order_book_id), env.calendar_dt)
        if self._is_pre_before_trading or self._is_before_trading:
            stored = self._last_price if self._is_pre_before_trading else self._settle_price
            if stored == stored:
                return stored
            prev = env.data_source.get_pre_trade_date(env.calendar_dt)
            return env.data_source.get_settle_price(env.get_instrument(self._order_book_id), prev)
        if self._last_price == self._last_price:
            return self._last_price
        return env.price_board.get_open_price(self._order_book_id)

    @property
    def buy_quantity(self):
        return _quantity(self._buy_old_holding_list) + _quantity(self._buy_today_holding_list)

    @property
    def sell_quantity(self):
        return _quantity(self._sell_old_holding_list) + _quantity(self._sell_today_holding_list)

    @property
    def margin(self):
        multiplier = self.contract_multiplier
        return (_cost(self._buy_old_holding_list, self._buy_today_holding_list, multiplier)
                + _cost(self._sell_old_holding_list, self._sell_today_holding_list, multiplier))

    def _daily_pnls(self, last, multiplier):
        """Today's pnl of the buy side and of the sell side."""
        if self._is_settled:
            buy_avg = self._buy_avg_holding_price_before_settle
            sell_avg = self._sell_avg_holding_price_before_settle
            buy_realized = self._buy_realized_pnl_before_settle
            sell_realized = self._sell_realized_pnl_before_settle
        else:
            buy_avg = _avg_holding_price(self._buy_old_holding_list, self._buy_today_holding_list, multiplier)
            sell_avg = _avg_holding_price(self._sell_old_holding_list, self._sell_today_holding_list,
                                          multiplier)
            buy_realized, sell_realized = self._buy_realized_pnl, self._sell_realized_pnl
        return ((last - buy_avg) * self.buy_quantity * multiplier + buy_realized,
                (sell_avg - last) * self.sell_quantity * multiplier + sell_realized)

    @property
    def pnl(self):
        if self._is_settled:
            return self._old_buy_pnl + self._old_sell_pnl
        buy, sell = self._daily_pnls(self.last_price, self.contract_multiplier)
        return (self._old_buy_pnl + buy) + (self._old_sell_pnl + sell)

    @property
    def market_value(self):
        return (self.buy_quantity - self.sell_quantity) * self.last_price * self.contract_multiplier

    def apply_trade(self, trade):
        env = Environment.get_instance()
        quantity, price = trade.last_quantity, trade.last_price
        per_contract = trade.commission / quantity
        buy = trade.side == SIDE.BUY
        if trade.position_effect == POSITION_EFFECT.OPEN:
            lot, entry = (price, quantity), (price, quantity, env.trading_dt, per_contract)
            if buy:
                held = self.buy_quantity
                self._buy_avg_open_price = (self._buy_avg_open_price * held + quantity * price) / (held + quantity)
                self._buy_transaction_cost += trade.transaction_cost
                self._buy_today_holding_list.insert(0, lot)
                self._history_buy_holding_list.insert(0, entry)
            else:
                held = self.sell_quantity
                self._sell_avg_open_price = (self._sell_avg_open_price * held + quantity * price) / (held + quantity)
                self._sell_transaction_cost += trade.transaction_cost
                self._sell_today_holding_list.insert(0, lot)
                self._history_sell_holding_list.insert(0, entry)
            return -1 * (quantity * self.contract_multiplier * price)
        before = self.margin
        if buy:  # a buy closes short lots
            self._sell_transaction_cost += trade.transaction_cost
            self._sell_realized_pnl += self._close(trade, "_sell_old_holding_list",
                                                   self._sell_today_holding_list, True)
        else:
            self._buy_transaction_cost += trade.transaction_cost
            self._buy_realized_pnl += self._close(trade, "_buy_old_holding_list",
                                                  self._buy_today_holding_list, False)
        return before - self.margin

    def _close(self, trade, old_name, today, buy):
        """The last carried lot once, then today's lots oldest first."""
        multiplier = self.contract_multiplier
        trade_price, left, realized = trade.last_price, trade.last_quantity, 0
        old = getattr(self, old_name)
        if old:
            price, quantity = old.pop()
            if quantity > left:
                consumed = left
                setattr(self, old_name, old + [(price, quantity - left)])
            else:
                consumed = quantity
            left -= consumed
            realized += ((price - trade_price) if buy else (trade_price - price)) * consumed * multiplier
        while left > 0 and today:
            price, quantity = today.pop()
            if quantity > left:
                today.append((price, quantity - left))
                consumed, left = left, 0
            else:
                consumed = quantity
                left -= consumed
            realized += ((price - trade_price) if buy else (trade_price - price)) * consumed * multiplier
        return realized

    def record_holding_price(self):
        multiplier = self.contract_multiplier
        self._buy_avg_holding_price_before_settle = _avg_holding_price(
            self._buy_old_holding_list, self._buy_today_holding_list, multiplier)
        self._sell_avg_holding_price_before_settle = _avg_holding_price(
            self._sell_old_holding_list, self._sell_today_holding_list, multiplier)

    def apply_settlement(self):
        self._buy_realized_pnl_before_settle = self._buy_realized_pnl
        self._sell_realized_pnl_before_settle = self._sell_realized_pnl
        buy, sell = self._daily_pnls(self.last_price, self.contract_multiplier)
        self._old_buy_pnl += buy
        self._old_sell_pnl += sell
        env = Environment.get_instance()
        settle = env.feed_gateway.get_settle_price(self._order_book_id, env.calendar_dt)
        self._buy_old_holding_list = [(settle, self.buy_quantity)]
        self._sell_old_holding_list = [(settle, self.sell_quantity)]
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
    def __init__(self, name, prefix, native, peer, floor, fills, seed, bar, price, figures, records):
        self.name, self.prefix, self.native, self.peer = name, prefix, native, peer
        self.floor, self.fills, self.seed, self.bar, self.price = floor, fills, seed, bar, price
        # compared after every step; `records` (growing lists) after the fills
        self.figures, self.records = figures, records


def _native_futures():
    from quillon.mod.stock.position_model.futures_holding import FuturesHolding
    return FuturesHolding


def _native_options():
    from quillon.mod.stock.position_model.options_holding import OptionsHolding
    return OptionsHolding


LOTS = ("_buy_old_holding_list", "_sell_old_holding_list", "_buy_today_holding_list",
        "_sell_today_holding_list")
SIDE_FIELDS = ("_buy_avg_open_price", "_sell_avg_open_price", "_buy_realized_pnl", "_sell_realized_pnl",
               "_buy_transaction_cost", "_sell_transaction_cost")

KINDS = [
    Kind("futures", "BENCH", _native_futures, PyFuturesHolding, FloorFuturesHolding,
         futures_fills, futures_seed, futures_bar, lambda bar: 3000.0 + (bar % 97) - 48.0,
         LOTS + SIDE_FIELDS + ("long_amount", "short_amount", "margin", "pnl", "market_value"), ()),
    Kind("options", "OPT", _native_options, PyOptionsHolding, FloorOptionsHolding,
         options_fills, options_seed, options_bar, lambda bar: 0.2 + (bar % 50) * 0.001,
         LOTS + SIDE_FIELDS + ("_old_buy_pnl", "_old_sell_pnl", "buy_quantity", "sell_quantity",
                               "margin", "pnl", "market_value"),
         ("_history_buy_holding_list", "_history_sell_holding_list")),
]


# ---------------------------------------------------------------- agreement

def agree(a, b):
    """Equal numbers (floats to 1e-9 relative), and sequences of them."""
    if isinstance(a, (list, tuple)) or isinstance(b, (list, tuple)):
        return (type(a) is type(b) and len(a) == len(b)
                and all(agree(x, y) for x, y in zip(a, b)))
    if isinstance(a, float) or isinstance(b, float):
        return abs(a - b) <= 1e-9 * max(1.0, abs(a), abs(b))
    return a == b


def disagreement(names, native, peer, what):
    """The first of the figures `names` on which the holdings differ, or None."""
    for name in names:
        a, b = getattr(native, name), getattr(peer, name)
        if not agree(a, b):
            return "%s: %s is %r natively and %r in the peer" % (what, name, a, b)
    return None


def check(kind, native, fills, env):
    """Before any timing: the same fills, then two days of bars, given to a
    native and a peer holding; every result and, after each step, every
    figure must agree. The first difference, or None."""
    order_book_id = kind.prefix + "0"
    ours, theirs = native(order_book_id), kind.peer(order_book_id)
    for i, fill in enumerate(fills):
        a, b = ours.apply_trade(fill), theirs.apply_trade(fill)
        if not agree(a, b):
            return "fill %d: apply_trade gave %r natively and %r in the peer" % (i, a, b)
        found = disagreement(kind.figures, ours, theirs, "after fill %d" % i)
        if found:
            return found
    found = disagreement(kind.records, ours, theirs, "after the fills")
    if found:
        return found
    ours, theirs = native(order_book_id), kind.peer(order_book_id)
    kind.seed(ours)
    kind.seed(theirs)
    prices = env.price_board.prices
    for bar in range(2 * BARS_PER_DAY):
        price = kind.price(bar)
        a, b = kind.bar(ours, bar, price, prices), kind.bar(theirs, bar, price, prices)
        if not agree(a, b):
            return "bar %d: %r natively and %r in the peer" % (bar, a, b)
        found = disagreement(kind.figures, ours, theirs, "after bar %d" % bar)
        if found:
            return found
    return None


# ---------------------------------------------------------------- timing

# Times come from the median of timed chunks, and the native and peer
# holdings take turns chunk by chunk, so that other work on the machine
# weighs on both alike.

def bench_fills(classes, fills, order_book_id, chunk=250):
    """Seconds per apply_trade of each class."""
    applies = [cls(order_book_id).apply_trade for cls in classes]
    times = [[] for _ in classes]
    for at in range(0, len(fills), chunk):
        part = fills[at:at + chunk]
        for k, apply in enumerate(applies):
            start = time.perf_counter()
            for fill in part:
                apply(fill)
            times[k].append((time.perf_counter() - start) / len(part))
    return [statistics.median(t) for t in times]


def bench_bars(classes, kind, holdings, bars, env):
    """Seconds per holding-bar of each class; the floor is not seeded (it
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
    for bar in range(bars):
        price = kind.price(bar)
        for k, hs in enumerate(books):
            start = time.perf_counter()
            for h in hs:
                step(h, bar, price, prices)
            times[k].append((time.perf_counter() - start) / holdings)
    return [statistics.median(t) for t in times]


PEER = "plain Python holding"


def headline(what, ours, peer):
    print("headline: %s | ours %.2f us | %s %.2f us | x%.1f" % (what, ours * 1e6, PEER, peer * 1e6, peer / ours))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fills", type=int, default=10000)
    parser.add_argument("--holdings", type=int, default=100)
    parser.add_argument("--bars", type=int, default=10000)
    parser.add_argument("--kind", choices=[k.name for k in KINDS], action="append",
                        help="only this holding kind (may repeat); all by default")
    args = parser.parse_args(argv)

    failed = False
    for kind in KINDS:
        if args.kind and kind.name not in args.kind:
            continue
        native = kind.native()
        same_calls = engine_calls(native, kind, True) == engine_calls(kind.floor, kind, False)
        env = make_env(max(args.holdings, 1))
        env.price_board.prices[kind.prefix + "0"] = kind.price(0)
        fills = kind.fills(args.fills)
        print("%s holding (%d fills; %d holdings x %d bars)" % (kind.name, len(fills), args.holdings, args.bars))
        differs = check(kind, native, fills, env)
        if differs:
            print("  the peer disagrees, nothing timed: " + differs)
            failed = True
            continue
        nf, pf = bench_fills((native, kind.peer), fills, kind.prefix + "0")
        nb, pb, fb = bench_bars((native, kind.peer, kind.floor), kind, args.holdings, args.bars, env)
        print("  apply_trade            native %8.2f us   python %8.2f us   x%.1f" % (nf * 1e6, pf * 1e6, pf / nf))
        print("  bar (price + 3 reads)  native %8.2f us   python %8.2f us   x%.1f" % (nb * 1e6, pb * 1e6, pb / nb))
        print("  per holding-bar        native %8.2f us   floor  %8.2f us   x%.2f of the floor%s"
              % (nb * 1e6, fb * 1e6, nb / fb, "" if same_calls else "  [ENGINE CALLS DIFFER]"))
        headline("%s holding, a fill (apply_trade)" % kind.name, nf, pf)
        headline("%s holding, a bar (price, market value, pnl, margin)" % kind.name, nb, pb)
    Environment._env = None
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
