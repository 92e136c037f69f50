"""Real-time bar requests: the packed minute code both ways (100,000 codes) and
a day of minute answers decoded into frames (240 records of stock XML, 555
rows of futures JSON), each against what a Python user would write for the
same work, in the same run: a bit-shift codec, and ElementTree / json into a
DataFrame with the columns converted vectorised. Each must agree exactly with
ours; the ratio is printed. The literal forms (binary-digit strings, one dict
per row with per-value conversion) are shown as a second, labelled peer.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_live.py
"""
import datetime
import json
import time
import xml.etree.ElementTree as ET

import numpy as np
import pandas as pd

from quillon.mod.stock.data import live_feed
from quillon.mod.stock.model import Instrument

CODES = 100000
STOCK_FIELDS = ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"]
STOCK_IDS = ["5", "1", "7", "8", "9", "11", "13", "19"]
FUTURE_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size",
                 "in_size", "deal_cnt", "open_interest"]
FUTURE_IDS = ["1", "7", "8", "9", "11", "13", "19", "14", "15", "18", "65"]


def best(fn, repeat=5, number=1):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            result = fn()
        times.append((time.perf_counter() - start) / number)
    return min(times), result


def report(label, ours, peers):
    """`peers`: (name, seconds); the first is the headline peer."""
    for k, (name, peer) in enumerate(peers):
        print("%-34s ours %10.1f us   %-28s %10.1f us   x%.1f"
              % (label if k == 0 else "", ours * 1e6, name, peer * 1e6, peer / ours))
    name, peer = peers[0]
    print("headline: %s | ours %s | %s %s | x%.1f" % (label, figure(ours), name, figure(peer), peer / ours))


def figure(seconds):
    return "%.1f us" % (seconds * 1e6) if seconds < 1e-3 else "%.2f ms" % (seconds * 1e3)


# ---------------------------------------------------------------- what a user writes

STOCK_NAMES = dict(zip(STOCK_IDS, STOCK_FIELDS))
FUTURE_NAMES = dict(zip(FUTURE_IDS, FUTURE_FIELDS))


def shift_encode(text):
    return ((int(text[0:4]) - 1900) << 20 | int(text[4:6]) << 16 | int(text[6:8]) << 11
            | int(text[8:10]) << 6 | int(text[10:12]))


def shift_decode(code):
    return pd.Timestamp((code >> 20) + 1900, (code >> 16) & 15, (code >> 11) & 31, (code >> 6) & 31, code & 63)


def minutes_of(year, month, day, hour, minute):
    """Date-times from arrays of their parts, with numpy's calendar units."""
    months = (np.asarray(year) - 1970).astype("M8[Y]").astype("M8[M]") + (np.asarray(month) - 1)
    days = months.astype("M8[D]") + (np.asarray(day) - 1)
    return (days.astype("M8[m]") + np.asarray(hour) * 60 + np.asarray(minute)).astype("M8[ns]")


