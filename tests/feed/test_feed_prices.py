"""Corporate actions, status flags and prices: the dividend store's answers,
the split factor, the suspension and special-treatment flags of daily bars,
settle, close (with its walk back), previous close and previous settle."""
import datetime
import types

import numpy as np
import pandas as pd
import pytest

from feed_fixtures import CALENDAR, FUTURE, OPTION, REPO, STOCK, Recorder, key, write_dividends

NAN = float("nan")


def same(a, b):
    return a == b or (a != a and b != b)


@pytest.fixture
def dividends(root):
    return write_dividends(STOCK, [("2020-01-02", 0.5, 0.0, 0.0), ("2020-01-03", 0.0, 0.0, 2.0),
                                   ("2020-01-06", 0.0, 0.3, 0.0), ("2020-01-07", 0.1, 0.3, 2.0)])


@pytest.mark.parametrize("day, split", [
    ("2020-01-02", None), ("2020-01-03", 0.5), ("2020-01-06", 1.3), ("2020-01-07", 0.8), ("2020-01-08", None)])
def test_split_factor(feed, dividends, day, split):
    got = feed.get_split(STOCK, pd.Timestamp(day))
    assert got == pytest.approx(split) if split else got is None


def test_dividends_and_split_edge_cases(feed, dividends):
    got = feed.get_dividend(STOCK, "2020-01-07 10:00")
    assert got.amount == 0.1 and got.ex_date == key("2020-01-07") and feed.get_dividend(STOCK, "2020-01-03") is None
    assert feed.get_dividend(order_book_id="NONE", dt="2020-01-07") is None
    assert feed._dividends.get_pre_with_symbol(STOCK, key("2020-01-03"), key("2020-01-06")).shape == (2, 9)
    record = types.SimpleNamespace
    feed._dividends = Recorder(get_splits_with_ex_date=record(split_ratio=4),
                               get_stock_dividends_with_ex_date=record(dividend_ratio=-0.25))
    assert feed.get_split(STOCK, "x") is None  # a sum of exactly zero
    assert feed._dividends.calls == [("get_splits_with_ex_date", (STOCK, "x"), {}),
                                     ("get_stock_dividends_with_ex_date", (STOCK, "x"), {})]
    feed._dividends = Recorder(get_splits_with_ex_date=record(split_ratio=0))
    with pytest.raises(ZeroDivisionError):
        feed.get_split(STOCK, "x")


@pytest.fixture
def daily(root):
    root.store("daily", STOCK, [{"trade_date": "2020-01-02", "is_paused": 0.0, "is_st": 1.0, "close": 10.0},
                                {"trade_date": "2020-01-03", "is_paused": 1.0, "is_st": 0.0, "close": 11.0}])
    root.store("daily_futures", FUTURE, [
        {"trade_date": "2020-01-02", "close": 4000.0, "settle": 4001.0, "prev_settle": 3500.0},
        {"trade_date": "2020-01-03", "close": NAN, "settle": NAN, "prev_settle": NAN},
        {"trade_date": "2020-01-06", "close": NAN, "settle": 4010.0, "prev_settle": NAN}])
    root.store("daily_option", OPTION, [{"date": d, "close": NAN, "settle": 0.1} for d in CALENDAR])


def test_flags(feed, daily):
    days = [pd.Timestamp("2020-01-03 14:00"), datetime.datetime(2020, 1, 2), "2020-01-03"]
    assert feed.is_suspended(STOCK, days) == (1.0, 0.0, 1.0)
    assert feed.is_suspended(STOCK, []) == ()
    assert feed.is_suspended(OPTION, ["2020-01-02"]) == (None,)  # no such field
    assert feed.is_st(STOCK, "2020-01-02 10:00") == 1.0 and feed.is_st(OPTION, "2020-01-02") is None
    with pytest.raises(AttributeError):  # no bar that day
        feed.is_suspended(STOCK, ["2020-01-06"])
    with pytest.raises(TypeError):  # one time, not several
        feed.is_st(STOCK, ["2020-01-02"])


@pytest.mark.parametrize("order_book_id, day, settle, close, pre_close, pre_settle", [
    (FUTURE, "2020-01-02 15:00", 4001.0, 4000.0, NAN, 3500.0),
    (FUTURE, "2020-01-03", NAN, 4000.0, 4000.0, NAN),  # a NaN previous settle is an answer
    (FUTURE, "2020-01-06 21:00", 4010.0, 4000.0, 4000.0, NAN),
    (FUTURE, "2020-01-07", NAN, NAN, 4000.0, 4010.0),  # no bar: the previous day's settle
    (OPTION, "2020-01-07", 0.1, NAN, NAN, NAN),  # NaN closes back to the first day
    (REPO, "2020-01-03", NAN, NAN, NAN, NAN),
])
def test_prices(feed, daily, instrument, order_book_id, day, settle, close, pre_close, pre_settle):
    inst, dt = instrument(order_book_id), pd.Timestamp(day)
    assert same(feed.get_settle_price(inst, dt), settle)
    assert same(feed.get_close_price(inst, dt), close)
    assert same(feed.get_pre_close_price(instrument=inst, trade_date=dt), pre_close)
    assert same(feed.get_pre_settle_price(inst, dt), pre_settle)


def test_missing_settle_field_is_an_error(feed, daily, instrument):
    with pytest.raises(KeyError):
        feed.get_settle_price(instrument(STOCK), pd.Timestamp("2020-01-02"))
    with pytest.raises(KeyError):  # no previous settle in a stock bar: the fallback reads a settle
        feed.get_pre_settle_price(instrument(STOCK), pd.Timestamp("2020-01-03"))


def test_close_walks_back_as_far_as_the_calendar(root, qf):
    days = pd.bdate_range("2015-01-05", periods=1500)
    root.calendar(days)
    root.instruments()
    root.store("daily", STOCK, [(d, NAN, NAN, NAN, NAN) for d in days])
    feed = qf.QuickFeed()
    assert same(feed.get_close_price(feed.instrument_dict[STOCK], days[-1]), NAN)


def test_margin_and_live_feed(feed, instrument):
    info = feed.get_margin_info(instrument(FUTURE))
    assert info == {"margin_type": "FUTURE", "long_margin_ratio": 0.12, "short_margin_ratio": 0.12}
    assert list(info) == ["margin_type", "long_margin_ratio", "short_margin_ratio"]
    now = datetime.datetime.now()
    assert feed.is_live_feed(now + datetime.timedelta(minutes=1)) is False
    assert feed.is_live_feed(str(now - datetime.timedelta(minutes=1))) is True
