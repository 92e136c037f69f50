import numpy as np
import pytest

from costs_fixtures import env, fill, futures_contract  # noqa: F401  (env is a fixture)
from ovquant.const import COMMISSION_TYPE, HEDGE_TYPE, POSITION_EFFECT, SIDE
from quillon.mod.stock.decider import commission
from quillon.mod.stock.model import PerShare, PerTrade
from quillon.mod.stock.trade import Trade

PE = POSITION_EFFECT


# ------------------------------------------------------------------ base

def test_base_is_abstract():
    with pytest.raises(TypeError):
        commission.BaseCommission()

    class NoFee(commission.BaseCommission):
        pass

    with pytest.raises(TypeError):
        NoFee()
    with pytest.raises(NotImplementedError):
        commission.BaseCommission.get_commission(commission.OptionCommission(), fill())
    with pytest.raises(NotImplementedError):
        commission.BaseCommission.get_commission(commission.OptionCommission(), trade=fill())
    with pytest.raises(TypeError):
        commission.BaseCommission.get_commission(commission.OptionCommission())


def test_cost_style_table():
    model = commission.OptionCommission()
    first = model.get_symbol_cal_style("IF")
    assert type(first) is PerShare
    assert model.get_symbol_cal_style("IF") is first
    assert model.get_symbol_cal_style("IC") is not first
    assert type(model.get_symbol_cal_style()) is PerShare and "default" in model.cal_styles

    a, b = PerTrade(symbol="IF", values={"cost": 1}), PerTrade(symbol="IF", values={"cost": 2})
    model.set_symbol_cal_style(a)
    model.set_symbol_cal_style(b)
    assert model.get_symbol_cal_style("IF") is b
    # Each model has a table of its own.
    assert "IF" not in commission.OptionCommission().cal_styles


# ------------------------------------------------------------------ stocks

def test_stock_members():
    model = commission.StockCommission(2)
    assert (model.rate, model.multiplier, model.min_commission) == (0.00025, 2, 5)
    assert type(model.rate) is float and type(model.min_commission) is int
    assert list(vars(model)) == ["cal_styles", "rate", "multiplier", "commission_map", "min_commission"]
    assert (commission.DEFAULT_COMMISSION_RATE, commission.DEFAULT_MIN_COMMISSION) == (0.00025, 5)
    assert commission.StockCommission(multiplier=1, min_commission=7).commission_map["x"] == 7


@pytest.mark.parametrize("side", [SIDE.BUY, SIDE.SELL])
@pytest.mark.parametrize("multiplier, price, quantity, expected", [
    (1, 10.0, 100, 5),       # 0.25 is below the minimum: the integer minimum itself
    (1, 20.0, 1000, 5.0),    # equal to the minimum: the computed fee
    (1, 10.0, 10000, 25.0),
    (2, 10.0, 100, 5),
    (2, 20.0, 1000, 10.0),   # the multiplier acts before the floor
    (2, 10.0, 10000, 50.0),
])
def test_stock_fee(env, side, multiplier, price, quantity, expected):
    fee = commission.StockCommission(multiplier).get_commission(fill(side=side, last_price=price,
                                                                     last_quantity=quantity))
    assert fee == pytest.approx(expected) and type(fee) is type(expected)


@pytest.mark.parametrize("side, buy_flag, expected", [
    (SIDE.BUY, True, 1500 * (0.015 / 1.015) * 2),
    (SIDE.SELL, False, 1500 * 0.005 * 2),
    (None, False, 1500 * 0.005 * 2),
])
def test_public_fund_fee(env, side, buy_flag, expected):
    env.feed_gateway.fund_rates["000311.OF"] = (0.015, 0.005)
    model = commission.StockCommission(2)
    model.set_symbol_cal_style(PerShare(symbol="default", values={"cost": 0.01, "min_trade_cost": 100}))
    fee = model.get_commission(fill("000311.OF", side=side, last_price=1.5, last_quantity=1000))
    assert fee == pytest.approx(expected)  # no minimum, no style
    assert env.feed_gateway.fund_calls == [("000311.OF", buy_flag)]
    assert (model.rate, model.min_commission) == (0.00025, 5)


@pytest.mark.parametrize("style, multiplier, price, quantity, expected, rate, minimum", [
    (PerTrade(symbol="default", values={"cost": 3}), 1, 10.0, 10, np.float64(3.0), 0.00025, 5),
    (PerTrade(symbol="default", values={"cost": 3}), 1, 100.0, 100000, np.float64(3.0), 0.00025, 5),
    (PerTrade(symbol="default", values={"other": 1}), 1, 10.0, 10, np.float64(5.0), 0.00025, 5),
    (PerTrade(symbol="default", values={"other": 1}), 2, 10.0, 10, np.float64(10.0), 0.00025, 5),
    (PerTrade(symbol="default", values={}), 1, 10.0, 100, 5, 0.00025, 5),
    (PerShare(symbol="default", values={"cost": 0.0003}), 1, 10.0, 10000, 30.0, 0.0003, 5),
    (PerShare(symbol="default", values={"min_trade_cost": 1}), 1, 10.0, 100, 1, 0.00025, 1),
    (PerShare(symbol="default", values={"min_trade_cost": 1}), 1, 10.0, 10000, 25.0, 0.00025, 1),
    # A style under the traded stock's own symbol changes nothing.
    (PerTrade(symbol="000001.XSHE", values={"cost": 3}), 1, 10.0, 100, 5, 0.00025, 5),
])
def test_stock_fee_with_style(env, style, multiplier, price, quantity, expected, rate, minimum):
    model = commission.StockCommission(multiplier)
    model.set_symbol_cal_style(style)
    fee = model.get_commission(fill(side=SIDE.BUY, last_price=price, last_quantity=quantity))
    assert fee == pytest.approx(expected) and type(fee) is type(expected)
    assert (model.rate, model.min_commission) == (rate, minimum)


