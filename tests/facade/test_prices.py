"""Previous close, previous settlement and settle price."""
import datetime
import math

import numpy as np
import pandas as pd
import pytest

from facade_fixtures import (BOND_FUTURE, ETF, FUND, FUTURE, INSTRUMENTS, NAN, OPTION, STOCK,
                             RecordingSource, bar_record)
from quillon.mod.stock.data.feed_gateway import FeedGateway
from quillon.mod.stock.model import INSTRUMENT_TYPE

DT = datetime.datetime(2021, 6, 7, 10, 31)
KEY = pd.Timestamp(DT).value
BY_ID = {i.order_book_id: i for i in INSTRUMENTS}


def is_nan(value):
    return isinstance(value, float) and math.isnan(value)


def test_futures_and_options_carry_the_texts_the_facade_tests():
    assert (INSTRUMENT_TYPE.FUTURES.value, INSTRUMENT_TYPE.OPTION.value) == ("futures", "option")


# ------------------------------------------------------------------ previous close

def test_previous_close_of_a_minute_is_the_close_of_the_bar_before(gateway, source):
    source.answers["get_offset_bars"] = {"close": 10.5, "prev_close": 9.0}
    assert gateway._get_prev_close(STOCK, DT) == 10.5  # one minute by default
    assert gateway.get_prev_close(ETF, DT, "1m") == 10.5
    assert source.calls_to("get_offset_bars") == [((STOCK, KEY, "1m", -1), {}), ((ETF, KEY, "1m", -1), {})]


def test_previous_close_of_a_day_is_the_stored_prev_close(gateway, source):
    source.answers["get_bar"] = bar_record(close=10.0, prev_close=9.8)
    assert gateway.get_prev_close(STOCK, DT, "1d") == 9.8
    assert source.calls_to("get_bar") == [((BY_ID[STOCK], DT, "1d"), {})]
    assert not source.calls_to("get_offset_bars")


@pytest.mark.parametrize("frequency", ["5m", "1w", "1D", "1M"])
def test_previous_close_of_other_frequencies_is_not_implemented(gateway, source, frequency):
    with pytest.raises(NotImplementedError) as info:
        gateway.get_prev_close(STOCK, DT, frequency)
    assert info.value.args == () and len(source.calls) == 2  # construction's only


@pytest.mark.parametrize("frequency, operation, answer", [
    ("1m", "get_offset_bars", None),
    ("1m", "get_offset_bars", {}),
    ("1m", "get_offset_bars", []),
    ("1d", "get_bar", None),
    ("1d", "get_bar", []),
])
def test_previous_close_without_a_bar_is_nan(gateway, source, frequency, operation, answer):
    source.answers[operation] = answer
    assert is_nan(gateway.get_prev_close(STOCK, DT, frequency))


def test_previous_close_is_remembered_per_facade():
    first = RecordingSource(answers={"get_offset_bars": {"close": 10.5}})
    second = RecordingSource(answers={"get_offset_bars": {"close": 20.0}})
    one, other = FeedGateway(first), FeedGateway(second)
    dt = datetime.datetime(2021, 6, 8, 14, 0)
    assert one.get_prev_close(STOCK, dt, "1m") == 10.5
    first.answers["get_offset_bars"] = {"close": 11.0}  # today's bars appended later
    assert one.get_prev_close(STOCK, dt, "1m") == 10.5
    assert len(first.calls_to("get_offset_bars")) == 1
    assert other.get_prev_close(STOCK, dt, "1m") == 20.0  # one table, told apart by facade
    assert one.get_prev_close(STOCK, dt + datetime.timedelta(minutes=1), "1m") == 11.0


# ------------------------------------------------------------------ previous settlement

def test_previous_settlement_asks_for_the_settle_of_the_day_before(gateway, source):
    source.answers["history_bars"] = np.array([3512.4])
    assert gateway.get_prev_settlement(FUTURE, DT) == 3512.4
    (args, kwargs), = source.calls_to("history_bars")
    assert args == (BY_ID[FUTURE], 1, "1d", "settle", pd.Timestamp("2021-06-04"))
    assert kwargs == {"skip_suspended": False, "adjust_orig": DT}

    assert gateway.get_prev_settlement(FUTURE, DT) == 3512.4
    assert gateway._get_prev_settlement(BY_ID[FUTURE], DT) == 3512.4
    assert len(source.calls_to("history_bars")) == 1  # keyed on the instrument itself


@pytest.mark.parametrize("window", [None, np.array([]), []])
def test_previous_settlement_without_history_is_nan(gateway, source, window):
    source.answers["history_bars"] = window
    assert is_nan(gateway.get_prev_settlement(FUTURE, DT))


@pytest.mark.parametrize("order_book_id", [OPTION, STOCK, BOND_FUTURE])
def test_previous_settlement_is_for_futures_only(gateway, source, order_book_id):
    source.answers["history_bars"] = np.array([1.0])
    assert is_nan(gateway.get_prev_settlement(order_book_id, DT))
    assert not source.calls_to("history_bars")


# ------------------------------------------------------------------ settle price

@pytest.mark.parametrize("order_book_id, asks", [
    (FUTURE, True), (OPTION, True), (BOND_FUTURE, False), (STOCK, False), (ETF, False), (FUND, False)])
def test_settle_price_of_futures_and_options_comes_from_the_source(gateway, source, order_book_id, asks):
    source.answers["get_settle_price"] = 0.2314
    price = gateway.get_settle_price(order_book_id, DT)
    if asks:
        assert price == 0.2314
        assert source.calls_to("get_settle_price") == [((BY_ID[order_book_id], DT), {})]
    else:
        assert is_nan(price) and not source.calls_to("get_settle_price")


def test_settle_price_passes_the_sources_nan(gateway, source):
    source.answers["get_settle_price"] = NAN
    assert is_nan(gateway.get_settle_price(OPTION, DT))


# ------------------------------------------------------------------ no date

@pytest.mark.parametrize("no_date", [None, NAN, pd.NaT, np.datetime64("NaT"), "", []])
def test_no_date_is_refused_before_the_source_is_asked(gateway, source, no_date):
    # Answered NaN before: the same as "no bar that day".
    for ask in (lambda: gateway.get_prev_close(STOCK, no_date, "1d"),
                lambda: gateway.get_prev_close(STOCK, no_date, "1m"),
                lambda: gateway.get_settle_price(FUTURE, no_date)):
        with pytest.raises(ValueError, match="must be a date, not"):
            ask()
    assert source.calls_to("get_bar") == source.calls_to("get_settle_price") == []
