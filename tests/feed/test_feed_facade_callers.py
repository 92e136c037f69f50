"""The trading records and costs that reach the market-data facade, run over
the real facade and a real QuickFeed: the stock commission (instrument type,
and the public-fund rate that comes from the data source's base class) and
the trade's display row (instrument kind and contract multiplier)."""
import datetime

import pandas as pd
import pytest

from feed_fixtures import FUTURE, OPTION, STOCK, instrument_rows

PUBLIC_FUND = "000311.OF"
VALUE = 1.25 * 8000  # traded value of the fund fills


class Broker(object):
    def get_margin_rate(self, order_book_id, direction):
        return {"long": 0.1, "short": 0.2}[direction]


@pytest.fixture
def env(root, qf):
    from ovquant.environment import Environment
    from quillon.mod.stock.data.feed_gateway import FeedGateway

    root.calendar()
    root.instruments(rows=instrument_rows() + [dict(
        order_book_id=PUBLIC_FUND, type="PublicFund", symbol="沪深300指数基金", listed_date=pd.Timestamp("2019-01-02"),
        de_listed_date=pd.Timestamp("2200-01-01"), account_type="STOCK", margin=1.0)])
    e = Environment()
    e.feed_gateway = FeedGateway(qf.QuickFeed())
    e.broker = Broker()
    e.calendar_dt = e.trading_dt = datetime.datetime(2020, 1, 3, 10)
    yield e
    Environment._env = None


def fill(order_book_id, side, quantity, price, **extra):
    from quillon.mod.stock.trade import Trade

    return Trade.__from_create__(1, price, quantity, side, None, order_book_id, **extra)


@pytest.mark.parametrize("order_book_id, side, expected", [
    (PUBLIC_FUND, "BUY", VALUE * 0.015 / 1.015),  # subscription rate r as r / (1 + r)
    (PUBLIC_FUND, "SELL", VALUE * 0.005),  # redemption rate, no minimum
    (STOCK, "BUY", 5),  # not a fund: the rate, floored at the minimum
])
def test_stock_commission_over_the_real_facade(env, order_book_id, side, expected):
    from ovquant.const import SIDE
    from quillon.mod.stock.decider.commission import StockCommission

    got = StockCommission(1).get_commission(fill(order_book_id, getattr(SIDE, side), 8000, 1.25))
    assert got == pytest.approx(expected)


def test_public_fund_rate_comes_from_the_data_source_base(env):
    source = env.feed_gateway._data_source
    assert "public_fund_commission" not in vars(type(source))
    assert env.feed_gateway.public_fund_commission(PUBLIC_FUND, True) == 0.015
    assert env.feed_gateway.public_fund_commission(order_book_id=PUBLIC_FUND, buy=False) == 0.005


@pytest.mark.parametrize("order_book_id, side, quantity, price, extra, expected", [
    (OPTION, "SELL", 3, 0.25, {}, {"trade_value": -7500.0}),  # scaled by the multiplier 10000
    (FUTURE, "BUY", 2, 4000.0, {"frozen_price": 4000.0}, {"trade_value": 8000.0, "margin": 800.0}),
    (FUTURE, "SELL", 2, 4000.0, {"frozen_price": 4000.0}, {"trade_value": -8000.0, "margin": 1600.0}),
    (STOCK, "BUY", 100, 10.5, {}, {"trade_value": 1050.0}),
])
def test_trade_rows_over_the_real_facade(env, order_book_id, side, quantity, price, extra, expected):
    from ovquant.const import SIDE

    row = fill(order_book_id, getattr(SIDE, side), quantity, price, **extra).output_json()
    assert {k: row[k] for k in expected} == expected
    assert ("margin" in row) == (order_book_id == FUTURE)
