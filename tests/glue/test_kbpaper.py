import datetime
import gc
import os
import pickle
from types import SimpleNamespace

import pytest

from ovquant.const import MATCHING_TYPE
from ovquant.environment import Environment
from ovquant.model.bar import BarMap
from ovquant.model.portfolio import Portfolio
from ovquant.utils.disk_persist_provider import DiskPersistProvider
from paper_fakes import FakeFeedGateway
from quillon.mod.orvet import simulate
from quillon.mod.orvet.modules.kbcelery_utils import kbpaper
from quillon.mod.orvet.modules.kbcelery_utils.kbpaper import KbPaper
from quillon.mod.stock import mod as stock_mod

NOW = datetime.datetime(2024, 3, 1, 14, 5, 9, 654321)
STAMP = "2024-03-01T14:05:09"


def futures_row(direction, amount):
    return {"symbol_ty": "CUSTOM", "asset_code": "IF2403", "profit_and_loss": 1200.0, "avg_price": 3500.0,
            "close_price": 3504.0, "pos_amount": amount, "pos_value": 1051200.0 * amount, "pos_type": "FUTURE",
            "pos_direction": direction, "margin": 126144.0 * amount, "markup": 0.0011}


STOCK_ROW = {"symbol_ty": "CUSTOM", "asset_code": "000001.XSHE", "pos_amount": 1000, "pos_type": "STOCK",
             "position_date": "2024-02-29T15:00:00"}
PORTFOLIO_STATE = {
    "starting_cash": 100000, "available_cash": 40000.0,
    "positions": {
        "IF2403": {"market_value": 50000.0, "rows": [futures_row("LONG", 2), futures_row("SHORT", 1)]},
        "000001.XSHE": {"market_value": 15000.0, "rows": [STOCK_ROW]},
    },
}
BROKER_STATE = {"matching_type": "NEXT_BAR_OPEN", "volume_limit": False, "open_orders": ["o-1"]}


class Position(object):
    def __init__(self, rows):
        self.rows = rows

    def output_json(self):
        return self.rows


@pytest.fixture
def paper(monkeypatch, tmp_path):
    """A paper run's store, an engine whose simulation plug-in finds the fake
    facade, and the wall clock stopped at NOW."""
    monkeypatch.setattr(Environment, "_env", None)
    monkeypatch.setattr(stock_mod.SimulationMod, "feed_gateway_factory", FakeFeedGateway)
    frozen = SimpleNamespace(datetime=SimpleNamespace(now=lambda: NOW))
    monkeypatch.setattr(kbpaper, "datetime", frozen)
    store = DiskPersistProvider(str(tmp_path / "paper-7"))
    return store


def view(store, **given):
    arguments = dict(stock_market="STOCK", frequency="day", paper_id=7, capital_base=100000, path=store._path)
    arguments.update(given)
    return KbPaper(**arguments)


def spy(monkeypatch, cls, name):
    calls = []
    original = getattr(cls, name)

    def spying(self, *args):
        calls.append(args)
        return original(self, *args)

    monkeypatch.setattr(cls, name, spying)
    return calls


def test_construction_builds_nothing(paper):
    account = KbPaper("STOCK", "day", {"id": 7}, 5e5, paper._path)
    assert (account.stock_market, account.frequency, account.paper_id, account.capital_base) == \
        ("STOCK", "day", {"id": 7}, 5e5)
    assert isinstance(account.cluster_conn, DiskPersistProvider) and account.cluster_conn._path == paper._path
    assert Environment._env is None and not os.path.exists(paper._path)
    assert "portfolio" not in vars(account)
    assert KbPaper.__doc__.splitlines() == ["实时读取simulate序列化信息获取数据", "portfolio读取当前交易组合相关信息",
                                            "ps:trade_logs交易日志将考虑像回测日志一样实时落库"]
    with pytest.raises(TypeError):
        KbPaper("STOCK", "day", 7, 5e5)


def test_rebuilds_the_account_from_its_store(paper):
    paper.store("portfolio", PORTFOLIO_STATE)
    paper.store("broker", BROKER_STATE)
    account = view(paper)
    assert (account.total_asset_value, account.ending_cash, account.market_value, account.profit_and_loss) == \
        (105000.0, 40000.0, 65000.0, 5000.0)

    env = Environment._env
    portfolio = account.portfolio
    assert isinstance(portfolio, Portfolio) and env.portfolio is portfolio
    assert (env.config.base.frequency, env.config.base.market, env.config.base.accounts) == \
        ("1d", "stock", {"STOCK": 100000})
    # The paper plug-in ran through the engine's mod handler, then the broker state was restored.
    assert env.feed_gateway._is_simulate is True
    assert env.broker.matching_type is MATCHING_TYPE.NEXT_BAR_OPEN and env.broker._open_orders == ["o-1"]
    bars = env.bar_dict
    assert isinstance(bars, BarMap) and bars._data_proxy is env.feed_gateway
    assert (bars._frequency, bars.dt, env.calendar_dt) == ("1d", NOW, NOW)


def test_bar_map_takes_the_frequency_of_the_engine_config(paper, monkeypatch):
    class Service(simulate.SimulateService):
        map_frequncy = {"day": "daily-name"}

        def gen_mod_config(self, config, market, capital_base):
            assert config == {"base": {"frequency": "daily-name"}} and market == "stock"
            return super(Service, self).gen_mod_config({"base": {"frequency": "1d"}}, market, capital_base)

    monkeypatch.setattr(kbpaper, "SimulateService", Service)
    account = view(paper)
    account.portfolio
    assert Environment._env.bar_dict._frequency == "1d"


