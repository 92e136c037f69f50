"""Building a facade, its forwarding to the data source and its frame."""
import copy
import datetime

import pandas as pd
import pytest

from facade_fixtures import CALENDAR, FUTURE, INSTRUMENTS, STOCK, Instrument, RecordingSource
from ovquant.data.instrument_mixin import InstrumentMixin
from ovquant.data.trading_dates_mixin import TradingDatesMixin
from quillon.mod.stock.data import feed_gateway
from quillon.mod.stock.data.feed_gateway import FeedGateway

# Every operation of a facade, in the order the class defines them.
OPERATIONS = [
    "__init__", "__getattr__", "get_trading_minutes_for", "get_account_type", "get_yield_curve",
    "get_risk_free_rate", "get_dividend_by_book_date", "get_split_by_ex_date", "_get_prev_close",
    "get_prev_close", "_get_prev_settlement", "get_prev_settlement", "get_settle_price", "get_bar",
    "history", "fast_history", "history_bars", "current_snapshot", "available_data_range",
    "get_margin_info", "get_commission_info", "get_ticks", "get_merge_ticks", "history_ticks",
    "is_suspended", "is_st_stock", "non_subscribable", "non_redeemable", "public_fund_commission",
    "get_future_contracts", "_get_future_underlying", "get_futures_info", "set_simulate",
    "get_trading_dates", "all_execution_days", "next_execution_day", "previous_execution_day",
    "ensure_execution_day", "all_execution_days_nano", "all_execution_minutes",
]


def test_module_frame():
    assert FeedGateway.__bases__ == (InstrumentMixin, TradingDatesMixin)
    assert FeedGateway.__module__ == "quillon.mod.stock.data.feed_gateway"
    assert [n for n in vars(FeedGateway) if not n.startswith("__") or n in OPERATIONS] == OPERATIONS
    assert feed_gateway.NANOS_IN_DAILY == 86400000000000 and type(feed_gateway.NANOS_IN_DAILY) is int
    assert not [v for v in vars(feed_gateway).values() if isinstance(v, FeedGateway)]


def test_construction_reads_the_source_once(source):
    gateway = FeedGateway(source)
    assert [c.name for c in source.calls] == ["get_all_instruments", "get_trading_calendar"]
    assert gateway._data_source is source
    assert gateway._is_simulate is False and gateway._is_invalid_date is False
    assert gateway._instruments is source._instruments_dict
    assert gateway.instruments(STOCK) is INSTRUMENTS[0]
    assert gateway.instruments("nowhere") is None
    assert list(gateway.get_trading_dates(datetime.date(2021, 6, 3), datetime.date(2021, 6, 8))) == \
        list(CALENDAR[2:6])


def test_instrument_lookup_uses_the_source_mapping_as_it_was():
    late = Instrument(order_book_id="IF2112", type="futures")
    source = RecordingSource()
    source._instruments_dict[late.order_book_id] = late  # not in get_all_instruments
    gateway = FeedGateway(source)
    assert gateway.instruments("IF2112") is late

    source._instruments_dict = {}  # a mapping built afresh later is not seen
    assert gateway._instruments["IF2112"] is late and gateway.instruments(STOCK) is not None
    assert len(source.calls) == 2  # and nothing is read again


def test_risk_free_rate_of_the_source_replaces_ours_for_that_facade_only():
    curve = pd.DataFrame({"1Y": [0.02]})
    own = RecordingSource(with_=("get_risk_free_rate",), answers={"get_risk_free_rate": 0.031})
    plain = RecordingSource(with_=("get_yield_curve",), answers={"get_yield_curve": curve})
    start, end = datetime.date(2021, 6, 1), datetime.date(2022, 5, 1)

    assert FeedGateway(own).get_risk_free_rate(start, end) == 0.031
    assert own.calls_to("get_risk_free_rate") == [((start, end), {})]
    assert FeedGateway(plain).get_risk_free_rate(start, end) == 0.02
    assert plain.calls_to("get_yield_curve") == [((start, start, ["1Y"]), {})]
    assert "get_risk_free_rate" not in vars(FeedGateway(plain))


