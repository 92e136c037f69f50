"""Stand-in for the package's stock simulation plug-in: it gives the run a
simulated broker and event source, and the market-data facade over the
engine's data source when the environment has none."""
from ovquant.const import MATCHING_TYPE
from ovquant.interface import AbstractEventSource, AbstractMod
from ovquant.model.portfolio import Portfolio


class SimulationEventSource(AbstractEventSource):
    """Replays the run's calendar; the plug-in's default event source."""

    def __init__(self, env):
        self._env = env

    def events(self, start_date, end_date, frequency):
        return iter(())


class SimulationBroker(object):
    """Matches orders against bars; next bar's open and no volume limit unless switched."""

    def __init__(self, env, mod_config=None):
        self._env = env
        self._matching_type = MATCHING_TYPE.NEXT_BAR_OPEN
        self._volume_limit = False
        self._portfolio = None
        self._open_orders = []

    @property
    def matching_type(self):
        return self._matching_type

    @property
    def volume_limit(self):
        return self._volume_limit

    def switcher_trade_type(self, matching_type):
        if not isinstance(matching_type, MATCHING_TYPE):
            raise TypeError("not a matching type: %r" % (matching_type,))
        self._matching_type = matching_type

    def switch_simulate_volume_limit(self, flag):
        self._volume_limit = bool(flag)

    def get_portfolio(self):
        if self._portfolio is None:
            accounts = self._env.config.base.get("accounts") or {}
            self._portfolio = Portfolio(sum(accounts.values()))
        return self._portfolio

    def get_state_conf(self):
        return {"matching_type": self._matching_type.name, "volume_limit": self._volume_limit,
                "open_orders": list(self._open_orders)}

    def set_state_conf(self, state):
        self._matching_type = MATCHING_TYPE[state["matching_type"]]
        self._volume_limit = bool(state["volume_limit"])
        self._open_orders = list(state["open_orders"])


def engine_feed_gateway(env):
    """The facade over the environment's data source; a run without one reads
    the local data through the process-wide QuickFeed, which then becomes the
    environment's data source as well."""
    from quillon.mod.stock.data.feed_gateway import FeedGateway

    if env.data_source is None:
        from quillon.mod.stock.data.quick_feed import QuickFeed

        env.data_source = QuickFeed()
    return FeedGateway(env.data_source)


class SimulationMod(AbstractMod):
    # Builds the market-data facade for an environment that has none; a host
    # (or a test) may put another builder of one argument, the environment.
    feed_gateway_factory = staticmethod(engine_feed_gateway)

    def start_up(self, env, mod_config):
        if env.feed_gateway is None:
            env.feed_gateway = SimulationMod.feed_gateway_factory(env)
        env.broker = SimulationBroker(env, mod_config)
        env.set_event_source(SimulationEventSource(env))
