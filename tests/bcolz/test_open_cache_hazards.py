"""The process-wide open cache under an unlucky deployment: a store rebuilt at
another layout while a handle of the old one is still open, a fork while other
threads are inside the cache, a writer held inside one write(), and caps too
small for anything."""
import ctypes
import mmap
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import bcolz
from store_fixtures import bars

pytestmark = pytest.mark.usefixtures("fresh_cache")

SETTLE = 2.1  # past the cache's settle margin: what is read now may be kept


def settle():
    time.sleep(SETTLE)


def check_fresh(path, want, probes):
    """Fresh opens (twice: the second from what the first kept) search and read as `want`."""
    keys = want[:, 0]
    for _ in range(2):
        s = bcolz.open(path, mode="r")
        assert s.shape == want.shape
        assert [s.searchsorted(k) for k in probes] == list(np.searchsorted(keys, probes))
        for i in range(0, len(want), 997):
            np.testing.assert_array_equal(s[i], want[i])


# ---------------------------------------------------------------- layout

REBUILD_CHILD = """
import sys, numpy as np, bcolz
bcolz.carray(np.load(sys.argv[2]), rootdir=sys.argv[1], mode="w")
"""


def rebuild_here(path, new, tmp_path):
    # Through another name of the same folder: the writer's own forget does
    # not reach the entry of the name the old handle was opened by.
    bcolz.carray(new, rootdir=os.path.join(os.path.dirname(path), ".", os.path.basename(path)), mode="w")


def rebuild_elsewhere(path, new, tmp_path):
    np.save(str(tmp_path / "new.npy"), new)
    subprocess.run([sys.executable, "-c", REBUILD_CHILD, path, str(tmp_path / "new.npy")], check=True, timeout=120)


@pytest.mark.parametrize("rebuild", [rebuild_here, rebuild_elsewhere], ids=["in this process", "by another process"])
def test_a_rebuild_with_another_column_count_is_searched_right(tmp_path, rebuild):
    # Two columns of 4,096 rows a chunk, then four of 2,048: the chunk files
    # keep their byte size, so only the layout tells the old keys from the new.
    path = str(tmp_path / "s")
    rng = np.random.default_rng(5)
    old = rng.normal(size=(8 * 4096, 2))
    old[:, 0] = np.arange(len(old))
    new = rng.normal(size=(32758, 4))
    new[:, 0] = np.arange(len(new)) * 3.0 + 0.5
    bcolz.carray(old, rootdir=path)
    settle()
    h_old = bcolz.open(path, mode="r")
    rebuild(path, new, tmp_path)
    assert h_old.chunklen == 2 * bcolz.open(path, mode="r").chunklen
    settle()
    bcolz.open(path, mode="r")  # a fresh open: the new meta is kept
    probes = np.r_[new[::509, 0], new[::613, 0] + 1.0, -1.0, new[-1, 0] + 1]
    for x in np.r_[probes, old[::701, 0]]:
        h_old.searchsorted(x)  # the old handle reads the new files at its own layout
        h_old[int(x) % len(h_old)]
    check_fresh(path, new, probes)


# ---------------------------------------------------------------- fork

CHILD_SECONDS = 20


