"""The futures and options holdings driven through a trading day with a real
QuickFeed over a small data root as the engine's data source (and the real
facade over it): settle and previous settle prices, the price rule by phase
and the settlement roll."""
import datetime
import math

import pytest

from feed_fixtures import FUTURE, OPTION

NAN = float("nan")
DAY2, DAY3, DAY6 = datetime.datetime(2020, 1, 2), datetime.datetime(2020, 1, 3), datetime.datetime(2020, 1, 6)


class Trade(object):
    def __init__(self, side, effect, quantity, price, commission=2.0, tax=0.0):
        self.side, self.position_effect = side, effect
        self.last_quantity, self.last_price = quantity, price
        self.commission, self.transaction_cost = commission, commission + tax


class PriceBoard(object):
    def __init__(self):
        self.prices = {}

    def get_last_price(self, order_book_id):
        return self.prices.get(order_book_id, NAN)

    get_open_price = get_last_price


class Broker(object):
    def get_margin_rate(self, order_book_id, direction):
        return 0.1

    def get_open_orders(self, order_book_id):
        return []


@pytest.fixture
def env(feed, root):
    from ovquant.environment import Environment
    from quillon.mod.stock.data.feed_gateway import FeedGateway

    root.store("daily_futures", FUTURE, [
        {"trade_date": "2020-01-02", "close": 3995.0, "settle": 4001.0, "prev_settle": 3990.0},
        {"trade_date": "2020-01-03", "close": 4018.0, "settle": 4020.0, "prev_settle": 4001.0}])
    root.store("daily_option", OPTION, [
        {"date": "2020-01-02", "settle": 0.20, "prev_settle": 0.18},
        {"date": "2020-01-03", "settle": 0.25, "prev_settle": 0.20}])
    e = Environment()
    e.data_source = feed
    e.feed_gateway = FeedGateway(feed)
    e.instruments = feed.instrument_dict
    e.price_board, e.broker = PriceBoard(), Broker()
    yield e
    Environment._env = None


def at(env, day, hour=15):
    env.calendar_dt = env.trading_dt = day.replace(hour=hour)


def test_futures_day_with_a_bar(env):
    from ovquant.const import POSITION_EFFECT, SIDE
    from quillon.mod.stock.position_model.futures_holding import FuturesHolding

    at(env, DAY3, 14)
    holding = FuturesHolding(FUTURE)
    holding.apply_trade(Trade(SIDE.BUY, POSITION_EFFECT.OPEN, 2, 4000.0))
    env.price_board.prices[FUTURE] = 4010.0
    assert holding.prev_settle_price == 4001.0  # the day's bar carries it
    assert holding.markup == pytest.approx((4010.0 - 4001.0) / 4001.0)
    at(env, DAY3)
    holding.apply_settlement()
    assert holding._settle_price == 4020.0 and holding.last_price == 4020.0
    holding.init_position_state()
    assert holding._buy_old_holding_list == [(4020.0, 2)]
    holding.end_settlement()
    assert holding.last_price == 4010.0


def test_futures_day_without_a_bar(env):
    from ovquant.const import POSITION_EFFECT, SIDE
    from quillon.mod.stock.position_model.futures_holding import FuturesHolding

    at(env, DAY6)
    holding = FuturesHolding(FUTURE)
    holding.apply_trade(Trade(SIDE.SELL, POSITION_EFFECT.OPEN, 1, 4030.0))
    assert holding.prev_settle_price == 4020.0  # no bar: the previous trading day's settle
    holding.apply_settlement()
    assert math.isnan(holding._settle_price)
    holding.init_position_state()
    assert holding._sell_old_holding_list == [(4020.0, 1)]  # rolled at the previous settle


@pytest.mark.parametrize("day, phases, price", [
    (DAY3, ("pre_before_trading",), 0.20),  # the previous trading day's settle
    (DAY3, ("before_trading",), 0.20),
    (DAY3, ("settlement",), 0.25),
    (DAY6, ("settlement",), NAN),  # no bar that day
    (DAY2, ("pre_before_trading",), NAN),  # no trading day before the first
])
def test_options_price_rule(env, day, phases, price):
    from quillon.mod.stock.position_model.options_holding import OptionsHolding

    at(env, day)
    holding = OptionsHolding(OPTION)
    for phase in phases:
        getattr(holding, "start_" + phase)()
    got = holding.last_price
    assert got == price or (math.isnan(got) and math.isnan(price))


def test_options_settlement_roll(env):
    from ovquant.const import POSITION_EFFECT, SIDE
    from quillon.mod.stock.position_model.options_holding import OptionsHolding

    at(env, DAY3, 10)
    holding = OptionsHolding(OPTION)
    holding.apply_trade(Trade(SIDE.BUY, POSITION_EFFECT.OPEN, 3, 0.22))
    assert holding.prev_settle_price == 0.20
    at(env, DAY3)
    holding.update_settle_price()
    holding.record_holding_price()
    holding.start_settlement()
    holding.apply_settlement()
    assert holding._settle_price == 0.25 and holding.last_price == 0.25
    assert [lot[:2] for lot in holding._buy_old_holding_list] == [(0.25, 3)] and holding._buy_today_holding_list == []
