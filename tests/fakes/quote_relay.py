"""The quotation relay of the fake platform service (method "midhub_request").

It answers the stock and option services with GB2312 XML and the futures
services with JSON, from a small table of bars, and checks every request's
mapping on the way: the keyword arguments, the routing, the key order of
`data`, the `datetime` window syntax and the field ids. A request that breaks
the format is recorded in `violations` and answered with status 400.

Faults are scripted per call through `faults` (consumed first in, first out):
"status" (answer 500), "malformed" (a broken document), "bomb" (an XML entity
bomb), "slow" (answer after `slow_seconds`), "error" (a futures answer whose
"error" is set), "empty_data" (a futures answer with an empty "data"), or a
callable of the request's keyword arguments that returns the answer.

    with FakePlatform() as fake:
        relay = QuoteRelay().install(fake)
"""
import collections
import contextlib
import datetime
import json
import re
import threading
import time

from fakes.platform import MAX_DELAY, FakePlatform, Reply

ROUTES = {
    "quotation-level2.quota": ("ferrolan", "stock"),
    "serv-shoptions.quota": ("ferrolan", "option"),
    "qrnhq-serv-ugf": ("quote", "futures"),
    "cnfutures.quota": ("quote", "futures"),
}

DATATYPE = {
    ("stock", "minute"): "5,1,7,8,9,11,13,19",
    ("stock", "daily"): "5,1,7,8,9,11,13,19",
    ("futures", "minute"): "1,7,8,9,11,13,19,14,15,18,65",
    ("futures", "daily"): "1,7,8,9,11,13,19,65,72,54",
    ("option", "minute"): "1,7,8,9,11,13,18,19,72",
    ("option", "daily"): "1,7,8,9,11,13,18,19,72",
}

# Ids of the bar fields (id "18" is "deal_cnt" for futures and "volume_num"
# for options: both are kept under "18" here).
FIELDS = {"5": "ticker", "1": "time", "7": "open", "8": "high", "9": "low", "11": "close",
          "13": "volume", "19": "turnover", "14": "out_size", "15": "in_size", "18": "count",
          "65": "open_interest", "72": "settle", "54": "avg_price"}

WINDOW = re.compile(r"^(12289|16384)\((\d+)-(\d+)\)$")


def packed(t):
    return (t.year - 1900) << 20 | t.month << 16 | t.day << 11 | t.hour << 6 | t.minute


def unpacked(code):
    return datetime.datetime(1900 + (code >> 20 & 0xFF), code >> 16 & 0xF, code >> 11 & 0x1F,
                             code >> 6 & 0x1F, code & 0x3F)


def decimal_code(t):
    return "%d%02d%02d%02d%02d" % (t.year - 1990, t.month, t.day, t.hour, t.minute)


def _bar(t, open_, close, volume, **more):
    bar = {"time": t, "open": open_, "high": max(open_, close) + 0.1, "low": min(open_, close) - 0.1,
           "close": close, "volume": volume, "turnover": round(volume * close * 100, 2)}
    bar.update(more)
    return bar


def _day(h, m, d=21):
    return datetime.datetime(2019, 8, d, h, m)


