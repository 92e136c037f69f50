"""The three row repairs, called as the requests call them."""
import datetime
import math
import random

import pandas as pd
import pytest

NAN = float("nan")


def stock_row(time="2019-08-21 09:31", ticker="600000", **values):
    row = {"ticker": ticker, "trade_date": pd.Timestamp(time), "open": 10.1, "high": 10.4,
           "low": 9.9, "close": 10.2, "volume": 3000.0, "turnover": 30600.0}
    row.update(values)
    return row


def last_stock(**values):
    last = {"order_book_id": "600000.XSHG", "close": 10.0, "high_limit": 11.0, "is_st": 0.0,
            "is_paused": 0.0, "factor": 1.5, "volume": 5000.0, "turnover_rate": 0.8, "avg_price": 9.95}
    last.update(values)
    return last


def same(a, b):
    return (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b)) or a == b


# ------------------------------------------------------------------ stock

@pytest.mark.parametrize("order_book_id, ticker, last, limits", [
    ("600000.XSHG", "600000", {}, (11.0, 9.0)),
    ("830799.BJ", "830799", {}, (13.0, 7.0)),
    ("830799.BJ", "300001", {"is_st": 1.0}, (13.0, 7.0)),  # the market suffix comes first
    ("688001.XSHG", "688001", {}, (12.0, 8.0)),
    ("689009.XSHG", "689009", {}, (12.0, 8.0)),
    ("300750.XSHE", "300750", {"is_st": 1.0}, (12.0, 8.0)),  # the board before the ST flag
    ("600001.XSHG", "600001", {"is_st": 1.0}, (10.5, 9.5)),
    ("600000.XSHG", "600000", {"high_limit": 0.0}, (NAN, NAN)),
    ("600000.XSHG", "600000", {"high_limit": None}, (NAN, NAN)),
    ("600000.XSHG", "600000", {"close": 1.25}, (1.38, 1.12)),  # exact ties 1.375 and 1.125 go to even
    ("600001.XSHG", "600001", {"close": 2.5, "is_st": 1.0}, (2.62, 2.38)),  # 2.625 and 2.375
])
def test_stock_price_limits_by_board_and_flag(gateway, order_book_id, ticker, last, limits):
    row = gateway._data_fix(stock_row(ticker=ticker), last_stock(order_book_id=order_book_id, **last), {})
    assert same(row["high_limit"], limits[0]) and same(row["low_limit"], limits[1])


def test_stock_limits_without_a_local_limit_column(gateway):
    last = last_stock()
    del last["high_limit"], last["order_book_id"]  # the suffix is then never read
    row = gateway._data_fix(stock_row(), last, {})
    assert math.isnan(row["high_limit"]) and math.isnan(row["low_limit"])


def test_stock_limits_round_as_the_interpreter_does(gateway):
    rng = random.Random(20190821)
    closes = [round(rng.uniform(0.5, 400.0), 2) for _ in range(400)] + [2.675, 1.005, 0.125, 1e300]
    cases = [("600000.XSHG", "600000", 0.0, 0.1), ("600001.XSHG", "600001", 1.0, 0.05),
             ("688001.XSHG", "688001", 0.0, 0.2), ("830799.BJ", "830799", 0.0, 0.3)]
    for close in closes:
        for order_book_id, ticker, st, r in cases:
            row = gateway._data_fix(stock_row(ticker=ticker),
                                    last_stock(order_book_id=order_book_id, close=close, is_st=st), {})
            assert (row["high_limit"], row["low_limit"]) == (round(close * (1 + r), 2),
                                                              round(close * (1 - r), 2)), close


def test_stock_columns_of_a_traded_minute_bar(gateway):
    previous = {"close": 10.1, "volume": 2000.0, "turnover_rate": 0.4, "avg_price": 10.05}
    row = stock_row()
    assert gateway._data_fix(row, last_stock(), previous, ["0930"]) is row
    expected = {"high_limit": 11.0, "low_limit": 9.0, "factor": 1.5, "prev_close": 10.1, "is_paused": 0.0,
                "is_st": 0.0, "avg_price": 30600.0 / 3000.0, "quote_rate": (10.2 / 10.0 - 1) * 100,
                "turnover_rate": 3000.0 * 0.4 / 2000.0, "amp_rate": (10.4 - 9.9) / 10.1 * 100}
    assert {k: row[k] for k in expected} == expected
    assert list(row)[-10:] == list(expected)  # written in this order, after the bar's own columns


