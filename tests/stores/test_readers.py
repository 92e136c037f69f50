"""The reference-table reader in both layouts and the bar-table reader, read
back from stores made through the wrapper."""
import numpy as np
import pytest

import bcolz
from store_rows import DAY, bar_rows

DAYS = [10, 12, 15, 20]
SYMBOL = "600000.SH"


@pytest.fixture
def aux(data_root):
    from quillon.mod.orvet.data import aux_column_store

    return aux_column_store


@pytest.fixture
def bar(data_root):
    from quillon.mod.orvet.data import bar_column_store

    return bar_column_store


class Layout(object):
    """One reference data set with a store for SYMBOL, and the rows it holds
    as the reader should give them back."""

    def __init__(self, mbz, name):
        self.name = name
        bz = mbz.OvBcolz(name)
        self.fields = bz.fields
        if bz.single:
            self.rows = bar_rows(DAYS, len(bz.fields))
            self.columns = {f: self.rows[:, j] for j, f in enumerate(bz.fields)}
        else:
            self.rows = np.array([(d * DAY, "w%d" % i) for i, d in enumerate(DAYS)], dtype=bz.dtype)
            self.columns = {f: self.rows[f] for f in bz.fields}
        bz.create(SYMBOL, self.rows)

    def row(self, i):
        return {f: self.columns[f][i] for f in self.fields}

    def window(self, fields, rows):
        return {f: self.columns[f][rows] for f in fields}


@pytest.fixture(params=["mtss", "index_weight"])
def layout(request, data_root, mbz):
    return Layout(mbz, request.param)


def assert_columns(got, want):
    assert list(got) == list(want)
    for name in want:
        np.testing.assert_array_equal(np.asarray(got[name]), want[name])


# ---------------------------------------------------------------- reference-table reader

def test_reader_setup(aux, layout, mbz):
    reader = aux.AuxColumnStore(layout.name)
    assert aux.AuxColumnStore.__doc__ == "其他quillon库数据通用读取方式，缓存方式为ctable"
    assert reader.bz is mbz.OvBcolz(layout.name) and reader.fields is reader.bz.fields
    kind = "single" if reader.bz.single else "merge"
    assert reader.get_index.__name__ == "_get_index_" + kind and reader.get_col.__name__ == "_get_col_" + kind
    with pytest.raises(KeyError, match="not support"):
        aux.AuxColumnStore("weekly")


@pytest.mark.parametrize("day, row", [(5, None), (10, 0), (13, 1), (15, 2), (19.9, 2), (20, 3), (99, 3)])
def test_aux_get_bar(aux, layout, day, row):
    got = aux.AuxColumnStore(layout.name).get_bar(SYMBOL, day * DAY)
    assert got == ({} if row is None else layout.row(row))
    assert list(got) == ([] if row is None else layout.fields)


@pytest.mark.parametrize("length, end_day, rows", [
    (2, 15, slice(1, 3)), (10, 13, slice(0, 2)), (2, 99, slice(2, 4)), (1, 10, slice(0, 1)),
    (0, 15, slice(0, 0)), (3, 5, slice(0, 0))])
def test_aux_history_bars(aux, layout, length, end_day, rows):
    fields = layout.fields[::-1]
    got = aux.AuxColumnStore(layout.name).history_bars(SYMBOL, fields, length, end_day * DAY)
    assert_columns(got, layout.window(fields, rows))
    assert all(isinstance(col, np.ndarray) for col in got.values())


@pytest.mark.parametrize("start_day, end_day, rows", [
    (12, 15, slice(1, 3)), (11, 16, slice(1, 3)), (5, 12, slice(0, 2)), (10, 10, slice(0, 1)),
    (0, 99, slice(0, 4)), (16, 14, slice(0, 0)), (21, 99, slice(0, 0)), (0, 5, slice(0, 0))])
def test_aux_date_range_bars(aux, layout, start_day, end_day, rows):
    fields = [layout.fields[-1], "date"]
    got = aux.AuxColumnStore(layout.name).date_range_bars(SYMBOL, fields, start_day * DAY, end_day * DAY)
    assert_columns(got, layout.window(fields, rows))


def test_aux_get_bars_and_slice_fields(aux, layout):
    reader = aux.AuxColumnStore(layout.name)
    for fields in (None, []):
        store = reader.get_bars(SYMBOL, fields, frequency="1d")
        assert isinstance(store, bcolz.carray if reader.bz.single else bcolz.ctable) and store.mode == "r"
    last = layout.fields[-1]
    whole = reader.get_bars(SYMBOL, [last, "date", last], unused=1)
    assert_columns(whole, layout.window([last, "date"], slice(None)))
    if not reader.bz.single:
        assert isinstance(whole["date"], bcolz.carray)  # the table's own column, read when used
    with pytest.raises((ValueError, KeyError)):
        reader.get_bars(SYMBOL, ["nope"])


