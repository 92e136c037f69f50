"""The futures gateway client: construction, the log-in's steps in order, the
keys it derives, RPC calls, result mappings and the secrets kept out of sight."""
import base64
import binascii
import hashlib
import json
import logging
import textwrap

import pytest

from fakes.broker_sites import broker_list, site_list
from fakes.gateway_session import answer_meta, gateway_session_class, granted
from gateway_helpers import records_text
from quillon.mod.tradeapi.sdk.common.encryption import EncryptionDesBase64, des_decrypt
from quillon.utils.exception import APIException

USER_ID = "u1001"
EXP = "1767225600"
PASSWORD = "Pw-plain-7731"
AUTH_CODE = "AUTH-CODE-5521"
BROKER = {"qsname": "中信期货", "qsid": "66", "wtid": "w-9"}
SITE = {"ip": "10.1.1.1", "port": "9001"}
DEFAULT_KEY = "%^&42Kqz"


def authorisation_answer(auth_code=AUTH_CODE, exp=EXP, **override):
    key = hashlib.md5((USER_ID + exp + "0.1.0").encode("utf-8")).hexdigest()[8:16]
    doc = {"auth_code": EncryptionDesBase64.encode(auth_code.encode(), key).decode(), "user": USER_ID}
    answer = {"data": base64.b16encode(json.dumps(doc).encode("utf-8")).decode(), "exp": exp}
    answer.update(override)
    return answer


@pytest.fixture
def gateway(relay_client, sites, platform_client, monkeypatch):
    """Everything a log-in reaches, faked: the platform's authorisation, the
    broker and site lists, the user id and the gateway session."""
    sites.broker_xml = broker_list(BROKER)
    sites.sites[BROKER["qsid"]] = site_list([SITE])
    platform_client.answers["trade_api"] = lambda kwargs: authorisation_answer()
    monkeypatch.setattr(relay_client, "ov_api", platform_client.client)
    monkeypatch.setattr(relay_client, "get_user_id", lambda: USER_ID)

    class Gateway(object):
        journal = []
        platform = platform_client
        broker_sites = sites

        def script(self, reply=None, fail_at=None):
            monkeypatch.setattr(relay_client, "GatewaySession",
                                gateway_session_class(self.journal, reply, fail_at))

        def steps(self):
            return [entry[0] for entry in self.journal]

    g = Gateway()
    g.script()
    return g


@pytest.fixture
def client(relay_client):
    return relay_client.GatewayClient("中信", "8800123", PASSWORD)


def keys(client):
    return client._investor_key, client._channel_key, client._service_type


# ---------------------------------------------------------------- construction

def test_construction_keeps_only_the_enciphered_password(relay_client, sites, platform_client, client):
    sealed = EncryptionDesBase64.encode(PASSWORD.encode("utf-8"), DEFAULT_KEY).decode()
    assert relay_client.GatewayClient.password_cipher_key == DEFAULT_KEY
    assert client.password == sealed and des_decrypt(base64.b64decode(sealed), DEFAULT_KEY) == PASSWORD.encode()
    assert list(vars(client))[:8] == ["broker_id", "account_id", "password", "logger", "system_info",
                                      "_investor_key", "_channel_key", "_service_type"]
    assert (client.broker_id, client.account_id) == ("中信", "8800123") and keys(client) == (0, "", 0)
    assert client.system_info == relay_client.GatewayClient.get_system_info()
    assert client.logger is relay_client.system_log
    # The base class got none, none, none and the enciphered password.
    assert (client.ip, client.port, client.client_id, client._password) == (None, None, None, sealed)
    assert PASSWORD not in repr(vars(client)) and not hasattr(client, "qsinfo")
    assert sites.paths == [] and platform_client.requests == []


def test_repr_and_argument_errors_show_no_password(relay_client, client):
    assert repr(client) == "GatewayClient(broker_id='中信', account_id='8800123')"
    for args, kwargs in [(("b",), {"password": PASSWORD}), (("b", "a", PASSWORD, "x"), {}),
                         (("b", "a"), {"password": PASSWORD, "pin": PASSWORD})]:
        with pytest.raises(TypeError) as info:
            relay_client.GatewayClient(*args, **kwargs)
        assert PASSWORD not in str(info.value)
    assert relay_client.GatewayClient(password=PASSWORD, account_id="a", broker_id="b").account_id == "a"


