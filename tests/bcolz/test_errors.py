"""Errors callers rely on, and damaged files reported by name, never read as data."""
import json
import re
import os

import numpy as np
import pytest

import bcolz


@pytest.fixture
def store(tmp_path):
    path = str(tmp_path / "s")
    bcolz.carray(np.arange(40.0).reshape(20, 2), rootdir=path, chunklen=8)
    return path


@pytest.mark.parametrize("opener", [bcolz.open, lambda p, mode: bcolz.carray(rootdir=p, mode=mode),
                                    lambda p, mode: bcolz.ctable(rootdir=p, mode=mode)])
@pytest.mark.parametrize("mode", ["r", "a"])
def test_missing_path(tmp_path, opener, mode):
    for path in (tmp_path / "nope", tmp_path / "no" / "parent"):
        with pytest.raises(FileNotFoundError):
            opener(str(path), mode=mode)
        assert not os.path.exists(str(path))


@pytest.mark.parametrize("write", [
    lambda s: s.append(np.zeros((1, 2))),
    lambda s: s.attrs.__setitem__("k", 1),
])
@pytest.mark.parametrize("kind", ["carray", "ctable"])
def test_writes_in_read_mode(tmp_path, store, write, kind):
    if kind == "ctable":
        path = str(tmp_path / "t")
        bcolz.ctable([np.zeros(2), np.zeros(2)], names=["a", "b"], rootdir=path)
        s = bcolz.open(path, mode="r")
        with pytest.raises(OSError):
            s.append((1.0, 2.0))
    else:
        s = bcolz.open(store, mode="r")
    with pytest.raises(OSError):
        write(s)
    s.flush()
    assert len(bcolz.open(s.rootdir, mode="r")) == len(s)


@pytest.mark.parametrize("make", [
    lambda p: bcolz.carray([1.0, 2.0], rootdir=p),
    lambda p: bcolz.carray([1.0, 2.0], rootdir=p, mode="a"),
    lambda p: bcolz.ctable([np.zeros(2)], names=["a"], rootdir=p),
    lambda p: bcolz.carray([1.0], rootdir=p, mode="r"),
])
def test_creating_over_an_existing_store_fails(store, make):
    with pytest.raises(OSError):
        make(store)
    np.testing.assert_array_equal(bcolz.open(store, mode="r")[:], np.arange(40.0).reshape(20, 2))


def test_mode_w_replaces(store):
    s = bcolz.carray(np.array(["x", "y"]), rootdir=store, mode="w")
    assert bcolz.open(store, mode="r")[:].tolist() == ["x", "y"] and s.rootdir == store
    emptied = bcolz.open(store, mode="w")
    assert len(emptied) == 0 and emptied.dtype == np.dtype("<U1")
    emptied.append(["z"])
    emptied.flush()
    assert bcolz.open(store, mode="r")[:].tolist() == ["z"]


def test_failed_replacement_keeps_the_old_store(store):
    with pytest.raises(TypeError):
        bcolz.carray(np.array([object(), 1]), rootdir=store, mode="w")
    np.testing.assert_array_equal(bcolz.open(store, mode="r")[:], np.arange(40.0).reshape(20, 2))
    assert sorted(os.listdir(os.path.dirname(store))) == ["s"]


@pytest.mark.parametrize("rows", [np.zeros((1, 3)), np.zeros((2, 1)), np.zeros(3), np.zeros((2, 2, 1))])
def test_appending_rows_of_another_width(store, rows):
    s = bcolz.open(store, mode="a")
    with pytest.raises(ValueError):
        s.append(rows)
    s.flush()
    assert len(bcolz.open(store, mode="r")) == 20


@pytest.mark.parametrize("rows", [(1.0,), (1.0, 2.0, 3.0), [np.zeros(2), np.zeros(3)]])
def test_table_rows_of_another_width(tmp_path, rows):
    t = bcolz.ctable([np.zeros(2), np.zeros(2)], names=["a", "b"], rootdir=str(tmp_path / "t"))
    with pytest.raises(ValueError):
        t.append(rows)
    assert len(t) == 2 and [len(t.cols[n]) for n in t.names] == [2, 2]


def test_object_dtype_is_refused(tmp_path, store):
    with pytest.raises(TypeError, match="object"):
        bcolz.carray(np.array([{}, []], dtype=object), rootdir=str(tmp_path / "o"))
    assert not os.path.exists(tmp_path / "o")
    meta = os.path.join(store, "meta", "storage")
    doc = json.load(open(meta))
    doc["dtype"] = "object"
    open(meta, "w").write(json.dumps(doc))
    with pytest.raises(TypeError, match="object"):
        bcolz.open(store, mode="r")


