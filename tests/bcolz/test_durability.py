"""What other processes see: a flushed store opens there; a writer that dies
before its flush, or whose write fails, leaves the store as it was."""
import os

import numpy as np
import pytest

import bcolz


def test_store_written_here_reads_in_a_fresh_process(tmp_path, run_python):
    path = str(tmp_path / "bars")
    data = np.arange(45.0).reshape(15, 3)
    s = bcolz.carray(data[:10], rootdir=path, chunklen=4)
    s.append(data[10:])
    s.attrs["note"] = "bars"
    s.flush()
    t = bcolz.ctable([np.arange(5.0), np.array(["a", "bb", "c", "d", "ee"])], names=["date", "stock_symbols"],
                     rootdir=str(tmp_path / "table"), chunklen=2)
    t.flush()
    code = (
        "import bcolz, numpy as np\n"
        "s = bcolz.open(%r, mode='r')\n"
        "assert s.attrs['note'] == 'bars' and s.shape == (15, 3)\n"
        "assert (s[:] == np.arange(45.0).reshape(15, 3)).all() and s[14, 2] == 44.0\n"
        "t = bcolz.open(%r, mode='r')\n"
        "assert [tuple(r) for r in t[:]] == [(0.0, 'a'), (1.0, 'bb'), (2.0, 'c'), (3.0, 'd'), (4.0, 'ee')]\n"
        "print('ok')\n" % (path, str(tmp_path / "table")))
    assert run_python(code).stdout.strip() == "ok"


def test_writer_dying_before_flush_leaves_the_old_store(tmp_path, run_python):
    path = str(tmp_path / "s")
    bcolz.carray(np.arange(10.0), rootdir=path, chunklen=4)
    # The child fills the leftover, writes whole chunks, then dies without flushing.
    run_python("import bcolz, numpy as np, os\n"
               "s = bcolz.open(%r, mode='a')\n"
               "s.append(np.arange(10.0, 30.0))\n"
               "os._exit(0)\n" % path)
    s = bcolz.open(path, mode="r")
    np.testing.assert_array_equal(s[:], np.arange(10.0))
    s = bcolz.open(path, mode="a")
    s.append([10.0, 11.0, 12.0])
    s.flush()
    np.testing.assert_array_equal(bcolz.open(path, mode="r")[:], np.arange(13.0))


@pytest.mark.parametrize("flushed", ["date", "s"])
def test_table_writer_dying_between_columns(tmp_path, run_python, flushed):
    path = str(tmp_path / "t")
    bcolz.ctable([np.arange(3.0), np.array(["a", "b", "c"])], names=["date", "s"], rootdir=path, chunklen=2)
    # Only one column reaches the disk: the table keeps its rows.
    run_python("import bcolz, os\n"
               "t = bcolz.open(%r, mode='a')\n"
               "t.append([[3.0, 4.0], ['d', 'e']])\n"
               "t.cols[%r].flush()\n"
               "os._exit(0)\n" % (path, flushed))
    t = bcolz.open(path, mode="r")
    assert len(t) == 3 and [tuple(r) for r in t[:]] == [(0.0, "a"), (1.0, "b"), (2.0, "c")]
    assert [tuple(r) for r in t] == [(0.0, "a"), (1.0, "b"), (2.0, "c")]
    with pytest.raises(IndexError):
        t[3]
    t = bcolz.open(path, mode="a")
    t.append((9.0, "z"))
    t.flush()
    again = bcolz.open(path, mode="r")
    assert [tuple(r) for r in again[:]] == [(0.0, "a"), (1.0, "b"), (2.0, "c"), (9.0, "z")]
    assert [len(again.cols[n]) for n in again.names] == [4, 4]


def test_dropped_store_flushes(tmp_path):
    path = str(tmp_path / "s")
    s = bcolz.carray(np.arange(3.0), rootdir=path)
    s.append([3.0])
    del s
    np.testing.assert_array_equal(bcolz.open(path, mode="r")[:], np.arange(4.0))


# A child whose files may not grow past a limit: writes fail with EFBIG
# (errno 27) instead of the process being killed.
LIMITED = ("import resource, signal\n"
           "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
           "resource.setrlimit(resource.RLIMIT_FSIZE, (%d, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))\n")


def data_files(path):
    return sorted(os.path.relpath(os.path.join(d, f), path) for d, _, files in os.walk(path)
                  for f in files if "/data/" in os.path.join(d, f) or ".tmp-" in f)


# (column type, file-size limit, the file of column a the write fails on)
CUTS = [
    ("i1", 38, "/a/meta/sizes"),  # a's new data file fits, its sizes do not
    ("S40", 80, "/a/data/__1.blp"),  # a's sizes fit, its data file does not
]


