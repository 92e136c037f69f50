"""The package readers the data source stands on: the member decorators, the
bar and tick stores, the history loader and the dividend store."""
import numpy as np
import pandas as pd
import pytest

from feed_fixtures import FUTURE, STOCK, key, write_dividends


@pytest.fixture
def wrap_utils():
    from quillon.mod.orvet.utils import wrap_utils

    return wrap_utils


def test_ttllazyval(wrap_utils, monkeypatch):
    now = [0.0]
    monkeypatch.setattr(wrap_utils, "_clock", lambda: now[0])

    class Source(object):
        runs = 0

        @wrap_utils.ttllazyval(10)
        def value(self):
            """The doc."""
            type(self).runs += 1
            return type(self).runs

    a, b = Source(), Source()
    assert Source.value.__doc__ == "The doc." and Source.value.__name__ == "value"
    assert (a.value, a.value, b.value) == (1, 1, 2)
    now[0] = 9.9
    assert a.value == 1
    now[0] = 10.0
    assert (a.value, a.value, b.value) == (3, 3, 4)


def test_activedictval(wrap_utils):
    class Source(object):
        table = {"a": 1}
        fail = False

        @wrap_utils.activedictval
        def view(self):
            if self.fail:
                raise OSError("no file")
            return self.table

    broken = Source()
    broken.fail = True
    for _ in range(2):  # fails where it is read, and is not kept
        with pytest.raises(OSError):
            broken.view
    source = Source()
    held = source.view
    assert held is source.view and held.get("a") == 1 and held["a"] == 1 and held.get("b", 0) == 0
    source.table = {"b": 2}  # the method's answer changes: the holder sees it
    assert dict(held) == {"b": 2} and "a" not in held and len(held) == 1
    with pytest.raises(KeyError):
        held["a"]


@pytest.fixture
def bars(root, mbz):
    from quillon.mod.stock.data.stock_bar_data_store import StockBarColumnStore

    rows = [{"trade_date": d, "open": float(i), "close": 10.0 + i, "factor": 1.0 + (i >= 2),
             "is_paused": float(i == 1)} for i, d in enumerate(["2020-01-02", "2020-01-03", "2020-01-06",
                                                                 "2020-01-07"])]
    root.store("daily", STOCK, rows)
    return StockBarColumnStore("daily", {})


def test_bar_store(bars):
    bar = bars.get_bar(STOCK, key("2020-01-06 14:30"))
    assert bar["close"] == 12.0 and list(bar.dtype.names) == bars.fields and bar.get("nope") is None
    assert bars.get_bar(STOCK, key("2020-01-05")) is None and bars.get_bar("NONE", 0) is None
    keys = bars.get_bars(STOCK, key("2020-01-06"), ["trade_date"])
    assert len(keys) == 4 and keys[-1] == key("2020-01-07") and keys[1:3].tolist() == [key("2020-01-03"),
                                                                                        key("2020-01-06")]
    assert np.searchsorted(keys, key("2020-01-06"), side="right") == 3
    np.testing.assert_array_equal(np.asarray(keys), [key(d) for d in ["2020-01-02", "2020-01-03", "2020-01-06",
                                                                      "2020-01-07"]])
    assert bars.get_bars(STOCK, 0, ["close", "open"]).tolist()[0] == [10.0, 0.0]
    empty = bars.get_bars("NONE", 0)
    assert len(empty) == 0 and len(bars.get_bars("NONE", 0, ["trade_date"])) == 0
    with pytest.raises(IndexError):
        empty[-1]


