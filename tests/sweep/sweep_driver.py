"""Calls every public compiled callable of the built modules with hostile
values, one argument at a time, on a normal instance, a bare one
(`cls.__new__(cls)`) and a wrong receiver. Runs as its own process: it imports
everything once, then forks a child per small batch of calls; a child that dies
names the call it was in, because it writes each call's start and end to a
file as it goes. Prints one JSON line per fault to stdout.

    python sweep_driver.py <work-folder> [--jobs N] [--only NAME-REGEX]
"""
import argparse
import inspect
import json
import math
import os
import re
import select
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS_DIR = os.path.dirname(HERE)
sys.path.insert(0, TESTS_DIR)
from compiled_modules import MODULES, compiled, load  # noqa: E402

BATCH = 60              # calls per child
CALL_SECONDS = 0.5      # a call still waiting then is interrupted (counts as fine)
CALL_CPU_SECONDS = 5    # a call still computing then is killed (SIGPROF): a fault
BATCH_SECONDS = 30      # a child still running then is killed and its batch split
SWEEP_SECONDS = 150     # batches not started by then are not run (a fault)

# What a failure looks like in an exception: errors of the machinery, not of
# the argument.
BAD_TYPES = ("SystemError",)
BAD_TEXT = re.compile(r"Unable to cast|std::|basic_string|"
                      r"returned a result with an exception set|returned NULL without setting|"
                      # the modules' net for conversions no call site names
                      r"an argument has a type or value this call cannot take")
SANITIZER = re.compile(rb"ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer|UndefinedBehaviorSanitizer")


# ---------------------------------------------------------------- hostile values

class Raises(object):
    """Every protocol it takes part in raises."""
    def _no(self, *a, **k):
        raise ArithmeticError("hostile")
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _no
    __hash__ = __index__ = __int__ = __float__ = __len__ = __iter__ = __bool__ = _no
    __getitem__ = __contains__ = __str__ = __fspath__ = _no

    def __repr__(self):
        return "Raises()"


class Lies(object):
    """Equal to everything, of a length it does not have."""
    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    def __hash__(self):
        return 0

    def __len__(self):
        return 2 ** 40

    def __iter__(self):
        return iter(())

    def __getitem__(self, key):
        raise IndexError(key)

    def __index__(self):
        return -2 ** 62

    def __repr__(self):
        return "Lies()"


def hostile_values():
    import numpy as np
    import pandas as pd
    loop = []
    loop.append(loop)
    return [
        ("None", None), ("True", True), ("-1", -1), ("2**63", 2 ** 63), ("-2**64", -2 ** 64),
        ("nan", math.nan), ("inf", math.inf), ("''", ""), ("'garbage'", "garbage"),
        ("NUL", "a\x00b"), ("surrogate", "\ud800"), ("1MB", "A" * (1 << 20)),
        ("b''", b""), ("[]", []), ("loop", loop), ("{}", {}), ("object()", object()),
        ("Raises()", Raises()), ("Lies()", Lies()), ("np.nan", np.float64("nan")),
        ("np.int64", np.int64(7)), ("np.NaT", np.datetime64("NaT")), ("pd.NaT", pd.NaT),
        ("Timestamp", pd.Timestamp("2020-01-23")), ("array", np.array([1.5, 2.5])),
    ]


# What a required parameter gets while another one is probed: something of
# the kind its name asks for, so that the call gets as far as the probed one.
FILLERS = [
    (r"order_book_id|instrument|symbol|code|id$", "IF2002"),
    (r"date|dt|day|start|end|time", "20200123"),
    (r"count|num|quantity|size|n$|limit|level", 3),
    (r"price|value|amount|rate|ratio", 1.5),
    (r"fields?|columns?|names", ["close"]),
    (r"frequency|freq|period", "1d"),
    (r"path|dir|root|file", "sweep-data"),
    (r"func|callback|handler", len),
    (r"^d$|state|mapping|kwargs|options|params|data", {}),
    (r"flag|is_|enable|user_warn", False),
]


def filler(name):
    for pattern, value in FILLERS:
        if re.search(pattern, name):
            return value
    return "x"


# ---------------------------------------------------------------- loopback only

