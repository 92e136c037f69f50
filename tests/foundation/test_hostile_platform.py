"""The platform client against servers that misbehave: redirects elsewhere,
headers and bodies sent one byte at a time, answers that inflate without end
(also under stacked content codings), huge error bodies and texts, and
answers in other charsets."""
import base64
import json
import pickle
import struct
import types
import tracemalloc
import zlib

import msgpack
import pytest
import requests

from fakes.hostile_http import HostileServer, answer, coded, gzip_bomb, redirect, trickle_body, trickle_headers
from fakes.platform import pack
from quillon.mod.orvet import setting
from quillon.utils.exception import APIException

LOGIN_OK = json.dumps({"meta": {"code": 200, "message": "ok"}, "data": {"token": "T-1"}}).encode()


@pytest.fixture
def server():
    with HostileServer() as s:
        yield s


@pytest.fixture
def elsewhere():
    """A second origin: 127.0.0.2."""
    with HostileServer(address="127.0.0.2") as s:
        s.default = answer(200, LOGIN_OK)
        yield s


@pytest.fixture
def make_client(ovrpc, user_dir, server):
    def make(logged_in=True):
        if logged_in:
            (user_dir / "auth").write_text("saved-token")
            server.script.append(answer(200, LOGIN_OK))  # the refresh
        return ovrpc.APIClient(base_url=server.origin + "/sdk/")
    return make


def passports(server):
    return [json.loads(r.body)["passport"] for r in server.requests if r.path.endswith("login")]


# ---------------------------------------------------------------- redirects

@pytest.mark.parametrize("call, status, where", [
    ("login", 307, "127.0.0.2"),
    ("login", 302, "127.0.0.2"),
    ("login", 308, "other port"),
    ("request", 307, "127.0.0.2"),
    ("request", 301, "https"),
])
def test_redirect_to_another_origin_is_refused(make_client, server, elsewhere, call, status, where):
    if where == "127.0.0.2":
        target = elsewhere.origin
    elif where == "other port":
        target = "http://127.0.0.1:%d" % elsewhere.port
    else:
        target = "https://127.0.0.1:%d" % server.port
    client = make_client(logged_in=call == "request")
    server.script.append(redirect(status, target + "/sdk/login"))
    with pytest.raises(APIException) as info:
        client.login("alice", "s3cret") if call == "login" else client.api_usage(secret_arg=1)
    assert target.split("//")[1] in str(info.value)
    assert elsewhere.requests == []
    if call == "login":
        assert client._refresh_token is None


@pytest.mark.parametrize("call", ["login", "request"])
def test_redirect_within_the_origin_is_followed(make_client, server, call):
    client = make_client(logged_in=call == "request")
    server.script.append(redirect(307, server.origin + "/sdk/moved"))
    if call == "login":
        server.script.append(answer(200, LOGIN_OK))
        assert client.login("alice", "s3cret") is True and client._refresh_token == "T-1"
        first, second = passports(server)[0], json.loads(server.requests[1].body)["passport"]
        assert first == second == base64.b64encode(pickle.dumps(("alice", "s3cret"))).decode()
    else:
        server.script.append(answer(200, pack({"ok": 1})))
        assert client.api_usage() == {"ok": 1}
        assert server.requests[-1].path == "/sdk/moved"
        assert server.requests[-1].headers["Authorization"] == "Bearer T-1"


# ---------------------------------------------------------------- deadlines

@pytest.mark.parametrize("call, behaviour", [
    ("login", trickle_headers),
    ("login", trickle_body),
    ("refresh", trickle_headers),
    ("request", trickle_headers),
    ("request", trickle_body),
])
def test_trickling_server_ends_each_attempt_at_its_deadline(make_client, server, monkeypatch, call, behaviour):
    # Time-outs of 30 s (log-in) and 0.5 s (request); deadlines of about a second.
    monkeypatch.setattr(setting, "HTTP_DEADLINE_FACTOR", 1 / 30 if call != "request" else 2)
    padded = b" " * 400
    if call == "request":
        client = make_client()
        server.script.append(behaviour(200, pack("late") + padded))
        with pytest.raises(requests.exceptions.ReadTimeout, match="deadline"):
            client.api_usage(_timeout=0.5, _timeout_retry=0)
    elif call == "refresh":
        client = make_client(logged_in=False)
        client._refresh_token = "saved-token"
        server.script.append(behaviour(200, LOGIN_OK + padded))
        with pytest.raises(requests.exceptions.ReadTimeout, match="deadline"):
            client._get_token()
    else:
        client = make_client(logged_in=False)
        server.script.append(behaviour(200, LOGIN_OK + padded))
        with pytest.raises(requests.exceptions.ReadTimeout, match="deadline"):
            client.login("alice", "s3cret")
        assert client._refresh_token is None


def test_a_deadline_is_retried_like_a_read_time_out(make_client, server, monkeypatch):
    monkeypatch.setattr(setting, "HTTP_DEADLINE_FACTOR", 2)
    client = make_client()
    server.script.extend([trickle_headers(200, pack("late")), answer(200, pack("on time"))])
    assert client.api_usage(_timeout=0.5, _timeout_retry=1) == "on time"
    assert [r.path for r in server.requests] == ["/sdk/login"] + ["/sdk/api/sdk_api_usage"] * 2


