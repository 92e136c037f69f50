from datetime import datetime
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from quillon.mod.orvet.modules.kbcelery_utils import calendar_tools as ct
from quillon.mod.orvet.research.inquiry_api import get_all_trade_days

# Thursday 2024-02-29 to Friday 2024-03-15; Wednesday 2024-03-13 is a holiday.
DAYS = ["20240229", "20240301", "20240304", "20240305", "20240306", "20240307", "20240308", "20240311",
        "20240312", "20240314", "20240315"]
MARKETS = [None, "A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"]


def at(text, hhmm="0000"):
    return datetime.strptime(text + hhmm, "%Y%m%d%H%M")


def day(text):
    return pd.Timestamp(text)


class Calendar(object):
    """The calendar function: counts its calls."""

    def __init__(self):
        self.calls = 0

    def __call__(self):
        self.calls += 1
        return pd.DatetimeIndex([day(d) for d in DAYS])


@pytest.fixture
def calendar(monkeypatch):
    fake = Calendar()
    monkeypatch.setattr(ct, "Market_Calendar_API", {market: fake for market in MARKETS})
    ct.getRawTradeDays.cache_clear()
    ct.getAllTradeDays.cache_clear()
    yield fake
    ct.getRawTradeDays.cache_clear()
    ct.getAllTradeDays.cache_clear()


def test_table_and_caches():
    assert list(ct.Market_Calendar_API) == MARKETS
    assert all(f is get_all_trade_days for f in ct.Market_Calendar_API.values())
    assert ct.getRawTradeDays.cache_info().maxsize == ct.getAllTradeDays.cache_info().maxsize == 7


def test_readers(calendar):
    raw = ct.getRawTradeDays()
    assert isinstance(raw, pd.DatetimeIndex) and list(raw) == [day(d) for d in DAYS]
    assert ct.getAllTradeDays() == DAYS and ct.getAllTradeDays("FUND") == DAYS
    assert ct.getRawTradeDays() is not raw


def test_readers_cache_by_argument_form_and_hand_out_copies(calendar):
    days = ct.getAllTradeDays()
    days.append("20991231")
    days.sort(reverse=True)
    assert ct.getAllTradeDays() == DAYS
    assert calendar.calls == 1
    ct.getAllTradeDays("A")
    ct.getAllTradeDays(market="A")
    assert calendar.calls == 3  # each argument form is its own entry
    ct.getRawTradeDays()
    ct.getRawTradeDays()
    assert calendar.calls == 4
    for _ in range(3):
        assert ct.getLastTradeDay(at("20240302")) == "20240301"
        assert ct.getDateRange(at("20240302"), at("20240306")) == DAYS[2:5]
    assert calendar.calls == 4  # the functions ask with the market by position: cached above
    assert ct.getAllTradeDays() == DAYS


@pytest.mark.parametrize("time, prev, next_", [
    (at("20240304", "1000"), "20240304", "20240305"),
    (at("20240304"), "20240301", "20240305"),
    (at("20240302", "1200"), "20240301", "20240304"),
    (at("20240313", "1000"), "20240312", "20240314"),
    (at("20240201"), "20240229", "20240229"),
    (day("2024-03-11 09:30"), "20240311", "20240312"),
])
def test_prev_and_next_trade_day(calendar, time, prev, next_):
    assert ct.prev_trade_day(time) == day(prev)
    assert ct.next_trade_day(time, "STOCK") == day(next_)


def test_next_trade_day_past_the_calendar(calendar):
    with pytest.raises(IndexError, match="myTime must be a time before the last trading day"):
        ct.next_trade_day(at("20240315", "1000"))


@pytest.mark.parametrize("time", [pd.NaT, float("nan"), np.datetime64("NaT"), [], b"", ""])
def test_no_date_is_refused_not_answered(calendar, time):
    # NaT and NaN sorted past the end (answering the last day); empty values read as now.
    for ask in (ct.prev_trade_day, ct.next_trade_day, ct.judgeTradeDay, ct.getLastTradeDay):
        with pytest.raises(ValueError, match="myTime must be a date, not"):
            ask(time)