def test_per_share_settings_stay_in_force(env):
    model = commission.StockCommission(1)
    model.set_symbol_cal_style(PerShare(symbol="default", values={"cost": 0.0003}))
    model.get_commission(fill())
    model.set_symbol_cal_style(PerShare(symbol="default", values={"min_trade_cost": 1}))
    model.get_commission(fill())
    model.set_symbol_cal_style(PerShare(symbol="default", values={}))
    assert model.get_commission(fill(last_price=10.0, last_quantity=100)) == 1
    assert model.get_commission(fill(last_price=10.0, last_quantity=10000)) == pytest.approx(30.0)
    assert (model.rate, model.min_commission) == (0.0003, 1)
    # The default of commission_map stays the constructor's minimum.
    assert model.commission_map["x"] == 5


def test_stock_fee_failure_propagates(env):
    model = commission.StockCommission(1)
    with pytest.raises(KeyError):
        model.get_commission(fill("unknown"))


# ------------------------------------------------------------------ futures

BY_VOLUME, BY_MONEY_TEXT = COMMISSION_TYPE.BY_VOLUME, "按成交额"


@pytest.mark.parametrize("account_type, effect, price, quantity, today, fees, expected", [
    # per contract
    (BY_VOLUME, PE.OPEN, 3500.0, 3, 0, (2.5, 3, 6), 7.5),
    (BY_VOLUME, PE.OPEN, 3500.0, 3, 0, ("2.5", 3, 6), 7.5),
    (BY_VOLUME, PE.CLOSE, 3500.0, 5, 2, (2.5, 3, 6), 21.0),
    (BY_VOLUME, PE.CLOSE_TODAY, 3500.0, 5, 2, (2.5, 3, 6), 21.0),
    (BY_VOLUME, PE.CLOSE_ONLY_TODAY, 3500.0, 5, 2, (2.5, 3, 6), 21.0),
    (BY_VOLUME, None, 3500.0, 5, 2, (2.5, 3, 6), 21.0),
    # by turnover, selected by the text or by the engine member
    (BY_MONEY_TEXT, PE.OPEN, 3500.0, 2, 0, (0.0001, 0.0001, 0.0002), 7.0),
    (COMMISSION_TYPE.BY_MONEY, PE.OPEN, 3500.0, 2, 0, (0.0001, 0.0001, 0.0002), 7.0),
    (BY_MONEY_TEXT, PE.CLOSE, 4000.0, 5, 2, (0.0001, 0.0001, 0.0002), 28.0),
    (COMMISSION_TYPE.BY_MONEY, PE.CLOSE_TODAY, 4000.0, 5, 2, (0.0001, 0.0001, 0.0002), 28.0),
    (BY_MONEY_TEXT, PE.CLOSE_ONLY_TODAY, 4000.0, 5, 2, (0.0001, 0.0001, 0.0002), 16.0),
])
def test_futures_fee(env, account_type, effect, price, quantity, today, fees, expected):
    env.instruments["IF1801"] = futures_contract(account_type, *fees)
    trade = fill("IF1801", SIDE.BUY, effect, price, quantity, today)
    # The model's own multiplier and hedge type change no fee.
    for model in (commission.FutureCommission(1), commission.FutureCommission(3, HEDGE_TYPE.HEDGE)):
        fee = model.get_commission(trade)
        assert fee == pytest.approx(expected) and type(fee) is float


def test_futures_members():
    model = commission.FutureCommission(multiplier=2)
    assert (model.multiplier, model.hedge_type, dict(model.cal_styles)) == (2, HEDGE_TYPE.SPECULATION, {})
    assert list(commission.FutureCommission.convert_fields.items()) == [
        ("open_cost", "open_position_fee"), ("close_cost", "close_position_fee"),
        ("close_today_cost", "close_today_position_fee")]


