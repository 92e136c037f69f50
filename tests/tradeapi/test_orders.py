"""Order instructions and order pushes."""
import datetime

import pandas as pd
import pytest

from quillon.utils.exception import TradeException
from tradeapi_fixtures import api, broker_app, clock, desk, logs  # noqa: F401 (fixtures)
from tradeapi_helpers import (OTHER_TOKEN, TOKEN, Inbox, instruction, log_lines, pushed_order, without_id)

INSTRUCTIONS = 151553
SUBSCRIBE = 1601
BASE_PARAMS = {"action": "query", "instructionid": None, "fund_token": TOKEN, "type": 1}


def orders_answer(*rows):
    return {"result": {"orders": list(rows)}}


# ---------------------------------------------------------------- get_orders

@pytest.mark.parametrize("args, kwargs, params", [
    ((), {}, {}),
    (("I-9",), {}, {"instructionid": "I-9"}),
    ((), {"start_time": "2024-03-05 09:30"}, {}),
    ((), {"end_time": "2024-03-08"}, {}),
    ((), {"start_time": "", "end_time": "2024-03-08"}, {}),
    ((), {"start_time": "2024-03-05 09:30", "end_time": datetime.date(2024, 3, 8)},
     {"startdate": "2024-03-05 09:30:00", "enddate": "2024-03-08 00:00:00"}),
    ((7, pd.Timestamp("2024-03-01 14:59:59.5"), "20240302"), {},
     {"instructionid": 7, "startdate": "2024-03-01 14:59:59", "enddate": "2024-03-02 00:00:00"}),
])
def test_instruction_request(api, desk, logs, args, kwargs, params):
    desk.answers[INSTRUCTIONS] = orders_answer()
    assert api.get_orders(*args, **kwargs) == []
    expected = dict(BASE_PARAMS, **params)
    [request] = desk.sent(INSTRUCTIONS)
    assert request == {"ReqType": INSTRUCTIONS, "method": "new_instmanage", "params": expected}
    assert list(request["params"]) == list(expected)
    logged = {k: v for k, v in expected.items() if k != "fund_token"}
    assert log_lines(logs) == [("INFO", "get_orders_success",
                                {"status": "success", "ReqType": INSTRUCTIONS, "method": "new_instmanage",
                                 "params": logged})]


def test_a_bad_time_fails_before_sending(api, desk, logs):
    with pytest.raises(ValueError):
        api.get_orders(start_time="not a time", end_time="2024-03-08")
    assert desk.sent(INSTRUCTIONS) == [] and log_lines(logs) == []


def test_instruction_rows(api, desk):
    desk.answers[INSTRUCTIONS] = orders_answer(
        instruction(),
        instruction(OTHER_TOKEN, instructionid="I-other"),
        instruction(instructionid="I-2", security="159915", side=1, pricetype=3, date="", time="2024-03-06 10:00:00"),
        {k: v for k, v in instruction(instructionid="I-3", security="200001", side="1", pricetype=1).items()
         if k not in ("statusmsg", "msg")},
    )
    first, second, third = api.get_orders()
    assert dict(first) == {"symbol": "600000.SH", "order_id": "I-1", "secondary_order_id": "O-1", "amount": 100,
                           "side": "BUY", "price": 10.5, "price_type": "限价单",
                           "datetime": pd.Timestamp("2024-03-05 09:30:01"), "status": "已成", "cancel_amount": 0,
                           "trade_amount": 100, "trade_price": 10.49, "message": "ok"}
    assert list(first) == list(dict(first))
    assert (second.symbol, second.side, second.price_type, second.datetime) == (
        "159915.SZ", "SALE", "市价单", pd.Timestamp("2024-03-06 10:00:00"))
    assert (third.symbol, third.side, third.price_type, third.status, third.message) == (
        "200001", "1", None, None, None)


