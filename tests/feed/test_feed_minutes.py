"""Trading minutes of a day: the window from 20:00 of the previous trading day
to 15:30, found by searching the ascending keys, and the fill-in from the
previous trading day."""
import numpy as np
import pandas as pd
import pytest

from feed_fixtures import FUTURE, STOCK, key

DAY = pd.Timedelta(days=1)


def literal_minutes(feed, instrument, trading_dt, fill_miss=False):
    """The minutes as the day's definition states them: every key filtered."""
    t = pd.Timestamp(trading_dt)
    pre = feed.get_pre_trade_date(t)
    start = pre.replace(hour=20, minute=0) if pre is not None else t.replace(hour=9, minute=0)
    end = t.replace(hour=15, minute=30)
    keys = np.asarray(feed._convert_to_type_bar_obj(instrument.order_book_id, "m").get_bars(
        instrument.order_book_id, t.value, ["trade_date"]))
    got = list(keys[(keys >= start.value) & (keys <= end.value)])
    if fill_miss and pre is not None:
        pre_end = pre.replace(hour=15, minute=30).value
        shift = end.value - pre_end
        pre_start = got[-1] - shift if got else (start - DAY).value
        got += list(keys[(keys >= pre_start) & (keys <= pre_end)] + shift)
    return set(pd.Timestamp(k) for k in got)


def stamps(*texts):
    return set(pd.Timestamp(t) for t in texts)


@pytest.fixture
def minutes(root):
    times = ["2020-01-01 21:00", "2020-01-02 09:00", "2020-01-02 09:00:30", "2020-01-02 09:30", "2020-01-02 10:00",
             "2020-01-02 11:00", "2020-01-02 15:00", "2020-01-02 15:30", "2020-01-02 15:30:40", "2020-01-02 15:31", "2020-01-02 19:59",
             "2020-01-02 20:00", "2020-01-03 09:30", "2020-01-03 10:00"]
    root.store("minute_futures", FUTURE, [(t,) for t in times])
    return times


@pytest.mark.parametrize("at, fill, want", [
    # The first calendar day: from its 09:00, nothing to fill from.
    ("2020-01-02", True, ["2020-01-02 09:00", "2020-01-02 09:00:30", "2020-01-02 09:30", "2020-01-02 10:00",
                          "2020-01-02 11:00", "2020-01-02 15:00", "2020-01-02 15:30"]),
    ("2020-01-02 09:00:45", False, ["2020-01-02 09:30", "2020-01-02 10:00", "2020-01-02 11:00", "2020-01-02 15:00",
                                    "2020-01-02 15:30", "2020-01-02 15:30:40"]),  # seconds carry into both ends
    ("2020-01-03 10:31:45", False, ["2020-01-02 20:00", "2020-01-03 09:30", "2020-01-03 10:00"]),
    # Filled from 10:00 of the previous day on, one day later.
    ("2020-01-03", True, ["2020-01-02 20:00", "2020-01-03 09:30", "2020-01-03 10:00", "2020-01-03 11:00",
                          "2020-01-03 15:00", "2020-01-03 15:30"]),
    # No bars on the day: the previous day's whole window, three days later.
    ("2020-01-06", True, ["2020-01-05 20:00", "2020-01-06 09:30", "2020-01-06 10:00"]),
    ("2020-01-06", False, []),
])
def test_trading_minutes(feed, instrument, minutes, at, fill, want):
    got = feed.get_trading_minutes_for(instrument(FUTURE), at, fill)
    assert isinstance(got, set) and got == stamps(*want)
    assert all(type(t) is pd.Timestamp for t in got)


def test_search_matches_the_filter(feed, instrument, root):
    rng = np.random.default_rng(7)
    start = key("2019-12-31 20:00")
    offsets = np.unique(rng.integers(0, 8 * 24 * 60, size=3000))
    root.store("minute_futures", FUTURE, [(pd.Timestamp(start + int(m) * 60 * 10**9),) for m in offsets])
    inst = instrument(FUTURE)
    for at in pd.date_range("2020-01-01", "2020-01-09", freq="5H37min"):
        for fill in (False, True):
            assert feed.get_trading_minutes_for(inst, at, fill_miss=fill) == literal_minutes(feed, inst, at, fill), at


def test_no_minute_bars(feed, instrument):
    assert feed.get_trading_minutes_for(instrument(STOCK), "2020-01-03", True) == set()


def test_minutes_from_a_plain_key_list(feed, instrument, qf):
    from feed_fixtures import Recorder

    keys = [key("2020-01-02 20:00"), key("2020-01-03 09:30"), key("2020-01-03 16:00")]
    store = feed._frequncy_bars["futures_m"] = Recorder(get_bars=keys)
    assert feed.get_trading_minutes_for(instrument(FUTURE), pd.Timestamp("2020-01-03")) == stamps(
        "2020-01-02 20:00", "2020-01-03 09:30")
    assert store.calls == [("get_bars", (FUTURE, key("2020-01-03"), ["trade_date"]), {})]
