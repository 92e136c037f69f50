"""The account token and the four account queries: requests, result rows,
failures and their log lines."""
import re
import traceback
import types

import pandas as pd
import pytest

from quillon.utils.exception import TradeException
from tradeapi_fixtures import api, broker_app, clock, desk, logs  # noqa: F401 (fixtures)
from tradeapi_helpers import (ACCOUNT, TOKEN, TOKEN_REQ, account, accounts_answer, log_lines, rows_answer,
                              without_id)

TOKEN_REQUEST = {"ReqType": TOKEN_REQ, "params": {"action": "getOnlineAccount"}}

FUNDS = {"AvailableValue": 1000.5, "MarketValue": 2000, "TotalAssets": 3000.5, "FrozenValue": 0}


def position(code="600000", **fields):
    row = {"SecurityID": code, "SecurityName": "浦发银行", "ActualAmt": 100, "FrozenQty": 0,
           "AvailableStockBalance": 100, "MarketValue": 1050.0, "CostPrice": 10, "MarketPrice": 10.5,
           "NetMoney": 0}
    row.update(fields)
    return row


def fill(**fields):
    row = {"SecurityID": "000001", "SecurityName": "平安银行", "OrderID": "O-1", "TradeVolume": 200, "Side": 0,
           "AvgPx": 11.2, "SettleDate": "20240305", "TransactTime": "09:31:05", "Commission": 5}
    row.update(fields)
    return row


def broker_order(**fields):
    row = {"SecurityID": "300750", "SecurityName": "宁德时代", "OrderID": "O-2", "OrderQty": 300, "Side": 1,
           "OrderPrice": 180.5, "OrderTypeMsg": "限价", "OrderDate": "20240305", "OrderTime": "10:15:00",
           "OrderStatusMsg": "已报", "TradeVolume": 0, "AvgPx": 0}
    row.update(fields)
    return row


# name, ReqType, FunID, event stem, failure texts, one good row
QUERIES = [
    ("portfolio", 1201, 500016, "portfolio", "账号资金查询失败", FUNDS),
    ("positions", 1202, 500015, "positions", "账号持仓查询失败", position()),
    ("get_tradelogs", 1203, 500014, "tradelogs", "账号成交查询失败", fill()),
    ("secondary_orders", 1204, 500013, "orders", "账号委托查询失败", broker_order()),
]
QUERY_IDS = [q[0] for q in QUERIES]


def run(api, name):
    value = getattr(api, name)
    return value() if name in ("get_tradelogs", "secondary_orders") else value


# ---------------------------------------------------------------- account token

def test_token_is_fetched_once_and_on_force(broker_app, desk):
    api = broker_app.TradeAPI(ACCOUNT)
    assert (api.account_id, api._trade_type, api._account_token) == (ACCOUNT, "0", None)
    assert desk.requests == []
    desk.answers[TOKEN_REQ] = accounts_answer(account("9009", token="TK-9"), account(trade_type="1", token="TK-1"),
                                              account(), account(token="TK-later"))
    assert api._get_account_token() == TOKEN
    assert api._get_account_token() == TOKEN
    desk.answers[1202] = rows_answer([])
    api.positions
    assert desk.sent(TOKEN_REQ) == [TOKEN_REQUEST]
    assert list(desk.sent(TOKEN_REQ)[0]) == ["ReqType", "params"]
    desk.answers[TOKEN_REQ] = accounts_answer(account(token="TK-new"))
    assert api._get_account_token(force=True) == "TK-new" == api._account_token
    assert api._get_account_token(True) == "TK-new"
    assert len(desk.sent(TOKEN_REQ)) == 3