@pytest.mark.parametrize("args, error", [
    (dict(mode="x"), ValueError),
    (dict(cparams=bcolz.cparams) , TypeError),
    (dict(chunklen=0), ValueError),
    (dict(chunklen=-1), ValueError),
    (dict(chunklen=2.5), TypeError),
    (dict(expectedlen=-1), ValueError),
])
def test_bad_arguments(tmp_path, args, error):
    with pytest.raises(error):
        bcolz.carray([1.0], rootdir=str(tmp_path / "s"), **args)
    assert not os.path.exists(tmp_path / "s")


@pytest.mark.parametrize("kwargs", [dict(cname="nope"), dict(clevel=10), dict(shuffle=3), dict(quantize=2)])
def test_bad_cparams(tmp_path, kwargs):
    with pytest.raises(ValueError):
        bcolz.cparams(**kwargs)
    for make in (bcolz.carray, lambda d, **kw: bcolz.ctable([d], names=["a"], **kw)):
        with pytest.raises(ValueError):
            make(np.arange(3.0), rootdir=str(tmp_path / "s"), cparams=kwargs)
        assert not os.listdir(tmp_path)


def test_store_claiming_rounded_floats_takes_no_rows(store):
    """A store whose meta says its floats were rounded reads as it is and is not
    continued with rows that were not."""
    meta = os.path.join(store, "meta", "storage")
    doc = json.load(open(meta))
    doc["cparams"]["quantize"] = 3
    open(meta, "w").write(json.dumps(doc))
    s = bcolz.open(store, mode="a")
    np.testing.assert_array_equal(s[:], np.arange(40.0).reshape(20, 2))
    with pytest.raises(ValueError, match="quantize"):
        s.append(np.zeros((1, 2)))
    s.flush()
    assert len(bcolz.open(store, mode="r")) == 20 and json.load(open(meta)) == doc


@pytest.mark.parametrize("names", [["a", "../escape"], ["a", "a"], ["a", "__attrs__"], ["a", ""], ["a", 1]])
def test_unsafe_column_names(tmp_path, names):
    with pytest.raises(ValueError):
        bcolz.ctable([np.zeros(1), np.zeros(1)], names=names, rootdir=str(tmp_path / "t"))
    assert not os.path.exists(tmp_path / "escape") and not os.path.exists(tmp_path / "t")


