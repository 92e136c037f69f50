import datetime
import itertools

import pytest

from ovquant.const import ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE
from ovquant.utils.repr import properties
from quillon.mod.stock import order as order_mod
from quillon.mod.stock.order import LimitOrder, MarketOrder, Order, OrderStyle, cal_style
from quillon.mod.stock.trade import Trade

from records_fixtures import CALENDAR_DT, TRADING_DT, engine, user_warnings  # noqa: F401

FILL_DT = datetime.datetime(2024, 1, 3, 9, 31)


def make_order(style=None, quantity=200, side=SIDE.BUY, effect=POSITION_EFFECT.OPEN):
    return Order.__from_create__("IF2401", quantity, side, style, effect)


def make_trade(engine, quantity, price, commission=0.0, tax=0.0):
    engine.trading_dt = FILL_DT
    trade = Trade.__from_create__(1, price, quantity, SIDE.BUY, POSITION_EFFECT.OPEN, "IF2401",
                                  commission, tax)
    engine.trading_dt = TRADING_DT
    return trade


@pytest.mark.parametrize("style, order_type, frozen, limit", [
    (MarketOrder(), ORDER_TYPE.MARKET, 0.0, 0),
    (None, ORDER_TYPE.MARKET, 0.0, 0),
    ("not a style", ORDER_TYPE.MARKET, 0.0, 0),
    (LimitOrder(10), ORDER_TYPE.LIMIT, 10.0, 10.0),
])
def test_create(engine, style, order_type, frozen, limit):
    order = make_order(style)
    assert order.type is order_type and order.status is ORDER_STATUS.PENDING_NEW
    assert order.frozen_price == frozen and type(order.frozen_price) is float
    assert order.limit_price == limit and type(order.limit_price) is type(limit)
    assert (order.created, order.datetime) == (CALENDAR_DT, TRADING_DT)
    assert (order.symbol, order.order_book_id, order.amount, order.quantity) == ("IF2401", "IF2401", 200, 200)
    assert order.side is SIDE.BUY and order.order_type is SIDE.BUY
    assert order.offset_flag is POSITION_EFFECT.OPEN and not hasattr(order, "position_effect")
    assert (order.message, order.filled_quantity, order.unfilled_quantity, order.secondary_order_id) == ("", 0, 200, None)
    assert order.avg_price == 0 and order.transaction_cost == 0


def test_set_frozen_price(engine):
    limit, market = make_order(LimitOrder(10)), make_order(MarketOrder())
    limit.set_frozen_price(9.5)
    market.set_frozen_price(9.5)
    assert (limit.frozen_price, limit.limit_price) == (9.5, 9.5)
    assert (market.frozen_price, market.limit_price) == (9.5, 0)


def test_fills_average_cost_and_status(engine):
    order = make_order(quantity=200)
    order.fill(make_trade(engine, 100, 10.0, commission=5.0, tax=1.0))
    assert order.status is ORDER_STATUS.PENDING_NEW
    assert (order.filled_quantity, order.unfilled_quantity, order.avg_price) == (100, 100, 10.0)
    assert order.datetime == FILL_DT and order.created == CALENDAR_DT
    order.fill(make_trade(engine, 100, 11.0, commission=5.0, tax=0.0))
    assert order.avg_price == 10.5 and order.transaction_cost == 11.0
    assert (order.filled_quantity, order.unfilled_quantity) == (200, 0)
    assert order.status is ORDER_STATUS.FILLED


@pytest.mark.parametrize("filled_before, fill", [(0, 150), (60, 41)])
def test_over_fill_is_refused_and_changes_nothing(engine, filled_before, fill):
    order = make_order(quantity=100)
    if filled_before:
        order.fill(make_trade(engine, filled_before, 10.0))
    before = order.get_state()
    with pytest.raises(AssertionError) as info:
        order.fill(make_trade(engine, fill, 12.0, commission=1.0))
    assert info.value.args == ()
    assert order.get_state() == before


