"""Store readers against plain Python over numpy.searchsorted. Prints figures; never fails on time.

On a 600,000-row minute store (single layout, keys in column 0) and a
table-layout reference store: `get_bar` and `history_bars(length=240)` at
spread dates through the readers, and the same calls written plainly: open
the store under its shared lock, read the whole key column, numpy.searchsorted,
cut the rows. The readers' search reads only the chunks it needs.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/bench_readers.py
"""
import os
import shutil
import tempfile
import time

import numpy as np

import bcolz
from quillon.mod.orvet.data.aux_column_store import AuxColumnStore
from quillon.mod.orvet.data.bar_column_store import BarColumnStore
from quillon.mod.orvet.utils import ovbcolz
from quillon.mod.orvet.utils.filelock import FileLock

MINUTE_ROWS, TABLE_ROWS = 600_000, 20_000
CALLS, PEER_CALLS = 1000, 100  # the peer reads every key per call: fewer calls, same per-call figure
LENGTH = 240
SYMBOL = "600000.SH"
MINUTE_NS, DAY_NS = 60 * 10**9, 86_400 * 10**9


# ---------------------------------------------------------------- the plain Python peer

def plain_open(bz, symbol):
    path = os.path.join(bz.path, symbol)
    with FileLock(path + ".lock", share=True):
        return bcolz.open(path, "r")


def plain_keys(bz, store):
    return store[:, 0] if bz.single else store.cols[bz.index][:]


def plain_get_bar(bz, symbol, dt):
    store = plain_open(bz, symbol)
    p = int(np.searchsorted(plain_keys(bz, store), dt, side="right")) - 1
    row = store[max(p, 0)] if bz.single else (store[p] if p >= 0 else [])
    return dict(zip(bz.fields, row))


def plain_history(bz, symbol, fields, length, end):
    store = plain_open(bz, symbol)
    p = int(np.searchsorted(plain_keys(bz, store), end, side="right")) - 1
    rows = store[max(p - length + 1, 0):p + 1]
    if bz.single:
        return {f: rows[:, bz.fields.index(f)] for f in fields}
    return {f: rows[f] for f in fields}


# ---------------------------------------------------------------- timing

def rate(fn, args):
    fn(*args[0])  # warm the page cache
    t0 = time.perf_counter()
    out = [fn(*a) for a in args]
    return len(args) / (time.perf_counter() - t0), out


def same(a, b):
    if a.keys() != b.keys():
        return False
    return all(np.array_equal(np.asarray(a[k]), np.asarray(b[k])) for k in a)


def compare(label, ours, peer, calls):
    ours_rate, ours_out = rate(ours, calls)
    peer_rate, peer_out = rate(peer, calls[:PEER_CALLS])
    agree = all(same(x, y) for x, y in zip(ours_out, peer_out))
    print("%-38s %9.0f calls/s   plain %7.0f calls/s   x%6.1f   %s"
          % (label, ours_rate, peer_rate, ours_rate / peer_rate, "agree" if agree else "DIFFER"))
    if not agree:
        raise SystemExit("the readers and the plain form disagree")


def main():
    root = tempfile.mkdtemp(prefix="bench-readers-")
    ovbcolz.OvBcolz.CACHE_PATH = root
    try:
        rng = np.random.default_rng(11)
        minute = ovbcolz.OvBcolz("minute")
        bars = np.cumsum(rng.normal(size=(MINUTE_ROWS, len(minute.fields))), axis=0)
        bars[:, 0] = 1.5e18 + np.arange(MINUTE_ROWS) * float(MINUTE_NS)
        minute.create(SYMBOL, bars).flush()

        industry = ovbcolz.OvBcolz("symbol_industry")
        table = np.zeros(TABLE_ROWS, dtype=industry.dtype)
        table["date"] = 1.0e18 + np.arange(TABLE_ROWS) * float(DAY_NS)
        for j, name in enumerate(industry.fields[1:]):
            table[name] = ["I%02d-%05d" % (j, i % 997) for i in range(TABLE_ROWS)]
        industry.create(SYMBOL, table).flush()
        print("minute store %d x %d float64 (%.1f MB on disk); table %d rows x %d columns"
              % (MINUTE_ROWS, len(minute.fields), bcolz.open(minute.shm_path(SYMBOL)).cbytes / 1e6,
                 TABLE_ROWS, len(industry.fields)))

        def spread(keys):
            # Dates across the store, between rows, plus a few before the first and after the last.
            picks = rng.uniform(keys[0], keys[-1], CALLS) + 0.5
            picks[:5] = keys[0] - 1.0
            picks[5:10] = keys[-1] + 1.0
            rng.shuffle(picks)
            return picks

        bar_reader = BarColumnStore("minute")
        minute_aux = AuxColumnStore("minute")
        table_aux = AuxColumnStore("symbol_industry")
        mkeys, tkeys = spread(bars[:, 0]), spread(table["date"])
        mfields, tfields = ["close", "volume"], ["industryid1", "gi_industryid4"]

        compare("minute: BarColumnStore.get_bar", bar_reader.get_bar,
                lambda s, k: plain_get_bar(minute, s, k), [(SYMBOL, k) for k in mkeys])
        compare("minute: history_bars(length=240)", minute_aux.history_bars,
                lambda s, f, n, k: plain_history(minute, s, f, n, k),
                [(SYMBOL, mfields, LENGTH, k) for k in mkeys])
        compare("table: AuxColumnStore.get_bar", table_aux.get_bar,
                lambda s, k: plain_get_bar(industry, s, k), [(SYMBOL, k) for k in tkeys])
        compare("table: history_bars(length=240)", table_aux.history_bars,
                lambda s, f, n, k: plain_history(industry, s, f, n, k),
                [(SYMBOL, tfields, LENGTH, k) for k in tkeys])
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