def damage_chunk(path, how):
    f = os.path.join(path, "data", "__1.blp")
    raw = open(f, "rb").read()
    if how == "missing":
        os.remove(f)
        return f
    if how == "truncated":
        raw = raw[: len(raw) // 2]
    elif how == "magic":
        raw = b"XXXX" + raw[4:]
    elif how == "garbage":
        raw = raw[:32] + bytes(len(raw) - 32)
    elif how == "nbytes":
        raw = raw[:20] + (10**6).to_bytes(4, "little") + raw[24:]
    elif how == "empty":
        raw = b""
    open(f, "wb").write(raw)
    return f


@pytest.mark.parametrize("how", ["missing", "truncated", "magic", "garbage", "nbytes", "empty"])
@pytest.mark.parametrize("read", [lambda s: s[:], lambda s: s[9, 1], lambda s: s[8:10], lambda s: list(s)])
def test_damaged_chunk_names_the_file(store, how, read):
    f = damage_chunk(store, how)
    s = bcolz.open(store, mode="r")
    with pytest.raises(ValueError, match=f):
        read(s)
    np.testing.assert_array_equal(s[:8], np.arange(16.0).reshape(8, 2))


@pytest.mark.parametrize("file, text", [
    ("meta/sizes", "{not json"),
    ("meta/sizes", '{"shape": [21, 2], "nbytes": 320, "cbytes": 1}'),
    ("meta/sizes", '{"shape": "x"}'),
    ("meta/storage", "[]"),
    ("meta/storage", '{"dtype": "float64", "chunklen": 0}'),
    ("meta/storage", '{"dtype": "weird", "chunklen": 8}'),
    ("__attrs__", "[1, 2]"),
])
def test_damaged_meta_names_the_file(store, file, text):
    open(os.path.join(store, file), "w").write(text)
    with pytest.raises((ValueError, TypeError), match=os.path.basename(file)):
        bcolz.open(store, mode="r").attrs


def test_damaged_table_meta(tmp_path):
    path = str(tmp_path / "t")
    bcolz.ctable([np.zeros(2)], names=["a"], rootdir=path)
    for text in ['{"names": ["../../etc"]}', '{"names": "a"}', "nope"]:
        open(os.path.join(path, "__rootdirs__"), "w").write(text)
        with pytest.raises(ValueError, match="__rootdirs__"):
            bcolz.open(path, mode="r")


def test_a_data_frame_is_not_taken_for_columns(tmp_path):
    import pandas as pd
    with pytest.raises(TypeError):
        bcolz.ctable(pd.DataFrame({"date": [1.0], "s": ["x"]}), rootdir=str(tmp_path / "t"))
    assert not os.path.exists(tmp_path / "t")


def test_a_directory_that_is_no_store(tmp_path):
    (tmp_path / "d").mkdir()
    with pytest.raises(ValueError, match="not a column store"):
        bcolz.open(str(tmp_path / "d"), mode="r")


def test_bytes_and_path_objects_name_the_same_place(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    target = tmp_path / "stores" / "s"
    bcolz.carray([1.0, 2.0], rootdir=os.fsencode(str(target)))
    assert os.listdir(tmp_path) == ["stores"] and os.listdir(tmp_path / "stores") == ["s"]
    np.testing.assert_array_equal(bcolz.open(target, mode="r")[:], [1.0, 2.0])
    assert bcolz.open(os.fsencode(str(target)), mode="r").rootdir == str(target)
    odd = os.fsencode(str(tmp_path)) + b"/caf\xe9"  # not UTF-8
    with pytest.raises(FileNotFoundError):
        bcolz.open(odd, mode="r")
    assert os.fsencode(bcolz.carray([3.0], rootdir=odd).rootdir) == odd
    np.testing.assert_array_equal(bcolz.open(odd, mode="r")[:], [3.0])


@pytest.mark.parametrize("rows", [["abcd"], np.array([b"abcd"]), np.array([("x", 1.0)], dtype=[("s", "<U9"), ("v", "f8")])["s"]])
def test_text_too_wide_for_the_column_is_refused(tmp_path, rows):
    path = str(tmp_path / "s")
    kind = "|S3" if isinstance(rows, np.ndarray) and rows.dtype.kind == "S" else "<U3"
    bcolz.carray(np.array(["abc"], dtype=kind), rootdir=path, chunklen=2)
    s = bcolz.open(path, mode="a")
    if len(max(np.asarray(rows).tolist(), key=len)) > 3:
        with pytest.raises(ValueError, match="does not fit"):
            s.append(rows)
    else:
        s.append(rows)  # a wider type whose values fit is fine
    s.flush()
    assert bcolz.open(path, mode="r")[:].tolist() in ([b"abc"], ["abc"], ["abc", "x"])


def test_a_failed_chunk_write_loses_no_later_rows(tmp_path):
    path = str(tmp_path / "s")
    bcolz.carray(np.arange(2.0), rootdir=path, chunklen=4)
    s = bcolz.open(path, mode="a")
    s.append([2.0])
    data = os.path.join(path, "data")
    os.rename(data, data + "-away")
    open(data, "w").close()  # a file in the folder's place: the chunk cannot be written
    with pytest.raises(NotADirectoryError):
        s.append([3.0, 4.0, 5.0])
    os.remove(data)
    os.rename(data + "-away", data)
    s.append([7.0, 8.0, 9.0])
    s.flush()
    np.testing.assert_array_equal(bcolz.open(path, mode="r")[:], [0.0, 1.0, 2.0, 7.0, 8.0, 9.0])


def plant(f, how):
    """Puts something hostile in the place of the store file `f`."""
    os.remove(f)
    if how == "zero":
        os.symlink("/dev/zero", f)
    elif how == "fifo":
        os.mkfifo(f)  # no writer: opening it to read would wait for one
    elif how == "huge":
        with open(f, "wb") as out:
            out.truncate(1 << 30)  # sparse: a gigabyte of zeros that would be read whole
    else:
        os.mkdir(f)


@pytest.mark.parametrize("how", ["zero", "fifo", "huge", "folder"])
@pytest.mark.parametrize("layout, file", [
    ("carray", "data/__1.blp"),  # a full chunk
    ("carray", "data/__2.blp"),  # the leftover
    ("carray", "meta/sizes"),
    ("carray", "meta/storage"),
    ("carray", "__attrs__"),
    ("ctable", "__rootdirs__"),
    ("ctable", "__attrs__"),
    ("ctable", "b/data/__0.blp"),
])
@pytest.mark.parametrize("mode", ["r", "a"])
def test_files_that_are_no_store_files_are_refused_unread(tmp_path, layout, file, how, mode):
    import signal

    path = str(tmp_path / "s")
    if layout == "carray":
        bcolz.carray(np.arange(40.0).reshape(20, 2), rootdir=path, chunklen=8)
    else:
        bcolz.ctable([np.arange(20.0), np.arange(20.0)], names=["a", "b"], rootdir=path, chunklen=8)
    f = os.path.join(path, file)
    plant(f, how)

    def hung(*_):
        raise AssertionError("reading a hostile store file did not return")

    old = signal.signal(signal.SIGALRM, hung)
    signal.alarm(20)
    try:
        with pytest.raises(ValueError, match=f"{re.escape(f)}.*(not a regular file|larger than)"):
            s = bcolz.open(path, mode=mode)
            s.attrs
            s[:]
            [s[i] for i in range(len(s))]
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


def test_attributes_too_large_to_read_back_are_refused(store):
    s = bcolz.open(store, mode="a")
    s.attrs["small"] = 1
    with pytest.raises(ValueError, match="attributes"):
        s.attrs["big"] = "x" * (16 << 20)
    assert dict(bcolz.open(store, mode="r").attrs) == {"small": 1}
