import datetime as dt
import math

import pytest

from futures_fixtures import CALENDAR_DT, NAN, OBID, Order, buy, make_env, sell
from ovquant.const import POSITION_EFFECT, SIDE
from ovquant.environment import Environment
from ovquant.model.base_position import BasePosition
from quillon.mod.stock.position_model import futures_holding
from quillon.mod.stock.position_model.futures_holding import FuturesHolding


@pytest.fixture
def env():
    yield make_env()
    Environment._env = None


@pytest.fixture
def holding(env):
    return FuturesHolding(OBID)


def lots(h):
    return (h._buy_old_holding_list, h._buy_today_holding_list,
            h._sell_old_holding_list, h._sell_today_holding_list)


def unpack_error(bad):
    """What Python itself raises for `price, quantity = bad`."""
    try:
        price, quantity = bad
    except (TypeError, ValueError) as exc:
        return type(exc), str(exc)
    raise AssertionError("unpacked")


# ---------------------------------------------------------------- record and state

def test_module_and_class_surface():
    names = {n for n in vars(futures_holding) if not n.startswith("__")}
    assert names == {"BasePosition", "Environment", "SIDE", "DEFAULT_ACCOUNT_TYPE",
                     "POSITION_EFFECT", "INSTRUMENT_TYPE", "update_invalid_nan", "FuturesHolding"}
    assert FuturesHolding.__bases__ == (BasePosition,) and FuturesHolding.__doc__ is None
    assert FuturesHolding.__abandon_properties__ == []
    assert FuturesHolding.long_amount.__doc__ == "\n        [int] 买方向持仓\n        "
    assert FuturesHolding.markup.__doc__ == "\n        当日涨跌幅\n        :return: float\n        "
    assert FuturesHolding.end_settlement.__doc__ == "\n        每天开始交易前将持仓的结算状态重置\n        "
    assert FuturesHolding.apply_trade.__doc__ is None


@pytest.mark.parametrize("call, message", [
    (lambda h: h.apply_trade(), "apply_trade() missing 1 required positional argument: 'trade'"),
    (lambda h: h.get_state(1), "get_state() takes 1 positional argument but 2 were given"),
    (lambda h: h.cal_close_today_amount(1, 2, 3),
     "cal_close_today_amount() takes 3 positional arguments but 4 were given"),
    (lambda h: h.set_state(state={}, other=1), "set_state() got an unexpected keyword argument 'other'"),
    (lambda h: h._margin_of(1, quantity=2), "_margin_of() got multiple values for argument 'quantity'"),
    (lambda h: h._cal_realized_pnl(1.0, 2.0),
     "_cal_realized_pnl() missing 2 required positional arguments: 'side' and 'consumed_quantity'"),
    (lambda h: h._margin_of(1, 2, 3, other=1), "_margin_of() got an unexpected keyword argument 'other'"),
    (lambda h: FuturesHolding.end_settlement(), "end_settlement() missing 1 required positional argument: 'self'"),
    (lambda h: FuturesHolding(), "__init__() missing 1 required positional argument: 'order_book_id'"),
])
def test_argument_errors(holding, call, message):
    with pytest.raises(TypeError) as exc:
        call(holding)
    assert str(exc.value) == "FuturesHolding." + message


def test_arguments_by_keyword(holding):
    assert holding.apply_trade(trade=buy("OPEN", 1, 3000.0)) == -7500.0
    assert holding._margin_of(price=3000.0, quantity=2) == 60000.0
    assert holding._cal_realized_pnl(consumed_quantity=2, side=SIDE.SELL, trade_price=3010.0,
                                     cost_price=3000.0) == 200.0
    assert FuturesHolding(order_book_id="IC2401").symbol == "IC2401"
    built = "".join(["sta", "te"])  # a keyword that is not interned matches by value
    assert holding.set_state(**{built: holding.get_state()}) is None

