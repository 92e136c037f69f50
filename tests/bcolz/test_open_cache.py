"""What an open learns about a store is kept for the next open of it, and is
never stale: a store changed in any way by another handle or process reads as
it is on disk, searches included. Memory stays within the cache's limit."""
import os
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

import bcolz
from store_fixtures import bars

CHUNK = 500


pytestmark = pytest.mark.usefixtures("fresh_cache")


def settle(path):
    """Waits until what is read of `path` now may be kept: past the cache's
    settle margin (2 s) since it was written."""
    time.sleep(2.1)


def learn(path):
    """Opens the store and reads what readers read: searches, tail, records."""
    s = bcolz.open(path, mode="r")
    keys = s[:, 0]
    for k in keys[:: max(len(keys) // 7, 1)]:
        s.searchsorted(k)
    s[-240:], s[len(s) // 2], s[len(s) - 1]
    return s


def check(path, want):
    """A fresh open reads `want`, searches as numpy does, and again from what
    it kept."""
    for _ in range(2):
        s = bcolz.open(path, mode="r")
        assert s.shape == want.shape
        keys = want[:, 0]
        probes = np.r_[keys[[0, CHUNK - 1, CHUNK, len(keys) // 2, -1]], keys[::97] + 0.5, keys[0] - 1, keys[-1] + 1]
        for side in ("left", "right"):
            assert [s.searchsorted(k, side) for k in probes] == list(np.searchsorted(keys, probes, side))
        np.testing.assert_array_equal(s[-240:], want[-240:])
        for i in (0, CHUNK - 1, CHUNK, len(want) // 2, len(want) - 1):
            np.testing.assert_array_equal(s[i], want[i])
            assert s[i, 0] == want[i, 0]
        np.testing.assert_array_equal(s[:], want)


# ---------------------------------------------------------------- writers

def append_here(path, old):
    more = bars(CHUNK + 37, 9)
    more[:, 0] += old[-1, 0] + 60
    s = bcolz.open(path, mode="a")
    s.append(more)
    s.flush()
    return np.concatenate([old, more])


def run_child(code, *args):
    subprocess.run([sys.executable, "-c", code, *args], check=True, env=dict(os.environ))


APPEND_CHILD = """
import sys, numpy as np, bcolz
s = bcolz.open(sys.argv[1], mode="a")
s.append(np.load(sys.argv[2]))
s.flush()
"""


def append_by_another_process(path, old, tmp_path):
    more = bars(2 * CHUNK + 5, 10)
    more[:, 0] += old[-1, 0] + 60
    np.save(str(tmp_path / "more.npy"), more)
    run_child(APPEND_CHILD, path, str(tmp_path / "more.npy"))
    return np.concatenate([old, more])


# Rewrites every file of the store in place, as the original library writes:
# same inodes, and the modification times put back, as a rewrite within one
# timestamp tick leaves them.
IN_PLACE_CHILD = """
import os, sys
src, dest = sys.argv[1], sys.argv[2]
for root, _, files in os.walk(src):
    for name in files:
        rel = os.path.relpath(os.path.join(root, name), src)
        target = os.path.join(dest, rel)
        before = os.stat(target) if os.path.exists(target) else None
        with open(os.path.join(src, rel), "rb") as f:
            data = f.read()
        with open(target, "r+b" if before else "wb") as f:
            f.write(data)
            f.truncate()
        if before:
            os.utime(target, ns=(before.st_atime_ns, before.st_mtime_ns))
"""


def rewrite_in_place(path, old, tmp_path, same_size=True):
    new = bars(len(old) if same_size else len(old) - CHUNK - 11, 21)
    staged = str(tmp_path / "staged")
    shutil.rmtree(staged, ignore_errors=True)
    bcolz.carray(new, rootdir=staged, chunklen=CHUNK, cparams=bcolz.cparams(clevel=0))
    if same_size:
        for root, _, files in os.walk(staged):
            for name in files:
                rel = os.path.relpath(os.path.join(root, name), staged)
                assert os.path.getsize(os.path.join(path, rel)) == os.path.getsize(os.path.join(root, name))
    run_child(IN_PLACE_CHILD, staged, path)
    return new


def rewrite_by_rename(path, old):
    new = bars(len(old) + 3, 22)
    bcolz.carray(new, rootdir=path, chunklen=CHUNK, mode="w")
    return new


def truncate(path, old):
    s = bcolz.open(path, mode="w")
    new = old[: 2 * CHUNK + 99] + 1.0
    s.append(new)
    s.flush()
    return new


def delete_and_recreate(path, old):
    shutil.rmtree(path)
    new = bars(len(old) - 7, 23)
    bcolz.carray(new, rootdir=path, chunklen=CHUNK)
    return new


WRITES = {
    "appended by another handle": lambda path, old, tmp: append_here(path, old),
    "appended by another process": append_by_another_process,
    "rewritten in place, same sizes and times": rewrite_in_place,
    "rewritten in place, shorter": lambda path, old, tmp: rewrite_in_place(path, old, tmp, same_size=False),
    "rewritten by rename": lambda path, old, tmp: rewrite_by_rename(path, old),
    "truncated": lambda path, old, tmp: truncate(path, old),
    "deleted and re-created": lambda path, old, tmp: delete_and_recreate(path, old),
}


@pytest.mark.parametrize("settled", [True, False], ids=["kept", "just written"])
@pytest.mark.parametrize("write", list(WRITES))
def test_a_changed_store_reads_as_it_is_on_disk(tmp_path, write, settled):
    path = str(tmp_path / "s")
    old = bars(6 * CHUNK + 123, 1)
    bcolz.carray(old, rootdir=path, chunklen=CHUNK, cparams=bcolz.cparams(clevel=0))
    if settled:
        settle(path)
    learn(path)
    before = bcolz.cache_info()
    check(path, old)
    if settled:
        # The second open and its searches were served from what the first learned.
        assert bcolz.cache_info()["hits"] > before["hits"]
    new = WRITES[write](path, old, tmp_path)
    check(path, new)
    if settled:
        settle(path)
        learn(path)
        check(path, new)


def test_a_rewrite_within_one_tick_is_seen(tmp_path):
    # Same sizes and, most of the time, the same times as the version read
    # just before: what was kept from a file so fresh is never trusted.
    path = str(tmp_path / "s")
    versions = [bars(3 * CHUNK + 10, seed) for seed in (31, 32, 33, 34)]
    staged = []
    for n, v in enumerate(versions):
        staged.append(str(tmp_path / ("v%d" % n)))
        bcolz.carray(v, rootdir=staged[-1], chunklen=CHUNK, cparams=bcolz.cparams(clevel=0))
    shutil.copytree(staged[0], path)
    for n, v in enumerate(versions):
        if n:
            for root, _, files in os.walk(staged[n]):
                for name in files:
                    rel = os.path.relpath(os.path.join(root, name), staged[n])
                    with open(os.path.join(root, name), "rb") as f, open(os.path.join(path, rel), "r+b") as g:
                        g.write(f.read())
        check(path, v)


def test_memory_stays_within_the_limit_over_many_stores(tmp_path):
    limit = 3 << 20
    bcolz.drop_cache(limit=limit)
    paths, data = [], []
    for n in range(30):
        d = bars(8 * CHUNK + n * 13, 40 + n, cols=10)
        paths.append(str(tmp_path / ("s%d" % n)))
        data.append(d)
        bcolz.carray(d, rootdir=paths[-1], chunklen=CHUNK)
    settle(paths[-1])
    rng = np.random.default_rng(2)
    peak = 0
    for step in range(400):
        n = int(rng.integers(0, len(paths)))
        s, d = bcolz.open(paths[n], mode="r"), data[n]
        k = d[int(rng.integers(0, len(d))), 0] + 0.5
        assert s.searchsorted(k) == np.searchsorted(d[:, 0], k)
        i = int(rng.integers(0, len(d)))
        np.testing.assert_array_equal(s[i], d[i])
        np.testing.assert_array_equal(s[-240:], d[-240:])
        info = bcolz.cache_info()
        assert info["bytes"] <= info["limit"] == limit
        peak = max(peak, info["bytes"])
    info = bcolz.cache_info()
    assert info["hits"] > 0 and info["pieces"] > 0 and peak > limit // 2
    bcolz.drop_cache()
    info = bcolz.cache_info()
    assert info["stores"] == info["pieces"] == info["bytes"] == 0 and info["limit"] == limit


def test_a_limit_of_zero_keeps_nothing(tmp_path):
    path = str(tmp_path / "s")
    d = bars(5 * CHUNK + 3, 5)
    bcolz.carray(d, rootdir=path, chunklen=CHUNK)
    settle(path)
    bcolz.drop_cache(limit=0)
    for _ in range(3):
        learn(path)
        check(path, d)
    info = bcolz.cache_info()
    assert info["stores"] == info["bytes"] == info["hits"] == 0
    with pytest.raises(ValueError):
        bcolz.drop_cache(limit=-1)


def test_what_was_read_of_a_just_written_file_is_read_again(tmp_path):
    path = str(tmp_path / "s")
    bcolz.carray(bars(3 * CHUNK + 10, 3), rootdir=path, chunklen=CHUNK)
    learn(path)
    age = time.time_ns() - os.stat(os.path.join(path, "meta", "sizes")).st_ctime_ns
    before = bcolz.cache_info()
    bcolz.open(path, mode="r")
    if age < 1_500_000_000:  # well within the settle margin when it was read
        assert bcolz.cache_info()["hits"] == before["hits"]
    settle(path)
    learn(path)  # read again, and now kept
    before = bcolz.cache_info()
    bcolz.open(path, mode="r")
    assert bcolz.cache_info()["hits"] == before["hits"] + 1


def records(rows, seed, extra=False):
    rng = np.random.default_rng(seed)
    fields = [("date", "f8"), ("name", "<U7"), ("vec", "<i4", (3,))] + ([("extra", "i8")] if extra else [])
    t = np.zeros(rows, dtype=fields)
    t["date"] = np.arange(rows) * 86400.0 + seed
    t["name"] = ["n%d" % (i * seed % 99991) for i in range(rows)]
    t["vec"] = rng.integers(-9, 9, size=(rows, 3))
    if extra:
        t["extra"] = np.arange(rows) * 3
    return t


def check_table(path, want):
    for _ in range(2):
        t = bcolz.open(path, mode="r")
        assert t.names == list(want.dtype.names) and len(t) == len(want)
        n = len(want)
        for sl in (slice(None), slice(0, 1), slice(CHUNK - 3, CHUNK + 4), slice(-240, None), slice(5, 2),
                   slice(None, None, -7), slice(3, n, 4), slice(n - 1, n + 5)):
            got = t[sl]
            assert got.dtype == want.dtype and got.tobytes() == want[sl].tobytes()
        for i in (0, CHUNK - 1, CHUNK, n - 1, -1):
            assert t[i].tobytes() == want[i].tobytes()
        keys = want["date"]
        for k in (keys[0], keys[CHUNK] + 0.5, keys[-1], keys[-1] + 1, keys[0] - 1):
            assert t.cols["date"].searchsorted(k, "right") == np.searchsorted(keys, k, "right")


def test_a_changed_table_reads_as_it_is_on_disk(tmp_path):
    path = str(tmp_path / "t")
    old = records(3 * CHUNK + 77, 3)
    bcolz.ctable(old, rootdir=path, chunklen=CHUNK)
    settle(path + "/date")
    check_table(path, old)
    before = bcolz.cache_info()["hits"]
    check_table(path, old)
    assert bcolz.cache_info()["hits"] > before
    more = records(CHUNK + 5, 4)
    more["date"] += old["date"][-1] + 1
    t = bcolz.open(path, mode="a")
    t.append(more)
    t.flush()
    now = np.concatenate([old, more])
    check_table(path, now)
    # Rewritten by rename with another column, then kept again.
    new = records(2 * CHUNK + 1, 5, extra=True)
    bcolz.ctable(new, rootdir=path, chunklen=CHUNK, mode="w")
    check_table(path, new)
    settle(path + "/extra")
    check_table(path, new)


def test_threads_share_what_opens_learn(tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    bcolz.drop_cache(limit=2 << 20)  # small enough that pieces leave while others read them
    data = [bars(9 * CHUNK + 17 * n, 60 + n, cols=10) for n in range(4)]
    paths = [str(tmp_path / ("s%d" % n)) for n in range(4)]
    for p, d in zip(paths, data):
        bcolz.carray(d, rootdir=p, chunklen=CHUNK)
    settle(paths[-1])

    def reader(seed):
        rng = np.random.default_rng(seed)
        for _ in range(80):
            n = int(rng.integers(0, 4))
            s, d = bcolz.open(paths[n], mode="r"), data[n]
            i = int(rng.integers(0, len(d)))
            assert s.searchsorted(d[i, 0]) == i
            np.testing.assert_array_equal(s[i], d[i])
            np.testing.assert_array_equal(s[max(i - 240, 0):i + 1], d[max(i - 240, 0):i + 1])
        return True

    with ThreadPoolExecutor(4) as pool:
        assert all(pool.map(reader, range(4)))
    assert bcolz.cache_info()["bytes"] <= 2 << 20
