"""The facade over the real session, against the fake trading client on
127.0.0.1: log-in, queries, instructions and an order push."""
import pandas as pd
import pytest

from fakes.trading_client import FakeTradingClient
from quillon.mod.tradeapi.sdk.common.broker_enums import PacketType
from tradeapi_fixtures import broker_app, clock, logs  # noqa: F401 (fixtures)
from tradeapi_helpers import (ACCOUNT, OTHER_TOKEN, TOKEN, TOKEN_REQ, WAIT, Inbox, account, accounts_answer,
                              instruction, pushed_order, rows_answer)

CLIENT_AUTH = 594176


@pytest.fixture
def trading_client(broker_app, monkeypatch):
    """A fake trading client that the facade's next client connects to."""
    from quillon.mod.tradeapi.sdk.broker_client import TallyraClient

    with FakeTradingClient() as fake:
        monkeypatch.setattr(TallyraClient, "responder", None)
        monkeypatch.setattr(TallyraClient, "host", "127.0.0.1")
        monkeypatch.setattr(TallyraClient, "port", fake.port)
        monkeypatch.setattr(broker_app.TraderRPC, "_instance", None)
        yield fake
        client = broker_app.TraderRPC._instance
        if client is not None:
            client.close()
            assert not client.delivery_thread.is_alive()


def requests_seen(fake):
    """The request bodies the fake received so far, in order."""
    seen = []
    while not fake.received.empty():
        number, body, _ = fake.next_packet(timeout=WAIT)
        if number == PacketType.Request.value:
            seen.append(body)
    return seen


def test_account_session_end_to_end(broker_app, trading_client, logs):
    trading_client.reply_by_type({
        TOKEN_REQ: accounts_answer(account("9009", token=OTHER_TOKEN), account()),
        1202: rows_answer([{"SecurityID": "600000", "SecurityName": "浦发银行", "ActualAmt": 100, "FrozenQty": 0,
                            "AvailableStockBalance": 100, "MarketValue": 1050.0, "CostPrice": 10,
                            "MarketPrice": 10.5, "NetMoney": 0}]),
        151553: {"result": {"orders": [instruction(), instruction(OTHER_TOKEN, instructionid="I-x")]}},
        1601: {"result": True},
    })
    api = broker_app.TradeAPI(ACCOUNT)

    held = api.positions
    assert list(held) == ["600000.SH"] and (held["600000.SH"].pnl, held["600000.SH"].profit_rate) == (50.0, 0.05)
    [row] = api.get_orders(start_time="2024-03-05 09:00", end_time="2024-03-05 15:00")
    assert (row.order_id, row.symbol, row.datetime) == ("I-1", "600000.SH", pd.Timestamp("2024-03-05 09:30:01"))

    inbox = Inbox()
    api.register_push(inbox)
    trading_client.push(PacketType.Push, {"ReqType": 1601, "params": pushed_order(Side=1)})
    assert inbox.wait()
    assert inbox.threads == [api._trader_rpc.delivery_thread]
    assert (inbox.rows[0].symbol, inbox.rows[0].side, inbox.rows[0].amount) == ("000001.SZ", "SALE", 500)

    seen = requests_seen(trading_client)
    assert [doc["ReqType"] for doc in seen] == [CLIENT_AUTH, TOKEN_REQ, 1202, 151553, 1601]
    assert seen[3]["params"] == {"action": "query", "instructionid": None, "fund_token": TOKEN, "type": 1,
                                 "startdate": "2024-03-05 09:00:00", "enddate": "2024-03-05 15:00:00"}
    # The session's packet lines and the facade's own lines alike.
    events = [r.getMessage() for r in logs.records]
    assert "positions_success" in events and "get_orders_success" in events and "send_packet" in events
    for record in logs.records:
        assert TOKEN not in "%s %r %r" % (record.getMessage(), getattr(record, "extra", None), record.args)


def test_a_refused_client_is_not_kept(broker_app, trading_client):
    trading_client.permission = False
    with pytest.raises(AssertionError, match="认证失败"):
        broker_app.TradeAPI(ACCOUNT)
    assert broker_app.TraderRPC._instance is None
