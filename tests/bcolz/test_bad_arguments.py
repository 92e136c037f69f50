"""Whatever a caller hands the column store (an instance made without
__init__, None or another object as `self`, text that cannot be encoded,
numbers past every range, a damaged meta file), the process survives and the
error names what was wrong. Every call runs in a forked child, so a crash or
a sanitizer report fails only its own case."""
import inspect
import json
import os
import pickle
import select
import signal
import time

import numpy as np
import pytest

import bcolz

CLASSES = [bcolz.carray, bcolz.ctable, bcolz.cols, bcolz.attrs, bcolz.cparams,
           bcolz._carray_iterator, bcolz._ctable_iterator]
# What a well-behaved error never shows: the interpreter's or the binding
# library's wording for a conversion that went wrong, or C++ library text.
FOREIGN = ("Unable to cast", "std::", "basic_string", "bad_alloc", "_M_", "returned a result with an exception set")
CHILD_SECONDS = 60


def in_child(call):
    """Runs `call` in a forked child: ('ok', repr) or (exception type, message),
    or ('signal', n) / ('exit', status) when the child did not come back."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            try:
                outcome = ("ok", repr(call())[:200])
            except BaseException as e:
                outcome = (type(e).__name__, e)
            try:
                outcome = (outcome[0], str(outcome[1]))
            except Exception as e:  # a message naming an object whose repr fails
                outcome = (outcome[0], "<unprintable: %s>" % type(e).__name__)
            os.write(write_end, pickle.dumps(outcome))
        finally:
            os._exit(0)
    os.close(write_end)
    data, deadline = b"", time.monotonic() + CHILD_SECONDS
    try:
        while True:
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                pytest.fail("the call took over %d s" % CHILD_SECONDS)
            chunk = os.read(read_end, 1 << 16)
            if not chunk:
                break
            data += chunk
    finally:
        os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return ("signal", os.WTERMSIG(status))
    if os.WEXITSTATUS(status) or not data:
        return ("exit", os.WEXITSTATUS(status))
    return pickle.loads(data)


def refused(call, errors, *words):
    """The call raises one of `errors` (names), its message carries `words`
    and nothing foreign."""
    kind, message = in_child(call)
    assert kind in errors, (kind, message)
    assert not any(f in message for f in FOREIGN), message
    for w in words:
        assert w in message, (w, message)
    return message


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    root = tmp_path_factory.mktemp("bad_arguments")
    a = bcolz.carray(np.arange(40.0).reshape(20, 2), rootdir=str(root / "a"), chunklen=8)
    t = bcolz.ctable([np.arange(10.0), np.arange(10)], names=["x", "n"], rootdir=str(root / "t"), chunklen=4)
    a.flush()
    t.flush()
    return {"root": root, "a": a, "t": t}


def callables(cls):
    """(name, function taking the receiver first, other arguments) of every
    compiled method and property of `cls`."""
    out = []
    for name, v in vars(cls).items():
        if name in ("__init__", "__new__"):
            continue
        # Methods come wrapped in an instancemethod.
        f = v.fget if isinstance(v, property) else getattr(v, "__func__", v)
        if type(f).__name__ != "builtin_function_or_method":
            continue
        params = list(inspect.signature(f).parameters.values())[1:]
        needed = [p for p in params if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        out.append((name, f, [0] * len(needed)))
    return out


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_instances_made_without_init_refuse_every_call(cls):
    bare = cls.__new__(cls)
    for name, f, args in callables(cls):
        refused(lambda: f(bare, *args), ("TypeError",), "not initialised", "bcolz." + cls.__name__)
    if cls is bcolz.cparams:
        # Also where a bare one comes as an argument.
        refused(lambda: bcolz.cparams() == bare, ("TypeError",), "not initialised")
        refused(lambda: bcolz.carray([1.0], cparams=bare), ("TypeError",), "not initialised")
    if cls is bcolz.ctable:
        refused(lambda: bcolz.ctable([[1.0]], names=["a"]).append(bare), ("TypeError",), "not initialised")


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_a_wrong_receiver_is_refused(cls, stores):
    other = bcolz.cparams() if cls is not bcolz.cparams else stores["a"]
    for name, f, args in callables(cls):
        for wrong in (None, other):
            refused(lambda: f(wrong, *args), ("TypeError",), name, "bcolz." + cls.__name__)


def test_the_sweeps_reach_every_method():
    names = {cls.__name__: {name for name, _, _ in callables(cls)} for cls in CLASSES}
    assert {"__len__", "__getitem__", "__iter__", "searchsorted", "append", "len", "attrs"} <= names["carray"]
    assert {"__next__", "__iter__"} <= names["_ctable_iterator"] and "__eq__" in names["cparams"]


def test_receivers_of_the_right_class_still_work(stores):
    # The same calls on sound instances: the sweep above must not refuse them.
    a, t = stores["a"], stores["t"]
    assert bcolz.carray.__len__(a) == 20 and bcolz.ctable.cols.fget(t).names == ["x", "n"]
    assert bcolz._carray_iterator.__next__(iter(a)).tolist() == [0.0, 1.0]


class Raises:
    def __index__(self):
        raise ZeroDivisionError("from __index__")

    def __eq__(self, other):
        raise ZeroDivisionError("from __eq__")

    __hash__ = None


SURROGATE = "\ud800"
MEGA = "a" * (1 << 20)


LOOP = []
LOOP.append(LOOP)


def inside(s, name):
    return str(s["root"] / name)


HOSTILE = [
    # Compression settings: named, with the value as given.
    ("clevel 2**63", lambda s: bcolz.cparams(clevel=2**63), "ValueError", ["clevel", str(2**63)]),
    ("clevel 2**31", lambda s: bcolz.cparams(clevel=2**31), "ValueError", ["clevel", "2147483648"]),
    ("clevel -2**31-1", lambda s: bcolz.cparams(clevel=-2**31 - 1), "ValueError", ["clevel", "-2147483649"]),
    ("shuffle 2**64", lambda s: bcolz.cparams(shuffle=2**64), "ValueError", ["shuffle", str(2**64)]),
    ("quantize 2**63", lambda s: bcolz.cparams(quantize=2**63), "ValueError", ["quantize", str(2**63)]),
    ("quantize -2**63", lambda s: bcolz.cparams(quantize=-2**63), "ValueError", ["quantize"]),
    ("clevel 10**5000", lambda s: bcolz.cparams(clevel=10**5000), "ValueError", ["clevel", "16610 bits"]),
    ("clevel float", lambda s: bcolz.cparams(clevel=1.5), "TypeError", ["clevel", "float"]),
    ("clevel None", lambda s: bcolz.cparams(clevel=None), "TypeError", ["clevel"]),
    ("clevel __index__ raises", lambda s: bcolz.cparams(clevel=Raises()), "TypeError", ["clevel"]),
    ("cname surrogate", lambda s: bcolz.cparams(cname=SURROGATE), "ValueError", ["cname"]),
    ("cname NUL", lambda s: bcolz.cparams(cname="lz4\0x"), "ValueError", ["lz4"]),
    ("cname None", lambda s: bcolz.cparams(cname=None), "TypeError", ["cname"]),
    ("cparams dict huge", lambda s: bcolz.carray([1.0], cparams={"clevel": 2**70}), "ValueError", ["clevel"]),
    ("cparams dict key", lambda s: bcolz.carray([1.0], cparams={SURROGATE: 1}), "ValueError", ["compression parameter"]),
    ("cparams dict int key", lambda s: bcolz.carray([1.0], cparams={1: 1}), "ValueError", ["compression parameter"]),
    ("cparams wrong type", lambda s: bcolz.carray([1.0], cparams=[5]), "TypeError", ["cparams"]),
    ("chunklen 2**61", lambda s: bcolz.carray([1.0], chunklen=2**61), "ValueError", ["chunklen"]),
    ("chunklen 2**64", lambda s: bcolz.carray([1.0], chunklen=2**64), "ValueError", ["chunklen"]),
    ("expectedlen 2**64", lambda s: bcolz.carray([1.0], expectedlen=2**64), "ValueError", ["expectedlen"]),
    # Text that cannot be encoded, and other values that are not text.
    ("table key surrogate", lambda s: s["t"][SURROGATE], "ValueError", ["column name"]),
    ("cols key surrogate", lambda s: s["t"].cols[SURROGATE], "ValueError", ["column name"]),
    ("cols key None", lambda s: s["t"].cols[None], "TypeError", ["column name"]),
    ("table key missing", lambda s: s["t"]["nope"], "KeyError", ["nope"]),
    ("side surrogate", lambda s: bcolz.carray([1.0]).searchsorted(1.0, side=SURROGATE), "ValueError", ["side"]),
    ("side 1 MB", lambda s: bcolz.carray([1.0]).searchsorted(1.0, side=MEGA), "ValueError", ["side"]),
    ("column __index__ raises", lambda s: s["a"].searchsorted(1.0, column=Raises()), "ZeroDivisionError", ["__index__"]),
    ("column 2**100", lambda s: s["a"].searchsorted(1.0, column=2**100), "IndexError", []),
    ("key 2**100", lambda s: s["a"][2**100], "IndexError", []),
    ("key __index__ raises", lambda s: s["a"][Raises()], "ZeroDivisionError", ["__index__"]),
    ("carray mode surrogate", lambda s: bcolz.carray([1.0], mode=SURROGATE), "ValueError", ["mode"]),
    ("carray mode None", lambda s: bcolz.carray([1.0], mode=None), "TypeError", ["mode"]),
    ("ctable mode 1 MB", lambda s: bcolz.ctable([[1.0]], names=["a"], mode=MEGA), "ValueError", ["mode"]),
    ("open mode surrogate", lambda s: bcolz.open(inside(s, "a"), mode=SURROGATE), "ValueError", ["mode"]),
    ("rootdir surrogate", lambda s: bcolz.carray([1.0], rootdir=inside(s, SURROGATE)), "ValueError", ["rootdir"]),
    ("rootdir NUL", lambda s: bcolz.carray([1.0], rootdir=inside(s, "x\0y")), "ValueError", ["rootdir"]),
    ("rootdir NUL bytes", lambda s: bcolz.open(os.fsencode(inside(s, "a")) + b"\0"), "ValueError", ["rootdir"]),
    ("rootdir int", lambda s: bcolz.ctable([[1.0]], names=["a"], rootdir=5), "TypeError", ["rootdir"]),
    ("open rootdir object", lambda s: bcolz.open(object()), "TypeError", ["rootdir"]),
    ("name surrogate", lambda s: bcolz.ctable([[1.0]], names=[SURROGATE]), "ValueError", ["column name"]),
    ("name keyword", lambda s: bcolz.ctable([[1.0]], names=["class"], rootdir=inside(s, "kw")), "ValueError", ["class"]),
    ("name underscore", lambda s: bcolz.ctable([[1.0]], names=["_a"]), "ValueError", ["_a"]),
    ("name None", lambda s: bcolz.ctable([[1.0]], names=[None]), "ValueError", ["column names"]),
    ("names raise", lambda s: bcolz.ctable([[1.0]], names=Raises()), "TypeError", []),
    # Data that numpy cannot take.
    ("self-containing list", lambda s: bcolz.carray(LOOP), "ValueError", []),
    ("append wrong shape", lambda s: s["a"].append(np.zeros(3)), "ValueError", []),
    ("append text", lambda s: s["a"].append([["x", "y"]]), "ValueError", []),
    ("attrs key object", lambda s: s["a"].attrs.__setitem__(object(), 1), "TypeError", []),
    ("attrs key unhashable", lambda s: s["a"].attrs[[1]], "TypeError", []),
    ("attrs contains raises", lambda s: Raises() in s["a"].attrs, "TypeError", []),
]


@pytest.mark.parametrize("call, error, words", [c[1:] for c in HOSTILE], ids=[c[0] for c in HOSTILE])
def test_hostile_arguments_get_an_error_that_names_them(stores, call, error, words):
    message = refused(lambda: call(stores), (error,), *words)
    assert len(message) < 400


def test_refused_calls_leave_nothing_on_disk(stores):
    assert sorted(os.listdir(stores["root"])) == ["a", "t"]


def test_paths_that_are_not_utf8_still_show(tmp_path):
    path = os.fsencode(str(tmp_path)) + b"/\xff"
    t = bcolz.ctable([[1.0]], names=["a"], rootdir=path)
    for shown in (repr(t), repr(t["a"]), t.rootdir):
        assert os.fsdecode(path) in shown


def test_a_failed_call_changes_nothing(stores):
    def attempt(change):
        try:
            change()
        except Exception:
            pass

    def check():
        root = stores["root"]
        a = bcolz.open(str(root / "a"), mode="a")
        t = bcolz.open(str(root / "t"), mode="a")
        a.attrs["k"] = 1
        before = (len(a), a[:].tolist(), dict(a.attrs.getall()), len(t), t[:].tolist())
        attempt(lambda: a.append(np.zeros((2, 3))))
        attempt(lambda: a.append([["x", "y"]]))
        attempt(lambda: a.attrs.__setitem__(object(), 2))
        attempt(lambda: a.attrs.__setitem__("k", object()))
        attempt(lambda: t.append([[1.0, 2.0], ["a", "b"]]))
        attempt(lambda: t.append([[1.0, 2.0], [1]]))
        a.flush()
        t.flush()
        again = bcolz.open(str(root / "a"), mode="r"), bcolz.open(str(root / "t"), mode="r")
        after = (len(again[0]), again[0][:].tolist(), dict(again[0].attrs.getall()), len(again[1]),
                 again[1][:].tolist())
        return after == before and (len(a), len(t)) == (before[0], before[3])

    assert in_child(check) == ("ok", "True")


# Meta files of a store with sizes no store can have, and the setting named.
DAMAGE = [
    ("meta/sizes", {"shape": [2**62, 2]}, "sizes"),
    ("meta/sizes", {"shape": [2**62, 2], "nbytes": (2**62 * 16) % 2**64}, "sizes"),
    ("meta/sizes", {"shape": [2**40, 2]}, "sizes"),
    ("meta/sizes", {"shape": [20, 2**61, 4]}, "sizes"),
    ("meta/sizes", {"shape": [-20, 2]}, "sizes"),
    ("meta/sizes", {"shape": [20, 2], "nbytes": -1}, "sizes"),
    ("meta/storage", {"chunklen": 0}, "storage"),
    ("meta/storage", {"chunklen": -8}, "storage"),
    ("meta/storage", {"chunklen": 2**62}, "storage"),
    ("meta/storage", {"cparams": {"clevel": 2**40, "shuffle": 1, "cname": "lz4", "quantize": 0}}, "storage"),
    ("meta/storage", {"cparams": {"clevel": 5, "shuffle": -1, "cname": "lz4", "quantize": 0}}, "storage"),
    ("meta/storage", {"cparams": {"clevel": 5, "shuffle": 1, "cname": "lz4", "quantize": 2**63}}, "storage"),
]


@pytest.mark.parametrize("file, change, named", DAMAGE)
def test_impossible_sizes_in_the_meta_are_damage_naming_the_file(tmp_path, file, change, named):
    path = str(tmp_path / "s")
    bcolz.carray(np.arange(40.0).reshape(20, 2), rootdir=path, chunklen=8).flush()
    meta = os.path.join(path, file)
    doc = json.load(open(meta))
    doc.update(change)
    open(meta, "w").write(json.dumps(doc))
    for mode, use in [("r", lambda s: s[-1]), ("r", lambda s: s[:]), ("a", lambda s: s.append(np.zeros((1, 2))))]:
        refused(lambda: use(bcolz.open(path, mode=mode)), ("ValueError",), "damaged", os.path.join("meta", named))
    assert json.load(open(meta)) == doc


def test_a_damaged_column_leaves_the_others_of_a_table_whole(tmp_path):
    path = str(tmp_path / "t")
    bcolz.ctable([np.arange(10.0), np.arange(10)], names=["x", "n"], rootdir=path).flush()
    open(os.path.join(path, "n", "meta", "storage"), "w").write("{damaged")
    for mode in ("w", "a"):
        refused(lambda: bcolz.open(path, mode=mode), ("ValueError",), os.path.join("n", "meta", "storage"))
    np.testing.assert_array_equal(bcolz.open(os.path.join(path, "x"), mode="r")[:], np.arange(10.0))
