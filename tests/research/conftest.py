"""The research module loaded over a data source of the test's own, the
general bar query recorded, and the wall clock held still."""
import datetime
import types

import pandas as pd
import pytest

from ovquant.environment import Environment
from quillon.mod.orvet.research import inquiry_api as general
from quillon.mod.stock.data.feed_gateway import FeedGateway
from research_fakes import FakeQuickFeed, RecordingPrice, load_research_module


@pytest.fixture(scope="session")
def research_module():
    return load_research_module()


@pytest.fixture
def api(research_module, monkeypatch):
    """The module with no engine environment and empty general tables."""
    monkeypatch.setattr(Environment, "_env", None)
    general.clear()
    yield research_module
    general.clear()


@pytest.fixture
def over(api, monkeypatch):
    """`over(source)`: the module's facade rebuilt over `source`."""

    def install(source):
        monkeypatch.setattr(api, "feed_gateway", FeedGateway(source))
        return source

    return install


@pytest.fixture
def price_recorder():
    return RecordingPrice()


@pytest.fixture
def prices(api, monkeypatch, price_recorder):
    """The general bar query, recorded."""
    monkeypatch.setattr(api, "get_price", price_recorder)
    return price_recorder


@pytest.fixture
def clock(api, monkeypatch):
    """`clock(text)`: the wall clock the module reads now stands at `text`."""

    def hold(text):
        at = pd.Timestamp(text).to_pydatetime()

        class HeldDateTime(datetime.datetime):
            @classmethod
            def now(cls, tz=None):
                return at

        monkeypatch.setattr(api, "datetime", types.SimpleNamespace(datetime=HeldDateTime,
                                                                   timedelta=datetime.timedelta))
        return at

    return hold


@pytest.fixture
def source(over):
    return over(FakeQuickFeed())
