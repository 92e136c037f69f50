"""Decoding of the XML and JSON answers into rows, with a stub client in place
of the relay."""
import json

import numpy as np
import pandas as pd
import pytest

from live_helpers import StubClient, xml_answer

T0930 = "2908210930"


def stock_request(live_feed, instrument, answer, freq="m", fix=None):
    request = live_feed.StockBaseDataRequest(instrument("600000.XSHG", "SHSE", "600000"),
                                             data_fix_fn=fix)
    request.ov_api = StubClient(answer)
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    return request.handle_minute() if freq == "m" else request.handle_daily()


def futures_request(live_feed, instrument, answer, market="SHFE", freq="m", fix=None):
    request = live_feed.FutureBaseDataRequest(instrument("rb2001.XSGE", market, "rb2001"),
                                              data_fix_fn=fix)
    request.ov_api = StubClient(answer)
    request.set_start("20190821090000")
    request.set_end("20190821150000")
    return request.handle_minute() if freq == "m" else request.handle_daily()


def futures_json(rows, ticker="rb2001", **top):
    doc = {"error": None, "result": {"data": [{"4": ticker, "table": rows}]}}
    doc.update(top)
    return json.dumps(doc)


# ---------------------------------------------------------------- XML answers

def test_rows_of_two_codes_and_the_fix_chain(live_feed, instrument, system_log):
    answer = xml_answer(("600000", [[("1", T0930), ("11", "11.2")], [("1", "2908210931"), ("11", "11.3")]]),
                        ("600001", [[("1", "2908210930"), ("11", "8.5")]]))
    previous = []

    def fix(row, last_symbol_dict):
        previous.append(last_symbol_dict.get("close"))
        return row

    frame = stock_request(live_feed, instrument, answer, fix=fix)
    assert frame["ticker"].tolist() == ["600000", "600000", "600001"]
    assert previous == [None, 11.2, 11.3]  # not reset between codes
    assert system_log.records[0][1] == "get_live_feed_end"


def test_first_rows_dropped_by_the_hook_are_fixed_against_an_empty_row(live_feed, instrument):
    answer = xml_answer(("600000", [[("1", T0930)], [("1", "2908210931")], [("1", "2908210932")]]))
    previous = []

    def fix(row, last_symbol_dict):
        previous.append(dict(last_symbol_dict))
        if len(previous) == 1:
            raise ValueError("rejected")
        return {"ticker": row["ticker"], "n": len(previous)}

    frame = stock_request(live_feed, instrument, answer, fix=fix)
    assert previous[:2] == [{}, {}] and previous[2] == {"ticker": "600000", "n": 2}
    assert frame.to_dict("list") == {"ticker": ["600000", "600000"], "n": [2, 3]}


def test_hook_that_is_not_an_ordinary_error_is_not_swallowed(live_feed, instrument):
    def fix(row, last_symbol_dict):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        stock_request(live_feed, instrument, xml_answer(("600000", [[("1", T0930)]])), fix=fix)


@pytest.mark.parametrize("items, expected", [
    # id "5" never sets the ticker
    ([("5", "999999"), ("1", T0930), ("7", "1.5")], {"ticker": "600000", "trade_date": "2019-08-21 09:30", "open": 1.5}),
    # values that cannot be read are null, the row stays
    ([("1", "09:30"), ("7", "abc"), ("8", None), ("9", "")], {"trade_date": None, "open": None, "high": None, "low": None}),
    # blanks around numbers, Python's float forms, a later equal id overwrites
    ([("1", " %s " % T0930), ("7", " 1e2 "), ("7", "2.5"), ("11", "inf"), ("13", "1_000")],
     {"trade_date": "2019-08-21 09:30", "open": 2.5, "close": float("inf"), "volume": 1000.0}),
])
def test_minute_item_values(live_feed, instrument, items, expected):
    seen = []

    def keep(row, last_symbol_dict):
        seen.append(row)
        return row

    stock_request(live_feed, instrument, xml_answer(("600000", [items])), fix=keep)
    (row,) = seen
    for key, value in expected.items():
        if key == "trade_date" and value is not None:
            value = pd.Timestamp(value)
        assert row[key] == value, key
    assert list(row)[0] == "ticker"


