"""Ticks: one stock's ticks, the merged and sorted ticks of several stocks on
one day, and the last ticks up to a time."""
import pandas as pd
import pytest

from feed_fixtures import FUND, FUTURE, OPTION, REPO, STOCK, Recorder, instrument_rows, key

OTHER = "600000.XSHG"
A_TIMES = ["2020-01-02 09:30:00", "2020-01-02 09:30:03", "2020-01-02 10:00:00"]
B_TIMES = ["2020-01-02 09:30:00", "2020-01-02 09:30:06"]


@pytest.fixture
def ticks(root, qf):
    root.calendar()
    root.instruments(instrument_rows() + [dict(order_book_id=OTHER, type="CS")])
    root.store("tick", STOCK, [{"trade_date": t, "current": 10.0 + i, "volume": 100.0 * i} for i, t in enumerate(A_TIMES)])
    root.store("tick", OTHER, [{"trade_date": t, "current": 20.0 + i} for i, t in enumerate(B_TIMES)])
    return qf.QuickFeed()


def test_get_ticks(ticks):
    frame = ticks.get_ticks(ticks.instrument_dict[STOCK], "2020-01-02 09:30:01", pd.Timestamp("2020-01-02 10:00"),
                            ["current"])
    assert list(frame.columns) == ["trade_date", "current"] and list(frame["current"]) == [11.0, 12.0]
    store = ticks._frequncy_bars["stock_k"] = Recorder(get_ticks="as stored")
    assert ticks.get_ticks(ticks.instrument_dict[STOCK], 1, 2, ["x"]) == "as stored"
    assert store.calls == [("get_ticks", (STOCK, 1, 2, ["x"]), {})]


def test_merged_ticks_sorted_by_time_then_id(ticks):
    merged = ticks.get_merge_ticks([OTHER, STOCK], pd.Timestamp("2020-01-02"))
    assert list(merged["trade_date"]) == [key(t) for t in
                                          [A_TIMES[0], B_TIMES[0], A_TIMES[1], B_TIMES[1], A_TIMES[2]]]
    assert list(merged["order_book_id"]) == [STOCK, OTHER, STOCK, OTHER, STOCK]
    assert list(merged.index) == [0, 1, 2, 3, 4] and merged["current"].tolist() == [10.0, 20.0, 11.0, 21.0, 12.0]
    later = ticks.get_merge_ticks(order_book_id_list=iter([STOCK, OTHER]), trading_date="2020-01-02",
                                  last_dt=pd.Timestamp("2020-01-02 09:30:03"))
    assert list(later["order_book_id"]) == [STOCK, OTHER, STOCK] and list(later.index) == [0, 1, 2]


@pytest.mark.parametrize("ids, day", [([], "2020-01-02"), ([STOCK, OTHER], "2020-01-03"), ([STOCK], "2019-01-01")])
def test_no_ticks_is_an_empty_frame(ticks, ids, day):
    merged = ticks.get_merge_ticks(ids, day)
    assert merged.empty and list(merged.columns) == [] and len(merged.index) == 0


def test_merged_ticks_bounds(ticks):
    store = ticks._frequncy_bars["stock_k"] = Recorder(get_ticks=lambda *a: pd.DataFrame())
    ticks.get_merge_ticks([STOCK], "2020-01-02 10:30:15")
    ticks.get_merge_ticks([STOCK], "2020-01-02", last_dt="2020-01-02 11:00")
    ticks.get_merge_ticks([STOCK], pd.Timestamp("2020-01-02"), last_dt=0)
    assert store.calls == [
        ("get_ticks", (STOCK, "2020-01-02 10:30:15", pd.Timestamp("2020-01-02 23:59:15")), {}),
        ("get_ticks", (STOCK, "2020-01-02 11:00", pd.Timestamp("2020-01-02 23:59")), {}),
        ("get_ticks", (STOCK, pd.Timestamp("2020-01-02"), pd.Timestamp("2020-01-02 23:59")), {}),
    ]


@pytest.mark.parametrize("count, times", [
    (2, A_TIMES[1:]), (3, A_TIMES), (10, A_TIMES), (1, A_TIMES[2:]), (0, []), (-2, [])])
def test_history_ticks(ticks, count, times):
    frame = ticks.history_ticks(ticks.instrument_dict[STOCK], count, ["current"], pd.Timestamp("2020-01-02 23:00"))
    assert list(frame["trade_date"]) == [key(t) for t in times] and list(frame.columns) == ["trade_date", "current"]


def test_history_ticks_cut_and_call(ticks):
    table = pd.DataFrame({"trade_date": range(10)})
    store = ticks._frequncy_bars["stock_k"] = Recorder(get_ticks=table)
    got = ticks.history_ticks(instrument=ticks.instrument_dict[STOCK], bar_count=3, fields=["f"], dt="t")
    assert list(got["trade_date"]) == [7, 8, 9]
    assert store.calls == [("get_ticks", (STOCK, None, "t", ["f"]), {"bar_count": 3})]
    assert ticks.history_ticks(ticks.instrument_dict[STOCK], 0, ["f"], "t").empty


@pytest.mark.parametrize("order_book_id", [FUTURE, OPTION, FUND, REPO])
def test_no_tick_store_but_for_stocks(ticks, order_book_id):
    inst = ticks.instrument_dict[order_book_id]
    for call in (lambda: ticks.get_ticks(inst, "2020-01-02", "2020-01-03", None),
                 lambda: ticks.history_ticks(inst, 1, None, "2020-01-03"),
                 lambda: ticks.get_merge_ticks([STOCK, order_book_id], "2020-01-02")):
        with pytest.raises(NotImplementedError):
            call()
