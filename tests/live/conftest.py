import pandas as pd
import pytest

from fakes.quote_relay import serving


@pytest.fixture
def live_feed():
    from quillon.mod.stock.data import live_feed as module

    return module


@pytest.fixture
def system_log(live_feed, monkeypatch):
    """The engine's system logger as the module sees it, fresh per test."""
    from ovquant.utils.logger import Logger

    log = Logger("system_log")
    monkeypatch.setattr(live_feed, "system_log", log)
    return log


@pytest.fixture
def relay(live_feed, tmp_path, monkeypatch):
    """The fake relay, reached through a platform client that the requests
    made in the test take as their `ov_api`."""
    with serving(live_feed, tmp_path, monkeypatch, slow_seconds=0.6) as relay:
        yield relay


@pytest.fixture
def short_timeout(monkeypatch):
    """Relay calls that give up reading after 0.2 s (the fake's slow answer takes 0.6 s)."""
    from quillon.mod.orvet.utils import ovrpc

    monkeypatch.setitem(ovrpc.APIClient.request_methods, "midhub_request",
                        dict(ovrpc.APIClient.request_methods["midhub_request"], _timeout=0.2))


@pytest.fixture
def instrument():
    from quillon.mod.stock.model import Instrument

    def make(order_book_id, market_hq=None, symbol_hq=None):
        fields = {"order_book_id": order_book_id}
        if market_hq is not None:
            fields.update(market_hq=market_hq, symbol_hq=symbol_hq)
        return Instrument(**fields)

    return make