@pytest.mark.parametrize("volume, previous, last, paused, avg_price, turnover_rate", [
    # volume 0 after a traded previous row: not paused, carried figures
    (0.0, {"volume": 2000.0, "avg_price": 10.05, "turnover_rate": 0.4}, {}, 0.0, 10.05, 0.4),
    # volume 0 after volume 0: the local flag, figures of the previous row
    (0.0, {"volume": 0.0, "avg_price": 10.05, "turnover_rate": 0.4}, {"is_paused": 1.0}, 1.0, 10.05, 0.4),
    # first row of a fetch with volume 0: the last local bar's volume decides, its figures carried
    (0.0, {}, {"volume": 0.0, "is_paused": 1}, 1.0, 9.95, 0.8),
    (0.0, {}, {}, 0.0, 9.95, 0.8),
    # no volume at all counts as 1 in both tests
    (None, {}, {}, 0.0, 30600.0, 0.0),
])
def test_stock_pause_flag_average_price_and_turnover_rate(gateway, volume, previous, last, paused,
                                                          avg_price, turnover_rate):
    row = stock_row()
    if volume is None:
        del row["volume"]
    else:
        row["volume"] = volume
    row = gateway._data_fix(row, last_stock(**last), previous, ["0930"])
    assert (row["is_paused"], row["avg_price"], row["turnover_rate"]) == (paused, avg_price, turnover_rate)
    assert type(row["is_paused"]) is float


def test_stock_previous_close_daily_and_minute(gateway):
    calls = []

    def pre_field(close):
        calls.append(close)
        return close - 0.5

    daily = gateway._data_fix(stock_row("2019-08-21"), last_stock(pre_field_fn=pre_field), {"close": 9.0})
    assert daily["prev_close"] == 9.5 and calls == [10.0]
    assert gateway._data_fix(stock_row("2019-08-21"), last_stock(), {})["prev_close"] == 10.0
    # minute bars: the previous kept row's close, else the local close; no function is applied
    minute = gateway._data_fix(stock_row(), last_stock(pre_field_fn=pre_field), {"close": 10.3}, ["0930"])
    assert minute["prev_close"] == 10.3 and calls == [10.0]
    assert gateway._data_fix(stock_row(), last_stock(), {}, ["0930"])["prev_close"] == 10.0
    # the amplitude is measured on the previous row's close, else the local close
    assert gateway._data_fix(stock_row(), last_stock(), {}, ["0930"])["amp_rate"] == (10.4 - 9.9) / 10.0 * 100


def rejected_pre_field(close):
    raise ValueError("no corporate action data")


MISSING = object()


@pytest.mark.parametrize("change, rm_mins, error", [
    ({"trade_date": pd.Timestamp("2019-08-21 09:30")}, ["0930"], "useless value."),
    ({"trade_date": MISSING}, ["0930"], None),  # a row without a time
    ({"ticker": MISSING}, ["0930"], None),
    ({"order_book_id": MISSING}, ["0930"], None),
    ({"is_paused": MISSING, "volume": 0.0}, ["0930"], None),  # no local pause flag for a row without volume
    ({"is_paused": None, "volume": 0.0}, ["0930"], None),
    ({"pre_field_fn": rejected_pre_field}, [], None),
    ({"pre_field_fn": None}, [], None),  # a stored None is kept, and is not callable
    ({"close": 0.0}, ["0930"], "float division by zero"),  # quote rate over a zero close
    ({"close": None}, ["0930"], None),
])
def test_stock_rows_that_are_dropped(gateway, change, rm_mins, error):
    row, last = stock_row(), last_stock()
    for key, value in change.items():
        target = row if key in ("trade_date", "ticker", "volume") else last
        if value is MISSING:
            del target[key]
        else:
            target[key] = value
    before = dict(row)
    with pytest.raises(Exception) as raised:
        gateway._data_fix(row, last, {}, rm_mins)
    if error is not None:
        assert str(raised.value) == error
    assert row == before  # nothing written into a dropped row


def test_stock_zero_previous_close_drops_the_row(gateway):
    with pytest.raises(ZeroDivisionError):
        gateway._data_fix(stock_row(), last_stock(), {"close": 0.0}, ["0930"])