def test_new_holding_state_and_zero_figures(holding):
    state = holding.get_state()
    expected = {
        "order_book_id": OBID, "buy_old_holding_list": [], "sell_old_holding_list": [],
        "buy_today_holding_list": [], "sell_today_holding_list": [],
        "buy_transaction_cost": 0.0, "sell_transaction_cost": 0.0,
        "buy_avg_open_price": 0.0, "sell_avg_open_price": 0.0, "settle_price": 0.0,
        "is_settled": False, "is_trading": False, "positions_days": None, "max_profit_rate": 0}
    assert list(state.items()) == list(expected.items())
    assert type(state["max_profit_rate"]) is int and type(state["settle_price"]) is float
    for name in ("long_amount", "short_amount", "quantity", "buy_old_quantity", "todayamt",
                 "avg_price", "profit_rate", "buy_avg_holding_price", "sell_avg_holding_price",
                 "position_days"):
        value = getattr(holding, name)
        assert value == 0 and type(value) is int, name
    assert holding.cost == 0.0 and type(holding.cost) is float
    assert holding.draw_down == 0.0 and holding.margin == 0.0
    assert holding.type == "FUTURE" and holding.symbol == OBID and holding.underlying_symbol == "IF"
    assert holding.output_json() == []


def test_state_lists_are_the_holdings_own(holding):
    holding.apply_trade(buy("OPEN", 2, 3000.0))
    state = holding.get_state()
    assert state["buy_today_holding_list"] is holding._buy_today_holding_list
    holding.apply_trade(buy("OPEN", 1, 3010.0))
    assert state["buy_today_holding_list"] == [(3010.0, 1), (3000.0, 2)]


def test_state_round_trip(holding):
    holding.apply_trade(buy("OPEN", 2, 3000.0, cost=5.0))
    holding.apply_trade(sell("OPEN", 1, 3010.0, cost=7.0))
    holding.apply_trade(sell("CLOSE", 1, 3020.0, cost=1.0))
    holding.update_trading_state()
    holding._max_profit_rate = 0.25
    state = holding.get_state()
    assert state["buy_transaction_cost"] == 6.0 and state["sell_transaction_cost"] == 7.0
    restored = FuturesHolding(OBID)
    assert restored.set_state(state) is None
    assert restored.get_state() == state
    assert restored._buy_today_holding_list is state["buy_today_holding_list"]
    assert holding._buy_realized_pnl == 200.0 and restored._buy_realized_pnl == 0.0


def test_set_state_keeps_optional_fields_when_absent(holding):
    first_fill = dt.datetime(2024, 1, 2, 9, 30)
    holding._position_days, holding._max_profit_rate = first_fill, 0.5
    state = FuturesHolding(OBID).get_state()
    del state["positions_days"], state["max_profit_rate"]
    holding.set_state(state)
    assert holding._position_days == first_fill and holding._max_profit_rate == 0.5


def test_set_state_of_another_contract_changes_nothing(holding):
    holding.apply_trade(buy("OPEN", 2, 3000.0))
    before = dict(holding.get_state())
    other = FuturesHolding("IC2401").get_state()
    with pytest.raises(AssertionError):
        holding.set_state(other)
    assert holding.get_state() == before


def test_set_state_checks_the_contract_without_assertions(run_python):
    code = (
        "import sys\n"
        "assert sys.flags.optimize == 1\n"
        "from quillon.mod.stock.position_model.futures_holding import FuturesHolding\n"
        "h = FuturesHolding('IF2401')\n"
        "state = FuturesHolding('IC2401').get_state()\n"
        "state['settle_price'] = 1.0\n"
        "try:\n"
        "    h.set_state(state)\n"
        "except AssertionError:\n"
        "    print('refused', h._settle_price)\n")
    assert run_python(code, env={"PYTHONOPTIMIZE": "1"}).stdout.split() == ["refused", "0.0"]


