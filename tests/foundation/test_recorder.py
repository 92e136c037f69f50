import datetime
import json

import pytest

from ovquant.environment import Environment
from ovquant.utils import logger as engine_logger
from quillon.mod.orvet.utils import recorder
from quillon.mod.orvet.utils.recorder import BacktestLog, LogEncoder, ShowLog

NOTICE = "日志条数超过限制,以下日志省略"


@pytest.fixture
def lines(monkeypatch):
    """The lines the engine's user log receives during the test."""
    monkeypatch.setattr(engine_logger.user_normal_log, "lines", [])
    monkeypatch.setattr(engine_logger.system_log, "lines", [])
    monkeypatch.setattr(Environment, "_env", None)
    return engine_logger.user_normal_log.lines


def test_module_objects():
    assert recorder.__doc__ == "记录中间数据、日志数据的接口"
    assert recorder.__all__ == ["in_log", "log"]
    assert type(recorder.log) is ShowLog and type(recorder.in_log) is BacktestLog
    assert (ShowLog.__doc__, BacktestLog.__doc__) == ("记录外部展示用的日志信息", "记录内部计算用的日志信息")
    assert recorder.Log.LIMIT_MSG == {"ALL": 0, "INFO": 1, "WARN": 2, "ERROR": 3}
    assert ShowLog.info.__name__ == "info" and not hasattr(recorder.in_log, "warn")
    with pytest.raises(NotImplementedError, match="log.info"):
        recorder.Log().info("x")


def test_keyless_fronts_write_nothing(lines):
    show, back = ShowLog(), BacktestLog()
    show.info("a")
    show.warn("b")
    back.info("c")
    assert lines == [] and show.set_tofile("f") is False


@pytest.mark.parametrize("make", [ShowLog, BacktestLog])
def test_keyless_error_reraises_once_inside_a_handler(lines, make):
    front = make()
    assert front.error("no handler") is None  # a logging call never crashes its caller
    assert front.has_error is False
    with pytest.raises(KeyError):
        try:
            raise KeyError("k")
        except KeyError:
            front.error("first")
    assert front.has_error is True and make.has_error is False
    try:
        raise KeyError("k")
    except KeyError:
        assert front.error("later") is None
    assert lines == []


def test_error_with_key(lines):
    show, back = ShowLog(), BacktestLog()
    show.set_key("run")
    back.set_key("run")
    with pytest.raises(ValueError, match="boom"):
        try:
            raise ValueError("boom")
        except ValueError:
            show.error("failed", 1)
    try:
        raise ValueError("boom")
    except ValueError:
        assert back.error("inner") is None
    assert show.error("enable_profile 参数不是 list() 类型") is None
    assert lines == [("ERROR", "failed 1"), ("ERROR", "inner"), ("ERROR", "enable_profile 参数不是 list() 类型")]


def test_messages(lines):
    show, back = ShowLog(), BacktestLog()
    show.set_key(b"run")
    back.set_key("run")
    show.info("a", 1, None)
    show.info()
    show.warn("w", 2.5)
    back.info("000001.XSHE", type="BENCHMARK")
    back.info({"raw": 1}, "ignored")
    assert lines == [("INFO", "a 1 None"), ("INFO", ""), ("WARNING", "w 2.5"),
                     ("INFO", "000001.XSHE"), ("INFO", {"raw": 1})]


def test_info_cap(lines):
    show = ShowLog()
    show.info("before the key")  # counted although nothing is written
    show.set_key("run")
    for i in range(10002):
        show.info(i)
    show.warn("still")
    assert len(lines) == 10002
    assert lines[9999] == ("INFO", "9999") and lines[10000] == ("INFO", NOTICE)
    assert lines[-1] == ("WARNING", "still")
    show.set_key("run")
    show.info("again")
    assert lines[-1] == ("INFO", "again") and show.log_num == 1

    keyless = ShowLog()
    for _ in range(10):
        keyless.info("x")
    assert keyless.log_num == 10


def test_cap_off_until_next_key(lines):
    show = ShowLog()
    show.set_key("run")
    show.set_limited("info", is_limit=False)
    for _ in range(10050):
        show.info("x")
    assert len(lines) == 10050 and show.log_num == 0
    show.set_key("run")
    assert show.is_limit is True and show.log_num == 0


@pytest.mark.parametrize("levels, written", [
    (["warn"], ["WARNING", "ERROR"]),
    (["WARN"], ["WARNING", "ERROR"]),
    (["error"], ["ERROR"]),
    (["error", "all"], ["ERROR"]),
    (["error", "Info"], ["INFO", "WARNING", "ERROR"]),
])
def test_level_filter(lines, levels, written):
    show = ShowLog()
    show.set_key("run")
    for level in levels:
        show.set_limited(level)
    show.info("i")
    show.warn("w")
    show.error("e")
    assert [level for level, _ in lines] == written
    assert show.log_num == (1 if "INFO" in written else 0)  # dropped calls are not counted


def test_set_key_forms(lines):
    show = ShowLog()
    show.set_key("回测")
    assert show.key == "回测".encode("utf-8")
    show.set_key(b"raw")
    assert show.key == b"raw"
    show.log_num = 5
    with pytest.raises(Exception, match="回测标示编码失败！"):
        show.set_key(12)
    assert show.key == b"raw" and show.log_num == 0
    assert engine_logger.system_log.lines == [("ERROR", "回测标示编码失败！")]
    with pytest.raises(AttributeError):
        show.set_limited(3)


def test_set_tofile(lines, tmp_path, monkeypatch):
    monkeypatch.setattr(engine_logger.user_normal_log, "filename", None)
    show = ShowLog()
    show.set_key("run")
    target = tmp_path / "user.log"
    assert show.set_tofile(str(target)) is True
    show.info("to file")
    assert "to file" in target.read_text(encoding="utf-8")


def test_logtime_support_stamps_keywords(lines):
    seen = []

    def method(*args, **kwargs):
        """doc"""
        seen.append((args, kwargs))
        return "dropped"

    wrapped = recorder.logtime_support("trading_dt")(method)
    assert (wrapped.__name__, wrapped.__doc__) == ("method", "doc")
    assert wrapped(1) is None
    env = Environment()
    env.trading_dt = datetime.datetime(2020, 1, 2, 9, 31)
    wrapped(2)
    wrapped(3, datetime=None)
    recorder.logtime_support("no_such_field")(method)(4)
    assert seen == [((1,), {"datetime": None}), ((2,), {"datetime": env.trading_dt}),
                    ((3,), {"datetime": None}), ((4,), {"datetime": None})]


def test_log_encoder():
    text = json.dumps({"t": datetime.datetime(2020, 1, 2, 3, 4), "n": 1, "o": object}, cls=LogEncoder)
    assert json.loads(text) == {"t": "2020-01-02 03:04:00", "n": 1, "o": str(object)}