# ---------------------------------------------------------------- sizes

LIMIT = 1 << 20


@pytest.mark.parametrize("reply, refused", [
    (answer(200, pack(b"\0" * (LIMIT - 16))), False),                      # inflates to just under the limit
    (answer(200, pickle.dumps(zlib.compress(msgpack.packb(b"\0" * LIMIT)))), True),
    (answer(200, pickle.dumps(zlib.compress(b"\0" * (512 << 20)))), True),   # 0.5 MB that inflates to 512 MiB
    (answer(200, b"\0" * (LIMIT + 1)), True),                              # the body itself
    (answer(500, b"x" * (LIMIT + 1)), True),
    (gzip_bomb(200, 64 << 20), True),                                      # inflated by the HTTP layer
], ids=["under", "over", "512 MiB", "body", "error body", "gzip"])
def test_answers_over_the_limit_are_refused(make_client, server, monkeypatch, reply, refused):
    monkeypatch.setattr(setting, "MAX_ANSWER_BYTES", LIMIT)
    client = make_client()
    server.script.append(reply)
    if not refused:
        assert client.api_usage() == b"\0" * (LIMIT - 16)
        return
    with pytest.raises(APIException, match=str(LIMIT)):
        client.api_usage()


BOMB = 64 << 20


@pytest.mark.parametrize("codings, payload, outcome", [
    (["gzip", "gzip"], BOMB, APIException),
    (["deflate", "gzip"], BOMB, APIException),
    (["raw deflate", "x-gzip", "identity"], BOMB, APIException),
    (["gzip", "gzip"], pack({"ok": 1}), {"ok": 1}),
    (["raw deflate"], pack({"ok": 1}), {"ok": 1}),
    (["gzip", "br"], pack({"ok": 1}), requests.exceptions.ContentDecodingError),
    (["gzip", "compress"], pack({"ok": 1}), requests.exceptions.ContentDecodingError),
    (["gzip"] * 5, pack({"ok": 1}), requests.exceptions.ContentDecodingError),
], ids=["gzip gzip bomb", "deflate gzip bomb", "three layers bomb", "gzip gzip", "raw deflate",
        "br", "unknown", "five layers"])
def test_every_content_coding_is_undone_within_the_limit(make_client, server, monkeypatch, codings, payload,
                                                         outcome):
    monkeypatch.setattr(setting, "MAX_ANSWER_BYTES", LIMIT)
    client = make_client()
    server.script.append(coded(200, payload, codings))
    if isinstance(outcome, dict):
        assert client.api_usage() == outcome
        return
    tracemalloc.start()
    try:
        with pytest.raises(outcome, match=str(LIMIT) if outcome is APIException else "coding"):
            client.api_usage()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 4 * LIMIT


def test_default_limits():
    assert setting.MAX_ANSWER_BYTES == 256 << 20 and setting.HTTP_DEADLINE_FACTOR == 3


# ---------------------------------------------------------------- decoded size

def msgpack_list(item, count):
    return b"\xdd" + struct.pack(">I", count) + item * count


def test_answer_decoding_past_the_budget_is_refused_before_it_is_decoded(make_client, server, ovrpc):
    assert ovrpc.DECODED_ANSWER_BUDGET == 1 << 30
    client = make_client()
    raw = msgpack_list(b"\x90", 16 << 20)  # 16 MiB of empty lists: some 1.1 GiB of lists
    server.script.append(answer(200, pickle.dumps(zlib.compress(raw))))
    del raw
    tracemalloc.start()
    try:
        with pytest.raises(APIException, match="^平台服务的应答解码后将超过 1073741824 字节的内存预算"):
            client.api_usage()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 48 << 20  # the inflated answer and its reading, no list


BUDGET = 4 << 20


@pytest.mark.parametrize("item", [
    b"\x90", b"\x80", b"\x81\x00\x00", b"\x91\xc0", b"\xe0", b"\xcb" + b"\0" * 8, b"\xa2ab",
    msgpack.packb("é" * 300), msgpack.packb("a€"), b"\xc4\x02ab", b"\xd4\x05\x00",
    msgpack.packb(msgpack.Timestamp(5, 7)), msgpack.packb({"open": 1.5, "code": "600000.XSHG", 7: [None]}),
], ids=["lists", "maps", "one-entry maps", "lists of nil", "negative ints", "floats", "texts", "long texts",
        "wide texts", "bytes", "extension", "time stamps", "records"])