def test_daily_time_is_a_date_text(live_feed, instrument):
    answer = xml_answer(("600000", [[("1", "20190821"), ("11", "1")], [("1", T0930), ("11", "2")]]))
    frame = stock_request(live_feed, instrument, answer, freq="d")
    assert frame["trade_date"].tolist()[0] == pd.Timestamp("2019-08-21")
    assert pd.isna(frame["trade_date"].tolist()[1])


@pytest.mark.parametrize("text, expected", [
    ("20190821", "2019-08-21"),          # eight characters: a date, whatever the period
    (T0930, "2019-08-21 09:30"),         # otherwise a decimal minute code
    ("3008210930", "2020-08-21 09:30"),
    ("2019-8-1", "2019-08-01"),          # eight characters, another date form
    ("2019-8-x", None),
    ("12345678x", None),
])
def test_option_time_by_length(live_feed, instrument, text, expected):
    request = live_feed.OptionBaseDataRequest(instrument("10001951.XSHG", "SHOP", "10001951"))
    frame = request.parse_result(xml_answer(("10001951", [[("1", text), ("72", "0.03")]])))
    value = frame["trade_date"].tolist()[0]
    assert (pd.isna(value) if expected is None else value == pd.Timestamp(expected))


@pytest.mark.parametrize("body", [
    b"<Root/>",
    b"<Root><Other/></Root>",
    b"<Root><DataResult/></Root>",
    b"<Root><DataResult>  </DataResult><DataResult><CodeIndex Code='1'><Record/></CodeIndex></DataResult></Root>",
])
def test_answers_without_rows_give_an_empty_frame(live_feed, instrument, system_log, body):
    frame = stock_request(live_feed, instrument, body)
    assert frame.empty and list(frame.columns) == []
    assert [e for _, e, _ in system_log.records] == ["get_live_feed_end"]


def test_only_the_answer_layout_is_read(live_feed, instrument):
    body = ("<?xml version='1.0' encoding='GB2312'?>\n<!-- 行情 -->\n<Response>\n"
            "<Notice>忽略</Notice><DataResult Count='1'>\n"
            "  <Summary><Record><Item Id='7'><Value>1</Value></Item></Record></Summary>\n"
            "  <CodeIndex Code='600000' Name='浦发银行'>\n"
            "    <Record><Item Id='7' Extra='x'><Value>1<b>9</b>2</Value><Value>3</Value></Item>"
            "<Other Id='8'/><Item Id='11'><Value><![CDATA[ 4.5 ]]></Value></Item>"
            "<Item Id='13'><Value>&#49;&#x30;</Value></Item></Record>\n"
            "  </CodeIndex>\n</DataResult>\n<DataResult><CodeIndex Code='x'/></DataResult>"
            "</Response>\n").encode("gb2312")
    frame = stock_request(live_feed, instrument, body)
    assert frame.to_dict("records") == [{"ticker": "600000", "open": 1.0, "close": 4.5, "volume": 10.0}]


def test_code_index_without_code_gives_a_null_ticker(live_feed, instrument):
    frame = stock_request(live_feed, instrument, xml_answer((None, [[("7", "1")]])))
    assert frame["ticker"].tolist() == [None]


@pytest.mark.parametrize("items, error", [
    ([("99", "1")], ValueError),     # an id the request does not know
    ([(None, "1")], KeyError),       # an Item without Id
])
def test_unknown_items_fail_the_call(live_feed, instrument, items, error):
    body = xml_answer(("600000", [items])).replace(b' Id="None"', b"")
    with pytest.raises(error):
        stock_request(live_feed, instrument, body)


