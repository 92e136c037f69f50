"""Fakes for the commission and baseline-account tests: an engine environment
holding a fake market-data facade, contracts, an event bus and a config, and
fills carrying the attributes the models read."""
from types import SimpleNamespace

import pytest

from ovquant.environment import Environment
from ovquant.events import EventBus
from quillon.mod.stock.model import Instrument


class FakeFeedGateway(object):
    """Market-data facade: instrument look-up and public-fund rates, recording
    each `public_fund_commission` call."""

    def __init__(self):
        self.instrument_map = {}
        self.fund_rates = {}  # order_book_id -> (buy rate, sell rate)
        self.fund_calls = []

    def instruments(self, order_book_id):
        return self.instrument_map[order_book_id]

    def public_fund_commission(self, order_book_id, buy):
        self.fund_calls.append((order_book_id, buy))
        buy_rate, sell_rate = self.fund_rates[order_book_id]
        return buy_rate if buy else sell_rate


@pytest.fixture
def env():
    previous = Environment._env
    environment = Environment(config=SimpleNamespace(base=SimpleNamespace(benchmark="000300.XSHG")))
    environment.feed_gateway = FakeFeedGateway()
    environment.event_bus = EventBus()
    environment.feed_gateway.instrument_map.update({
        "000001.XSHE": Instrument(order_book_id="000001.XSHE", type="CS"),
        "000311.OF": Instrument(order_book_id="000311.OF", type="PublicFund"),
    })
    yield environment
    Environment._env = previous


def fill(order_book_id="000001.XSHE", side=None, position_effect=None, last_price=10.0,
         last_quantity=100, close_today_amount=0):
    return SimpleNamespace(order_book_id=order_book_id, side=side, position_effect=position_effect,
                           last_price=last_price, last_quantity=last_quantity,
                           close_today_amount=close_today_amount)


def futures_contract(account_type, open_fee=2.5, close_fee=3, close_today_fee=6, multiplier=10):
    return Instrument(order_book_id="IF1801", type="futures", futures_variety_code="IF",
                      underlying_symbol="IF", contract_multiplier=multiplier, account_type=account_type,
                      open_position_fee=open_fee, close_position_fee=close_fee,
                      close_today_position_fee=close_today_fee)
