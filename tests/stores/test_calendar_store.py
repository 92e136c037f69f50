"""The calendar store: read from its store, or fetched once from the platform
service and saved atomically."""
import os

import numpy as np
import pandas as pd
import pytest

import bcolz
from fakes.platform import FakePlatform
from quillon.utils.exception import APIException

DAYS = ["2020-01-03", "2020-01-02", "2020-01-02", "2020-01-06"]  # unsorted, a duplicate


@pytest.fixture
def cs():
    from quillon.mod.orvet.data import calendar_store

    return calendar_store


@pytest.fixture
def service(cs, tmp_path, monkeypatch):
    """The platform service faked on 127.0.0.1, reached through a logged-in
    client that the calendar store uses as its `ov_api`."""
    from quillon.mod.orvet import setting
    from quillon.mod.orvet.utils import ovrpc

    user = tmp_path / "user"
    user.mkdir()
    monkeypatch.setattr(setting, "ROOT_PATH", str(user))
    with FakePlatform() as fake:
        (user / "auth").write_text(fake.login_token)
        ovrpc.APIClient._get_token.cache_clear()
        monkeypatch.setattr(cs, "ov_api", ovrpc.APIClient(base_url=fake.url))
        yield fake
        ovrpc.APIClient._get_token.cache_clear()


class Service(object):
    """A stand-in `ov_api` that records its calls and answers from a script."""

    def __init__(self, answer):
        self.answer, self.calls = answer, []

    def trading_dates(self, **kwargs):
        self.calls.append(kwargs)
        return self.answer(kwargs) if callable(self.answer) else self.answer


@pytest.fixture
def stub(cs, monkeypatch):
    def install(answer=DAYS):
        api = Service(answer)
        monkeypatch.setattr(cs, "ov_api", api)
        return api

    return install


def entries(folder):
    return sorted(os.listdir(folder))


def test_fetches_once_from_the_service(cs, service, tmp_path):
    service.answers["trading_dates"] = DAYS
    f = str(tmp_path / "data" / "trading_dates.bcolz")  # its folder does not exist yet
    first = cs.CalendarStore(f, "stock")
    calls = service.api_calls("trading_dates")
    assert len(calls) == 1 and service.kwargs_of(calls[0]) == {"mod": "stock"}
    want = pd.Index([pd.Timestamp(d) for d in DAYS])
    assert first.get_trading_calendar().equals(want)
    assert isinstance(first.get_trading_calendar(), pd.DatetimeIndex)
    assert list(bcolz.open(f, "r")) == DAYS
    assert entries(tmp_path / "data") == ["trading_dates.bcolz", "trading_dates.bcolz.lock"]

    second = cs.CalendarStore(f, "stock", process_fn=lambda *a: pytest.fail("store present"))
    assert len(service.api_calls("trading_dates")) == 1
    assert second.get_trading_calendar().equals(want)
    assert second.get_trading_calendar() is second.get_trading_calendar()
    assert list(vars(second)) == ["_dates"]


def test_failed_fetch_leaves_nothing(cs, service, tmp_path):
    (tmp_path / "data").mkdir()
    f = str(tmp_path / "data" / "trading_dates.bcolz")
    service.replies.append((500, "维护中".encode("utf-8")))
    with pytest.raises(APIException, match="维护中"):
        cs.CalendarStore(f, "stock")
    assert entries(tmp_path / "data") == []
    service.answers["trading_dates"] = DAYS[:1]
    assert list(cs.CalendarStore(f, "stock").get_trading_calendar()) == [pd.Timestamp(DAYS[0])]


@pytest.mark.parametrize("answer", [[["2020-01-02"], ["2020-01-03", "x"]], {"a": 1}, None])
def test_failed_write_leaves_nothing(cs, stub, tmp_path, answer):
    stub(answer)
    f = str(tmp_path / "trading_dates.bcolz")
    with pytest.raises(Exception):
        cs.CalendarStore(f, "stock")
    assert [e for e in entries(tmp_path) if not e.endswith(".lock")] == []


def test_a_calendar_saved_meanwhile_wins(cs, stub, tmp_path):
    f = str(tmp_path / "trading_dates.bcolz")

    def other_process_saves_first(kwargs):
        bcolz.carray(["2019-12-31"], rootdir=f)
        return DAYS

    api = stub(other_process_saves_first)
    got = cs.CalendarStore(f, "futures")
    assert api.calls == [{"mod": "futures"}]
    assert list(got.get_trading_calendar()) == [pd.Timestamp("2019-12-31")]
    assert list(bcolz.open(f, "r")) == ["2019-12-31"]
    assert entries(tmp_path) == ["trading_dates.bcolz", "trading_dates.bcolz.lock"]


