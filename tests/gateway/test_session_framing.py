"""The local trading-client session: members, framing both ways, the receive
thread's routing, disconnects and the faults it survives."""
import queue
import resource
import socket
import struct
import threading

import pytest

from fakes.trading_client import frame
from gateway_helpers import DISCONNECT, assert_empty, ended, take, wait_for
from quillon.mod.tradeapi.sdk.common.broker_enums import PacketType
from quillon.mod.tradeapi.sdk.utils import NameDict
from quillon.utils.logger import system_log


def test_members_after_construction(session, trading_client):
    assert (session.ip, session.port, session.begin) == ("127.0.0.1", trading_client.port, b"\xaa")
    assert session._id_counter == 5 and session._closed is False
    assert session.packet_queue == {} and session.logger is system_log
    assert isinstance(session._queue, queue.Queue) and session._queue.empty()
    assert isinstance(session._recv_d, threading.Thread) and session._recv_d.is_alive()
    assert session._recv_d.daemon is threading.current_thread().daemon
    assert session._socket.family == socket.AF_INET and session._socket.type == socket.SOCK_STREAM
    assert session._socket.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) == 1
    assert session._socket.gettimeout() is None
    assert len(session._key) == 8


def test_refused_connection_raises_and_starts_no_thread(broker_session):
    with socket.create_server(("127.0.0.1", 0)) as probe:
        port = probe.getsockname()[1]
    before = threading.active_count()
    with pytest.raises(ConnectionRefusedError):
        broker_session.TallyraSession("127.0.0.1", port)
    assert threading.active_count() == before


@pytest.mark.parametrize("begin, marker", [(b"\xaa", b"\xaa\0\0\0"), (b"\x0f", b"\x0f\0\0\0"),
                                           (b"\x01\x02\x03\x04\x05", b"\x01\x02\x03\x04"), (b"", b"\0\0\0\0")])
def test_sent_packet_bytes(open_session, trading_client, begin, marker):
    session = open_session(begin=begin)
    session.send_packet(PacketType.Push, {"b": 1, "a": [1.5, None, True], "名": "值"})
    body = b'{"b":1,"a":[1.5,null,true],"\\u540d":"\\u503c"}'
    number, _, raw = trading_client.next_packet()
    assert number == PacketType.Push.value
    assert raw == marker + struct.pack("<II", PacketType.Push.value, len(body)) + body + b"\0"


def test_unwritable_data_sends_nothing(session, trading_client):
    with pytest.raises(TypeError):
        session.send_packet(PacketType.Request, {"when": object()})
    session.send_packet(PacketType.Request, {})
    assert trading_client.next_packet()[1] == {}


def test_body_codec(session):
    assert session._encode_json_data({"k": "中", "n": [1, 2]}) == b'{"k":"\\u4e2d","n":[1,2]}'
    assert session._decode_json_data('{"k":"中"}'.encode("gbk")) == {"k": "中"}
    for empty in (b"", None):
        assert session._decode_json_data(empty) is empty


def test_routing_by_packet_type(open_session, trading_client):
    pushes = queue.Queue()
    mapping = {PacketType.Push: pushes}
    session = open_session(packet_queue=mapping)
    assert session.packet_queue is mapping
    trading_client.push(PacketType.Push, {"n": 1})
    trading_client.push(PacketType.Response, {"n": 2})
    code, response = take(pushes)
    assert code == PacketType.Push.value and isinstance(response, NameDict)
    assert (response.packet_type, response.data) == (PacketType.Push, b'{"n":1}')
    assert take(session._queue) == (PacketType.Response.value, {"packet_type": PacketType.Response,
                                                                 "data": b'{"n":2}'})
    # Entries added later, by the caller or through update_packet_queue, route the next packets.
    responses, heartbeats = queue.Queue(), queue.Queue()
    mapping[PacketType.Response] = responses
    session.update_packet_queue({PacketType.Heartbeat: heartbeats, PacketType.Push: responses})
    assert set(mapping) == {PacketType.Push, PacketType.Response, PacketType.Heartbeat}
    for n, packet_type in enumerate([PacketType.Response, PacketType.Heartbeat, PacketType.Push]):
        trading_client.push(packet_type, {"n": n})
    assert [take(responses)[0], take(heartbeats)[0], take(responses)[0]] == [2, 0, 3]
    assert_empty(session._queue)