def test_password_key_is_a_setting(run_python):
    code = textwrap.dedent("""
        from quillon.mod.tradeapi.sdk.relay_client import GatewayClient
        from quillon.mod.tradeapi.sdk.common.encryption import EncryptionDesBase64
        c = GatewayClient("b", "a", "secret")
        print(GatewayClient.password_cipher_key, c.password == EncryptionDesBase64.encode(b"secret", "K3y-8chr").decode())
    """)
    assert run_python(code, env={"QUILLON_GATEWAY_PASSWORD_KEY": "K3y-8chr"}).stdout.split() == ["K3y-8chr", "True"]


# ---------------------------------------------------------------- log-in

def test_log_in_steps_in_order(relay_client, gateway, client, caplog):
    caplog.set_level(logging.INFO, logger="quillon.user_log")
    session = client._make_session(timeout=3)
    assert gateway.journal == [
        ("__init__", {"ip": "10.1.1.1", "port": 9001, "begin": b"\x0f", "timeout": 3}),
        ("protocol_comfirm", (), {}),
        ("protocol_auth", (), {}),
        ("client_auth", (), {"auth_code": AUTH_CODE}),
        ("client_login", (USER_ID, "quillon"), {}),
        ("request_json", (), {"meta": {"service_name": "rpc.account", "method_name": "login"},
                              "args": {"client_id": USER_ID, "qsid": "66", "wtid": "w-9", "login": {
                                  "investor_id": "8800123", "trade_password": client.password,
                                  "collect_info": client.system_info["collect_info"],
                                  "client_info": client.system_info["client_info"],
                                  "is_auto_confirm": True}}}),
    ]
    assert list(gateway.journal[-1][2]["args"]["login"]) == ["investor_id", "trade_password", "collect_info",
                                                             "client_info", "is_auto_confirm"]
    assert type(session).__name__ == "FakeGatewaySession"
    assert client.qsinfo == BROKER and client.site == {"ip": "10.1.1.1", "port": 9001}
    assert keys(client) == (12345, "123", 8388608)
    assert [r.getMessage() for r in caplog.records if r.name == "quillon.user_log"] == ["登录券商[中信期货]账号[8800123]成功"]
    calls = gateway.platform.api_calls("trade_api")
    assert len(calls) == 1 and gateway.platform.kwargs_of(calls[0]) == {"atype": "futures"}


def test_each_log_in_starts_over(relay_client, gateway, client):
    client._make_session()
    gateway.script(reply=granted(5000))
    client._make_session()
    assert gateway.steps().count("__init__") == 2 and len(gateway.platform.api_calls("trade_api")) == 2
    assert len(gateway.broker_sites.paths) == 3  # the broker list once, the site list twice
    assert keys(client) == (5000, "50", 1)


@pytest.mark.parametrize("investor_key, expected", [
    (12345, (12345, "123", 8388608)), (5000, (5000, "50", 1)), (10999, (10999, "109", 512)),
    (123456.0, (123456.0, "1234.0", 2 ** 23)),
    (999, ValueError), (0, ValueError), ("12345", TypeError), (None, TypeError)])
def test_keys_from_the_investor_key(relay_client, gateway, client, investor_key, expected):
    gateway.script(reply=granted(investor_key))
    if isinstance(expected, tuple):
        client._make_session()
        assert keys(client) == expected
    else:
        with pytest.raises(expected):
            client._make_session()
        assert keys(client) == (0, "", 0)


def test_refused_log_in(relay_client, gateway, client, caplog):
    caplog.set_level(logging.DEBUG)
    gateway.script(reply=lambda meta, args: (answer_meta(7, "密码错误".encode("utf-8")), {}))
    with pytest.raises(ValueError) as info:
        client._make_session()
    assert info.value.args == ("登录失败: 密码错误",)
    assert keys(client) == (0, "", 0) and client.qsinfo == BROKER
    assert not [r for r in caplog.records if r.name.startswith("quillon")]


def test_a_keyword_given_twice_makes_no_session(relay_client, gateway, client):
    session_class = relay_client.GatewaySession
    for extra in ({"begin": b"\xaa"}, {"ip": "other"}):
        with pytest.raises(TypeError) as python:
            session_class(**{"ip": "10.1.1.1", "port": 9001}, begin=b"\x0f", **extra)
        gateway.journal.clear()
        with pytest.raises(TypeError) as info:
            client._make_session(**extra)
        assert str(info.value) == str(python.value)
        assert gateway.journal == [] and client.site == {"ip": "10.1.1.1", "port": 9001}


@pytest.mark.parametrize("fail_at", ["protocol_comfirm", "protocol_auth", "client_auth", "client_login",
                                     "request_json"])
def test_a_failed_step_ends_the_log_in(relay_client, gateway, client, fail_at):
    gateway.script(fail_at=fail_at)
    with pytest.raises(ConnectionError):
        client._make_session()
    assert gateway.steps()[-1] == fail_at and keys(client) == (0, "", 0) and client.qsinfo == BROKER


