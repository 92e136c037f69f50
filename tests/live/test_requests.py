"""The three request kinds against the fake relay: the request mapping, the
decoding of each service's answer, the fix hook and the relay's faults."""
import pandas as pd
import pytest

from live_helpers import fetch

STOCK_COLUMNS = ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"]


@pytest.fixture
def stock(instrument):
    return instrument("600000.XSHG", "SHSE", "600000")


def test_stock_minute_fetch(live_feed, relay, stock, system_log):
    request = live_feed.StockBaseDataRequest(stock)
    frame = fetch(live_feed, request, "2019-08-21 09:30", "2019-08-21 09:31:30", "minute")
    assert relay.violations == []
    (call,) = relay.calls
    assert call == {"service": "quotation-level2.quota", "url": "ferrolan",
                    "data": {"method": "quote", "codelist": "SHSE(600000)",
                             "datetime": "12289(125348446-125348447)",
                             "datatype": "5,1,7,8,9,11,13,19"}}
    assert list(call["data"]) == ["method", "codelist", "datetime", "datatype"]
    assert list(frame.columns) == STOCK_COLUMNS
    assert list(frame["ticker"]) == ["600000", "600000"]
    assert list(frame["trade_date"]) == [pd.Timestamp("2019-08-21 09:30"), pd.Timestamp("2019-08-21 09:31")]
    assert frame["close"].tolist() == [11.22, 11.25] and frame["volume"].dtype == float
    ((level, event, extra),) = system_log.records
    assert (level, event, list(extra)) == ("INFO", "get_live_feed_end", ["usetime", "size", "tradeType"])
    assert extra["tradeType"] == "stock" and extra["size"] > 0 and 0 <= extra["usetime"] < 10


def test_stock_daily_fetch_with_a_bare_code(live_feed, relay, instrument):
    table = {("quotation-level2.quota", "600000"): relay.table["quotation-level2.quota", "SHSE(600000)"]}
    relay.table = table
    request = live_feed.StockBaseDataRequest(instrument("600000.XSHG"))  # no quote members
    assert request.symbol == "600000"
    frame = fetch(live_feed, request, "2019-08-20 09:30", "2019-08-21 15:30", "daily")
    assert relay.violations == []
    assert relay.calls[0]["data"] == {"method": "quote", "code": "600000",
                                      "datetime": "16384(20190820-20190821)",
                                      "datatype": "5,1,7,8,9,11,13,19"}
    assert frame["trade_date"].tolist() == [pd.Timestamp("2019-08-21")]
    assert frame["volume"].tolist() == [1250000.0]


@pytest.mark.parametrize("market, symbol, service, ticker, times", [
    ("UGFF", "IF1909", "qrnhq-serv-ugf", "IF1909", ["2019-08-21 09:30", "2019-08-21 09:31"]),
    ("SHFE", "rb2001", "cnfutures.quota", "rb2001",
     ["2019-08-20 21:00", "2019-08-20 21:01", "2019-08-21 09:00"]),
])
def test_futures_minute_fetch(live_feed, relay, instrument, system_log, market, symbol, service,
                              ticker, times):
    request = live_feed.FutureBaseDataRequest(instrument(symbol + ".X", market, symbol))
    frame = fetch(live_feed, request, "2019-08-20 20:59", "2019-08-21 00:00", "minute")
    assert relay.violations == []
    (call,) = relay.calls
    assert call["service"] == service and call["url"] == "quote"
    assert call["data"]["codelist"] == "%s(%s)" % (market, symbol)
    assert call["data"]["datatype"] == "1,7,8,9,11,13,19,14,15,18,65"
    assert list(frame.columns) == ["ticker", "trade_date", "open", "high", "low", "close", "volume",
                                   "turnover", "out_size", "in_size", "deal_cnt", "open_interest"]
    assert frame["ticker"].tolist() == [ticker] * len(times)
    assert frame["trade_date"].tolist() == [pd.Timestamp(t) for t in times]
    assert system_log.records == []  # the futures request writes no end line


