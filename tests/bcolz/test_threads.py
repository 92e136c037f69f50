"""Stores used from several threads at once, each case in a fresh interpreter
(first use is part of what is tried): no deadlock, no stall of every thread
behind one store's long read, no lost attribute change, no append reading an
array that another thread writes."""
import pytest

from thread_cases import run_case

FIRST_USE = """
import bcolz
made = all_of(8, lambda i: (len(bcolz.carray([1.0, 2.0, 3.0])),
                            len(bcolz.ctable([[1, 2], [3.0, 4.0]], names=["a", "b"]))))
assert made == [(3, 2)] * 8, made
"""

# While one thread reads a large store whole, a pure-Python ticker sleeps
# 1 ms at a time and counts its wake-ups during the reads: with another thread
# calling `op` on the store in a loop it must advance about as it does with
# nothing beside (before, every thread waited for each read's end).
PROGRESS = """
import time
import bcolz
import numpy as np
a = bcolz.carray(np.arange(8_000_000, dtype="f8"), cparams=bcolz.cparams(clevel=1))

def ticks_during_reads(op, reads=20):
    state = {{"reading": False, "ticks": 0, "done": False}}
    def reader():
        for _ in range(reads):
            state["reading"] = True
            a[:]
            state["reading"] = False
        state["done"] = True
    def caller():
        while not state["done"]:
            op(a)
    def ticker():
        while not state["done"]:
            time.sleep(0.001)
            state["ticks"] += state["reading"]
    jobs = (ticker, reader) if op is None else (caller, ticker, reader)
    threads = [threading.Thread(target=f) for f in jobs]
    for t in threads: t.start()
    for t in threads: t.join()
    return state["ticks"]

alone = ticks_during_reads(None)
beside = ticks_during_reads({OP})
assert alone >= 10, alone  # reads long enough to tell
assert beside >= 0.6 * alone, (alone, beside)
"""

ATTRS = """
import json, os
import bcolz
rootdir = sys.argv[1]
a = bcolz.carray([1, 2, 3], rootdir=rootdir, mode="w")
def work(i):
    for k in range(150):
        a.attrs["t%d_%d" % (i, k)] = k
all_of(8, work)
assert len(a.attrs) == 1200, len(a.attrs)
with open(os.path.join(rootdir, "__attrs__")) as f:
    assert len(json.load(f)) == 1200
assert len(bcolz.open(rootdir, mode="r").attrs) == 1200
"""

# The caller's array is rewritten in place while it is appended: every
# appended block holds one state of it, never a mix of two. Few elements of
# many bytes: numpy writes them (and copies them) without letting go of the GIL.
APPEND = """
import bcolz
import numpy as np
rows, width = 400, 4096
src = np.zeros(rows, dtype="S%d" % width)
a = bcolz.carray(np.zeros(0, dtype=src.dtype), chunklen=rows)
state = {"done": False}

def writer():
    v = 0
    while not state["done"]:
        v += 1
        src[:] = (b"%08d" % v) * (width // 8)

def appender():
    for _ in range(60):
        a.append(src)
    state["done"] = True

threads = [threading.Thread(target=f) for f in (writer, appender)]
for t in threads: t.start()
for t in threads: t.join()
blocks = a[:].reshape(60, rows)
mixed = [k for k, b in enumerate(blocks) if (b != b[0]).any()]
assert not mixed, mixed
"""

# The caller's array is resized (its memory freed) while it is appended:
# the sanitizer pass reads freed memory if the append reads the array itself.
RESIZED = """
import bcolz
import numpy as np
full = b"x" * 4096
src = np.full(300, full, dtype="S4096")
a = bcolz.carray(np.zeros(0, dtype=src.dtype), chunklen=300)
state = {"done": False}

def resizer():
    while not state["done"]:
        src.resize(200, refcheck=False)
        src.resize(300, refcheck=False)
        src[:] = full

def appender():
    for _ in range(60):
        a.append(src)
    state["done"] = True

threads = [threading.Thread(target=f) for f in (resizer, appender)]
for t in threads: t.start()
for t in threads: t.join()
assert set(a[:].tolist()) <= {full, b""}
"""

CASES = {
    "first use from 8 threads": (FIRST_USE, []),
    "attrs set from 8 threads": (ATTRS, ["store"]),
    "append of an array written meanwhile": (APPEND, []),
    "append of an array resized meanwhile": (RESIZED, []),
}
for name, op in {"len": "len", "cbytes": "lambda s: s.cbytes", "one row": "lambda s: s[5]",
                 "cache_info": "lambda s: s.cache_info", "free_cachemem": "lambda s: s.free_cachemem()"}.items():
    CASES["long read beside " + name] = (PROGRESS.format(OP=op), [])


@pytest.mark.parametrize("case", sorted(CASES))
def test_threads(case, run_python, tmp_path):
    code, args = CASES[case]
    run_case(run_python, code, *(tmp_path / a for a in args))