# (service, quote code) -> {"code": the service's own code, "name": text,
# "minute": bars, "daily": bars}
DEFAULT_TABLE = {
    ("quotation-level2.quota", "SHSE(600000)"): {
        "code": "600000", "name": "浦发银行",
        "minute": [_bar(_day(9, 30), 11.20, 11.22, 5200), _bar(_day(9, 31), 11.22, 11.25, 3100),
                   _bar(_day(9, 32), 11.25, 11.21, 0), _bar(_day(15, 0), 11.30, 11.31, 8800)],
        "daily": [_bar(_day(0, 0), 11.20, 11.31, 1250000)],
    },
    ("qrnhq-serv-ugf", "UGFF(IF1909)"): {
        "code": "IF1909", "name": "沪深300指数期货",
        "minute": [_bar(_day(9, 30), 3000.0, 3001.2, 120, out_size=60, in_size=60, count=33,
                        open_interest=81000),
                   _bar(_day(9, 31), 3001.2, 2999.8, 95, out_size=40, in_size=55, count=20,
                        open_interest=81020)],
        "daily": [_bar(_day(0, 0), 3000.0, 3010.4, 91000, open_interest=81500, settle=3008.6,
                       avg_price=3004.1)],
    },
    ("cnfutures.quota", "SHFE(rb2001)"): {
        "code": "rb2001", "name": "螺纹钢",
        "minute": [_bar(_day(21, 0, 20), 3500.0, 3502.0, 2200, out_size=1200, in_size=1000,
                        count=410, open_interest=1500000),
                   _bar(_day(21, 1, 20), 3502.0, 3498.0, 1800, out_size=800, in_size=1000,
                        count=300, open_interest=1500200),
                   _bar(_day(9, 0), 3498.0, 3505.0, 2500, out_size=1300, in_size=1200,
                        count=500, open_interest=1500900)],
        "daily": [_bar(_day(0, 0), 3500.0, 3510.0, 880000, open_interest=1501000, settle=3506.0,
                       avg_price=3504.5)],
    },
    ("serv-shoptions.quota", "SHOP(10001951)"): {
        "code": "10001951", "name": "50ETF购9月2900",
        "minute": [_bar(_day(9, 30), 0.0312, 0.0320, 150, count=12, settle=0.0320),
                   _bar(_day(9, 31), 0.0320, 0.0335, 90, count=8, settle=0.0335)],
        "daily": [_bar(_day(0, 0), 0.0312, 0.0351, 52000, count=2100, settle=0.0349)],
    },
}

def _bomb():
    """The "billion laughs": nine levels of ten references each."""
    lines = ['<?xml version="1.0"?>', "<!DOCTYPE lolz [", ' <!ENTITY lol "lol">']
    for k in range(1, 10):
        lines.append(' <!ENTITY lol%d "%s">' % (k, ("&lol%s;" % (k - 1 if k > 1 else "")) * 10))
    lines += ["]>", '<Root><DataResult><CodeIndex Code="&lol9;"/></DataResult></Root>', ""]
    return "\n".join(lines).encode("ascii")


BOMB = _bomb()


