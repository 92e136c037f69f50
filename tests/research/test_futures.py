"""Futures contracts of a product, its description and its dominant contracts."""
import numpy as np
import pandas as pd
import pytest

from ovquant.environment import Environment
from ovquant.utils.exception import OVInvalidArgument
from quillon.mod.orvet.research import inquiry_api as general
from research_fakes import FakeQuickFeed, futures

NAN = float("nan")
CALENDAR = pd.bdate_range("2019-12-02", "2020-03-31").drop(pd.Timestamp("2020-01-01"))
WINDOW = pd.DatetimeIndex(["2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07", "2020-01-08"])

INFO = dict(futures_variety_code="IF", futures_variety_name="沪深300股指期货", transaction_fee=2.3e-5,
            margin=0.1, contract_multiplier=300, exchange="中国金融期货交易所", min_price_change=0.2)
CONTRACTS = [
    futures("IF2001", "IF", "2019-05-20", "2020-01-17", **INFO),
    futures("IF2002", "IF", "2019-06-24", "2020-02-21", **INFO),
    futures("IF2003", "IF", "2019-07-22", "2020-03-20", **INFO),
    futures("IF2006", "IF", "2019-10-21", "2020-06-19", **INFO),
    futures("IF2009", "IF", "2019-12-02", "2020-09-18", **INFO),  # never traded
    futures("IF88", "IF", "2010-04-16", "2099-12-31", **INFO),  # the continuous contract
    futures("T2003", "T", "2019-06-17", "2020-03-13"),
]


def bars(volumes, flags=(), early=0.0):
    """Bars of the volume window with these volumes, a busy day before it,
    and the exchange flag on the given days."""
    days = WINDOW.insert(0, pd.Timestamp("2019-12-31"))
    frame = pd.DataFrame({"volume": [early] + list(volumes), "main_contract": 0.0}, index=days)
    for day in flags:
        frame.loc[pd.Timestamp(day), ["volume", "main_contract"]] = [1.0, 1.0]
    return frame.sort_index()


@pytest.fixture
def source(over, clock):
    clock("2020-01-09 10:00")  # today the 9th: the window runs from the 2nd to the 8th
    general.set_trade_days(CALENDAR)
    daily = {
        "IF2001": bars([100] * 5, early=1e6),
        "IF2002": bars([140] * 5, flags=["2020-01-08"]),
        "IF2003": bars([180] * 5, flags=["2020-01-08", "2020-01-09"]),
        "IF2006": bars([10, NAN, 10, 10, 10]),
        "T2003": bars([5] * 5, flags=["2020-01-08"]),
    }
    # the flag days carry their own volume: put the window's back
    daily["IF2002"].loc["2020-01-08", "volume"] = 140
    daily["IF2003"].loc["2020-01-08", "volume"] = 180
    return over(FakeQuickFeed(CONTRACTS, calendar=CALENDAR, daily=daily))


@pytest.mark.parametrize("date, ranking", [
    # IF2002 and IF2003 are both flagged: the earlier expiry leads, the rest by
    # volume, a contract without bars at 0, a missing volume last
    (None, ["IF2002", "IF2003", "IF2001", "IF2009", "IF2006"]),
    ("20200108", ["IF2002", "IF2003", "IF2001", "IF2009", "IF2006"]),
    # no flag that day: by volume alone, still over the window before today
    ("20200102", ["IF2003", "IF2002", "IF2001", "IF2009", "IF2006"]),
    # a Sunday moves back to the Friday
    ("20200105", ["IF2003", "IF2002", "IF2001", "IF2009", "IF2006"]),
    # today is no later than today: only IF2003 has today's bar and flag
    ("20200109", ["IF2003", "IF2002", "IF2001", "IF2009", "IF2006"]),
    # in the future: expiry order, nothing read
    ("20200301", ["IF2003", "IF2006", "IF2009"]),
])
def test_dominant_contracts(api, source, date, ranking):
    answers = [api.get_futures_dominate("IF", date, seq) for seq in range(len(ranking) + 2)]
    assert answers == ranking + [None, None]
    if date == "20200301":
        assert source.calls_to("history_window") == []


def test_one_flagged_contract(api, source):
    assert [api.get_futures_dominate("T", None, seq) for seq in (0, 1)] == ["T2003", None]


@pytest.mark.parametrize("symbol", ["IF", "NOPE"])
def test_a_negative_rank_is_refused_before_any_read(api, source, monkeypatch, symbol):
    monkeypatch.setattr(api, "_", lambda text: "<" + text + ">")
    with pytest.raises(OVInvalidArgument) as refused:
        api.get_futures_dominate(symbol, seq=-1)
    assert refused.value.args == ("<seq -1 不合法>",)
    assert source.calls == []


def test_contracts_of_a_product(api, source, monkeypatch):
    assert api.get_future_code("IF") == ["IF2001", "IF2002", "IF2003", "IF2006", "IF2009"]
    assert api.get_future_code("IF", "20200120") == ["IF2002", "IF2003", "IF2006", "IF2009"]
    assert api.get_future_code("if") == []
    # in a strategy run the default date is the execution day before the engine's
    monkeypatch.setattr(Environment, "_env", type("Env", (), {"trading_dt": pd.Timestamp("2020-01-17 21:00")})())
    assert api.get_future_code("IF") == ["IF2001", "IF2002", "IF2003", "IF2006", "IF2009"]
    monkeypatch.setattr(Environment._env, "trading_dt", pd.Timestamp("2020-01-21 09:00"))
    assert api.get_future_code("IF") == ["IF2002", "IF2003", "IF2006", "IF2009"]


def test_product_description(api, source, monkeypatch):
    expected = {"symbol": "IF", "name": "沪深300股指期货", "commission": 2.3e-5, "margin_rate": 0.1,
                "contract_multiplier": 300, "exchange": "中国金融期货交易所", "unit": 0.2}
    assert api.get_futures_info("if") == expected
    monkeypatch.setattr(api, "_", lambda text: "<" + text + ">")
    with pytest.raises(OVInvalidArgument) as refused:
        api.get_futures_info("zz", "20200102")
    assert refused.value.args == ("<找不到 ‘zz’ 品种的信息>",)


def test_help_texts(api):
    assert api.get_futures_info.__doc__ == "获取合约种类的信息"
    assert api.get_futures_dominate.__doc__.splitlines()[0] == "获取期货主力合约、次主力合约等等"
    assert ":param seq: 默认为0表示主力合约，为1表示次主力合约，依次按序列推，超出序列返回None" in api.get_futures_dominate.__doc__
    assert api.get_future_code.__doc__.startswith("获取某一期货品种在策略当前日期的可交易合约order_book_id列表。")
    assert ":param str underlying_symbol: 期货合约品种，例如沪深300股指期货为'IF'" in api.get_future_code.__doc__
