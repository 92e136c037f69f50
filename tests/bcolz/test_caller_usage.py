"""The calls that the data-set wrapper, the bar and reference readers, the
calendar store and the market-data source make, in the forms they make them."""
import datetime
import os
import shutil

import numpy as np
import pandas as pd
import pytest

import bcolz

DAY = 86_400 * 10**9
FIELDS = ["trade_date", "open", "close"]


def bars(n, first=0):
    i = np.arange(first, first + n, dtype="float64")
    return np.column_stack([i * DAY, i + 0.5, i + 0.25])


def last_not_after(index, key):
    """A bisection over point reads, as the position search does it."""
    col0 = getattr(index, "ndim", 1) == 2
    lo, hi = 0, len(index)
    while lo < hi:
        mid = (lo + hi) // 2
        if (index[mid, 0] if col0 else index[mid]) <= key:
            lo = mid + 1
        else:
            hi = mid
    return lo - 1


@pytest.fixture
def daily(tmp_path):
    """A single-layout store made, then appended to, as the wrapper does."""
    f = os.path.join(str(tmp_path), "daily", "600000.XSHG")
    bcolz.carray(bars(5).tolist(), rootdir=f)
    store = bcolz.open(rootdir=f, mode="a")
    store.append(bars(3, first=5))
    store.flush()
    store = bcolz.open(rootdir=f, mode="a")
    store.append(bars(1, first=8)[0])  # one row given flat
    store.flush()
    return f


def test_single_layout_reads(daily):
    want = bars(9)
    store = bcolz.open(daily, "r")
    assert isinstance(store, bcolz.carray) and len(store) == 9 and store.shape == (9, 3)
    assert store.dtype == np.float64 and store.mode == "r"
    np.testing.assert_array_equal(store[:, [2, 0]], want[:, [2, 0]])       # columns in asked order
    np.testing.assert_array_equal(store[:, [1, 1]], want[:, [1, 1]])       # a column asked twice
    np.testing.assert_array_equal(store[:, 2], want[:, 2])
    np.testing.assert_array_equal(store[3:7][:, 1], want[3:7, 1])         # rows cut before columns
    assert (store[0, 0], store[-1, 0]) == (0.0, 8 * DAY)
    assert dict(zip(FIELDS, store[4])) == dict(zip(FIELDS, want[4]))
    for key, pos in [(-1.0, -1), (0.0, 0), (4.5 * DAY, 4), (8 * DAY, 8), (99 * DAY, 8)]:
        assert last_not_after(store, key) == pos


def test_single_layout_errors(daily, tmp_path):
    with pytest.raises(OSError):                            # creating over a store, default mode
        bcolz.carray(bars(1), rootdir=daily)
    with pytest.raises(ValueError):                         # rows of another width
        bcolz.open(rootdir=daily, mode="a").append(np.zeros((2, 4)))
    with pytest.raises(OSError):
        bcolz.open(daily, "r").append(bars(1))
    assert len(bcolz.open(daily, "r")) == 9
    with pytest.raises(FileNotFoundError):                  # appending to a symbol without a store
        bcolz.open(rootdir=str(tmp_path / "daily" / "000001.XSHE"), mode="a")
    shutil.rmtree(daily)
    with pytest.raises(FileNotFoundError):
        bcolz.open(daily, "r")
    empty = str(tmp_path / "empty")
    bcolz.carray(np.zeros((0, 3)), rootdir=empty)
    store = bcolz.open(empty, "r")
    for read in (lambda: store[0, 0], lambda: store[-1, 0], lambda: store[0]):
        with pytest.raises(IndexError):
            read()


RECORDS = {
    "index_stocks": [("date", "float"), ("stock_symbols", "<U70000")],
    "symbol_industry": [("date", "float")] + [("industryid%d" % k, "<U21") for k in range(1, 4)],
}


def records(kind, n, first=0):
    dt = np.dtype(RECORDS[kind])
    out = np.zeros(n, dtype=dt)
    out["date"] = (np.arange(first, first + n)) * DAY
    for name in dt.names[1:]:
        out[name] = ["%s-%d" % (name, i) * (1 + i % 3) for i in range(first, first + n)]
    return out


