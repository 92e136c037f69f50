"""The selection client against a server that trickles or floods: each call
ends within its deadline or size limit, as a warning and no result; what a
warning shows of the service's text is cut."""
import datetime
import json

import pytest

from fakes.hostile_http import HostileServer, answer, coded, trickle_body, trickle_headers
from quillon.mod.orvet import setting
from quillon.mod.stock.utils.wisqo import Wisqo

FAILED = "初始化wisqo股票池失败."
DAY = datetime.date(2020, 1, 2)
GOOD = json.dumps({"status_code": 0, "result": {"a": "x,y"}}).encode() + b" " * 400


@pytest.fixture
def server(monkeypatch):
    with HostileServer() as s:
        monkeypatch.setattr(setting, "WISQO_URL", s.origin + "/wisqo/query", raising=False)
        yield s


@pytest.mark.parametrize("behaviour, limit", [
    (trickle_headers(200, GOOD), None),
    (trickle_body(200, GOOD), None),
    (answer(200, GOOD), 100),                   # larger than the limit
    (coded(200, 64 << 20, ["gzip", "gzip"]), 1 << 20),
    (coded(200, GOOD, ["br"]), None),           # a coding not read
], ids=["trickled headers", "trickled body", "over the limit", "gzip gzip bomb", "br"])
def test_each_call_ends_within_its_limits(server, warnings, monkeypatch, behaviour, limit):
    monkeypatch.setattr(setting, "HTTP_DEADLINE_FACTOR", 1 / 8)  # the 8 s time-out: a 1 s deadline
    if limit:
        monkeypatch.setattr(setting, "MAX_ANSWER_BYTES", limit)
    server.script.extend([behaviour, behaviour])
    assert Wisqo().question("q", DAY, DAY) == {}
    assert warnings() == [FAILED, FAILED] and len(server.requests) == 2


def test_the_same_answer_on_time_is_read(server, warnings):
    server.script.append(answer(200, GOOD))
    assert Wisqo().question("q", DAY, DAY) == {"a": ["x", "y"]}
    assert warnings() == []


@pytest.mark.parametrize("status_msg, shown", [
    ("无此问句", "无此问句"),
    ("错" * 100_000, "错" * 1000 + "… (100000 characters in all)"),
    (["错"] * 50_000, "(list of 50000 entries in all)"),
], ids=["short", "long text", "long list"])
def test_a_refusal_is_warned_with_its_text_cut(server, warnings, status_msg, shown):
    refusal = json.dumps({"status_code": 1, "status_msg": status_msg}).encode()
    server.script.extend([answer(200, refusal), answer(200, refusal)])
    assert Wisqo().question("q", DAY, DAY) == {}
    texts = warnings()
    assert len(texts) == 2 and all(t.startswith("初始化wisqo股票池失败: ") and t.endswith(shown + ".") for t in texts)
    assert all(len(t) < 1100 for t in texts)
