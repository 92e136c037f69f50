"""The research module: what loading it builds, its functions' signatures,
validators and export list."""
import datetime
import inspect

import pandas as pd
import pytest

from quillon.mod.orvet.utils.pyvalid import ArgumentValidationError
from quillon.mod.stock.data.feed_gateway import FeedGateway
from research_fakes import LoadTimeFeed

SIGNATURES = {
    "get_price_future": "(symbol_list, start_date, end_date, fre_step, fields=None, skip_paused=False, fq=None, "
                        "bar_count=0, is_panel=0)",
    "get_price_stock": "(inst_id_list, start_date, end_date, fre_step='1d', fields=None, bar_count=0, fq='pre')",
    "get_candle_stick_future": "(securities, end_date='20180101', fre_step='1d', fields=None, skip_paused=False, "
                               "fq='pre', bar_count=0, is_panel=False)",
    "operate_index": "(result_frame, end_dt, oneminute=False)",
    "minute_step_process": "(securities, fre_step, fields, skip_paused, fq, end_date, step, bar_count, frequency, "
                           "is_panel)",
    "get_trade_minutes": "(symbol, start_date, end_date, count)",
    "day_step_process": "(frequency, date_list, securities, fields, skip_paused, fq, bar_count, is_panel)",
    "generate_pd_data": "(orgin_data, show_fields)",
    "get_wek_interval": "(dtstr, n)",
    "get_mon_interval": "(dtstr, n)",
    "get_yea_interval": "(dtstr, n)",
    "get_future_code": "(underlying_symbol, date=None)",
    "get_futures_info": "(symbol, date=None)",
    "get_futures_dominate": "(symbol, date=None, seq=0)",
    "get_all_securities": "(ty=None, date=None)",
    "get_dividend_information": "(symbol, start_date, end_date, fields=None)",
    "get_option_code": "(date=None)",
    "get_tick": "(securities, start_date, end_date, fields)",
}

NAMES = ["re", "six", "pd", "datetime", "np", "FeedGateway", "QuickFeed", "OVInvalidArgument", "pd_Panel", "accepts",
         "DateValidator", "get_price", "get_trade_days", "FUTURES_DAILY_FIELDS", "FUTURES_MINUTE_FIELDS",
         "Environment", "_", "feed_gateway", *SIGNATURES, "__all__"]


def test_loading_builds_one_facade_over_the_data_source(research_module):
    assert isinstance(research_module.feed_gateway, FeedGateway)
    assert research_module.feed_gateway._data_source is LoadTimeFeed.instance
    assert research_module.QuickFeed is LoadTimeFeed
    assert [n for n in vars(research_module) if n in NAMES] == NAMES


def test_an_import_that_fails_fails_the_load(run_python):
    proc = run_python("import sys\n"
                      "sys.modules['quillon.mod.stock.data.quick_feed'] = None\n"
                      "import quillon.mod.stock.inquiry_api\n", check=False)
    assert proc.returncode != 0 and "quick_feed" in proc.stderr


def test_exports(api):
    assert api.__all__ == ["get_price_future", "get_candle_stick_future", "get_futures_dominate",
                           "get_futures_info", "get_future_code", "get_all_securities", "get_dividend_information",
                           "get_option_code", "get_tick"]


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_signatures(api, name, signature):
    assert str(inspect.signature(getattr(api, name))) == signature


@pytest.mark.parametrize("call, message", [
    (lambda api: api.get_candle_stick_future(), "get_candle_stick_future() missing 1 required positional "
                                                "argument: 'securities'"),
    (lambda api: api.operate_index(1, 2, 3, 4), "operate_index() takes from 2 to 3 positional arguments but 4 "
                                                "were given"),
    (lambda api: api.get_wek_interval("20180101", n=2, count=1), "get_wek_interval() got an unexpected keyword "
                                                                 "argument 'count'"),
    (lambda api: api.get_tick("IF", None, None), "get_tick() missing 1 required positional argument: 'fields'"),
])
def test_arity_errors(api, call, message):
    with pytest.raises(TypeError) as refused:
        call(api)
    assert str(refused.value) == message


@pytest.mark.parametrize("name, args", [
    ("get_price_future", (("IF2001",), None, None, "1d")),
    ("get_price_future", ("IF2001", 1.5, None, "1d")),
    ("get_price_future", ("IF2001", None, None, 1)),
    ("get_future_code", (b"IF",)),
    ("get_futures_info", ("IF", 20200101.0)),
    ("get_futures_dominate", ("IF", None, "1")),
    ("get_all_securities", (1,)),
    ("get_dividend_information", ("000001.XSHE", "20200101", "20201231", "cash_dividends")),
    ("get_tick", ({"IF2001"}, None, None, ["price"])),
])
def test_validators_refuse_before_the_body(api, source, name, args):
    with pytest.raises(ArgumentValidationError):
        getattr(api, name)(*args)
    assert source.calls == []


@pytest.mark.parametrize("date", ["20200102", datetime.date(2020, 1, 2), pd.Timestamp("2020-01-02"), None])
def test_date_forms_pass(api, source, date):
    assert api.get_future_code("IF", date) == []
