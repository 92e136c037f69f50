"""Chunks of large Blosc blocks (the original library's layout) are
decompressed once per open store and kept for the reads that follow, within a
bounded budget; chunks of small blocks are still read block by block. Nothing
kept outlives an append. Chunks are written with Blosc's own block size."""
import os
import struct

import numpy as np
import pytest

import bcolz
from store_fixtures import EARLY_STORES, FIXTURES, small_blocks_2d


def bars(rows, cols=10):
    data = np.arange(rows * cols, dtype="float64").reshape(rows, cols) % 977 + 0.5
    data[:, 0] = np.arange(rows) // 2 * 60.0  # ascending keys, each twice
    return data


def blocks(path, k):
    with open(os.path.join(path, "data", "__%d.blp" % k), "rb") as f:
        return struct.unpack("<II", f.read(28)[20:28])  # nbytes, blocksize


def layout(kind, tmp_path):
    """A store opened for reading and what it holds."""
    if kind == "one block per chunk":
        path = str(tmp_path / "big")
        bcolz.carray(bars(10 * 1000 + 123), rootdir=path, chunklen=1000)
        assert blocks(path, 0) == (80000, 80000)
    elif kind == "original library (daily_2d)":
        path = os.path.join(FIXTURES, "daily_2d")
    else:
        path = os.path.join(EARLY_STORES, "small_blocks_2d")
        assert blocks(path, 0) == (131072, 65536)
    store = bcolz.open(path, mode="r")
    return store, store[:] if kind != "small blocks (first release)" else small_blocks_2d()


LAYOUTS = ["one block per chunk", "original library (daily_2d)", "small blocks (first release)"]


@pytest.mark.parametrize("kind", LAYOUTS)
def test_reads_across_chunk_edges_and_the_leftover_match_numpy(tmp_path, kind):
    store, want = layout(kind, tmp_path)
    n, c = len(want), store.chunklen
    rng = np.random.default_rng(11)
    rows = np.r_[0, c - 1, c, 2 * c - 1, n - (n % c) - 1, n - (n % c), n - 1, rng.integers(0, n, 200)]
    for i in rng.permutation(rows):
        j = int(i) % want.shape[1]
        assert store[i, j] == want[i, j] and store[i, 0] == want[i, 0]
        np.testing.assert_array_equal(store[i], want[i])
        np.testing.assert_array_equal(store[i - 3:i + 4], want[max(i - 3, 0):i + 4] if i >= 3 else want[0:0])
        np.testing.assert_array_equal(store[i:i + 5, j], want[i:i + 5, j])
    np.testing.assert_array_equal(store[-240:], want[-240:])
    info = store.cache_info
    if kind == "small blocks (first release)":
        # Point reads and short windows decompressed single blocks; nothing was kept.
        assert info["chunks"] == 0 and info["columns"] == 0
    else:
        assert info["chunks"] > 0 and info["columns"] > 0
        # A point read served from memory decompresses nothing more.
        before = store.cache_info["decompressions"]
        for i in rows[:7]:
            store[i, 0]
        assert store.cache_info["decompressions"] == before
    np.testing.assert_array_equal(store[list(rows)], want[rows])


def test_search_decompresses_only_the_chunk_that_holds_the_answer(tmp_path):
    path = str(tmp_path / "s")
    data = bars(40 * 1000 + 10)
    bcolz.carray(data, rootdir=path, chunklen=1000)
    store = bcolz.open(path, mode="r")
    keys = data[:, 0]
    store.searchsorted(keys[20_500])
    assert store.cache_info["decompressions"] <= 6 + 2  # log2(41 chunks) last keys, then the chunk
    for k in keys[::500]:  # learn every chunk's first and last keys
        store.searchsorted(k)
    store.free_cachemem()
    assert store.cache_info["chunks"] == store.cache_info["columns"] == 0
    for i in (1500, 17_003, 33_990, 5_010):
        before = store.cache_info["decompressions"]
        assert store.searchsorted(keys[i] + 1.0) == np.searchsorted(keys, keys[i] + 1.0)
        assert store.cache_info["decompressions"] - before == 1
        assert store.searchsorted(keys[i] + 1.0, "right") == np.searchsorted(keys, keys[i] + 1.0, "right")
        assert store.cache_info["decompressions"] - before == 1  # the same chunk again: kept
    # An answer on a chunk edge needs only the keys already known.
    before = store.cache_info["decompressions"]
    assert store.searchsorted(keys[7000]) == 7000
    assert store.cache_info["decompressions"] == before


