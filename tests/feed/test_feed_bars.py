"""Bars and history windows: the store and loader choice by rough type and
unit, the time keys, the exact loader calls, offset bars and real windows."""
import datetime

import numpy as np
import pandas as pd
import pytest

from feed_fixtures import FUND, FUTURE, OPTION, REPO, STOCK, Recorder, key

NAT = -2**63


@pytest.mark.parametrize("order_book_id, unit, store_key", [
    (STOCK, "d", "stock_d"), (STOCK, "m", "stock_m"), (STOCK, "k", "stock_k"), (FUND, "d", "fund_d"),
    (FUND, "m", "fund_m"), (FUTURE, "m", "futures_m"), (OPTION, "d", "option_d"), (REPO, "m", "repo_m"),
    (FUTURE, "k", None), (FUND, "k", None), (STOCK, "w", None), (STOCK, "", None),
])
def test_store_and_loader_choice(feed, order_book_id, unit, store_key):
    store = feed._convert_to_type_bar_obj(order_book_id, unit)
    loader = feed._covert_to_type_loader_obj(order_book_id=order_book_id, date_type=unit)
    assert store is feed._frequncy_bars.get(store_key) and loader is feed._frequncy_loader.get(store_key)


@pytest.mark.parametrize("order_book_id, frequency", [(FUTURE, "1k"), (STOCK, "1w"), (STOCK, ""), (FUND, "5k")])
def test_no_store_or_loader(feed, instrument, order_book_id, frequency):
    inst = instrument(order_book_id)
    for call in (lambda: feed.get_bar(inst, "not a time", frequency),
                 lambda: feed.get_offset_bars(order_book_id, 0, frequency),
                 lambda: feed.history_window(order_book_id, None, 1, frequency, None, False, None),
                 lambda: feed.history_bars(inst, 1, frequency, None, "not a time"),
                 lambda: feed.date_range_bars(inst, "not a time", "not a time", frequency, None)):
        with pytest.raises(NotImplementedError) as err:
            call()
        assert str(err.value) == ""


def test_get_bar_keys_the_time_unchanged(feed, instrument, root):
    root.store("daily_futures", FUTURE, [{"trade_date": "2020-01-02", "close": 4000.0, "settle": 4001.0}])
    store = feed._frequncy_bars["futures_d"] = Recorder(get_bar=feed._frequncy_bars["futures_d"].get_bar)
    bar = feed.get_bar(instrument(FUTURE), datetime.datetime(2020, 1, 2, 14, 30), "1d")
    assert store.calls == [("get_bar", (FUTURE, key("2020-01-02 14:30")), {})]
    assert bar["close"] == 4000.0 and bar.get("settle") == 4001.0 and bar.get("nope", 1) == 1
    assert bar.dtype.names[:2] == ("trade_date", "open")
    assert feed.get_bar(instrument(FUTURE), "2020-01-03", "1d") is None


def loaders(feed, answer=None):
    recorder = Recorder(history=answer)
    for k in feed._frequncy_loader:
        feed._frequncy_loader[k] = recorder
    return recorder


def test_history_window_call_and_frame(feed):
    raw = {"index": np.array([key("2020-01-02"), key("2020-01-03")]), "data": {"close": [1.0, 2.0]}}
    loader = loaders(feed, raw)
    frame = feed.history_window(FUTURE, None, 2, "15m", ["close"], True, "pre")
    assert loader.calls == [("history", (FUTURE, None, 2, 15, ["close"], True, "pre", None, None), {})]
    assert frame.index.dtype == "datetime64[ns]" and list(frame.index) == [pd.Timestamp("2020-01-02"),
                                                                           pd.Timestamp("2020-01-03")]
    assert list(frame.columns) == ["close"] and list(frame["close"]) == [1.0, 2.0]
    got = feed.history_window(symbol=STOCK, end_dt=5, bar_count=1, frequency="1d", fields="close", skip_paused=0,
                              fq=None, start_dt=3, fq_date="x", df=False)
    assert got is raw["data"] and loader.calls[-1][1] == (STOCK, 5, 1, 1, "close", 0, None, 3, "x")
    loader.answers["history"] = {"data": []}
    with pytest.raises(KeyError):
        feed.history_window(STOCK, 5, 1, "1d", "close", False, None)


def test_history_bars_and_date_range_calls(feed, instrument):
    loader = loaders(feed, "as the loader gives it")
    day = datetime.datetime(2020, 1, 3, 14, 30)
    assert feed.history_bars(instrument(STOCK), 10, "1d", ["close"], day) == "as the loader gives it"
    assert feed.history_bars(instrument(FUTURE), 3, "5m", "close", day, skip_suspended=True, include_now=True,
                             adjust_type="pre", adjust_orig=day) == "as the loader gives it"
    feed.date_range_bars(instrument(OPTION), "2020-01-02 10:00", day, "1d", ["close"], adjust_orig=day)
    feed.date_range_bars(instrument(OPTION), "2020-01-02 10:00", day, "1d", ["close"], include_now=True)
    assert loader.calls == [
        ("history", (STOCK, key("2020-01-03"), 10, 1, ["close"], False, None), {"fq_date": NAT, "include_now": False}),
        ("history", (FUTURE, key("2020-01-03 14:30"), 3, 5, "close", True, "pre"),
         {"fq_date": key("2020-01-03 14:30"), "include_now": True}),
        ("history", (OPTION, key("2020-01-03"), None, 1, ["close"], False, None, key("2020-01-02")),
         {"fq_date": day}),
        ("history", (OPTION, key("2020-01-03"), None, 1, ["close"], False, None, key("2020-01-02")),
         {"fq_date": None}),
    ]


