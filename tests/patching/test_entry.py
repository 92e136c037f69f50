"""The entry point and the six getters, over fake request classes and a fake
fetch driver placed where the module finds them."""
import functools

import numpy as np
import pandas as pd
import pytest

from quillon.mod.stock.model import INSTRUMENT_TYPE, Instrument

DAY = pd.Timestamp("2019-08-20").value


def instrument(kind, order_book_id="600000.XSHG"):
    return Instrument(order_book_id=order_book_id, enum_type=kind)


def bar(time, close=10.2, **values):
    row = {"ticker": "600000", "trade_date": pd.Timestamp(time), "open": 10.0, "high": close + 0.1,
           "low": 9.9, "close": close, "volume": 1000.0, "turnover": 10200.0}
    row.update(values)
    return row


LOCAL = np.array([[DAY - 86400 * 10**9, 9.9], [DAY, 10.0]])
FIELDS = ["trade_date", "close"]


@pytest.mark.parametrize("kind, fre, request_kind, date_type, repair", [
    (INSTRUMENT_TYPE.FUTURES, "1d", "futures", "daily", "_data_future_fix"),
    (INSTRUMENT_TYPE.FUTURES, "1m", "futures", "minute", "_data_future_fix"),
    (INSTRUMENT_TYPE.BOND_FUTURES, "5m", "futures", "minute", "_data_future_fix"),
    (INSTRUMENT_TYPE.CS, "1d", "stock", "daily", "_data_fix"),
    (INSTRUMENT_TYPE.ETF, "1m", "stock", "minute", "_data_fix"),
    (INSTRUMENT_TYPE.OPTION, "1d", "option", "daily", "_data_option_fix"),
    (INSTRUMENT_TYPE.OPTION, "1D", "option", "minute", "_data_option_fix"),  # only "1d" is daily
])
def test_dispatch_by_kind_and_frequency(gateway, remote, system_log, kind, fre, request_kind, date_type,
                                        repair):
    remote.bars = []
    inst = instrument(kind)
    assert gateway.quotation_get_remote(inst, "2019-08-21", "2019-08-21 15:00", LOCAL, fre, FIELDS) is LOCAL
    (request,) = remote.requests
    assert request.kind == request_kind and request.instrument is inst
    ((_, start, end, fetched_type, logger),) = remote.fetches
    assert (start, end, fetched_type) == (pd.Timestamp("2019-08-21"), pd.Timestamp("2019-08-21 15:00"), date_type)
    assert logger is system_log
    fix = request.kwargs["data_fix_fn"]
    assert isinstance(fix, functools.partial) and fix.func is getattr(gateway, repair)
    bound = dict(fix.keywords)
    assert bound.pop("rm_mins", None) == (["0930"] if request_kind == "stock" and date_type == "minute" else None)
    assert list(bound) == ["last_data"]
    assert system_log.records == []  # an empty fetch writes nothing


def test_kinds_are_tested_futures_first_reading_the_type_each_time(gateway, remote, monkeypatch):
    class Shifting(object):
        order_book_id = "X"
        reads = 0

        @property
        def enum_type(self):
            Shifting.reads += 1
            return INSTRUMENT_TYPE.OPTION

    monkeypatch.setattr(gateway, "INST_TYPE_IN_STOCK_ACCOUNT", {INSTRUMENT_TYPE.OPTION})
    remote.bars = []
    gateway.quotation_get_remote(Shifting(), "2019-08-21", "2019-08-21", LOCAL, "1d", FIELDS)
    assert Shifting.reads == 2 and remote.requests[0].kind == "stock"


def test_an_instrument_of_no_kind_gets_its_rows_back_without_a_line(gateway, remote, system_log):
    result = gateway.quotation_get_remote(instrument(None), "2019-08-21", "2019-08-21", LOCAL, "1d", FIELDS)
    assert result is LOCAL and remote.requests == [] and system_log.records == []