def test_over_fill_is_refused_under_optimised_interpreter(run_python):
    proc = run_python(
        "from ovquant.environment import Environment\n"
        "from ovquant.const import SIDE\n"
        "from quillon.mod.stock.order import Order\n"
        "from quillon.mod.stock.trade import Trade\n"
        "Environment()\n"
        "o = Order.__from_create__('X', 100, SIDE.BUY, None, None)\n"
        "t = Trade.__from_create__(1, 10.0, 150, SIDE.BUY, None, 'X')\n"
        "try:\n"
        "    o.fill(t)\n"
        "except AssertionError:\n"
        "    print('refused', o.filled_quantity)\n",
        env={"PYTHONOPTIMIZE": "2"})
    assert proc.stdout.strip() == "refused 0"


def test_exact_and_zero_fills(engine):
    order = make_order(quantity=100)
    order.fill(make_trade(engine, 0, 10.0))  # nothing filled yet: no division by zero
    assert (order.avg_price, order.filled_quantity) == (0, 0)
    order.fill(make_trade(engine, 40, 10.0))
    order.fill(make_trade(engine, 0, 99.0, commission=1.0))
    assert (order.avg_price, order.filled_quantity, order.transaction_cost) == (10.0, 40, 1.0)
    order.fill(make_trade(engine, 60, 10.0))
    assert order.status is ORDER_STATUS.FILLED and order.unfilled_quantity == 0


NON_FINAL = ["PENDING_NEW", "ACTIVE", "PENDING_CANCEL"]
FINAL = ["FILLED", "REJECTED", "CANCELLED"]

# operation -> (status after it on a non-final order, message, warnings written)
OPERATIONS = {
    "active": (lambda o: o.active(), "ACTIVE", "", []),
    "set_pending_cancel": (lambda o: o.set_pending_cancel(), "PENDING_CANCEL", "", []),
    "mark_rejected": (lambda o: o.mark_rejected("资金不足"), "REJECTED", "资金不足", ["资金不足"]),
    "mark_cancelled": (lambda o: o.mark_cancelled("撤单"), "CANCELLED", "撤单", ["撤单"]),
    "mark_cancelled_quiet": (lambda o: o.mark_cancelled("撤单", user_warn=False), "CANCELLED", "撤单", []),
}


@pytest.mark.parametrize("start, op", list(itertools.product(NON_FINAL + FINAL, OPERATIONS)))
def test_status_machine(engine, user_warnings, start, op):
    order = make_order()
    order.set_state(dict(order.get_state(), status=start))
    assert order.is_final() is (start in FINAL)
    assert order.is_active() is (start == "ACTIVE")
    action, new_status, message, warned = OPERATIONS[op]
    action(order)
    if start in FINAL and op != "active":
        new_status, message, warned = start, "", []
    assert order.status is ORDER_STATUS[new_status]
    assert order.message == message
    assert [text for _, text in user_warnings] == warned


def test_bare_order_is_final_and_has_text_form():
    order = Order()
    assert order.is_final() is True and order.is_active() is False
    assert repr(order).startswith("Order({'order_id': None, 'symbol': None,")
    with pytest.raises(AttributeError):
        order.get_state()


class Tag(str):
    pass


@pytest.mark.parametrize("given, text", [(12345, "12345"), (Tag("ex-9"), "ex-9")])
def test_secondary_order_id_is_text(engine, given, text):
    order = make_order()
    order.set_secondary_order_id(given)
    assert order.secondary_order_id == text and type(order.secondary_order_id) is str