def test_set_state_missing_key_names_it_and_keeps_earlier_fields(holding):
    state = FuturesHolding(OBID).get_state()
    state["buy_old_holding_list"] = [(1.0, 1)]
    del state["buy_avg_open_price"]
    with pytest.raises(KeyError, match="buy_avg_open_price"):
        holding.set_state(state)
    assert holding._buy_old_holding_list == [(1.0, 1)]


# ---------------------------------------------------------------- fills

def test_opening_fills(holding, env):
    assert holding.apply_trade(buy("OPEN", 2, 3000.0)) == -15000.0
    assert holding._buy_today_holding_list == [(3000.0, 2)]
    assert holding._buy_avg_open_price == 3000.0 and holding._buy_transaction_cost == 5.0
    assert holding._position_days == CALENDAR_DT
    env.calendar_dt = CALENDAR_DT + dt.timedelta(days=3)
    assert holding.apply_trade(buy("OPEN", 1, 3030.0)) == -(1 * 10 * 3030.0 * 0.25)
    assert holding._buy_today_holding_list == [(3030.0, 1), (3000.0, 2)]
    assert holding._buy_avg_open_price == 3010.0
    assert holding._position_days == CALENDAR_DT  # set by the first fill only
    assert holding.apply_trade(sell("OPEN", 1, 3050.0, cost=2.0)) == -7625.0
    assert holding._sell_today_holding_list == [(3050.0, 1)]
    assert holding._sell_transaction_cost == 2.0 and holding._buy_transaction_cost == 10.0


def test_close_consumes_oldest_today_lot(holding):
    holding.apply_trade(buy("OPEN", 2, 3000.0))
    holding.apply_trade(buy("OPEN", 1, 3030.0))
    assert holding.apply_trade(sell("CLOSE", 2, 3050.0)) == 16000.0
    assert holding._buy_today_holding_list == [(3030.0, 1)]
    assert holding._buy_realized_pnl == 1000.0 and holding._buy_transaction_cost == 15.0
    assert holding._buy_avg_open_price == 3010.0  # closes leave the average alone


@pytest.mark.parametrize("carried, carried_after", [
    ([], []),
    ([(3005.0, 0)], []),                  # the roll's empty lot is dropped
    ([(3005.0, 4)], [(3005.0, 4)]),       # a positive one comes back whole
])
def test_partial_close_of_today_lot(holding, carried, carried_after):
    holding._buy_old_holding_list = list(carried)
    holding._buy_today_holding_list = [(3030.0, 1), (3000.0, 2)]
    holding.apply_trade(sell("CLOSE", 1, 3050.0))
    assert holding._buy_today_holding_list == [(3030.0, 1), (3000.0, 1)]
    assert holding._buy_realized_pnl == 500.0
    assert holding._buy_old_holding_list == carried_after


# Carried long lot (3005.0, 2), today's (3030.0, 1), margin 22600.0 before the fill.
@pytest.mark.parametrize("inst_type, effect, qty, old_after, today_after, realized, cash", [
    ("futures", "CLOSE", 2, [(3005.0, 1)], [], 650.0, 22600.0 - 7512.5 + 650.0),
    ("BondFuture", "CLOSE_TODAY", 2, [(3005.0, 1)], [], 650.0, 22600.0 - 7512.5 + 650.0),
    ("futures", "CLOSE", 1, [(3005.0, 2)], [], 200.0, 22600.0 - 15025.0 + 200.0),
    ("futures", "CLOSE", 5, [], [], 1100.0, 22600.0 + 1100.0),  # the rest is dropped
    ("option", "CLOSE", 2, [], [(3030.0, 1)], 900.0, 22600.0 - 7575.0 + 900.0),
    ("option", "CLOSE", 3, [], [], 1100.0, 22600.0 + 1100.0),
    ("futures", "CLOSE_ONLY_TODAY", 3, [(3005.0, 2)], [], 200.0, 22600.0 - 15025.0 + 200.0),
    ("option", "CLOSE_ONLY_TODAY", 1, [(3005.0, 2)], [], 200.0, 22600.0 - 15025.0 + 200.0),
])
def test_closing_rules_by_instrument_type(holding, env, inst_type, effect, qty, old_after,
                                          today_after, realized, cash):
    env.instruments[OBID].type = inst_type
    holding._buy_old_holding_list = [(3005.0, 2)]
    holding._buy_today_holding_list = [(3030.0, 1)]
    assert holding.apply_trade(sell(effect, qty, 3050.0, cost=3.0)) == pytest.approx(cash)
    assert holding._buy_old_holding_list == old_after
    assert holding._buy_today_holding_list == today_after
    assert holding._buy_realized_pnl == realized and holding._buy_transaction_cost == 3.0
    assert holding._sell_realized_pnl == 0.0 and holding._sell_transaction_cost == 0.0