def test_aux_missing_store_raises(aux, layout):
    reader = aux.AuxColumnStore(layout.name)
    for query in (lambda: reader.get_bar("NONE", 0), lambda: reader.get_bars("NONE"),
                  lambda: reader.history_bars("NONE", ["date"], 1, 0),
                  lambda: reader.date_range_bars("NONE", ["date"], 0, 1)):
        with pytest.raises(FileNotFoundError):
            query()


def test_aux_failed_search_is_an_empty_row(aux, layout, monkeypatch):
    reader = aux.AuxColumnStore(layout.name)
    monkeypatch.setattr(aux, "get_divider_fdx", lambda index, key: 1 // 0)
    assert reader.get_bar(SYMBOL, 15 * DAY) == {}
    with pytest.raises(ZeroDivisionError):  # the windows guard nothing
        reader.history_bars(SYMBOL, ["date"], 2, 15 * DAY)
    monkeypatch.setattr(aux, "get_divider_fdx", lambda index, key: 99)
    assert reader.get_bar(SYMBOL, 15 * DAY) == {}  # no such row
    monkeypatch.setattr(aux, "get_divider_fdx", lambda index, key: (_ for _ in ()).throw(KeyboardInterrupt))
    with pytest.raises(KeyboardInterrupt):
        reader.get_bar(SYMBOL, 15 * DAY)


# ---------------------------------------------------------------- bar-table reader

@pytest.fixture
def daily(data_root, mbz):
    bz = mbz.OvBcolz("daily")
    rows = bar_rows(DAYS, len(bz.fields))
    bz.create(SYMBOL, rows)
    bz.create("ONE", rows[2:3])
    bz.create("EMPTY", np.empty((0, len(bz.fields))))
    return rows


@pytest.mark.parametrize("day, row", [(5, 0), (10, 0), (13, 1), (15, 2), (20, 3), (99, 3)])
def test_bar_get_bar(bar, daily, mbz, day, row):
    reader = bar.BarColumnStore("daily")
    got = reader.get_bar(SYMBOL, day * DAY)
    assert list(got) == mbz.OvBcolz("daily").fields
    assert list(got.values()) == list(daily[row])


def test_bar_edges(bar, daily, monkeypatch):
    reader = bar.BarColumnStore("daily")
    assert bar.BarColumnStore.__doc__ == "行情数据通用读取方式，缓存方式为bcolz"
    assert reader.get_bar("EMPTY", 15 * DAY) == {}
    with monkeypatch.context() as patch:
        patch.setattr(bar, "get_divider_fdx", lambda index, key: 1 // 0)
        assert reader.get_bar(SYMBOL, 15 * DAY) == {}
    with pytest.raises(FileNotFoundError):
        reader.get_bar("NONE", 15 * DAY)
    first, last = reader.get_date_range(SYMBOL)
    assert (first, last) == (10.0 * DAY, 20.0 * DAY) and type(first) is np.float64
    assert reader.get_date_range("ONE") == (15.0 * DAY, 15.0 * DAY)
    with pytest.raises(IndexError):
        reader.get_date_range("EMPTY")


def test_bar_get_bars_and_slice_fields(bar, daily):
    reader = bar.BarColumnStore("daily")
    assert isinstance(reader.get_bars(SYMBOL), bcolz.carray) and isinstance(reader.get_bars(SYMBOL, []), bcolz.carray)
    got = reader.get_bars(SYMBOL, ["close", "trade_date", "close"], frequency="1d")
    np.testing.assert_array_equal(got, daily[:, [4, 0, 4]])
    np.testing.assert_array_equal(reader.slice_fields(daily, ["is_st", "open"]), daily[:, [16, 1]])
    with pytest.raises(ValueError):
        reader.get_bars(SYMBOL, ["nope"])


# ---------------------------------------------------------------- arguments that are no time key

NOT_A_KEY = [None, "garbage", "", object(), float("nan"), np.datetime64("NaT"), [], b"20200101"]


@pytest.mark.parametrize("dt", NOT_A_KEY, ids=repr)
def test_get_bar_refuses_what_is_no_time_key(aux, bar, layout, daily, dt):
    # Read failures keep giving {} (above); an argument that is plainly no
    # time key is the caller's error, not an empty row.
    for reader in (aux.AuxColumnStore(layout.name), bar.BarColumnStore("daily")):
        with pytest.raises(TypeError, match="dt must be a time key"):
            reader.get_bar(SYMBOL, dt)
    assert bar.BarColumnStore("daily").get_bar(SYMBOL, np.int64(15 * DAY)) != {}
