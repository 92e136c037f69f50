import pytest

from quillon.mod.orvet.modules.kbcelery_utils import portfolio_tools
from quillon.mod.orvet.modules.kbcelery_utils.PortfolioMeasureOV import PortfolioMeasureSTOCK


def test_table():
    assert list(portfolio_tools.Market_Portfolio_Measure.items()) == [
        (None, PortfolioMeasureSTOCK), ("STOCK", PortfolioMeasureSTOCK), ("FUTURES", PortfolioMeasureSTOCK),
        ("STKFUS", PortfolioMeasureSTOCK)]


@pytest.mark.parametrize("args", [(), (None,), ("STOCK",), ("FUTURES",), ("STKFUS",)])
def test_a_new_measure_per_call(args):
    first = portfolio_tools.get_portfolio_measure(*args)
    second = portfolio_tools.get_portfolio_measure(*args)
    assert type(first) is PortfolioMeasureSTOCK and second is not first
    assert type(portfolio_tools.get_portfolio_measure(market=args[0] if args else "STOCK")) is PortfolioMeasureSTOCK


@pytest.mark.parametrize("market, error", [("stock", KeyError), ("A", KeyError), ("FUND", KeyError),
                                           (["STOCK"], TypeError)])
def test_unknown_market_codes(market, error):
    with pytest.raises(error) as raised:
        portfolio_tools.get_portfolio_measure(market)
    if error is KeyError:
        assert raised.value.args == (market,)


def test_the_table_is_read_at_each_call(monkeypatch):
    made = []
    monkeypatch.setitem(portfolio_tools.Market_Portfolio_Measure, "METAL", lambda: made.append(1) or "measure")
    assert portfolio_tools.get_portfolio_measure("METAL") == "measure" and made == [1]

    def broken():
        raise RuntimeError("measure failed")

    monkeypatch.setitem(portfolio_tools.Market_Portfolio_Measure, "METAL", broken)
    with pytest.raises(RuntimeError, match="measure failed"):
        portfolio_tools.get_portfolio_measure("METAL")
