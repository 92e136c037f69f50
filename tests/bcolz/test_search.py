"""Key search, this library's own extension: `searchsorted` gives numpy's
answer on the whole column, at chunk edges, in the leftover, with repeated
keys and keys past either end, on stores of both chunk layouts."""
import datetime
import os

import numpy as np
import pandas as pd
import pytest

import bcolz
from store_fixtures import EARLY_STORES, FIXTURES, small_blocks_2d


def runs_across_edges(n, chunk):
    # Ascending with repeated keys; some runs straddle a chunk edge or end the store.
    v = np.arange(n) // 3
    for edge in range(chunk, n, chunk):
        v[edge - 2:edge + 3] = v[edge - 2]
    v[-4:] = v[-4]
    return np.maximum.accumulate(v)


def made_here(tmp_path, kind):
    if kind == "int64 1-D on disk":
        data = runs_across_edges(8 * 7 + 5, 8).astype("int64")
        return bcolz.carray(data, rootdir=str(tmp_path / "s"), chunklen=8), data
    if kind == "int64 1-D in memory":
        data = runs_across_edges(8 * 7 + 5, 8).astype("int64")
        return bcolz.carray(data, chunklen=8), data
    if kind == "float32 2-D, column 2":
        data = np.zeros((10 * 6 + 1, 3), dtype="float32")
        data[:, 2] = runs_across_edges(len(data), 10) * 0.5
        bcolz.carray(data, rootdir=str(tmp_path / "s"), chunklen=10)
        return bcolz.open(str(tmp_path / "s"), mode="r"), data
    if kind == "float64 2-D, large chunks":
        data = np.random.default_rng(5).normal(size=(40_000, 4))
        data[:, 0] = runs_across_edges(len(data), 6553) * 0.25
        bcolz.carray(data, rootdir=str(tmp_path / "s"), chunklen=6553)
        return bcolz.open(str(tmp_path / "s"), mode="r"), data
    if kind == "daily_2d":
        store = bcolz.open(os.path.join(FIXTURES, "daily_2d"), mode="r")
    elif kind == "small_blocks_2d":
        store = bcolz.open(os.path.join(EARLY_STORES, "small_blocks_2d"), mode="r")
        np.testing.assert_array_equal(store[:], small_blocks_2d())
    elif kind == "table_u date column":
        store = bcolz.open(os.path.join(FIXTURES, "table_u"), mode="r").cols["date"]
    else:
        store = bcolz.open(os.path.join(FIXTURES, kind), mode="r")
    return store, store[:]


def probe_keys(col, chunklen):
    """Every value, the points between them, both ends and one past, in a
    shuffled order so the chunk keys are learnt in no particular order."""
    vals = np.unique(col)
    if col.dtype.kind in "mM":
        unit = np.timedelta64(1, np.datetime_data(col.dtype)[0])
        extra = [vals[0] - unit, vals[-1] + unit, vals[0] - 1000 * unit]
        between = vals[:-1] + (vals[1:] - vals[:-1]) // 2
    else:
        extra = [vals[0] - 1, vals[-1] + 1, vals[0] - 1e6, vals[-1] + 1e6]
        between = vals[:-1] + (vals[1:] - vals[:-1]) / 2
    keys = np.concatenate([vals, between.astype(col.dtype), np.array(extra, dtype=col.dtype)])
    edges = col[np.r_[0:len(col):chunklen, chunklen - 1:len(col):chunklen, -1]]
    keys = np.concatenate([keys, edges])
    if len(keys) > 600:
        keys = np.concatenate([edges, np.random.default_rng(1).choice(keys, 600)])
    return np.random.default_rng(2).permutation(keys)


STORES = [
    ("daily_2d", 0),                    # original library: one Blosc block per chunk
    ("small_blocks_2d", 0),             # this library's first release: 64 KiB blocks
    ("calendar_dt64", 0),
    ("appended_1d", 0),                 # chunks of 8, a leftover of one row
    ("table_u date column", 0),
    ("int64 1-D on disk", 0),
    ("int64 1-D in memory", 0),
    ("float32 2-D, column 2", 2),
    ("float64 2-D, large chunks", 0),
]


