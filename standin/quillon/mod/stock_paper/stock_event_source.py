"""Stand-in for the paper-trading event source: the run follows the wall clock."""
from ovquant.interface import AbstractEventSource


class SimulateEventSource(AbstractEventSource):
    def __init__(self, env):
        self._env = env

    @property
    def env(self):
        return self._env

    def events(self, start_date, end_date, frequency):
        return iter(())
