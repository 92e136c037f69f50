"""The fetch driver: window normalisation, log lines, tries and the cache hooks."""
import json

import pandas as pd
import pytest
from ovquant.utils.logger import Logger


@pytest.fixture
def scripted(live_feed, instrument):
    """A request whose handlers give the scripted outcomes in turn (an
    exception instance is raised)."""

    class Scripted(live_feed.BaseDataRequest):
        def __init__(self, *outcomes):
            super().__init__(instrument("600000.XSHG"))
            self.outcomes = list(outcomes)
            self.calls = []

        def _next(self, kind):
            self.calls.append(kind)
            outcome = self.outcomes.pop(0)
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome

        def handle_minute(self):
            return self._next("minute")

        def handle_daily(self):
            return self._next("daily")

    return Scripted


def run(live_feed, request, start, end, date_type):
    logger = Logger("driver")
    feed = live_feed.LiveFeed(logger, request)
    result = feed.get_live_feed(pd.Timestamp(start), pd.Timestamp(end), date_type)
    return result, logger.records


@pytest.mark.parametrize("date_type, start, end, start_text, end_text", [
    ("minute", "2019-08-21 09:30", "2019-08-21 00:00:00", "20190821093000", "20190821235900"),
    ("minute", "2019-08-21 09:30", "2019-08-21 00:00:30", "20190821093000", "20190821235930"),
    ("minute", "2019-08-21 09:30", "2019-08-21 00:01", "20190821093000", "20190821000100"),
    ("daily", "2019-08-20 09:30:00", "2019-08-21 15:30:45", "20190820093000", "20190821000045"),
])
def test_window_is_normalised_and_logged(live_feed, scripted, date_type, start, end, start_text, end_text):
    frame = pd.DataFrame({"trade_date": [pd.Timestamp("2019-08-21")]})
    request = scripted(frame)
    result, records = run(live_feed, request, start, end, date_type)
    assert result is frame and request.calls == [date_type]
    assert (request.start_date, request.end_dates) == (start_text, end_text)
    ((level, event, extra),) = records
    assert (level, event) == ("INFO", "get_data_real_start")
    assert list(extra.items()) == [("freType", date_type), ("tradeType", "default"), ("getDataWay", "http"),
                                   ("symbol", "600000.XSHG"), ("start", start_text), ("end", end_text)]


def test_failed_tries_are_logged_then_the_result_returned(live_feed, scripted):
    frame = pd.DataFrame({"a": [1]})
    request = scripted(ValueError("bad answer"), RuntimeError(), frame)
    result, records = run(live_feed, request, "2019-08-21", "2019-08-21", "daily")
    assert result is frame and len(request.calls) == 3
    warnings = [(level, event, extra) for level, event, extra in records[1:]]
    assert warnings == [("WARNING", "get_live_feed_retry", {"times": 1, "reason": "bad answer", "tradeType": "default"}),
                        ("WARNING", "get_live_feed_retry", {"times": 2, "reason": "", "tradeType": "default"})]


def test_third_error_is_raised_unchanged(live_feed, scripted):
    errors = [OSError("one"), OSError("two"), LookupError("three")]
    request = scripted(*errors)
    with pytest.raises(LookupError) as caught:
        run(live_feed, request, "2019-08-21", "2019-08-21", "minute")
    assert caught.value is errors[2]


@pytest.mark.parametrize("outcome", [None, pd.DataFrame(), pd.DataFrame({"a": []})])
def test_nothing_is_not_retried(live_feed, scripted, outcome):
    request = scripted(outcome)
    result, records = run(live_feed, request, "2019-08-21", "2019-08-21", "minute")
    assert request.calls == ["minute"] and len(records) == 1
    assert isinstance(result, pd.DataFrame) and result.empty and list(result.columns) == []
    assert result is not outcome


