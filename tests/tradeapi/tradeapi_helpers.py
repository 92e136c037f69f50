"""The scripted trading client behind the facade's tests, and small helpers."""
import threading

ACCOUNT = "8001"
TOKEN = "TK-8001-b6f3c1d2e9"
OTHER_TOKEN = "TK-7002-0a1b2c3d4e"
TOKEN_REQ = 594177
WAIT = 5.0


def account(account_id=ACCOUNT, trade_type="0", token=TOKEN):
    return {"AccountID": account_id, "TradeType": trade_type, "fund_token": token}


def accounts_answer(*rows):
    return {"result": {"Accounts": list(rows)}}


def rows_answer(rows, key="Array"):
    return {"result": {key: list(rows)}}


def without_id(request):
    return {k: v for k, v in request.items() if k != "id"}


class Desk(object):
    """The responder of an in-process trading-client RPC client: answers by
    "ReqType" from `answers` (a mapping, a function of the request, or an
    exception to raise) and records every request it gets."""

    def __init__(self):
        self.requests = []
        self.answers = {TOKEN_REQ: accounts_answer(account())}

    def __call__(self, request):
        self.requests.append(request)
        answer = self.answers[request["ReqType"]]
        if callable(answer):
            answer = answer(request)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def sent(self, req_type):
        return [without_id(r) for r in self.requests if r["ReqType"] == req_type]


class FakeClock(object):
    """A clock for the rate limiter: sleeping moves it on at once."""

    def __init__(self, start=1000.0):
        self.time = start
        self.slept = []

    def now(self):
        return self.time

    def sleep(self, seconds):
        self.slept.append(seconds)
        self.time += seconds


class Inbox(object):
    """A push callback that keeps what it gets and on which thread."""

    def __init__(self, result=None):
        self.rows = []
        self.threads = []
        self.result = result
        self._got = threading.Event()

    def __call__(self, row):
        self.rows.append(row)
        self.threads.append(threading.current_thread())
        self._got.set()
        return self.result

    def wait(self, timeout=WAIT):
        return self._got.wait(timeout)


def log_lines(caplog):
    """(level name, event, extra) of every line of the package's system log."""
    return [(r.levelname, r.getMessage(), getattr(r, "extra", None))
            for r in caplog.records if r.name == "quillon.system_log"]


def instruction(token=TOKEN, **fields):
    """An order-instruction row as the trading client lists it."""
    row = {"security": "600000", "instructionid": "I-1", "orderid": "O-1", "qty": 100, "side": 0, "price": 10.5,
           "pricetype": 0, "date": "2024-03-05", "time": "09:30:01", "statusmsg": "已成", "qtycancel": 0,
           "qtytrade": 100, "avgpx": 10.49, "msg": "ok", "fund_token": token}
    row.update(fields)
    return row


def pushed_order(**fields):
    """An order row of a push, in the trading client's field names."""
    row = {"SecurityID": "000001", "SecurityName": "平安银行", "OrderID": "O-7", "OrderQty": 500, "Side": 0,
           "OrderPrice": 11.02, "OrderType": 3, "OrderDate": "2024-03-05", "OrderEntryTime": "13:05:06",
           "OrderStatusMsg": "部成", "TradeVolume": 200, "AvgPx": 11.01}
    row.update(fields)
    return row