@pytest.mark.parametrize("time, trading, opened, last", [
    (at("20240302", "1000"), False, False, "20240301"),   # Saturday
    (at("20240304"), True, False, "20240301"),            # Monday after a weekend
    (at("20240304", "0929"), True, False, "20240301"),
    (at("20240304", "0930"), True, True, "20240301"),
    (at("20240304", "2359"), True, True, "20240301"),
    (at("20240313", "1000"), False, False, "20240312"),   # holiday
    (at("20240314", "1000"), True, True, "20240312"),
    (at("20240229", "1000"), True, True, "20240229"),     # the calendar's first day
    (at("20240101", "1000"), False, False, "20240229"),   # before the calendar
])
def test_day_questions(calendar, time, trading, opened, last):
    assert ct.judgeTradeDay(time) is trading
    assert ct.isMarketOpen(time) is opened
    assert ct.getLastTradeDay(myTime=time, market="FUTURES") == last


@pytest.mark.parametrize("start, end, expected", [
    ("20240302", "20240309", DAYS[2:7]),
    ("20240302", "20240302", []),
    ("20240305", "20240304", []),
    ("20240305", "20240305", ["20240305"]),
    ("20240311", "20240314", ["20240311", "20240312", "20240314"]),
    ("20240313", "20240313", []),
    ("20240101", "20240301", ["20240229", "20240301"]),
    ("20240314", "20240401", ["20240314", "20240315"]),
])
def test_date_range(calendar, start, end, expected):
    assert ct.getDateRange(at(start, "1530"), day(end)) == expected


@pytest.mark.parametrize("start, count, expected", [
    ("20240304", 3, ["20240304", "20240305", "20240306"]),
    ("20240304", -3, ["20240229", "20240301", "20240304"]),
    ("20240302", 1, ["20240304"]),
    ("20240302", -1, ["20240301"]),
    ("20240304", 0, []),
    ("20240302", 0, []),
    ("20240313", 2, ["20240314", "20240315"]),
    ("20240313", -2, ["20240311", "20240312"]),
    ("20240314", 5, ["20240314", "20240315"]),
    # Windows reaching before the calendar's start keep the days that exist.
    ("20240301", -5, ["20240229", "20240301"]),
    ("20240302", -4, ["20240229", "20240301"]),
    ("20240101", -2, []),
    ("20240101", 2, ["20240229", "20240301"]),
])
def test_date_count(calendar, start, count, expected):
    assert ct.getDateCount(at(start, "1000"), count) == expected


def test_missing_time_means_now(calendar, monkeypatch):
    monkeypatch.setattr(ct, "datetime", SimpleNamespace(datetime=SimpleNamespace(now=lambda: at("20240305", "1000"))))
    assert (ct.prev_trade_day(), ct.next_trade_day(None)) == (day("20240305"), day("20240306"))
    assert (ct.judgeTradeDay(), ct.isMarketOpen(), ct.getLastTradeDay()) == (True, True, "20240304")


@pytest.mark.parametrize("call", [
    lambda m: ct.getRawTradeDays(m),
    lambda m: ct.getAllTradeDays(m),
    lambda m: ct.prev_trade_day(at("20240304"), m),
    lambda m: ct.next_trade_day(at("20240304"), m),
    lambda m: ct.judgeTradeDay(at("20240304"), m),
    lambda m: ct.isMarketOpen(at("20240304"), m),
    lambda m: ct.getLastTradeDay(at("20240304"), m),
    lambda m: ct.getDateRange(at("20240304"), at("20240305"), m),
    lambda m: ct.getDateCount(at("20240304"), 1, m),
])
def test_unknown_market(calendar, call):
    with pytest.raises(KeyError) as raised:
        call("a")
    assert raised.value.args == ("a",)
    assert ct.getAllTradeDays.cache_info().currsize == ct.getRawTradeDays.cache_info().currsize == 0


def test_bad_arguments(calendar):
    with pytest.raises(AttributeError):
        ct.getDateRange("20240304", at("20240305"))
    with pytest.raises(AttributeError):
        ct.judgeTradeDay("20240304")
    with pytest.raises(TypeError):
        ct.getDateCount(at("20240304"), "3")


def test_default_table_reaches_the_research_calendar():
    ct.getAllTradeDays.cache_clear()
    assert ct.getDateCount(datetime(2024, 3, 2), -2, "STOCK") == ["20240229", "20240301"]
    ct.getAllTradeDays.cache_clear()
