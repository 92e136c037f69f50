"""Futures and stock bars straight from the data source's history window."""
import numpy as np
import pandas as pd
import pytest

from ovquant.utils.exception import OVInvalidArgument
from quillon.mod.orvet.utils.compat import Panel
from quillon.mod.stock.utils.const import FUTURES_DAILY_FIELDS, FUTURES_MINUTE_FIELDS
from research_fakes import FakeQuickFeed, futures

DAYS = pd.DatetimeIndex(["2019-12-30", "2019-12-31", "2020-01-02", "2020-01-03"])
MINUTES = pd.DatetimeIndex(["2019-12-31 14:59", "2019-12-31 20:00", "2019-12-31 21:00", "2020-01-02 00:00",
                            "2020-01-02 09:01"])
INSTRUMENTS = [futures("M2001", "M", exchange="大连商品交易所"), futures("RB2001", "RB", exchange="上海期货交易所"),
               futures("CF2001", "CF", exchange="郑州商品交易所"), futures("IF2001", "IF", exchange="中国金融期货交易所")]


def table(index, names):
    """Every column of a field list: whole numbers for volumes, halves elsewhere."""
    n = len(index)
    return pd.DataFrame({name: (np.arange(n, dtype="i8") + 1) * 10 if name == "volume"
                         else np.arange(n) + 0.5 for name in names if name != "trade_date"}, index=index)


@pytest.fixture
def source(over):
    daily = {i.order_book_id: table(DAYS, FUTURES_DAILY_FIELDS) for i in INSTRUMENTS}
    minute = {i.order_book_id: table(MINUTES, FUTURES_MINUTE_FIELDS) for i in INSTRUMENTS}
    return over(FakeQuickFeed(INSTRUMENTS, daily=daily, minute=minute))


def test_result_forms(api, source):
    one = api.get_price_future("M2001", "20191230", "20200103", "1d", ["close"])
    assert isinstance(one, pd.DataFrame) and list(one.columns) == ["close"] and len(one) == 4
    mapped = api.get_price_future(["M2001", "IF2001"], "20191230", "20200103", "1d", ["close"])
    assert list(mapped) == ["M2001", "IF2001"]
    pd.testing.assert_frame_equal(mapped["M2001"], one)
    panel = api.get_price_future(["M2001"], "20191230", "20200103", "1d", ["close"], is_panel=1)
    assert isinstance(panel, Panel) and panel.items == ["close"]
    text_with_panel = api.get_price_future("M2001", "20191230", "20200103", "1d", ["close"], is_panel=1)
    pd.testing.assert_frame_equal(text_with_panel, one)


def test_an_empty_list_looks_nothing_up(api, source):
    assert api.get_price_future([], None, None, "1d", ["no such field"]) == {}
    assert api.get_price_future([], None, None, "1d", is_panel=True).items == []
    assert source.calls == []


def test_what_the_history_window_is_asked(api, source):
    api.get_price_future("M2001", "20191230", pd.Timestamp("2020-01-03 15:00"), "1d", ["close"], True, "post", 7)
    api.get_price_future("M2001", "", 0, "1m", None)
    (first, second) = source.calls_to("history_window")
    assert first.args == ("M2001", pd.Timestamp("2020-01-03 15:00").value, 7, "1d", ["trade_date", "close"], True,
                          "post", pd.Timestamp("2019-12-30").value)
    assert second.args[:2] == ("M2001", None) and second.args[-1] is None
    assert second.args[4] is FUTURES_MINUTE_FIELDS  # the list itself, left unchanged
    assert FUTURES_MINUTE_FIELDS[0] == "trade_date" and len(FUTURES_MINUTE_FIELDS) == 11


@pytest.mark.parametrize("fre_step", ["d", "0d", "-1d", "1.5d", "1D", "5M", "1x", "", "dd"])
def test_unsupported_steps(api, source, fre_step):
    with pytest.raises(OVInvalidArgument) as refused:
        api.get_price_future("M2001", None, None, fre_step)
    assert refused.value.args == ("Unsupported fre_step: " + fre_step,)


@pytest.mark.parametrize("fre_step", ["1d", "1m", "15m", "10d", "120m"])
def test_supported_steps(api, source, fre_step):
    api.get_price_future("M2001", None, None, fre_step, ["close"])
    assert source.calls_to("history_window")[0].args[3] == fre_step


