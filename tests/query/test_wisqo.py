import datetime
import json
import socket
import types

import pandas as pd
import pytest
import requests

from fakes.selection_service import FakeSelectionService
from quillon.mod.orvet import setting
from quillon.mod.stock.utils import wisqo
from quillon.mod.stock.utils.wisqo import Wisqo

FAILED = "初始化wisqo股票池失败."
DAY1, DAY2 = datetime.date(2020, 1, 2), datetime.date(2020, 3, 4)


def ok(result):
    return 200, {"status_code": 0, "status_msg": "ok", "result": result}


def test_good_answer(service, wisqo_url, warnings):
    result = {
        "hs300": ",000001.XSHE,600000.XSHG,",
        "blanks": " 000002.XSHE , 600004.XSHG",
        "gap": "000001.XSHE,,600000.XSHG",
        "empty": "",
        "null": None,
    }
    service.replies.append((200, "\n  " + json.dumps(ok(result)[1], ensure_ascii=False) + "  \r\n"))
    answer = Wisqo().question("市盈率小于10的股票", DAY1, datetime.datetime(2020, 3, 4, 15, 30))
    assert answer == {
        "hs300": ["000001.XSHE", "600000.XSHG"],
        "blanks": [" 000002.XSHE ", " 600004.XSHG"],
        "gap": ["000001.XSHE", "", "600000.XSHG"],
        "empty": [],
        "null": [],
    }
    assert list(answer) == list(result)
    (request,) = service.requests
    assert request.path == "/wisqo/query"
    assert request.params == [("query", "市盈率小于10的股票"), ("startDate", "20200102"), ("endDate", "20200304"),
                              ("parserVersion", "")]
    assert warnings() == []


@pytest.mark.parametrize("args, sent", [((), ""), ((None,), ""), (("",), ""), (("stable",), "stable"),
                                        (("online",), "online")])
def test_parser_version(service, wisqo_url, args, sent):
    client = Wisqo(*args)
    assert client.version == sent
    client.question("q", DAY1, DAY2)
    assert service.requests[0].params[-1] == ("parserVersion", sent)


@pytest.mark.parametrize("day", [DAY1, datetime.datetime(2020, 1, 2, 23, 59), pd.Timestamp("2020-01-02 09:30")])
def test_date_kinds_send_the_day(service, wisqo_url, day):
    Wisqo().question(start_dt=day, end_dt=day, question_str="q")
    assert service.requests[0].params[1:3] == [("startDate", "20200102"), ("endDate", "20200102")]


def test_answer_without_result_is_empty_at_once(service, wisqo_url, warnings):
    service.replies.append((200, {"status_code": 0}))
    assert Wisqo().question("q", DAY1, DAY2) == {}
    assert len(service.requests) == 1 and warnings() == []


# Each failed answer is asked twice, warned about twice, and ends in {}.
FAILED_ANSWERS = [
    ((500, "server error"), FAILED),
    ((404, {"status_code": 0, "result": {"a": "x"}}), FAILED),
    ((200, "<html>not json</html>"), FAILED),
    ((200, b"\xff\xfe{}"), FAILED),
    ((200, [1, 2]), FAILED),
    ((200, {"status_code": 0, "result": {"a": 5}}), FAILED),
    ((200, {"status_code": 0, "result": None}), FAILED),
    ((200, {"status_code": "0", "status_msg": "解析失败", "result": {"a": "x"}}), "初始化wisqo股票池失败: 解析失败."),
    ((200, {"status_code": 3, "status_msg": "no parser"}), "初始化wisqo股票池失败: no parser."),
    ((200, {"status_msg": ["a", 1]}), "初始化wisqo股票池失败: ['a', 1]."),
    ((200, {"result": {"a": "x"}}), "初始化wisqo股票池失败: None."),
]


@pytest.mark.parametrize("reply, warning", FAILED_ANSWERS)
def test_failed_answers(service, wisqo_url, warnings, reply, warning):
    service.default = reply
    first = Wisqo().question("q", DAY1, DAY2)
    assert first == {} and len(service.requests) == 2
    assert warnings() == [warning, warning]
    first["kept"] = ["x"]  # the caller's own copy: the next failure is empty again
    assert Wisqo().question("q", DAY1, DAY2) == {}


def test_second_call_can_succeed(service, wisqo_url, warnings):
    service.replies.extend([(502, ""), ok({"a": "x,y"})])
    assert Wisqo().question("q", DAY1, DAY2) == {"a": ["x", "y"]}
    assert len(service.requests) == 2 and warnings() == [FAILED]
    assert service.requests[0].params == service.requests[1].params


def _closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return "http://127.0.0.1:%d/wisqo" % port


@pytest.mark.parametrize("case", ["url not set", "connection refused", "date without strftime"])
def test_failures_before_an_answer(service, monkeypatch, warnings, case):
    start = DAY1
    if case == "url not set":
        monkeypatch.delattr(setting, "WISQO_URL", raising=False)
    elif case == "connection refused":
        monkeypatch.setattr(setting, "WISQO_URL", _closed_port_url(), raising=False)
    else:
        monkeypatch.setattr(setting, "WISQO_URL", service.url, raising=False)
        start = "2020-01-02"
    assert Wisqo().question("q", start, DAY2) == {}
    assert warnings() == [FAILED, FAILED] and service.requests == []


def test_url_is_read_at_each_call(service, wisqo_url):
    client = Wisqo()
    client.question("first", DAY1, DAY2)
    with FakeSelectionService() as other:
        setting.WISQO_URL = other.url
        client.question("second", DAY1, DAY2)
    assert [r.params[0] for r in service.requests] == [("query", "first")]
    assert [r.params[0] for r in other.requests] == [("query", "second")]


def _requests_calling(monkeypatch, get):
    """Puts a stand-in for `requests` on the module, keeping its exceptions."""
    monkeypatch.setattr(wisqo, "requests", types.SimpleNamespace(get=get, exceptions=requests.exceptions))


def test_time_out(service, wisqo_url, warnings, monkeypatch):
    seen = []

    def get(url, **kwargs):
        seen.append(kwargs)
        # The real client's time-out is 8 s; the test waits a fifth of a second.
        return requests.get(url, **dict(kwargs, timeout=0.2))

    _requests_calling(monkeypatch, get)
    service.default = ok({"a": "x"}) + (3,)
    assert Wisqo().question("q", DAY1, DAY2) == {}
    assert warnings() == [FAILED, FAILED]
    assert [k["timeout"] for k in seen] == [8, 8]
    # Streamed, so that the body is read within the call's deadline and size limit.
    assert all(set(k) == {"params", "timeout", "stream", "hooks"} and k["stream"] is True for k in seen)


def test_interrupt_passes_through(wisqo_url, warnings, monkeypatch):
    def get(url, **kwargs):
        raise KeyboardInterrupt

    _requests_calling(monkeypatch, get)
    with pytest.raises(KeyboardInterrupt):
        Wisqo().question("q", DAY1, DAY2)
    assert warnings() == []


def test_class_surface():
    assert Wisqo.__init__.__doc__ == (
        "\n        params str version: 使用的解析版本,默认None或者'stable'为稳定版，其他'online'为正式版\n        ")
    assert Wisqo.question.__doc__ == "\n        查询问句，筛选股票\n        "
    assert Wisqo.question.__name__ == "question"
    with pytest.raises(TypeError) as err:
        Wisqo().question("q", DAY1)
    assert str(err.value) == "Wisqo.question() missing 1 required positional argument: 'end_dt'"
    with pytest.raises(TypeError):
        Wisqo("stable", "extra")