def test_stock_repair_exception_kinds(gateway):
    with pytest.raises(Exception) as raised:
        gateway._data_fix(stock_row("2019-08-21 09:30"), last_stock(), {}, ["0930"])
    assert type(raised.value) is Exception
    row = stock_row()
    del row["trade_date"]
    with pytest.raises(KeyError):
        gateway._data_fix(row, last_stock(), {})
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'last_symbol_dict'"):
        gateway._data_fix(stock_row(), last_stock())


# ------------------------------------------------------------------ futures

LAST_FUTURE = {"close": 3500.0, "settle": 3490.0, "open_interest": 1500000.0, "buy_margin": 0.1,
               "sell_margin": 0.11, "flat_fee": 0.5, "float_fee": 0.0001, "float_today": 0.0002,
               "d1_buy_margin": 0.12, "d1_sell_margin": 0.13, "d2_buy_margin": 0.14,
               "d2_sell_margin": 0.15, "d3_buy_margin": 0.16, "d3_sell_margin": 0.17,
               "main_contract": 1.0}

FUTURE_ORDER = ["change", "change1", "amp_rate", "high_limit", "low_limit", "settle", "prev_close",
                "prev_settle", "buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today",
                "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin",
                "d3_sell_margin", "quote_rate", "main_contract", "pos_change"]


def future_row(time, settle=None):
    row = {"ticker": "rb2001", "trade_date": pd.Timestamp(time), "open": 3500.0, "high": 3510.0,
           "low": 3495.0, "close": 3505.0, "volume": 2200.0, "open_interest": 1500900.0}
    if settle is not None:
        row["settle"] = settle
    return row


@pytest.mark.parametrize("settle, expected_settle", [(3506.0, 3506.0), (None, 3505.0), (0.0, 3505.0)])
def test_futures_columns(gateway, settle, expected_settle):
    row = gateway._data_future_fix(future_row("2019-08-21 10:01", settle), dict(LAST_FUTURE))
    assert row["settle"] == expected_settle
    assert row["change"] == 3505.0 - 3490.0 and row["change1"] == expected_settle - 3490.0
    assert row["amp_rate"] == (3510.0 - 3495.0) / 3490.0 * 100
    assert row["quote_rate"] == (3505.0 / 3490.0 - 1) * 100
    assert math.isnan(row["high_limit"]) and math.isnan(row["low_limit"])
    assert (row["prev_close"], row["prev_settle"], row["pos_change"]) == (3500.0, 3490.0, 900.0)
    assert all(row[k] == LAST_FUTURE[k] for k in FUTURE_ORDER[8:19] + ["main_contract"])


def test_futures_columns_default_to_zero(gateway):
    row = gateway._data_future_fix(future_row("2019-08-21 10:01"), {"settle": 3490.0})
    assert list(row)[-22:] == FUTURE_ORDER  # written in this order, after the bar's own columns
    assert all(row[k] == 0 for k in FUTURE_ORDER[8:19] + ["main_contract", "prev_close"])
    assert row["pos_change"] == 1500900.0


@pytest.mark.parametrize("times, kept", [
    (["2019-08-20 21:00", "2019-08-20 21:01", "2019-08-21 09:00", "2019-08-21 09:30"],
     ["2019-08-20 21:01", "2019-08-21 09:00", "2019-08-21 09:30"]),
    (["2019-08-21 09:30", "2019-08-21 09:31"], ["2019-08-21 09:31"]),
    (["2019-08-21 09:00", "2019-08-21 09:01"], ["2019-08-21 09:01"]),
    (["2019-08-21 10:00", "2019-08-21 21:00"], ["2019-08-21 10:00"]),
    (["2019-08-20", "2019-08-21"], ["2019-08-20", "2019-08-21"]),  # daily bars never match
])
def test_futures_first_opening_bar_is_dropped_once(gateway, times, kept):
    last = dict(LAST_FUTURE)
    out = []
    for t in times:
        try:
            out.append(gateway._data_future_fix(future_row(t), last)["trade_date"])
        except Exception as e:
            assert type(e) is Exception and str(e) == "useless value."
    assert out == [pd.Timestamp(t) for t in kept]
    assert ("rm_before_dt" in last) == (len(kept) < len(times))


