"""Account type, trading minutes, single bars and reference data."""
import datetime

import pandas as pd
import pytest

from facade_fixtures import (BOND_FUTURE, ETF, FUND, FUTURE, INSTRUMENTS, NAN, OPTION, STOCK,
                             RecordingSource, bar_record)
from ovquant.data.risk_free_helper import get_tenor_for
from quillon.mod.stock.bar import BarObject
from quillon.mod.stock.data import feed_gateway
from quillon.mod.stock.data.feed_gateway import FeedGateway
from quillon.mod.stock.model import INST_TYPE_IN_STOCK_ACCOUNT, INSTRUMENT_TYPE, Instrument

DT = datetime.datetime(2021, 6, 7, 10, 31)
BY_ID = {i.order_book_id: i for i in INSTRUMENTS}


@pytest.mark.parametrize("order_book_id, account", [
    (STOCK, "STOCK"), (ETF, "STOCK"), (FUND, "STOCK"), (FUTURE, "FUTURE"), (BOND_FUTURE, "FUTURE"),
    (OPTION, "OPTION")])
def test_account_type(gateway, order_book_id, account):
    assert gateway.get_account_type(order_book_id) == account


def test_account_type_first_match_and_no_match(monkeypatch):
    odd = Instrument(order_book_id="X", type="odd", enum_type="odd")
    gateway = FeedGateway(RecordingSource(instruments=INSTRUMENTS + [odd]))
    with pytest.raises(NotImplementedError) as info:
        gateway.get_account_type("X")
    assert info.value.args == ()

    monkeypatch.setattr(feed_gateway, "INST_TYPE_IN_STOCK_ACCOUNT",
                        INST_TYPE_IN_STOCK_ACCOUNT | {INSTRUMENT_TYPE.FUTURES})
    assert gateway.get_account_type(FUTURE) == "STOCK"  # stock, then future, then option


@pytest.mark.parametrize("simulate", [False, True])
def test_trading_minutes_pass_the_simulation_switch(gateway, source, simulate):
    minutes = {pd.Timestamp("2021-06-07 09:31")}
    source.answers["get_trading_minutes_for"] = minutes
    if simulate:
        gateway.set_simulate()
    assert gateway.get_trading_minutes_for(FUTURE, DT) is minutes
    assert source.calls_to("get_trading_minutes_for") == [((BY_ID[FUTURE], DT, simulate), {})]


def test_missing_trading_minutes_are_a_new_empty_list(gateway):
    first = gateway.get_trading_minutes_for(STOCK, DT)
    assert first == [] and type(first) is list
    first.append("kept by the caller")
    assert gateway.get_trading_minutes_for(STOCK, DT) == []


@pytest.mark.parametrize("tenor, passed", [
    ("1Y", ["1Y"]), (["1Y", "2Y"], ["1Y", "2Y"]), (None, None), (("3M",), ("3M",))])
def test_yield_curve_takes_one_tenor_as_a_list(tenor, passed):
    curve = pd.DataFrame({"1Y": [0.02]})
    source = RecordingSource(with_=("get_yield_curve",), answers={"get_yield_curve": curve})
    gateway = FeedGateway(source)
    assert gateway.get_yield_curve("s", "e", tenor) is curve
    (args, kwargs), = source.calls_to("get_yield_curve")
    assert args == ("s", "e", passed) and kwargs == {}
    if not isinstance(tenor, str):
        assert args[2] is tenor


@pytest.mark.parametrize("curve, rate", [
    (pd.DataFrame({"3M": [0.0251, 0.03]}), 0.0251),
    (pd.DataFrame({"3M": [NAN]}), 0),
    (pd.DataFrame({"3M": []}), 0),
    (None, 0),
])
def test_own_risk_free_rate(curve, rate):
    source = RecordingSource(with_=("get_yield_curve",), answers={"get_yield_curve": curve})
    start, end = datetime.date(2021, 6, 1), datetime.date(2021, 8, 20)
    result = FeedGateway(source).get_risk_free_rate(start, end)
    assert result == rate and (type(result) is int) == (rate == 0)
    # The end date only chooses the tenor; the curve is that of the start day.
    assert source.calls_to("get_yield_curve") == [((start, start, [get_tenor_for(start, end)]), {})]


def test_yield_curve_needs_a_source_that_has_one(gateway):
    day = datetime.date(2021, 6, 1)
    for call in (lambda: gateway.get_yield_curve(day, day), lambda: gateway.get_risk_free_rate(day, day)):
        with pytest.raises(AttributeError, match="get_yield_curve"):
            call()


@pytest.mark.parametrize("operation, source_operation", [
    ("get_dividend_by_book_date", "get_dividend"), ("get_split_by_ex_date", "get_split")])
def test_corporate_actions_pass_through(gateway, source, operation, source_operation):
    answer = object()
    source.answers[source_operation] = answer
    assert getattr(gateway, operation)(STOCK, DT) is answer
    assert source.calls_to(source_operation) == [((STOCK, DT), {})]


def test_single_bar(gateway, source):
    record = bar_record(close=10.0, prev_close=9.8)
    source.answers["get_bar"] = record
    bar = gateway.get_bar(STOCK, DT)
    assert isinstance(bar, BarObject) and bar.instrument is BY_ID[STOCK] and bar.close == 10.0
    assert gateway.get_bar(FUTURE, DT, "1m").instrument is BY_ID[FUTURE]
    assert source.calls_to("get_bar") == [((BY_ID[STOCK], DT, "1d"), {}), ((BY_ID[FUTURE], DT, "1m"), {})]


@pytest.mark.parametrize("stored", [None, [], {}])
def test_missing_single_bar_is_none(gateway, source, stored):
    source.answers["get_bar"] = stored
    assert gateway.get_bar(STOCK, DT) is None
