"""Cross-process and cross-thread exclusion of the store locks."""
import os
import subprocess
import sys
import threading
import time

import pytest

from store_rows import bar_rows

WAIT = 10.0  # upper bound of every wait; a healthy run takes milliseconds

HOLDER = r"""
import sys
from quillon.mod.orvet.utils.filelock import FileLock
with FileLock(sys.argv[1], share=sys.argv[2] == "shared"):
    print("held", flush=True)
    sys.stdin.readline()
"""


class Holder(object):
    """Another process that holds the lock of `path` until released."""

    def __init__(self, lock_file, kind):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, lock_file, kind], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=dict(os.environ))
        assert self.proc.stdout.readline().strip() == "held"

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=WAIT)


@pytest.fixture
def holder():
    made = []

    def start(lock_file, kind="shared"):
        made.append(Holder(str(lock_file), kind))
        return made[-1]

    yield start
    for h in made:
        h.release()


def in_thread(fn):
    box = {}

    def run():
        try:
            box["value"] = fn()
        except BaseException as exc:  # handed to the test
            box["error"] = exc

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, box


def test_writing_attach_waits_for_a_reader(data_root, mbz, holder):
    bz = mbz.OvBcolz("daily_forex")
    bz.create("EURUSD", bar_rows(range(3), 5))
    other = holder(bz.shm_path("EURUSD") + ".lock", "shared")

    reader, got = in_thread(lambda: bz.attach("EURUSD"))
    reader.join(WAIT)
    assert not reader.is_alive() and got["value"].mode == "r"  # shared with the other reader

    writers = [in_thread(lambda: bz.attach("EURUSD", "a")),
               in_thread(lambda: bz.append("EURUSD", bar_rows([3], 5)))]
    time.sleep(0.3)
    assert all(t.is_alive() for t, _ in writers)  # held back by the shared holder
    other.release()
    for t, box in writers:
        t.join(WAIT)
        assert not t.is_alive() and "error" not in box
    assert len(bz.attach("EURUSD")) == 4


def test_reader_waits_for_a_writer(data_root, mbz, holder):
    bz = mbz.OvBcolz("daily_forex")
    bz.create("EURUSD", bar_rows(range(3), 5))
    other = holder(bz.shm_path("EURUSD") + ".lock", "exclusive")
    reader, got = in_thread(lambda: len(bz.attach("EURUSD")))
    time.sleep(0.3)
    assert reader.is_alive()
    other.release()
    reader.join(WAIT)
    assert got == {"value": 3}


@pytest.mark.parametrize("first, second, excluded", [
    (True, True, False), (True, False, True), (False, True, True), (False, False, True)])
def test_file_lock_between_threads(tmp_path, first, second, excluded):
    from quillon.mod.orvet.utils.filelock import FileLock, Timeout

    path = str(tmp_path / "made" / "here" / "s.lock")  # the folder is made on acquiring
    with FileLock(path, share=first):
        t, box = in_thread(lambda: FileLock(path, share=second).acquire(timeout=0.2).release())
        t.join(WAIT)
        assert isinstance(box.get("error"), Timeout) if excluded else box == {"value": None}
    assert os.path.exists(path)  # never removed
    lock = FileLock(path)
    with lock:
        with lock:  # re-entering one lock object does not wait on itself
            assert lock.is_locked
        assert lock.is_locked
    assert not lock.is_locked


def test_lock_error_leaves_no_lock(data_root, mbz, monkeypatch):
    bz = mbz.OvBcolz("daily_forex")
    bz.create("EURUSD", bar_rows(range(3), 5))

    def broken_open(*args, **kwargs):
        raise RuntimeError("library failed")

    with monkeypatch.context() as patch:
        patch.setattr(mbz.bcolz, "open", broken_open)
        with pytest.raises(RuntimeError, match="library failed"):
            bz.attach("EURUSD", "a")
    from quillon.mod.orvet.utils.filelock import FileLock
    # The failed call left its exclusive lock: one can be taken at once.
    FileLock(bz.shm_path("EURUSD") + ".lock").acquire(timeout=1).release()
