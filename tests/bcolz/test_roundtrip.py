"""Stores written here read back exactly, on disk and in memory, for every
element kind and around chunk boundaries; indexing follows numpy."""
import json
import os
import struct

import numpy as np
import pytest

import bcolz

CHUNK = 8

KINDS = {
    "float64": lambda n: np.arange(n) * 1.5,
    "int32": lambda n: np.arange(n, dtype="int32") - 3,
    "uint8": lambda n: (np.arange(n) % 256).astype("uint8"),
    "bool": lambda n: np.arange(n) % 3 == 0,
    "complex128": lambda n: np.arange(n) + 1j * np.arange(n),
    "datetime64[ns]": lambda n: np.datetime64("2020-01-02", "ns") + np.arange(n) * np.timedelta64(1, "D"),
    "timedelta64[s]": lambda n: np.arange(n).astype("m8[s]"),
    "<U7": lambda n: np.array(["s%d" % i * (i % 3 + 1) for i in range(n)], dtype="<U7"),
    "|S5": lambda n: np.array([b"b%d" % (i % 100) for i in range(n)], dtype="|S5"),
    "float32 2-D": lambda n: np.arange(n * 3, dtype="float32").reshape(n, 3),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("length", [0, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK, 2 * CHUNK + 3])
def test_round_trip_on_disk(tmp_path, kind, length):
    data = KINDS[kind](length)
    path = str(tmp_path / "s")
    made = bcolz.carray(data, rootdir=path, chunklen=CHUNK, mode="w")
    assert made.shape == data.shape and made.dtype == data.dtype
    store = bcolz.open(path, mode="r")
    assert store.shape == data.shape and store.dtype == data.dtype and store.chunklen == CHUNK
    np.testing.assert_array_equal(store[:], data)
    np.testing.assert_array_equal(np.asarray(store), data)
    assert [np.asarray(x).tolist() for x in store] == [np.asarray(x).tolist() for x in data]
    files = sorted(os.listdir(os.path.join(path, "data")))
    assert files == sorted("__%d.blp" % k for k in range(-(-length // CHUNK)))


@pytest.mark.parametrize("start, pieces", [
    (0, [3, 5]),              # leftover filled exactly
    (5, [3]),                 # fills the leftover to a full chunk
    (5, [4, 1]),              # overflows it by one, then grows the new leftover
    (7, [1, 8, 9]),           # one short of a chunk, then whole chunks past it
    (8, [CHUNK * 3 + 2]),     # one append spanning several chunks
])
@pytest.mark.parametrize("kind", ["float64", "<U7", "float32 2-D"])
def test_appends_fill_and_overflow_the_leftover(tmp_path, kind, start, pieces):
    total = start + sum(pieces)
    data = KINDS[kind](total)
    path = str(tmp_path / "s")
    bcolz.carray(data[:start], rootdir=path, chunklen=CHUNK)
    pos = start
    for n in pieces:
        store = bcolz.open(path, mode="a")
        store.append(data[pos:pos + n])
        store.flush()
        pos += n
    np.testing.assert_array_equal(bcolz.open(path, mode="r")[:], data)
    mem = bcolz.carray(data[:start], chunklen=CHUNK)
    for n, cut in zip(pieces, np.cumsum([start] + pieces)):
        mem.append(data[cut:cut + n])
    np.testing.assert_array_equal(mem[:], data)
    assert mem.rootdir is None


def test_large_reads_in_parallel_match(tmp_path):
    data = np.random.default_rng(1).normal(size=(300_000, 3))
    store = bcolz.carray(data, rootdir=str(tmp_path / "big"), chunklen=10_000)
    again = bcolz.open(str(tmp_path / "big"), mode="r")
    np.testing.assert_array_equal(again[:], data)
    np.testing.assert_array_equal(again[12_345:287_654], data[12_345:287_654])
    np.testing.assert_array_equal(store[-240:], data[-240:])


REF = np.arange(50 * 4, dtype="float64").reshape(50, 4)


@pytest.mark.parametrize("key", [
    0, 7, 8, 49, -1, -50,
    slice(None), slice(3, 20), slice(-10, None), slice(5, 45, 7), slice(40, 3, -3), slice(None, None, -1),
    slice(20, 10), slice(60, 70),
    (3, 2), (-1, -1), (slice(None), 0), (slice(10, 30), [0, 3]), (slice(None), slice(1, 3)), (7,),
    (4, slice(None)), (slice(1, 9), -1),
    [0, 9, 49, -1, 9], np.array([5, 17, 2]), REF[:, 0] % 3 == 0,
], ids=repr)
@pytest.mark.parametrize("where", ["disk", "memory"])
def test_indexing_follows_numpy(tmp_path, key, where):
    rootdir = str(tmp_path / "s") if where == "disk" else None
    store = bcolz.carray(REF, rootdir=rootdir, chunklen=7)
    if rootdir:
        store = bcolz.open(rootdir, mode="r")
    got = store[key]
    want = REF[key]
    assert np.shape(got) == np.shape(want)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("key, error", [
    (50, IndexError), (-51, IndexError), ((0, 4), IndexError), ([0, 50], IndexError),
    (1.5, IndexError), ("x", IndexError), (np.ones(3, dtype=bool), IndexError), (2**70, IndexError),
])
def test_bad_indices(key, error):
    store = bcolz.carray(REF, chunklen=7)
    with pytest.raises(error):
        store[key]


def test_one_dimensional_point_reads_give_scalars(tmp_path):
    data = KINDS["datetime64[ns]"](20)
    store = bcolz.carray(data, rootdir=str(tmp_path / "cal"), chunklen=CHUNK)
    assert store[9] == data[9] and isinstance(store[9], np.datetime64)
    assert str(store[0]).startswith("2020-01-02")
    assert bcolz.carray(KINDS["<U7"](3))[2] == "s2s2s2"


TABLE = np.array([(float(i), "id%d" % i * (i % 4), i) for i in range(21)],
                 dtype=[("date", "f8"), ("stock_symbols", "<U12"), ("n", "i8")])


@pytest.mark.parametrize("make", ["structured", "columns"])
def test_table_round_trip(tmp_path, make):
    path = str(tmp_path / "t")
    if make == "structured":
        bcolz.ctable(TABLE, rootdir=path, chunklen=CHUNK)
    else:
        bcolz.ctable(columns=[TABLE[n] for n in TABLE.dtype.names], names=list(TABLE.dtype.names),
                     rootdir=path, mode="w", chunklen=CHUNK)
    t = bcolz.open(path, mode="r")
    assert isinstance(t, bcolz.ctable) and t.names == list(TABLE.dtype.names) and len(t) == 21
    assert t.dtype == TABLE.dtype and t.shape == (21,)
    np.testing.assert_array_equal(t[:], TABLE)
    np.testing.assert_array_equal(t[3:17:4], TABLE[3:17:4])
    np.testing.assert_array_equal(t[[0, 20, 5]], TABLE[[0, 20, 5]])
    assert t[-1] == TABLE[-1] and t[0]["stock_symbols"] == ""
    assert list(zip(t.names, t[5])) == list(zip(TABLE.dtype.names, TABLE[5]))
    np.testing.assert_array_equal(t.cols["stock_symbols"][:], TABLE["stock_symbols"])
    np.testing.assert_array_equal(t["n"][:], TABLE["n"])
    assert list(t.cols) == t.names and "date" in t.cols and len(t.cols) == 3
    rows = list(t)
    assert rows[4].date == 4.0 and tuple(rows[7]) == tuple(TABLE[7])
    with pytest.raises(KeyError):
        t.cols["nope"]
    with pytest.raises(IndexError):
        t[21]


def test_table_append_forms(tmp_path):
    path = str(tmp_path / "t")
    bcolz.ctable(TABLE[:5], rootdir=path, chunklen=CHUNK)
    t = bcolz.open(path, mode="a")
    t.append(TABLE[5:9])                                       # structured rows
    t.append(TABLE[9])                                         # one record
    t.append((10.0, TABLE["stock_symbols"][10], 10))           # one row as a tuple
    t.append([TABLE[n][11:15] for n in TABLE.dtype.names])     # columns
    t.append(TABLE[15:][["n", "date", "stock_symbols"]].astype(  # records in another field order
        [("n", "i8"), ("date", "f8"), ("stock_symbols", "<U12")]))
    t.flush()
    np.testing.assert_array_equal(bcolz.open(path, mode="r")[:], TABLE)


@pytest.mark.parametrize("other", ["in memory", "on disk", "same table"])
def test_table_takes_another_table(tmp_path, other):
    path = str(tmp_path / "t")
    t = bcolz.ctable(TABLE[:3], rootdir=path, chunklen=CHUNK)
    if other == "same table":
        src, want = t, np.concatenate([TABLE[:3], TABLE[:3]])
    else:
        # Columns in another order: they go by name.
        cols = [TABLE[n][3:] for n in ("n", "date", "stock_symbols")]
        rootdir = str(tmp_path / "u") if other == "on disk" else None
        src = bcolz.ctable(cols, names=["n", "date", "stock_symbols"], rootdir=rootdir, chunklen=2)
        want = TABLE
    t.append(src)
    t.flush()
    np.testing.assert_array_equal(bcolz.open(path, mode="r")[:], want)
    with pytest.raises(ValueError):
        t.append(bcolz.ctable([np.zeros(2)], names=["date"]))
    assert len(bcolz.open(path, mode="r")) == len(want)


def test_attrs_persist(tmp_path):
    path = str(tmp_path / "s")
    s = bcolz.carray([1.0, 2.0], rootdir=path)
    s.attrs["note"] = "bars"
    s.attrs["n"] = 3
    del s.attrs["n"]
    s.attrs["名"] = "值"
    assert json.loads(open(os.path.join(path, "__attrs__")).read()) == {"note": "bars", "名": "值"}
    assert open(os.path.join(path, "__attrs__"), "rb").read().isascii()
    again = bcolz.open(path, mode="r").attrs
    assert again.getall() == {"note": "bars", "名": "值"} and again["note"] == "bars" and len(again) == 2
    t = bcolz.ctable(TABLE[:2], rootdir=str(tmp_path / "t"))
    t.attrs["source"] = "here"
    assert bcolz.open(str(tmp_path / "t"), mode="r").attrs.getall() == {"source": "here"}


def test_written_files_follow_the_format(tmp_path):
    path = str(tmp_path / "s")
    data = np.array(["a", "bcd", "ef"] * 4, dtype="<U3")
    bcolz.carray(data, rootdir=path, chunklen=5, cparams=bcolz.cparams(clevel=9, shuffle=0, cname="zlib"))
    storage = open(os.path.join(path, "meta", "storage")).read()
    assert storage.endswith("}\n")
    assert list(json.loads(storage)) == ["dtype", "cparams", "chunklen", "expectedlen", "dflt"]
    assert json.loads(storage) == {"dtype": "<U3", "chunklen": 5, "expectedlen": 12, "dflt": "",
                                   "cparams": {"clevel": 9, "shuffle": 0, "cname": "zlib", "quantize": 0}}
    sizes = json.loads(open(os.path.join(path, "meta", "sizes")).read())
    assert sizes["shape"] == [12] and sizes["nbytes"] == 12 * 12
    assert open(os.path.join(path, "__attrs__")).read() == "{}\n"
    for k, rows in [(0, 5), (1, 5), (2, 2)]:
        raw = open(os.path.join(path, "data", "__%d.blp" % k), "rb").read()
        assert raw[:8] == b"blpk\x01\x00\x00\x00" and struct.unpack("<q", raw[8:16]) == (1,)
        version, _, flags, typesize, nbytes, _, ctbytes = struct.unpack("<BBBBIII", raw[16:32])
        assert typesize == 4 and nbytes == rows * 12 and ctbytes == len(raw) - 16
        assert flags >> 5 == 3  # zlib
    t = bcolz.ctable([np.arange(3.0), np.array([b"x", b"yy", b"z"])], names=["a", "b"], rootdir=str(tmp_path / "t"))
    assert open(os.path.join(t.rootdir, "__rootdirs__")).read() == '{"names": ["a", "b"]}\n'
    raw = open(os.path.join(t.rootdir, "b", "data", "__0.blp"), "rb").read()
    assert raw[19] == 1  # byte strings compress with element size 1


def test_defaults_and_cparams(tmp_path):
    s = bcolz.carray(np.arange(300, dtype="float64"), rootdir=str(tmp_path / "s"))
    assert s.cparams == bcolz.cparams() and (s.cparams.clevel, s.cparams.shuffle, s.cparams.cname) == (5, 1, "lz4")
    assert s.chunklen * 8 == 64 * 1024 and s.mode == "a" and s.rootdir == str(tmp_path / "s")
    big = bcolz.carray(np.zeros((200_000, 10)))
    assert 1000 <= big.chunklen <= 4 * 1024 * 1024 // 80
    assert bcolz.carray([1], cparams={"cname": "zstd", "clevel": 1}).cparams.cname == "zstd"


def mixed_table(n):
    """Columns of every element width a record scatters, a 2-D one among them."""
    i = np.arange(n)
    return {
        "f8": i * 1.5,
        "i4": (i * 7 - 3).astype("int32"),
        "flag": i % 3 == 0,
        "u2": (i % 60000).astype("uint16"),
        "date": np.datetime64("2020-01-02", "ns") + i * np.timedelta64(60, "s"),
        "code": np.array(["c%d" % (k % 997) for k in range(n)], dtype="<U5"),
        "raw": np.array([b"%d" % (k % 1000) for k in range(n)], dtype="|S3"),
        "c16": i + 1j * (i % 7),
        "f4x3": np.arange(n * 3, dtype="float32").reshape(n, 3),
    }


@pytest.mark.parametrize("where", ["disk, one chunk length", "disk, default chunk lengths", "memory"])
def test_table_read_into_records_equals_its_columns(tmp_path, where):
    # Long enough to be read on several threads; no column ends on a chunk edge.
    n = 70_003
    cols = mixed_table(n)
    path = None if where == "memory" else str(tmp_path / "t")
    chunklen = None if where == "disk, default chunk lengths" else 999
    t = bcolz.ctable(list(cols.values()), names=list(cols), rootdir=path, chunklen=chunklen)
    if path:
        t.flush()
        t = bcolz.open(path, mode="r")
    # Default lengths differ by element width: chunks of some columns then
    # straddle the blocks of rows the others are read in.
    lengths = sorted({t.cols[name].chunklen for name in cols})
    assert (len(lengths) > 1 and lengths[-1] % lengths[0]) if chunklen is None else lengths == [999]

    def columnwise(start, stop):
        out = np.empty(stop - start, dtype=t.dtype)
        for name in cols:
            out[name] = t.cols[name][start:stop]
        return out

    for start, stop in [(0, n), (1, n - 1), (998, 1000), (999, 1998), (5, 6), (0, 2), (n - 4, n),
                        (70_000, n), (12_345, 60_001), (7, 7)]:
        got = t[start:stop]
        assert got.dtype == t.dtype and len(got) == stop - start
        np.testing.assert_array_equal(got, columnwise(start, stop), err_msg=str((start, stop)))
        for name in cols:
            np.testing.assert_array_equal(got[name], cols[name][start:stop])
    # Again once chunks are held in the store's and the process's caches.
    t.cols["f8"][5_000:9_000]
    np.testing.assert_array_equal(t[:], columnwise(0, n))


def test_table_records_include_a_writers_unflushed_rows(tmp_path):
    cols = mixed_table(3_000)
    path = str(tmp_path / "t")
    bcolz.ctable([c[:2_500] for c in cols.values()], names=list(cols), rootdir=path, chunklen=256).flush()
    t = bcolz.open(path, mode="a")
    t.append([c[2_500:] for c in cols.values()])
    got = t[100:]
    for name in cols:
        np.testing.assert_array_equal(got[name], cols[name][100:])