@pytest.mark.parametrize("body, data", [(b"", b""), (b"{}\0\0", b"{}"), (b"\0", b""), (b'"a\0b"', b'"a\0b"')])
def test_trailing_zero_bytes_are_removed(session, trading_client, body, data):
    trading_client.send(frame(PacketType.Push, body))
    assert take(session._queue)[1].data == data


@pytest.mark.parametrize("piece", [5, 4099])
def test_stream_cut_anywhere(session, trading_client, piece):
    # Headers and bodies split across receives, one body longer than a receive asks for.
    bodies = [b'{"n":%d}' % n for n in range(5)] + [b"x" * 70000, b"", b'{"n":5}']
    stream = b"".join(frame(PacketType.Push, body) for body in bodies)
    for start in range(0, len(stream), piece):
        trading_client.send(stream[start:start + piece])
    assert [take(session._queue)[1].data for _ in bodies] == bodies
    assert_empty(session._queue)


def test_marker_rules(open_session, trading_client):
    session = open_session()
    good = frame(PacketType.Push, {"n": 1})
    # Only the first byte of the default marker is compared.
    trading_client.send(frame(PacketType.Push, {"n": 0}, marker=b"\xaa\x01\x02\x03"))
    # A foreign header is dropped alone: the next 12 bytes are the next header.
    trading_client.send(frame(PacketType.Push, {"n": 9}, marker=b"\x0f")[:12] + good)
    assert [take(session._queue)[1].data for _ in range(2)] == [b'{"n":0}', b'{"n":1}']


def test_marker_longer_than_four_bytes_matches_nothing(open_session, trading_client):
    session = open_session(begin=b"\xaa\0\0\0\0")
    trading_client.send(frame(PacketType.Push, {"n": 1}))
    trading_client.drop()
    assert take(session._queue) == DISCONNECT
    assert ended(session._recv_d)


def test_peer_disconnect(session, trading_client):
    trading_client.push(PacketType.Push, {})
    trading_client.drop()
    assert take(session._queue)[0] == PacketType.Push.value
    assert take(session._queue) == DISCONNECT
    assert ended(session._recv_d)
    assert_empty(session._queue)


def test_close_wakes_a_blocked_receive(session):
    session.close()
    assert session._closed is True
    assert take(session._queue) == DISCONNECT
    assert ended(session._recv_d)
    # A loop that finds the session closed at its top ends without an entry.
    session._recv_data()
    assert_empty(session._queue)
    session.close()  # twice is harmless


@pytest.mark.parametrize("fault", ["truncated header", "truncated body", "huge length"])
def test_disconnect_inside_a_packet(session, trading_client, fault):
    packet = frame(PacketType.Push, {"n": 1})
    data = {"truncated header": packet[:7], "truncated body": packet[:15],
            "huge length": frame(PacketType.Push, b"abc", length=0xFFFFFFFF)[:15]}[fault]
    trading_client.send(data)
    trading_client.drop()
    assert take(session._queue) == DISCONNECT
    assert ended(session._recv_d)


def test_announced_length_is_not_trusted(session, trading_client):
    asked = []

    class Recorder(object):
        def __init__(self, sock):
            self._sock = sock

        def recv(self, n):
            asked.append(n)
            return self._sock.recv(n)

        def __getattr__(self, name):
            return getattr(self._sock, name)

    real = session._socket
    session._socket = Recorder(real)
    trading_client.send(frame(PacketType.Push, b"{}"))  # read through the real socket's header wait
    take(session._queue)
    trading_client.send(frame(PacketType.Push, b"x" * 200000, length=0xFFFFFFFF)[:-1])
    trading_client.drop()
    assert take(session._queue) == DISCONNECT
    assert asked and max(asked) <= 64 * 1024
    session._socket = real


def test_unknown_packet_type_is_logged_and_skipped(session, trading_client, logs):
    trading_client.send(frame(77, {"n": 0}) + frame(PacketType.Push, {"n": 1}))
    code, response = take(session._queue)
    assert code == PacketType.Push.value and response.data == b'{"n":1}'
    errors = [r for r in logs.records if r.levelname == "ERROR"]
    assert [(r.getMessage(), r.extra) for r in errors] == [("recv_unknown_packet_type",
                                                             {"packet_type": 77, "length": 7})]
    assert session._recv_d.is_alive()