@pytest.mark.parametrize("answer, reason", [
    (accounts_answer(account("9009")), "该账户不存在!"),
    # Only trade type "0" is ours, and only as text.
    (accounts_answer(account(trade_type="1"), account(trade_type=0)), "该账户不存在!"),
    ({"result": {}, "error": {"message": ""}}, "该账户不存在!"),
    ({"result": None, "error": {"message": "客户端未登录"}}, "客户端未登录"),
    ({"result": None, "error": None}, "该账户不存在!"),
    ({}, "该账户不存在!"),
])
def test_token_refused(api, desk, answer, reason, logs):
    desk.answers[TOKEN_REQ] = dict(answer, id="41")
    with pytest.raises(TradeException) as refused:
        api._get_account_token()
    assert str(refused.value) == "获取账户(41)：失败(%s)." % reason
    assert api._account_token is None
    # Every query meets the same refusal, before sending anything of its own.
    for name, *_ in QUERIES:
        with pytest.raises(TradeException, match=r"^获取账户\(41\)："):
            run(api, name)
    assert {r["ReqType"] for r in desk.requests} == {TOKEN_REQ}
    assert log_lines(logs) == []


def test_token_refusal_without_an_id(api):
    api._trader_rpc = types.SimpleNamespace(call_rpc_json=lambda request: {"result": {"Accounts": []}})
    with pytest.raises(TradeException, match=r"^获取账户\(None\)：失败\(该账户不存在!\)\.$"):
        api._get_account_token()


def test_client_failure_on_the_token_passes_unchanged(api, desk, logs):
    failure = ConnectionResetError("trading client went away")
    desk.answers[TOKEN_REQ] = failure
    for name in ("portfolio", "get_orders"):
        with pytest.raises(ConnectionResetError) as caught:
            run(api, name) if name != "get_orders" else api.get_orders()
        assert caught.value.args == failure.args
    assert log_lines(logs) == []


# ---------------------------------------------------------------- requests, rows and log lines

@pytest.mark.parametrize("name, req_type, fun_id, event, _, row", QUERIES, ids=QUERY_IDS)
def test_query_request_and_success_line(api, desk, logs, name, req_type, fun_id, event, _, row):
    desk.answers[req_type] = rows_answer([row])
    run(api, name)
    [request] = desk.sent(req_type)
    assert request == {"ReqType": req_type, "method": "stockqrn", "params": {"FunID": fun_id, "fund_token": TOKEN}}
    assert list(request) == ["ReqType", "method", "params"] and list(request["params"]) == ["FunID", "fund_token"]
    expected = {"status": "success", "ReqType": req_type, "method": "stockqrn", "params": {"FunID": fun_id}}
    [(level, message, extra)] = log_lines(logs)
    assert (level, message, extra) == ("INFO", event + "_success", expected)
    assert list(extra) == ["status", "ReqType", "method", "params"]


def test_portfolio_row(api, desk):
    desk.answers[1201] = rows_answer([FUNDS, dict(FUNDS, TotalAssets=1)])
    funds = api.portfolio
    assert type(funds).__name__ == "NameDict"
    assert list(funds.items()) == [("available_cash", 1000.5), ("market_value", 2000), ("total_value", 3000.5),
                                   ("frozen_cash", 0)]
    assert funds.total_value == 3000.5


@pytest.mark.parametrize("fields, pnl, profit_rate", [
    ({}, 50.0, 0.05),
    ({"CostPrice": 0}, 1050.0, None),
    ({"NetMoney": 12.345678}, 12.3457, 0.05),
    ({"NetMoney": None}, 50.0, 0.05),
    ({"NetMoney": ""}, 50.0, 0.05),
    ({"MarketPrice": 11, "CostPrice": 3, "ActualAmt": 7}, 56, 2.6667),
])
def test_position_pnl_and_profit_rate(api, desk, fields, pnl, profit_rate):
    row = position(**fields)
    if fields.get("NetMoney", 0) is None:
        del row["NetMoney"]
    desk.answers[1202] = rows_answer([row])
    [held] = api.positions.values()
    assert held.pnl == pnl and type(held.pnl) is type(pnl)
    assert held.profit_rate == profit_rate


def test_positions_by_symbol(api, desk):
    desk.answers[1202] = rows_answer([position("600000", ActualAmt=100), position("000001"),
                                      position("200001"), position("600000", ActualAmt=300)])
    held = api.positions
    assert type(held) is dict
    assert list(held) == ["600000.SH", "000001.SZ", "200001"]
    assert held["600000.SH"].amount == 300
    assert list(held["000001.SZ"]) == ["symbol", "name", "amount", "frozen_amount", "available_amount",
                                       "market_value", "cost_basis", "last_price", "pnl", "profit_rate"]
    assert held["000001.SZ"].cost_basis == 10 and held["000001.SZ"].last_price == 10.5