@pytest.mark.parametrize("answer, error", [
    (b"\xff\xfe<Root/>", UnicodeDecodeError),
    (b"<Root><DataResult></Root>", ValueError),
    ("<Root/>", TypeError),
])
def test_unreadable_answers_raise(live_feed, instrument, answer, error):
    with pytest.raises(error):
        stock_request(live_feed, instrument, answer)


def test_rows_as_parsed_match_the_rows_a_hook_keeps(live_feed, instrument):
    """Without a hook the frame is built column by column; it must equal the
    frame of the same rows passed through an identity hook."""
    records = [[("1", T0930), ("7", "1.5"), ("13", "100")],
               [("1", "bad"), ("7", "x"), ("11", "2.5")],
               [("7", "3"), ("1", "2908210932")]]
    answer = xml_answer(("600000", records[:2]), ("600001", records[2:]))
    plain = stock_request(live_feed, instrument, answer)
    hooked = stock_request(live_feed, instrument, answer, fix=lambda row, last_symbol_dict: row)
    pd.testing.assert_frame_equal(plain, hooked)
    assert plain["trade_date"].dtype == np.dtype("datetime64[ns]")
    # a column without any value keeps its nulls as the rows hold them
    empty_column = xml_answer(("600000", [[("1", T0930), ("7", "")]]))
    plain = stock_request(live_feed, instrument, empty_column)
    hooked = stock_request(live_feed, instrument, empty_column, fix=lambda row, last_symbol_dict: row)
    pd.testing.assert_frame_equal(plain, hooked)
    assert plain["open"].tolist() == [None]


# ---------------------------------------------------------------- JSON answers

def test_futures_rows(live_feed, instrument):
    rows = [{"1": "2019-08-21 09:01:00", "7": 3500, "5": "ignored", "11": "3501.5", "13": None,
             "19": True, "14": [1], "15": 2.5, "18": 4, "65": 9, "8": 1, "9": 1},
            {"1": 20190821, "7": 1}]
    frame = futures_request(live_feed, instrument, futures_json(rows, ticker="RB2001"))
    first, second = frame.to_dict("records")
    assert first["ticker"] == second["ticker"] == "RB2001"
    assert first["trade_date"] == pd.Timestamp("2019-08-21 09:01")
    assert (first["open"], first["close"], first["turnover"], first["in_size"]) == (3500.0, 3501.5, 1.0, 2.5)
    assert np.isnan(first["volume"]) and np.isnan(first["out_size"])
    assert second["trade_date"] == pd.Timestamp("2019-08-21") and np.isnan(second["close"])


BIG = 10 ** 400


@pytest.mark.parametrize("literal, expected", [
    (str(BIG), None),                     # float() of the integer overflows: null
    (str(-BIG), None),
    ("1e400", float("inf")),              # a float literal past the range is infinite
    ("-1e400", float("-inf")),
    (str(2 ** 64 + 1), float(2 ** 64 + 1)),  # past 64 bits, inside the float range
    (str(10 ** 308), 1e308),
])
def test_futures_numbers_beyond_the_usual_ranges(live_feed, instrument, literal, expected):
    seen = []
    answer = futures_json([{"1": "2019-08-21 09:01", "7": "@"}]).replace('"@"', literal)
    futures_request(live_feed, instrument, answer, fix=lambda row: seen.append(row) or row)
    got = seen[0]["open"]
    assert (got is None or np.isnan(got)) if expected is None else got == expected


DEEP = "[" * 5000 + "]" * 5000