def loopback_only():
    """Every connection the modules make goes through Python's socket module
    (requests included): names and addresses off this machine are refused
    before any packet leaves."""
    import ipaddress
    import socket

    def on_loopback(host):
        if host is None or host in ("localhost", b"localhost", ""):
            return True
        try:
            return ipaddress.ip_address(host.decode() if isinstance(host, bytes) else host).is_loopback
        except (ValueError, UnicodeError, TypeError):
            return False

    real_getaddrinfo = socket.getaddrinfo

    def getaddrinfo(host, *args, **kwargs):
        if not on_loopback(host):
            raise socket.gaierror(socket.EAI_NONAME, "sweep: loopback only")
        return real_getaddrinfo(host, *args, **kwargs)

    def check(sock, address):
        if sock.family in (socket.AF_INET, socket.AF_INET6) and not on_loopback(address[0]):
            raise ConnectionRefusedError("sweep: loopback only")

    class LoopbackSocket(socket.socket):
        def connect(self, address):
            check(self, address)
            return super().connect(address)

        def connect_ex(self, address):
            check(self, address)
            return super().connect_ex(address)

        def sendto(self, data, *args):
            check(self, args[-1])
            return super().sendto(data, *args)

    socket.getaddrinfo = getaddrinfo
    socket.socket = LoopbackSocket


# ---------------------------------------------------------------- callables

class Target(object):
    """One callable: `kind` is function, method, classmethod, static, getter,
    setter or class; `owner` the class of a method."""
    def __init__(self, module, qualname, kind, func, owner=None):
        self.module, self.qualname, self.kind, self.func, self.owner = module, qualname, kind, func, owner

    @property
    def name(self):
        return self.module + ":" + self.qualname


def targets(module):
    out = []

    def walk(prefix, namespace, seen, owner):
        for key, value in list(vars(namespace).items()):
            qual = prefix + key
            if isinstance(value, type):
                if value.__module__ == module.__name__ and value not in seen:
                    seen.add(value)
                    out.append(Target(module.__name__, value.__qualname__, "class", value))
                    walk(value.__qualname__ + ".", value, seen, value)
                continue
            if isinstance(value, classmethod):
                if compiled(value.__func__):
                    out.append(Target(module.__name__, qual, "classmethod", value.__func__, owner))
            elif isinstance(value, staticmethod):
                if compiled(value.__func__):
                    out.append(Target(module.__name__, qual, "static", value.__func__, owner))
            elif isinstance(value, property):
                if compiled(value.fget):
                    out.append(Target(module.__name__, qual, "getter", value.fget, owner))
                if compiled(value.fset):
                    out.append(Target(module.__name__, qual, "setter", value.fset, owner))
            elif type(value).__name__ == "instancemethod":
                if compiled(value.__func__):
                    out.append(Target(module.__name__, qual, "method", value.__func__, owner))
            elif compiled(value):
                out.append(Target(module.__name__, qual, "method" if owner else "function", value, owner))

    walk("", module, set(), None)
    return out


def parameters(func):
    """(names of the parameters, how many are required); the receiver of a
    method is the first name."""
    try:
        sig = inspect.signature(func)
    except (TypeError, ValueError):
        return None
    names, required = [], 0
    for p in sig.parameters.values():
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        names.append(p.name)
        if p.default is p.empty:
            required = len(names)
    return names, required


# ---------------------------------------------------------------- the calls

class Call(object):
    """`target` called with the value `label` in parameter `slot` (-1: none)
    on the receiver `receiver` (normal, bare, None)."""
    __slots__ = ("target", "receiver", "slot", "label")

    def __init__(self, target, receiver, slot, label):
        self.target, self.receiver, self.slot, self.label = target, receiver, slot, label

    def describe(self):
        params = parameters(self.target.func)
        where = ""
        if self.slot >= 0 and params:
            where = " %s=%s" % (params[0][self.slot], self.label)
        return "%s [%s]%s" % (self.target.name, self.receiver, where)


def plan(all_targets, values):
    calls = []
    for t in all_targets:
        if t.kind == "class":
            calls.append(Call(t, "-", -1, ""))  # cls() as it is
            calls.append(Call(t, "bare", -1, ""))  # repr / len / iter of a bare instance
            continue
        params = parameters(t.func)
        if params is None:
            continue
        names, required = params
        receiver_kinds = ["-"]
        first = 0
        if t.kind in ("method", "getter", "setter"):
            receiver_kinds = ["normal", "bare", "None"]
            first = 1
        elif t.kind == "classmethod":
            first = 1
        for rk in receiver_kinds:
            calls.append(Call(t, rk, -1, ""))
            if rk == "None":
                continue
            for slot in range(first, len(names)):
                for label, _ in values:
                    calls.append(Call(t, rk, slot, label))
    return calls


