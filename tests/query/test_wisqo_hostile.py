"""The selection client against a server that trickles or floods: each call
ends within its deadline or size limit, as a warning and no result; what a
warning shows of the service's text is cut."""
import datetime
import json
import tracemalloc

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


def too_large(limit):
    return "初始化wisqo股票池失败: 选股服务的应答超过 %d 字节的上限 (解码后的内存预算 536870912 字节), 已拒绝." % limit


@pytest.mark.parametrize("behaviour, limit, warning", [
    (trickle_headers(200, GOOD), None, FAILED),
    (trickle_body(200, GOOD), None, FAILED),
    (answer(200, GOOD), 100, too_large(100)),   # larger than the limit
    (coded(200, 64 << 20, ["gzip", "gzip"]), 1 << 20, too_large(1 << 20)),
    (coded(200, GOOD, ["br"]), None, FAILED),   # a coding not read
], ids=["trickled headers", "trickled body", "over the limit", "gzip gzip bomb", "br"])
def test_each_call_ends_within_its_limits(server, warnings, monkeypatch, behaviour, limit, warning):
    monkeypatch.setattr(setting, "HTTP_DEADLINE_FACTOR", 1 / 8)  # the 8 s time-out: a 1 s deadline
    if limit:
        monkeypatch.setattr(setting, "MAX_ANSWER_BYTES", limit)
    server.script.extend([behaviour, behaviour])
    assert Wisqo().question("q", DAY, DAY) == {}
    assert warnings() == [warning, warning] and len(server.requests) == 2


def empty_lists(size):
    """An answer of `size` bytes whose result holds empty lists, the costliest JSON to decode."""
    head, tail = b'{"status_code": 0, "result": {"a": [', b"[]]}}"
    return head + b"[]," * ((size - len(head) - len(tail)) // 3) + tail


@pytest.mark.parametrize("size, refused", [(48 << 20, True), (8 << 20, False)], ids=["48 MiB", "8 MiB"])
def test_decoded_answers_stay_within_the_budget(server, warnings, size, refused):
    body = empty_lists(size)
    server.script.extend([coded(200, body, ["gzip"])] * 2)
    del body
    tracemalloc.start()
    try:
        assert Wisqo().question("q", DAY, DAY) == {}
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # Read, the lists are no codes (the answer fails as it would anywhere); refused, it is never decoded.
    assert warnings() == [too_large(8 << 20) if refused else FAILED] * 2
    assert peak < (24 << 20 if refused else 512 << 20)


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