@pytest.mark.parametrize("high, ignored", [
    ("01", "0"), (".5", "0"), ("1.", "0"), ("-", "0"), ('"a\nb"', "0"), ("1", "01"),  # refused
    ("1.5e3", "0"), ("NaN", "0"), ('"\\ud800"', "0"), ('"\\udc00x"', "0"),        # read
    ("[[[[]]]]", "0"), ("1", "[" * 200 + "]" * 200), ("1", DEEP),
], ids=lambda v: v if len(v) < 12 else "%d deep" % v.count("["))
def test_futures_answer_is_read_as_json_loads_reads_it(live_feed, instrument, system_log, high, ignored):
    answer = futures_json([{"1": "2019-08-21 09:01", "7": 1, "8": "@"}], ignored="#")
    answer = answer.replace('"@"', high).replace('"#"', ignored)
    try:
        expected = json.loads(answer)["result"]["data"][0]["table"][0]["8"]
    except (ValueError, RecursionError):
        expected = "refused"
    seen = []
    frame = futures_request(live_feed, instrument, answer, fix=lambda row: seen.append(row) or row)
    if expected == "refused":
        assert frame.empty and [e for _, e, _ in system_log.records] == ["get_live_feed_fail"]
    else:
        (row,) = seen
        assert row["open"] == 1.0
        if isinstance(expected, (int, float)):
            assert row["high"] == expected or np.isnan(row["high"]) and np.isnan(expected)
        else:  # a list, or a text that names no number (a lone surrogate among them)
            assert row["high"] is None


@pytest.mark.parametrize("market, freq, value, expected", [
    ("UGFF", "m", 125348446, "2019-08-21 09:30"),
    ("UGFF", "m", "20190821093000", None),      # a packed code must be an integer
    ("UGFF", "m", 0, None),
    ("UGFF", "d", "20190821", "2019-08-21"),
    ("SHFE", "m", 125348446, None),
    ("SHFE", "d", "2019/08/21", "2019-08-21"),
])
def test_futures_time_by_market_and_period(live_feed, instrument, market, freq, value, expected):
    seen = []
    futures_request(live_feed, instrument, futures_json([{"1": value}]), market=market, freq=freq,
                    fix=lambda row: seen.append(row) or row)
    got = seen[0]["trade_date"]
    assert got is None if expected is None else got == pd.Timestamp(expected)


@pytest.mark.parametrize("doc, error", [
    ({"error": None, "result": {"data": []}}, IndexError),
    ({"error": None}, KeyError),
    ({"error": None, "result": {"data": [{"table": []}]}}, KeyError),
    ({"error": None, "result": {"data": [{"4": "x", "table": {}}]}}, TypeError),
    ({"error": None, "result": {"data": [{"4": "x", "table": [{"99": 1}]}]}}, ValueError),
])
def test_futures_answers_of_the_wrong_shape_raise(live_feed, instrument, doc, error):
    with pytest.raises(error):
        futures_request(live_feed, instrument, json.dumps(doc))


@pytest.mark.parametrize("answer", [
    json.dumps({"result": None}),            # no "error" entry
    json.dumps([1, 2]),                      # not an object
    b"\xff not json",
    json.dumps({"error": "busy"}).encode("utf-8"),
    {"error": None},                         # not text at all
])
def test_futures_unreadable_answers_give_an_empty_frame(live_feed, instrument, system_log, answer):
    frame = futures_request(live_feed, instrument, answer)
    assert frame.empty and list(frame.columns) == []
    assert [e for _, e, _ in system_log.records] == ["get_live_feed_fail"]


def test_futures_minute_request_without_market_raises_daily_is_empty(live_feed, instrument, system_log):
    request = live_feed.FutureBaseDataRequest(instrument("rb2001.XSGE"))
    assert request.symbol == "rb2001"
    request.ov_api = StubClient(futures_json([]))
    request.set_start("20190821090000")
    request.set_end("20190821150000")
    with pytest.raises(AttributeError):
        request.handle_minute()
    assert request.ov_api.calls == []
    assert request.handle_daily().empty
    assert request.ov_api.calls == [] and system_log.records[0][2]["reason"].startswith("AttributeError")


def test_futures_bytes_answer_and_extra_columns_of_the_hook(live_feed, instrument):
    answer = futures_json([{"1": "2019-08-21 09:01", "11": 2}]).encode("utf-8")
    frame = futures_request(live_feed, instrument, answer, fix=lambda row: dict(row, change=1.0))
    assert list(frame.columns) == ["ticker", "trade_date", "close", "change"]