def test_decoded_answers_stay_within_the_budget(ovrpc, user_dir, monkeypatch, item):
    monkeypatch.setattr(ovrpc, "DECODED_ANSWER_BUDGET", BUDGET)
    client = ovrpc.APIClient(base_url="http://127.0.0.1:9/sdk/")
    outcomes = []
    for count in (BUDGET // 100 // len(item), BUDGET // 50 // len(item), BUDGET // 25 // len(item),
                  4 * BUDGET // len(item)):
        raw = msgpack_list(item, count)
        response = types.SimpleNamespace(status_code=200, content=pickle.dumps(zlib.compress(raw)), headers={})
        tracemalloc.start()
        try:
            try:
                value = client._handle_response(response)
                outcomes.append("read")
                assert len(value) == count
                del value
            except APIException as e:
                assert str(e).startswith("平台服务的应答解码后将超过 %d 字节的内存预算" % BUDGET)
                outcomes.append("refused")
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert peak - 3 * len(raw) <= BUDGET  # inflating takes up to three times the inflated size
    assert outcomes[0] == "read" and outcomes[-1] == "refused"


@pytest.mark.parametrize("status, text, shown", [
    (500, "错误" * 300, "错误" * 300),
    (500, "错" * 100_000, "错" * 1000 + "… (100000 characters in all)"),
    (404, "x" * 1001, "x" * 1000 + "… (1001 characters in all)"),
], ids=["short", "long", "one over"])
def test_error_messages_hold_an_excerpt_of_the_body(make_client, server, status, text, shown):
    client = make_client()
    server.script.append(answer(status, text.encode("utf-8")))
    with pytest.raises(APIException) as info:
        client.api_usage()
    assert str(info.value) == shown


@pytest.mark.parametrize("data, message, shown", [
    ("拒" * 5000, "no", "拒" * 1000 + "… (5000 characters in all)"),
    (["拒绝"] * 5000, "no", "(list of 5000 entries in all)"),
    ({"why%d" % i: i for i in range(5000)}, "no", "(dict of 5000 entries in all)"),
    (None, {"text": "x" * 100_000}, "(dict of 1 entries in all)"),
    (["short"], "no", "['short']"),
], ids=["text", "list", "mapping", "long message", "short list"])
def test_a_long_login_refusal_is_cut(make_client, server, data, message, shown):
    refusal = {"meta": {"code": 401, "message": message}, "data": data}
    server.script.append(answer(200, json.dumps(refusal).encode()))
    with pytest.raises(APIException) as info:
        make_client(logged_in=False).login("alice", "s3cret")
    text = str(info.value)
    assert len(text) <= 1100 and text.endswith(shown)
    if data == ["short"]:
        assert info.value.args[0] == data  # a short refusal is the service's value itself


@pytest.mark.parametrize("source", ["redirect host", "content type"])
def test_texts_from_headers_are_cut_in_errors(make_client, server, source):
    if source == "redirect host":
        client = make_client(logged_in=False)
        server.script.append(redirect(307, "http://" + "h" * 20_000 + ".invalid/sdk/login"))
        call = lambda: client.login("alice", "s3cret")  # noqa: E731
    else:
        client = make_client()
        server.script.append(answer(200, b"<html>not an answer</html>", {"Content-Type": "text/" + "x" * 20_000}))
        call = client.api_usage
    with pytest.raises(APIException) as info:
        call()
    assert len(str(info.value)) < 1200 and "characters in all" in str(info.value)


# ---------------------------------------------------------------- charsets

NOTICE_DOC = {"meta": {"code": 200, "message": "ok"}, "data": {"token": "T-2", "notice": "系统维护通知"}}


@pytest.mark.parametrize("content_type, encoding, ok", [
    ("application/json; charset=GBK", "gbk", True),
    ('application/json; charset="utf-8"', "utf-8", True),
    ("application/json", "utf-8", True),
    ("application/json", "utf-8-sig", True),
    ("application/json", "gbk", False),     # no charset and not UTF-8: refused, not guessed
    ("application/json; charset=cp936", "gbk", True),
    ("application/json; charset=GB18030", "gb18030", True),
    ("application/json; charset=utf-16", "utf-16", True),
])
def test_log_in_answer_is_read_by_its_charset(make_client, server, user_dir, content_type, encoding, ok):
    body = json.dumps(NOTICE_DOC, ensure_ascii=False).encode(encoding)
    server.script.append(answer(200, body, {"Content-Type": content_type}))
    client = make_client(logged_in=False)
    if ok:
        assert client.login("alice", "s3cret") is True
        assert (user_dir / "notice").read_text() == "系统维护通知"
    else:
        with pytest.raises(UnicodeDecodeError):
            client.login("alice", "s3cret")


@pytest.mark.parametrize("charset, why", [
    ("punycode", "not read"),        # quadratic
    ("utf-7", "not read"),
    ("rot13", "not read"),           # text to text
    ("no-such-codec", "unknown"),
    ("x" * 20_000, "no charset name"),
], ids=["punycode", "utf-7", "rot13", "unknown", "long name"])
def test_charsets_outside_the_list_are_refused(make_client, server, charset, why):
    body = json.dumps(NOTICE_DOC).encode() + b" " * (700 << 10)
    server.script.append(answer(200, body, {"Content-Type": "application/json; charset=" + charset}))
    client = make_client(logged_in=False)
    with pytest.raises(LookupError, match=why) as info:
        client.login("alice", "s3cret")
    assert len(str(info.value)) < 1200
    assert client._refresh_token is None
