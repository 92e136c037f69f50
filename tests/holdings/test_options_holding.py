"""OptionsHolding: figures, the price rule by phase, fills, settlement roll,
display rows and the state mapping, driven through a fake engine environment."""
import datetime
import math

import pytest

from ovquant.const import POSITION_EFFECT as ENGINE_EFFECT
from ovquant.const import SIDE
from ovquant.environment import Environment
from ovquant.model.base_position import BasePosition
from ovquant.utils.repr import property_repr
from quillon.mod.stock.position_model.options_holding import OptionsHolding

NAN = float("nan")
OBID = "10004567"
TODAY = datetime.datetime(2024, 3, 20, 15, 0)
PREV_DAY = datetime.datetime(2024, 3, 19)


# ------------------------------------------------------------ engine fakes

class Instrument:
    def __init__(self, contract_multiplier=10000, expiry_date=datetime.datetime(2024, 3, 27, 0, 0)):
        self.order_book_id = OBID
        self.contract_multiplier = contract_multiplier
        self.option_type = "C"
        self.strike_price = 2.75
        self.expiry_date = expiry_date


class PriceBoard:
    def __init__(self):
        self.open_price = NAN
        self.calls = 0

    def get_open_price(self, order_book_id):
        assert order_book_id == OBID
        self.calls += 1
        return self.open_price


class DataSource:
    def __init__(self):
        self.settle = {}          # date -> settle price
        self.pre_settle = NAN
        self.calls = []

    def get_pre_trade_date(self, dt):
        self.calls.append(("get_pre_trade_date", dt))
        return PREV_DAY

    def get_settle_price(self, instrument, date):
        assert instrument.order_book_id == OBID
        self.calls.append(("get_settle_price", date))
        return self.settle.get(date, NAN)

    def get_pre_settle_price(self, instrument, date):
        self.calls.append(("get_pre_settle_price", date))
        return self.pre_settle


class FeedGateway:
    def __init__(self):
        self.settle = NAN
        self.calls = []

    def get_settle_price(self, order_book_id, date):
        self.calls.append((order_book_id, date))
        return self.settle


class Broker:
    def __init__(self):
        self.orders = []

    def get_open_orders(self, order_book_id):
        assert order_book_id == OBID
        return list(self.orders)


class Trade:
    def __init__(self, side, effect, quantity, price, commission=2.0, tax=0.5):
        self.side = side
        self.position_effect = effect
        self.last_quantity = quantity
        self.last_price = price
        self.commission = commission
        self.transaction_cost = commission + tax


class Order:
    def __init__(self, side, offset_flag, unfilled_quantity):
        self.side = side
        self.offset_flag = offset_flag
        self.unfilled_quantity = unfilled_quantity


def open_(side, quantity, price, **kw):
    return Trade(side, ENGINE_EFFECT.OPEN, quantity, price, **kw)


def close(side, quantity, price, effect=ENGINE_EFFECT.CLOSE, **kw):
    return Trade(side, effect, quantity, price, **kw)


@pytest.fixture
def env():
    e = Environment()
    e.instruments[OBID] = Instrument()
    e.price_board = PriceBoard()
    e.data_source = DataSource()
    e.feed_gateway = FeedGateway()
    e.broker = Broker()
    e.calendar_dt = TODAY
    e.trading_dt = TODAY
    yield e
    Environment._env = None


@pytest.fixture
def holding(env):
    return OptionsHolding(OBID)


def with_lots(h, buy_old=(), buy_today=(), sell_old=(), sell_today=()):
    h._buy_old_holding_list = list(buy_old)
    h._buy_today_holding_list = list(buy_today)
    h._sell_old_holding_list = list(sell_old)
    h._sell_today_holding_list = list(sell_today)
    return h