class Faulty(RecordingSource):
    @property
    def get_risk_free_rate(self):
        raise RuntimeError("rates unavailable")


class NoInstruments(RecordingSource):
    def get_all_instruments(self):
        raise OSError("instrument file missing")


class NoMapping(RecordingSource):
    @property
    def _instruments_dict(self):
        raise KeyError("no mapping")

    @_instruments_dict.setter
    def _instruments_dict(self, value):
        pass


@pytest.mark.parametrize("source_class, error", [
    (Faulty, RuntimeError), (NoInstruments, OSError), (NoMapping, KeyError)])
def test_construction_errors_propagate(source_class, error):
    with pytest.raises(error):
        FeedGateway(source_class())


def test_forwarding(source):
    source._dividends = dividends = object()
    source.instruments = "the source's own"
    gateway = FeedGateway(source)
    assert gateway._dividends is dividends
    assert gateway.calls_to == source.calls_to  # bound operations come back as they are
    assert callable(gateway.instruments)  # the mixin's name wins
    with pytest.raises(AttributeError, match="'RecordingSource' object has no attribute 'nowhere'"):
        gateway.nowhere
    with pytest.raises(AttributeError):
        gateway.current_snapshot_of_nothing


def test_forwarding_without_a_source_fails_plainly(gateway):
    bare = FeedGateway.__new__(FeedGateway)
    with pytest.raises(AttributeError, match="'FeedGateway' object has no attribute '_dividends'"):
        bare._dividends
    with pytest.raises(AttributeError):
        bare._data_source
    twin = copy.copy(gateway)
    assert twin._data_source is gateway._data_source and twin.calls_to == gateway.calls_to


def test_set_simulate(gateway):
    assert gateway.set_simulate() is None and gateway._is_simulate is True
    gateway.set_simulate()
    assert gateway._is_simulate is True and gateway._is_invalid_date is False


@pytest.mark.parametrize("call, message", [
    (lambda g: g.get_prev_close(STOCK, None),
     "FeedGateway.get_prev_close() missing 1 required positional argument: 'frequency'"),
    (lambda g: g.get_bar(STOCK, None, "1d", 4),
     "FeedGateway.get_bar() takes from 3 to 4 positional arguments but 5 were given"),
    (lambda g: g.history_bars(STOCK, 1, "1d", "close", None, adjust="pre"),
     "FeedGateway.history_bars() got an unexpected keyword argument 'adjust'"),
    (lambda g: g.is_suspended(STOCK, None, 1, count=1),
     "FeedGateway.is_suspended() got multiple values for argument 'count'"),
    (lambda g: g.set_simulate(True),
     "FeedGateway.set_simulate() takes 1 positional argument but 2 were given"),
    (lambda g: g.get_future_contracts(),
     "FeedGateway.get_future_contracts() missing 2 required positional arguments: 'underlying' and 'date'"),
    (lambda g: FeedGateway._get_future_underlying(),
     "FeedGateway._get_future_underlying() missing 1 required positional argument: 'symbol'"),
    (lambda g: FeedGateway(),
     "FeedGateway.__init__() missing 1 required positional argument: 'data_source'"),
])
def test_argument_errors_are_the_interpreters(gateway, call, message):
    with pytest.raises(TypeError) as info:
        call(gateway)
    assert str(info.value) == message


def test_arguments_by_keyword(gateway, source):
    source.answers["get_merge_ticks"] = pd.DataFrame({"order_book_id": []})
    gateway.get_bar(dt="when", frequency="1m", order_book_id=FUTURE)
    gateway.get_merge_ticks(trading_date="day", order_book_id_list=[FUTURE])
    assert source.calls_to("get_bar") == [((INSTRUMENTS[3], "when", "1m"), {})]
    assert source.calls_to("get_merge_ticks")[0][0] == ([FUTURE], "day", None)