@pytest.mark.parametrize("answer, error, steps", [
    ({"exp": EXP}, KeyError, []),
    (authorisation_answer(data=authorisation_answer()["data"].lower()), binascii.Error, []),
    (authorisation_answer(data=base64.b16encode(b"not json").decode()), ValueError, []),
    (authorisation_answer(data=base64.b16encode(b'{"user": 1}').decode()), KeyError,
     ["__init__", "protocol_comfirm", "protocol_auth"]),
    ({"data": authorisation_answer()["data"]}, KeyError, ["__init__", "protocol_comfirm", "protocol_auth"]),
    (dict(authorisation_answer(), exp="0"), ValueError, ["__init__", "protocol_comfirm", "protocol_auth"]),
])
def test_bad_authorisation_answers(relay_client, gateway, client, answer, error, steps):
    gateway.platform.answers["trade_api"] = lambda kwargs: answer
    with pytest.raises(error):
        client._make_session()
    assert gateway.steps() == steps and keys(client) == (0, "", 0)


def test_log_in_without_platform_log_in(relay_client, gateway, client, platform_client):
    relay_client.ov_api._refresh_token = None
    relay_client.ov_api._get_token.cache_clear()
    with pytest.raises(APIException):
        client._make_session()
    assert gateway.journal == [] and gateway.broker_sites.paths == []
    assert not hasattr(client, "qsinfo")


def test_secrets_stay_out_of_logs_and_reprs(relay_client, gateway, client, caplog):
    caplog.set_level(logging.DEBUG)
    answer = authorisation_answer()
    gateway.platform.answers["trade_api"] = lambda kwargs: answer
    session = client._make_session()
    text = records_text(caplog) + repr(client) + repr(session)
    assert "登录券商[中信期货]账号[8800123]成功" in text
    secrets = [PASSWORD, client.password, AUTH_CODE, answer["data"],
               json.loads(base64.b16decode(answer["data"]))["auth_code"]]
    assert [s for s in secrets if s in text] == []


# ---------------------------------------------------------------- RPC calls and results

@pytest.fixture
def sent(client):
    calls = []
    client.call_rpc_json = lambda *args, **kwargs: calls.append((args, kwargs)) or "answer"
    return calls


def test_rpc_call_defaults(client, sent):
    client._investor_key, client._channel_key, client._service_type = 12345, "123", 8388608
    assert client.call_rpc("query_position") == "answer"
    assert sent == [(("rpc.trader.futures", "query_position", {"investor_key": 12345}),
                     {"stream": False, "channel_key": "123", "service_type": 8388608})]


def test_rpc_call_arguments(client, sent):
    args = {"symbol": "IF2501", "investor_key": 7}
    client.call_rpc("order", args, True, "rpc.other")
    client.call_rpc(method_name="cancel", args={"id": 1}, stream=True, service_name="s")
    assert sent[0] == (("rpc.other", "order", {"investor_key": 7, "symbol": "IF2501"}),
                       {"stream": True, "channel_key": "", "service_type": 0})
    assert sent[1][0] == ("s", "cancel", {"investor_key": 0, "id": 1})
    assert args == {"symbol": "IF2501", "investor_key": 7}


def test_default_arguments_are_never_shared_state(relay_client, client, sent):
    client.call_rpc("a")
    sent[0][0][2]["leak"] = 1
    client.call_rpc("b")
    assert sent[1][0][2] == {"investor_key": 0}


def test_rpc_call_through_the_base_class_after_log_in(relay_client, gateway, client):
    def reply(meta, args):
        if meta["service_name"] == "rpc.account":
            return granted()(meta, args)
        return answer_meta(0, b"ok"), {"echo": args, "meta": meta}

    gateway.script(reply=reply)
    client.connect()
    result = client.call_rpc("query_account", {"x": 1})
    assert result == {"success": True, "msg": "ok", "result": {
        "echo": {"investor_key": 12345, "x": 1},
        "meta": {"service_name": "rpc.trader.futures", "method_name": "query_account", "stream": False,
                 "channel_key": "123", "service_type": 8388608}}}


@pytest.mark.parametrize("code, success", [(0, True), (0.0, True), (1, False), (-1, False), ("0", False)])
def test_make_return(client, code, success):
    result = object()
    out = client.make_return(answer_meta(code, "已完成".encode("utf-8")), result)
    assert list(out) == ["success", "msg", "result"]
    assert out["success"] is success and out["msg"] == "已完成" and out["result"] is result
