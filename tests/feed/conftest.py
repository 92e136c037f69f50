"""Fixtures of the data-source tests: a data root of the test's own and the
data source over it, its one instance forgotten after each test."""
import pytest

from feed_fixtures import Root


@pytest.fixture
def mbz():
    from quillon.mod.orvet.utils import ovbcolz

    return ovbcolz


@pytest.fixture
def qf():
    """The data-source module, its one instance forgotten after the test."""
    from quillon.mod.stock.data import quick_feed

    yield quick_feed
    if "_instance" in vars(quick_feed.QuickFeed):
        del quick_feed.QuickFeed._instance


@pytest.fixture
def root(tmp_path, monkeypatch, mbz, qf):
    """An empty info root and data root of the test's own."""
    from quillon.mod.orvet import setting

    info, data = tmp_path / "ovquant", tmp_path / "ovdata"
    data.mkdir()
    monkeypatch.setattr(setting, "INFO_PATH", str(info))
    monkeypatch.setattr(mbz.OvBcolz, "CACHE_PATH", str(data))
    monkeypatch.setattr(mbz.OvBcolz, "_instance", {})
    (info / "stock").mkdir(parents=True)
    return Root(info / "stock", data, mbz)


@pytest.fixture
def feed(root, qf):
    """The data source over the calendar and the instruments (no stores yet)."""
    root.calendar()
    root.instruments()
    return qf.QuickFeed()


@pytest.fixture
def instrument(feed):
    return feed.instrument_dict.__getitem__