def test_partly_used_carried_lot_keeps_other_carried_lots(holding):
    holding._buy_old_holding_list = [(2990.0, 3), (3005.0, 2)]
    holding.apply_trade(sell("CLOSE", 1, 3050.0))
    assert holding._buy_old_holding_list == [(2990.0, 3), (3005.0, 1)]
    assert holding._buy_realized_pnl == 450.0


def test_buy_closes_short_side(holding):
    holding.apply_trade(sell("OPEN", 1, 3050.0, cost=2.0))
    assert holding.apply_trade(buy("CLOSE", 1, 3000.0, cost=3.0)) == 7625.0 + 500.0
    assert holding._sell_realized_pnl == 500.0 and holding._sell_transaction_cost == 5.0
    assert holding._sell_today_holding_list == [] and holding._buy_transaction_cost == 0.0


def test_reopening_after_full_close_takes_the_new_price(holding):
    holding.apply_trade(buy("OPEN", 2, 3000.0))
    holding.apply_trade(sell("CLOSE", 2, 3010.0))
    holding.apply_trade(buy("OPEN", 3, 2990.0))
    assert holding._buy_avg_open_price == 2990.0


def test_zero_quantity_open_on_empty_side_keeps_average(holding):
    holding._sell_avg_open_price = 3100.0
    assert holding.apply_trade(sell("OPEN", 0, 3000.0)) == 0.0
    assert holding._sell_avg_open_price == 3100.0
    assert holding._sell_today_holding_list == [(3000.0, 0)]


@pytest.mark.parametrize("bad", [(1.0, 2, 3), (1.0,), 5, "abc"])
def test_malformed_lot_fails_as_python_and_stays(holding, bad):
    kind, message = unpack_error(bad)
    holding._buy_today_holding_list = [bad]
    with pytest.raises(kind) as exc:
        holding.long_today_amount
    assert str(exc.value) == message
    with pytest.raises(kind):
        holding._close_today_holding(sell("CLOSE", 1, 3000.0))
    assert holding._buy_today_holding_list == [bad]


@pytest.mark.parametrize("old, amount, side, expected", [
    ([(3005.0, 2)], 5, SIDE.SELL, 3),
    ([(3005.0, 2)], 1, SIDE.SELL, 0),
    ([(3005.0, 2)], 1, SIDE.BUY, 1),      # a buy looks at the short carried lots
])
def test_cal_close_today_amount(holding, old, amount, side, expected):
    holding._buy_old_holding_list = old
    result = holding.cal_close_today_amount(trade_amount=amount, trade_side=side)
    assert result == expected and type(result) is int


def test_get_close_today_amount(holding):
    holding._buy_today_holding_list = [(1.0, 2), (1.0, 3)]
    holding._sell_today_holding_list = [(1.0, 4)]
    assert holding.get_close_today_amount(SIDE.SELL) == 5
    assert holding.get_close_today_amount(SIDE.BUY) == 4


# ---------------------------------------------------------------- figures