@pytest.mark.parametrize("market, service", [("UGFF", "qrnhq-serv-ugf"), ("SHFE", "cnfutures.quota")])
def test_futures_daily_fetch(live_feed, relay, instrument, market, service):
    symbol = "IF1909" if market == "UGFF" else "rb2001"
    request = live_feed.FutureBaseDataRequest(instrument(symbol + ".X", market, symbol), {})
    frame = fetch(live_feed, request, "2019-08-21 09:00", "2019-08-21 15:00", "daily")
    assert relay.violations == [] and relay.calls[0]["service"] == service
    assert relay.calls[0]["data"]["datatype"] == "1,7,8,9,11,13,19,65,72,54"
    assert list(frame.columns)[-3:] == ["open_interest", "settle", "avg_price"]
    assert frame["trade_date"].tolist() == [pd.Timestamp("2019-08-21")]


@pytest.mark.parametrize("date_type, window, times", [
    ("minute", "12289(125348446-125349371)", ["2019-08-21 09:30", "2019-08-21 09:31"]),
    ("daily", "16384(20190821-20190821)", ["2019-08-21"]),
])
def test_option_fetch(live_feed, relay, instrument, system_log, date_type, window, times):
    request = live_feed.OptionBaseDataRequest(instrument("10001951.XSHG", "SHOP", "10001951"))
    assert request.symbol == "10001951.XSHG" and request.symbol_hq == "SHOP(10001951)"
    logger = type(system_log)("driver")
    frame = fetch(live_feed, request, "2019-08-21 09:30", "2019-08-21 00:00", date_type, logger)
    assert relay.violations == []
    assert relay.calls[0]["service"] == "serv-shoptions.quota"
    assert relay.calls[0]["data"]["datetime"] == window
    assert list(frame.columns) == ["ticker", "trade_date", "open", "high", "low", "close", "volume",
                                   "volume_num", "turnover", "settle"]
    assert frame["trade_date"].tolist() == [pd.Timestamp(t) for t in times]
    assert logger.records[0][2]["symbol"] == "10001951.XSHG"
    assert system_log.records[0][2]["tradeType"] == "option"


def test_option_request_always_sends_codelist(live_feed, instrument):
    request = live_feed.OptionBaseDataRequest(instrument("10001951.XSHG"))
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    assert list(request.gen_params("daily")) == ["method", "codelist", "datetime", "datatype"]
    assert request.gen_params("daily")["codelist"] == "10001951"
    assert request.gen_params("tick") == {}


def test_fix_hook_repairs_rows_against_the_previous_accepted_row(live_feed, relay, stock):
    seen = []

    def fix(row, last_symbol_dict):
        seen.append((row["trade_date"].strftime("%H%M"), last_symbol_dict.get("close")))
        if row["trade_date"].strftime("%H%M") == "0930":
            raise Exception("useless value.")
        return dict(row, prev_close=last_symbol_dict.get("close", 10.0))

    request = live_feed.StockBaseDataRequest(stock, data_fix_fn=fix)
    frame = fetch(live_feed, request, "2019-08-21 09:30", "2019-08-21 09:32", "minute")
    assert seen == [("0930", None), ("0931", None), ("0932", 11.25)]
    assert list(frame.columns) == STOCK_COLUMNS + ["prev_close"]
    assert frame["prev_close"].tolist() == [10.0, 11.25]
    assert isinstance(frame["trade_date"].iloc[0], pd.Timestamp)


def test_futures_fix_hook_gets_the_row_alone(live_feed, relay, instrument):
    contract = instrument("rb2001.XSGE", "SHFE", "rb2001")
    calls = []

    def fix(row):
        calls.append(row)
        return dict(row, settle=row["close"])

    frame = fetch(live_feed, live_feed.FutureBaseDataRequest(contract, data_fix_fn=fix),
                  "2019-08-20 21:00", "2019-08-20 21:01", "minute")
    assert len(calls) == 2 and frame["settle"].tolist() == frame["close"].tolist()

    def needs_previous(row, last_symbol_dict):
        return row

    empty = fetch(live_feed, live_feed.FutureBaseDataRequest(contract, data_fix_fn=needs_previous),
                  "2019-08-20 21:00", "2019-08-20 21:01", "minute")
    assert empty.empty and list(empty.columns) == []