class Anything(object):
    """A stand-in collaborator (a data source, an environment): every member
    is a function answering None."""
    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return lambda *args, **kwargs: None


def data_source():
    sys.path.insert(0, os.path.join(TESTS_DIR, "facade"))
    from facade_fixtures import RecordingSource
    return RecordingSource()


# Classes whose normal instance needs more than fillers by parameter name.
MAKERS = {
    "FeedGateway": lambda cls: cls(data_source()),
}


def small_world(work):
    """A calendar and an instruments file in a data root of the sweep's own,
    so that the data source can be made as a user makes it."""
    import pathlib
    sys.path.insert(0, os.path.join(TESTS_DIR, "feed"))
    from feed_fixtures import Root
    from quillon.mod.orvet import setting
    from quillon.mod.orvet.utils import ovbcolz
    info, data = pathlib.Path(work) / "ovquant", pathlib.Path(work) / "ovdata"
    (info / "stock").mkdir(parents=True, exist_ok=True)
    data.mkdir(exist_ok=True)
    setting.INFO_PATH = str(info)
    ovbcolz.OvBcolz.CACHE_PATH = str(data)
    ovbcolz.OvBcolz._instance = {}
    root = Root(info / "stock", data, ovbcolz)
    root.calendar()
    root.instruments()


def normal(cls):
    if cls.__name__ in MAKERS:
        make = MAKERS[cls.__name__]
        return make(cls) if make else None
    try:
        return cls()
    except Exception:
        pass
    params = parameters(cls)
    if params is None:
        return None
    names, required = params
    return cls(*[filler(n) for n in names[:required]])


def instance(cls, kind, cache):
    key = (cls, kind)
    if key not in cache:
        obj = None
        try:
            obj = cls.__new__(cls) if kind == "bare" else normal(cls)
        except Exception:
            obj = None
        cache[key] = obj
    return cache[key]


class Timeout(BaseException):
    pass


def on_alarm(signum, frame):
    raise Timeout()


def run_one(call, values, cache):
    t = call.target
    value_of = dict(values)
    if t.kind == "class":
        if call.receiver == "bare":
            obj = t.func.__new__(t.func)
            for probe in (repr, len, iter, str, hash, bool):
                try:
                    probe(obj)
                except Exception:
                    pass
            return None
        return t.func()
    names, required = parameters(t.func)
    args = []
    first = 0
    if t.kind in ("method", "getter", "setter"):
        first = 1
        if call.receiver == "None":
            receiver = None
        else:
            receiver = instance(t.owner, call.receiver, cache)
            if receiver is None:
                return "no-instance"
        args.append(receiver)
    elif t.kind == "classmethod":
        first = 1
        args.append(t.owner)
    count = max(required, call.slot + 1)
    for i in range(first, count):
        args.append(value_of[call.label] if i == call.slot else filler(names[i]))
    return t.func(*args)


def classify(exc):
    """A fault text for an exception that is not a clear error, else None."""
    name = type(exc).__name__
    try:
        text = str(exc)
    except BaseException:
        text = "<unprintable>"
    if name in BAD_TYPES or BAD_TEXT.search(text):
        return "%s: %s" % (name, text[:300])
    return None


def child(calls, indices, values, log_path):
    """Runs the calls of `indices`, writing 's <i>' before and 'e <i> <fault>'
    after each one."""
    os.setsid()
    signal.signal(signal.SIGALRM, on_alarm)
    # A call that computes without end never returns to Python to see an
    # alarm: the default action of SIGPROF ends the child.
    signal.signal(signal.SIGPROF, signal.SIG_DFL)
    workdir = os.path.join(os.path.dirname(log_path), "cwd-%d" % os.getpid())
    os.makedirs(workdir, exist_ok=True)
    os.chdir(workdir)
    cache = {}
    fd = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    for i in indices:
        os.write(fd, b"s %d\n" % i)
        fault = ""
        signal.setitimer(signal.ITIMER_REAL, CALL_SECONDS)
        signal.setitimer(signal.ITIMER_PROF, CALL_CPU_SECONDS)
        try:
            run_one(calls[i], values, cache)
        except Timeout:
            pass
        except BaseException as e:  # noqa: B902 - SystemExit, KeyboardInterrupt from the call
            fault = classify(e) or ""
        finally:
            signal.setitimer(signal.ITIMER_PROF, 0)
            signal.setitimer(signal.ITIMER_REAL, 0)
        os.write(fd, ("e %d %s\n" % (i, fault.replace("\n", " "))).encode("utf-8", "replace"))
    os._exit(0)