MONEY_FIELDS = [
    "_buy_avg_open_price", "_sell_avg_open_price", "_buy_transaction_cost", "_sell_transaction_cost",
    "_buy_realized_pnl_before_settle", "_sell_realized_pnl_before_settle", "_buy_realized_pnl",
    "_sell_realized_pnl", "_buy_avg_holding_price_before_settle",
    "_sell_avg_holding_price_before_settle", "_old_buy_pnl", "_old_sell_pnl",
]
LIST_FIELDS = ["_buy_old_holding_list", "_sell_old_holding_list", "_buy_today_holding_list",
               "_sell_today_holding_list", "_history_buy_holding_list", "_history_sell_holding_list"]


# ------------------------------------------------------------ record

def test_new_holding(holding):
    h = holding
    assert isinstance(h, BasePosition) and h.order_book_id == OBID == h.symbol
    assert OptionsHolding.__abandon_properties__ == []
    assert OptionsHolding.__repr__ is property_repr and repr(h).startswith("OptionsHolding(")
    assert all(getattr(h, f) == [] for f in LIST_FIELDS)
    assert len({id(getattr(h, f)) for f in LIST_FIELDS}) == 6
    assert all(type(getattr(h, f)) is float and getattr(h, f) == 0.0 for f in MONEY_FIELDS)
    assert (h._is_settled, h._is_pre_before_trading, h._is_before_trading) == (False, False, False)
    assert math.isnan(h._settle_price) and math.isnan(h._last_price)
    assert h.type == "OPTION"
    assert (h.option_type, h.strike_price, h.contract_multiplier) == ("C", 2.75, 10000)
    assert h.datetime == TODAY


def test_constructor_needs_the_identifier():
    with pytest.raises(TypeError):
        OptionsHolding()


# ------------------------------------------------------------ figures

ZERO_FIGURES = ["buy_old_quantity", "sell_old_quantity", "buy_today_quantity", "sell_today_quantity",
                "buy_quantity", "sell_quantity", "_buy_holding_cost", "_sell_holding_cost", "buy_margin",
                "sell_margin", "margin", "buy_avg_holding_price", "sell_avg_holding_price",
                "buy_close_order_quantity", "sell_close_order_quantity", "closable_buy_quantity",
                "closable_sell_quantity"]
PRICE_FIGURES = ["buy_holding_pnl", "sell_holding_pnl", "buy_daily_pnl", "sell_daily_pnl",
                 "buy_market_value", "sell_market_value", "market_value", "realtime_daily_pnl",
                 "buy_pnl", "sell_pnl", "pnl"]


def test_empty_holding_figures(env, holding):
    env.price_board.open_price = 0.5
    for name in ZERO_FIGURES:
        value = getattr(holding, name)
        assert type(value) is int and value == 0, name
    for name in PRICE_FIGURES:
        assert getattr(holding, name) == 0, name
    assert holding.buy_holding_list == [] and holding.transaction_cost == 0.0


def test_nan_last_price_spreads_even_at_zero_quantity(holding):
    assert math.isnan(holding.last_price)
    for name in PRICE_FIGURES:
        assert math.isnan(getattr(holding, name)), name
    holding.start_settlement()  # settled pnl is the old pnl alone
    assert holding.buy_pnl == 0.0 and holding.pnl == 0.0


def test_figures_of_two_opening_fills(env, holding):
    h = holding
    h.apply_trade(open_(SIDE.BUY, 2, 0.10))
    h.apply_trade(open_(SIDE.BUY, 3, 0.20))
    env.price_board.open_price = 0.15
    assert h.buy_today_quantity == 5 and h.buy_old_quantity == 0 and h.buy_quantity == 5
    assert h.buy_holding_list == [(0.20, 3), (0.10, 2)]
    # Python's own sum, lot by lot in stored order
    assert h._buy_holding_cost == 0 + 0.20 * 3 * 10000 + 0.10 * 2 * 10000 == h.buy_margin
    assert h.buy_avg_holding_price == pytest.approx(0.16)
    assert h.buy_avg_holding_price == h._buy_holding_cost / 10000 / 5
    assert h.buy_holding_pnl == pytest.approx(-500)
    assert h.buy_market_value == pytest.approx(7500)
    assert h.buy_daily_pnl == h.buy_pnl == h.pnl == h.buy_holding_pnl
    assert h.realtime_daily_pnl == pytest.approx(-500)

    h.apply_trade(open_(SIDE.SELL, 1, 0.30))
    assert h.sell_holding_pnl == pytest.approx(1500)
    assert h.sell_market_value == pytest.approx(1500)
    assert h.market_value == pytest.approx(6000)
    assert h.margin == pytest.approx(11000)
    assert h.pnl == pytest.approx(1000)
    assert h.transaction_cost == pytest.approx(7.5)


