"""A running engine environment for the order and trade records: fixed engine
times, a market-data facade with one instrument per kind and a broker with
margin rates."""
import datetime

import pytest

from ovquant.environment import Environment
from ovquant.utils.logger import user_system_log
from quillon.mod.stock.model import Instrument

# Night session: the calendar day differs from the trading day.
CALENDAR_DT = datetime.datetime(2024, 1, 2, 21, 30)
TRADING_DT = datetime.datetime(2024, 1, 3, 9, 0)

INSTRUMENTS = {
    "000001.XSHE": Instrument(order_book_id="000001.XSHE", type="CS", contract_multiplier=1),
    "510050.XSHG": Instrument(order_book_id="510050.XSHG", type="ETF", contract_multiplier=1),
    "IF2401": Instrument(order_book_id="IF2401", type="futures", contract_multiplier=300),
    "10005000": Instrument(order_book_id="10005000", type="option", contract_multiplier=10000),
}
MARGIN_RATES = {"long": 0.1, "short": 0.12}


class FakeFeedGateway(object):
    def __init__(self, instruments):
        self._instruments = instruments

    def instruments(self, order_book_id):
        return self._instruments[order_book_id]


class FakeBroker(object):
    def __init__(self, rates):
        self.rates = rates
        self.margin_calls = []

    def get_margin_rate(self, order_book_id, side):
        self.margin_calls.append((order_book_id, side))
        return self.rates[side]


@pytest.fixture
def engine():
    env = Environment()
    env.calendar_dt = CALENDAR_DT
    env.trading_dt = TRADING_DT
    env.feed_gateway = FakeFeedGateway(INSTRUMENTS)
    env.broker = FakeBroker(MARGIN_RATES)
    del user_system_log.lines[:]
    yield env
    Environment._env = None


@pytest.fixture
def user_warnings():
    """The user-facing warnings written during the test."""
    del user_system_log.lines[:]
    return user_system_log.lines
