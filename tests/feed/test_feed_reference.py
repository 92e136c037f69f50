"""Reference-table queries: the reader by table name, date keys, the field
lists asked for and the frames built from the readers' columns."""
import numpy as np
import pandas as pd
import pytest

from feed_fixtures import STOCK, Recorder, key

DAYS = ["2020-01-02", "2020-01-03", "2020-01-06"]
MTSS = ["fin_value", "fin_buy_value", "fin_refund_value", "sec_value", "sec_sell_value", "sec_refund_value",
        "fin_sec_value", "fin_margin", "cost"]


@pytest.fixture
def tables(root, mbz):
    root.store("mtss", STOCK, [(d,) + tuple(float(10 * i + j) for j in range(9)) for i, d in enumerate(DAYS)])
    rows = np.array([(key(d), "60000%d.XSHG" % i) for i, d in enumerate(DAYS)],
                    dtype=mbz.OvBcolz("index_stocks").dtype)
    mbz.OvBcolz("index_stocks").create("000300.XSHG", rows)


def dates(*days):
    return pd.DatetimeIndex(list(days), dtype="datetime64[ns]")


def test_extra_bar(feed, tables):
    assert feed.extra_bar("mtss", STOCK, pd.Timestamp("2020-01-05 10:00"))["fin_value"] == 10.0
    assert feed.extra_bar(table="index_stocks", order_book_id="000300.XSHG", dt="2020-01-06") == {
        "date": float(key("2020-01-06")), "stock_symbols": "600002.XSHG"}
    assert feed.extra_bar("mtss", STOCK, "2019-01-01") == {}


@pytest.mark.parametrize("fields, columns", [
    (None, MTSS), ([], []), (("cost", "fin_value"), MTSS), ("cost", MTSS),
    (["cost", "fin_value"], ["cost", "fin_value"]), (["date", "cost"], ["cost"]),
])
def test_extra_bars_fields(feed, tables, fields, columns):
    frame = feed.extra_bars("mtss", STOCK, fields)
    assert list(frame.columns) == columns and frame.index.equals(dates(*DAYS)) and frame.index.name is None
    if columns:
        assert list(frame[columns[0]]) == [float(10 * i + MTSS.index(columns[0])) for i in range(3)]


def test_extra_bars_of_a_table_layout(feed, tables):
    frame = feed.extra_bars("index_stocks", "000300.XSHG")
    assert frame.index.equals(dates(*DAYS)) and list(frame["stock_symbols"])[-1] == "600002.XSHG"


def test_windows_and_ranges(feed, tables):
    frame = feed.extra_history_bars("mtss", STOCK, ["cost"], 2, "2020-01-05")
    assert frame.index.equals(dates("2020-01-02", "2020-01-03")) and list(frame["cost"]) == [8.0, 18.0]
    frame = feed.extra_date_range_bars("mtss", STOCK, ["fin_value", "cost"], "2020-01-03", pd.Timestamp("2020-01-06"))
    assert frame.index.equals(dates("2020-01-03", "2020-01-06")) and list(frame.columns) == ["fin_value", "cost"]
    empty = feed.extra_date_range_bars("index_stocks", "000300.XSHG", ["stock_symbols"], "2021-01-01", "2021-02-01")
    assert empty.shape == (0, 1) and list(empty.columns) == ["stock_symbols"] and empty.index.dtype == "datetime64[ns]"
    with pytest.raises(TypeError):  # the field list must be a list
        feed.extra_history_bars("mtss", STOCK, ("cost",), 2, "2020-01-05")
    with pytest.raises(FileNotFoundError):  # the reader's own error
        feed.extra_history_bars("mtss", "NONE", ["cost"], 2, "2020-01-05")


def test_reader_calls_and_text_dates(feed):
    text = np.array([str(key(d)) for d in DAYS])
    answer = lambda *a: {"date": text, "cost": [1, 2, 3]}
    reader = feed._extra_reader["mtss"] = Recorder(fields=["date", "cost"], history_bars=answer,
                                                   date_range_bars=answer)
    frame = feed.extra_history_bars("mtss", STOCK, ["cost"], 3, "2020-01-06 10:00")
    assert reader.calls == [("history_bars", (STOCK, ["date", "cost"], 3, key("2020-01-06 10:00")), {})]
    assert frame.index.equals(dates(*DAYS)) and list(frame["cost"]) == [1, 2, 3]
    feed.extra_date_range_bars("mtss", STOCK, [], "2020-01-02", "2020-01-03")
    assert reader.calls[-1] == ("date_range_bars", (STOCK, ["date"], key("2020-01-02"), key("2020-01-03")), {})


@pytest.mark.parametrize("query", [
    lambda f: f.extra_bar("fund_ota_fee", STOCK, "not a date"),
    lambda f: f.extra_bars("daily", STOCK),
    lambda f: f.extra_history_bars("weekly", STOCK, ("not", "a list"), 1, "not a date"),
    lambda f: f.extra_date_range_bars("tick", STOCK, [], "not a date", "not a date"),
])
def test_unknown_table_first(feed, query):
    with pytest.raises(NotImplementedError) as err:
        query(feed)
    assert str(err.value) == ""