@pytest.mark.parametrize("orders, expected", [
    ([], (0, 0, 5, 2)),
    ([Order(SIDE.SELL, ENGINE_EFFECT.CLOSE, 3)], (0, 3, 2, 2)),
    ([Order(SIDE.SELL, ENGINE_EFFECT.OPEN, 3)], (0, 0, 5, 2)),
    ([Order(SIDE.SELL, ENGINE_EFFECT.CLOSE_TODAY, 1), Order(SIDE.BUY, ENGINE_EFFECT.CLOSE, 2),
      Order(SIDE.BUY, ENGINE_EFFECT.CLOSE_ONLY_TODAY, 4)], (2, 1, 4, 0)),
    ([Order(SIDE.SELL, ENGINE_EFFECT.CLOSE, 7)], (0, 7, -2, 2)),  # no floor
])
def test_close_order_quantities(env, holding, orders, expected):
    with_lots(holding, buy_today=[(0.2, 5)], sell_old=[(0.3, 2)])
    env.broker.orders = orders
    got = (holding.buy_close_order_quantity, holding.sell_close_order_quantity,
           holding.closable_buy_quantity, holding.closable_sell_quantity)
    assert got == expected
    assert holding.open_orders == orders


def test_settled_figures_read_the_frozen_fields(env, holding):
    h = with_lots(holding, buy_today=[(0.2, 2)])
    h._buy_realized_pnl, h._buy_realized_pnl_before_settle = 100.0, 40.0
    h._buy_avg_holding_price_before_settle, h._old_buy_pnl = 0.1, 7.0
    h._settle_price = 0.3
    env.price_board.open_price = 0.25
    assert h.buy_realized_pnl == 100.0 and h.buy_avg_holding_price_before_settle == pytest.approx(0.2)
    h.start_settlement()
    assert h.buy_realized_pnl == 40.0 and h.buy_avg_holding_price_before_settle == 0.1
    assert h.buy_holding_pnl == pytest.approx((0.3 - 0.1) * 2 * 10000)
    assert h.buy_daily_pnl == pytest.approx(4000 + 40)
    assert h.buy_pnl == 7.0
    assert h.realtime_daily_pnl == pytest.approx((0.3 - 0.2) * 2 * 10000 + 100)


def test_broken_lot_fails_the_figures(holding):
    with_lots(holding, buy_today=[(0.2, 1, 9)])
    with pytest.raises(ValueError, match="too many values to unpack"):
        holding.buy_quantity
    with_lots(holding, sell_old=[(0.2,)])
    with pytest.raises(ValueError, match="not enough values to unpack"):
        holding.margin
    with_lots(holding, sell_old=[5])
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        holding.sell_quantity
    with_lots(holding, buy_today=[(0.3, 1), (0.2, 1, 9)])
    with pytest.raises(ValueError):
        holding.apply_trade(close(SIDE.SELL, 1, 0.4))
    assert holding._buy_today_holding_list == [(0.3, 1), (0.2, 1, 9)]  # nothing lost


def test_lots_as_lists_are_read_like_tuples(env, holding):
    # state mappings that went through a serialiser come back with lists for lots
    with_lots(holding, buy_old=[[0.2, 1]], buy_today=[[0.3, 2]])
    assert holding.buy_quantity == 3 and holding.margin == pytest.approx(8000)


# ------------------------------------------------------------ price rule