def test_futures_zero_settle_drops_the_row(gateway):
    with pytest.raises(ZeroDivisionError):
        gateway._data_future_fix(future_row("2019-08-21 10:01"), dict(LAST_FUTURE, settle=0.0))
    with pytest.raises(TypeError):  # a stored None is kept, and fails the arithmetic
        gateway._data_future_fix(future_row("2019-08-21 10:01"), dict(LAST_FUTURE, settle=None))


# ------------------------------------------------------------------ options

def option_row(time="2019-08-21 09:31", **values):
    row = {"ticker": "10001951", "trade_date": pd.Timestamp(time), "open": 0.0320, "high": 0.0340,
           "low": 0.0318, "close": 0.0335, "volume": 90.0, "volume_num": 8.0, "turnover": 30150.0}
    row.update(values)
    return row


def test_option_columns(gateway):
    last = {"close": 0.0312, "settle": 0.0320, "avg_price": 0.031}
    row = option_row(settle=0.0336)
    own = list(row)
    row = gateway._data_option_fix(row, last, {})
    expected = {"change": 0.0335 - 0.0320, "change1": 0.0336 - 0.0320, "prev_close": 0.0312,
                "prev_settle": 0.0320, "quote": 0.0335 - 0.0320, "quote_rate": (0.0335 / 0.0320 - 1) * 100,
                "settle": 0.0336, "avg_price": 30150.0 / 90.0 / 10000, "date": pd.Timestamp("2019-08-21 09:31"),
                "delta": 0, "implied_volatility": 0, "exercise_amount": 0, "volume_num": 8.0}
    assert [k for k in row if k not in own] == [k for k in expected if k not in own]
    assert {k: row[k] for k in expected} == expected


@pytest.mark.parametrize("last, row_values, previous, expected", [
    # no local settle: the quote and its rate are measured on the local close
    ({"close": 0.0312}, {}, {}, {"quote": 0.0335 - 0.0312, "quote_rate": (0.0335 / 0.0312 - 1) * 100,
                                 "change": 0.0335, "prev_settle": 0}),
    # no volume: the previous row's average price, else the local one
    ({"settle": 0.032, "avg_price": 0.031}, {"volume": 0.0}, {"avg_price": 0.0333}, {"avg_price": 0.0333}),
    ({"settle": 0.032, "avg_price": 0.031}, {"volume": 0.0}, {}, {"avg_price": 0.031}),
    ({"settle": 0.032}, {"delta": 0.51, "implied_volatility": 0.2, "exercise_amount": 3.0},
     {}, {"delta": 0.51, "implied_volatility": 0.2, "exercise_amount": 3.0}),
])
def test_option_fallbacks(gateway, last, row_values, previous, expected):
    row = gateway._data_option_fix(option_row(**row_values), last, previous)
    assert {k: row[k] for k in expected} == expected


@pytest.mark.parametrize("time, last, error", [
    ("2019-08-21 09:30", {"settle": 0.032}, Exception),
    ("2019-08-21 09:31", {"settle": 0.0}, ZeroDivisionError),
    ("2019-08-21 09:31", {"close": 0.0}, ZeroDivisionError),
])
def test_option_rows_that_are_dropped(gateway, time, last, error):
    with pytest.raises(error) as raised:
        gateway._data_option_fix(option_row(time), last, {})
    if error is Exception:
        assert type(raised.value) is Exception and str(raised.value) == "useless value."


@pytest.mark.parametrize("time, dropped", [
    (pd.Timestamp("2019-08-21 21:00"), Exception),
    (datetime.datetime(2019, 8, 21, 21, 0), Exception),
    (pd.Timestamp("2019-08-21 21:00:59.999"), Exception),
    (pd.Timestamp("2019-08-21 21:01"), None),
    (datetime.date(2019, 8, 21), None),  # formats as "0000"
    (pd.NaT, ValueError),  # no time of day: dropped, marker untouched
    (None, AttributeError),
])
def test_bar_times_of_any_kind(gateway, time, dropped):
    last = dict(LAST_FUTURE)
    row = dict(future_row("2019-08-21 10:00"), trade_date=time)
    if dropped is None:
        assert gateway._data_future_fix(row, last)["trade_date"] == time
    else:
        with pytest.raises(dropped) as raised:
            gateway._data_future_fix(row, last)
        assert type(raised.value) is dropped
    assert ("rm_before_dt" in last) == (dropped is Exception)
