"""Store readers against the same calls written as plain Python. Prints figures; never fails on time.

A 600,000 x 10 float64 minute store (single layout, keys in column 0) and a
16-column reference table of 4,300 rows (table layout), each in two layouts:

  original  the original library's defaults: chunks of 6,553 rows, each one
            large Blosc block (the table's columns are then all leftover);
  ours      this library's own default chunk length.

Every reader call opens its store afresh under the store's shared lock, as
the readers must. Calls: `get_bar` and `history_bars(length=240)` at 1,000
spread dates (including some before the first and after the last row). The
peer is the plain Python a user would write instead: open the store under its
shared lock, read the whole key column, numpy.searchsorted, cut the rows; its
answers are checked equal to the readers' before timing. x = the peer's time
over ours. The readers also run with the process-wide open cache switched off
(bcolz.drop_cache(limit=0)), where every open learns its store afresh, as
before the cache: "cache off" below.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/bench_readers.py
"""
import os
import shutil
import tempfile
import time

import numpy as np

import bcolz
from store_cache import CacheOff
from quillon.mod.orvet.data.aux_column_store import AuxColumnStore
from quillon.mod.orvet.data.bar_column_store import BarColumnStore
from quillon.mod.orvet.utils import ovbcolz
from quillon.mod.orvet.utils.filelock import FileLock

MINUTE_ROWS, TABLE_ROWS = 600_000, 4_300
CALLS, PEER_CALLS, OFF_CALLS = 1000, 100, 100
LENGTH = 240
ORIGINAL_CHUNKLEN = 6553
SYMBOLS = {"original": "600000.SH", "ours": "600001.SH"}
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

def per_call(fn, args):
    for a in args[:20]:
        fn(*a)  # warm the page cache and the open cache
    t0 = time.perf_counter()
    out = [fn(*a) for a in args]
    return (time.perf_counter() - t0) / len(args), out


def interleaved(ours, ours_calls, peer, peer_calls, rounds=10):
    """Per-call times of the two, run in alternating slices so that a change
    of the machine's load falls on both alike."""
    for a in ours_calls[:20]:
        ours(*a)
    for a in peer_calls[:5]:
        peer(*a)
    times, outs = [0.0, 0.0], [[], []]
    for r in range(rounds):
        for j, (fn, calls) in enumerate(((ours, ours_calls), (peer, peer_calls))):
            part = calls[r * len(calls) // rounds:(r + 1) * len(calls) // rounds]
            t0 = time.perf_counter()
            outs[j] += [fn(*a) for a in part]
            times[j] += time.perf_counter() - t0
    return times[0] / len(ours_calls), outs[0], times[1] / len(peer_calls), outs[1]


def same(a, b):
    if a.keys() != b.keys():
        return False
    return all(np.array_equal(np.asarray(a[k]), np.asarray(b[k])) for k in a)


def figure(seconds):
    return "%.0f us" % (seconds * 1e6) if seconds < 1e-2 else "%.1f ms" % (seconds * 1e3)


def compare(label, ours, peer, calls, headlines):
    ours_time, ours_out, peer_time, peer_out = interleaved(ours, calls, peer, calls[:PEER_CALLS])
    if not all(same(x, y) for x, y in zip(ours_out, peer_out)):
        raise SystemExit("%s: the readers and the plain form disagree" % label)
    with CacheOff():
        off_time, off_out = per_call(ours, calls[:OFF_CALLS])
        peer_off_time, _ = per_call(peer, calls[:OFF_CALLS])
    if not all(same(x, y) for x, y in zip(off_out, peer_out)):
        raise SystemExit("%s: the readers disagree with the open cache off" % label)
    print("%-36s %9s %9s %9s %9s %8.1fx %8.1fx %8.1fx"
          % (label, figure(ours_time), figure(off_time), figure(peer_time), figure(peer_off_time),
             peer_time / ours_time, off_time / ours_time, peer_off_time / ours_time))
    if headlines is not None:
        headlines.append("headline: %s | ours %s | plain Python over numpy.searchsorted %s | x%.1f"
                         % (label, figure(ours_time), figure(peer_time), peer_time / ours_time))


def build(root, rng):
    minute = ovbcolz.OvBcolz("minute")
    bars = np.cumsum(rng.normal(size=(MINUTE_ROWS, len(minute.fields))), axis=0)
    bars[:, 0] = 1.5e18 + np.arange(MINUTE_ROWS) * float(MINUTE_NS)
    industry = ovbcolz.OvBcolz("symbol_industry")
    table = np.zeros(TABLE_ROWS, dtype=industry.dtype)
    table["date"] = 1.0e18 + np.arange(TABLE_ROWS) * float(DAY_NS)
    for j, name in enumerate(industry.fields[1:]):
        table[name] = ["I%02d-%05d" % (j, i % 997) for i in range(TABLE_ROWS)]
    for layout, symbol in SYMBOLS.items():
        chunklen = ORIGINAL_CHUNKLEN if layout == "original" else None
        bcolz.carray(bars, rootdir=minute.shm_path(symbol), chunklen=chunklen).flush()
        bcolz.ctable(table, rootdir=industry.shm_path(symbol), chunklen=chunklen).flush()
    return minute, bars, industry, table


def main():
    root = tempfile.mkdtemp(prefix="bench-readers-")
    ovbcolz.OvBcolz.CACHE_PATH = root
    try:
        rng = np.random.default_rng(11)
        minute, bars, industry, table = build(root, rng)
        print("minute store %d x %d float64; table %d rows x %d columns; %d calls per figure "
              "(%d for the peer and with the cache off)"
              % (MINUTE_ROWS, len(minute.fields), TABLE_ROWS, len(industry.fields), CALLS, PEER_CALLS))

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
        time.sleep(2.1)  # past the open cache's settle margin (2 s): it keeps what it reads
        headlines = []
        for layout, symbol in SYMBOLS.items():
            print("\n[%s layout]" % layout)
            print("%-36s %9s %9s %9s %9s %9s %9s %9s" % ("per call", "readers", "(off)", "plain", "plain (off)",
                                                        "x plain", "x off", "x p.(off)"))
            keep = headlines if layout == "original" else None
            compare("minute: BarColumnStore.get_bar", bar_reader.get_bar,
                    lambda s, k: plain_get_bar(minute, s, k), [(symbol, k) for k in mkeys], keep)
            compare("minute: history_bars(length=240)", minute_aux.history_bars,
                    lambda s, f, n, k: plain_history(minute, s, f, n, k),
                    [(symbol, mfields, LENGTH, k) for k in mkeys], keep)
            compare("table: AuxColumnStore.get_bar", table_aux.get_bar,
                    lambda s, k: plain_get_bar(industry, s, k), [(symbol, k) for k in tkeys], keep)
            compare("table: history_bars(length=240)", table_aux.history_bars,
                    lambda s, f, n, k: plain_history(industry, s, f, n, k),
                    [(symbol, tfields, LENGTH, k) for k in tkeys], keep)
        print("\n(off): with the open cache off; x plain, x off, x p.(off): that time over the readers' time")
        print()
        for line in headlines:
            print(line.replace("headline: ", "headline: original layout, ", 1))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