def test_built_once(paper, monkeypatch):
    made = []

    class Service(simulate.SimulateService):
        def __init__(self, *args):
            made.append(args)
            super(Service, self).__init__(*args)

    monkeypatch.setattr(kbpaper, "SimulateService", Service)
    account = view(paper)
    first = account.portfolio
    env = Environment._env
    account.positions, account.total_asset_value, account.ending_cash
    assert account.portfolio is first and Environment._env is env
    assert made == [(None, None, None, None)]


def test_position_rows(paper):
    paper.store("portfolio", PORTFOLIO_STATE)
    account = view(paper)
    rows = account.positions
    expected = [dict(futures_row("LONG", 2), position_date=STAMP), dict(futures_row("SHORT", 1), position_date=STAMP),
                dict(STOCK_ROW, position_date=STAMP)]
    assert rows == expected
    # New mappings each read: the positions' own rows stay as they were.
    rows[0]["pos_amount"] = -1
    assert account.positions == expected
    assert "position_date" not in account.portfolio.positions["IF2403"].rows[0]


def test_empty_store_gives_the_fresh_portfolio(paper, monkeypatch):
    restored = spy(monkeypatch, Portfolio, "set_state")
    configured = spy(monkeypatch, stock_mod.SimulationBroker, "set_state_conf")
    account = view(paper, capital_base=250000)
    assert (account.total_asset_value, account.ending_cash, account.profit_and_loss) == (250000, 250000, 0)
    assert account.positions == [] and restored == [] and configured == []
    assert Environment._env.portfolio is account.portfolio


def test_broker_without_state_conf(paper, monkeypatch):
    class PlainBroker(object):
        def __init__(self, env, mod_config):
            self.portfolio = Portfolio(1)

        def switcher_trade_type(self, matching_type):
            pass

        def switch_simulate_volume_limit(self, flag):
            pass

        def get_portfolio(self):
            return self.portfolio

    monkeypatch.setattr(stock_mod, "SimulationBroker", PlainBroker)
    loaded = spy(monkeypatch, DiskPersistProvider, "load")
    paper.store("portfolio", PORTFOLIO_STATE)
    paper.store("broker", BROKER_STATE)
    account = view(paper)
    assert account.ending_cash == 40000.0
    assert loaded == [("portfolio",)] and Environment._env.portfolio is None


def test_totals_follow_the_portfolio(paper):
    account = view(paper)
    account.portfolio.available_cash = 123.5
    account.portfolio.positions = {"x": Position([{"a": 1}])}
    account.portfolio.positions["x"].market_value = 10
    assert (account.ending_cash, account.market_value, account.total_asset_value) == (123.5, 10, 133.5)
    assert account.positions == [{"a": 1, "position_date": STAMP}]


@pytest.mark.parametrize("rows, expected", [
    ([[("a", 1), ("b", 2)]], [{"a": 1, "b": 2, "position_date": STAMP}]),
    ((row for row in [{"a": 1}]), [{"a": 1, "position_date": STAMP}]),
    ([None], TypeError("argument after ** must be a mapping, not NoneType")),
    ([5], TypeError),
    ([["ab", "c"]], ValueError),
])
def test_rows_that_are_not_mappings(paper, rows, expected):
    account = view(paper)
    account.portfolio.positions = {"x": Position(rows)}
    if isinstance(expected, list):
        assert account.positions == expected
        return
    with pytest.raises(type(expected) if isinstance(expected, Exception) else expected) as raised:
        account.positions
    if isinstance(expected, Exception):
        assert str(raised.value) == str(expected)


def test_build_errors_propagate_and_nothing_is_kept(paper, monkeypatch):
    account = view(paper, frequency="week")
    with pytest.raises(KeyError, match="week"):
        account.portfolio
    assert "portfolio" not in vars(account)

    def broken(self, state):
        raise ValueError("bad state")

    monkeypatch.setattr(Portfolio, "set_state", broken)
    paper.store("portfolio", PORTFOLIO_STATE)
    with pytest.raises(ValueError, match="bad state"):
        view(paper).total_asset_value


def test_finaliser_drops_the_current_environment(paper):
    account = view(paper)
    current = Environment(config=None)
    assert Environment._env is current
    del account
    gc.collect()
    assert Environment._env is None


def test_store_keeps_json_and_never_unpickles(tmp_path):
    store = DiskPersistProvider(str(tmp_path / "run"))
    assert store.load("portfolio") is None
    store.store("portfolio", {"cash": 1.5, "中文": [1, None]})
    assert store.load("portfolio") == {"cash": 1.5, "中文": [1, None]}

    planted = tmp_path / "planted"
    (tmp_path / "run" / "broker").write_bytes(pickle.dumps(MakesADirectory(str(planted))))
    with pytest.raises(ValueError):
        store.load("broker")
    assert not planted.exists()

    with pytest.raises(TypeError):
        store.store("portfolio", {"bad": object()})
    assert store.load("portfolio") == {"cash": 1.5, "中文": [1, None]}
    for key in ("../outside", "a/b", "..", "", None):
        with pytest.raises(ValueError):
            store.store(key, 1)
    assert sorted(os.listdir(tmp_path)) == ["run"]


class MakesADirectory(object):
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return os.mkdir, (self.path,)