@pytest.mark.parametrize("dtype, limit, fails_on", CUTS)
def test_repaired_table_cut_between_data_and_sizes(tmp_path, run_python, dtype, limit, fails_on):
    path = str(tmp_path / "t")
    col = np.arange(10).astype(dtype)
    bcolz.ctable([col[:6], col[:6]], names=["a", "b"], rootdir=path, chunklen=4)
    head = "import bcolz, numpy as np, os\ncol = np.arange(10).astype(%r)\np = %r\n" % (dtype, path)
    # Killed between its columns: a holds 10 rows on disk, b 6.
    run_python(head + "t = bcolz.open(p, 'a')\nt.append([col[6:], col[6:]])\n"
               "t.cols['a'].flush()\nos._exit(0)\n")
    # The next writer cuts a back to 6 rows, and one of a's writes fails.
    out = run_python(LIMITED % limit + head +
                     "try:\n"
                     "    t = bcolz.open(p, 'a')\n"
                     "    t.append((col[9:], col[9:]))\n"
                     "    t.flush()\n"
                     "except OSError as e:\n"
                     "    print(e.errno, e)\n").stdout
    assert out.startswith("27 ") and fails_on in out, out
    # Every durable row reads in a fresh process, and a writer carries on.
    out = run_python(head +
                     "t = bcolz.open(p, 'r')\n"
                     "assert len(t) == 6 and [list(t[:][n]) for n in 'ab'] == [list(col[:6])] * 2\n"
                     "t = bcolz.open(p, 'a')\n"
                     "assert [len(t.cols[n]) for n in 'ab'] == [6, 6]\n"
                     "t.append((col[8:9], col[8:9]))\n"
                     "t.flush()\n"
                     "t = bcolz.open(p, 'r')\n"
                     "want = list(col[:6]) + [col[8]]\n"
                     "assert [list(t.cols[n][:]) for n in 'ab'] == [want] * 2 and list(t[:]['b']) == want\n"
                     "print('ok')\n").stdout
    assert out.strip() == "ok"


# Each failing append adds 1,490 zeros then 3,000 random values to a store of
# 10 rows in chunks of 1,000: the first chunk files fit under the limit, a
# random one does not. The limit is then lifted, and the caller flushes or
# drops the store.
FAILED_WRITES = {
    "carray append": ("s = bcolz.open(p, 'a')\n"
                      "try:\n"
                      "    s.append(np.concatenate([np.zeros(1490), rng.random(3000)]))\n"
                      "except OSError as e:\n"
                      "    print(e.errno)\n"
                      "assert len(s) == 10 and list(s[:]) == list(range(10))\n"),
    # The first column's rows all fit: the second column's failure takes them back.
    "table append": ("s = bcolz.open(p, 'a')\n"
                     "try:\n"
                     "    s.append([np.zeros(4490), np.concatenate([np.zeros(1490), rng.random(3000)])])\n"
                     "except OSError as e:\n"
                     "    print(e.errno)\n"
                     "assert len(s) == 10 and [len(s.cols[n]) for n in s.names] == [10, 10]\n"
                     "assert list(s[:]['a']) == list(range(10))\n"),
    # A flush that failed is not tried again when the store is dropped.
    "flush": ("s = bcolz.open(p, 'a')\n"
              "s.append(rng.random(500))\n"
              "try:\n"
              "    s.flush()\n"
              "except OSError as e:\n"
              "    print(e.errno)\n"),
}


@pytest.mark.parametrize("case, after", [(c, a) for c in ("carray append", "table append")
                                         for a in ("flush", "drop", "append")] + [("flush", "drop")])
def test_failed_write_adds_nothing(tmp_path, run_python, case, after):
    path = str(tmp_path / "s")
    table = case.startswith("table")
    if table:
        bcolz.ctable([np.arange(10.0), np.arange(10.0)], names=["a", "b"], rootdir=path, chunklen=1000)
    else:
        bcolz.carray(np.arange(10.0), rootdir=path, chunklen=1000)
    before = data_files(path)
    rows = "s[:]['b']" if table else "s[:]"

    def more(start):
        block = "np.arange(%d.0, %d.0)" % (start, start + 3)
        return "[%s] * 2" % block if table else block

    # "append": the same object takes more rows afterwards.
    then = {"flush": "s.flush()\n", "drop": "", "append": "s.append(%s)\ns.flush()\n" % more(10)}[after]
    code = (LIMITED % 3000 + "import bcolz, gc, numpy as np\nrng = np.random.default_rng(5)\np = %r\n" % path
            + FAILED_WRITES[case]
            + "resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY,) * 2)\n"
            + then + "del s\ngc.collect()\n")
    assert run_python(code).stdout.strip() == "27"
    assert data_files(path) == before  # the chunk files it wrote are gone, no temporary file is left
    n = 13 if after == "append" else 10
    out = run_python("import bcolz, numpy as np\n"
                     "p = %r\n"
                     "s = bcolz.open(p, 'r')\n"
                     "assert len(s) == %d and list(%s) == list(range(%d))\n"
                     "s = bcolz.open(p, 'a')\n"
                     "s.append(%s)\n"
                     "s.flush()\n"
                     "s = bcolz.open(p, 'r')\n"
                     "print(len(s), list(%s) == list(range(%d)))\n"
                     % (path, n, rows, n, more(n), rows, n + 3)).stdout
    assert out.split() == [str(n + 3), "True"]
