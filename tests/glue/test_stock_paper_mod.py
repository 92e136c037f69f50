import pytest

from ovquant.const import MATCHING_TYPE
from paper_fakes import FakeFeedGateway
from quillon.mod.stock import mod as stock_mod
from quillon.mod.stock_paper.mod import SimulateEventSource, StockPaperMod
from quillon.mod.stock_paper.stock_event_source import SimulateEventSource as PaperSource


@pytest.fixture
def paper_env(env):
    env.feed_gateway = FakeFeedGateway()
    return env


def test_start_up_overrides_the_base_settings(paper_env):
    env = paper_env
    plugin = StockPaperMod()
    assert isinstance(plugin, stock_mod.SimulationMod) and SimulateEventSource is PaperSource
    assert plugin.start_up(env, {"enabled": True}) is None
    broker = env.broker
    assert isinstance(broker, stock_mod.SimulationBroker)  # the base start-up made it
    assert env.feed_gateway._is_simulate is True
    assert type(env.event_source) is PaperSource and env.event_source.env is env
    assert broker.matching_type is MATCHING_TYPE.CURRENT_BAR_CLOSE and broker.volume_limit is True

    first = env.event_source
    plugin.start_up(env, {})
    assert env.event_source is not first and type(env.event_source) is PaperSource


def test_base_start_up_runs_first_with_the_same_arguments(paper_env, monkeypatch):
    seen = []
    base = stock_mod.SimulationMod.start_up

    def spy(self, env, mod_config):
        seen.append((env, mod_config, env.feed_gateway._is_simulate, env.event_source))
        base(self, env, mod_config)

    monkeypatch.setattr(stock_mod.SimulationMod, "start_up", spy)
    config = {"priority": 3}
    StockPaperMod().start_up(paper_env, config)
    assert seen == [(paper_env, config, False, None)] and seen[0][1] is config


def test_failing_base_start_up_stops_everything(paper_env, monkeypatch):
    def broken(self, env, mod_config):
        raise RuntimeError("base failed")

    monkeypatch.setattr(stock_mod.SimulationMod, "start_up", broken)
    with pytest.raises(RuntimeError, match="base failed"):
        StockPaperMod().start_up(paper_env, {})
    assert paper_env.feed_gateway._is_simulate is False and paper_env.event_source is None


def test_a_failing_step_stops_the_later_ones(paper_env, monkeypatch):
    def refuse(self, matching_type):
        raise ValueError("no such matching")

    monkeypatch.setattr(stock_mod.SimulationBroker, "switcher_trade_type", refuse)
    with pytest.raises(ValueError):
        StockPaperMod().start_up(paper_env, {})
    assert type(paper_env.event_source) is PaperSource and paper_env.broker.volume_limit is False
