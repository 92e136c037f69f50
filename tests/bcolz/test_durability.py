"""What other processes see: a flushed store opens there; a writer that dies
before its flush leaves the store as it was."""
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