@pytest.mark.parametrize("flags, last, settle, expected, calls", [
    ((), 1.2, 0.9, 1.2, []),
    ((), NAN, 0.9, 1.5, []),  # price board
    (("settlement",), 1.2, 0.9, 0.9, []),
    (("settlement",), 1.2, NAN, 0.8, [("get_settle_price", TODAY)]),
    (("settlement", "pre_before_trading"), 1.2, 0.9, 0.9, []),
    (("settlement", "before_trading"), 1.2, NAN, 0.8, [("get_settle_price", TODAY)]),
    (("pre_before_trading",), 2.0, 0.9, 2.0, [("get_pre_trade_date", TODAY)]),
    (("pre_before_trading",), NAN, 0.9, 0.7,
     [("get_pre_trade_date", TODAY), ("get_settle_price", PREV_DAY)]),
    (("pre_before_trading", "before_trading"), 2.0, 0.9, 2.0, [("get_pre_trade_date", TODAY)]),
    (("before_trading",), 1.2, 0.9, 0.9, [("get_pre_trade_date", TODAY)]),
    (("before_trading",), 1.2, NAN, 0.7,
     [("get_pre_trade_date", TODAY), ("get_settle_price", PREV_DAY)]),
])
def test_price_rule(env, holding, flags, last, settle, expected, calls):
    env.price_board.open_price = 1.5
    env.data_source.settle = {TODAY: 0.8, PREV_DAY: 0.7}
    holding._last_price, holding._settle_price = last, settle
    for flag in flags:
        getattr(holding, "start_" + flag)()
    assert holding.last_price == expected
    assert env.data_source.calls == calls
    assert holding.last_price == expected  # asked again, nothing stored
    assert env.data_source.calls == calls * 2
    assert holding._last_price is last and holding._settle_price is settle


def test_phase_operations_set_and_clear_their_flag(holding):
    for flag, field in [("pre_before_trading", "_is_pre_before_trading"),
                        ("before_trading", "_is_before_trading"), ("settlement", "_is_settled")]:
        getattr(holding, "start_" + flag)()
        getattr(holding, "start_" + flag)()
        assert getattr(holding, field) is True
        getattr(holding, "end_" + flag)()
        assert getattr(holding, field) is False


def test_stored_prices_ignore_nan(env, holding):
    env.price_board.open_price = 1.5
    holding.update_last_price()
    env.price_board.open_price = NAN
    holding.update_last_price()
    assert holding._last_price == 1.5
    env.data_source.settle = {TODAY: 0.9}
    holding.update_settle_price()
    env.data_source.settle = {}
    holding.update_settle_price()
    assert holding._settle_price == 0.9
    assert env.data_source.calls == [("get_settle_price", TODAY)] * 2


@pytest.mark.parametrize("last, prev, expected", [
    (1.1, 1.0, 0.1), (1.1, NAN, NAN), (NAN, 1.0, NAN), (1.1, 0.0, NAN), (1.1, 0, NAN),
])
def test_markup(env, holding, last, prev, expected):
    holding._last_price = last
    env.price_board.open_price = NAN
    env.data_source.pre_settle = prev
    assert holding.prev_settle_price is prev
    if math.isnan(expected):
        assert math.isnan(holding.markup)
    else:
        assert holding.markup == pytest.approx(expected)


def test_average_over_a_zero_multiplier_is_nan(env, holding):
    env.instruments[OBID].contract_multiplier = 0
    with_lots(holding, buy_today=[(0.2, 2)])
    assert math.isnan(holding.buy_avg_holding_price)


# ------------------------------------------------------------ fills

def test_opening_fills(env, holding):
    h = holding
    assert h.apply_trade(open_(SIDE.BUY, 2, 0.25, commission=3.0)) == -5000.0
    assert h._buy_avg_open_price == 0.25 and h._buy_today_holding_list == [(0.25, 2)]
    assert h._history_buy_holding_list == [(0.25, 2, TODAY, 1.5)]
    later = datetime.datetime(2024, 3, 20, 14, 0)
    env.trading_dt = later
    assert h.apply_trade(open_(SIDE.BUY, 2, 0.35, commission=1.0)) == pytest.approx(-7000)
    assert h._buy_avg_open_price == pytest.approx(0.30)
    assert h._buy_today_holding_list == [(0.35, 2), (0.25, 2)]
    assert h._history_buy_holding_list == [(0.35, 2, later, 0.5), (0.25, 2, TODAY, 1.5)]
    assert h._buy_transaction_cost == 3.5 + 1.5
    assert h._sell_today_holding_list == [] and h._history_sell_holding_list == []


