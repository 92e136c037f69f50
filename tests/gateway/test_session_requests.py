"""Waiting for packets, request-response pairing by context id, client
authentication, and the secrets kept out of the session's log lines."""
import json
import queue
import string
import textwrap

import pytest

from fakes.trading_client import frame
from gateway_helpers import DISCONNECT, assert_empty, records_text, take, wait_for
from quillon.mod.tradeapi.sdk.common.broker_enums import PacketType
from quillon.mod.tradeapi.sdk.utils import NameDict

REFUSED = "认证失败，请确认客户端是否开启"


def item(packet_type, data, code=None):
    return (packet_type.value if code is None else code), NameDict(packet_type=packet_type, data=data)


def test_recv_packet_takes_and_filters(session):
    q = session._queue
    q.put(item(PacketType.Push, b'{"a":1}'))
    assert session.recv_packet() == (PacketType.Push, {"a": 1})
    q.put(item(PacketType.Push, b""))
    assert session.recv_packet() == (PacketType.Push, b"")
    # Packets of other types are dropped while waiting for one type.
    q.put(item(PacketType.Push, b'{"skip":1}'))
    q.put(item(PacketType.Response, b'[1,2]'))
    q.put(item(PacketType.Heartbeat, b'{}'))
    assert session.recv_packet(PacketType.Response) == (PacketType.Response, [1, 2])
    assert session.recv_packet() == (PacketType.Heartbeat, {})


def test_recv_packet_on_a_queue_of_its_own(session):
    mine = queue.Queue()
    mine.put(item(PacketType.Push, b'{"mine":1}'))
    session._queue.put(DISCONNECT)
    assert session.recv_packet(queue=mine) == (PacketType.Push, {"mine": 1})
    assert session._queue.get_nowait() == DISCONNECT


def test_disconnect_entry_raises(session, trading_client):
    trading_client.drop()
    with pytest.raises(RuntimeError) as info:
        session.recv_packet(PacketType.Response)
    assert info.value.args == (DISCONNECT[1],)


@pytest.mark.parametrize("data, error", [(b"{not json", json.JSONDecodeError), (b"\xff\xff", UnicodeDecodeError)])
def test_undecodable_body_is_logged_and_raised(session, logs, data, error):
    session._queue.put(item(PacketType.Push, data))
    with pytest.raises(error) as info:
        session.recv_packet()
    assert [(r.levelname, r.getMessage(), r.extra) for r in logs.records] == [
        ("ERROR", "recv_packet_fail", {"reason": str(info.value)})]


def test_context_ids_and_request_bodies(session, trading_client):
    args = {"ReqType": 1201, "params": {"FunID": 1}}
    assert session.request_json(args) == {"id": "6", "result": True}
    assert args == {"ReqType": 1201, "params": {"FunID": 1}}
    # An id of the caller's keeps its place and takes the context id.
    assert session.request_json({"id": None, "x": 1})["id"] == "7"
    bodies = [trading_client.next_packet() for _ in range(2)]
    assert [b[0] for b in bodies] == [PacketType.Request.value] * 2
    assert [b[2][12:-1] for b in bodies] == [b'{"ReqType":1201,"params":{"FunID":1},"id":"6"}',
                                             b'{"id":"7","x":1}']
    assert session._id_counter == 7 and session._get_context_id() == "8"


def test_response_matching(session, trading_client):
    def answer(doc):
        return [trading_client.answer(doc, "late", packet_type=PacketType.Push),
                frame(PacketType.Response, {"id": int(doc["id"]), "result": "number id"}),
                frame(PacketType.Response, {"id": "99", "result": "someone else's"}),
                frame(PacketType.Response, {"id": doc["id"], "result": "mine"})]

    trading_client.handler = answer
    assert session.request_json({"q": 1}) == {"id": "6", "result": "mine"}
    assert_empty(session._queue)


def test_response_without_id(session, trading_client):
    trading_client.handler = lambda doc: [frame(PacketType.Response, {"result": True})]
    with pytest.raises(KeyError):
        session.request_json({})
    trading_client.handler = lambda doc: [frame(PacketType.Response, b"")]
    with pytest.raises(TypeError):
        session.request_json({})


def test_request_without_mapping_takes_an_id_and_sends_nothing(session, trading_client):
    with pytest.raises(TypeError):
        session.request_json(None)
    assert session._id_counter == 6
    with pytest.raises(queue.Empty):
        trading_client.next_packet(timeout=0.2)


def test_disconnect_while_waiting_for_a_response(session, trading_client):
    trading_client.handler = lambda doc: trading_client.drop()
    with pytest.raises(RuntimeError, match="^服务端连接断开。$"):
        session.request_json({"q": 1})