@pytest.mark.parametrize("kind, column", STORES)
def test_search_equals_numpy_on_the_whole_column(tmp_path, kind, column):
    store, whole = made_here(tmp_path, kind)
    col = whole if whole.ndim == 1 else whole[:, column]
    keys = probe_keys(col, store.chunklen)
    for side in ("left", "right"):
        got = [store.searchsorted(k, side=side, column=column) for k in keys]
        np.testing.assert_array_equal(got, np.searchsorted(col, keys, side=side), err_msg=side)
    # A fresh store answers its very first search right, at each chunk edge.
    path = store.rootdir
    for k in col[np.r_[0:len(col):store.chunklen, -1]]:
        for side in ("left", "right"):
            fresh = store if path is None else bcolz.open(path, mode="r")
            if kind == "table_u date column":
                fresh = bcolz.open(os.path.dirname(path), mode="r").cols["date"]
            assert fresh.searchsorted(k, side, column) == np.searchsorted(col, k, side)


def test_search_on_an_empty_store_and_one_row(tmp_path):
    empty = bcolz.carray(np.zeros(0), rootdir=str(tmp_path / "e"))
    assert empty.searchsorted(1.0) == 0 and empty.searchsorted(1.0, "right") == 0
    one = bcolz.carray(np.array([5]), rootdir=str(tmp_path / "o"))
    assert [one.searchsorted(k, s) for k in (4, 5, 6) for s in ("left", "right")] == [0, 0, 0, 1, 1, 1]


D = np.datetime64("2020-01-02", "ns") + np.arange(40) * np.timedelta64(1, "D")
DAYS = np.datetime64("2020-01-02", "D") + np.arange(40)
COLUMNS = {
    "float64": np.arange(40) * 1.5,
    "int64": np.arange(40, dtype="int64") * 3 - 20,
    "uint8": np.arange(40, dtype="uint8") * 5,
    "bool": np.arange(40) >= 17,
    "float with NaN": np.r_[np.arange(35) * 0.5, [np.inf], [np.nan] * 4],
    "complex128": np.sort(np.arange(40) % 7 + 1j * (np.arange(40) % 3)),
    "datetime64[ns]": D,
    "datetime64[ns] with NaT": np.r_[D[:36], [np.datetime64("NaT")] * 4].astype("M8[ns]"),
    "datetime64[D]": DAYS,
    "timedelta64[s]": np.arange(40).astype("m8[s]") * 10,
}
KEYS = [
    ("float64", [3, np.int32(3), 2.9, np.float32(3.0), np.longdouble(4.5), True, -1, 10**30, -(2**70)]),
    ("int64", [2.5, -0.5, np.float64(1e30), -1e30, 2**70, -(2**70), np.uint64(7), np.int8(-20), True]),
    ("uint8", [-1, 300, 7.5, np.int16(-3), 0, 195]),
    ("bool", [False, True, 0.5, 2, -1]),
    ("float with NaN", [np.nan, np.inf, -np.inf, 17.0, np.float32(np.nan)]),
    ("complex128", [3 + 1j, 3, 2.5, np.complex64(6 + 2j), 7 + 0j]),
    ("datetime64[ns]", [np.datetime64("2020-01-05"), np.datetime64("2020-01-05T12", "h"),
                        np.datetime64("2020-01-05T00:00:00.000000001"), datetime.date(2020, 1, 9),
                        datetime.datetime(2020, 1, 9, 0, 0, 1), pd.Timestamp("2020-01-20 00:00:00.5"),
                        np.datetime64("1900-01-01"), np.datetime64("NaT")]),
    ("datetime64[ns] with NaT", [np.datetime64("NaT"), np.datetime64("2021-01-01"), D[35]]),
    ("datetime64[D]", [np.datetime64("2020-01-05T12", "h"), np.datetime64("2020-01-05T00:00:00.001"),
                       np.datetime64("2020-01-05"), np.datetime64("2019-12-31T23:59", "m"),
                       datetime.datetime(2020, 1, 7, 0, 0), np.datetime64("2020-02", "M")]),
    ("timedelta64[s]", [np.timedelta64(35, "s"), np.timedelta64(30000, "ms"), 45, np.int64(400),
                        datetime.timedelta(seconds=95), pd.Timedelta("91.5s"), np.timedelta64(2, "m")]),
]


