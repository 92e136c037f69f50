from types import SimpleNamespace

import pytest

from costs_fixtures import env  # noqa: F401  (a fixture)
from ovquant.events import EVENT, Event
from quillon.mod.stock.account_model.baseline_account import BaselineAccount
from quillon.mod.stock.account_model.stock_account import Positions, StockAccount

NAN = float("nan")
BENCH = "000300.XSHG"


def bar_event(close, order_book_id=BENCH):
    return Event(EVENT.PRE_BAR, bar_dict={order_book_id: SimpleNamespace(close=close)})


def tick_event(last, order_book_id=BENCH):
    return Event(EVENT.TICK, tick=SimpleNamespace(order_book_id=order_book_id, last=last))


def holding(account):
    position = account._positions[BENCH]
    return position._quantity, position._avg_price, account._total_cash


@pytest.fixture
def account(env):
    acct = BaselineAccount(100000, Positions())
    acct.register_event()
    return acct


def test_construction(env):
    acct = BaselineAccount(total_cash=5000, positions=Positions(), dividend_receivable={"x": 1})
    assert isinstance(acct, StockAccount) and acct.benchmark == BENCH
    assert (acct._total_cash, acct._dividend_receivable) == (5000, {"x": 1})
    # Each account gets an empty set of its own; a given set is handed on.
    other = BaselineAccount(5000, Positions())
    assert acct._backward_trade_set == set() and acct._backward_trade_set is not other._backward_trade_set
    given = {"t1"}
    assert BaselineAccount(5000, Positions(), given)._backward_trade_set is given
    # The benchmark is read once, at construction.
    env.config.base.benchmark = "000905.XSHG"
    assert acct.benchmark == BENCH


def test_register_event_prepends_four_listeners(env):
    earlier = lambda event: None  # noqa: E731
    for key in (EVENT.SETTLEMENT, EVENT.PRE_BEFORE_TRADING, EVENT.PRE_BAR, EVENT.TICK, EVENT.BAR):
        env.event_bus.add_listener(key, earlier)
    acct = BaselineAccount(100000, Positions())
    assert acct.register_event() is None
    listeners = env.event_bus._listeners
    assert listeners[EVENT.SETTLEMENT] == [acct._on_settlement, earlier]
    assert listeners[EVENT.PRE_BEFORE_TRADING] == [acct._before_trading, earlier]
    assert listeners[EVENT.PRE_BAR] == [acct._on_bar, earlier]
    assert listeners[EVENT.TICK] == [acct._on_tick, earlier]
    assert listeners[EVENT.BAR] == [earlier]


@pytest.mark.parametrize("events, expected", [
    # first bar with a valid close buys whole units
    ([bar_event(30)], (3333, 30, 10)),
    ([bar_event(30.0)], (3333, 30.0, 10.0)),
    # whole units the cash pays for: 1,428.57 units' worth buys 1,428, never 1,429
    ([bar_event(70)], (1428, 70, 40)),
    # rejected closes leave the account waiting
    ([bar_event(NAN), bar_event(0), bar_event(None), bar_event(40)], (2500, 40, 0)),
    # ticks of other instruments and invalid last prices are skipped: the
    # foreign tick's price (40) would buy 2,500 units
    ([tick_event(40, "000001.XSHE"), tick_event(NAN), tick_event(30)], (3333, 30, 10)),
    # after the buy, nothing changes any more
    ([bar_event(30), bar_event(10), tick_event(10), bar_event(1)], (3333, 30, 10)),
    ([tick_event(40), bar_event(30), tick_event(10)], (2500, 40, 0)),
    # cash below the price: an empty position, cash kept, and no later buy
    ([bar_event(200000), bar_event(10), tick_event(10)], (0, 200000, 100000)),
])
def test_first_buy_through_the_bus(env, account, events, expected):
    for event in events:
        env.event_bus.publish_event(event)
    assert holding(account) == expected
    assert list(account._positions) == [BENCH] and type(account._positions[BENCH]._quantity) is int


def test_account_holding_anything_never_buys(env):
    positions = Positions()
    positions.get_or_create("000001.XSHE")._quantity = 100
    acct = BaselineAccount(100000, positions)
    acct.register_event()
    env.event_bus.publish_event(bar_event(30))
    env.event_bus.publish_event(tick_event(30))
    assert list(positions) == ["000001.XSHE"] and acct._total_cash == 100000


def test_failures_propagate(env, account):
    with pytest.raises(KeyError):
        account._on_bar(bar_event(30, "000001.XSHE"))
    with pytest.raises(AttributeError):
        account._on_tick(Event(EVENT.TICK, tick=SimpleNamespace(order_book_id=BENCH)))
    assert len(account._positions) == 0 and account._total_cash == 100000