@pytest.mark.parametrize("make", ["unknown date type", "base request"])
def test_handlers_that_cannot_serve_fail_three_times(live_feed, scripted, instrument, make):
    if make == "base request":
        request, date_type = live_feed.BaseDataRequest(instrument("600000.XSHG")), "minute"
    else:
        request, date_type = scripted(), "tick"
    logger = Logger("driver")
    with pytest.raises(NotImplementedError):
        live_feed.LiveFeed(logger, request).get_live_feed(pd.Timestamp("2019-08-21"),
                                                          pd.Timestamp("2019-08-21"), date_type)
    assert [e for _, e, _ in logger.records] == ["get_data_real_start"] + ["get_live_feed_retry"] * 3
    assert [x["reason"] for _, _, x in logger.records[1:]] == ["", "", ""]
    assert logger.records[0][2]["freType"] == date_type


def test_errors_before_the_first_try_are_not_retried(live_feed, scripted):
    logger = Logger("driver")
    with pytest.raises(AttributeError):
        live_feed.LiveFeed(logger, scripted()).get_live_feed("2019-08-21", pd.Timestamp("2019-08-21"), "daily")
    assert logger.records == []


def test_request_members(live_feed, instrument):
    contract = instrument("IF1909.CCFX", "UGFF", "IF1909")
    base = live_feed.BaseDataRequest(contract)
    assert vars(base) == {"instrument": contract, "extra_params": {}, "symbol": "IF1909.CCFX",
                          "data_fix_fn": None, "start_date": None, "end_dates": None,
                          "type": "default", "ov_api": live_feed.ov_api}
    assert live_feed.BaseDataRequest.__doc__ == "按合约处理"
    # one default mapping, shared and never written
    assert base.extra_params is live_feed.StockBaseDataRequest(contract).extra_params
    futures = [live_feed.FutureBaseDataRequest(contract), live_feed.FutureBaseDataRequest(contract)]
    assert futures[0].extra_params is futures[1].extra_params
    assert live_feed.StockBaseDataRequest(contract).fields is live_feed.STOCK_FIELDS_REMOTE
    with pytest.raises(TypeError, match=r"BaseDataRequest.__init__\(\) missing 1 required positional"):
        live_feed.StockBaseDataRequest()
    feed = live_feed.LiveFeed("logger", base)
    assert vars(feed) == {"key_format": "real_{date_type}_{symbol}", "request": base, "logger": "logger"}


def test_cache_hooks(live_feed, instrument):
    class Cache(object):
        def __init__(self):
            self.stored = {}

        def load(self, key):
            return self.stored.get(key)

        def store(self, key, data):
            self.stored[key] = data

    stock = live_feed.LiveFeed(Logger("d"), live_feed.StockBaseDataRequest(instrument("600000.XSHG")))
    futures = live_feed.LiveFeed(Logger("d"), live_feed.FutureBaseDataRequest(instrument("IF1909.CCFX")))
    for feed in (stock, futures):
        assert feed.set_cache_data("k", None) is None and feed.set_cache_data("k", []) is None
    assert stock.get_cache_data("k") is None
    with pytest.raises(AttributeError):
        futures.get_cache_data("k")
    futures.cache_support = Cache()
    assert futures.set_cache_data("k", [1]) is None
    assert futures.get_cache_data("k") == [1]


def test_transfer_data(live_feed, instrument):
    feed = live_feed.LiveFeed(Logger("d"), live_feed.BaseDataRequest(instrument("600000.XSHG")))
    frame = pd.DataFrame({"trade_date": pd.to_datetime(["2019-08-21 09:30", "2019-08-21 09:31:05"]),
                          "close": [1.5, 2.0]}, index=[7, 3])
    out = feed.transfer_data(frame)
    assert isinstance(out, bytes)
    assert json.loads(out.decode("utf-8")) == [{"trade_date": "20190821093000", "close": 1.5},
                                               {"trade_date": "20190821093105", "close": 2.0}]
    assert frame["trade_date"].dtype.kind == "M"  # the caller's frame is untouched
