"""Writers killed at any point: list() never reports what they left, the next
writer of the store removes it, and files of writers still running stay."""
import os
import subprocess
import sys

import numpy as np
import pytest

# Forks writers that create, append to and delete two stores, and kills each
# one with SIGKILL after a random moment.
DRIVER = r"""
import os, random, signal, sys, time
import numpy as np
from quillon.mod.orvet.utils import ovbcolz as mbz
sys.path.insert(0, sys.argv[4])
from test_killed_writers import STORES, batch

mbz.OvBcolz.CACHE_PATH = sys.argv[1]
rng = random.Random(int(sys.argv[3]))

def work():
    r = random.Random(os.getpid())
    n = 0
    while True:
        for name, symbol in STORES:
            bz = mbz.OvBcolz(name)
            n += 1
            if not os.path.isdir(bz.shm_path(symbol)):
                bz.create(symbol, batch(bz, os.getpid() * 1000 + n))
            elif r.random() < 0.05:
                bz.delete(symbol)
            else:
                bz.append(symbol, batch(bz, os.getpid() * 1000 + n))

for _ in range(int(sys.argv[2])):
    pid = os.fork()
    if pid == 0:
        try:
            work()
        finally:
            os._exit(1)
    time.sleep(rng.uniform(0.0005, 0.03))
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    for name, symbol in STORES:
        listed = mbz.OvBcolz(name).list() if os.path.isdir(mbz.OvBcolz(name).path) else []
        if not set(listed) <= {symbol, symbol + ".lock"}:
            print("listed", listed, flush=True)
print("done", flush=True)
"""

STORES = [("daily_forex", "EURUSD"), ("symbol_industry", "600000.SH")]
ROWS = {"daily_forex": 500, "symbol_industry": 60}  # several batches fill a chunk


def batch(bz, tag):
    """One append: every row carries the batch's tag, and its place in the batch."""
    n = ROWS[bz.name]
    if bz.single:
        rows = np.full((n, len(bz.fields)), float(tag))
        rows[:, 0] = np.arange(n)
        return rows
    rows = np.zeros(n, dtype=bz.dtype)
    rows["date"] = np.arange(n)
    for f in bz.dtype.names[1:]:
        rows[f] = str(tag)
    return rows


def check_whole_batches(bz, store):
    n = ROWS[bz.name]
    if bz.single:
        rows = store[:]
        keys, tags = rows[:, 0], rows[:, 1:]
    else:
        rows = store[:]
        keys = rows["date"]
        tags = np.array([[float(r[f]) for f in bz.dtype.names[1:]] for r in rows]).reshape(len(rows), -1)
    assert len(rows) % n == 0
    np.testing.assert_array_equal(keys, np.tile(np.arange(n), len(rows) // n))
    per_batch = tags.reshape(len(rows) // n, -1)
    assert (per_batch == per_batch[:, :1]).all()  # no batch mixes two appends


def leftovers(root):
    return sorted(os.path.relpath(os.path.join(d, x), root)
                  for d, dirs, files in os.walk(root) for x in dirs + files if ".tmp-" in x)


def test_kill_loop(data_root, mbz):
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", DRIVER, str(data_root), "40", "7", here],
                         capture_output=True, text=True, timeout=300, env=dict(os.environ))
    assert out.stdout.strip() == "done", out.stdout + out.stderr  # list() showed no other entry after any kill
    for name, symbol in STORES:
        bz = mbz.OvBcolz(name)
        if symbol in bz.list():
            check_whole_batches(bz, bz.attach(symbol))
    # The next writer of each store clears what the killed ones left.
    for name, symbol in STORES:
        bz = mbz.OvBcolz(name)
        if symbol in bz.list():
            bz.append(symbol, batch(bz, 1))
        else:
            bz.create(symbol, batch(bz, 1))
        check_whole_batches(bz, bz.attach(symbol))
        assert sorted(bz.list()) == [symbol, symbol + ".lock"]
    assert leftovers(data_root) == []


@pytest.fixture
def gone_pid():
    """The id of a process that has ended."""
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


# (operation, store there before, sweeps inside the store, sweeps beside it)
OPERATIONS = [
    ("create", False, False, True),
    ("append", True, True, False),
    ("append", False, False, True),  # fails: no store, but clears what a killed create left
    ("attach", True, True, True),    # a writing mode
    ("delete", True, False, True),
]


@pytest.mark.parametrize("op, present, inside, beside", OPERATIONS)
def test_next_writer_removes_only_what_gone_writers_left(data_root, mbz, gone_pid, op, present, inside, beside):
    bz = mbz.OvBcolz("symbol_industry")
    live = os.getppid()  # a process that still runs
    if present:
        bz.create("S", batch(bz, 1))
    else:
        os.makedirs(bz.path)
    planted = {  # path: removed by this writer
        "S/__attrs__.tmp-%d-1-2" % gone_pid: inside,
        "S/date/data/__0.blp.tmp-%d-3-4" % gone_pid: inside,
        "S/date/meta/sizes.tmp-%d-5-6" % gone_pid: inside,
        "S/date/data/__1.blp.tmp-%d-1-2" % live: False,
        ".S.tmp-%d-7-8/date/data/__0.blp" % gone_pid: beside,
        ".S.tmp-%d-9-9/__rootdirs__" % live: False,
        ".T.tmp-%d-1-1/__rootdirs__" % gone_pid: False,  # another store's: its own lock covers it
        ".S.tmp-%d-1-1x/__rootdirs__" % gone_pid: False,  # not a name the library makes
    }
    for rel in planted:
        if present or not rel.startswith("S/"):
            os.makedirs(os.path.dirname(os.path.join(bz.path, rel)), exist_ok=True)
            open(os.path.join(bz.path, rel), "w").close()
    if op == "create":
        bz.create("S", batch(bz, 2))
    elif op == "append" and present:
        bz.append("S", batch(bz, 2))
    elif op == "append":
        with pytest.raises(FileNotFoundError):
            bz.append("S", batch(bz, 2))
    elif op == "attach":
        bz.attach("S", "a")
    else:
        bz.delete("S")
    for rel, removed in planted.items():
        if rel.startswith("S/") and (op == "delete" or not present):
            continue
        assert os.path.exists(os.path.join(bz.path, rel)) != removed, rel
    if op == "delete":
        assert not os.path.exists(os.path.join(bz.path, "S"))
    if os.path.exists(os.path.join(bz.path, "S")):
        check_whole_batches(bz, bz.attach("S"))


def test_list_hides_stores_being_built(data_root, mbz):
    bz = mbz.OvBcolz("daily_forex")
    bz.create("EURUSD", batch(bz, 1))
    bz.create("EURUSD.tmp-1-2-3", batch(bz, 1))  # an ordinary name
    for half_built in (".EURUSD.tmp-1-2-3", ".EURUSD.tmp-%d-4-5" % os.getpid()):
        os.makedirs(os.path.join(bz.path, half_built, "meta"))
    assert sorted(bz.list()) == ["EURUSD", "EURUSD.lock", "EURUSD.tmp-1-2-3", "EURUSD.tmp-1-2-3.lock"]