def test_opening_after_close_out_takes_the_new_price(holding):
    h = holding
    h.apply_trade(open_(SIDE.SELL, 2, 0.25))
    h.apply_trade(close(SIDE.BUY, 2, 0.20))
    h.apply_trade(open_(SIDE.SELL, 1, 0.40))
    assert h._sell_avg_open_price == 0.40
    assert h._sell_realized_pnl == pytest.approx(1000)
    assert len(h._history_sell_holding_list) == 2


# (old lots, today lots, closing quantity, price) of the side being closed ->
# (old after, today after, realized pnl, margin released)
CLOSES = [
    pytest.param([(0.20, 1)], [(0.35, 2), (0.25, 2)], 4, 0.40,
                 [], [(0.35, 1)], 5500, 10500, id="old then oldest today"),
    pytest.param([(0.30, 5)], [(0.10, 1)], 2, 0.40, [(0.30, 3)], [(0.10, 1)], 2000, 6000,
                 id="part of the old lot"),
    pytest.param([], [(0.35, 2), (0.25, 2)], 2, 0.40, [], [(0.35, 2)], 3000, 5000,
                 id="exactly one lot"),
    pytest.param([(0.31, 0)], [(0.25, 2)], 1, 0.40, [], [(0.25, 1)], 1500, 2500,
                 id="rolled empty side"),
    pytest.param([(0.20, 1)], [(0.30, 1)], 5, 0.40, [], [], 3000, 5000,
                 id="more than held drops the rest"),
    pytest.param([], [], 3, 0.40, [], [], 0, 0, id="nothing held"),
]


@pytest.mark.parametrize("old, today, qty, price, old_after, today_after, realized, released", CLOSES)
@pytest.mark.parametrize("closing_side", [SIDE.SELL, SIDE.BUY])
def test_closing_fills(env, holding, closing_side, old, today, qty, price, old_after, today_after,
                       realized, released):
    long_closed = closing_side == SIDE.SELL
    closed, other = ("buy", "sell") if long_closed else ("sell", "buy")
    setattr(holding, "_%s_old_holding_list" % closed, list(old))
    setattr(holding, "_%s_today_holding_list" % closed, list(today))
    setattr(holding, "_%s_today_holding_list" % other, [(0.5, 7)])
    result = holding.apply_trade(close(closing_side, qty, price, commission=2.0, tax=1.0))
    assert result == pytest.approx(released)
    assert getattr(holding, "_%s_old_holding_list" % closed) == old_after
    assert getattr(holding, "_%s_today_holding_list" % closed) == today_after
    sign = 1 if long_closed else -1
    assert getattr(holding, "_%s_realized_pnl" % closed) == pytest.approx(sign * realized)
    assert getattr(holding, "_%s_transaction_cost" % closed) == 3.0
    assert getattr(holding, "_%s_today_holding_list" % other) == [(0.5, 7)]
    assert getattr(holding, "_%s_transaction_cost" % other) == 0.0
    assert getattr(holding, "_%s_avg_open_price" % closed) == 0.0
    assert getattr(holding, "_history_%s_holding_list" % closed) == []


@pytest.mark.parametrize("effect", [ENGINE_EFFECT.CLOSE_TODAY, ENGINE_EFFECT.CLOSE_ONLY_TODAY, None])
def test_every_non_opening_fill_closes_old_lots_first(holding, effect):
    with_lots(holding, buy_old=[(0.2, 1)], buy_today=[(0.3, 2)])
    holding.apply_trade(close(SIDE.SELL, 1, 0.25, effect=effect))
    assert holding._buy_old_holding_list == [] and holding._buy_today_holding_list == [(0.3, 2)]