@pytest.mark.parametrize("effect", [POSITION_EFFECT.CLOSE_TODAY, None])
def test_state_round_trip(engine, effect):
    order = make_order(LimitOrder(4000), side=SIDE.SELL, effect=effect)
    order.set_secondary_order_id("ex-7")
    order.fill(make_trade(engine, 50, 4001.0, commission=2.5))
    state = order.get_state()
    assert list(state) == ["order_id", "secondary_order_id", "calendar_dt", "trading_dt", "order_book_id",
                           "quantity", "side", "position_effect", "message", "filled_quantity", "status",
                           "frozen_price", "type", "transaction_cost", "avg_price"]
    assert state["side"] == "SELL" and state["status"] == "PENDING_NEW" and state["type"] == "LIMIT"
    assert state["position_effect"] == (effect.name if effect else None)
    restored = Order()
    restored.set_state(state)
    assert restored.get_state() == state
    assert restored.side is SIDE.SELL and restored.type is ORDER_TYPE.LIMIT
    assert restored.status is ORDER_STATUS.PENDING_NEW and restored.offset_flag is effect
    assert properties(restored) == properties(order) == order.__simple_object__()
    assert repr(restored) == repr(order)


def test_set_state_without_secondary_id_keeps_field(engine):
    state = make_order().get_state()
    del state["secondary_order_id"]
    fresh = Order()
    fresh.set_state(state)
    assert fresh.secondary_order_id is None
    fresh.set_secondary_order_id("keep")
    fresh.set_state(state)
    assert fresh.secondary_order_id == "keep"


@pytest.mark.parametrize("change, error_key", [
    ({"drop": "quantity"}, "quantity"),
    ({"side": "UP"}, "UP"),
    ({"status": "DONE"}, "DONE"),
    ({"position_effect": "OPEN_TODAY"}, "OPEN_TODAY"),
])
def test_set_state_errors_change_nothing(engine, change, error_key):
    state = make_order().get_state()
    if "drop" in change:
        del state[change.pop("drop")]
    state.update(change)
    order = make_order(quantity=300)
    before = order.get_state()
    with pytest.raises(KeyError) as info:
        order.set_state(state)
    assert info.value.args == (error_key,)
    assert order.get_state() == before


def test_set_state_without_status_changes_nothing(engine):
    order = make_order(quantity=300)
    before = order.get_state()
    state = dict(make_order().get_state(), order_id=-1, quantity=1)
    del state["status"]
    with pytest.raises(KeyError):
        order.set_state(state)
    assert order.get_state() == before


def test_cancel_with_a_flag_without_truth_value_changes_nothing(engine, user_warnings):
    np = pytest.importorskip("numpy")
    order = make_order()
    with pytest.raises(ValueError):
        order.mark_cancelled("撤单", user_warn=np.array([True, False]))
    assert order.status is ORDER_STATUS.PENDING_NEW and order.message == ""
    assert user_warnings == []


@pytest.mark.parametrize("side, shown", [(SIDE.SELL, "SHORT"), (SIDE.BUY, "LONG"), (None, "LONG")])
def test_repr(engine, side, shown):
    order = make_order(LimitOrder(10), side=side, effect=POSITION_EFFECT.CLOSE)
    expected = {
        "order_id": order.order_id, "symbol": "IF2401", "created": CALENDAR_DT, "order_type": shown,
        "limit_price": 10.0, "amount": 200, "filled_amount": 0, "type": ORDER_TYPE.LIMIT,
        "transaction_cost": 0, "avg_price": 0, "status": ORDER_STATUS.PENDING_NEW, "datetime": TRADING_DT,
        "offset_flag": "CLOSE",
    }
    assert repr(order) == "Order({})".format(expected)


def test_id_sequence_is_shared_and_renewed(engine, monkeypatch):
    monkeypatch.delattr(Order, "_order_id_gen", raising=False)
    monkeypatch.setattr(order_mod, "id_gen", lambda: iter([100, 101]))
    first, second = make_order(), make_order()
    assert (first.order_id, second.order_id) == (100, 101)
    assert Order.order_id_gen() == 100  # exhausted: a new sequence is made