def test_fill_rows(api, desk):
    desk.answers[1203] = rows_answer([fill(), fill(Side=16, SettleDate="", TransactTime="2024-03-06 14:00:01"),
                                      fill(Side="0")])
    first, second, third = api.get_tradelogs()
    assert dict(first) == {"symbol": "000001.SZ", "name": "平安银行", "secondary_order_id": "O-1", "amount": 200,
                           "side": "BUY", "trade_price": 11.2,
                           "datetime": pd.Timestamp("2024-03-05 09:31:05"), "commission": 5}
    assert list(first) == list(dict(first))
    assert (second.side, second.datetime) == ("IPO", pd.Timestamp("2024-03-06 14:00:01"))
    assert third.side == "0"


def test_broker_order_rows(api, desk):
    missing_status = broker_order(Side="1")
    del missing_status["OrderStatusMsg"]
    desk.answers[1204] = rows_answer([broker_order(), missing_status])
    first, second = api.secondary_orders()
    assert dict(first) == {"symbol": "300750.SZ", "name": "宁德时代", "secondary_order_id": "O-2", "amount": 300,
                           "side": "SALE", "price": 180.5, "price_type": "限价",
                           "datetime": pd.Timestamp("2024-03-05 10:15:00"), "status": "已报", "trade_amount": 0,
                           "trade_price": 0}
    assert (second.status, second.side) == (None, "1")


def test_time_rule_joins_date_and_time_as_text(broker_app, api, desk, monkeypatch):
    seen = []
    monkeypatch.setattr(broker_app, "pd", types.SimpleNamespace(Timestamp=lambda v: seen.append(v) or v))
    no_date = fill(TransactTime="09:31:05")
    del no_date["SettleDate"]
    desk.answers[1203] = rows_answer([fill(), no_date, fill(SettleDate="", TransactTime=93105),
                                      fill(SettleDate=20240305, TransactTime=93105)])
    api.get_tradelogs()
    assert seen == ["20240305 09:31:05", "09:31:05", 93105, "20240305 93105"]


@pytest.mark.parametrize("name, req_type, empty", [
    ("positions", 1202, {}), ("get_tradelogs", 1203, []), ("secondary_orders", 1204, []),
])
@pytest.mark.parametrize("answer", [rows_answer([]), {"result": {"Other": 1}}], ids=["empty", "missing"])
def test_queries_without_rows(api, desk, name, req_type, empty, answer):
    desk.answers[req_type] = answer
    assert run(api, name) == empty


# ---------------------------------------------------------------- failures

def failure_of(api, name):
    with pytest.raises(TradeException) as caught:
        run(api, name)
    return caught.value


@pytest.mark.parametrize("name, req_type, fun_id, event, text, _", QUERIES, ids=QUERY_IDS)
@pytest.mark.parametrize("error, reason", [({"message": "资金账号已冻结"}, "资金账号已冻结"),
                                           ({"message": ""}, "参数输入有误"), (None, "参数输入有误")])
def test_unsuccessful_answer(api, desk, logs, name, req_type, fun_id, event, text, _, error, reason):
    desk.answers[req_type] = {"id": "17", "result": None, "error": error}
    failure = failure_of(api, name)
    message = str(failure)
    assert message.startswith(text + ": ")
    assert message.rstrip().endswith("%s(17): %s" % (text, reason))
    assert isinstance(failure.__context__, TradeException)
    expected = {"status": "fail", "ReqType": req_type, "method": "stockqrn", "params": {"FunID": fun_id}}
    assert log_lines(logs) == [("ERROR", event + "_fail", expected)]


def test_client_failure_during_a_query(api, desk, logs):
    api._get_account_token()

    def lose(request):
        raise ConnectionAbortedError("socket closed by peer")

    desk.answers[1201] = lose
    failure = failure_of(api, "portfolio")
    text = str(failure)
    assert text.startswith("账号资金查询失败: Traceback (most recent call last):")
    assert "in lose" in text and text.rstrip().endswith("ConnectionAbortedError: socket closed by peer")
    assert type(failure.__context__) is ConnectionAbortedError
    assert failure.__context__.__traceback__ is not None
    assert [line[1] for line in log_lines(logs)] == ["portfolio_fail"]