@pytest.mark.parametrize("name, keys", KEYS, ids=[k[0] for k in KEYS])
def test_key_types_compare_as_numpy_does(tmp_path, name, keys):
    col = COLUMNS[name]
    stores = [bcolz.carray(col, rootdir=str(tmp_path / "s"), chunklen=8), bcolz.carray(col, chunklen=8)]
    for store in stores:
        for key in keys:
            for side in ("left", "right"):
                want = np.searchsorted(col, np.datetime64(key) if isinstance(key, datetime.date) else key, side)
                assert store.searchsorted(key, side) == want, (key, side)


def test_dates_past_the_range_of_nanoseconds_fall_past_either_end():
    # numpy's own cast to nanoseconds wraps such keys around; these do not.
    store = bcolz.carray(COLUMNS["datetime64[ns] with NaT"], chunklen=8)
    for side in ("left", "right"):
        assert store.searchsorted(np.datetime64("3000-01-01"), side) == 36
        assert store.searchsorted(np.datetime64("1000-01-01"), side) == 0


def test_table_column_search(tmp_path):
    t = bcolz.ctable([np.arange(30) // 2 * 1.0, np.arange(30)], names=["date", "n"],
                     rootdir=str(tmp_path / "t"), chunklen=4)
    t = bcolz.open(str(tmp_path / "t"), mode="r")
    assert t.cols["date"].searchsorted(7.0) == 14 and t.cols["date"].searchsorted(7.0, "right") == 16
    assert t.cols["n"].searchsorted(29, side="right") == 30
    assert t.cols["date"].cache_info["columns"] == 0 and t.cols["date"].cache_info["chunks"] > 0
    t.free_cachemem()
    assert all(t.cols[n].cache_info["chunks"] == 0 for n in t.names)


@pytest.mark.parametrize("store, call, error", [
    ("2-D", lambda s: s.searchsorted(1.0, side="middle"), ValueError),
    ("2-D", lambda s: s.searchsorted(1.0, side=None), ValueError),
    ("2-D", lambda s: s.searchsorted(1.0, column=3), IndexError),
    ("1-D", lambda s: s.searchsorted(1.0, column=1), IndexError),
    ("1-D", lambda s: s.searchsorted(1.0, column=-1), IndexError),
    ("1-D", lambda s: s.searchsorted(np.array([1.0, 2.0])), TypeError),
    ("1-D", lambda s: s.searchsorted("1.0"), TypeError),
    ("1-D", lambda s: s.searchsorted(np.datetime64("2020-01-01")), TypeError),
    ("dates", lambda s: s.searchsorted(5), TypeError),
    ("dates", lambda s: s.searchsorted(1.5), TypeError),
    ("text", lambda s: s.searchsorted("b"), TypeError),
    ("3-D", lambda s: s.searchsorted(1.0), ValueError),
])
def test_search_refuses_bad_calls(store, call, error):
    stores = {
        "2-D": lambda: bcolz.carray(np.zeros((5, 3))),
        "1-D": lambda: bcolz.carray(np.zeros(5)),
        "dates": lambda: bcolz.carray(D),
        "text": lambda: bcolz.carray(np.array(["a", "c"])),
        "3-D": lambda: bcolz.carray(np.zeros((5, 2, 2))),
    }
    with pytest.raises(error):
        call(stores[store]())


def test_negative_column_counts_from_the_end():
    data = np.arange(30.0).reshape(10, 3)
    store = bcolz.carray(data, chunklen=4)
    assert store.searchsorted(20.0, column=-1) == np.searchsorted(data[:, -1], 20.0)


def test_search_documents_itself_as_this_librarys_own():
    doc = bcolz.carray.searchsorted.__doc__
    assert "own extension" in doc and "numpy.searchsorted" in doc


def spread(name, n, dtype):
    """Ascending key columns of n values: spreads a guess from known keys
    models well, and spreads that defeat it."""
    rng = np.random.default_rng(11)
    i = np.arange(n)
    if name == "even":
        v = i * 7 + 3
    elif name == "uneven":
        v = np.cumsum(rng.integers(1, 40, n))
    elif name == "clustered":
        v = np.sort(np.r_[rng.integers(0, 50, n // 2), rng.integers(10**6, 10**6 + 50, n - n // 2)])
    elif name == "repeated runs":
        v = i // 37 * 5  # runs longer than a chunk
    elif name == "one far outlier":
        v = np.r_[i[:-1], [10**6 if np.dtype(dtype).itemsize > 1 else 250]]
    elif name == "exponential":
        v = np.exp(np.linspace(0, 40, n)) if np.dtype(dtype).kind == "f" else 2 ** (i * 62 // n)
    elif name == "extremes":
        info = np.iinfo("int64") if np.dtype(dtype).kind in "iMm" else None
        v = np.linspace(-1e300, 1e300, n) if info is None else np.r_[[info.min + 1], i[1:-1], [info.max]]
    v = np.asarray(v)
    if np.dtype(dtype).kind in "iu" and np.dtype(dtype).itemsize < 8:
        v = np.minimum(v, np.iinfo(dtype).max)
    return np.maximum.accumulate(v.astype(dtype))


def keys_around(col, chunklen):
    """Values at and beside every chunk edge, between values, and past both ends."""
    edges = np.r_[0:len(col):chunklen, chunklen - 1:len(col):chunklen, len(col) - 1]
    picked = col[np.unique(np.clip(np.r_[edges - 1, edges, edges + 1], 0, len(col) - 1))]
    out = list(picked) + list(col[::len(col) // 40])
    if col.dtype.kind == "f":
        out += list(picked * 0.999 + 0.5) + [-np.inf, np.inf, np.nan, -1e308, 1e308, col[0] - 1, col[-1] + 1]
    elif col.dtype.kind in "mM":
        unit = np.timedelta64(1, np.datetime_data(col.dtype)[0])
        out += [col[0] - unit, col[-1] + unit, np.datetime64("NaT") if col.dtype.kind == "M" else np.timedelta64("NaT")]
    else:
        # (Integers in [2**63, 2**64) compare exactly here; numpy compares
        # them with a signed column as float64.)
        out += [k for k in (int(col[0]) - 1, int(col[-1]) + 1) if -(2**63) <= k < 2**63]
        out += [-(2**70), 2**70, float(col[-1]) + 0.5, float(col[0]) - 0.5]
    return out


SPREADS = ["even", "uneven", "clustered", "repeated runs", "one far outlier", "exponential", "extremes"]
SEARCH_DTYPES = ["int64", "float64", "float32", "uint16", "M8[s]"]


@pytest.mark.parametrize("name, dtype", [(n, d) for n in SPREADS for d in SEARCH_DTYPES
                                         if n != "extremes" or d not in ("float32", "uint16")])
def test_guessed_probes_answer_as_numpy_on_every_spread(tmp_path, fresh_cache, name, dtype):
    base = "int64" if dtype == "M8[s]" else dtype
    col = spread(name, 16 * 45 + 7, base).astype(dtype)  # a leftover of 7 rows
    bcolz.carray(col, rootdir=str(tmp_path / "s"), chunklen=16).flush()
    keys = keys_around(col, 16)
    for side in ("left", "right"):
        want = [np.searchsorted(col, k, side) for k in keys]
        # Every first search of a fresh open, then all of them on one open
        # store, which knows more chunk keys with each search.
        fresh = [bcolz.open(str(tmp_path / "s"), mode="r").searchsorted(k, side) for k in keys]
        assert fresh == want, side
        store = bcolz.open(str(tmp_path / "s"), mode="r")
        assert [store.searchsorted(k, side) for k in keys] == want, side


def bisection_worst_case(nchunks):
    return int(np.ceil(np.log2(nchunks + 1)))


@pytest.mark.parametrize("name", SPREADS)
def test_a_cold_search_decompresses_no_more_than_bisection(tmp_path, name):
    # Chunks of one Blosc block: every chunk a probe reads is one decompression.
    col = spread(name, 32 * 300 + 5, "float64")
    bcolz.carray(col, rootdir=str(tmp_path / "s"), chunklen=32).flush()
    limit = bcolz.cache_info()["limit"]
    bcolz.drop_cache(limit=0)
    try:
        counts = []
        for k in keys_around(col, 32)[::3]:
            store = bcolz.open(str(tmp_path / "s"), mode="r")
            assert store.searchsorted(k) == np.searchsorted(col, k)
            counts.append(store.cache_info["decompressions"])
    finally:
        bcolz.drop_cache(limit=limit)
    assert max(counts) <= bisection_worst_case(301), name
    if name == "even":
        assert np.mean(counts) <= 3, counts