def fail_fetch(remote, fields):
    remote.failure = RuntimeError("relay down after 3 tries")
    return LOCAL, fields


def missing_column(remote, fields):
    remote.bars = [bar("2019-08-21 10:00")]
    return LOCAL, fields + ["no_such_column"]


def empty_local_rows(remote, fields):
    return np.empty((0, 2)), fields


def width_mismatch(remote, fields):
    remote.bars = [bar("2019-08-21 10:00")]
    return LOCAL, ["trade_date"]


def key_error_in_fetch(remote, fields):
    remote.failure = KeyError("trade_date")
    return LOCAL, fields


@pytest.mark.parametrize("scenario, reason", [
    (fail_fetch, "relay down after 3 tries"),
    (missing_column, "\"['no_such_column'] not in index\""),
    (empty_local_rows, "index -1 is out of bounds for axis 0 with size 0"),
    (width_mismatch, "all the input array dimensions"),
    (key_error_in_fetch, "'trade_date'"),
])
def test_any_failure_is_logged_and_answered_with_the_local_rows(gateway, remote, system_log, scenario,
                                                                reason):
    last_data, fields = scenario(remote, list(FIELDS))
    given = list(fields)
    start, end = pd.Timestamp("2019-08-21 09:30"), "2019-08-21 15:00"
    result = gateway.quotation_get_remote(instrument(INSTRUMENT_TYPE.CS), start, end, last_data, "1m", fields)
    assert result is last_data and fields == given
    ((level, event, extra),) = system_log.records
    assert (level, event) == ("ERROR", "quotation_get_remote_fail")
    assert list(extra) == ["symbol", "start_date", "end_date", "reason"]
    assert extra["symbol"] == "600000.XSHG"
    assert (extra["start_date"], extra["end_date"]) == ("2019-08-21 09:30:00", "2019-08-21 15:00")
    assert reason in extra["reason"]


def test_interrupts_are_not_swallowed(gateway, remote, system_log):
    remote.failure = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        gateway.quotation_get_remote(instrument(INSTRUMENT_TYPE.CS), "2019-08-21", "2019-08-21", LOCAL, "1d", FIELDS)
    assert system_log.records == []


def test_a_getter_called_directly_lets_failures_through(gateway, remote):
    remote.failure = RuntimeError("relay down")
    with pytest.raises(RuntimeError, match="relay down"):
        gateway.futures_minute_quotation_get(instrument(INSTRUMENT_TYPE.FUTURES), "2019-08-21", "2019-08-21",
                                             FIELDS, LOCAL)
    with pytest.raises(IndexError):
        gateway.option_minute_quotation_get(instrument(INSTRUMENT_TYPE.OPTION), "2019-08-21", "2019-08-21",
                                            FIELDS, np.empty((0, 2)))


@pytest.mark.parametrize("bars", [None, []])
def test_an_empty_fetch_gives_the_local_rows_unchanged(gateway, remote, system_log, bars):
    remote.bars = bars
    result = gateway.stock_minute_quotation_get(instrument(INSTRUMENT_TYPE.CS), "2019-08-21", "2019-08-21",
                                                FIELDS, LOCAL)
    assert result is LOCAL and system_log.records == []