def test_failure_chains_to_its_own_cause_inside_a_callers_handler(api, desk):
    desk.answers[1203] = ConnectionAbortedError("lost")
    try:
        raise KeyError("the caller's own")
    except KeyError:
        failure = failure_of(api, "get_tradelogs")
    assert type(failure.__context__) is ConnectionAbortedError


@pytest.mark.parametrize("call, req_type, prefix", [
    (lambda api: api.portfolio, 1201, "账号资金查询失败: "),
    (lambda api: api.get_orders(), 151553, "委托查询失败: "),
], ids=["query", "get_orders"])
@pytest.mark.parametrize("answer, last", [
    ({"id": "9", "result": None, "error": {"message": "x"}, "msg": "x"}, r"quillon\.utils\.exception\.TradeException: .*x"),
    (ConnectionAbortedError("lost"), r"ConnectionAbortedError: lost"),
], ids=["facade raises", "client raises"])
def test_failure_text_is_the_handled_traceback(api, desk, call, req_type, prefix, answer, last):
    api._get_account_token()
    desk.answers[req_type] = answer
    with pytest.raises(TradeException) as caught:
        call(api)
    text = str(caught.value)
    assert text == prefix + "".join(traceback.format_exception(caught.value.__context__))
    lines = text[len(prefix):].rstrip("\n").split("\n")
    assert lines[0] == "Traceback (most recent call last):"
    frames = [line for line in lines[1:-1] if not line.startswith("    ")]
    assert frames and all(re.fullmatch(r'  File "[^"]+", line \d+, in \S+', f) for f in frames), lines
    assert re.fullmatch(last, lines[-1]), lines[-1]
    # The facade's own frame names its source from the repository root: no
    # path of the machine that built it.
    own = [f for f in frames if "broker_app.cpp" in f]
    assert own and all(f.startswith('  File "src/quillon/') for f in own), own


@pytest.mark.parametrize("name, req_type, answer, tail", [
    ("positions", 1202, rows_answer([position(), {"SecurityID": "600001"}]), "KeyError: 'SecurityName'"),
    ("get_tradelogs", 1203, rows_answer([{k: v for k, v in fill().items() if k != "TransactTime"}]),
     "KeyError: 'TransactTime'"),
    ("secondary_orders", 1204, rows_answer([{k: v for k, v in broker_order().items() if k != "AvgPx"}]),
     "KeyError: 'AvgPx'"),
    ("portfolio", 1201, rows_answer([]), "IndexError: list index out of range"),
    ("portfolio", 1201, {"result": {"Other": 1}}, "KeyError: 'Array'"),
])
def test_bad_rows_fail_after_the_success_line(api, desk, logs, name, req_type, answer, tail):
    desk.answers[req_type] = answer
    failure = failure_of(api, name)
    assert str(failure).rstrip().endswith(tail)
    events = [line[1] for line in log_lines(logs)]
    assert len(events) == 2 and events[0].endswith("_success") and events[1].endswith("_fail")


def test_interrupts_pass_the_guard_unlogged(api, desk, logs):
    class Interrupted(BaseException):
        pass

    api._get_account_token()
    desk.answers[1202] = Interrupted()
    with pytest.raises(Interrupted):
        api.positions
    assert log_lines(logs) == []


def test_no_log_line_holds_the_token(api, desk, logs, clock):
    for _, req_type, _, _, _, row in QUERIES:
        desk.answers[req_type] = rows_answer([row])
    for name, *_ in QUERIES:
        run(api, name)
    clock.time += 3  # past the limit of secondary_orders
    for _, req_type, _, _, _, _ in QUERIES:
        desk.answers[req_type] = {"result": None}
    for name, *_ in QUERIES:
        failure_of(api, name)
    assert len(log_lines(logs)) == 8
    assert TOKEN not in repr(log_lines(logs)) and TOKEN not in logs.text
    # The request itself still carries it.
    assert all(without_id(r)["params"]["fund_token"] == TOKEN for r in desk.requests[1:])