def pandas_stock_frame(answer):
    root = ET.fromstring(answer.decode("gb2312"))
    data = root.find("DataResult")
    if data is None or len(data) == 0:
        return pd.DataFrame()
    rows = []
    for code in data.iter("CodeIndex"):
        ticker = code.get("Code")
        for record in code.iter("Record"):
            row = {"ticker": ticker}
            for item in record:
                row[item.get("Id")] = item.findtext("Value")
            rows.append(row)
    frame = pd.DataFrame(rows).drop(columns="5").rename(columns=STOCK_NAMES)
    # The decimal minute code counts years from 1990: YYMMDDhhmm.
    code = frame["trade_date"].to_numpy().astype("int64")
    frame["trade_date"] = minutes_of(code // 10**8 + 1990, code // 10**6 % 100, code // 10**4 % 100,
                                     code // 100 % 100, code % 100)
    values = frame.columns[2:]
    frame[values] = frame[values].astype(float)
    return frame


def pandas_futures_frame(answer):
    doc = json.loads(answer)
    if doc["error"] is not None:
        return pd.DataFrame()
    first = doc["result"]["data"][0]
    frame = pd.DataFrame(first["table"]).drop(columns="5", errors="ignore").rename(columns=FUTURE_NAMES)
    code = frame["trade_date"].to_numpy()
    values = frame.columns.drop("trade_date")
    frame[values] = frame[values].astype(float)
    frame["trade_date"] = minutes_of((code >> 20) + 1900, (code >> 16) & 15, (code >> 11) & 31,
                                     (code >> 6) & 31, code & 63)
    frame.insert(0, "ticker", first["4"])
    return frame


# ---------------------------------------------------------------- the literal forms

def py_encode(text):
    t = datetime.datetime.strptime(text, "%Y%m%d%H%M%S")
    bits = "0000" + "{:08b}".format(t.year - 1900) + "{:04b}".format(t.month) + "{:05b}".format(t.day) \
        + "{:05b}".format(t.hour) + "{:06b}".format(t.minute)
    return int(bits, 2)


def py_decode(code):
    b = bin(code)[2:].zfill(28)
    year, month, day = int(b[0:8], 2) + 1900, int(b[8:12], 2), int(b[12:17], 2)
    hour, minute = int(b[17:22], 2), int(b[22:28], 2)
    return pd.Timestamp(datetime.datetime.strptime("%d-%d-%d %d:%d" % (year, month, day, hour, minute),
                                                   "%Y-%m-%d %H:%M"))


def py_decimal(value):
    text = str(value)
    return datetime.datetime.strptime("%d%s %s" % (int(text[:-8]) + 1990, text[-8:-4], text[-4:]),
                                      "%Y%m%d %H%M")


def py_float(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def py_value(item_id, value, decode_time):
    if item_id != "1":
        return py_float(value)
    try:
        return decode_time(value)
    except (TypeError, ValueError):
        return None


def stock_time(text):
    return py_decimal(int(text))


def futures_time(value):
    return py_decode(value) if isinstance(value, int) else None


def py_stock_frame(answer):
    root = ET.fromstring(answer.decode("gb2312"))
    data = root.find("DataResult")
    rows = []
    if data is None or len(data) == 0:
        return pd.DataFrame()
    for code in data.findall("CodeIndex"):
        for record in code.findall("Record"):
            row = {"ticker": code.get("Code")}
            for item in record.findall("Item"):
                item_id = item.get("Id")
                if item_id == "5":
                    continue
                value = item.find("Value")
                text = value.text if value is not None else None
                row[STOCK_FIELDS[STOCK_IDS.index(item_id)]] = py_value(item_id, text, stock_time)
            rows.append(row)
    return pd.DataFrame(rows)


def py_futures_frame(answer):
    doc = json.loads(answer)
    if doc["error"] is not None:
        return pd.DataFrame()
    first = doc["result"]["data"][0]
    rows = []
    for bar in first["table"]:
        row = {"ticker": first["4"]}
        for key, value in bar.items():
            if key == "5":
                continue
            row[FUTURE_FIELDS[FUTURE_IDS.index(key)]] = py_value(key, value, futures_time)
        rows.append(row)
    return pd.DataFrame(rows)


# ---------------------------------------------------------------- answers

def trading_minutes(day, count):
    """`count` minutes of a trading day from 09:31, skipping the midday break."""
    t, out = day.replace(hour=9, minute=31), []
    while len(out) < count:
        if not (datetime.time(11, 30) < t.time() <= datetime.time(13, 0)):
            out.append(t)
        t += datetime.timedelta(minutes=1)
    return out


def stock_answer():
    items = []
    for k, t in enumerate(trading_minutes(datetime.datetime(2019, 8, 21), 240)):
        code = "%d%02d%02d%02d%02d" % (t.year - 1990, t.month, t.day, t.hour, t.minute)
        values = [("5", "600000"), ("1", code), ("7", 11.2 + k * 0.001), ("8", 11.3 + k * 0.001),
                  ("9", 11.1 + k * 0.001), ("11", 11.25 + k * 0.001), ("13", 1000 + k), ("19", 11250.5 + k)]
        items.append("<Record>%s</Record>" % "".join(
            '<Item Id="%s"><Value>%s</Value></Item>' % (i, v) for i, v in values))
    body = ('<?xml version="1.0" encoding="GB2312"?><Response><DataResult>'
            '<CodeIndex Code="600000" Name="浦发银行">%s</CodeIndex></DataResult></Response>' % "".join(items))
    return body.encode("gb2312")


def futures_answer():
    table = []
    start = datetime.datetime(2019, 8, 20, 21, 1)
    for k in range(555):
        t = start + datetime.timedelta(minutes=k)
        packed = (t.year - 1900) << 20 | t.month << 16 | t.day << 11 | t.hour << 6 | t.minute
        table.append({"1": packed, "7": 3500.0 + k, "8": 3502.0 + k, "9": 3499.0 + k, "11": 3501.0 + k,
                      "13": 1200 + k, "19": 4.2e7 + k, "14": 600 + k, "15": 600, "18": 300, "65": 1500000 + k})
    return json.dumps({"error": None, "result": {"data": [{"4": "IF1909", "table": table}]}})


class Stub(object):
    def __init__(self, answer):
        self.answer = answer

    def midhub_request(self, **kwargs):
        return self.answer


def request_of(cls, answer):
    request = cls(Instrument(order_book_id="X.Y", market_hq="UGFF", symbol_hq="X"))
    request.ov_api = Stub(answer)
    request.set_start("20190820210000")
    request.set_end("20190821150000")
    return request


def main():
    texts = [(datetime.datetime(2019, 8, 21, 9, 30) + datetime.timedelta(minutes=k)).strftime("%Y%m%d%H%M%S")
             for k in range(CODES)]
    convert = live_feed._convert_dt
    ours, codes = best(lambda: [convert(t) for t in texts], repeat=3)
    peer, peer_codes = best(lambda: [shift_encode(t) for t in texts], repeat=3)
    literal, literal_codes = best(lambda: [py_encode(t) for t in texts], repeat=1)
    assert codes == peer_codes == literal_codes
    report("encode 100,000 packed codes", ours, [("bit-shift Python", peer), ("binary-digit strings", literal)])
    ours, times = best(lambda: [convert(c, 1) for c in codes], repeat=3)
    peer, peer_times = best(lambda: [shift_decode(c) for c in codes], repeat=3)
    literal, literal_times = best(lambda: [py_decode(c) for c in codes], repeat=1)
    assert times == peer_times == literal_times
    assert all(type(t) is pd.Timestamp for t in peer_times[:10] + times[:10])
    report("decode 100,000 packed codes", ours, [("bit-shift Python", peer), ("binary-digit strings", literal)])

    for label, cls, answer, peer_frame, literal_frame in [
            ("stock XML, 240 records -> frame", live_feed.StockBaseDataRequest, stock_answer(),
             pandas_stock_frame, py_stock_frame),
            ("futures JSON, 555 rows -> frame", live_feed.FutureBaseDataRequest, futures_answer(),
             pandas_futures_frame, py_futures_frame)]:
        request = request_of(cls, answer)
        ours, frame = best(request.handle_minute, number=20)
        peer, expected = best(lambda: peer_frame(answer), number=20)
        literal, literal_expected = best(lambda: literal_frame(answer), repeat=3, number=10)
        pd.testing.assert_frame_equal(frame, expected, check_exact=True)
        pd.testing.assert_frame_equal(frame, literal_expected, check_exact=True)
        parser = "ElementTree" if "XML" in label else "json"
        report(label, ours, [(parser + " + pandas vectorised", peer), (parser + " + a dict per row", literal)])


if __name__ == "__main__":
    main()