@pytest.mark.parametrize("getter, times, keys, column", [
    ("stock_minute_quotation_get", ["2019-08-21 09:30", "2019-08-21 09:31", "2019-08-21 15:00"],
     ["2019-08-21 09:31", "2019-08-21 15:00"], "trade_date"),
    ("stock_daily_quotation_get", ["2019-08-21 15:00"], ["2019-08-21"], "trade_date"),
    ("futures_minute_quotation_get", ["2019-08-20 21:00", "2019-08-20 21:01", "2019-08-21 09:00"],
     ["2019-08-20 21:01", "2019-08-21 09:00"], "trade_date"),
    ("futures_daily_quotation_get", ["2019-08-21 15:00:59"], ["2019-08-21"], "trade_date"),
    ("option_minute_quotation_get", ["2019-08-21 09:30", "2019-08-21 09:31"], ["2019-08-21 09:31"],
     "trade_date"),
    ("option_daily_quotation_get", ["2019-08-21 15:00"], ["2019-08-21"], "date"),
])
def test_time_keys_are_appended_below_the_local_rows(gateway, remote, getter, times, keys, column):
    remote.bars = [bar(t, settle=10.0) for t in times]
    local = np.array([[DAY]])
    fields = [column]
    result = getattr(gateway, getter)(instrument(None), "2019-08-20", "2019-08-21", fields, local)
    assert fields == [column]
    assert result.dtype == np.int64 and result.shape == (1 + len(keys), 1)
    assert result[:, 0].tolist() == [DAY] + [pd.Timestamp(k).value for k in keys]
    assert local.tolist() == [[DAY]]


def test_selected_columns_follow_the_field_list(gateway, remote):
    remote.bars = [bar("2019-08-21 09:31", close=10.2), bar("2019-08-21 09:32", close=10.3, volume=0.0)]
    local = np.array([[DAY, 10.0, 0.0, 11.0]])
    fields = ["trade_date", "close", "is_paused", "high_limit"]
    result = gateway.stock_minute_quotation_get(instrument(INSTRUMENT_TYPE.CS), "2019-08-21", "2019-08-21",
                                                fields, local)
    assert result.tolist() == [[DAY, 10.0, 0.0, 11.0],
                               [pd.Timestamp("2019-08-21 09:31").value, 10.2, 0.0, 11.0],
                               [pd.Timestamp("2019-08-21 09:32").value, 10.3, 0.0, 11.0]]


def test_option_daily_converts_its_date_column(gateway, remote):
    remote.bars = [bar("2019-08-21 15:00", settle=10.0)]
    local = np.array([[DAY, DAY]], dtype=object)
    result = gateway.option_daily_quotation_get(instrument(INSTRUMENT_TYPE.OPTION), "2019-08-21", "2019-08-21",
                                                ["date", "trade_date"], local)
    assert result[1, 0] == pd.Timestamp("2019-08-21").value
    assert pd.Timestamp(result[1, 1]) == pd.Timestamp("2019-08-21 15:00")  # left as a time


def test_each_getter_call_has_its_own_futures_marker(gateway, remote):
    remote.bars = [bar("2019-08-20 21:00"), bar("2019-08-20 21:01")]
    for _ in range(2):
        result = gateway.futures_minute_quotation_get(instrument(INSTRUMENT_TYPE.FUTURES), "2019-08-20",
                                                      "2019-08-21", ["trade_date"], np.array([[DAY]]))
        assert result[1:, 0].tolist() == [pd.Timestamp("2019-08-20 21:01").value]
    first, second = (r.kwargs["data_fix_fn"].keywords["last_data"] for r in remote.requests)
    assert first is not second and first["rm_before_dt"] is True and second["rm_before_dt"] is True


# ------------------------------------------------------------------ the last-bar mapping of stocks

@pytest.fixture
def daily_lookups(gateway, monkeypatch):
    """Today's factor and previous-close function as the stock getters fetch them."""
    calls = []

    def pre_field(close):
        return close - 0.5

    lookups = {"factor": 1.3, "calls": calls, "pre_field": pre_field}

    def real_factor(symbol):
        calls.append(("factor", symbol))
        return lookups["factor"]

    def real_pre_field(symbol):
        calls.append(("pre_field", symbol))
        return pre_field

    monkeypatch.setattr(gateway, "_real_factor", real_factor)
    monkeypatch.setattr(gateway, "_real_pre_field", real_pre_field)
    return lookups


MAPPING = {"trade_date": DAY, "close": 10.0, "order_book_id": "600000.XSHG"}