def wait_bounded(pid, seconds):
    """The child's exit status, or None when it had to be killed at `seconds`."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def test_a_fork_while_threads_search_gives_a_working_child(tmp_path):
    # A small cap keeps the searching threads inside the cache's lock often
    # (pieces in and out); each child opens, searches and reads, and uses a
    # handle its parent opened before the fork.
    with open("/proc/self/maps") as f:
        if "libasan" in f.read():
            pytest.skip("AddressSanitizer's allocator does not take its own locks across fork(): a child can "
                        "hang in it when another thread allocates at the fork")
    bcolz.drop_cache(limit=32 << 10)
    data = [bars(9 * 500 + 37 * n, 70 + n) for n in range(8)]
    paths = [str(tmp_path / ("s%d" % n)) for n in range(8)]
    for p, d in zip(paths, data):
        bcolz.carray(d, rootdir=p, chunklen=500)
    settle()
    inherited = bcolz.open(paths[0], mode="r")
    stop = threading.Event()
    errors = []

    def searcher(seed):
        rng = np.random.default_rng(seed)
        try:
            while not stop.is_set():
                n = int(rng.integers(0, len(paths)))
                i = int(rng.integers(0, len(data[n])))
                assert bcolz.open(paths[n], mode="r").searchsorted(data[n][i, 0]) == i
        except Exception as e:  # reported by the main thread
            errors.append(repr(e))

    threads = [threading.Thread(target=searcher, args=(t,)) for t in range(3)]
    for t in threads:
        t.start()
    results = []
    try:
        for _ in range(100):
            time.sleep(0.002)
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    for p, d in zip(paths[:3], data):
                        s = bcolz.open(p, mode="r")
                        for i in (0, 499, 500, len(d) // 2, len(d) - 1):
                            assert s.searchsorted(d[i, 0]) == i
                        np.testing.assert_array_equal(s[-240:], d[-240:])
                    assert inherited.searchsorted(data[0][777, 0]) == 777
                    code = 0
                finally:
                    os._exit(code)
            results.append(wait_bounded(pid, CHILD_SECONDS))
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=60)
    assert errors == []
    assert results.count(None) == 0, "%d of %d children hung" % (results.count(None), len(results))
    assert results == [0] * len(results)


# ---------------------------------------------------------------- a write held mid-way

UFFD_API = 0xAA
UFFDIO_API = 0xC018AA3F
UFFDIO_REGISTER = 0xC020AA00
UFFDIO_COPY = 0xC028AA03
UFFDIO_REGISTER_MODE_MISSING = 1
UFFD_EVENT_PAGEFAULT = 0x12
SYS_USERFAULTFD = {"x86_64": 323, "aarch64": 282}


class HeldSource:
    """A buffer whose pages are handed to the kernel only `hold` seconds
    after it first asks for them (userfaultfd): a write() from it starts,
    sets its file's times, and lands its bytes `hold` seconds later."""

    def __init__(self, data, hold):
        nr = SYS_USERFAULTFD.get(os.uname().machine)
        if nr is None:
            pytest.skip("no userfaultfd number known for %s" % os.uname().machine)
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.syscall.restype = ctypes.c_long
        fd = self.libc.syscall(ctypes.c_long(nr), ctypes.c_int(os.O_CLOEXEC))
        if fd < 0:
            pytest.skip("userfaultfd is not allowed here: %s" % os.strerror(ctypes.get_errno()))
        self.fd = fd
        api = (ctypes.c_uint64 * 3)(UFFD_API, 0, 0)
        self.ioctl(UFFDIO_API, api)
        self.size = (len(data) + mmap.PAGESIZE - 1) // mmap.PAGESIZE * mmap.PAGESIZE
        self.map = mmap.mmap(-1, self.size)  # left untouched: every page still missing
        self.addr = ctypes.addressof(ctypes.c_char.from_buffer(self.map))
        reg = (ctypes.c_uint64 * 4)(self.addr, self.size, UFFDIO_REGISTER_MODE_MISSING, 0)
        self.ioctl(UFFDIO_REGISTER, reg)
        self.source = ctypes.create_string_buffer(bytes(data).ljust(self.size, b"\0"), self.size)
        self.hold = hold
        self.served = threading.Thread(target=self.serve, daemon=True)
        self.served.start()

    def ioctl(self, request, arg):
        self.libc.ioctl.restype = ctypes.c_int
        if self.libc.ioctl(ctypes.c_int(self.fd), ctypes.c_ulong(request), ctypes.byref(arg)) != 0:
            err = ctypes.get_errno()
            os.close(self.fd)
            pytest.skip("userfaultfd refused a request: %s" % os.strerror(err))

    def serve(self):
        msg = os.read(self.fd, 32)  # the first fault
        assert msg[0] == UFFD_EVENT_PAGEFAULT
        time.sleep(self.hold)
        copy = (ctypes.c_uint64 * 5)(self.addr, ctypes.addressof(self.source), self.size, 0, 0)
        self.libc.ioctl(ctypes.c_int(self.fd), ctypes.c_ulong(UFFDIO_COPY), ctypes.byref(copy))

    def view(self, n):
        return memoryview(self.map)[:n]


def test_a_write_held_inside_write_is_not_shared_as_settled(tmp_path):
    # One in-place pwrite of a whole chunk file, held 600 ms inside the
    # kernel; a fresh open searches and reads the chunk 150 ms into it (the
    # old bytes, under the new times). Once the write has landed, fresh opens
    # read the new bytes.
    rows = 4 * 1000
    old, new = bars(rows, 1), bars(rows, 2)
    new[:, 0] = old[:, 0] + 30.0  # other keys, in the same order
    path, staged = str(tmp_path / "s"), str(tmp_path / "staged")
    for p, d in ((path, old), (staged, new)):
        bcolz.carray(d, rootdir=p, chunklen=1000, cparams=bcolz.cparams(clevel=0))  # chunk files of one size
    chunk = os.path.join("data", "__1.blp")
    with open(os.path.join(staged, chunk), "rb") as f:
        image = f.read()
    assert len(image) == os.path.getsize(os.path.join(path, chunk))
    probes = np.r_[old[1000:2000:37, 0], new[1000:2000:41, 0]]

    def read(want):
        s = bcolz.open(path, mode="r")
        assert [s.searchsorted(k) for k in probes] == list(np.searchsorted(want[:, 0], probes))
        np.testing.assert_array_equal(s[1001:2000], want[1001:2000])  # the chunk decompressed whole
        np.testing.assert_array_equal(s[1500], want[1500])

    settle()
    read(old)
    held = HeldSource(image, hold=0.6)
    fd = os.open(os.path.join(path, chunk), os.O_WRONLY)
    wrote = []
    writer = threading.Thread(target=lambda: wrote.append(os.pwrite(fd, held.view(len(image)), 0)), daemon=True)
    try:
        writer.start()
        time.sleep(0.15)
        assert not wrote, "the write was not held"
        read(old)  # while the write is in flight
        writer.join(timeout=30)
        assert wrote == [len(image)]
    finally:
        os.close(fd)
        held.served.join(timeout=30)
        os.close(held.fd)
    after = old.copy()
    after[1000:2000] = new[1000:2000]
    for _ in range(3):
        read(after)


# ---------------------------------------------------------------- tiny caps

def test_the_cap_holds_at_every_tiny_limit(tmp_path):
    path = str(tmp_path / "s")
    d = bars(3 * 500 + 7, 9)
    bcolz.carray(d, rootdir=path, chunklen=500)
    t = str(tmp_path / "t")
    bcolz.ctable(np.zeros(700, dtype=[("date", "f8"), ("v", "i4")]), rootdir=t, chunklen=500)
    settle()
    for limit in [0, 1, *range(2, 112), 112, 200, 1000, 4096]:
        bcolz.drop_cache(limit=limit)
        s = bcolz.open(path, mode="r")
        assert s.searchsorted(d[600, 0]) == 600
        np.testing.assert_array_equal(s[-240:], d[-240:])
        bcolz.open(t, mode="r").cols["date"][:]
        info = bcolz.cache_info()
        assert info["bytes"] <= limit, (limit, info)
        assert info["limit"] == limit