@pytest.mark.parametrize("style_type, values, expected", [
    ("future", {"symbol": "IF", "open_cost": 4.0}, 12.0),
    ("FUTURE", {"symbol": "IF", "open_cost": 4.0}, 12.0),
    ("Future", {"symbol": "IF", "open_position_fee": 1.0}, 3.0),
    ("future", {"open_cost": 4.0}, 7.5),                      # no symbol: no override
    ("future", {"symbol": "IC", "open_cost": 4.0}, 7.5),      # another variety
    ("stock", {"symbol": "IF", "open_cost": 4.0}, 7.5),       # not a futures style
    ("future", {"symbol": "IF", "open_cost": 4.0, "not_an_attribute": 1}, 12.0),
    # the style can switch the contract to the turnover formulas: 3 * 3500 * 10 * 2.5
    ("future", {"symbol": "IF", "account_type": "按成交额"}, 262500.0),
])
def test_futures_user_style(env, style_type, values, expected):
    contract = futures_contract(COMMISSION_TYPE.BY_VOLUME)
    env.instruments["IF1801"] = contract
    model = commission.FutureCommission(1)
    style = PerShare(symbol="IF", type=style_type, values=values)
    model.set_symbol_cal_style(style)
    fee = model.get_commission(fill("IF1801", SIDE.BUY, PE.OPEN, 3500.0, 3))
    assert fee == pytest.approx(expected)
    # The environment's contract is never changed; short keys gain their long names.
    assert (contract.open_position_fee, contract.account_type) == (2.5, COMMISSION_TYPE.BY_VOLUME)
    assert not hasattr(contract, "not_an_attribute")
    if "open_cost" in values:
        assert style.values["open_position_fee"] == 4.0 and style.values["open_cost"] == 4.0


def test_futures_fill_without_style_stores_default(env):
    env.instruments["IF1801"] = futures_contract(COMMISSION_TYPE.BY_VOLUME)
    model = commission.FutureCommission(1)
    model.get_commission(fill("IF1801", SIDE.SELL, PE.OPEN, 3500.0, 1))
    assert type(model.cal_styles["IF"]) is PerShare and list(model.cal_styles) == ["IF"]


def test_futures_failures_propagate(env):
    model = commission.FutureCommission(1)
    with pytest.raises(KeyError):
        model.get_commission(fill("IF1801", SIDE.BUY, PE.OPEN))
    env.instruments["IF1801"] = futures_contract(COMMISSION_TYPE.BY_VOLUME, open_fee="n/a")
    with pytest.raises(ValueError):
        model.get_commission(fill("IF1801", SIDE.BUY, PE.OPEN))


# ------------------------------------------------------------------ options

@pytest.mark.parametrize("cost, side, effect, quantity, expected", [
    (5, SIDE.SELL, PE.OPEN, 7, 0),
    (5, SIDE.BUY, PE.OPEN, 3, 15),
    (5, SIDE.SELL, PE.CLOSE, 2, 10),
    (5, SIDE.BUY, PE.CLOSE, 4, 20),
    (5, SIDE.SELL, PE.CLOSE_TODAY, 1, 5),
    (2.5, SIDE.BUY, PE.OPEN, 4, 10.0),
])
def test_option_fee(cost, side, effect, quantity, expected):
    model = commission.OptionCommission()
    assert model.cost == 5 and type(model.cost) is int
    model.cost = cost
    fee = model.get_commission(fill("10001234", side, effect, last_quantity=quantity))
    assert fee == expected and type(fee) is type(expected)


def test_position_effects_of_either_enumeration_compare_equal():
    from quillon.mod.stock.utils.const import POSITION_EFFECT as OWN
    model = commission.OptionCommission()
    assert model.get_commission(fill(side=SIDE.SELL, position_effect=OWN.OPEN, last_quantity=3)) == 0


# ------------------------------------------------------------------ with the trade record

@pytest.mark.parametrize("make_model, order_book_id, side, effect, price, quantity, today, expected", [
    (lambda: commission.StockCommission(1), "000001.XSHE", SIDE.BUY, PE.OPEN, 10.0, 10000, 0, 25.0),
    (lambda: commission.StockCommission(1), "000001.XSHE", SIDE.SELL, PE.CLOSE, 10.0, 100, 0, 5),
    (lambda: commission.FutureCommission(1), "IF1801", SIDE.SELL, PE.CLOSE, 4000.0, 5, 2, 28.0),
    (lambda: commission.FutureCommission(1), "IF1801", SIDE.BUY, PE.CLOSE_ONLY_TODAY, 4000.0, 5, 2, 16.0),
    (lambda: commission.FutureCommission(1), "IF1801", SIDE.BUY, PE.OPEN, 3500.0, 2, 0, 7.0),
    (lambda: commission.OptionCommission(), "10001234", SIDE.SELL, PE.OPEN, 0.5, 7, 0, 0),
    (lambda: commission.OptionCommission(), "10001234", SIDE.BUY, PE.CLOSE, 0.5, 4, 0, 20),
])
def test_models_price_a_trade_record(env, make_model, order_book_id, side, effect, price, quantity, today,
                                     expected):
    env.instruments["IF1801"] = futures_contract(BY_MONEY_TEXT, 0.0001, 0.0001, 0.0002)
    trade = Trade.__from_create__(1, price, quantity, side, effect, order_book_id, close_today_amount=today)
    fee = make_model().get_commission(trade)
    assert fee == pytest.approx(expected) and type(fee) is type(expected)
