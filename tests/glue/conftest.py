"""An engine environment of the test's own, and the strategy log lines."""
from types import SimpleNamespace

import pytest

from ovquant.environment import Environment
from ovquant.events import EventBus
from ovquant.utils import logger as engine_logger
from quillon.mod.orvet.utils import recorder
from quillon.mod.stock.model import Instrument

BENCH = "000300.XSHG"


@pytest.fixture
def env(monkeypatch):
    monkeypatch.setattr(Environment, "_env", None)
    environment = Environment(config=SimpleNamespace(
        base=SimpleNamespace(resume_mode=False, benchmark=None, frequency="1d"),
        extra=SimpleNamespace(enable_profiler=False, profiler_functions=None)))
    environment.event_bus = EventBus()
    environment.instruments[BENCH] = Instrument(order_book_id=BENCH, type="INDX")
    return environment


@pytest.fixture
def user_lines(monkeypatch):
    """Lines the strategy log fronts write, with a run key set on both."""
    monkeypatch.setattr(engine_logger.user_normal_log, "lines", [])
    for front in (recorder.log, recorder.in_log):
        monkeypatch.setattr(front, "key", b"run-1")
    return engine_logger.user_normal_log.lines