@pytest.mark.parametrize("answer, stored_dtype", [
    (np.array([pd.Timestamp(d).date() for d in DAYS], dtype=object), "<U10"),  # object type: kept as text
    (pd.DatetimeIndex(DAYS), "datetime64[ns]"),
    (np.array(DAYS, dtype="datetime64[ns]"), "datetime64[ns]"),
    (DAYS, "<U10"),
])
def test_answer_types(cs, stub, tmp_path, answer, stored_dtype):
    stub(answer)
    f = str(tmp_path / "trading_dates.bcolz")
    cal = cs.CalendarStore(f, "stock").get_trading_calendar()
    assert list(cal) == [pd.Timestamp(d) for d in DAYS]
    assert str(bcolz.open(f, "r").dtype) == stored_dtype
    assert list(cs.CalendarStore(f, "stock").get_trading_calendar()) == list(cal)


def test_empty_answer(cs, stub, tmp_path):
    stub([])
    cal = cs.CalendarStore(str(tmp_path / "c"), "stock").get_trading_calendar()
    assert isinstance(cal, pd.Index) and len(cal) == 0


@pytest.mark.parametrize("process_fn, fetched", [(None, True), (0, True), ("", True), ("given", False)])
def test_process_fn_choice(cs, stub, tmp_path, process_fn, fetched):
    api = stub()
    seen = []
    if process_fn == "given":
        process_fn = lambda f, table: seen.append((f, table)) or ["2021-02-01"]
    f = str(tmp_path / "c")
    cal = cs.CalendarStore(f, "stock", process_fn).get_trading_calendar()
    assert bool(api.calls) is fetched and os.path.exists(f) is fetched
    if not fetched:
        assert seen == [(f, "stock")] and list(cal) == [pd.Timestamp("2021-02-01")]


def test_subclass_fetch_is_used(cs, stub, tmp_path):
    api = stub()

    class Local(cs.CalendarStore):
        def _process_fn(self, f, table):
            return ["2022-01-04", table]

    with pytest.raises(ValueError):  # "stock" is not a date
        Local(str(tmp_path / "c"), "stock")
    assert api.calls == []
    assert list(Local(str(tmp_path / "c"), "2022-01-05").get_trading_calendar()) == [
        pd.Timestamp("2022-01-04"), pd.Timestamp("2022-01-05")]


def test_other_open_errors_are_not_a_fetch(cs, stub, tmp_path):
    api = stub()
    f = tmp_path / "c"
    (f / "meta").mkdir(parents=True)
    (f / "meta" / "sizes").write_text("not json")
    with pytest.raises(Exception) as err:
        cs.CalendarStore(str(f), "stock")
    assert not isinstance(err.value, FileNotFoundError)
    assert api.calls == []


RACER = r"""
import sys
from quillon.mod.orvet.data.calendar_store import CalendarStore
print(" ".join(str(d.date()) for d in CalendarStore(sys.argv[1], "stock").get_trading_calendar()))
"""


def test_processes_racing_to_create_agree(tmp_path):
    import subprocess
    import sys
    import threading

    home = tmp_path / "home"
    (home / ".ovquant").mkdir(parents=True)
    f = str(tmp_path / "data" / "trading_dates.bcolz")
    counter = iter(range(1, 100))
    lock = threading.Lock()

    def answer(kwargs):
        with lock:
            n = next(counter)
        return DAYS[:1] + ["2020-02-%02d" % n]  # each fetch its own calendar

    with FakePlatform() as fake:
        (home / ".ovquant" / "auth").write_text(fake.login_token)
        fake.answers["trading_dates"] = answer
        fake.delays.extend([0.3] * 4)  # every fetch is under way before any is saved
        env = dict(os.environ, HOME=str(home), QUILLON_URL=fake.url)
        procs = [subprocess.Popen([sys.executable, "-c", RACER, f], env=env, stdout=subprocess.PIPE, text=True)
                 for _ in range(4)]
        outs = [p.communicate(timeout=60)[0].strip() for p in procs]
        assert [p.returncode for p in procs] == [0] * 4
        # A racer that starts after the first save finds the file and fetches nothing.
        assert 1 <= len(fake.api_calls("trading_dates")) <= 4
    assert len(set(outs)) == 1 and outs[0].startswith("2020-01-03 2020-02-")
    assert list(bcolz.open(f, "r")) == outs[0].split()
    assert entries(tmp_path / "data") == ["trading_dates.bcolz", "trading_dates.bcolz.lock"]
