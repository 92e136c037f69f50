"""Per-fill cost of the order and trade records: create a trade, apply it to
its order, persist and restore both. Prints microseconds per step."""
import datetime
import time

from ovquant.const import POSITION_EFFECT, SIDE
from ovquant.environment import Environment
from quillon.mod.stock.order import LimitOrder, Order
from quillon.mod.stock.trade import Trade

N = 20000


def per_call(label, fn, n=N):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    print("%-28s %8.2f us" % (label, (time.perf_counter() - start) / n * 1e6))


def main():
    env = Environment()
    env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 3, 9, 31)
    order = Order.__from_create__("IF2401", N * 10, SIDE.BUY, LimitOrder(4000), POSITION_EFFECT.OPEN)
    trade = Trade.__from_create__(order.order_id, 4000.0, 1, SIDE.BUY, POSITION_EFFECT.OPEN, "IF2401", 1.0, 0.5)
    per_call("Order.__from_create__", lambda: Order.__from_create__("IF2401", 10, SIDE.BUY, None, None))
    per_call("Trade.__from_create__",
             lambda: Trade.__from_create__(1, 4000.0, 1, SIDE.BUY, POSITION_EFFECT.OPEN, "IF2401"))
    per_call("Order.fill", lambda: order.fill(trade))
    order_state, trade_state = order.get_state(), trade.get_state()
    per_call("Order.set_state (fresh)", lambda: Order().set_state(order_state))
    per_call("Trade.set_state (fresh)", lambda: Trade().set_state(trade_state))


if __name__ == "__main__":
    main()
