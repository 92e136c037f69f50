"""Securities listed on a day, dividends, option codes and ticks."""
import warnings

import numpy as np
import pandas as pd
import pytest

from ovquant.environment import Environment
from quillon.mod.stock.model import Instrument
from research_fakes import CALENDAR, FakeQuickFeed

NAN = float("nan")


def security(symbol, type, start, end, **more):
    return Instrument(order_book_id=symbol, symbol=symbol, type=type, start_date=pd.Timestamp(start),
                      end_date=pd.Timestamp(end), **more)


SECURITIES = [
    security("000001.XSHE", "CS", "1991-04-03", "2099-12-31"),
    security("000002.XSHE", "CS", "2020-01-08", "2099-12-31"),  # lists on the day
    security("000003.XSHE", "CS", "1991-01-14", "2020-01-08"),  # ends on the day
    security("000004.XSHE", "CS", "1991-01-14", "2020-01-07"),  # gone the day before
    security("510050.XSHG", "ETF", "2005-02-23", "2099-12-31"),
]


@pytest.fixture
def listed(over, clock):
    clock("2020-01-09 10:00")
    return over(FakeQuickFeed(SECURITIES))


@pytest.mark.parametrize("ty, symbols", [
    (None, ["000001.XSHE", "000002.XSHE", "000003.XSHE", "510050.XSHG"]),
    ("", ["000001.XSHE", "000002.XSHE", "000003.XSHE", "510050.XSHG"]),
    ("CS", ["000001.XSHE", "000002.XSHE", "000003.XSHE"]),
    ("ETF", ["510050.XSHG"]),
])
@pytest.mark.parametrize("date", [None, "20200108"])  # by default the execution day before today
def test_securities(api, listed, ty, symbols, date):
    frame = api.get_all_securities(ty, date)
    assert frame.index.name == "symbol" and list(frame.index) == symbols
    assert {"type", "start_date", "end_date", "order_book_id"} <= set(frame.columns)


def test_no_security_of_the_type(api, listed):
    frame = api.get_all_securities("option", "20200108")
    assert frame.empty and frame.index.name == "symbol"


def test_securities_in_a_strategy_run(api, listed, monkeypatch):
    monkeypatch.setattr(Environment, "_env", type("Env", (), {"trading_dt": pd.Timestamp("2020-01-08 14:00")})())
    assert list(api.get_all_securities("CS").index) == ["000001.XSHE", "000003.XSHE", "000004.XSHE"]


def key(day):
    return float(pd.Timestamp(day).value)


DIVIDENDS = {
    # ex_date, amount, dividend_ratio, split_ratio, allotment_price, allotment_num, consideration_cash,
    # consideration_num, share_split_num
    "000001.XSHE": [[key("2019-06-26"), 0.145, 0.0, 1.0, 0, 0, 0, 0, 1],
                    [key("2020-05-28"), 0.218, 0.1, 0.5, 0, 0, 0, 0, 2],
                    [key("2021-05-14"), 0.0, 0.0, 0.0, 0, 0, 0, 0, 3],
                    [key("2022-07-22"), 0.228, 0.0, NAN, 0, 0, 0, 0, 4]],
    "000002.XSHE": [[key("2020-05-28"), 1.0, 0.0, 1.0, 8.5, 0.3, 0, 0, 5]],
}


@pytest.fixture
def dividends(over):
    return over(FakeQuickFeed(SECURITIES, dividends=DIVIDENDS))


def test_dividends(api, dividends):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a ratio of 0 gives inf, quietly
        frame = api.get_dividend_information(["000001.XSHE", "000002.XSHE"], "20190101", "20221231")
    assert frame.index.name == "ex_date"
    assert list(frame.index) == list(pd.to_datetime(["2019-06-26", "2020-05-28", "2021-05-14", "2022-07-22",
                                                     "2020-05-28"]))
    assert list(frame.columns) == ["symbol", "cash_dividends", "give_stock", "transfer_stock"]
    assert list(frame["symbol"]) == ["000001.XSHE"] * 4 + ["000002.XSHE"]
    np.testing.assert_array_equal(frame["transfer_stock"], [0.0, 1.0, np.inf, NAN, 0.0])
    np.testing.assert_array_equal(frame["cash_dividends"], [0.145, 0.218, 0.0, 0.228, 1.0])
    assert dividends._dividends.calls[0] == ("000001.XSHE", pd.Timestamp("20190101").value,
                                             pd.Timestamp("20221231").value)


def test_dividend_fields_and_forms(api, dividends):
    fields = ["share_split_num", "allotment_price"]
    one = api.get_dividend_information("000002.XSHE", "20200101", "20201231", fields)
    assert list(one.columns) == ["symbol"] + fields and one.values.tolist() == [["000002.XSHE", 5.0, 8.5]]
    pd.testing.assert_frame_equal(one, api.get_dividend_information(["000002.XSHE"], "20200101", "20201231",
                                                                    fields))
    with pytest.raises(KeyError):
        api.get_dividend_information("000002.XSHE", "20200101", "20201231", ["dividend_ratio"])