# ---------------------------------------------------------------- faults

def test_stock_relay_errors_are_retried(live_feed, relay, stock, system_log):
    relay.faults.extend(["status", "malformed"])
    logger = type(system_log)("driver")
    frame = fetch(live_feed, live_feed.StockBaseDataRequest(stock), "2019-08-21 09:30",
                  "2019-08-21 09:31", "minute", logger)
    assert len(frame) == 2 and len(relay.calls) == 3
    retries = [extra for level, event, extra in logger.records if event == "get_live_feed_retry"]
    assert [r["times"] for r in retries] == [1, 2]
    assert retries[0]["reason"] == "行情服务暂不可用" and "malformed XML answer" in retries[1]["reason"]
    # the end line is written once the relay answered, also for the malformed answer
    assert [e for _, e, _ in system_log.records] == ["get_live_feed_end"] * 2


def test_third_failure_reaches_the_caller(live_feed, relay, instrument):
    from quillon.utils.exception import APIException

    relay.faults.extend(["status"] * 3)
    request = live_feed.OptionBaseDataRequest(instrument("10001951.XSHG", "SHOP", "10001951"))
    with pytest.raises(APIException, match="行情服务暂不可用"):
        fetch(live_feed, request, "2019-08-21 09:30", "2019-08-21 09:31", "minute")
    assert len(relay.calls) == 3


def test_slow_answer_is_a_failed_try(live_feed, relay, stock, short_timeout):
    relay.faults.extend(["slow", "slow"])  # the client reads twice before giving up
    frame = fetch(live_feed, live_feed.StockBaseDataRequest(stock), "2019-08-21 09:30",
                  "2019-08-21 09:31", "minute")
    assert len(frame) == 2 and len(relay.calls) == 3


@pytest.mark.parametrize("faults, reason", [
    (["status"], "APIException: 行情服务暂不可用"),
    (["error"], "the service answered an error: {'code': 40001, 'message': '合约不存在'}"),
    (["malformed"], "ValueError: malformed JSON answer"),
    (["slow", "slow"], "ReadTimeout"),
])
def test_futures_relay_failure_gives_an_empty_frame_and_a_warning(
        live_feed, relay, instrument, system_log, short_timeout, faults, reason):
    relay.faults.extend(faults)
    logger = type(system_log)("driver")
    request = live_feed.FutureBaseDataRequest(instrument("IF1909.CCFX", "UGFF", "IF1909"))
    frame = fetch(live_feed, request, "2019-08-21 09:30", "2019-08-21 09:31", "minute", logger)
    assert frame.empty and list(frame.columns) == []
    assert [e for _, e, _ in logger.records] == ["get_data_real_start"]  # not retried
    ((level, event, extra),) = system_log.records
    assert (level, event) == ("WARNING", "get_live_feed_fail")
    assert extra["reason"].startswith(reason) and extra["tradeType"] == "futures"
    assert extra["symbol"] == "UGFF(IF1909)"


def test_futures_answer_without_data_is_retried(live_feed, relay, instrument):
    relay.faults.append("empty_data")
    request = live_feed.FutureBaseDataRequest(instrument("IF1909.CCFX", "UGFF", "IF1909"))
    frame = fetch(live_feed, request, "2019-08-21 09:30", "2019-08-21 09:31", "minute")
    assert len(relay.calls) == 2 and len(frame) == 2


def test_entity_bomb_is_refused_and_retried(live_feed, relay, stock, system_log):
    relay.faults.append("bomb")
    logger = type(system_log)("driver")
    frame = fetch(live_feed, live_feed.StockBaseDataRequest(stock), "2019-08-21 09:30",
                  "2019-08-21 09:31", "minute", logger)
    assert len(frame) == 2
    (retry,) = [extra for _, event, extra in logger.records if event == "get_live_feed_retry"]
    assert retry["reason"].startswith("XML answer refused: it holds a DOCTYPE declaration")