def test_rows_of_other_accounts_only(api, desk):
    desk.answers[INSTRUCTIONS] = orders_answer(instruction(OTHER_TOKEN), instruction("TK-3"))
    assert api.get_orders() == []
    desk.answers[INSTRUCTIONS] = {"result": {"count": 0}}
    assert api.get_orders() == []


@pytest.mark.parametrize("answer, reason", [
    ({"result": None, "msg": "指令编号不存在"}, "指令编号不存在"),
    ({"result": False, "msg": 404}, "404"),
    ({"result": None, "msg": ""}, "参数输入有误"),
    ({"error": {"message": "ignored"}}, "参数输入有误"),
])
def test_unsuccessful_instruction_answer(api, desk, logs, answer, reason):
    desk.answers[INSTRUCTIONS] = answer
    with pytest.raises(TradeException) as caught:
        api.get_orders("I-1")
    text = str(caught.value)
    assert text.startswith("委托查询失败: ") and text.rstrip().endswith("委托查询失败: " + reason)
    assert [(level, event) for level, event, _ in log_lines(logs)] == [("ERROR", "get_orders_fail")]
    assert log_lines(logs)[0][2]["params"] == {"action": "query", "instructionid": "I-1", "type": 1}


@pytest.mark.parametrize("bad, tail", [
    ({k: v for k, v in instruction().items() if k != "date"}, "KeyError: 'date'"),
    ({k: v for k, v in instruction().items() if k != "fund_token"}, "KeyError: 'fund_token'"),
    ({k: v for k, v in instruction().items() if k != "qtytrade"}, "KeyError: 'qtytrade'"),
])
def test_a_bad_row_fails_the_whole_query(api, desk, logs, bad, tail):
    desk.answers[INSTRUCTIONS] = orders_answer(instruction(), bad)
    with pytest.raises(TradeException) as caught:
        api.get_orders()
    assert str(caught.value).rstrip().endswith(tail)
    assert [event for _, event, _ in log_lines(logs)] == ["get_orders_success", "get_orders_fail"]


def test_client_failure_during_instruction_query(api, desk, logs):
    api._get_account_token()
    desk.answers[INSTRUCTIONS] = TimeoutError("no answer")
    with pytest.raises(TradeException) as caught:
        api.get_orders()
    assert str(caught.value).rstrip().endswith("TimeoutError: no answer")
    assert type(caught.value.__context__) is TimeoutError
    assert [event for _, event, _ in log_lines(logs)] == ["get_orders_fail"]
    assert TOKEN not in logs.text


# ---------------------------------------------------------------- pushed rows

def test_pushed_order_row(api):
    row = api._trans_order(pushed_order())
    assert type(row).__name__ == "NameDict"
    assert dict(row) == {"symbol": "000001.SZ", "name": "平安银行", "secondary_order_id": "O-7", "amount": 500,
                         "side": "BUY", "price": 11.02, "price_type": 3,
                         "datetime": pd.Timestamp("2024-03-05 13:05:06"), "status": "部成", "trade_amount": 200,
                         "trade_price": 11.01}
    assert list(row) == list(dict(row))
    bare = {k: v for k, v in pushed_order(OrderDate="", OrderEntryTime="2024-03-05 13:05:07",
                                          Side=7, OrderType="U").items() if k != "OrderStatusMsg"}
    row = api._trans_order(bare)
    assert (row.datetime, row.side, row.price_type, row.status) == (
        pd.Timestamp("2024-03-05 13:05:07"), "STOCK_SALE", "U", None)
    with pytest.raises(KeyError):
        api._trans_order({k: v for k, v in pushed_order().items() if k != "OrderDate"})


# ---------------------------------------------------------------- register_push

@pytest.fixture
def handlers(api, monkeypatch):
    """The handlers the facade registers, kept here instead of the client."""
    made = []
    monkeypatch.setattr(api._trader_rpc, "register_callback", made.append)
    return made


