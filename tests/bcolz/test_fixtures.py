"""Every store made by the original library reads back exactly, and stays
readable and appendable after this library writes to it."""
import os

import numpy as np
import pytest

import bcolz
from store_fixtures import FIXTURES, manifest

MANIFEST = manifest()


def day_keys(n):
    days = np.datetime64("2010-01-04", "ns") + np.arange(n) * np.timedelta64(1, "D")
    return days.astype("int64").astype("float64")


def expected(name):
    if name == "daily_2d":
        rows, cols = MANIFEST[name]["shape"]
        i = np.arange(rows)[:, None]
        out = i * 100.0 + np.arange(cols)[None, :] + 0.25
        out[:, 0] = day_keys(rows)
        return out
    if name == "appended_1d":
        return np.arange(25, dtype="float64")
    if name == "calendar_dt64":
        return np.datetime64("2020-01-02", "ns") + np.arange(300) * np.timedelta64(1, "D")
    if name == "table_u":
        n = MANIFEST[name]["length"]
        ids = ["%06d.XSHG" % (600000 + k) for k in range(5)]
        out = np.empty(n, dtype=[("date", "f8"), ("stock_symbols", "<U200")])
        out["date"] = day_keys(n)
        out["stock_symbols"] = [";".join(ids[: i % 5 + 1]) for i in range(n)]
        return out
    raise KeyError(name)


@pytest.mark.parametrize("name", sorted(MANIFEST))
def test_fixture_reads_exactly(name):
    info = MANIFEST[name]
    store = bcolz.open(os.path.join(FIXTURES, name), mode="r")
    want = expected(name)
    assert store.attrs.getall() == info.get("attrs", {})
    if info["kind"] == "ctable":
        assert isinstance(store, bcolz.ctable)
        assert store.names == info["names"]
        assert [str(store.cols[n].dtype) for n in store.names] == info["dtypes"]
        assert len(store) == info["length"] and store.cols["date"].chunklen == info["chunklen"]
        got = store[:]
        for n in store.names:
            np.testing.assert_array_equal(got[n], want[n])
            np.testing.assert_array_equal(store.cols[n][:], want[n])
        assert tuple(store[-1]) == tuple(want[-1])
        assert [tuple(r) for r in store] == [tuple(r) for r in want]
        return
    assert isinstance(store, bcolz.carray)
    assert str(store.dtype) == info["dtype"] and list(store.shape) == info["shape"]
    if "chunklen" in info:
        assert store.chunklen == info["chunklen"]
    assert store.cparams.cname == info.get("cname", "lz4")
    if "shuffle" in info:
        assert store.cparams.shuffle == info["shuffle"]
    np.testing.assert_array_equal(store[:], want)
    np.testing.assert_array_equal(np.array(list(store)), want)
    # Point reads and short windows, across chunk boundaries and the leftover.
    n = len(store)
    for i in {0, 1, min(store.chunklen - 1, n - 1), min(store.chunklen, n - 1), n - 2, n - 1}:
        np.testing.assert_array_equal(store[i], want[i])
        np.testing.assert_array_equal(store[i - n], want[i])
    np.testing.assert_array_equal(store[-240:], want[-240:])
    if store.ndim == 2:
        for i in (0, n // 2, n - 1):
            assert store[i, 0] == want[i, 0] and store[i, -1] == want[i, -1]
        np.testing.assert_array_equal(store[:, 3], want[:, 3])
        np.testing.assert_array_equal(store[10:20, [0, 5]], want[10:20, [0, 5]])


@pytest.mark.parametrize("name, rows", [
    ("appended_1d", np.arange(25, 45, dtype="float64")),        # fills the leftover of 1, then overflows
    ("daily_2d", np.full((1000, 17), 7.5)),                     # leftover 3 rows + a full chunk
    ("calendar_dt64", np.array(["2021-01-01"], dtype="M8[ns]")),
])
def test_fixture_appended_here_reads_back(fixture_copy, name, rows):
    path = fixture_copy(name)
    before = bcolz.open(path, mode="r")[:]
    store = bcolz.open(path, mode="a")
    store.append(rows)
    store.flush()
    again = bcolz.open(path, mode="r")
    np.testing.assert_array_equal(again[:], np.concatenate([before, rows]))
    assert again.chunklen == store.chunklen and again.cparams == store.cparams


def test_fixture_table_appended_here_reads_back(fixture_copy):
    path = fixture_copy("table_u")
    t = bcolz.open(path, mode="a")
    t.append((9.5, "600009.XSHG"))
    t.append([np.array([1.0, 2.0]), np.array(["a", "b"])])
    t.flush()
    again = bcolz.open(path, mode="r")
    want = expected("table_u")
    assert len(again) == len(want) + 3
    assert [tuple(r) for r in again[-3:]] == [(9.5, "600009.XSHG"), (1.0, "a"), (2.0, "b")]
    np.testing.assert_array_equal(again[: len(want)], want)


def test_reads_touch_only_their_chunks(fixture_copy):
    # Without the first five chunk files, the last rows and the meta still read.
    path = fixture_copy("daily_2d")
    for k in range(5):
        os.remove(os.path.join(path, "data", "__%d.blp" % k))
    store = bcolz.open(path, mode="r")
    want = expected("daily_2d")
    np.testing.assert_array_equal(store[-3:], want[-3:])
    assert store[5001, 4] == want[5001, 4]
    with pytest.raises(ValueError, match=r"__0\.blp"):
        store[0]


def written_here(name, root):
    path = os.path.join(root, name)
    if name == "daily_2d":
        s = bcolz.carray(expected(name), rootdir=path, chunklen=1000)
        s.attrs["note"] = "bars"
    elif name == "appended_1d":
        s = bcolz.carray(np.arange(8.0), rootdir=path, chunklen=8, expectedlen=10,
                         cparams=bcolz.cparams(clevel=9, shuffle=0, cname="zlib"))
        s.append(np.arange(8.0, 25.0))
    elif name == "calendar_dt64":
        s = bcolz.carray(expected(name), rootdir=path)
    else:
        s = bcolz.ctable(expected(name), rootdir=path, chunklen=8)
        s.attrs["source"] = "fixture"
    s.flush()
    return path


@pytest.mark.parametrize("name", sorted(MANIFEST))
def test_files_written_here_match_the_fixture(tmp_path, name):
    # The fixture's own data and parameters give the same files, byte for
    # byte: Blosc picks the block size, as it does for the original library.
    ours = written_here(name, str(tmp_path))
    theirs = os.path.join(FIXTURES, name)
    listing = lambda root: sorted(os.path.relpath(os.path.join(d, f), root)
                                  for d, _, files in os.walk(root) for f in files)
    assert listing(ours) == listing(theirs)
    for rel in listing(theirs):
        want = open(os.path.join(theirs, rel), "rb").read()
        assert open(os.path.join(ours, rel), "rb").read() == want, rel
