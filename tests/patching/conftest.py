"""Fixtures of the real-time patching tests: the module with a fresh factor
cache, its logger, its clock, a recording table store, a fake data source
placed where the previous-close lookup imports it, and fake request classes."""
import datetime
import sys
import types

import pytest

from patching_fakes import DividendStore, Remote, TableStore, factor_frame

QUICK_FEED = "quillon.mod.stock.data.quick_feed"


@pytest.fixture
def gateway():
    from quillon.mod.stock.data import live_gateway

    return live_gateway


@pytest.fixture(autouse=True)
def fresh_factor_cache(gateway):
    """No factors and no load date, before and after every test."""
    cache = gateway.real_factor_cache
    cache.clear()
    cache.__dict__.pop("date", None)
    yield cache
    cache.clear()
    cache.__dict__.pop("date", None)


@pytest.fixture
def system_log(gateway, monkeypatch):
    from ovquant.utils.logger import Logger

    log = Logger("system_log")
    monkeypatch.setattr(gateway, "system_log", log)
    return log


@pytest.fixture
def clock(gateway, monkeypatch):
    """The module's clock, standing at `clock.current` (2019-08-21 10:00 at first)."""

    class Clock(datetime.datetime):
        current = datetime.datetime(2019, 8, 21, 10, 0)

        @classmethod
        def now(cls, tz=None):
            return cls.current

    monkeypatch.setattr(gateway, "datetime", Clock)
    return Clock


@pytest.fixture
def table_store(gateway, monkeypatch):
    store = TableStore(factor_frame(("600000.XSHG", 1.25), ("000001.XSHE", 3.5)))
    monkeypatch.setattr(gateway, "ExtraHDFStore", store)
    return store


@pytest.fixture
def dividends(monkeypatch):
    """A fake `QuickFeed` module in `sys.modules`: a singleton whose
    `_dividends` is the returned store."""
    store = DividendStore()

    class QuickFeed(object):
        _instance = None

        def __new__(cls, *args, **kwargs):
            if cls._instance is None:
                cls._instance = object.__new__(cls)
                cls._instance._dividends = store
            return cls._instance

    module = types.ModuleType(QUICK_FEED)
    module.QuickFeed = QuickFeed
    monkeypatch.setitem(sys.modules, QUICK_FEED, module)
    return store


@pytest.fixture
def remote(gateway, monkeypatch):
    return Remote().install(gateway, monkeypatch)
