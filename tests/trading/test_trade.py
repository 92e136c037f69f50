import pytest

import quillon.mod.stock.model as stock_model
from ovquant.const import POSITION_EFFECT, SIDE
from ovquant.environment import Environment
from ovquant.utils.repr import properties, property_repr
from quillon.mod.stock import trade as trade_mod
from quillon.mod.stock.trade import Trade

from records_fixtures import CALENDAR_DT, TRADING_DT, engine  # noqa: F401

BUY, SELL = SIDE.BUY, SIDE.SELL

STATE_KEYS = ["order_id", "calendar_dt", "trading_dt", "order_book_id", "price", "amount", "side",
              "position_effect", "frozen_price", "commission", "tax", "trade_id", "close_today_amount"]


def test_create_with_defaults(engine):
    trade = Trade.__from_create__(7, 10.5, 100, BUY, POSITION_EFFECT.OPEN, "000001.XSHE")
    assert (trade.commission, trade.tax) == (0.0, 0.0) and type(trade.commission) is float
    assert (trade.close_today_amount, trade.frozen_price) == (0, 0) and type(trade.frozen_price) is int
    assert (trade.datetime, trade.trading_datetime) == (CALENDAR_DT, TRADING_DT)
    assert (trade.order_id, trade.last_price, trade.last_quantity, trade.order_book_id) == (7, 10.5, 100, "000001.XSHE")
    assert trade.side is BUY and trade.position_effect is POSITION_EFFECT.OPEN
    assert trade.exec_id is not None and trade.transaction_cost == 0.0


def test_create_by_keyword(engine):
    trade = Trade.__from_create__(order_id=1, price=4000, amount=2, side=SELL, position_effect=POSITION_EFFECT.CLOSE,
                                  order_book_id="IF2401", commission=5.0, tax=1.0, trade_id="t-1",
                                  close_today_amount=1, frozen_price=3990)
    assert (trade.exec_id, trade.close_today_amount, trade.frozen_price) == ("t-1", 1, 3990)
    assert trade.transaction_cost == 6.0


