"""Column-store timings on a 600,000 x 10 float64 store, in two layouts:

  original  the original library's defaults: chunks of 6,553 rows (512 KiB),
            each compressed as one Blosc block (what users' data looks like);
  ours      this library's own default chunk length.

Workloads: (a) open + last 240 rows, (b) open + whole store, (c) open "a" +
append one row + flush, (d) 1,000 point reads store[i, 0] at a bisection's
positions, (e) 1,000 key searches store.searchsorted(key) on one open store,
(f) a fresh open + one key search per call, (g) a 10-column table of the same
data read whole into records. Each runs beside the numpy peer a
user would pick instead: the same data saved as .npy files (the whole array,
and the key column on its own) read with np.load(mmap_mode="r") and
np.searchsorted, or an in-memory array; the answers are checked to agree
first, and "x" is the peer's time over ours; (g)'s peer is the same open
reading the table's columns as arrays. (a) and (f) also run with the
process-wide open cache switched off (bcolz.drop_cache(limit=0)): every open
then learns its store afresh, as before the cache; (g) runs with it off. Times are medians of 5
runs, per call. It prints figures and never fails on time.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/bench_bcolz.py [--keep DIR]
(--keep reuses the stores in DIR, so two builds can be timed on the same files.)
"""
import argparse
import os
import shutil
import struct
import tempfile
import time

import numpy as np

import bcolz
from store_cache import CacheOff

ROWS, COLS = 600_000, 10
ORIGINAL_CHUNKLEN = 6553
RUNS = 5


def make_data():
    data = np.cumsum(np.random.default_rng(7).normal(size=(ROWS, COLS)), axis=0)
    data[:, 0] = np.arange(ROWS) * 60e9 + 1.5e18  # ascending keys, as bars have
    return data