def test_closing_part_of_a_restored_old_list_keeps_its_other_lots(holding):
    with_lots(holding, sell_old=[(0.1, 4), (0.3, 5)])
    holding.apply_trade(close(SIDE.BUY, 2, 0.2))
    assert holding._sell_old_holding_list == [(0.1, 4), (0.3, 3)]
    assert holding._sell_realized_pnl == pytest.approx((0.3 - 0.2) * 2 * 10000)


def test_zero_quantity_fill_is_refused_unchanged(holding):
    before = holding.get_state()
    with pytest.raises(ZeroDivisionError):
        holding.apply_trade(open_(SIDE.BUY, 0, 0.2))
    assert holding.get_state() == before


def test_fill_steps(holding):
    h = with_lots(holding, buy_old=[(0.2, 3)], buy_today=[(0.3, 1)])
    assert h._margin_of(2, 0.5) == 2 * 10000 * 0.5 == h._margin_of(price=0.5, quantity=2)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'price'"):
        h._margin_of(2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'qty'"):
        h._margin_of(2, qty=1)
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        h.set_state({}, {})
    assert h._cal_realized_pnl(0.2, 0.3, SIDE.SELL, 2) == pytest.approx(2000)
    assert h._cal_realized_pnl(0.2, 0.3, SIDE.BUY, 2) == pytest.approx(-2000)
    assert h._close_holding(close(SIDE.SELL, 1, 0.4)) == pytest.approx(2000)
    assert h._buy_old_holding_list == [(0.2, 2)] and h._buy_realized_pnl == 0.0


@pytest.mark.parametrize("amount, side, expected", [
    (5, SIDE.SELL, 2), (2, SIDE.SELL, 0), (3, SIDE.SELL, 0), (5, SIDE.BUY, 4),
])
def test_cal_close_today_amount(holding, amount, side, expected):
    with_lots(holding, buy_old=[(0.2, 3)], buy_today=[(0.3, 9)], sell_old=[(0.2, 1)])
    got = holding.cal_close_today_amount(amount, side)
    assert got == expected and type(got) is int


# ------------------------------------------------------------ settlement

def test_day_course_and_settlement_roll(env, holding):
    h = with_lots(holding, buy_old=[(0.20, 1)], buy_today=[(0.35, 2), (0.25, 2)])
    h.apply_trade(close(SIDE.SELL, 4, 0.40))
    h.apply_trade(open_(SIDE.BUY, 4, 0.30))
    assert h._buy_realized_pnl == pytest.approx(5500)
    old_lists = (h._buy_old_holding_list, h._buy_today_holding_list)
    env.price_board.open_price = 0.33
    h.update_last_price()
    h.record_holding_price()
    avg = h.buy_avg_holding_price
    assert h._buy_avg_holding_price_before_settle == avg
    assert type(h._sell_avg_holding_price_before_settle) is int
    h.start_settlement()
    env.data_source.settle = {TODAY: 0.31}
    env.feed_gateway.settle = 0.31
    h.update_settle_price()
    # the realized pnl counts once the settlement has frozen it
    assert h.buy_daily_pnl == pytest.approx((0.31 - avg) * 5 * 10000)
    h.apply_settlement()
    day = h._old_buy_pnl
    assert day == pytest.approx((0.31 - avg) * 5 * 10000 + 5500)

    assert env.feed_gateway.calls == [(OBID, TODAY)]
    assert h._buy_old_holding_list == [(0.31, 5)] and h._buy_today_holding_list == []
    assert h._sell_old_holding_list == [(0.31, 0)] and h._sell_today_holding_list == []
    assert old_lists[1] == [(0.30, 4), (0.35, 1)]  # the old list objects were replaced
    assert h._buy_realized_pnl_before_settle == pytest.approx(5500) and h._buy_realized_pnl == 0.0
    assert h._old_sell_pnl == 0.0
    assert h.buy_daily_pnl == day and h.buy_pnl == day  # the day stays readable while settled
    assert h.realtime_daily_pnl == pytest.approx(0)
    assert h.margin == pytest.approx(0.31 * 5 * 10000)
    assert len(h._history_buy_holding_list) == 1 and h._is_settled is True

    h.end_settlement()
    env.price_board.open_price = 0.36
    h.update_last_price()
    assert h.buy_realized_pnl == 0.0
    assert h.buy_pnl == pytest.approx(day + (0.36 - 0.31) * 5 * 10000)
    h.apply_trade(close(SIDE.SELL, 2, 0.36))  # the rolled lot goes first
    assert h._buy_old_holding_list == [(0.31, 3)]


@pytest.mark.parametrize("feed, board, stored, pre_settle, expected", [
    (0.31, 0.5, 0.4, 0.3, 0.31),
    (NAN, 0.5, 0.4, 0.3, 0.5),
    (NAN, NAN, 0.4, 0.3, 0.4),
    (NAN, NAN, NAN, 0.3, 0.3),
    (NAN, NAN, NAN, NAN, NAN),
])
def test_roll_price_falls_back_to_the_last_valid_price(env, holding, feed, board, stored, pre_settle,
                                                       expected):
    with_lots(holding, buy_today=[(0.2, 2)])
    holding.start_settlement()
    env.feed_gateway.settle, env.price_board.open_price = feed, board
    holding._settle_price, env.data_source.pre_settle = stored, pre_settle
    holding.apply_settlement()
    (price, quantity), = holding._buy_old_holding_list
    assert quantity == 2
    assert price == expected or (math.isnan(expected) and math.isnan(price))


@pytest.mark.parametrize("trading_dt, expected", [
    (datetime.datetime(2024, 3, 27, 0, 0), True),
    (datetime.datetime(2024, 3, 27, 23, 59), True),
    (datetime.datetime(2024, 3, 26, 23, 59), False),
    (datetime.datetime(2024, 3, 28, 9, 30), False),
])
def test_is_expired(env, holding, trading_dt, expected):
    env.instruments[OBID].expiry_date = datetime.datetime(2024, 3, 27, 15, 30)
    env.trading_dt = trading_dt
    assert holding.is_expired() is expected


def test_apply_exercise_changes_nothing(env, holding):
    with_lots(holding, buy_old=[(0.2, 1)])
    env.price_board.open_price = 0.3
    before = holding.get_state()
    assert holding.apply_exercise() is None
    assert holding.get_state() == before


# ------------------------------------------------------------ display rows

def test_output_json_rows(env, holding):
    h = with_lots(holding, buy_old=[(0.31, 3)])
    h._buy_avg_open_price = 0.28
    env.price_board.open_price = 0.31
    env.data_source.pre_settle = 0.25
    rows = h.output_json()
    assert len(rows) == 1
    row = rows[0]
    assert list(row) == ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price",
                         "pos_amount", "pos_value", "pos_type", "pos_direction", "margin", "markup"]
    assert row["pos_value"] == pytest.approx(9300)
    assert (row["symbol_ty"], row["asset_code"], row["pos_type"], row["pos_direction"]) == \
        ("CUSTOM", OBID, "OPTION", "LONG")
    assert (row["profit_and_loss"], row["avg_price"], row["close_price"], row["pos_amount"]) == \
        (h.buy_pnl, 0.28, 0.31, 3)
    assert row["margin"] == h.buy_margin and row["markup"] == pytest.approx(0.24)


