"""Broker and site list downloads against servers that trickle, flood or
answer in other charsets: bounded in time and memory, never guessed."""
import gzip
import json
import zlib

import pytest
import requests

from fakes.broker_sites import broker_list
from fakes.hostile_http import HostileServer, answer, coded, redirect, trickle_body, trickle_headers
from quillon.mod.orvet import setting

SITES = json.dumps({"code": 0, "data": [{"g": [{"ip": "10.0.0.1", "port": 9000}]}]}).encode() + b" " * 400
BROKERS = broker_list({"qsname": "A", "qsid": "1", "wtid": "w"}).encode() + b" " * 400


@pytest.fixture
def server(point_lists):
    with HostileServer() as s:
        point_lists(s.origin)
        yield s


def fetch(relay_client, which):
    cls = relay_client.GatewayClient
    return cls.get_qs_info() if which == "brokers" else cls.get_qs_site("1")


@pytest.mark.parametrize("which", ["brokers", "sites"])
@pytest.mark.parametrize("trickle", [trickle_headers, trickle_body])
def test_trickled_downloads_end_at_their_deadline(relay_client, server, monkeypatch, which, trickle):
    monkeypatch.setattr(setting, "HTTP_DEADLINE_FACTOR", 0.1)  # the 10 s time-out: a 1 s deadline
    server.script.append(trickle(200, BROKERS if which == "brokers" else SITES))
    with pytest.raises(requests.exceptions.ReadTimeout):
        fetch(relay_client, which)
    assert relay_client.GatewayClient._qs_info == {}


@pytest.mark.parametrize("which", ["brokers", "sites"])
@pytest.mark.parametrize("coding", [None, "gzip deflate"])
def test_downloads_over_the_limit_are_refused(relay_client, server, monkeypatch, which, coding):
    monkeypatch.setattr(setting, "MAX_ANSWER_BYTES", 200)
    body = BROKERS if which == "brokers" else SITES
    server.script.append(answer(200, body) if coding is None else coded(200, body, ["gzip", "deflate"]))
    with pytest.raises(ValueError, match="more than 200 bytes"):
        fetch(relay_client, which)


@pytest.mark.parametrize("reply, limit, outcome", [
    (coded(200, SITES, ["gzip", "gzip"]), len(SITES), None),
    (coded(200, SITES, ["gzip", "gzip"]), len(SITES) - 1, ValueError),
    (coded(200, SITES, ["raw deflate", "gzip"]), len(SITES), None),
    (answer(200, zlib.compress(SITES)[:-8], {"Content-Encoding": "deflate"}), None,
     requests.exceptions.ContentDecodingError),
    (answer(200, gzip.compress(SITES) + b"trailing", {"Content-Encoding": "gzip"}), None, None),
], ids=["at the limit", "one over", "raw deflate in gzip", "truncated", "bytes after the stream"])
def test_codings_are_undone_up_to_the_limit_exactly(relay_client, server, monkeypatch, reply, limit, outcome):
    if limit:
        monkeypatch.setattr(setting, "MAX_ANSWER_BYTES", limit)
    server.script.append(reply)
    if outcome is None:
        assert fetch(relay_client, "sites") == [{"ip": "10.0.0.1", "port": 9000}]
    else:
        with pytest.raises(outcome):
            fetch(relay_client, "sites")


@pytest.mark.parametrize("content_type, body, outcome", [
    ("application/json; charset=gbk", json.dumps({"code": 1, "msg": "无站点"}, ensure_ascii=False).encode("gbk"),
     ValueError),
    ("application/json", "\ufeff".encode() + SITES, [{"ip": "10.0.0.1", "port": 9000}]),
    ("application/json", b'{"code": 0, "data": ["' + b"\xc4\xe3" * (2 << 20) + b'"]}', UnicodeDecodeError),
    ("application/json; charset=punycode", SITES + b"x" * (700 << 10), LookupError),
    ("application/json; charset=" + "x" * 20_000, SITES, LookupError),
], ids=["declared gbk", "utf-8 with bom", "4 MiB not utf-8", "punycode", "long charset name"])
def test_site_list_is_read_by_its_charset_or_utf8(relay_client, server, content_type, body, outcome):
    server.script.append(answer(200, body, {"Content-Type": content_type}))
    if isinstance(outcome, list):
        assert fetch(relay_client, "sites") == outcome
    else:
        with pytest.raises(outcome) as info:
            fetch(relay_client, "sites")
        assert len(str(info.value)) < 1200


def test_a_library_error_quoting_a_long_redirect_is_cut(relay_client, server):
    server.script.append(redirect(302, "http://127.0.0.1:9/" + "p" * 60_000))  # nothing listens on port 9
    with pytest.raises(requests.exceptions.ConnectionError) as info:
        fetch(relay_client, "sites")
    assert len(str(info.value)) < 1100 and "characters in all" in str(info.value)