class QuoteRelay(object):
    def __init__(self, table=None, slow_seconds=1.0):
        self.table = dict(DEFAULT_TABLE if table is None else table)
        self.faults = collections.deque()
        self.slow_seconds = slow_seconds
        self.calls = []
        self.violations = []
        self._lock = threading.Lock()

    def install(self, platform):
        platform.answers["midhub_request"] = self
        return self

    # ------------------------------------------------------------ serving
    def __call__(self, kwargs):
        with self._lock:
            self.calls.append(kwargs)
            fault = self.faults.popleft() if self.faults else None
        try:
            kind, period, code, start, end = self._check(kwargs)
        except ValueError as e:
            with self._lock:
                self.violations.append(str(e))
            return Reply(400, ("bad relay request: %s" % e).encode("utf-8"))
        if callable(fault):
            return fault(kwargs)
        if fault == "slow":
            time.sleep(min(self.slow_seconds, MAX_DELAY))
        elif fault == "status":
            return Reply(500, "行情服务暂不可用".encode("utf-8"))
        elif fault == "bomb":
            return BOMB
        elif fault is not None:
            return self._fault_answer(kind, fault)
        entry = self.table.get((kwargs["service"], code))
        bars = [b for b in (entry or {}).get(period, []) if start <= b["time"] <= end]
        ids = kwargs["data"]["datatype"].split(",")
        if kind == "futures":
            return self._json(kwargs["service"], period, entry, bars, ids)
        return self._xml(kind, period, entry, bars, ids)

    def _check(self, kwargs):
        if sorted(kwargs) != ["data", "service", "url"]:
            raise ValueError("keyword arguments %s" % sorted(kwargs))
        service, url, data = kwargs["service"], kwargs["url"], kwargs["data"]
        if service not in ROUTES or ROUTES[service][0] != url:
            raise ValueError("no route for service %r, url %r" % (service, url))
        kind = ROUTES[service][1]
        keys = list(data)
        if len(keys) != 4 or keys[0] != "method" or keys[2:] != ["datetime", "datatype"]:
            raise ValueError("parameter keys %s" % keys)
        if not all(isinstance(v, str) for v in data.values()):
            raise ValueError("parameter values must be text")
        if data["method"] != "quote":
            raise ValueError("method %r" % data["method"])
        code_key, code = keys[1], data[keys[1]]
        wanted = "codelist" if kind == "option" or "(" in code else "code"
        if code_key != wanted:
            raise ValueError("code sent under %r, expected %r" % (code_key, wanted))
        match = WINDOW.match(data["datetime"])
        if not match:
            raise ValueError("datetime %r" % data["datetime"])
        period = "minute" if match.group(1) == "12289" else "daily"
        try:
            if period == "minute":
                start, end = (unpacked(int(match.group(k))) for k in (2, 3))
            else:
                start, end = (datetime.datetime.strptime(match.group(k), "%Y%m%d") for k in (2, 3))
                end = end.replace(hour=23, minute=59)
        except ValueError:
            raise ValueError("datetime bounds %r" % data["datetime"])
        if start > end:
            raise ValueError("window ends before it starts")
        if data["datatype"] != DATATYPE[kind, period]:
            raise ValueError("datatype %r for %s %s" % (data["datatype"], kind, period))
        return kind, period, code, start, end

    # ------------------------------------------------------------ answers
    @staticmethod
    def _time_text(kind, period, t):
        if period == "daily":
            return t.strftime("%Y%m%d")
        return decimal_code(t)

    def _xml(self, kind, period, entry, bars, ids):
        out = ['<?xml version="1.0" encoding="GB2312"?>\n<Response Result="0">', "<DataResult>"]
        if entry is not None and bars:
            out.append('<CodeIndex Code="%s" Name="%s">' % (entry["code"], entry["name"]))
            for bar in bars:
                out.append("<Record>")
                for i in ids:
                    if i == "5":
                        value = entry["code"]
                    elif i == "1":
                        value = self._time_text(kind, period, bar["time"])
                    else:
                        value = repr(bar[FIELDS[i]]) if FIELDS[i] in bar else ""
                    out.append('<Item Id="%s"><Value>%s</Value></Item>' % (i, value))
                out.append("</Record>")
            out.append("</CodeIndex>")
        out.append("</DataResult></Response>")
        return "\n".join(out).encode("gb2312")

    @staticmethod
    def _json(service, period, entry, bars, ids):
        table = []
        for bar in bars:
            row = {}
            for i in ids:
                if i == "1":
                    t = bar["time"]
                    if period == "daily":
                        row[i] = t.strftime("%Y%m%d")
                    elif service == "qrnhq-serv-ugf":
                        row[i] = packed(t)
                    else:
                        row[i] = t.strftime("%Y-%m-%d %H:%M:%S")
                elif FIELDS[i] in bar:
                    row[i] = bar[FIELDS[i]]
            table.append(row)
        code = entry["code"] if entry else ""
        return json.dumps({"error": None, "result": {"data": [{"4": code, "table": table}]}},
                          ensure_ascii=False)

    @staticmethod
    def _fault_answer(kind, fault):
        if fault == "malformed":
            if kind == "futures":
                return '{"error": null, "result": {"data": [{"4": "x", "table": ['
            return b'<?xml version="1.0" encoding="GB2312"?><Response><DataResult><CodeIndex Code="1">'
        if fault == "error":
            return json.dumps({"error": {"code": 40001, "message": "合约不存在"}, "result": None})
        if fault == "empty_data":
            return json.dumps({"error": None, "result": {"data": []}})
        raise ValueError("unknown fault %r" % (fault,))


@contextlib.contextmanager
def serving(live_feed, home, monkeypatch, **relay_options):
    """A fake platform on loopback with the relay installed, reached by the
    requests of `live_feed` through a logged-in client whose token file lies in
    `home`; yields the relay."""
    from quillon.mod.orvet import setting
    from quillon.mod.orvet.utils import ovrpc

    with FakePlatform(max_requests=100, lifetime=60.0) as platform:
        root = home / "user"
        root.mkdir()
        (root / "auth").write_text(platform.login_token)
        monkeypatch.setattr(setting, "ROOT_PATH", str(root))
        ovrpc.APIClient._get_token.cache_clear()
        monkeypatch.setattr(live_feed, "ov_api", ovrpc.APIClient(base_url=platform.url))
        try:
            yield QuoteRelay(**relay_options).install(platform)
        finally:
            ovrpc.APIClient._get_token.cache_clear()
