"""The trading models reach market data through a real facade, as the engine
gives it to them."""
import datetime

import pytest

from facade_fixtures import RecordingSource
from ovquant.const import POSITION_EFFECT, SIDE
from ovquant.environment import Environment
from quillon.mod.stock.data.feed_gateway import FeedGateway
from quillon.mod.stock.decider.commission import StockCommission
from quillon.mod.stock.model import Instrument
from quillon.mod.stock.position_model.options_holding import OptionsHolding
from quillon.mod.stock.trade import Trade

DAY = datetime.datetime(2021, 6, 7, 15, 0)
FUND = Instrument(order_book_id="000311.OF", type="PublicFund")
OPTION = Instrument(order_book_id="10003000.XSHG", type="option", contract_multiplier=10000)


class PriceBoard(object):
    def get_open_price(self, order_book_id):
        return float("nan")


class Broker(object):
    def get_open_orders(self, order_book_id):
        return []


@pytest.fixture
def env():
    previous = Environment._env
    source = RecordingSource(instruments=[FUND, OPTION], with_=("public_fund_commission",),
                             answers={"public_fund_commission": 0.015, "get_settle_price": 0.2314})
    e = Environment()
    e.feed_gateway = FeedGateway(source)
    e.instruments = {i.order_book_id: i for i in (FUND, OPTION)}
    e.price_board, e.broker = PriceBoard(), Broker()
    e.calendar_dt = e.trading_dt = DAY
    yield e
    Environment._env = previous


def fill(order_book_id, price, quantity, side, effect=POSITION_EFFECT.OPEN):
    return Trade.__from_create__(1, price, quantity, side, effect, order_book_id, 0.0, 0.0, frozen_price=price)


def test_public_fund_commission(env):
    cost = StockCommission(1).get_commission(fill(FUND.order_book_id, 1.25, 1000, SIDE.BUY))
    assert cost == pytest.approx(1.25 * 1000 * 0.015 / 1.015)
    assert env.feed_gateway._data_source.calls_to("public_fund_commission") == [((FUND, True), {})]


def test_trade_display_row_reads_the_instrument(env):
    row = fill(OPTION.order_book_id, 0.25, 3, SIDE.BUY).output_json()
    assert row["trade_value"] == 0.25 * 3 * 10000


def test_options_holding_rolls_at_the_settle_price(env):
    holding = OptionsHolding(OPTION.order_book_id)
    holding.apply_trade(fill(OPTION.order_book_id, 0.22, 2, SIDE.BUY))
    holding.apply_settlement()
    assert holding._buy_old_holding_list == [(0.2314, 2)]
    assert env.feed_gateway._data_source.calls_to("get_settle_price") == [((OPTION, DAY), {})]