def test_unexpected_failure_still_reports_the_disconnect(open_session, trading_client, logs):
    class Refusing(object):
        def put(self, item):
            raise RuntimeError("queue is full of surprises")

    session = open_session(packet_queue={PacketType.Push: Refusing()})
    trading_client.push(PacketType.Push, {})
    assert take(session._queue) == DISCONNECT
    assert ended(session._recv_d)
    assert [(r.getMessage(), r.extra) for r in logs.records if r.levelname == "ERROR"] == [
        ("recv_data_fail", {"reason": "queue is full of surprises"})]


def test_packet_log_lines(session, trading_client, logs):
    session.send_packet(PacketType.Request, {"a": 1})
    trading_client.next_packet()
    trading_client.send(frame(PacketType.Push, b'{"b":2}\0'))
    take(session._queue)
    assert wait_for(lambda: len(logs.records) >= 2)  # the receive thread logs after it queues
    lines = [(r.levelname, r.getMessage(), r.extra) for r in logs.records]
    assert lines == [("DEBUG", "send_packet", {"length": 7, "data": b'{"a":1}'}),
                     ("DEBUG", "recv_data", {"length": 8, "data": b'{"b":2}\0\0'})]


def test_heartbeat_loop(session, trading_client, broker_session, monkeypatch):
    pauses = []

    class Clock(object):
        @staticmethod
        def sleep(seconds):
            pauses.append(seconds)
            if len(pauses) == 2:
                session._closed = True

    monkeypatch.setattr(broker_session, "time", Clock)
    session._heartbeat()
    assert pauses == [3, 3]
    assert [trading_client.next_packet()[:2] for _ in range(2)] == [(PacketType.Heartbeat.value, {})] * 2


@pytest.mark.parametrize("error, reported", [(BrokenPipeError, True), (ConnectionResetError, False)])
def test_heartbeat_send_failure(session, error, reported):
    def fail(packet_type, data):
        raise error("gone")

    session.send_packet = fail
    if reported:
        session._heartbeat()
        assert take(session._queue) == DISCONNECT
    else:
        with pytest.raises(error):
            session._heartbeat()
        assert_empty(session._queue)


@pytest.mark.parametrize("close", ["half_close", "drop"])
def test_every_call_after_the_end_is_told(session, trading_client, close):
    assert session.request_json({"q": 1})["result"] is True
    getattr(trading_client, close)()
    for _ in range(2):  # the disconnect entry, then the ended state
        with pytest.raises(RuntimeError, match="^服务端连接断开。$"):
            session.request_json({"q": 2})
    assert ended(session._recv_d)
    with pytest.raises(RuntimeError, match="^服务端连接断开。$"):
        session.send_packet(PacketType.Request, {"q": 3})
    with pytest.raises(RuntimeError, match="^服务端连接断开。$"):
        session.recv_packet(queue=queue.Queue())
    # What came before the end is still handed out first.
    mine = queue.Queue()
    mine.put((PacketType.Push.value, NameDict(packet_type=PacketType.Push, data=b"[1]")))
    assert session.recv_packet(queue=mine) == (PacketType.Push, [1])


def test_callers_already_waiting_are_all_woken(session, trading_client):
    errors = queue.Queue()

    def wait():
        try:
            session.recv_packet(PacketType.Response)
        except RuntimeError as e:
            errors.put(str(e))

    waiters = [threading.Thread(target=wait, daemon=True) for _ in range(3)]
    for t in waiters:
        t.start()
    assert wait_for(lambda: session._waiting == 3)
    trading_client.drop()
    for t in waiters:
        assert ended(t)
    assert [errors.get_nowait() for _ in waiters] == ["服务端连接断开。"] * 3
    assert session._waiting == 0


@pytest.mark.parametrize("length", [(64 << 20) + 1, 0xFFFFFFFF])
def test_length_past_the_limit_ends_the_session(session, trading_client, logs, length):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    trading_client.send(frame(PacketType.Push, b"{}"))
    assert take(session._queue)[0] == PacketType.Push.value
    # The header, then bytes streamed as if the body followed.
    trading_client.send(frame(PacketType.Push, b"", length=length)[:12])
    for _ in range(64):
        try:
            trading_client.send(b"x" * (1 << 20))
        except OSError:
            break
    assert take(session._queue) == DISCONNECT
    assert ended(session._recv_d)
    assert [(r.getMessage(), r.extra) for r in logs.records if r.levelname == "ERROR"] == [
        ("recv_data_fail", {"reason": "a header announces a body of %d bytes, more than the limit of "
                                      "67108864 bytes" % length})]
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 32 * 1024
    with pytest.raises(RuntimeError, match="^服务端连接断开。$"):
        session.request_json({"q": 1})
