"""Per-fill cost of the order and trade records (create a trade, apply it to
its order, restore an order from its state mapping) against the records a
Python developer would write instead: plain classes with `__slots__` doing
the same bookkeeping. Like ours, they are made bare (every field None) and
then filled in, and draw their ids from the engine's `id_gen` sequence kept
on the class. Both are checked to end in the same figures. Prints
microseconds per step.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/bench_records.py
"""
import datetime
import sys
import time

from ovquant.const import ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE
from ovquant.environment import Environment
from ovquant.utils import id_gen
from quillon.mod.stock.order import LimitOrder, Order
from quillon.mod.stock.trade import Trade

N = 20000


# ---------------------------------------------------------------- the plain Python records

class PyTrade(object):
    __slots__ = ("_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax",
                 "_trade_id", "_close_today_amount", "_side", "_position_effect", "_order_book_id",
                 "_frozen_price")

    def __init__(self):
        self._calendar_dt = self._trading_dt = self._price = self._amount = self._order_id = None
        self._commission = self._tax = self._trade_id = self._close_today_amount = self._side = None
        self._position_effect = self._order_book_id = self._frozen_price = None

    @classmethod
    def trade_id_gen(cls):
        try:
            return next(cls._trade_id_gen)
        except Exception:
            cls._trade_id_gen = id_gen()
            return next(cls._trade_id_gen)

    @classmethod
    def create(cls, order_id, price, amount, side, position_effect, order_book_id, commission=0.0, tax=0.0,
               trade_id=None, close_today_amount=0, frozen_price=0):
        env = Environment.get_instance()
        t = cls()
        t._calendar_dt, t._trading_dt = env.calendar_dt, env.trading_dt
        t._price, t._amount, t._order_id = price, amount, order_id
        t._commission, t._tax = commission, tax
        t._trade_id = trade_id if trade_id is not None else cls.trade_id_gen()
        t._close_today_amount, t._frozen_price = close_today_amount, frozen_price
        t._side, t._position_effect, t._order_book_id = side, position_effect, order_book_id
        return t

    # What an order reads of a fill, as properties like the engine's records.
    trading_datetime = property(lambda self: self._trading_dt)
    last_price = property(lambda self: self._price)
    last_quantity = property(lambda self: self._amount)
    commission = property(lambda self: self._commission)
    tax = property(lambda self: self._tax)


class PyOrder(object):
    __slots__ = ("_order_id", "_secondary_order_id", "_calendar_dt", "_trading_dt", "_quantity",
                 "_order_book_id", "_side", "_position_effect", "_message", "_filled_quantity", "_status",
                 "_frozen_price", "_type", "_avg_price", "_transaction_cost")
    FIELDS = ("order_id", "secondary_order_id", "calendar_dt", "trading_dt", "quantity", "order_book_id",
              "side", "position_effect", "message", "filled_quantity", "status", "frozen_price", "type",
              "avg_price", "transaction_cost")

    def __init__(self):
        self._order_id = self._secondary_order_id = self._calendar_dt = self._trading_dt = None
        self._quantity = self._order_book_id = self._side = self._position_effect = self._message = None
        self._filled_quantity = self._status = self._frozen_price = self._type = None
        self._avg_price = self._transaction_cost = None

    @classmethod
    def order_id_gen(cls):
        try:
            return next(cls._order_id_gen)
        except Exception:
            cls._order_id_gen = id_gen()
            return next(cls._order_id_gen)

    @classmethod
    def create(cls, order_book_id, quantity, side, style, position_effect):
        env = Environment.get_instance()
        o = cls()
        o._order_id = o.order_id_gen()
        o._calendar_dt, o._trading_dt = env.calendar_dt, env.trading_dt
        o._quantity, o._order_book_id, o._side, o._position_effect = quantity, order_book_id, side, position_effect
        o._message, o._filled_quantity, o._status = "", 0, ORDER_STATUS.PENDING_NEW
        limit = isinstance(style, LimitOrder)
        o._frozen_price = style.get_limit_price() if limit else 0.0
        o._type = ORDER_TYPE.LIMIT if limit else ORDER_TYPE.MARKET
        o._avg_price, o._transaction_cost = 0, 0
        return o

    def fill(self, trade):
        self._trading_dt = trade.trading_datetime
        q = trade.last_quantity
        assert self._filled_quantity + q <= self._quantity
        n = self._filled_quantity + q
        self._avg_price = (self._avg_price * self._filled_quantity + trade.last_price * q) / n
        self._transaction_cost += trade.commission + trade.tax
        self._filled_quantity = n
        if self._quantity == n:
            self._status = ORDER_STATUS.FILLED

    ENUMS = {"side": SIDE, "status": ORDER_STATUS, "type": ORDER_TYPE, "position_effect": POSITION_EFFECT}

    def get_state(self):
        d = {name: getattr(self, "_" + name) for name in self.FIELDS}
        for name in self.ENUMS:
            if d[name] is not None:
                d[name] = d[name].name
        return d

    def set_state(self, d):
        for name in self.FIELDS:
            if name == "secondary_order_id" and name not in d:
                continue
            value = d[name]
            enum = self.ENUMS.get(name)
            setattr(self, "_" + name, enum.__members__[value] if enum is not None and value is not None else value)
        return self