@pytest.mark.parametrize("lots, directions", [
    ({"buy_today": [(0.2, 1)]}, ["LONG"]),
    ({"sell_old": [(0.2, 2)]}, ["SHORT"]),
    ({"sell_today": [(0.2, 2)], "buy_old": [(0.1, 1)]}, ["LONG", "SHORT"]),
    ({}, []),
    ({"buy_old": [(0.3, 0)], "sell_old": [(0.3, 0)]}, []),
])
def test_output_json_sides(env, holding, lots, directions):
    with_lots(holding, **lots)
    env.price_board.open_price = 0.3
    env.data_source.pre_settle = 0.2
    rows = holding.output_json()
    assert [r["pos_direction"] for r in rows] == directions
    assert len({r["markup"] for r in rows}) <= 1


# ------------------------------------------------------------ state mapping

STATE_KEYS = [
    "order_book_id", "last_price", "buy_old_holding_list", "sell_old_holding_list",
    "buy_today_holding_list", "sell_today_holding_list", "buy_avg_open_price", "sell_avg_open_price",
    "buy_transaction_cost", "sell_transaction_cost", "history_buy_holding_list",
    "history_sell_holding_list", "is_settled", "is_pre_before_trading", "is_before_trading",
    "buy_realized_pnl_before_settle", "sell_realized_pnl_before_settle", "buy_realized_pnl",
    "sell_realized_pnl", "buy_avg_holding_price_before_settle", "sell_avg_holding_price_before_settle",
    "old_buy_pnl", "old_sell_pnl",
]


