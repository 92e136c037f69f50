"""History windows and snapshots."""
import datetime

import numpy as np
import pandas as pd
import pytest

from facade_fixtures import FUTURE, INSTRUMENTS, STOCK, RecordingSource, bar_record, window
from ovquant.model.snapshot import SnapshotObject
from quillon.mod.stock.data.feed_gateway import FeedGateway

DT = datetime.datetime(2021, 6, 7, 15, 0)
BY_ID = {i.order_book_id: i for i in INSTRUMENTS}


@pytest.mark.parametrize("options, passed", [
    ({}, {"skip_suspended": True, "include_now": False, "adjust_type": "pre", "adjust_orig": DT}),
    ({"adjust_orig": None}, {"skip_suspended": True, "include_now": False, "adjust_type": "pre",
                             "adjust_orig": DT}),
    ({"skip_suspended": False, "include_now": True, "adjust_type": None, "adjust_orig": "2021-06-30"},
     {"skip_suspended": False, "include_now": True, "adjust_type": None, "adjust_orig": "2021-06-30"}),
])
def test_history_bars_always_passes_all_options(gateway, source, options, passed):
    answer = object()
    source.answers["history_bars"] = answer
    assert gateway.history_bars(STOCK, 5, "1d", "close", DT, **options) is answer
    assert source.calls_to("history_bars") == [((BY_ID[STOCK], 5, "1d", "close", DT), passed)]


def test_history_is_a_series_of_one_field_by_bar_time(gateway, source):
    source.answers["history_bars"] = window(datetime=[20210604150000, 20210607150000], close=[10.0, 10.5])
    series = gateway.history(STOCK, 2, "1d", "close", DT)
    assert list(series) == [10.0, 10.5]
    assert list(series.index) == [datetime.datetime(2021, 6, 4, 15), datetime.datetime(2021, 6, 7, 15)]
    assert source.calls_to("history_bars") == [((BY_ID[STOCK], 2, "1d", ["datetime", "close"], DT), {
        "skip_suspended": False, "include_now": False, "adjust_type": "pre", "adjust_orig": DT})]


def test_history_of_nothing(gateway, source):
    assert gateway.history(STOCK, 2, "1d", "close", DT) is None
    source.answers["history_bars"] = window(datetime=[], close=[])
    empty = gateway.history(STOCK, 2, "1d", "close", DT)
    assert isinstance(empty, pd.Series) and len(empty) == 0 and len(empty.index) == 0


def test_history_reads_through_an_overridden_window(source):
    class Adjusted(FeedGateway):
        def history_bars(self, *args, **kwargs):
            return window(datetime=[20210607150000], close=[1.0])

    assert list(Adjusted(source).history(STOCK, 1, "1d", "close", DT)) == [1.0]


@pytest.mark.parametrize("fields, answer", [
    ("close", np.array([10.0, 10.5])),
    (["open", "close"], window(open=[9.9], close=[10.0])),
    ("close", None),
])
def test_fast_history_returns_the_window_as_it_is(gateway, source, fields, answer):
    source.answers["history_bars"] = answer
    assert gateway.fast_history(FUTURE, 3, "1m", fields, DT) is answer
    (args, kwargs), = source.calls_to("history_bars")
    assert args == (BY_ID[FUTURE], 3, "1m", fields, DT) and args[3] is fields
    assert kwargs == {"skip_suspended": False, "include_now": False, "adjust_type": "pre", "adjust_orig": DT}


def test_daily_snapshot_from_the_bar_and_the_previous_close(gateway, source):
    source.answers["get_bar"] = bar_record(open=10.0, close=10.4, last=99.0, volume=1200,
                                           turnover=12480.0, limit_up=11.0)
    source.answers["get_offset_bars"] = {"close": 10.1}
    snapshot = gateway.current_snapshot(STOCK, "1d", DT)
    assert isinstance(snapshot, SnapshotObject) and snapshot.instrument is BY_ID[STOCK]
    # Fields of the snapshot that the bar has, in the snapshot's order; then
    # "last" (the bar's close) and the previous close of the minute before.
    assert list(snapshot._data.items()) == [("open", 10.0), ("last", 10.4), ("volume", 1200),
                                            ("limit_up", 11.0), ("prev_close", 10.1)]
    assert source.calls_to("get_bar") == [((BY_ID[STOCK], DT, "1d"), {})]
    assert source.calls_to("get_offset_bars") == [((STOCK, pd.Timestamp(DT).value, "1m", -1), {})]


def test_daily_snapshot_without_a_bar(gateway, source):
    snapshot = gateway.current_snapshot(FUTURE, "1d", DT)
    assert (snapshot.instrument, snapshot._data, snapshot._dt) == (BY_ID[FUTURE], None, DT)
    assert not source.calls_to("get_offset_bars")


@pytest.mark.parametrize("frequency", ["1m", "1D", "5m"])
def test_other_snapshots_come_from_the_source(frequency):
    answer = object()
    source = RecordingSource(with_=("current_snapshot",), answers={"current_snapshot": answer})
    assert FeedGateway(source).current_snapshot(FUTURE, frequency, DT) is answer
    assert source.calls_to("current_snapshot") == [((BY_ID[FUTURE], frequency, DT), {})]
    assert not source.calls_to("get_bar")

    with pytest.raises(AttributeError, match="current_snapshot"):
        FeedGateway(RecordingSource()).current_snapshot(FUTURE, frequency, DT)