@pytest.mark.parametrize("kind", sorted(RECORDS))
def test_table_layout(tmp_path, kind):
    f = str(tmp_path / kind / "000300.XSHG")
    bcolz.ctable(records(kind, 4), rootdir=f)
    store = bcolz.open(rootdir=f, mode="a")
    store.append(records(kind, 3, first=4))
    store.flush()
    want = records(kind, 7)
    names = list(want.dtype.names)

    t = bcolz.open(f, "r")
    assert isinstance(t, bcolz.ctable) and t.names == names and len(t) == 7 and hasattr(t, "cols")
    index = t.cols["date"]
    assert isinstance(index, bcolz.carray) and index.dtype == np.float64
    assert last_not_after(index, 3.5 * DAY) == 3 and last_not_after(index, -1.0) == -1
    assert dict(zip(names, t[5])) == dict(zip(names, want[5]))
    cut = t[2:6]
    assert not hasattr(cut, "cols")
    for name in names:
        np.testing.assert_array_equal(cut[name], want[name][2:6])
        np.testing.assert_array_equal(t.cols[name][:], want[name])
    assert len(t[5:2]) == 0 and t[5:2].dtype == want.dtype

    # Whole columns handed to the data frame library without reading them first.
    frame = pd.DataFrame({n: t.cols[n] for n in names[1:]}, index=t.cols["date"].astype("datetime64[ns]"))
    assert list(frame.columns) == names[1:] and frame.index[3] == pd.Timestamp("1970-01-04")
    assert frame[names[1]].tolist() == want[names[1]].tolist()

    with pytest.raises(ValueError):                          # records with another set of columns
        bcolz.open(f, mode="a").append(np.zeros(1, dtype=[("date", "f8")]))
    assert len(bcolz.open(f, "r")) == 7


def test_text_date_index_converts_like_numbers(tmp_path):
    keys = np.arange(3) * DAY
    f = str(tmp_path / "t")
    bcolz.ctable([keys.astype(str), np.array(["a", "b", "c"])], names=["date", "stock_symbols"], rootdir=f)
    index = bcolz.open(f, "r").cols["date"]
    assert str(index.dtype).startswith("<U")
    dates = index.astype("float64").astype("datetime64[ns]")
    np.testing.assert_array_equal(dates, keys.astype("datetime64[ns]"))


DAYS = [datetime.date(2020, 1, 2), datetime.date(2020, 1, 3), datetime.date(2020, 1, 6)]


@pytest.mark.parametrize("answer", [
    DAYS,
    [pd.Timestamp(d) for d in DAYS],
    [datetime.datetime(d.year, d.month, d.day) for d in DAYS],
    [d.isoformat() for d in DAYS],
    [int(d.strftime("%Y%m%d")) for d in DAYS],
    pd.DatetimeIndex(DAYS),
    (d for d in DAYS),
], ids=["date", "Timestamp", "datetime", "text", "int", "DatetimeIndex", "generator"])
def test_calendar_written_from_the_answer_and_read_back(tmp_path, answer):
    f = str(tmp_path / "stock" / "trading_dates.bcolz")
    with pytest.raises(FileNotFoundError):
        bcolz.open(f, mode="r")
    made = bcolz.carray(answer, rootdir=f)
    want = pd.Index([pd.Timestamp(d) for d in DAYS])
    assert pd.Index([pd.Timestamp(str(x)) for x in made]).equals(want)
    again = bcolz.open(f, mode="r")
    assert pd.Index([pd.Timestamp(str(x)) for x in again]).equals(want)


def test_calendar_keeps_order_duplicates_and_emptiness(tmp_path):
    answer = [DAYS[2], DAYS[0], DAYS[0]]
    bcolz.carray(answer, rootdir=str(tmp_path / "c"))
    got = [pd.Timestamp(str(x)) for x in bcolz.open(str(tmp_path / "c"), mode="r")]
    assert got == [pd.Timestamp(d) for d in answer]
    bcolz.carray([], rootdir=str(tmp_path / "e"))
    assert list(bcolz.open(str(tmp_path / "e"), mode="r")) == []


@pytest.mark.parametrize("answer", [
    [datetime.datetime(2020, 1, 2, tzinfo=datetime.timezone.utc)],
    [DAYS[0], "2020-01-03"],
    [DAYS[0], None],
])
def test_calendar_answers_that_are_no_plain_dates_are_refused(tmp_path, answer):
    with pytest.raises(TypeError, match="object"):
        bcolz.carray(answer, rootdir=str(tmp_path / "c"))
    assert not os.path.exists(tmp_path / "c")


def test_a_damaged_calendar_is_no_missing_one(tmp_path):
    f = tmp_path / "trading_dates.bcolz"
    f.mkdir()
    with pytest.raises(ValueError) as err:
        bcolz.open(str(f), mode="r")
    assert not isinstance(err.value, FileNotFoundError)
