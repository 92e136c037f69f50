"""The watchdog that ends an HTTP attempt at its deadline (shown on the site
list download): it refuses to run unwatched, and it shuts down only the
attempt's own connections, also when the host sends every request through
one shared session whose pooled connections move between threads."""
import logging
import logging.handlers
import os
import resource
import socket
import threading
import time

import pytest
import requests

from fakes.hostile_http import HostileServer, answer, redirect, trickle_body, trickle_headers
from quillon.mod.orvet import setting

SITES = b'{"code": 0, "data": [{"g": [{"ip": "10.0.0.1", "port": 9000}]}]}' + b" " * 400
SITE_LIST = [{"ip": "10.0.0.1", "port": 9000}]
TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def server(point_lists):
    with HostileServer() as s:
        point_lists(s.origin)
        yield s


@pytest.fixture
def shared_session(monkeypatch):
    """Every call of requests goes through one session, as some hosts arrange."""
    session = requests.Session()
    for name in ("get", "post", "request"):
        monkeypatch.setattr(requests, name, getattr(session, name))
    yield session
    session.close()


def sites(relay_client):
    return relay_client.GatewayClient.get_qs_site("1")


# ---------------------------------------------------------------- fails closed

REFUSING_HOST = r"""
import sys
sys.path.insert(0, %r)

def refuse(event, args):
    if event == "sys.addaudithook":
        raise RuntimeError("this host admits no more audit hooks")

sys.addaudithook(refuse)
from fakes.hostile_http import HostileServer, answer
from quillon.mod.tradeapi.sdk import relay_client

with HostileServer() as server:
    server.default = answer(200, %r)
    relay_client.GatewayClient.qs_site_url = server.origin + "/sites?q={}"
    try:
        print(relay_client.GatewayClient.get_qs_site("1"))
    except RuntimeError as e:
        print("refused:", e)
    print("requests:", len(server.requests))
"""


def test_an_attempt_whose_hook_is_refused_is_not_made(run_python):
    out = run_python(REFUSING_HOST % (TESTS_DIR, SITES)).stdout
    assert "refused: HTTP attempt refused before sending" in out and "audit hooks" in out
    assert out.strip().endswith("requests: 0")


def test_an_attempt_with_no_descriptor_to_watch_is_not_made(relay_client, server):
    server.default = answer(200, SITES)
    assert sites(relay_client) == SITE_LIST  # everything the attempt imports is loaded
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    top = max(int(fd) for fd in os.listdir("/proc/self/fd"))
    resource.setrlimit(resource.RLIMIT_NOFILE, (top + 16, hard))
    fillers = []
    try:
        try:
            while len(fillers) <= top + 16:
                fillers.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            pass
        os.close(fillers.pop())  # one left: the attempt's socket takes it, its watch finds none
        with pytest.raises(RuntimeError, match="no descriptor free"):
            sites(relay_client)
    finally:
        for fd in fillers:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert len(server.requests) == 1


# ---------------------------------------------------------------- only its own sockets

def test_a_logging_socket_of_the_attempts_thread_is_untouched(relay_client, server, monkeypatch):
    monkeypatch.setattr(setting, "HTTP_DEADLINE_FACTOR", 0.1)  # the 10 s time-out: a 1 s deadline
    sink = socket.create_server(("127.0.0.1", 0))
    received = []

    def collect():
        conn, _ = sink.accept()
        conn.settimeout(10)
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                received.append(data)

    collector = threading.Thread(target=collect, daemon=True)
    collector.start()
    handler = logging.handlers.SocketHandler("127.0.0.1", sink.getsockname()[1])
    # Its first record is the answer's status line: it connects inside the
    # attempt, after the attempt's own connection.
    handler.addFilter(lambda record: not record.getMessage().startswith("Starting new"))
    logger = logging.getLogger("urllib3")
    level = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    try:
        server.script.append(trickle_body(200, SITES))
        with pytest.raises(requests.exceptions.ReadTimeout, match="deadline"):
            sites(relay_client)
        logger.warning("after the deadline")
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
        handler.close()
        collector.join(10)
        sink.close()
    data = b"".join(received)
    assert b'HTTP/1.1" 200' in data and b"after the deadline" in data


def test_a_reused_pooled_connection_is_bounded(relay_client, server, shared_session, monkeypatch):
    monkeypatch.setattr(setting, "HTTP_DEADLINE_FACTOR", 0.1)
    server.script.extend([answer(200, SITES, keep=True), trickle_body(200, SITES, keep=True)])
    assert sites(relay_client) == SITE_LIST
    start = time.monotonic()
    with pytest.raises(requests.exceptions.ReadTimeout, match="deadline"):
        sites(relay_client)
    # Ended by the watchdog at its 1 s deadline, not by the 8 s trickle.
    assert time.monotonic() - start < server.trickle_seconds / 2
    first, second = server.requests
    assert first.peer == second.peer


def test_a_connection_let_go_is_never_shut_down_under_another_thread(relay_client, server, shared_session,
                                                                    monkeypatch):
    # A follows a redirect to a second server that stalls until A's deadline
    # (3 s); meanwhile B gets the connection of A's first hop from the pool
    # and reads a slow answer on it across A's deadline, within its own.
    monkeypatch.setattr(setting, "HTTP_DEADLINE_FACTOR", 0.3)
    with HostileServer() as far:
        far.default = trickle_headers(200, SITES)
        server.trickle_seconds = 2.2
        server.script.extend([redirect(307, far.origin + "/moved", keep=True), trickle_body(200, SITES, keep=True)])
        outcome = {}

        def first():
            try:
                outcome["a"] = sites(relay_client)
            except Exception as e:  # noqa: BLE001 (looked at below)
                outcome["a"] = e

        a = threading.Thread(target=first, daemon=True)
        a.start()
        for _ in range(100):
            if far.requests:
                break
            time.sleep(0.05)
        time.sleep(1.5)
        assert sites(relay_client) == SITE_LIST  # B
        a.join(10)
    assert isinstance(outcome["a"], requests.exceptions.ReadTimeout)
    hop, b = server.requests
    assert hop.peer == b.peer