@pytest.fixture
def two_sided(env, holding):
    """cm 5, rates 0.1 / 0.2; long (10.0, 2) old + (16.0, 1) today; short (20.0, 1); last 15.0."""
    env.instruments[OBID].contract_multiplier = 5
    env.broker.rates = {"long": 0.1, "short": 0.2}
    env.price_board.prices[OBID] = 15.0
    holding._buy_old_holding_list = [(10.0, 2)]
    holding._buy_today_holding_list = [(16.0, 1)]
    holding._sell_today_holding_list = [(20.0, 1)]
    holding._buy_avg_open_price, holding._sell_avg_open_price = 11.0, 20.0
    holding._buy_realized_pnl, holding._sell_realized_pnl = 7.0, -2.0
    holding._buy_transaction_cost, holding._sell_transaction_cost = 1.0, 2.0
    return holding


@pytest.mark.parametrize("name, expected", [
    ("long_amount", 3), ("short_amount", 1), ("quantity", 4), ("totalamt", 4), ("todayamt", 2),
    ("buy_old_quantity", 2), ("long_today_amount", 1),
    ("_buy_holding_cost", 180.0), ("_sell_holding_cost", 100.0),
    ("buy_avg_holding_price", 12.0), ("sell_avg_holding_price", 20.0),
    ("long_margin", 18.0), ("short_margin", 20.0), ("margin", 38.0),
    ("last_price", 15.0),
    ("buy_holding_pnl", 45.0), ("sell_holding_pnl", 25.0), ("holding_pnl", 70.0),
    ("realized_pnl", 5.0), ("buy_daily_pnl", 52.0), ("sell_daily_pnl", 23.0), ("daily_pnl", 75.0),
    ("buy_pnl", 60.0), ("sell_pnl", 25.0), ("pnl", 85.0),
    ("market_value", 150.0), ("buy_market_value", 225.0), ("sell_market_value", 75.0),
    ("long_cost_basis", 11.0), ("transaction_cost", 3.0),
    ("avg_price", 15.5), ("cost", 65.0), ("profit_rate", 85.0 / 65.0),
    ("draw_down", 85.0 / 65.0),
])
def test_figures_against_hand_computed_values(two_sided, name, expected):
    value = getattr(two_sided, name)
    assert value == pytest.approx(expected) and type(value) is type(expected)


def test_figures_follow_settlement(two_sided, env):
    two_sided._settle_price, two_sided._is_settled = 14.0, True
    env.price_board.prices[OBID] = 99.0
    assert two_sided.last_price == 14.0
    assert two_sided.long_margin == pytest.approx(210.0 * 0.1)
    assert two_sided.short_margin == pytest.approx(70.0 * 0.2)
    assert two_sided.market_value == (3 - 1) * 14.0 * 5


def test_lists_chain_old_before_today(two_sided):
    lst = two_sided.buy_holding_list
    assert lst == [(10.0, 2), (16.0, 1)] and lst is not two_sided._buy_old_holding_list


@pytest.mark.parametrize("old, today, multiplier", [
    ([(10, 2)], [(3, 1)], 5),                         # all ints stay an int
    ([[3000.0, 2]], [[3010.5, 1]], 10),               # lots restored as lists
    ([(0.1, 3)], [(0.7, 1), (0.2, 2.5)], 0.3),        # float rounding as Python's
    ([(10, 2)], [(2.5, 1)], 5),                       # an int total meets a float
    ([(1.5, 2 ** 60 + 1)], [(2, 2 ** 70)], 7),        # ints beyond a double's precision
])
def test_sums_follow_python_arithmetic(holding, env, old, today, multiplier):
    env.instruments[OBID].contract_multiplier = multiplier
    holding._buy_old_holding_list, holding._buy_today_holding_list = old, today
    want_cost = 0
    for price, qty in old + today:
        want_cost += price * qty * multiplier
    want_amount = sum(q for _, q in old) + sum(q for _, q in today)
    for got, want in ((holding._buy_holding_cost, want_cost), (holding.long_amount, want_amount)):
        assert got == want and type(got) is type(want)
    holding._settle_price, holding._is_settled = 0.1, True
    want_settled = 0
    for _, qty in old + today:
        want_settled += 0.1 * qty * multiplier
    assert holding.long_margin == want_settled * 0.25