def test_history_bad_frequency_reaches_no_loader(feed, instrument):
    loader = loaders(feed)
    with pytest.raises(ValueError):  # no count
        feed.history_bars(instrument(STOCK), 1, "d", None, "2020-01-02")
    with pytest.raises(ValueError):
        feed.history_window(STOCK, None, 1, "xd", None, False, None)
    with pytest.raises(TypeError):  # a tick loader, but no converter for ticks
        feed.history_bars(instrument(STOCK), 1, "1k", None, "2020-01-02")
    assert loader.calls == []


# ---------------------------------------------------------------- offset bars

DAYS = ["2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07"]


@pytest.fixture
def daily(root):
    rows = [(d, 10.0 + i, 20.0 + i) for i, d in enumerate(DAYS)]  # trade_date, open, high
    return root.store("daily", STOCK, rows)


@pytest.mark.parametrize("at, offset, row", [
    ("2020-01-06", 0, 2), ("2020-01-06", -1, 1), ("2020-01-06", 1, 3), ("2020-01-05", -1, 0),
    ("2020-01-02", -1, 0),  # before the first row: the first
    ("2019-12-01", 0, 0), ("2020-01-07", 1, 3),  # past the end: the last
    ("2021-01-01", 0, 3), ("2020-01-07", 5, 3),
])
def test_get_offset_bars(feed, daily, at, offset, row):
    from quillon.mod.orvet.utils.ovbcolz import OvBcolz

    got = feed.get_offset_bars(STOCK, key(at), "1d", offset)
    assert list(got) == OvBcolz("daily").fields
    np.testing.assert_array_equal(list(got.values()), daily[row])


def test_get_offset_bars_search_and_rows(feed, daily, root, qf, monkeypatch):
    seen = []
    real = qf.ensure_divider_fdx
    monkeypatch.setattr(qf, "ensure_divider_fdx", lambda *a: seen.append(a[1:]) or real(*a))
    with pytest.raises(IndexError):  # no minute bars: not even a last row
        feed.get_offset_bars(STOCK, key("2020-01-06"), "1m")
    root.store("minute", STOCK, [("2020-01-06 09:31", 1.0), ("2020-01-06 09:32", 2.0)])
    assert feed.get_offset_bars(STOCK, key("2020-01-06 09:32"), "1m", -1)["open"] == 1.0
    feed.get_offset_bars(STOCK, key("2020-01-06"), "1d")
    assert seen[-2:] == [(key("2020-01-06 09:32"), -1, -1), (key("2020-01-06"), 0, 0)]
    # A shorter row pairs fewer fields.
    feed._frequncy_bars["stock_d"] = Recorder(fields=["a", "b", "c"], get_bars=[[1, 2]])
    assert feed.get_offset_bars(STOCK, 0, "1d") == {"a": 1, "b": 2}
    monkeypatch.setattr(qf, "ensure_divider_fdx", lambda *a: (_ for _ in ()).throw(IndexError))
    feed._frequncy_bars["stock_d"] = Recorder(get_bars=[[1, 2], [3, 4]])
    assert feed.get_offset_bars(STOCK, 0, "1d") == {"trade_date": 3, "close": 4}
    monkeypatch.setattr(qf, "ensure_divider_fdx", lambda *a: 1 // 0)
    with pytest.raises(ZeroDivisionError):
        feed.get_offset_bars(STOCK, 0, "1d")


# ---------------------------------------------------------------- real windows

def test_windows_over_the_stores(feed, instrument, root):
    root.store("daily_fund", FUND, [{"trade_date": d, "close": 1.0 + i, "is_paused": float(i == 2)}
                                    for i, d in enumerate(DAYS)])
    fund = instrument(FUND)
    got = feed.history_bars(fund, 2, "1d", ["datetime", "close"], datetime.datetime(2020, 1, 6, 15))
    assert got.tolist() == [(20200103000000, 2.0), (20200106000000, 3.0)]
    assert list(feed.history_bars(fund, 2, "1d", "close", "2020-01-07", skip_suspended=True)) == [2.0, 4.0]
    assert feed.history_bars(fund, 2, "1d", "close", "2019-12-01") is None
    got = feed.date_range_bars(fund, "2020-01-03", "2020-01-06 10:00", "1d", "close")
    assert list(got) == [2.0, 3.0]
    frame = feed.history_window(FUND, key("2020-01-07"), 3, "1d", ["trade_date", "close"], False, None)
    assert list(frame.index) == [pd.Timestamp(d) for d in DAYS[1:]] and frame.index.dtype == "datetime64[ns]"
    assert list(frame["trade_date"]) == [key(d) for d in DAYS[1:]]