def test_subscription_request_and_handler(api, desk, handlers, logs):
    desk.answers[SUBSCRIBE] = {"result": True}
    inbox = Inbox(result="seen")
    assert api.register_push(inbox) is None
    assert desk.sent(SUBSCRIBE) == [{"ReqType": SUBSCRIBE, "params": {"action": "subscribe", "Subkey": "entrustret",
                                                                      "fund_token": TOKEN}}]
    assert list(desk.sent(SUBSCRIBE)[0]["params"]) == ["action", "Subkey", "fund_token"]
    [handler] = handlers
    assert handler.__name__ == "_handler"
    assert handler("ignored", {"params": pushed_order()}) == "seen"
    assert handler(None, d={"params": pushed_order(Side=1)}) == "seen"
    assert [row.side for row in inbox.rows] == ["BUY", "SALE"]
    with pytest.raises(KeyError):
        handler(None, {"ReqType": SUBSCRIBE})
    with pytest.raises(KeyError):
        handler(None, {"params": {"SecurityID": "000001"}})
    assert len(inbox.rows) == 2
    assert log_lines(logs) == []


@pytest.mark.parametrize("orderpush", [None, 0, ""])
def test_handler_without_a_callable(api, desk, handlers, orderpush):
    desk.answers[SUBSCRIBE] = {}
    api.register_push(orderpush)
    [handler] = handlers
    assert handler(None, {"params": pushed_order()}) is orderpush
    with pytest.raises(KeyError):
        handler(None, {"params": {}})


def test_callback_failure_leaves_the_handler(api, desk, handlers):
    desk.answers[SUBSCRIBE] = {"error": None}

    def refuse(row):
        raise RuntimeError("user callback broke")

    api.register_push(refuse)
    with pytest.raises(RuntimeError, match="user callback broke"):
        handlers[0](None, {"params": pushed_order()})


@pytest.mark.parametrize("error, reason", [({"message": ""}, "参数输入有误"), ({"message": "订阅失败"}, "订阅失败"),
                                           ({"code": 3}, "参数输入有误")])
def test_subscription_refused(api, desk, handlers, logs, error, reason):
    desk.answers[SUBSCRIBE] = {"id": "23", "result": True, "error": error}
    with pytest.raises(TradeException) as caught:
        api.register_push(Inbox())
    assert str(caught.value) == "委托推送注册失败(23): " + reason
    assert handlers == [] and log_lines(logs) == []


def test_client_failure_on_subscription_passes_unchanged(api, desk, handlers):
    api._get_account_token()
    desk.answers[SUBSCRIBE] = BrokenPipeError("gone")
    with pytest.raises(BrokenPipeError):
        api.register_push(Inbox())
    assert handlers == []


def test_register_push_documentation(broker_app):
    assert broker_app.TradeAPI.register_push.__doc__ == "注册推送回调\n        "


# ---------------------------------------------------------------- delivery through the client

def test_pushes_reach_every_handler_on_the_delivery_thread(api, desk):
    desk.answers[SUBSCRIBE] = {"result": True}
    client = api._trader_rpc
    first, second = Inbox(), Inbox()
    api.register_push(first)
    api.register_push(second)
    client.push({"params": pushed_order(Side=16)})
    assert first.wait() and second.wait()
    assert first.threads == [client.delivery_thread] == second.threads
    assert first.rows[0].side == "IPO" and first.rows == second.rows


def test_a_failing_handler_does_not_stop_delivery(api, desk, logs):
    desk.answers[SUBSCRIBE] = {"result": True}
    client = api._trader_rpc
    inbox = Inbox()
    api.register_push(inbox)
    client.push({"no": "params"})
    client.push({"params": pushed_order()})
    assert inbox.wait()
    assert len(inbox.rows) == 1
    assert ("ERROR", "push_callback_fail", {"reason": "KeyError: 'params'"}) in log_lines(logs)
