"""What the process-wide open cache keeps always belongs to the file it is
kept under: a store swapped away and back, or replaced twice within one
timestamp tick, never lends another version's bytes to later opens; and the
byte count is what the cache really holds."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import bcolz
from store_fixtures import bars

CHUNK = 500


pytestmark = pytest.mark.usefixtures("fresh_cache")


def settle(*paths):
    """Waits past the cache's settle margin (2 s) since the stores were written."""
    time.sleep(2.1)


def check(path, want, column=0):
    """Fresh opens (twice: the second from what the first kept) read and search as `want`."""
    for _ in range(2):
        s = bcolz.open(path, mode="r")
        keys = want[:, column]
        probes = np.r_[keys[::37] + 0.5, keys[:: CHUNK // 2]]
        assert [s.searchsorted(k, "left", column) for k in probes] == list(np.searchsorted(keys, probes))
        for i in range(CHUNK // 2, len(want), CHUNK):
            np.testing.assert_array_equal(s[i], want[i])
        np.testing.assert_array_equal(s[:], want)


def swap(a, b):
    side = a + ".aside"
    os.rename(a, side)
    os.rename(b, a)
    os.rename(side, b)


# ---------------------------------------------------------------- swapped by rename

READS = {
    # A key search inside chunk 1: its rows decompressed, its key column kept.
    "key column": lambda h, d: h.searchsorted(d[CHUNK + 7, 0] + 0.5),
    # A search of another column: only chunk 1's first and last keys read.
    "keys of another column": lambda h, d: h.searchsorted(d[CHUNK + 7, 1], "left", 1),
}


@pytest.mark.parametrize("read", list(READS))
def test_a_store_swapped_away_and_back_reads_as_its_own(tmp_path, read):
    p, q = str(tmp_path / "p"), str(tmp_path / "q")
    P, Q = bars(4 * CHUNK + 50, 1), bars(4 * CHUNK + 50, 2)
    for path, d in ((p, P), (q, Q)):
        d[:, 1] = d[:, 0] * 3
        # Uncompressed chunks: a key is read alone, not by decompressing its chunk.
        bcolz.carray(d, rootdir=path, chunklen=CHUNK, cparams=bcolz.cparams(clevel=0))
    settle(p, q)
    # The chunks' first and last keys are kept; the chunks themselves are not.
    for c in range(4):
        assert bcolz.open(p, mode="r").searchsorted(P[c * CHUNK, 0]) == c * CHUNK
    h = bcolz.open(p, mode="r")
    assert h.searchsorted(P[CHUNK, 0]) == CHUNK  # stamps chunk 1 of p, reads none of it
    swap(p, q)
    READS[read](h, Q)  # reads q's chunk 1 through the handle opened on p
    swap(p, q)
    for column in (0, 1):
        check(p, P, column)
        check(q, Q, column)


# ---------------------------------------------------------------- whole-second file system

def loop_mount(tmp_path):
    """A file system of whole-second times (ext4 of 128-byte inodes) on a loop
    device; skips where mounting is not allowed."""
    if os.geteuid() != 0 or not shutil.which("mkfs.ext4") or not shutil.which("mount"):
        pytest.skip("mounting a file system needs root and mkfs.ext4")
    image, mnt = str(tmp_path / "fs.img"), str(tmp_path / "mnt")
    os.mkdir(mnt)
    with open(image, "wb") as f:
        f.truncate(32 << 20)
    made = subprocess.run(["mkfs.ext4", "-q", "-F", "-I", "128", image], capture_output=True, timeout=60)
    if made.returncode:
        pytest.skip("mkfs.ext4 failed: %s" % made.stderr.decode(errors="replace").strip())
    mounted = subprocess.run(["mount", "-o", "loop", image, mnt], capture_output=True, timeout=60)
    if mounted.returncode:
        pytest.skip("mounting is not allowed here: %s" % mounted.stderr.decode(errors="replace").strip())
    try:
        yield mnt
    finally:
        if subprocess.run(["umount", mnt], capture_output=True, timeout=60).returncode:
            subprocess.run(["umount", "-l", mnt], capture_output=True, timeout=60)


# Every stat of the process sees whole-second times, as on a file system that
# keeps no more: the library's own stamps included.
WHOLE_SECONDS_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#define COARSE(st) ((st)->st_atim.tv_nsec = (st)->st_mtim.tv_nsec = (st)->st_ctim.tv_nsec = 0)
#define WRAP(name, params, args)                                    \
    int name params {                                               \
        static int (*real) params;                                  \
        if (!real) real = (int (*) params)dlsym(RTLD_NEXT, #name);  \
        int r = real args;                                          \
        if (r == 0) COARSE(st);                                     \
        return r;                                                   \
    }
WRAP(stat, (const char *p, struct stat *st), (p, st))
WRAP(lstat, (const char *p, struct stat *st), (p, st))
WRAP(fstat, (int fd, struct stat *st), (fd, st))
WRAP(fstatat, (int d, const char *p, struct stat *st, int fl), (d, p, st, fl))
WRAP(stat64, (const char *p, struct stat64 *st), (p, st))
WRAP(lstat64, (const char *p, struct stat64 *st), (p, st))
WRAP(fstat64, (int fd, struct stat64 *st), (fd, st))
WRAP(fstatat64, (int d, const char *p, struct stat64 *st, int fl), (d, p, st, fl))
"""


def whole_seconds(tmp_path):
    """A folder seen through stamps of whole seconds (a small preloaded
    library); skips without a C compiler."""
    cc = shutil.which("gcc") or shutil.which("cc")
    if not cc:
        pytest.skip("no C compiler for the stat shim")
    src, lib = tmp_path / "whole_seconds.c", str(tmp_path / "whole_seconds.so")
    src.write_text(WHOLE_SECONDS_C)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", lib, str(src), "-ldl"], check=True, timeout=120)
    os.environ["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), lib]))
    try:
        os.mkdir(str(tmp_path / "fs"))
        yield str(tmp_path / "fs")
    finally:
        os.environ["LD_PRELOAD"] = os.environ["LD_PRELOAD"].replace(lib, "").strip()
        if not os.environ["LD_PRELOAD"]:
            del os.environ["LD_PRELOAD"]


@pytest.fixture(params=["loop-mounted ext4 of 128-byte inodes", "whole-second stamps injected"])
def coarse_fs(request, tmp_path):
    """Where file times are whole seconds. The scenario runs in a child process
    (the injected stamps apply to a process from its start)."""
    make = loop_mount if request.param.startswith("loop") else whole_seconds
    yield from make(tmp_path)


REPLACE_CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import bcolz

    path, rows, chunk = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    print("ready", flush=True)
    for line in sys.stdin:
        d = np.zeros((rows, 2))
        d[:, 0] = d[:, 1] = np.arange(rows) * 10.0 + int(line) * 100000
        bcolz.carray(d, rootdir=path, chunklen=chunk, mode="w", cparams=bcolz.cparams(clevel=0))
        print("done", flush=True)
""")


def replace_twice_within_one_second(coarse_fs):
    # Another process replaces the store (mode "w") several times within one
    # second: the file system hands the freed inodes out again, so a later
    # version's chunk files can carry an earlier one's stamps exactly. A
    # handle opened on that earlier version and used after the later one
    # became trusted must not put its copy into the cache.
    bcolz.drop_cache()
    path = os.path.join(coarse_fs, "s")
    rows, nversions = 6 * CHUNK + 10, 6

    def version(n):
        d = np.zeros((rows, 2))
        d[:, 0] = d[:, 1] = np.arange(rows) * 10.0 + n * 100000
        return d

    def stamps():
        out = []
        for k in range(rows // CHUNK):
            st = os.stat(os.path.join(path, "data", "__%d.blp" % k))
            out.append((st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns))
        return out

    def burst(writer):
        """The versions written within one second, a handle opened on each;
        the handles whose version shares a chunk file's stamps with the last."""
        handles, seen = [], []
        time.sleep(1.02 - time.time() % 1)
        for n in range(nversions):
            writer.stdin.write("%d\n" % n)
            writer.stdin.flush()
            assert writer.stdout.readline() == "done\n"
            d = version(n)
            h = bcolz.open(path, mode="r")
            for k in range(rows // CHUNK):  # holds every chunk of column 0
                assert h.searchsorted(d[k * CHUNK + 7, 0] + 1) == k * CHUNK + 8
            handles.append(h)
            seen.append(stamps())
        if seen[-1][0][2] // 10**9 != seen[0][0][2] // 10**9:
            return {}  # spread over two seconds: again
        return {n: handles[n] for n in range(nversions - 1) if any(a == b for a, b in zip(seen[n], seen[-1]))}

    writer = subprocess.Popen([sys.executable, "-c", REPLACE_CHILD, path, str(rows), str(CHUNK)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "ready\n"
        for attempt in range(3):
            twins = burst(writer)
            if twins:
                break
    finally:
        writer.stdin.close()
        writer.wait(timeout=60)
    if not twins:
        print("the file system reused no inode for the same chunk within one second", file=sys.stderr)
        sys.exit(77)
    time.sleep(2.2)
    last = version(nversions - 1)
    check(path, last, column=0)  # the last version is read, stamped and now trusted
    for n, h in twins.items():
        for k in version(n)[::97, 1]:  # another column, from the chunks the old handle holds
            h.searchsorted(k, "left", 1)
    check(path, last, column=1)
    check(path, last, column=0)


def test_a_store_replaced_within_one_second_never_lends_an_old_copy(coarse_fs):
    code = "import sys; sys.path.insert(0, sys.argv[1]); import %s as t; t.replace_twice_within_one_second(sys.argv[2])"
    here = os.path.dirname(os.path.abspath(__file__))
    name = os.path.splitext(os.path.basename(__file__))[0]
    run = subprocess.run([sys.executable, "-c", code % name, here, coarse_fs], timeout=120,
                         stderr=subprocess.PIPE, text=True)
    if run.returncode == 77:
        pytest.skip(run.stderr.strip())
    assert run.returncode == 0, run.stderr


# ---------------------------------------------------------------- memory

MEMORY_CHILD = textwrap.dedent("""
    import ctypes, json, os, sys
    import bcolz

    class Mallinfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in
                    "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = Mallinfo2

    def in_use():
        m = libc.mallinfo2()
        return m.uordblks + m.hblkhd

    stores, limit, chunks = json.loads(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    bcolz.drop_cache(limit=limit)
    over = 0
    for n, path in enumerate(stores):
        s = bcolz.open(path, mode="r")
        s[-240:]
        if n % 2:
            s.searchsorted(float(n * 997 % (chunks * 100)))
        del s
        info = bcolz.cache_info()
        over = max(over, info["bytes"] - info["limit"])
    info = bcolz.cache_info()
    before = in_use()
    bcolz.drop_cache()
    freed = before - in_use()
    with open("/proc/self/maps") as f:  # under AddressSanitizer the allocator is not glibc's
        if "libasan" in f.read():
            freed = None
    print(json.dumps(dict(info, freed=freed, over=over)))
""")


@pytest.mark.parametrize("limit", [4 << 20, 64 << 20], ids=["small limit", "room for all"])
def test_the_byte_count_is_what_the_cache_holds(tmp_path, limit):
    # Many stores of many chunks, read at their ends and searched: the kept
    # stamps, keys and entries count as much as the pieces do.
    chunks, nstores = 1000, 300
    template = str(tmp_path / "template")
    d = np.zeros((chunks * 100 + 37, 2))
    d[:, 0] = np.arange(len(d))
    bcolz.carray(d, rootdir=template, chunklen=100)
    stores = []
    for n in range(nstores):
        path = str(tmp_path / ("s%d" % n))
        os.mkdir(path)
        shutil.copytree(os.path.join(template, "meta"), os.path.join(path, "meta"))
        os.symlink(os.path.join(template, "data"), os.path.join(path, "data"))  # the same chunk files
        stores.append(path)
    settle(template)
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, json.dumps(stores), str(limit), str(chunks)],
                         check=True, capture_output=True, timeout=300, env=dict(os.environ, PYTHONMALLOC="malloc"))
    info = json.loads(out.stdout)
    assert info["over"] <= 0 and info["bytes"] <= limit
    assert info["stores"] > 0 and info["pieces"] > 0
    if limit > 8 << 20:
        assert info["stores"] == nstores
    # What drop_cache gave back to the allocator is the figure reported.
    if info["freed"] is not None:
            assert abs(info["freed"] - info["bytes"]) <= 0.05 * info["bytes"] + (16 << 10), info


# ---------------------------------------------------------------- across processes

STRESS_CHILD = textwrap.dedent("""
    import json, os, random, sys, threading, time
    import numpy as np
    import bcolz

    role, root, seconds, chunk = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    p, q, r = (os.path.join(root, n) for n in "pqr")
    versions = [np.load(os.path.join(root, n + ".npy")) for n in "PQ"]
    until = time.time() + seconds

    def swap():
        os.rename(p, p + ".aside"); os.rename(q, p); os.rename(p + ".aside", q)

    def grown(start, stop):
        i = np.arange(start, stop, dtype="float64")
        return np.stack([i, i * 0.5], axis=1)

    if role == "swapper":  # p and q swapped and swapped back, then left alone a while
        spans = []
        while time.time() < until:
            for _ in range(2):
                t0 = time.time(); swap(); spans.append((t0, time.time()))
                time.sleep(random.random() * 0.003)
            time.sleep(random.random() * 0.02)
        print(json.dumps(spans))
        sys.exit(0)
    if role == "appender":
        s, n = bcolz.open(r, mode="a"), len(bcolz.open(r, mode="r"))
        while time.time() < until:
            k = random.randint(1, 3 * chunk // 2)
            s.append(grown(n, n + k)); s.flush(); n += k
            time.sleep(random.random() * 0.003)
        sys.exit(0)

    # The control keeps nothing; the others little, so that pieces come and go.
    bcolz.drop_cache(limit=0 if role == "control" else 200000)
    stop = os.path.join(root, "stop")
    out = {"reads": [], "wrong": []}
    lock = threading.Lock()

    def version(got, rows):
        for v, d in enumerate(versions):
            if np.array_equal(got, d[rows]):
                return v
        return -1

    def reader(seed):
        rng = random.Random(seed)
        n = len(versions[0])
        while not os.path.exists(stop) and time.time() < until + 60:
            t0 = time.time()
            try:
                # A search, then a row where it points, as a bar reader does.
                h = bcolz.open(p, mode="r")
                i = rng.randrange(n)
                found = h.searchsorted(versions[0][i, 0])  # the keys are the same in both
                time.sleep(rng.random() * 0.002)
                row = h[i]
            except (OSError, ValueError):
                continue  # caught between the renames: no folder, or a chunk file gone
            read = (t0, time.time(), i, version(row, i))
            g = bcolz.open(r, mode="r")
            m = len(g)
            mine = g[max(m - 240, 0):m]
            at = g.searchsorted(float(m // 2)) if m else 0
            with lock:
                out["reads"].append(read)
                if found != i: out["wrong"].append(("search", i, found))
                if not np.array_equal(mine, grown(max(m - 240, 0), m)) or at != m // 2:
                    out["wrong"].append(("appended", m))

    def guarded(seed):
        try:
            reader(seed)
        except Exception as e:
            with lock:
                out["wrong"].append(("raised", repr(e)))

    threads = [threading.Thread(target=guarded, args=(t,)) for t in range(4)]
    for t in threads: t.start()
    for t in threads: t.join()
    # The writers are done: every fresh open reads what is on disk.
    for _ in range(2):
        for path, want in ((p, versions[0]), (q, versions[1])):
            h = bcolz.open(path, mode="r")
            if not np.array_equal(h[:], want): out["wrong"].append(("final", path))
            for c in range(0, len(want), chunk):
                if not np.array_equal(h[c + 3], want[c + 3]): out["wrong"].append(("final", path, c))
        g = bcolz.open(r, mode="r")
        if not np.array_equal(g[:], grown(0, len(g))): out["wrong"].append(("final", r))
    print(json.dumps(out))
""")


def test_writers_and_readers_across_processes(tmp_path):
    # A store swapped by rename with another and back, over and over, one
    # appended to, and readers of four threads each beside them, one with the
    # cache off: a read made while no swap was under way gives the store that
    # was in place, every read of the appended store is a prefix of it, and
    # once the writers stop every fresh open reads what is on disk.
    root = str(tmp_path)
    rows = 6 * CHUNK + 77
    for name, seed in (("p", 1), ("q", 2)):
        d = bars(rows, seed)
        d[:, 0] = np.arange(rows) * 60.0
        np.save(os.path.join(root, name.upper() + ".npy"), d)
        bcolz.carray(d, rootdir=os.path.join(root, name), chunklen=CHUNK)
    i = np.arange(CHUNK + 10, dtype="float64")
    bcolz.carray(np.stack([i, i * 0.5], axis=1), rootdir=os.path.join(root, "r"), chunklen=CHUNK)
    settle(os.path.join(root, "r"))

    def start(role):
        return subprocess.Popen([sys.executable, "-c", STRESS_CHILD, role, root, "2.5", str(CHUNK)],
                                stdout=subprocess.PIPE, text=True)

    readers = [start("reader"), start("reader"), start("control")]
    swapper, appender = start("swapper"), start("appender")
    spans = json.loads(swapper.communicate(timeout=120)[0])
    assert swapper.returncode == 0 and appender.wait(timeout=120) == 0
    open(os.path.join(root, "stop"), "w").close()
    starts = np.array([a for a, _ in spans])
    ends = np.array([b for _, b in spans])
    for proc in readers:
        out, _ = proc.communicate(timeout=120)
        assert proc.returncode == 0
        result = json.loads(out)
        assert result["wrong"] == []
        quiet = 0
        for t0, t1, i, got in result["reads"]:
            if ((starts <= t1) & (ends >= t0)).any():
                continue  # a swap overlapped the read: either store may answer
            quiet += 1
            in_place = int((ends < t0).sum()) % 2  # 0: p holds P
            assert got == in_place, "row %d read from the other store" % i
        assert quiet > 0