def test_id_sequence_failure_of_new_sequence_propagates(monkeypatch):
    monkeypatch.setattr(Order, "_order_id_gen", iter([]), raising=False)

    def broken():
        raise OSError("no ids")

    monkeypatch.setattr(order_mod, "id_gen", broken)
    with pytest.raises(OSError, match="no ids"):
        Order.order_id_gen()


@pytest.mark.parametrize("price, limit", [(10, 10.0), ("10.5", 10.5), (0, 0.0)])
def test_cal_style_makes_limit_order(price, limit):
    style = cal_style(price, None)
    assert type(style) is LimitOrder and style.get_limit_price() == limit
    assert type(style.limit_price) is float


def test_cal_style_market_and_given_styles():
    first, second = cal_style(None, None), cal_style(price=None, style=None)
    assert type(first) is MarketOrder and first is not second and first.get_limit_price() is None
    market, limit = MarketOrder(), LimitOrder(7)
    assert cal_style(10, market) is market and cal_style(None, limit) is limit
    assert cal_style(limit, None) is limit


@pytest.mark.parametrize("call, error", [
    (lambda: cal_style(10, "LIMIT"), RuntimeError),
    (lambda: cal_style("ten", None), ValueError),
    (lambda: LimitOrder(None), TypeError),
    (lambda: OrderStyle().get_limit_price(), NotImplementedError),
])
def test_style_errors(call, error):
    with pytest.raises(error) as info:
        call()
    if error in (RuntimeError, NotImplementedError):
        assert info.value.args == ()


def test_style_text_forms():
    assert repr(MarketOrder()) == repr(ORDER_TYPE.MARKET)
    assert repr(LimitOrder(1)) == repr(LimitOrder(99.5)) == repr(ORDER_TYPE.LIMIT)
    assert issubclass(MarketOrder, OrderStyle) and issubclass(LimitOrder, OrderStyle)
    assert isinstance(object.__repr__(OrderStyle()), str)


def test_property_docs():
    assert Order.order_id.__doc__ == "[int] 唯一标识订单的id"
    assert Order.limit_price.__doc__ == "[float] 订单价格，只有在订单类型为'限价单'的时候才有意义"
    assert Order.quantity.__doc__ is None
    with pytest.raises(AttributeError):
        Order().status = None


@pytest.mark.parametrize("call, message", [
    (lambda: Order(1), "Order.__init__() takes 1 positional argument but 2 were given"),
    (lambda: Order.__from_create__("X", 1),
     "Order.__from_create__() missing 3 required positional arguments: 'side', 'style', and 'position_effect'"),
    (lambda: Order.__from_create__("X", 1, SIDE.BUY, None, None, 0),
     "Order.__from_create__() takes 6 positional arguments but 7 were given"),
    (lambda: Order().fill(), "Order.fill() missing 1 required positional argument: 'trade'"),
    (lambda: Order().fill(None, trade=None), "Order.fill() got multiple values for argument 'trade'"),
    (lambda: Order().mark_cancelled("a", True, 1),
     "Order.mark_cancelled() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: Order().mark_rejected(reason="a"), "Order.mark_rejected() got an unexpected keyword argument 'reason'"),
    (lambda: cal_style(), "cal_style() missing 2 required positional arguments: 'price' and 'style'"),
    (lambda: LimitOrder(), "LimitOrder.__init__() missing 1 required positional argument: 'limit_price'"),
])
def test_argument_errors_carry_the_standard_message(engine, call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_arguments_by_keyword(engine, user_warnings):
    order = Order.__from_create__(order_book_id="X", quantity=5, side=SIDE.SELL, style=cal_style(price=9, style=None),
                                  position_effect=None)
    assert (order.type, order.frozen_price, order.side) == (ORDER_TYPE.LIMIT, 9.0, SIDE.SELL)
    order.mark_cancelled(cancelled_reason="撤单", user_warn=0)
    assert (order.status, order.message, user_warnings) == (ORDER_STATUS.CANCELLED, "撤单", [])
