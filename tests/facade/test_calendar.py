"""Trading dates in simulation mode and execution days."""
import datetime

import numpy as np
import pandas as pd
import pytest

from facade_fixtures import CALENDAR, RecordingSource
from ovquant.data.trading_dates_mixin import TradingDatesMixin
from quillon.mod.stock.data import feed_gateway
from quillon.mod.stock.data.feed_gateway import FeedGateway

D = datetime.date
SAT, SUN, MON, WED, FRI = D(2021, 6, 5), D(2021, 6, 6), D(2021, 6, 7), D(2021, 6, 9), D(2021, 6, 4)


@pytest.fixture
def asked(monkeypatch):
    """The dates the calendar mixin is asked for."""
    calls = []
    base = TradingDatesMixin.get_trading_dates

    def recording(self, start_date, end_date):
        calls.append((start_date, end_date))
        return base(self, start_date, end_date)

    monkeypatch.setattr(TradingDatesMixin, "get_trading_dates", recording)
    return calls


@pytest.mark.parametrize("simulate, start, end, passed, invalid", [
    (True, SAT, SAT, (FRI, SUN), True),
    (True, SUN, SUN, (FRI, SUN), True),
    (True, WED, WED, (WED, D(2021, 6, 11)), False),
    (True, SAT, MON, (SAT, WED), False),
    (False, SAT, SAT, (SAT, SAT), False),
    (False, WED, MON, (WED, MON), False),
    (True, datetime.datetime(2021, 6, 6, 15), datetime.datetime(2021, 6, 6, 15),
     (datetime.datetime(2021, 6, 4, 15), datetime.datetime(2021, 6, 6, 15)), True),
])
def test_trading_dates_in_simulation(gateway, asked, simulate, start, end, passed, invalid):
    if simulate:
        gateway.set_simulate()
    result = gateway.get_trading_dates(start, end)
    assert asked == [passed] and gateway._is_invalid_date is invalid
    assert list(result) == list(TradingDatesMixin.get_trading_dates(gateway, *passed))


def test_invalid_date_stays_set(gateway, asked):
    gateway.set_simulate()
    gateway.get_trading_dates(SUN, SUN)
    for day in (MON, WED, D(2021, 6, 10)):
        gateway.get_trading_dates(day, day)
    assert gateway._is_invalid_date is True


def test_execution_days_are_read_from_the_source_each_time(gateway, source):
    assert gateway.all_execution_days is CALENDAR
    nano = gateway.all_execution_days_nano
    assert isinstance(nano, np.ndarray) and nano.dtype == np.int64
    assert list(nano) == [d.value for d in CALENDAR]
    calls = len(source.calls_to("get_trading_calendar"))
    gateway.all_execution_days_nano
    assert len(source.calls_to("get_trading_calendar")) == calls + 1

    source.calendar = CALENDAR.append(pd.DatetimeIndex(["2021-06-16"]))
    assert gateway.next_execution_day(pd.Timestamp("2021-06-15")) == pd.Timestamp("2021-06-16")


@pytest.mark.parametrize("operation, date, kwargs, day", [
    ("next_execution_day", "2021-06-04 10:00", {}, "2021-06-07"),
    ("next_execution_day", "2021-06-05", {}, "2021-06-07"),
    ("next_execution_day", "2021-06-11 21:00", {}, "2021-06-15"),
    ("previous_execution_day", "2021-06-07 09:30", {}, "2021-06-04"),
    ("previous_execution_day", "2021-06-06", {}, "2021-06-04"),
    ("previous_execution_day", "2021-06-15", {}, "2021-06-11"),
    ("ensure_execution_day", "2021-06-05", {}, "2021-06-04"),
    ("ensure_execution_day", "2021-06-14", {"offset": 1}, "2021-06-15"),
    ("ensure_execution_day", "2021-06-08 14:00", {"offset": 1}, "2021-06-08"),
    ("ensure_execution_day", "2021-06-08", {"match_plus": 1}, "2021-06-09"),
])
def test_navigation(gateway, operation, date, kwargs, day):
    result = getattr(gateway, operation)(pd.Timestamp(date), **kwargs)
    assert result == pd.Timestamp(day) and isinstance(result, pd.Timestamp)


def test_navigation_passes_its_arguments_to_the_index_functions(gateway, monkeypatch):
    seen = []
    monkeypatch.setattr(feed_gateway, "ensure_divider_idx", lambda *args: seen.append(args) or 2)
    monkeypatch.setattr(feed_gateway, "previous_bar_idx", lambda *args: seen.append(args) or 0)
    key = pd.Timestamp("2021-06-05").value
    assert gateway.ensure_execution_day(pd.Timestamp("2021-06-05"), 1, 7) == CALENDAR[2]
    assert gateway.previous_execution_day(date=pd.Timestamp("2021-06-05")) == CALENDAR[0]
    assert [args[1:] for args in seen] == [(key, 1, 7), (key, 86400000000000)]
    assert all(list(args[0]) == list(CALENDAR.asi8) for args in seen)


@pytest.mark.parametrize("operation, date", [
    ("previous_execution_day", "2021-06-01"),  # no day before the first
    ("ensure_execution_day", "2021-05-30"),
    ("next_execution_day", "2021-06-15"),      # none after the last
])
def test_navigation_off_the_calendar_fails(gateway, operation, date):
    with pytest.raises(IndexError, match="outside the trading calendar"):
        getattr(gateway, operation)(pd.Timestamp(date))


def test_navigation_needs_a_timestamp(gateway):
    with pytest.raises(AttributeError):
        gateway.next_execution_day(datetime.datetime(2021, 6, 4))


class ExchangeCalendar(object):
    all_trading_minutes = pd.DatetimeIndex(["2021-06-04 09:31", "2021-06-04 09:32"])


def test_execution_minutes_come_from_an_exchange_calendar_when_there_is_one(gateway):
    # The property's own failure falls through to the forwarding, as any
    # property's missing attribute does on a class with __getattr__.
    with pytest.raises(AttributeError, match="all_execution_minutes"):
        gateway.all_execution_minutes
    source = RecordingSource(_exchange_calendar=ExchangeCalendar())
    assert FeedGateway(source).all_execution_minutes is ExchangeCalendar.all_trading_minutes
