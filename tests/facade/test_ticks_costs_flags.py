"""Ticks, margin, commission, data range, status flags and fund commission."""
import datetime

import pandas as pd
import pytest

from facade_fixtures import (CALENDAR, ETF, FUND, FUTURE, FUTURE_NEXT, INSTRUMENTS, STOCK,
                             RecordingSource)
from quillon.mod.stock.data.feed_gateway import FeedGateway
from quillon.mod.stock.tick import TickObject

DT = datetime.datetime(2021, 6, 7, 10, 0)
BY_ID = {i.order_book_id: i for i in INSTRUMENTS}


def test_merged_ticks_become_tick_objects_in_row_order(gateway, source):
    frame = pd.DataFrame({"trade_date": [1, 1, 2], "order_book_id": [FUTURE_NEXT, FUTURE, FUTURE],
                          "last": [3500.0, 3498.2, 3499.0]})
    source.answers["get_merge_ticks"] = frame
    ticks = gateway.get_merge_ticks([FUTURE, FUTURE_NEXT], "2021-06-07")
    assert all(type(t) is TickObject for t in ticks)
    assert [t.order_book_id for t in ticks] == [FUTURE_NEXT, FUTURE, FUTURE]
    assert [t._tick_dict for t in ticks] == frame.to_dict(orient="records")  # the whole row each
    assert source.calls_to("get_merge_ticks") == [(([FUTURE, FUTURE_NEXT], "2021-06-07", None), {})]


def test_merged_ticks_of_nothing(gateway, source):
    source.answers["get_merge_ticks"] = pd.DataFrame()
    assert gateway.get_merge_ticks([FUTURE], "2021-06-07", DT) == []
    source.answers["get_merge_ticks"] = pd.DataFrame({"last": [1.0]})
    with pytest.raises(KeyError):
        gateway.get_merge_ticks([FUTURE], "2021-06-07", DT)


@pytest.mark.parametrize("operation, args, passed", [
    ("get_ticks", (FUTURE, "start", "end", ["last"]), (BY_ID[FUTURE], "start", "end", ["last"])),
    ("history_ticks", (FUTURE, 20, ["last"], DT), (BY_ID[FUTURE], 20, ["last"], DT)),
    ("get_margin_info", (FUTURE,), (BY_ID[FUTURE],)),
    ("available_data_range", ("1m",), ("1m",)),
    ("get_futures_info", ("IF", DT), ("IF", DT)),
])
def test_answers_pass_through(gateway, source, operation, args, passed):
    answer = object()
    source.answers[operation] = answer
    assert getattr(gateway, operation)(*args) is answer
    assert source.calls_to(operation) == [(passed, {})]


class FeeTable(object):
    def __init__(self):
        self.asked = []

    def get_futures_fee(self, variety):
        self.asked.append(variety)
        return {"symbol": variety, "open": 0.23}


def test_futures_commission_is_the_varietys():
    fees = FeeTable()
    source = RecordingSource(with_=("get_commission_info",), _futures_fee=fees)
    gateway = FeedGateway(source)
    assert gateway.get_commission_info(FUTURE) == gateway.get_commission_info(FUTURE_NEXT)
    assert fees.asked == ["IF", "IF"] and not source.calls_to("get_commission_info")

    source.answers["get_commission_info"] = answer = object()
    assert gateway.get_commission_info(ETF) is answer
    assert source.calls_to("get_commission_info") == [((BY_ID[ETF],), {})]


@pytest.mark.parametrize("order_book_id, missing", [(FUTURE, "_futures_fee"), (STOCK, "get_commission_info")])
def test_commission_needs_a_source_that_has_it(gateway, order_book_id, missing):
    with pytest.raises(AttributeError, match=missing):
        gateway.get_commission_info(order_book_id)


FLAGS = ["is_suspended", "is_st_stock", "non_subscribable", "non_redeemable"]
SATURDAY = datetime.datetime(2021, 6, 5, 15, 0)


@pytest.fixture
def flags():
    source = RecordingSource(with_=FLAGS[1:])
    for flag in FLAGS:
        source.answers[flag] = lambda order_book_id, dates: tuple(d.day % 2 == 0 for d in dates)
    return source


@pytest.mark.parametrize("flag", FLAGS)
@pytest.mark.parametrize("dt, count, result, asked", [
    (DT, 1, False, [DT]),
    (DT, 1.0, False, [DT]),
    (SATURDAY, 1, False, [SATURDAY]),  # no calendar look-up for one day
    (DT, 2, (True, False), list(CALENDAR[3:5])),
    (SATURDAY, 3, (True, False, True), list(CALENDAR[1:4])),
])
def test_status_flags(flags, flag, dt, count, result, asked):
    gateway = FeedGateway(flags)
    assert getattr(gateway, flag)(STOCK, dt, count) == result
    (args, kwargs), = flags.calls_to(flag)
    assert args[0] == STOCK and list(args[1]) == asked and kwargs == {}


@pytest.mark.parametrize("flag", FLAGS[1:])
def test_flags_the_source_lacks(gateway, flag):
    with pytest.raises(AttributeError, match=flag):
        getattr(gateway, flag)(STOCK, DT)


def test_single_day_flag_needs_a_first_element(flags):
    flags.answers["is_suspended"] = ()
    with pytest.raises(IndexError):
        FeedGateway(flags).is_suspended(STOCK, DT)


def test_public_fund_commission_asks_with_the_instrument():
    source = RecordingSource(with_=("public_fund_commission",), answers={"public_fund_commission": 0.012})
    gateway = FeedGateway(source)
    assert gateway.public_fund_commission(FUND, True) == 0.012
    assert gateway.public_fund_commission(order_book_id=FUND, buy=False) == 0.012
    assert source.calls_to("public_fund_commission") == [((BY_ID[FUND], True), {}), ((BY_ID[FUND], False), {})]
    with pytest.raises(AttributeError):
        FeedGateway(RecordingSource()).public_fund_commission(FUND, True)
