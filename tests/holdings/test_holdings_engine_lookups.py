"""Both holdings ask the engine environment anew on every read: whatever
replaces its class method, the class on the holding's module, or the class
method itself, is what the next read uses."""
import types

import pytest

from futures_fixtures import OBID, make_env
from ovquant.environment import Environment
from quillon.mod.stock.model import Instrument
from quillon.mod.stock.position_model import futures_holding, options_holding


class OtherEnvironment(object):
    """Another engine, with the same contract at another multiplier."""

    @classmethod
    def get_instance(cls):
        return types.SimpleNamespace(get_instrument=lambda order_book_id: Instrument(
            order_book_id=order_book_id, type="futures", contract_multiplier=20))


def replace(how, module, monkeypatch):
    other = OtherEnvironment.get_instance()
    if how == "class method replaced":
        monkeypatch.setattr(Environment, "get_instance", classmethod(lambda cls: other))
    elif how == "static method in its place":
        monkeypatch.setattr(Environment, "get_instance", staticmethod(lambda: other))
    elif how == "class replaced on the module":
        monkeypatch.setattr(module, "Environment", OtherEnvironment)
    elif how == "a subclass's own method":
        monkeypatch.setattr(module, "Environment", type("Sub", (Environment,), {
            "get_instance": classmethod(lambda cls: other)}))


@pytest.mark.parametrize("module, holding_class", [
    (futures_holding, futures_holding.FuturesHolding),
    (options_holding, options_holding.OptionsHolding),
])
@pytest.mark.parametrize("how", ["class method replaced", "static method in its place",
                                 "class replaced on the module", "a subclass's own method"])
def test_environment_is_asked_anew_on_every_read(monkeypatch, module, holding_class, how):
    make_env(multiplier=10)
    try:
        holding = holding_class(OBID)
        assert holding.contract_multiplier == 10
        replace(how, module, monkeypatch)
        assert holding.contract_multiplier == 20
        monkeypatch.undo()
        assert holding.contract_multiplier == 10
    finally:
        Environment._env = None