@pytest.mark.parametrize("short_basis, long_basis, expected", [
    (0.0, 400.0, 400.0), (390.0, 410.0, 400.0), (0.0, 0.0, 0)])
def test_avg_price(holding, short_basis, long_basis, expected):
    holding._sell_avg_open_price, holding._buy_avg_open_price = short_basis, long_basis
    assert holding.avg_price == expected and type(holding.avg_price) is type(expected)


def test_open_order_quantities(holding, env):
    holding._buy_today_holding_list = [(1.0, 3)]
    env.broker.orders = [
        Order(SIDE.BUY, POSITION_EFFECT.CLOSE_TODAY, 2),
        Order(SIDE.BUY, POSITION_EFFECT.CLOSE_ONLY_TODAY, 7),
        Order(SIDE.BUY, POSITION_EFFECT.OPEN, 4),
        Order(SIDE.SELL, POSITION_EFFECT.CLOSE, 5),
        Order(SIDE.SELL, POSITION_EFFECT.OPEN, 1),
    ]
    assert (holding.buy_open_order_quantity, holding.sell_open_order_quantity,
            holding.buy_close_order_quantity, holding.sell_close_order_quantity) == (4, 1, 2, 5)
    assert holding.closable_buy_quantity == -2 and holding.closable_sell_quantity == -2
    assert holding.closeablemat == -4


@pytest.mark.parametrize("now, days", [
    (dt.datetime(2024, 1, 16, 8, 59), 0), (dt.datetime(2024, 1, 16, 21, 0), 1)])
def test_position_days(holding, env, now, days):
    env.calendar_dt = dt.datetime(2024, 1, 15, 21, 0)
    holding.apply_trade(buy("OPEN", 1, 3000.0))
    env.calendar_dt = now
    assert holding.position_days == days


@pytest.mark.parametrize("prev_settle, expected", [
    (2500.0, 0.2), (NAN, 0.0), (0.0, 0.0)])  # NaN and a zero base read as the guard's 0.0
def test_markup(holding, env, prev_settle, expected):
    env.price_board.prices[OBID] = 3000.0
    env.data_source.pre_settle[CALENDAR_DT.date()] = prev_settle
    assert holding.markup == pytest.approx(expected)
    assert holding.prev_settle_price is prev_settle


def test_zero_bases_give_nan_not_errors(holding, env):
    holding._max_profit_rate = -1
    assert math.isnan(holding.draw_down)
    env.instruments[OBID].contract_multiplier = 0
    holding._buy_today_holding_list = [(3000.0, 1)]
    assert math.isnan(holding.buy_avg_holding_price)


def test_guarded_last_price_without_quote(holding):
    assert holding.last_price == 0.0  # the board has no price: NaN, guarded


def test_environment_errors_reach_the_caller(holding):
    Environment._env.broker = None
    with pytest.raises(AttributeError):
        holding.long_margin_rate


# ---------------------------------------------------------------- day cycle

def test_settlement_and_roll(holding, env):
    holding._buy_old_holding_list = [(3000.0, 2)]
    holding._buy_today_holding_list = [(3010.0, 1)]
    holding._buy_avg_open_price = 3003.0
    holding._buy_transaction_cost, holding._buy_realized_pnl = 4.0, 9.0
    env.data_source.settle[CALENDAR_DT.date()] = 3005.0
    env.price_board.prices[OBID] = 3020.0
    holding.apply_settlement()
    assert holding._is_settled is True and holding._settle_price == 3005.0
    assert holding.last_price == 3005.0
    holding.init_position_state()
    assert lots(holding) == ([(3005.0, 3)], [], [(3005.0, 0)], [])
    assert (holding._buy_transaction_cost, holding._sell_transaction_cost,
            holding._buy_realized_pnl, holding._sell_realized_pnl) == (0.0, 0.0, 0.0, 0.0)
    assert holding._buy_avg_open_price == 3003.0 and holding._sell_avg_open_price == 0.0
    holding.end_settlement()
    assert holding._is_settled is False and holding.last_price == 3020.0


