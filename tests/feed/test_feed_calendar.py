"""The trading calendar: previous and next trading days (found by search, with
the day-by-day walk's results for any stored order), the trading date of an
evening time, the nanosecond calendar and the data range."""
import datetime

import numpy as np
import pandas as pd
import pytest

from feed_fixtures import CALENDAR

ONE_DAY = pd.Timedelta(days=1)


def literal_pre(cal, dt):
    """The walk as the calendar's users know it: one day back per step."""
    cand = pd.Timestamp(dt.date()) - ONE_DAY
    while cand >= cal[0]:
        if cand in cal:
            return cand
        cand -= ONE_DAY
    return None


def literal_after(cal, dt):
    cand = pd.Timestamp(dt.date()) + ONE_DAY
    while cand <= cal[-1]:
        if cand in cal:
            return cand
        cand += ONE_DAY
    return None


@pytest.mark.parametrize("at, pre, after", [
    ("2020-01-06 00:00", "2020-01-03", "2020-01-07"),  # Monday after a trading Friday
    ("2020-01-07 23:59", "2020-01-06", None),
    ("2020-01-04 12:00", "2020-01-03", "2020-01-06"),
    ("2020-01-02 09:00", None, "2020-01-03"),
    ("2019-06-01", None, "2020-01-02"),
    ("2020-01-08", "2020-01-07", None),
    ("2031-06-01", "2020-01-07", None),
])
def test_previous_and_next_trading_day(feed, at, pre, after):
    for dt in (pd.Timestamp(at), pd.Timestamp(at).to_pydatetime()):
        got_pre, got_after = feed.get_pre_trade_date(dt), feed.get_after_trade_date(trading_dt=dt)
        assert got_pre == (pre and pd.Timestamp(pre)) and got_after == (after and pd.Timestamp(after))
        for got in (got_pre, got_after):
            assert got is None or isinstance(got, pd.Timestamp)


@pytest.mark.parametrize("days", [
    CALENDAR,
    ["2020-01-06", "2020-01-02", "2020-01-07", "2020-01-03"],  # the first element is not the earliest
    ["2020-01-03", "2020-01-07", "2020-01-07", "2019-12-30", "2020-01-10"],  # the last is not the latest
    ["2020-01-02", "2020-01-03 10:00", "2020-01-06"],  # a day with a time is no member of the walk
    ["2020-01-06"],
])
def test_walks_match_the_day_by_day_walk(root, qf, days):
    root.calendar(days)
    root.instruments()
    feed = qf.QuickFeed()
    cal = feed.get_trading_calendar()
    probes = pd.date_range("2019-12-25", "2020-01-14 23:00", freq="7H").append(pd.DatetimeIndex(["2023-05-05"]))
    for dt in probes:
        assert feed.get_pre_trade_date(dt) == literal_pre(cal, dt), dt
        assert feed.get_after_trade_date(dt) == literal_after(cal, dt), dt


def test_calendar_replaced_is_searched_afresh(feed, root):
    assert feed.get_pre_trade_date(pd.Timestamp("2020-01-06")) == pd.Timestamp("2020-01-03")
    feed._trading_dates._dates = pd.DatetimeIndex(["2020-01-02", "2020-01-06"])
    assert feed.get_pre_trade_date(pd.Timestamp("2020-01-06")) == pd.Timestamp("2020-01-02")


def test_time_must_have_a_date(feed):
    with pytest.raises(AttributeError):
        feed.get_pre_trade_date("2020-01-06")
    with pytest.raises(Exception):  # no time stamp so far out
        feed.get_after_trade_date(datetime.datetime(9999, 1, 1))
    assert feed.get_pre_trade_date(pd.Timestamp.max) == pd.Timestamp("2020-01-07")
    with pytest.raises(OverflowError):  # the day after the last time stamp
        feed.get_after_trade_date(pd.Timestamp.max)


@pytest.mark.parametrize("at, day", [
    ("2020-01-03 21:00", "2020-01-06"),  # Friday evening: Monday
    ("2020-01-03 20:00:30", "2020-01-03"),
    ("2020-01-03 20:00:59.999", "2020-01-03"),
    ("2020-01-03 20:01", "2020-01-06"),
    ("2020-01-04 10:00", "2020-01-04"),  # a Saturday morning stays a Saturday
    ("2020-01-01 23:00", "2020-01-02"),
])
def test_trading_date(feed, at, day):
    want = pd.Timestamp(day).date()
    for dt in (pd.Timestamp(at), pd.Timestamp(at).to_pydatetime()):
        got = feed.get_trading_date(dt)
        assert got == want and type(got) is datetime.date


@pytest.mark.parametrize("no_time", [None, float("nan"), "", pd.NaT, np.datetime64("NaT")], ids=repr)
def test_trading_date_of_no_time_is_refused(feed, no_time):
    with pytest.raises(ValueError, match="trading_dt must be a date or time, not"):
        feed.get_trading_date(no_time)


def test_trading_date_failures_and_text(feed):
    assert feed.get_trading_date("2020-01-04 10:00") == datetime.date(2020, 1, 4)
    with pytest.raises(AttributeError):  # the evening walk takes the time unconverted
        feed.get_trading_date("2020-01-03 21:00")
    with pytest.raises(AttributeError):  # no later trading day
        feed.get_trading_date(pd.Timestamp("2020-01-07 21:00"))


def test_calendar_members(feed, qf, monkeypatch):
    cal = feed.get_trading_calendar()
    assert cal is feed._trading_dates.get_trading_calendar() and cal is feed.get_trading_calendar()
    nano = feed.trading_calendar_nano
    assert nano.dtype == np.int64 and list(nano) == [pd.Timestamp(d).value for d in CALENDAR]
    feed._trading_dates._dates = pd.DatetimeIndex(["2021-01-04"])
    assert feed.trading_calendar_nano is nano  # converted once

    class Today(datetime.date):
        day_now = datetime.date(2020, 12, 31)

        @classmethod
        def today(cls):
            return cls.day_now

    monkeypatch.setattr(qf, "date", Today)
    assert feed.available_data_range("1d") == feed.available_data_range("1m") == (
        datetime.date(2005, 1, 1), datetime.date(2020, 12, 31))
    Today.day_now = datetime.date(2021, 1, 1)
    assert feed.available_data_range(frequency=None)[1] == datetime.date(2021, 12, 31)
