"""Set-up of the data source: the one instance, the data directory, the store
registry, the converters, the readers and the calendar fetched when missing."""
import os

import pandas as pd
import pytest

from feed_fixtures import CALENDAR
from fakes.platform import FakePlatform

REGISTRY = [
    ("stock_d", "daily", "StockBarColumnStore"), ("stock_m", "minute", "StockBarColumnStore"),
    ("stock_k", "tick", "StockTickBcolzStore"), ("futures_d", "daily_futures", "StockBarColumnStore"),
    ("futures_m", "minute_futures", "StockBarColumnStore"), ("fund_d", "daily_fund", "StockBarColumnStore"),
    ("fund_m", "minute", "StockBarColumnStore"), ("repo_d", "daily_repo", "StockBarColumnStore"),
    ("repo_m", "minute_repo", "StockBarColumnStore"), ("option_d", "daily_option", "StockBarColumnStore"),
    ("option_m", "minute_option", "StockBarColumnStore"),
]
READERS = ["index_stocks", "symbol_industry", "concept_stocks", "industry_stocks", "index_weight", "mtss",
           "money_flow", "fund_net_value"]
MEMBERS = [
    "__new__", "__init__", "_init", "_instruments", "instrument_dict", "_instruments_dict", "_get_de_list_date",
    "_convert_int", "_convert_percentage", "instruments_df", "date_instryments", "normalize_instryment", "get_bar",
    "get_offset_bars", "get_futures_info", "get_symbol_type_rough", "_convert_to_type_bar_obj",
    "_covert_to_type_loader_obj", "history_window", "history_bars", "date_range_bars", "extra_bar", "extra_bars",
    "extra_history_bars", "extra_date_range_bars", "get_trading_calendar", "get_trading_minutes_for",
    "get_pre_trade_date", "get_after_trade_date", "get_trading_date", "trading_calendar_nano",
    "available_data_range", "get_dividend", "get_split", "is_suspended", "is_st", "get_settle_price",
    "get_close_price", "get_pre_close_price", "get_pre_settle_price", "get_margin_info", "is_live_feed", "get_ticks",
    "get_merge_ticks", "history_ticks",
]


def test_module_names_and_class(qf):
    from ovquant.data.base_data_source import BaseDataSource
    from quillon.mod.orvet.data.aux_column_store import AuxColumnStore
    from quillon.mod.orvet.utils import wrap_utils
    from quillon.mod.stock.data import stock_bar_data_store as readers

    assert qf.StockBarDataStore is readers.StockBarColumnStore
    assert qf.StockTickDataStore is readers.StockTickBcolzStore
    assert qf.ExtraDataStore is AuxColumnStore
    assert qf.ttllazyval is wrap_utils.ttllazyval and qf.HistoryLoader.__module__.endswith("data.history_loader")
    assert qf.DividendStore.__module__ == "quillon.mod.stock.data.dividend_store"
    cls = qf.QuickFeed
    assert cls.__bases__ == (BaseDataSource,) and type(cls) is type(BaseDataSource) and cls.__doc__ is None
    assert [n for n in vars(cls) if not n.startswith("__") or n in ("__new__", "__init__")] == MEMBERS
    assert not hasattr(cls, "_instance")  # importing constructs nothing


def test_one_instance_set_up_once(root, qf, monkeypatch):
    root.calendar()
    root.instruments()
    opened = []
    real = qf.CalendarStore
    monkeypatch.setattr(qf, "CalendarStore", lambda *a: opened.append(a) or real(*a))
    first = qf.QuickFeed()
    assert qf.QuickFeed._instance is first
    for args, kwargs in [((), {}), (("futures",), {}), ((1, 2, 3), {}), ((), {"nope": 1, "path": "x"})]:
        assert qf.QuickFeed(*args, **kwargs) is first
    assert opened == [(os.path.join(str(root.info), "trading_dates.bcolz"), "stock")]
    assert first._path == str(root.info) and sorted(os.listdir(root.info.parent)) == ["stock"]


def test_bad_first_construction_then_a_good_one(root, qf):
    root.calendar()
    root.instruments()
    with pytest.raises(TypeError, match=r"QuickFeed._init\(\) got an unexpected keyword argument 'nope'"):
        qf.QuickFeed(nope=1)
    with pytest.raises(TypeError, match=r"takes from 1 to 2 positional arguments but 3 were given"):
        qf.QuickFeed("stock", "more")
    assert not hasattr(qf.QuickFeed, "_instance")
    assert qf.QuickFeed()._path == str(root.info)