# ---------------------------------------------------------------- timing

def per_call(fn, n=N):
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - start) / n)
    return best


def report(what, ours, peer_name, peer):
    print("%-34s ours %8.2f us   %s %8.2f us   x%.1f" % (what, ours * 1e6, peer_name, peer * 1e6, peer / ours))
    print("headline: %s | ours %.2f us | %s %.2f us | x%.1f" % (what, ours * 1e6, peer_name, peer * 1e6, peer / ours))


def main():
    env = Environment()
    env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 3, 9, 31)
    peer_name = "Python __slots__ class"

    # The two agree on a few fills first.
    order = Order.__from_create__("IF2401", 10, SIDE.BUY, LimitOrder(4000), POSITION_EFFECT.OPEN)
    py_order = PyOrder.create("IF2401", 10, SIDE.BUY, LimitOrder(4000), POSITION_EFFECT.OPEN)
    for price, amount, fee in [(4000.0, 3, 1.5), (4001.5, 2, 0.25), (3999.0, 5, 2.0)]:
        order.fill(Trade.__from_create__(order.order_id, price, amount, SIDE.BUY, POSITION_EFFECT.OPEN, "IF2401",
                                         fee, 0.5))
        py_order.fill(PyTrade.create(py_order._order_id, price, amount, SIDE.BUY, POSITION_EFFECT.OPEN, "IF2401",
                                     fee, 0.5))
    ours_figures = (order.filled_quantity, order.avg_price, order.transaction_cost, order.status,
                    order.get_state()["trading_dt"])
    peer_figures = (py_order._filled_quantity, py_order._avg_price, py_order._transaction_cost, py_order._status,
                    py_order._trading_dt)
    if ours_figures != peer_figures:
        print("DIFFER", ours_figures, peer_figures)
        return 1

    ours = per_call(lambda: Trade.__from_create__(1, 4000.0, 1, SIDE.BUY, POSITION_EFFECT.OPEN, "IF2401"))
    peer = per_call(lambda: PyTrade.create(1, 4000.0, 1, SIDE.BUY, POSITION_EFFECT.OPEN, "IF2401"))
    report("create a trade", ours, peer_name, peer)

    big = Order.__from_create__("IF2401", N * 10, SIDE.BUY, LimitOrder(4000), POSITION_EFFECT.OPEN)
    py_big = PyOrder.create("IF2401", N * 10, SIDE.BUY, LimitOrder(4000), POSITION_EFFECT.OPEN)
    trade = Trade.__from_create__(big.order_id, 4000.0, 1, SIDE.BUY, POSITION_EFFECT.OPEN, "IF2401", 1.0, 0.5)
    py_trade = PyTrade.create(py_big._order_id, 4000.0, 1, SIDE.BUY, POSITION_EFFECT.OPEN, "IF2401", 1.0, 0.5)
    ours = per_call(lambda: big.fill(trade), N // 2)
    peer = per_call(lambda: py_big.fill(py_trade), N // 2)
    report("fill an order", ours, peer_name, peer)

    order_state, py_state = order.get_state(), py_order.get_state()
    ours = per_call(lambda: Order().set_state(order_state))
    peer = per_call(lambda: PyOrder().set_state(py_state))
    report("restore an order from its state", ours, peer_name, peer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