@pytest.mark.parametrize("fields, columns", [
    (None, FUTURES_DAILY_FIELDS[1:]),
    (["close", "calendar_date"], ["close", "calendar_date"]),
    (["calendar_date", "close", "calendar_date"], ["close", "calendar_date"]),
    (["close", "trade_date"], ["close"]),
    (["trade_date", "pos_change", "open"], ["pos_change", "open"]),
])
def test_fields(api, source, fields, columns):
    given = None if fields is None else list(fields)
    frame = api.get_price_future(["M2001", "RB2001"], None, None, "1d", given)["RB2001"]
    assert list(frame.columns) == columns
    assert given == fields  # the caller's list is not changed


@pytest.mark.parametrize("symbols, fre_step, fields, message", [
    ("M2001", "1d", ["calendar_date"], "fields can not be empty"),
    ("M2001", "1d", [], "fields can not be empty"),
    ("M2001", "1d", ["close", "bogus", "bogus"], "Unknown fields: ['bogus']"),
    ("M2001", "1m", ["pos_change"], "Unknown fields: ['pos_change']"),
    (["M2001", "X9999"], "1d", ["close"], "Unknown symbol_list: X9999"),
    # the lookup comes before the field check
    (["X9999", "M2001"], "1d", ["bogus"], "Unknown symbol_list: X9999"),
])
def test_refusals(api, source, symbols, fre_step, fields, message):
    with pytest.raises(OVInvalidArgument) as refused:
        api.get_price_future(symbols, None, None, fre_step, fields)
    assert refused.value.args == (message,)


def test_order_of_the_tests(api, source):
    with pytest.raises(OVInvalidArgument, match="Unsupported fre_step: 1x"):
        api.get_price_future("M2001", "not a date", None, "1x")
    with pytest.raises(ValueError, match="Timestamp"):
        api.get_price_future("M2001", "not a date", None, "0d")
    unvalidated = api.get_price_future.__wrapped__
    with pytest.raises(OVInvalidArgument) as refused:
        unvalidated(("M2001",), None, None, "1x")
    assert refused.value.args == ("Unknown symbol_list type: ('M2001',)",)


@pytest.mark.parametrize("symbol, fq, halved", [
    ("M2001", "pre", True), ("RB2001", "pre", True), ("CF2001", "pre", True),
    ("M2001", None, False), ("M2001", "post", False), ("IF2001", "pre", False),
])
def test_halving_before_2020(api, source, symbol, fq, halved):
    fields = ["volume", "close", "turnover", "open_interest", "pos_change"]
    frame = api.get_price_future(symbol, None, None, "1d", fields, fq=fq)
    plain = table(DAYS, FUTURES_DAILY_FIELDS)[fields]
    factor = np.where(DAYS < "2020-01-02", 0.5 if halved else 1.0, 1.0)
    for column in ("volume", "turnover", "open_interest", "pos_change"):
        assert list(frame[column]) == list(plain[column] * factor)
    assert list(frame["close"]) == list(plain["close"])
    assert frame["volume"].dtype == (np.float64 if halved else np.int64)


def test_halving_goes_by_bar_time(api, source):
    frame = api.get_price_future("M2001", None, None, "1m", ["volume", "turnover"], fq="pre")
    # 21:00 on the 31st trades for 2 January and is still halved
    assert list(frame["volume"]) == [5.0, 10.0, 15.0, 40.0, 50.0]
    assert list(frame["turnover"]) == [0.25, 0.75, 1.25, 3.5, 4.5]


def test_trading_dates(api, source):
    frame = api.get_price_future("M2001", None, None, "1m", ["close", "calendar_date"])
    assert [str(d) for d in frame["calendar_date"]] == ["2019-12-31", "2019-12-31", "2020-01-02",
                                                        "2020-01-02", "2020-01-02"]
    empty = api.get_price_future("M2001", "20200105", "20200106", "1d", ["close", "calendar_date"])
    assert list(empty.columns) == ["close", "calendar_date"] and empty.empty


def test_stock_prices(api, source):
    mapped = api.get_price_stock("M2001", None, "20200103", fields=["close"])
    assert list(mapped) == ["M2001"] and len(mapped["M2001"]) == 4
    assert source.calls_to("history_window")[0].args == (
        "M2001", pd.Timestamp("2020-01-03").value, 0, "1d", ["close"], False, "pre", None)
    for bad, message in [(("a",), "Unknown inst_id_list type: ('a',)"), ("a", "Unknown fields: None")]:
        with pytest.raises(OVInvalidArgument) as refused:
            api.get_price_stock(bad, None, None)
        assert refused.value.args == (message,)
