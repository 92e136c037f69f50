"""Fakes of what a futures holding asks of the engine: fills, open orders and a
running environment with its price board, broker, data source and facade."""
import datetime as dt

from ovquant.const import POSITION_EFFECT, SIDE
from ovquant.environment import Environment
from quillon.mod.stock.model import Instrument

NAN = float("nan")
OBID = "IF2401"
CALENDAR_DT = dt.datetime(2024, 1, 15, 14, 0)


class Trade(object):
    """A fill with exactly the attributes the holding reads."""
    __slots__ = ("last_quantity", "last_price", "side", "position_effect", "transaction_cost")

    def __init__(self, side, effect, quantity, price, cost=5.0):
        self.side = side
        self.position_effect = effect
        self.last_quantity = quantity
        self.last_price = price
        self.transaction_cost = cost


class Order(object):
    """An open order with exactly the attributes the holding reads."""
    __slots__ = ("side", "offset_flag", "unfilled_quantity")

    def __init__(self, side, offset_flag, unfilled_quantity):
        self.side = side
        self.offset_flag = offset_flag
        self.unfilled_quantity = unfilled_quantity


def buy(effect, quantity, price, cost=5.0):
    return Trade(SIDE.BUY, getattr(POSITION_EFFECT, effect), quantity, price, cost)


def sell(effect, quantity, price, cost=5.0):
    return Trade(SIDE.SELL, getattr(POSITION_EFFECT, effect), quantity, price, cost)


class PriceBoard(object):
    def __init__(self):
        self.prices = {}

    def get_last_price(self, order_book_id):
        return self.prices.get(order_book_id, NAN)


class Broker(object):
    def __init__(self, long_rate, short_rate):
        self.rates = {"long": long_rate, "short": short_rate}
        self.orders = []

    def get_margin_rate(self, order_book_id, direction):
        return self.rates[direction]

    def get_open_orders(self, order_book_id):
        return list(self.orders)


class DataSource(object):
    """Settlement prices by date; NaN where the day has no bar."""

    def __init__(self):
        self.settle = {}
        self.pre_settle = {}

    def get_settle_price(self, instrument, date):
        return self.settle.get(date.date(), NAN)

    def get_pre_settle_price(self, instrument, trade_date):
        return self.pre_settle.get(trade_date.date(), NAN)


class FeedGateway(object):
    def __init__(self, env):
        self._env = env

    def instruments(self, order_book_id):
        return self._env.instruments[order_book_id]


def make_env(multiplier=10, margin_rate=0.25, type="futures", order_book_id=OBID):
    """A fresh running environment with one contract."""
    env = Environment()
    env.instruments = {order_book_id: Instrument(
        order_book_id=order_book_id, type=type, contract_multiplier=multiplier,
        underlying_symbol="IF")}
    env.price_board = PriceBoard()
    env.broker = Broker(margin_rate, margin_rate)
    env.data_source = DataSource()
    env.feed_gateway = FeedGateway(env)
    env.calendar_dt = CALENDAR_DT
    env.trading_dt = CALENDAR_DT
    return env