@pytest.mark.parametrize("args, kwargs, message", [
    ((1, 10.0, 100, BUY, None), {}, "missing 1 required positional argument: 'order_book_id'"),
    ((1, 10.0, 100, BUY, None, "X", 0.0, 0.0, None, 0, 0, "extra"), {},
     "takes from 7 to 12 positional arguments but 13 were given"),
    ((1, 10.0, 100, BUY, None, "X"), {"fee": 1.0}, "got an unexpected keyword argument 'fee'"),
])
def test_create_argument_errors(engine, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Trade.__from_create__(*args, **kwargs)
    assert str(info.value) == "Trade.__from_create__() " + message


@pytest.mark.parametrize("change", [None, "subclass", "replaced __init__", "field shadowed on the class"])
def test_create_builds_through_the_class(engine, monkeypatch, change):
    seen = []
    cls = Trade
    if change == "subclass":
        class Sub(Trade):
            def __init__(self):
                seen.append("init")
                Trade.__init__(self)
        cls = Sub
    elif change == "replaced __init__":
        bare = Trade.__init__
        monkeypatch.setattr(Trade, "__init__", lambda self: (seen.append("init"), bare(self)) and None)
    elif change:
        monkeypatch.setattr(Trade, "_tax", property(lambda self: 0, lambda self, v: seen.append(v)), raising=False)
    trade = cls.__from_create__(1, 10.0, 100, BUY, None, "X", tax=2.5, trade_id=1)
    assert type(trade) is cls and (trade.last_price, trade.exec_id) == (10.0, 1)
    assert seen == {None: [], "field shadowed on the class": [None, 2.5]}.get(change, ["init"])
    if change is None:
        assert list(vars(trade)) == list(vars(Trade()))


def test_create_without_environment_fails(monkeypatch):
    monkeypatch.setattr(Environment, "_env", None)
    with pytest.raises(AttributeError):
        Trade.__from_create__(1, 10.0, 100, BUY, None, "X", trade_id=1)


def test_trade_ids(engine, monkeypatch):
    monkeypatch.delattr(Trade, "_trade_id_gen", raising=False)
    monkeypatch.setattr(trade_mod, "id_gen", lambda: iter([50, 51]))
    make = lambda **kw: Trade.__from_create__(1, 10.0, 100, BUY, None, "X", **kw)  # noqa: E731
    assert make().exec_id == 50
    assert make(trade_id=0).exec_id == 0  # a given id does not advance the sequence
    assert make().exec_id == 51
    assert make().exec_id == 50  # exhausted: a new sequence from id_gen
    state = make(trade_id=900).get_state()
    Trade().set_state(state)
    assert Trade.trade_id_gen() == 51  # restoring does not draw


@pytest.mark.parametrize("effect", [POSITION_EFFECT.CLOSE_ONLY_TODAY, None])
def test_state_round_trip(engine, effect):
    trade = Trade.__from_create__(3, 4000.0, 2, SELL, effect, "IF2401", 5.0, 1.0, 11, 1, 3990.0)
    state = trade.get_state()
    assert list(state) == STATE_KEYS
    assert state["side"] == "SELL" and state["position_effect"] == (effect.name if effect else None)
    fresh = Trade()
    fresh.set_state(state)
    assert fresh.get_state() == state
    assert fresh.side is SELL and fresh.position_effect is effect
    assert properties(fresh) == properties(trade) == trade.__simple_object__()
    assert repr(fresh) == repr(trade) == property_repr(trade)


@pytest.mark.parametrize("change, error_key", [
    ({"drop": "tax"}, "tax"),
    ({"side": "LONG"}, "LONG"),
    ({"position_effect": "OPEN_TODAY"}, "OPEN_TODAY"),
])
def test_set_state_errors_change_nothing(engine, change, error_key):
    state = Trade.__from_create__(3, 10.0, 2, BUY, None, "X", trade_id=1).get_state()
    if "drop" in change:
        del state[change.pop("drop")]
    state.update(change)
    fresh = Trade()
    with pytest.raises(KeyError) as info:
        fresh.set_state(state)
    assert info.value.args == (error_key,)
    assert fresh.order_id is None and fresh.exec_id is None


def test_bare_record():
    trade = Trade()
    assert all(getattr(trade, name) is None for name in ("exec_id", "side", "last_price", "datetime"))
    with pytest.raises(AttributeError):
        trade.get_state()
    with pytest.raises(TypeError):
        trade.transaction_cost


def row(side, quantity, price, commission=5.0, tax=0.0, frozen=0):
    return [("side", side), ("quantity", quantity), ("price", price), ("commission", commission), ("tax", tax),
            ("frozen", frozen)]


@pytest.mark.parametrize("obid, fill, expected", [
    ("000001.XSHE", row(BUY, 100, 10.5),
     {"trade_amount": 100, "trade_value": 1050.0, "operation_type": "BUY", "cost": None}),
    ("000001.XSHE", row(SELL, 100, 10.5, tax=-1.05),
     {"trade_amount": -100, "trade_value": -1050.0, "operation_type": "SALE", "cost": 1.05}),
    ("510050.XSHG", row(BUY, 3.14159, 2.0),
     {"trade_amount": 3.14, "trade_value": 3.14159 * 2.0, "operation_type": "BUY", "cost": None}),
    ("510050.XSHG", row(SELL, 2.675, 1.0, tax=0.5),
     {"trade_amount": -2.67, "trade_value": -2.675, "operation_type": "SALE", "cost": 0.5}),
    ("IF2401", row(BUY, 2, 4000, frozen=4000),
     {"trade_amount": 2, "trade_value": 8000, "operation_type": "BUY", "cost": None, "margin": 800.0}),
    ("IF2401", row(SELL, 2, 4000, tax=0.0, frozen=4000),
     {"trade_amount": -2, "trade_value": -8000, "operation_type": "SALE", "cost": 0.0, "margin": 960.0}),
    ("IF2401", row(BUY, 2, 4000),
     {"trade_amount": 2, "trade_value": 8000, "operation_type": "BUY", "cost": None, "margin": 0.0}),
    ("10005000", row(SELL, 3, 0.25),
     {"trade_amount": -3, "trade_value": -7500.0, "operation_type": "SALE", "cost": 0.0}),
    ("10005000", row(BUY, 3, 0.25),
     {"trade_amount": 3, "trade_value": 7500.0, "operation_type": "BUY", "cost": None}),
])
def test_display_row(engine, obid, fill, expected):
    f = dict(fill)
    trade = Trade.__from_create__(42, f["price"], f["quantity"], f["side"], None, obid, f["commission"], f["tax"],
                                  trade_id=9001, frozen_price=f["frozen"])
    out = trade.output_json()
    head = {"symbol_ty": "CUSTOM", "dt": TRADING_DT, "order_id": 9001, "asset_code": obid,
            "trade_price": f["price"], "commissions": f["commission"]}
    assert out == dict(head, **expected)
    assert list(out) == list(head) + ["trade_amount", "trade_value", "operation_type", "cost"] + (
        ["margin"] if "margin" in expected else [])
    assert type(out["trade_amount"]) is type(expected["trade_amount"])
    if "margin" in expected:
        assert engine.broker.margin_calls == [(obid, "long" if f["side"] is BUY else "short")]
    else:
        assert engine.broker.margin_calls == []


def test_display_row_reads_instrument_sets_at_call_time(engine, monkeypatch):
    trade = Trade.__from_create__(1, 4000, 2, BUY, None, "IF2401", frozen_price=4000)
    assert "margin" in trade.output_json()
    monkeypatch.setattr(stock_model, "INST_TYPE_IN_FUTURE_ACCOUNT", set())
    assert "margin" not in trade.output_json()


def test_display_row_sale_without_tax_fails(engine):
    trade = Trade.__from_create__(1, 10.0, 1, SELL, None, "000001.XSHE", tax=None)
    with pytest.raises(TypeError):
        trade.output_json()