def test_client_authentication_packet(session, trading_client):
    assert session.client_auth() is None
    number, doc, raw = trading_client.next_packet()
    assert number == PacketType.Request.value
    expected = '{"ReqType":594176,"params":{"ProgramName":"tallyra_sdk","ProgramID":"tallyra_sdk_%s"},"id":"6"}'
    assert raw[12:-1] == (expected % session._key).encode("ascii")


@pytest.mark.parametrize("permission, granted", [
    (True, True), (1, True), ("yes", True), ([0], True),
    (False, False), (0, False), ("", False), (None, False), ([], False), ({}, False)])
def test_client_authentication_permission(session, trading_client, permission, granted):
    trading_client.permission = permission
    if granted:
        assert session.client_auth() is None
    else:
        with pytest.raises(AssertionError) as info:
            session.client_auth()
        assert info.value.args == (REFUSED,)


@pytest.mark.parametrize("result", [{}, True, {"Other": 1}])
def test_client_authentication_answer_without_permission(session, trading_client, result):
    trading_client.handler = lambda doc: [trading_client.answer(doc, result)]
    with pytest.raises((KeyError, TypeError)):
        session.client_auth()


def test_permission_check_survives_optimisation(run_python, trading_client):
    trading_client.permission = False
    code = textwrap.dedent("""
        import sys
        assert sys.flags.optimize == 2
        from quillon.mod.tradeapi.sdk.broker_session import TallyraSession
        session = TallyraSession("127.0.0.1", %d)
        try:
            session.client_auth()
        except AssertionError as e:
            print("refused:", e)
        finally:
            session.close()
    """) % trading_client.port
    proc = run_python(code, env={"PYTHONOPTIMIZE": "2"})
    assert proc.stdout.strip() == "refused: " + REFUSED


def test_generated_keys(session):
    alphabet = set(string.ascii_letters + string.digits)
    keys = [session._gen_key() for _ in range(300)]
    assert all(len(k) == 8 and len(set(k)) == 8 and set(k) <= alphabet for k in keys)
    assert len(set(keys)) > 290
    assert set("".join(keys)) == alphabet


SECRETS = {"fund_token": "FT-SECRET-1", "password": "PW-SECRET-2", "trade_password": "TP-SECRET-3",
           "auth_code": "AC-SECRET-4", "token": "TK-SECRET-5"}


def test_secrets_never_reach_the_log(session, trading_client, logs):
    request = {"ReqType": 1201, "params": dict(SECRETS, FunID=1), "list": [{"token": SECRETS["token"]}]}

    def answer(doc):
        rows = [{"AccountID": "A1", "fund_token": SECRETS["fund_token"], "名称": "账户"}]
        return [frame(PacketType.Push, b'{"password":"PW-SECRET-2"'),  # not JSON: masked whole
                frame(PacketType.Push, {"auth_code": SECRETS["auth_code"]}),
                trading_client.answer(doc, {"Accounts": rows})]

    trading_client.handler = answer
    answer_doc = session.request_json(request)
    assert answer_doc["result"]["Accounts"][0]["fund_token"] == SECRETS["fund_token"]
    # What travels is unchanged.
    sent = trading_client.next_packet()[1]
    assert sent["params"]["password"] == SECRETS["password"] and sent["list"] == [{"token": SECRETS["token"]}]
    assert wait_for(lambda: len([r for r in logs.records if r.getMessage() == "recv_data"]) == 3)
    text = records_text(logs)
    assert not [s for s in SECRETS.values() if s in text]
    lines = {r.getMessage(): [] for r in logs.records}
    for r in logs.records:
        lines[r.getMessage()].append(r.extra)
    sent_line = json.loads(lines["send_packet"][0]["data"])
    assert sent_line["params"] == dict({k: "***" for k in SECRETS}, FunID=1) and sent_line["list"] == [{"token": "***"}]
    received = [extra["data"] for extra in lines["recv_data"]]
    assert received[0] == b"***"
    assert received[1] == b'{"auth_code":"***"}\0'
    assert json.loads(received[2][:-1])["result"]["Accounts"][0] == {"AccountID": "A1", "fund_token": "***",
                                                                    "名称": "账户"}


def test_log_lines_without_secrets_keep_the_bytes(session, trading_client, logs):
    body = '{"result":{"名称":"账户"},"tokens":1}'.encode("gbk")
    trading_client.send(frame(PacketType.Push, body))
    take(session._queue)
    assert wait_for(lambda: logs.records)
    assert logs.records[0].extra == {"length": len(body), "data": body + b"\0"}
