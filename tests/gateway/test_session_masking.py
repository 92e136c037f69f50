"""Secrets in the session's debug lines: key names compared without regard to
case, "_" or "-", after JSON unescaping; a body that may name a secret but
does not decode is masked whole."""
import json

import pytest

from fakes.trading_client import frame
from gateway_helpers import take, wait_for
from quillon.mod.tradeapi.sdk.common.broker_enums import PacketType

SECRET = "S3CR3T-VALUE"


@pytest.mark.parametrize("body, shown", [
    (b'{"Password":"S3CR3T-VALUE"}', {"Password": "***"}),
    (b'{"FundToken":"S3CR3T-VALUE","n":1}', {"FundToken": "***", "n": 1}),
    (b'{"authCode":"S3CR3T-VALUE"}', {"authCode": "***"}),
    (b'{"TRADE-PASSWORD":"S3CR3T-VALUE"}', {"TRADE-PASSWORD": "***"}),
    (b'{"fund\\u005ftoken":"S3CR3T-VALUE"}', {"fund_token": "***"}),
    (b'{"\\u0070assword":"S3CR3T-VALUE"}', {"password": "***"}),
    (b'{"rows":[{"Token":"S3CR3T-VALUE","id":2}]}', {"rows": [{"Token": "***", "id": 2}]}),
    (b'{"note":"{\\"password\\":\\"S3CR3T-VALUE\\"}"}', {"note": "***"}),   # JSON inside a text
    (b'password=S3CR3T-VALUE', None),                                       # not JSON
    (b'{"Auth-Code":"S3CR3T-VALUE"', None),                                 # cut short
    (b'{"token":"\xff\xff S3CR3T-VALUE"}', None),                           # not GBK
])
def test_secret_variants_are_masked(session, trading_client, logs, body, shown):
    trading_client.send(frame(PacketType.Push, body))
    take(session._queue)
    assert wait_for(lambda: [r for r in logs.records if r.getMessage() == "recv_data"])
    (line,) = [r.extra for r in logs.records if r.getMessage() == "recv_data"]
    assert SECRET.encode() not in line["data"]
    if shown is None:
        assert line["data"] == b"***"
    else:
        assert json.loads(line["data"][:-1].decode("gbk")) == shown


@pytest.mark.parametrize("doc", [
    {"Password": SECRET, "list": [{"AUTH_CODE": SECRET}], "fund-token": SECRET},
    {"params": {"TradePassword": SECRET, "FunID": 1}},
])
def test_sent_bodies_are_masked_alike(session, logs, doc):
    session.send_packet(PacketType.Push, doc)
    (line,) = [r.extra for r in logs.records if r.getMessage() == "send_packet"]
    assert SECRET.encode() not in line["data"]


@pytest.mark.parametrize("body", [
    '{"tokens":1,"名称":"账户","passwords_set":true}'.encode("gbk"),   # names that only hold a secret name
    b'{"msg":"ok"}',
])
def test_bodies_without_secrets_keep_their_bytes(session, trading_client, logs, body):
    trading_client.send(frame(PacketType.Push, body))
    take(session._queue)
    assert wait_for(lambda: logs.records)
    assert logs.records[0].extra == {"length": len(body), "data": body + b"\0"}