def median_per_call(fn, calls, runs=RUNS):
    fn()  # warm the page cache
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        times.append((time.perf_counter() - t0) / calls)
    return sorted(times)[len(times) // 2]


def paired_per_call(ours, peer, calls, runs=RUNS):
    """Medians per call of the two, their runs alternating so that a change
    of the machine's load falls on both alike."""
    ours(), peer()
    times = ([], [])
    for _ in range(runs):
        for j, fn in enumerate((ours, peer)):
            t0 = time.perf_counter()
            for _ in range(calls):
                fn()
            times[j].append((time.perf_counter() - t0) / calls)
    return tuple(sorted(t)[len(t) // 2] for t in times)


def bisection_positions(keys, column, count):
    """The rows a bisection of `column` reads while looking up `keys`."""
    out = []
    while len(out) < count:
        for key in keys:
            lo, hi = 0, len(column)
            while lo < hi and len(out) < count:
                mid = (lo + hi) // 2
                out.append(mid)
                if column[mid] <= key:
                    lo = mid + 1
                else:
                    hi = mid
    return out


def block_layout(path):
    with open(os.path.join(path, "data", "__0.blp"), "rb") as f:
        nbytes, blocksize = struct.unpack("<II", f.read(28)[20:28])
    return nbytes, blocksize


def prepare(root, data):
    stores = {}
    for layout, chunklen in (("original", ORIGINAL_CHUNKLEN), ("ours", None)):
        path = os.path.join(root, layout)
        if not os.path.isdir(path):
            bcolz.carray(data, rootdir=path, chunklen=chunklen).flush()
        stores[layout] = path
    npy = os.path.join(root, "peer.npy")
    if not os.path.exists(npy):
        np.save(npy, data)
    keys_npy = os.path.join(root, "peer-keys.npy")
    if not os.path.exists(keys_npy):
        np.save(keys_npy, np.ascontiguousarray(data[:, 0]))
    return stores, npy, keys_npy


def bench_layout(layout, path, npy, keys_npy, data, scratch):
    store = bcolz.open(path, mode="r")
    assert store.shape == data.shape
    nbytes, blocksize = block_layout(path)
    print("\n[%s] chunklen %d, Blosc blocks of %d bytes in chunks of %d bytes, %.1f MB on disk"
          % (layout, store.chunklen, blocksize, nbytes, store.cbytes / 1e6))
    print("%-40s %12s %12s %9s" % ("workload", "bcolz", "numpy peer", "x"))
    headlines = []

    def row(label, ours, peer, headline=None):
        print("%-40s %10.1f us %10.1f us %8.2fx" % (label, ours * 1e6, peer * 1e6, peer / ours))
        if headline:
            headlines.append("headline: %s (%s layout) | ours %.1f us | %s %.1f us | x%.2f"
                             % (headline[0], layout, ours * 1e6, headline[1], peer * 1e6, peer / ours))

    def tail_peer():
        return np.array(np.load(npy, mmap_mode="r")[-240:])

    # (a) open + tail
    np.testing.assert_array_equal(bcolz.open(path, mode="r")[-240:], tail_peer())
    with CacheOff():
        np.testing.assert_array_equal(bcolz.open(path, mode="r")[-240:], tail_peer())
        off = median_per_call(lambda: bcolz.open(path, mode="r")[-240:], 200)
    ours, peer = paired_per_call(lambda: bcolz.open(path, mode="r")[-240:], tail_peer, 200)
    row("(a) open + last 240 rows", ours, peer,
        ("open + last 240 rows of 600,000 x 10", "numpy np.load(mmap_mode='r')[-240:]"))
    row("    the same, open cache off", off, peer)

    # (b) open + whole store
    np.testing.assert_array_equal(bcolz.open(path, mode="r")[:], data)
    row("(b) open + whole store",
        median_per_call(lambda: bcolz.open(path, mode="r")[:], 5),
        median_per_call(lambda: np.load(npy), 5))

    # (c) open "a" + append one row + flush, on a copy; the peer appends the
    # row's bytes to a flat file.
    copy = os.path.join(scratch, layout + "-append")
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(path, copy)
    flat = os.path.join(scratch, layout + "-append.bin")
    with open(flat, "wb") as f:
        f.write(data.tobytes())
    one = data[-1:] + 1.0

    def append_store():
        s = bcolz.open(copy, mode="a")
        s.append(one)
        s.flush()

    def append_flat():
        with open(flat, "ab") as f:
            f.write(one.tobytes())

    ours, peer = median_per_call(append_store, 40), median_per_call(append_flat, 40)
    s = bcolz.open(copy, mode="r")
    tail = np.fromfile(flat, dtype="float64")[-COLS:]
    np.testing.assert_array_equal(s[len(s) - 1], tail)
    np.testing.assert_array_equal(s[: ROWS], data)
    row("(c) open 'a' + append 1 row + flush", ours, peer)

    # (d) point reads at a bisection's positions, on a freshly opened store each run
    keys = np.random.default_rng(3).uniform(data[0, 0], data[-1, 0], 1000)
    positions = bisection_positions(keys, data[:, 0], 1000)
    got = [bcolz.open(path, mode="r")[i, 0] for i in positions[:100]]
    assert got == [data[i, 0] for i in positions[:100]]

    def point_reads(reader):
        def run():
            s = reader()
            for i in positions:
                s[i, 0]
        return run

    row("(d) point read store[i, 0]",
        median_per_call(point_reads(lambda: bcolz.open(path, mode="r")), 1) / len(positions),
        median_per_call(point_reads(lambda: data), 1) / len(positions))

    # (e) key searches on a freshly opened store each run
    col = data[:, 0]
    s = bcolz.open(path, mode="r")
    for side in ("left", "right"):
        assert [s.searchsorted(k, side) for k in keys[:200]] == list(np.searchsorted(col, keys[:200], side))
    exact = col[np.random.default_rng(4).integers(0, ROWS, 1000)]
    assert [s.searchsorted(k) for k in exact] == list(np.searchsorted(col, exact))

    def searches(reader, search):
        def run():
            s = reader()
            for k in keys:
                search(s, k)
        return run

    row("(e) key search, one open store",
        median_per_call(searches(lambda: bcolz.open(path, mode="r"), lambda s, k: s.searchsorted(k)), 1) / len(keys),
        median_per_call(searches(lambda: col, lambda c, k: np.searchsorted(c, k)), 1) / len(keys))

    # (f) a fresh open for every key search, as a reader call makes it
    def fresh_searches(open_and_search):
        def run():
            for k in keys:
                open_and_search(k)
        return run

    def ours_search(k):
        return bcolz.open(path, mode="r").searchsorted(k)

    def peer_search(k):
        return int(np.searchsorted(np.load(keys_npy, mmap_mode="r"), k))

    assert [ours_search(k) for k in keys] == [peer_search(k) for k in keys]
    with CacheOff():
        assert [ours_search(k) for k in keys[:50]] == [peer_search(k) for k in keys[:50]]
        off, off_peer = (t / len(keys) for t in
                         paired_per_call(fresh_searches(ours_search), fresh_searches(peer_search), 1))
        decompressions = []
        for k in keys[:200]:
            s = bcolz.open(path, mode="r")
            s.searchsorted(k)
            decompressions.append(s.cache_info["decompressions"])
    ours, peer = (t / len(keys) for t in paired_per_call(fresh_searches(ours_search), fresh_searches(peer_search), 1))
    row("(f) fresh open + key search", ours, peer,
        ("fresh open + key search, 600,000 rows", "numpy np.load(keys, mmap_mode='r') + searchsorted"))
    row("    the same, open cache off", off, off_peer,
        ("first key search of a store (open cache off), 600,000 rows",
         "numpy np.load(keys, mmap_mode='r') + searchsorted"))
    print("    chunks decompressed per cold search: %.2f on average, at most %d"
          % (np.mean(decompressions), max(decompressions)))
    info = bcolz.cache_info()
    print("open cache: %d stores, %d pieces, %.1f MB of %.1f MB" % (info["stores"], info["pieces"],
                                                                   info["bytes"] / 1e6, info["limit"] / 1e6))
    return headlines


def bench_table(root, data):
    """(g) a fresh open + the whole table read into records, against the same
    open + its columns read as arrays, with the open cache off."""
    path = os.path.join(root, "table")
    names = ["c%d" % j for j in range(COLS)]
    if not os.path.isdir(path):
        bcolz.ctable([data[:, j] for j in range(COLS)], names=names, rootdir=path).flush()

    def records():
        return bcolz.open(path, mode="r")[:]

    def columns():
        t = bcolz.open(path, mode="r")
        return [t.cols[n][:] for n in names]

    with CacheOff():
        got, peer_cols = records(), columns()
        for j, n in enumerate(names):
            np.testing.assert_array_equal(got[n], data[:, j])
            np.testing.assert_array_equal(peer_cols[j], data[:, j])
        ours, peer = paired_per_call(records, columns, 1, runs=9)
    chunklen = bcolz.open(path, mode="r").cols[names[0]].chunklen
    print("\n[table] %d columns, chunklen %d, open cache off" % (COLS, chunklen))
    print("%-40s %10.1f ms %10.1f ms %8.2fx" % ("(g) open + table[:] into records", ours * 1e3, peer * 1e3, peer / ours))
    return ["headline: open + table[:] into records, 600,000 x 10 (open cache off) | ours %.1f ms "
            "| the same columns read as arrays %.1f ms | x%.2f" % (ours * 1e3, peer * 1e3, peer / ours)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keep", help="reuse (or make) the stores in this folder")
    args = parser.parse_args()
    root = args.keep or tempfile.mkdtemp(prefix="bench-bcolz-")
    os.makedirs(root, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="bench-bcolz-scratch-")
    try:
        data = make_data()
        stores, npy, keys_npy = prepare(root, data)
        time.sleep(2.1)  # past the open cache's settle margin (2 s): it keeps what it reads
        print("%d x %d float64 (%.1f MB); x = the numpy peer's time / ours" % (ROWS, COLS, data.nbytes / 1e6))
        headlines = []
        for layout, path in stores.items():
            found = bench_layout(layout, path, npy, keys_npy, data, scratch)
            if layout == "original":
                headlines += found
        headlines += bench_table(root, data)
        print()
        for line in headlines:
            print(line)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