@pytest.mark.parametrize("getter, fields, today, expected, pre_field", [
    ("stock_daily_quotation_get", ["trade_date", "close", "factor", "prev_close"], 1.3,
     dict(MAPPING, factor=1.3), True),
    # a missing or zero factor of today keeps the local one
    ("stock_daily_quotation_get", ["trade_date", "close", "factor", "prev_close"], None,
     dict(MAPPING, factor=1.2), True),
    ("stock_daily_quotation_get", ["trade_date", "close", "factor"], 0.0, dict(MAPPING, factor=1.2), False),
    ("stock_daily_quotation_get", ["trade_date", "close"], 1.3, MAPPING, False),
    ("stock_minute_quotation_get", ["trade_date", "close", "factor", "prev_close"], 1.3,
     dict(MAPPING, factor=1.3), False),
    # more names than local columns: paired up to the shorter; no local factor to keep
    ("stock_daily_quotation_get", ["trade_date", "close", "prev_close", "volume", "factor"], None,
     dict(MAPPING, prev_close=1.2, factor=None), True),
])
def test_stock_last_bar_mapping(gateway, remote, daily_lookups, getter, fields, today, expected, pre_field):
    daily_lookups["factor"] = today
    remote.bars = []
    local = np.array([[DAY - 1, 9.0, 1.1], [DAY, 10.0, 1.2]])
    getattr(gateway, getter)(instrument(INSTRUMENT_TYPE.CS), "2019-08-21", "2019-08-21", fields, local)
    mapping = dict(remote.repair.keywords["last_data"])
    assert (mapping.pop("pre_field_fn", None) is daily_lookups["pre_field"]) is pre_field
    assert mapping == expected
    wanted = [("factor", "600000.XSHG")] if "factor" in fields else []
    assert daily_lookups["calls"] == wanted + ([("pre_field", "600000.XSHG")] if pre_field else [])


def test_stock_daily_rows_carry_todays_factor_and_previous_close(gateway, remote, daily_lookups):
    remote.bars = [bar("2019-08-21 00:00", close=10.2)]
    fields = ["trade_date", "close", "prev_close", "factor"]
    local = np.array([[DAY, 10.0, 9.8, 1.2]])
    result = gateway.stock_daily_quotation_get(instrument(INSTRUMENT_TYPE.CS), "2019-08-21", "2019-08-21",
                                               fields, local)
    assert result[1].tolist() == [pd.Timestamp("2019-08-21").value, 10.2, 9.5, 1.3]


@pytest.mark.parametrize("call, message", [
    (lambda g: g.quotation_get_remote(1, 2, 3, 4, 5),
     "quotation_get_remote() missing 1 required positional argument: 'fields'"),
    (lambda g: g.quotation_get_remote(1, 2, 3, 4, 5, 6, 7),
     "quotation_get_remote() takes 6 positional arguments but 7 were given"),
    (lambda g: g.stock_daily_quotation_get(1, 2, 3, 4, last=5),
     "stock_daily_quotation_get() got an unexpected keyword argument 'last'"),
    (lambda g: g.stock_base(),
     "stock_base() missing 1 required positional argument: 'instrument'"),
])
def test_wrong_calls(gateway, call, message):
    with pytest.raises(TypeError) as raised:
        call(gateway)
    assert str(raised.value) == message


def test_stock_base_passes_its_extra_keywords_to_the_request(gateway, remote, system_log):
    remote.bars = [bar("2019-08-21 09:31")]
    inst = instrument(INSTRUMENT_TYPE.CS)
    frame = gateway.stock_base(inst, "2019-08-21", end_dt="2019-08-21 15:00", data_fix_fn=None, spare=1)
    (request,) = remote.requests
    assert request.instrument is inst and request.kwargs == {"data_fix_fn": None, "spare": 1}
    assert remote.fetches[0][1:] == (pd.Timestamp("2019-08-21"), pd.Timestamp("2019-08-21 15:00"), "minute",
                                     system_log)
    assert frame["close"].tolist() == [10.2]
