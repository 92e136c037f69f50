"""Column-store timings on a 600,000 x 10 float64 store. Prints figures; never fails on time.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/bench_bcolz.py
"""
import os
import shutil
import tempfile
import time

import numpy as np

import bcolz

ROWS, COLS = 600_000, 10


def per_call(fn, repeat):
    fn()  # warm the page cache
    t0 = time.perf_counter()
    for _ in range(repeat):
        fn()
    return (time.perf_counter() - t0) / repeat


def main():
    root = tempfile.mkdtemp(prefix="bench-bcolz-")
    try:
        path = os.path.join(root, "bars")
        data = np.cumsum(np.random.default_rng(7).normal(size=(ROWS, COLS)), axis=0)
        data[:, 0] = np.arange(ROWS) * 60e9 + 1.5e18
        t0 = time.perf_counter()
        bcolz.carray(data, rootdir=path).flush()
        made = time.perf_counter() - t0
        store = bcolz.open(path, mode="r")
        print("store: %d x %d float64, chunklen %d, %.1f MB -> %.1f MB on disk, created in %.3f s"
              % (ROWS, COLS, store.chunklen, data.nbytes / 1e6, store.cbytes / 1e6, made))

        tail = per_call(lambda: bcolz.open(path, mode="r")[-240:], 200)
        print("(a) open + last 240 rows:     %9.1f us/call" % (tail * 1e6))

        whole = per_call(lambda: bcolz.open(path, mode="r")[:], 10)
        print("(b) open + whole store:       %9.1f ms/call  %8.1f MB/s" % (whole * 1e3, data.nbytes / whole / 1e6))

        row = data[-1:].copy()

        def append_one():
            s = bcolz.open(path, mode="a")
            s.append(row)
            s.flush()

        app = per_call(append_one, 100)
        print("(c) open 'a' + append + flush: %9.1f us/call" % (app * 1e6))

        s = bcolz.open(path, mode="r")
        keys = np.random.default_rng(3).uniform(data[0, 0], data[ROWS - 1, 0], 50)
        reads = 0
        t0 = time.perf_counter()
        while reads < 1000:
            for key in keys:
                lo, hi = 0, ROWS
                while lo < hi and reads < 1000:
                    mid = (lo + hi) // 2
                    reads += 1
                    if s[mid, 0] <= key:
                        lo = mid + 1
                    else:
                        hi = mid
        point = (time.perf_counter() - t0) / reads
        print("(d) point read store[i, 0]:   %9.1f us/call (%d reads of bisections)" % (point * 1e6, reads))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