@pytest.mark.parametrize("stored, expected", [
    (0, 0),          # a negative first profit rate keeps the integer 0
    (0.5, 0.5),      # below the stored maximum keeps it
    (-0.5, None),    # above it: takes the current rate
])
def test_max_profit_rate_at_settlement(holding, env, stored, expected):
    holding._buy_today_holding_list = [(3000.0, 1)]
    holding._buy_avg_open_price = 3000.0
    env.data_source.settle[CALENDAR_DT.date()] = 2900.0  # pnl -1000.0 on a cost of 3000.0
    holding._max_profit_rate = stored
    holding.apply_settlement()
    want = holding.profit_rate if expected is None else expected
    assert holding._max_profit_rate == want and type(holding._max_profit_rate) is type(want)
    assert holding.profit_rate == pytest.approx(-1000.0 / 3000.0)


@pytest.mark.parametrize("last, prev_settle, roll_price", [
    (3020.0, 2990.0, 3020.0),   # the last price
    (NAN, 2990.0, 2990.0),      # else the previous settlement price
    (NAN, NAN, NAN),            # nothing known
])
def test_roll_without_settlement_price(holding, env, last, prev_settle, roll_price):
    holding._buy_today_holding_list = [(3000.0, 2)]
    env.price_board.prices[OBID] = last
    env.data_source.pre_settle[CALENDAR_DT.date()] = prev_settle
    holding.apply_settlement()  # no daily bar: the settlement price is NaN
    assert math.isnan(holding._settle_price)
    holding.init_position_state()
    (price, qty), = holding._buy_old_holding_list
    assert qty == 2 and (price == roll_price or math.isnan(roll_price) and math.isnan(price))


def test_update_trading_state_flips(holding):
    holding.update_trading_state()
    assert holding._is_trading is True
    holding.update_trading_state()
    assert holding._is_trading is False


def test_repr(two_sided):
    text = repr(two_sided)
    keys = ["symbol", "pnl", "daily_pnl", "transaction_cost", "margin", "market_value",
            "long_transaction_cost", "long_margin", "long_today_amount", "long_amount",
            "long_cost_basis", "short_transaction_cost", "short_margin", "short_today_amount",
            "short_amount", "short_cost_basis", "last_price", "datetime", "position_days",
            "profit_rate", "draw_down", "markup"]
    assert text == "FuturesHolding({})".format({k: getattr(two_sided, k) for k in keys})
    assert text.startswith("FuturesHolding({'symbol': 'IF2401', 'pnl': 85.0, ")


# ---------------------------------------------------------------- display rows

ROW_KEYS = ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price",
            "pos_amount", "pos_value", "pos_type", "pos_direction", "margin", "markup"]


def test_display_rows_of_both_sides(two_sided, env):
    env.data_source.pre_settle[CALENDAR_DT.date()] = 12.0
    long_row, short_row = two_sided.output_json()
    assert list(long_row) == ROW_KEYS and list(short_row) == ROW_KEYS
    assert long_row == {
        "symbol_ty": "CUSTOM", "asset_code": OBID, "profit_and_loss": 60.0, "avg_price": 11.0,
        "close_price": 15.0, "pos_amount": 3, "pos_value": 225.0, "pos_type": "FUTURE",
        "pos_direction": "LONG", "margin": pytest.approx(18.0), "markup": 0.25}
    assert (short_row["pos_direction"], short_row["pos_amount"], short_row["profit_and_loss"],
            short_row["avg_price"], short_row["margin"]) == ("SHORT", 1, 25.0, 20.0, 20.0)


def test_display_rows_only_for_held_sides(holding, env):
    env.price_board.prices[OBID] = 3000.0
    holding._sell_today_holding_list = [(3050.0, 2)]
    holding._buy_old_holding_list = [(3005.0, 0)]
    rows = holding.output_json()
    assert [r["pos_direction"] for r in rows] == ["SHORT"]
