"""The market-data facade over a real QuickFeed and a small data root: what
the facade reads of the data source (instruments, calendar, bars, windows,
offsets, minutes and ticks) in the shapes the stores give it."""
import datetime
import math

import pandas as pd
import pytest

from feed_fixtures import FUTURE, STOCK, key


@pytest.fixture
def gateway(feed, root):
    from quillon.mod.stock.data.feed_gateway import FeedGateway

    root.store("daily", STOCK, [
        {"trade_date": "2020-01-02", "open": 9.9, "close": 10.0, "prev_close": 9.8, "volume": 1000.0},
        {"trade_date": "2020-01-03", "open": 10.0, "close": 10.4, "prev_close": 10.0, "volume": 1200.0}])
    root.store("minute", STOCK, [{"trade_date": "2020-01-03 09:31", "close": 10.1},
                                 {"trade_date": "2020-01-03 09:32", "close": 10.2}])
    root.store("daily_futures", FUTURE, [{"trade_date": "2020-01-02", "settle": 4001.0},
                                         {"trade_date": "2020-01-03", "settle": 4020.0}])
    root.store("minute_futures", FUTURE, [("2020-01-02 21:00",), ("2020-01-03 09:30",)])
    root.store("tick", STOCK, [{"trade_date": "2020-01-03 09:30:03", "current": 10.05}])
    return FeedGateway(feed)


def test_construction_and_forwarding(gateway, feed):
    assert gateway._dividends is feed._dividends
    assert gateway.instruments(FUTURE) is feed.instrument_dict[FUTURE]
    assert list(gateway.all_execution_days) == list(feed.get_trading_calendar())
    with pytest.raises(AttributeError):
        gateway.no_such_member


def test_prices_through_the_facade(gateway):
    at = datetime.datetime(2020, 1, 3, 9, 32)
    assert gateway.get_prev_close(STOCK, at, "1m") == 10.1  # the minute bar before
    assert gateway.get_prev_close(STOCK, at, "1d") == 10.0  # the day's stored previous close
    assert gateway.get_settle_price(FUTURE, at.replace(hour=15)) == 4020.0
    assert math.isnan(gateway.get_settle_price(STOCK, at))
    assert gateway.get_prev_settlement(FUTURE, at) == 4001.0


def test_windows_and_snapshot(gateway):
    series = gateway.history(STOCK, 2, "1d", "close", datetime.datetime(2020, 1, 3, 15))
    assert list(series) == [10.0, 10.4]
    assert list(series.index) == [datetime.datetime(2020, 1, 2), datetime.datetime(2020, 1, 3)]
    snapshot = gateway.current_snapshot(STOCK, "1d", datetime.datetime(2020, 1, 3, 9, 32))
    assert snapshot._data["open"] == 10.0 and snapshot._data["last"] == 10.4
    assert snapshot._data["prev_close"] == 10.1 and snapshot._data["volume"] == 1200.0
    assert gateway.get_bar(STOCK, datetime.datetime(2020, 1, 6)) is None


def test_minutes_and_ticks_through_the_facade(gateway):
    minutes = gateway.get_trading_minutes_for(FUTURE, datetime.datetime(2020, 1, 3))
    assert set(minutes) == {pd.Timestamp("2020-01-02 21:00"), pd.Timestamp("2020-01-03 09:30")}
    ticks = gateway.get_merge_ticks([STOCK], "2020-01-03")
    assert [(t.order_book_id, t["trade_date"], t["current"]) for t in ticks] == [
        (STOCK, key("2020-01-03 09:30:03"), 10.05)]