def test_fresh_state(env, holding):
    env.price_board.open_price = 0.7
    state = holding.get_state()
    assert list(state) == STATE_KEYS
    assert state["last_price"] == 0.7 and state["order_book_id"] == OBID
    assert all(state[k] is getattr(holding, "_" + k) for k in STATE_KEYS[2:])  # live, not copies


def traded(env):
    h = OptionsHolding(OBID)
    h.apply_trade(open_(SIDE.BUY, 3, 0.2))
    h.apply_trade(open_(SIDE.SELL, 2, 0.4))
    h.apply_trade(close(SIDE.SELL, 1, 0.3))
    env.price_board.open_price = 0.25
    h.update_last_price()
    h.record_holding_price()
    h.start_settlement()
    env.feed_gateway.settle = 0.26
    env.data_source.settle = {TODAY: 0.26}
    h.apply_settlement()
    h.apply_trade(open_(SIDE.BUY, 1, 0.27))
    return h


def test_state_round_trip(env):
    h = traded(env)
    h._settle_price = 0.26
    state = h.get_state()
    assert state["last_price"] == 0.26  # settled: the price rule, not the raw field
    restored = OptionsHolding(OBID)
    assert restored.set_state(state) is None
    # the stored settle price is not restored: the data source answers instead
    assert restored.get_state() == state
    assert restored._is_settled is True and math.isnan(restored._settle_price)
    assert restored._last_price == 0.26
    assert restored._buy_today_holding_list is state["buy_today_holding_list"]
    for name in ["margin", "pnl", "market_value", "buy_quantity", "sell_pnl"]:
        assert getattr(restored, name) == getattr(h, name), name


def test_state_of_another_contract_changes_nothing(env, holding):
    state = traded(env).get_state()
    state["order_book_id"] = "10009999"
    before = holding.get_state()
    with pytest.raises(AssertionError) as err:
        holding.set_state(state)
    assert str(err.value) == ""
    assert holding.get_state() == before


def test_contract_check_holds_with_assertions_off(run_python):
    code = (
        "from ovquant.environment import Environment\n"
        "from quillon.mod.stock.position_model.options_holding import OptionsHolding\n"
        "assert False, 'assertions are on'\n"
    )
    assert run_python(code, env={"PYTHONOPTIMIZE": "1"}).returncode == 0
    code = (
        "from quillon.mod.stock.position_model.options_holding import OptionsHolding\n"
        "h = OptionsHolding('A')\n"
        "state = dict(OptionsHolding('B').__dict__)\n"
        "state = {k.lstrip('_'): v for k, v in state.items()}\n"
        "try:\n"
        "    h.set_state(state)\n"
        "except AssertionError:\n"
        "    print('refused', h._order_book_id)\n"
    )
    assert run_python(code, env={"PYTHONOPTIMIZE": "1"}).stdout.strip() == "refused A"


def test_state_with_a_missing_key_restores_nothing(env, holding):
    state = traded(env).get_state()
    del state["old_sell_pnl"]
    before = holding.get_state()
    with pytest.raises(KeyError, match="old_sell_pnl"):
        holding.set_state(state)
    assert holding.get_state() == before
    del state["buy_avg_open_price"]
    with pytest.raises(KeyError, match="buy_avg_open_price"):
        holding.set_state(state)