@pytest.mark.parametrize("symbols", [["000003.XSHE"], []])
def test_no_dividends(api, dividends, symbols):
    frame = api.get_dividend_information(symbols, "20200101", "20201231", ["give_stock"])
    assert frame.empty and frame.index.name == "ex_date" and list(frame.columns) == ["symbol", "give_stock"]


def option(order_book_id, name):
    return Instrument(order_book_id=order_book_id, symbol=order_book_id, type="option", name=name)


OPTIONS = [
    option("10002001.XSHG", "50ETFC2002M02900"),
    option("10002002.XSHG", "50ETFP2003A03000"),  # no volume that day
    option("10002003.XSHG", "50ETFC2001M03100"),  # its last bar is older
    option("10002004.XSHG", "50ETFC2003M03200"),  # no bar at all
    option("10002005.XSHG", "50ETF购3月3300"),  # a name without a month
    option("10002006.XSHG", "300ETFC2001M04000"),  # a missing volume passes
    option("10002007.XSHG", "50ETFC2006M02800"),  # not in the instrument map
    security("000001.XSHE", "CS", "1991-04-03", "2099-12-31"),
]


class WithoutSome(FakeQuickFeed):
    @property
    def instrument_dict(self):
        return {k: v for k, v in self._instruments_dict.items() if k != "10002007.XSHG"}


@pytest.fixture
def options(over, clock):
    clock("2020-01-07 10:00")
    day_bars = lambda days, volume: pd.DataFrame({"volume": volume}, index=pd.DatetimeIndex(days))
    daily = {"10002001.XSHG": day_bars(["2019-12-31", "2020-01-03", "2020-01-06"], [1.0, 5.0, 7.0]),
             "10002002.XSHG": day_bars(["2020-01-03", "2020-01-06"], [3.0, 0.0]),
             "10002003.XSHG": day_bars(["2019-12-31", "2020-01-03"], [4.0, 6.0]),
             "10002005.XSHG": day_bars(["2020-01-06"], [2.0]),
             "10002006.XSHG": day_bars(["2020-01-03", "2020-01-06"], [NAN, NAN]),
             "10002007.XSHG": day_bars(["2020-01-06"], [2.0])}
    return over(WithoutSome(OPTIONS, daily=daily))


@pytest.mark.parametrize("date, rows", [
    # the day before the 7th is the 6th
    (None, [("10002001.XSHG", "2002"), ("10002005.XSHG", None), ("10002006.XSHG", "2001")]),
    # the first trading day after the holiday looks back over it, to the 31st
    ("20200102 10:00", [("10002001.XSHG", "2002"), ("10002003.XSHG", "2001")]),
])
def test_option_codes(api, options, date, rows):
    frame = api.get_option_code(date)
    assert list(frame.columns) == ["symbol", "month"]
    assert list(frame.itertuples(index=False, name=None)) == rows
    assert list(frame.index) == list(range(len(rows)))


def test_option_codes_in_a_strategy_run_and_before_the_calendar(api, options, monkeypatch):
    # the engine's time itself, not an execution day: the day before the 6th
    monkeypatch.setattr(Environment, "_env", type("Env", (), {"trading_dt": pd.Timestamp("2020-01-06 21:00")})())
    assert list(api.get_option_code()["symbol"]) == ["10002001.XSHG", "10002002.XSHG", "10002003.XSHG",
                                                     "10002006.XSHG"]
    frame = api.get_option_code(str(CALENDAR[0].date()))
    assert frame.empty and list(frame.columns) == ["symbol", "month"]


def test_option_code_help(api):
    assert api.get_option_code.__doc__.splitlines() == ["获取可交易的50ETF期权代码", ":param date: 日期，不传表示当天",
                                                        ":return: pandas.DataFrame"]


def ticks(*times):
    index = pd.DatetimeIndex(["2020-01-02 " + t for t in times])
    return pd.DataFrame({"trade_date": index, "price": np.arange(len(index), dtype="f8"), "volume": 1.0})


@pytest.fixture
def tick_source(over):
    return over(FakeQuickFeed([security("IF2001", "futures", "2019-05-20", "2020-01-17"),
                               security("IF2002", "futures", "2019-06-24", "2020-02-21")],
                              ticks={"IF2001": ticks("09:30:00", "09:30:00.5"), "IF2002": ticks("09:30:01")}))


def test_ticks(api, tick_source):
    frame = api.get_tick(["IF2002", "IF2001", "IF2002"], "20200102 09:30", "20200102 09:31", ["price"])
    assert list(frame.columns) == ["id_stock", "trade_date", "price"]
    assert list(frame["id_stock"]) == ["IF2002", "IF2001", "IF2001"]
    assert list(frame.index) == [0, 1, 2]
    asked = tick_source.calls_to("get_ticks")[0].args
    assert asked[1:] == (pd.Timestamp("2020-01-02 09:30"), pd.Timestamp("2020-01-02 09:31"), ["price"])


def test_tick_arguments_passed_as_given(api, tick_source):
    one = api.get_tick("IF2001", "20200102 09:30", "", ["price", "volume"])
    assert list(one["id_stock"]) == ["IF2001", "IF2001"] and list(one.columns)[-2:] == ["price", "volume"]
    assert tick_source.calls_to("get_ticks")[0].args[1:3] == ("20200102 09:30", "")
    assert api.get_tick([], "20200102", "20200103", ["price"]) is None