def test_data_directory_made_with_parents(root, qf, tmp_path, monkeypatch):
    from quillon.mod.orvet import setting

    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "a" / "b"))
    seen, real = [], qf.CalendarStore

    def calendar_store(f, table):
        seen.append(os.path.isdir(os.path.dirname(f)))
        raise RuntimeError("stop")

    monkeypatch.setattr(qf, "CalendarStore", calendar_store)
    with pytest.raises(RuntimeError):
        qf.QuickFeed()
    assert seen == [True]
    monkeypatch.setattr(qf, "CalendarStore", real)
    absolute = tmp_path / "elsewhere"
    absolute.mkdir()
    root.info = absolute
    root.calendar()
    root.instruments()
    feed = qf.QuickFeed(path=str(absolute))
    assert feed._path == str(absolute) and sorted(os.listdir(absolute)) == ["instruments.pk", "trading_dates.bcolz"]


def test_registry_readers_and_converters(feed, qf):
    bars, loaders = feed._frequncy_bars, feed._frequncy_loader
    assert list(bars) == list(loaders) == [k for k, _, _ in REGISTRY]
    for key, data_set, cls in REGISTRY:
        assert type(bars[key]).__name__ == cls and bars[key].bar_type == data_set
        assert bars[key]._instruments is feed._instruments_dict
        assert loaders[key]._store is bars[key] and loaders[key]._dividends is feed._dividends
    assert bars["stock_m"] is not bars["fund_m"]
    assert isinstance(feed._dividends, qf.DividendStore)
    assert list(feed._extra_reader) == READERS
    assert [r.bz.fields[0] for r in feed._extra_reader.values()] == ["date"] * 8
    convert = feed._frequncy_dt_normal
    assert list(convert) == ["d", "m", "t"]
    for value in ["2020-01-02 13:45", pd.Timestamp("2020-01-02 13:45"), pd.Timestamp("2020-01-02 13:45").value,
                  pd.Timestamp("2020-01-02 13:45").to_pydatetime()]:
        assert convert["d"](value) == pd.Timestamp("2020-01-02").value
        assert convert["m"](value) == convert["t"](value) == pd.Timestamp("2020-01-02 13:45").value
    assert convert["d"](None) == convert["m"](None) == -2**63  # not-a-time
    tz = pd.Timestamp("2020-01-02 01:00", tz="Asia/Shanghai")
    assert convert["d"](tz) == tz.normalize().value and convert["m"](tz) == tz.value


@pytest.fixture
def platform(root, monkeypatch):
    """The platform service faked on 127.0.0.1, reached by the calendar store."""
    from quillon.mod.orvet import setting
    from quillon.mod.orvet.data import calendar_store
    from quillon.mod.orvet.utils import ovrpc

    user = root.info.parent.parent / "user"
    user.mkdir()
    monkeypatch.setattr(setting, "ROOT_PATH", str(user))
    with FakePlatform() as fake:
        (user / "auth").write_text(fake.login_token)
        ovrpc.APIClient._get_token.cache_clear()
        monkeypatch.setattr(calendar_store, "ov_api", ovrpc.APIClient(base_url=fake.url))
        yield fake
        ovrpc.APIClient._get_token.cache_clear()


def test_calendar_fetched_when_missing(root, qf, platform):
    from quillon.utils.exception import APIException

    root.instruments()
    platform.replies.append((500, "维护中".encode("utf-8")))
    with pytest.raises(APIException, match="维护中"):
        qf.QuickFeed()
    assert not hasattr(qf.QuickFeed, "_instance")
    platform.answers["trading_dates"] = CALENDAR
    feed = qf.QuickFeed()
    calls = platform.api_calls("trading_dates")
    assert len(calls) == 2 and platform.kwargs_of(calls[-1]) == {"mod": "stock"}
    assert list(feed.get_trading_calendar()) == [pd.Timestamp(d) for d in CALENDAR]
    assert os.path.isdir(root.info / "trading_dates.bcolz")


def test_missing_instrument_file_fails_the_construction(root, qf):
    root.calendar()
    with pytest.raises(FileNotFoundError, match="instruments.pk"):
        qf.QuickFeed()
    assert not hasattr(qf.QuickFeed, "_instance")
