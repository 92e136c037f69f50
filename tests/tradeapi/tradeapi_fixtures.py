"""The fixtures of the facade's tests, imported by each test module (a
conftest.py here would shadow the `conftest` module other folders import)."""
import logging

import pytest

from tradeapi_helpers import ACCOUNT, Desk, FakeClock


@pytest.fixture
def broker_app():
    from quillon.mod.tradeapi.api import broker_app as module
    return module


@pytest.fixture(autouse=True)
def clock(monkeypatch):
    """A fake clock for every rate limiter; a new clock starts new windows."""
    from quillon.mod.orvet.utils import ratelimit

    fake = FakeClock()
    monkeypatch.setattr(ratelimit, "clock", fake)
    return fake


@pytest.fixture
def desk(broker_app, monkeypatch):
    """The facade's process-wide client is a new in-process client answered
    by a Desk; it is closed afterwards."""
    from quillon.mod.tradeapi.sdk.broker_client import TallyraClient

    scripted = Desk()
    monkeypatch.setattr(TallyraClient, "responder", scripted)
    monkeypatch.setattr(broker_app.TraderRPC, "_instance", None)
    yield scripted
    client = broker_app.TraderRPC._instance
    if client is not None:
        client.close()


@pytest.fixture
def api(broker_app, desk):
    return broker_app.TradeAPI(ACCOUNT)


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger="quillon")
    return caplog