def test_memory_stays_bounded_on_a_long_random_read_loop(tmp_path):
    # 48 chunks of one 512 KiB block each: 25 MB, more than the cache may hold.
    path = str(tmp_path / "s")
    data = bars(48 * 6553 + 100)
    bcolz.carray(data, rootdir=path, chunklen=6553)
    store = bcolz.open(path, mode="r")
    limit = store.cache_info["limit"]
    assert limit < data.nbytes
    rng = np.random.default_rng(5)
    seen_chunks, seen_columns = 0, 0
    for step in range(1500):
        i = int(rng.integers(0, len(data)))
        op = step % 5
        if op == 0:
            j = int(rng.integers(0, 10))
            assert store[i, j] == data[i, j]
        elif op == 1:
            np.testing.assert_array_equal(store[i], data[i])
        elif op == 2:
            np.testing.assert_array_equal(store[i:i + 50, 3], data[i:i + 50, 3])
        elif op == 3:
            assert store.searchsorted(data[i, 0]) == np.searchsorted(data[:, 0], data[i, 0])
        else:
            assert store[i, 0] == data[i, 0]
        info = store.cache_info
        assert info["chunk_bytes"] + info["column_bytes"] <= limit
        seen_chunks = max(seen_chunks, info["chunks"])
        seen_columns = max(seen_columns, info["columns"])
    # The loop filled the cache and went on past it.
    assert store.cache_info["decompressions"] > 2 * 48 and seen_chunks > 1 and seen_columns > 1
    store.free_cachemem()
    info = store.cache_info
    assert info["chunks"] == info["columns"] == info["chunk_bytes"] == info["column_bytes"] == 0


def grow(store, data, rows):
    store.append(rows)
    return np.concatenate([data, rows])


@pytest.mark.parametrize("where", ["on disk, one block per chunk", "on disk, small blocks", "in memory"])
def test_no_stale_rows_after_an_append(tmp_path, fixture_copy, where):
    if where == "on disk, small blocks":
        path = fixture_copy("small_blocks_2d")
        store, data = bcolz.open(path, mode="a"), small_blocks_2d()
    else:
        data = bars(5 * 1000 + 400).astype("int64")
        path = None if where == "in memory" else str(tmp_path / "s")
        store = bcolz.carray(data, rootdir=path, chunklen=1000)
        if path:
            store = bcolz.open(path, mode="a")
    c, base = store.chunklen, data[-1, 0]

    def check():
        n = len(data)
        assert len(store) == n
        for i in (n - 1, n - 2, n - 1 - n % c, n - n % c - 1, (n // c - 1) * c):
            assert store[i, 0] == data[i, 0] and store[i, 1] == data[i, 1]
            np.testing.assert_array_equal(store[i], data[i])
        np.testing.assert_array_equal(store[-(c + 7):], data[-(c + 7):])
        for key in (data[-1, 0], data[-1, 0] + 1, data[-c, 0], base + 1):
            for side in ("left", "right"):
                assert store.searchsorted(key, side) == np.searchsorted(data[:, 0], key, side)

    check()  # fills the caches, the leftover and the chunk keys
    new = np.tile(data[-1:], (3, 1))
    new[:, 0] = base + np.arange(1, 4)
    data = grow(store, data, new)  # stays in the leftover
    assert store.cache_info["chunks"] == store.cache_info["columns"] == 0
    check()
    more = np.tile(data[-1:], (2 * c + 5, 1))
    more[:, 0] = data[-1, 0] + 1 + np.arange(len(more)) // 3
    more[:, 1] = np.arange(len(more))
    data = grow(store, data, more)  # fills the leftover and makes new full chunks
    check()
    np.testing.assert_array_equal(store[:], data)
    if path:
        store.flush()
        again = bcolz.open(path, mode="r")
        np.testing.assert_array_equal(again[:], data)
        assert again.searchsorted(data[-1, 0], "right") == len(data)


@pytest.mark.parametrize("rows, cols, dtype, chunklen, cparams, blocksize", [
    # The original's defaults: a chunk is one block.
    (3 * 6553 + 5, 10, "float64", 6553, dict(), 6553 * 80),
    # A zstd store begun here and continued by the original: its chunks use
    # 32 KiB blocks, so ours must too.
    (4 * 1024 + 1, 5, "int64", 1024, dict(cname="zstd", clevel=1, shuffle=1), 32768),
])
def test_chunks_use_the_block_size_blosc_chooses(tmp_path, rows, cols, dtype, chunklen, cparams, blocksize):
    path = str(tmp_path / "s")
    data = np.arange(rows * cols).reshape(rows, cols).astype(dtype)
    bcolz.carray(data, rootdir=path, chunklen=chunklen, cparams=bcolz.cparams(**cparams))
    for k in range(rows // chunklen):
        assert blocks(path, k) == (chunklen * cols * np.dtype(dtype).itemsize, blocksize)
    np.testing.assert_array_equal(bcolz.open(path, mode="r")[:], data)


def test_a_store_of_the_original_continued_here_keeps_its_block_layout(fixture_copy):
    path = fixture_copy("daily_2d")
    store = bcolz.open(path, mode="a")
    store.append(np.full((2 * 1000, 17), 3.25))
    store.flush()
    for k in range(7):
        nbytes, blocksize = blocks(path, k)
        assert blocksize == nbytes == 136000