@pytest.mark.parametrize("args, kwargs, closes", [
    ((key("2020-01-06"), 2, 1, "close", False, None), {}, [11.0, 12.0]),
    ((key("2020-01-07"), 2, 1, "close", True, None), {}, [12.0, 13.0]),
    ((key("2020-01-07"), 3, 1, "close", True, None), {}, [10.0, 12.0, 13.0]),  # suspended bar skipped
    ((key("2020-01-07"), None, 2, "close", False, None), {}, [11.0, 13.0]),  # every second bar from the last
    ((key("2020-01-07"), None, 1, "close", False, None, key("2020-01-03")), {}, [11.0, 12.0, 13.0]),
    ((key("2020-01-07"), 2, 1, "close", False, "pre"), {"fq_date": key("2020-01-03")}, [12.0 * 2, 13.0 * 2]),
    ((key("2020-01-07"), 4, 1, "close", False, "pre"), {}, [5.0, 5.5, 12.0, 13.0]),
    ((key("2020-01-07"), 1, 1, "close", False, "post"), {}, [26.0]),
    ((key("2019-01-01"), 2, 1, "close", False, None), {}, None),
])
def test_history_loader(bars, args, kwargs, closes):
    from quillon.mod.stock.data.history_loader import HistoryLoader

    got = HistoryLoader(bars, None).history(STOCK, *args, **kwargs)
    assert (got is None and closes is None) or got.tolist() == closes


def test_history_loader_records_and_frames(bars):
    from quillon.mod.stock.data.history_loader import HistoryLoader

    loader = HistoryLoader(bars, None)
    rows = loader.history(STOCK, key("2020-01-03 10:00"), 5, 1, ["datetime", "trade_date", "open"], False, None)
    assert rows.dtype.names == ("datetime", "trade_date", "open")
    assert rows.tolist() == [(20200102000000, key("2020-01-02"), 0.0), (20200103000000, key("2020-01-03"), 1.0)]
    frame = loader.history(STOCK, None, 1, 1, ["close"], False, None, None, None)
    assert frame["index"].tolist() == [key("2020-01-07")] and frame["data"]["close"].tolist() == [13.0]
    empty = loader.history(STOCK, key("2019-01-01"), 5, 1, ["close"], False, None, None, None)
    assert len(empty["index"]) == 0 and empty["data"].dtype.names == ("close",)


def test_tick_store(root):
    from quillon.mod.stock.data.stock_bar_data_store import StockTickBcolzStore

    times = ["2020-01-02 09:30:00", "2020-01-02 09:30:03", "2020-01-02 09:30:06"]
    root.store("tick", STOCK, [{"trade_date": t, "current": float(i)} for i, t in enumerate(times)])
    store = StockTickBcolzStore("tick", {})
    frame = store.get_ticks(STOCK, "2020-01-02 09:30:03", pd.Timestamp("2020-01-02 09:30:06"), ["current"])
    assert frame.columns.tolist() == ["trade_date", "current"] and frame["current"].tolist() == [1.0, 2.0]
    assert frame["trade_date"].dtype == np.int64
    assert store.get_ticks(STOCK, None, "2020-01-02 09:30:04", bar_count=1)["current"].tolist() == [1.0]
    assert len(store.get_ticks(STOCK, None, "2020-01-03")) == 3 and store.get_ticks("NONE", None, 0).empty


def test_dividend_store(root):
    from quillon.mod.stock.data.dividend_store import DividendStore

    write_dividends(STOCK, [("2020-01-02", 0.5, 0.0, 0.0), ("2020-01-06", 0.0, 0.2, 1.5)])
    store = DividendStore()
    rows = store.get_pre_with_symbol(STOCK, key("2020-01-02"), key("2020-01-05"))
    assert rows.shape == (1, 9) and rows[0, 1] == 0.5
    assert store.get_pre_with_symbol(FUTURE, 0, key("2030-01-01")).shape == (0, 9)
    assert store.get_splits_with_ex_date(STOCK, "2020-01-06 10:00").split_ratio == 1.5
    assert store.get_stock_dividends_with_ex_date(STOCK, pd.Timestamp("2020-01-06")).dividend_ratio == 0.2
    assert store.get_dividends_with_ex_date(STOCK, "2020-01-06") is None
    for bad in ("../x", "", ".."):
        with pytest.raises(ValueError):
            store.get_pre_with_symbol(bad, 0, 1)