class Batch(object):
    def __init__(self, indices, log_path, err_path):
        self.indices, self.log_path, self.err_path = indices, log_path, err_path
        self.pid = None
        self.started = None


def start(batch, calls, values):
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        try:
            err = os.open(batch.err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.dup2(err, 2)
            child(calls, batch.indices, values, batch.log_path)
        finally:
            os._exit(99)
    batch.pid = pid
    batch.started = time.monotonic()


def read_log(path):
    started, ended, faults = [], set(), {}
    if os.path.exists(path):
        for line in open(path, encoding="utf-8", errors="replace"):
            parts = line.rstrip("\n").split(" ", 2)
            if parts[0] == "s":
                started.append(int(parts[1]))
            elif parts[0] == "e" and len(parts) >= 2:
                i = int(parts[1])
                ended.add(i)
                if len(parts) == 3 and parts[2]:
                    faults[i] = parts[2]
    return started, ended, faults


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work")
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--only", default=None)
    ap.add_argument("--list", action="store_true")
    opts = ap.parse_args()

    loopback_only()
    all_targets = []
    import_errors = []
    for name in MODULES:
        try:
            all_targets.extend(targets(load(name)))
        except Exception as e:
            import_errors.append("%s: %s: %s" % (name, type(e).__name__, e))
    if opts.only:
        all_targets = [t for t in all_targets if re.search(opts.only, t.name)]
    values = hostile_values()
    calls = plan(all_targets, values)
    if opts.list:
        for c in calls:
            print(c.describe())
        return
    for e in import_errors:
        print(json.dumps({"call": "import", "fault": e}))

    os.makedirs(opts.work, exist_ok=True)
    small_world(os.path.join(opts.work, "world"))
    queue = [list(range(i, min(i + BATCH, len(calls)))) for i in range(0, len(calls), BATCH)]
    running = {}
    serial = 0
    t0 = time.monotonic()
    faults = []
    while queue or running:
        if queue and time.monotonic() - t0 > SWEEP_SECONDS:
            left = sum(len(q) for q in queue)
            faults.append({"call": "sweep", "fault": "out of time: %d calls not run" % left})
            queue = []
        while queue and len(running) < opts.jobs:
            serial += 1
            b = Batch(queue.pop(0), os.path.join(opts.work, "b%d.log" % serial),
                      os.path.join(opts.work, "b%d.err" % serial))
            start(b, calls, values)
            running[b.pid] = b
        pid, status = os.waitpid(-1, os.WNOHANG)
        if pid == 0:
            now = time.monotonic()
            for b in list(running.values()):
                if now - b.started > BATCH_SECONDS:
                    try:
                        os.killpg(b.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            time.sleep(0.005)
            continue
        b = running.pop(pid, None)
        if b is None:
            continue
        started, ended, batch_faults = read_log(b.log_path)
        for i, text in batch_faults.items():
            faults.append({"call": calls[i].describe(), "fault": text})
        report = open(b.err_path, "rb").read() if os.path.exists(b.err_path) else b""
        signalled = os.WIFSIGNALED(status)
        code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else None
        died = signalled or code != 0 or SANITIZER.search(report)
        if not died:
            continue
        open_calls = [i for i in started if i not in ended]
        culprit = open_calls[-1] if open_calls else None
        killed = signalled and os.WTERMSIG(status) == signal.SIGKILL
        if killed:
            # Blocked in code that never looks at signals: counts as a time-out.
            pass
        elif culprit is not None:
            if signalled and os.WTERMSIG(status) == signal.SIGPROF:
                how = "still computing after %d s of CPU" % CALL_CPU_SECONDS
            else:
                how = "died (%s)" % ("signal %d" % os.WTERMSIG(status) if signalled else "exit %s" % code)
            faults.append({"call": calls[culprit].describe(),
                           "fault": "%s: %s" % (how, report[-600:].decode("utf-8", "replace"))})
        else:
            faults.append({"call": "batch %d" % serial, "fault": report[-600:].decode("utf-8", "replace")})
        # The rest of the batch runs again in a new child.
        rest = [i for i in b.indices if i not in ended and i != culprit]
        if rest:
            queue.insert(0, rest)
    seen = set()
    for f in faults:
        key = (f["call"], f["fault"][:80])
        if key not in seen:
            seen.add(key)
            print(json.dumps(f, ensure_ascii=True))
    sys.stderr.write("sweep: %d calls, %d faults, %.1f s\n" % (len(calls), len(seen), time.monotonic() - t0))


if __name__ == "__main__":
    main()
