"""Futures contracts of an underlying."""
import datetime

import pandas as pd
import pytest

from facade_fixtures import RecordingSource, futures
from quillon.mod.stock.data.feed_gateway import FeedGateway
from quillon.mod.stock.model import Instrument

CONTRACTS = [  # deliberately out of order
    futures("IF2109", "IF", "2021-01-18", "2021-09-17"),
    futures("IF2106", "IF", "2020-10-19", "2021-06-09"),  # de-listed the day after
    futures("IF2105", "IF", "2020-09-21", "2021-06-08"),  # de-listed on the day
    futures("IF2107", "IF", "2021-06-08", "2021-07-16"),  # listed on the day
    futures("IF2112", "IF", "2021-06-09", "2021-12-17"),  # not yet listed
    futures("IF88", "IF", "2010-04-16", "2099-12-31"),    # continuous codes
    futures("IF99", "IF", "2010-04-16", "2099-12-31"),
    futures("IF2199", "IF", "2021-01-18", "2021-12-17"),
    futures("IFX", "IF", "1990-01-01", "2099-12-31"),     # never listed
    futures("T2109", "T", "2020-12-14", "2021-09-10", type="BondFuture"),
    futures("IC2109", "IC", "2021-01-18", "2021-09-17"),
    Instrument(order_book_id="IF.INDX", type="INDX", underlying_symbol="IF",
               listed_date=pd.Timestamp("2010-04-16"), de_listed_date=pd.Timestamp("2099-12-31")),
]
LIVE_ON_THE_8TH = ["IF2106", "IF2107", "IF2109"]


@pytest.fixture
def chain():
    return FeedGateway(RecordingSource(instruments=CONTRACTS))


@pytest.mark.parametrize("underlying, date, expected", [
    ("IF", datetime.datetime(2021, 6, 8), LIVE_ON_THE_8TH),
    ("IF", datetime.datetime(2021, 6, 8, 15, 30), LIVE_ON_THE_8TH),
    ("IF", pd.Timestamp("2021-06-08 23:59:59"), LIVE_ON_THE_8TH),
    ("IF", pd.Timestamp("2021-06-09"), ["IF2107", "IF2109", "IF2112"]),
    ("T", pd.Timestamp("2021-06-08"), ["T2109"]),
    ("if", pd.Timestamp("2021-06-08"), []),
    ("ZZ", pd.Timestamp("2021-06-08"), []),
    ("IC", pd.Timestamp("2022-01-04"), []),  # every candidate past its de-listing
])
def test_live_contracts_of_an_underlying(chain, underlying, date, expected):
    result = chain.get_future_contracts(underlying, date)
    assert result == expected and type(result) is list


def test_the_walk_runs_over_the_mapping_taken_at_construction(chain):
    assert chain.get_future_contracts(date=pd.Timestamp("2021-06-08"), underlying="IF") == LIVE_ON_THE_8TH
    chain._data_source._instruments_dict.clear()  # the same mapping object
    assert chain.get_future_contracts("IF", pd.Timestamp("2021-06-08")) == []


def test_date_without_replace_fails(chain):
    with pytest.raises(AttributeError):
        chain.get_future_contracts("IF", 20210608)


@pytest.mark.parametrize("symbol, underlying", [("IF2106", "IF"), ("I", "I"), ("", ""), (["a", "b", "c"], ["a", "b"])])
def test_underlying_of_a_code(chain, symbol, underlying):
    assert FeedGateway._get_future_underlying(symbol) == underlying
    assert chain._get_future_underlying(symbol=symbol) == underlying


def test_underlying_of_what_cannot_be_sliced():
    with pytest.raises(TypeError):
        FeedGateway._get_future_underlying(2106)
