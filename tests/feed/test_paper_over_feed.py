"""The paper-trading plug-in, the paper-account view and the ex-rights
previous close over a real QuickFeed and a small data root: the facade that a
paper run gets by default, the bars its bar map reads, and the day's
corporate action read from the dividend store."""
import datetime
from types import SimpleNamespace

import numpy as np
import pytest

import bcolz
from feed_fixtures import STOCK, key


@pytest.fixture
def engine(monkeypatch):
    from ovquant.environment import Environment

    monkeypatch.setattr(Environment, "_env", None)
    return Environment


def test_paper_start_up_puts_the_facade_over_the_local_data(feed, engine):
    from ovquant.const import MATCHING_TYPE
    from quillon.mod.stock.data.feed_gateway import FeedGateway
    from quillon.mod.stock.data.quick_feed import QuickFeed
    from quillon.mod.stock_paper.mod import StockPaperMod

    env = engine(config=SimpleNamespace(base=SimpleNamespace(frequency="1d")))
    StockPaperMod().start_up(env, {})
    facade = env.feed_gateway
    assert type(facade) is FeedGateway and facade._is_simulate is True
    assert facade._data_source is feed is QuickFeed() and env.data_source is feed
    assert facade.instruments(STOCK) is feed.instrument_dict[STOCK]
    assert env.broker.matching_type is MATCHING_TYPE.CURRENT_BAR_CLOSE

    # A second start keeps the facade the environment already holds.
    StockPaperMod().start_up(env, {})
    assert env.feed_gateway is facade


def test_paper_view_reads_bars_through_the_default_facade(feed, root, engine, monkeypatch, tmp_path):
    from quillon.mod.orvet.modules.kbcelery_utils import kbpaper
    from quillon.mod.stock.data.feed_gateway import FeedGateway

    root.store("daily", STOCK, [
        {"trade_date": "2020-01-02", "open": 9.9, "close": 10.0, "volume": 1000.0},
        {"trade_date": "2020-01-03", "open": 10.0, "close": 10.4, "volume": 1200.0}])
    now = datetime.datetime(2020, 1, 3, 15, 0, 1)
    monkeypatch.setattr(kbpaper, "datetime", SimpleNamespace(datetime=SimpleNamespace(now=lambda: now)))

    account = kbpaper.KbPaper("STOCK", "day", 7, 100000, str(tmp_path / "paper-7"))
    assert account.total_asset_value == 100000 and account.positions == []
    env = engine._env
    bars = env.bar_dict
    assert type(bars._data_proxy) is FeedGateway and bars._data_proxy is env.feed_gateway
    assert env.feed_gateway._is_simulate is True and env.feed_gateway._data_source is feed
    bar = bars[STOCK]
    assert (bar.order_book_id, bar.close, bar.volume) == (STOCK, 10.4, 1200.0)
    del account
    assert engine._env is None


@pytest.fixture
def live_gateway(monkeypatch):
    """The patching module with its clock at `clock.current`."""
    from quillon.mod.stock.data import live_gateway

    clock = SimpleNamespace(current=datetime.datetime(2020, 1, 3, 10, 0))
    clock.now = lambda tz=None: clock.current
    monkeypatch.setattr(live_gateway, "datetime", clock)
    return live_gateway, clock


def test_ex_rights_previous_close_from_the_dividend_store(feed, live_gateway):
    from quillon.mod.stock.data.dividend_store import DividendStore

    gateway, clock = live_gateway
    # ex date, amount, dividend_ratio, split_ratio, allotment price and number,
    # consideration cash and number, share_split_num
    actions = np.array([[key("2020-01-03"), 0.5, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0],
                        [key("2020-01-06"), 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.0, 1.0]])
    bcolz.carray(actions, rootdir=DividendStore().path_of(STOCK)).flush()

    assert gateway._real_pre_field(STOCK)(10.0) == 9.5  # a cash dividend alone
    clock.current = datetime.datetime(2020, 1, 6, 9, 0)
    assert gateway._real_pre_field(STOCK)(10.0) == 5.0  # one share split into two
    for day in (datetime.datetime(2020, 1, 2, 10), datetime.datetime(2020, 1, 7, 10)):
        clock.current = day
        assert gateway._real_pre_field(STOCK)(10.0) == 10.0
    # A stock without a store of its own has no action either.
    assert gateway._real_pre_field("000002.XSHE")(7.25) == 7.25
