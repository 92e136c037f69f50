"""The side, market and price-type code tables, reached through the module,
the facade class and a facade object alike."""
import enum

import pytest

from tradeapi_fixtures import broker_app, clock, desk  # noqa: F401 (fixtures)

SIDES = {"BUY": 0, "SALE": 1, "PURCHASE": 4, "REDEEM": 5, "FINANCE_BUY": 6, "STOCK_SALE": 7, "SALE_REPAY": 8,
         "BUY_REPAY": 9, "DIRECT_REPAY": 10, "STOCK_REPAY": 11, "STOCK_REPAY_TRANSFER": 14,
         "STOCK_LEFT_TRANSFER": 15, "IPO": 16}


@pytest.fixture(params=["module", "class", "object"])
def tables(request, broker_app, desk):
    """The object the three tables are read from."""
    return {"module": broker_app, "class": broker_app.TradeAPI,
            "object": broker_app.TradeAPI("8001")}[request.param]


def test_side_is_an_enumeration_on_its_mixin(broker_app):
    side = broker_app.SIDE
    assert side.__bases__ == (broker_app.SideMixin, enum.Enum)
    assert {m.name: m.value for m in side} == SIDES
    assert side.BUY is side(0) and side.IPO.value == 16
    for table in ("SIDE", "MARKET", "PRICETYPE"):
        assert getattr(broker_app.TradeAPI, table) is getattr(broker_app, table)


@pytest.mark.parametrize("code, expected", [
    (0, "BUY"), (1, "SALE"), (11, "STOCK_REPAY"), (16, "IPO"),
    (2, 2), (13, 13), ("0", "0"), ("1", "1"), (None, None), ([1], [1]),
])
def test_side_revert(tables, code, expected):
    assert tables.SIDE.revert(code) == expected


def test_side_revert_passes_other_errors(broker_app):
    class Exploding(object):
        def __hash__(self):
            raise RuntimeError("no hash")

        def __eq__(self, other):
            raise RuntimeError("no equality")

    with pytest.raises(RuntimeError):
        broker_app.SIDE.revert(Exploding())


@pytest.mark.parametrize("symbol, expected", [
    ("000001.SZ", 1), ("300750.SZ", 1), ("600000.SH", 2), ("688981.SH", 2), ("430047.BJ", 3),
    ("159915.OF", 1), ("510300.OF", 2), ("000001.OF", None), ("600000", None), ("600000.sh", None),
    (".SZ", None),
    # The host's own `re`: "$" also matches before a final line break.
    ("000001.SZ\n", 1),
])
def test_market_convert(tables, symbol, expected):
    assert tables.MARKET.convert(symbol) == expected


@pytest.mark.parametrize("code, expected", [
    ("000001", "SZ"), ("123001", "SZ"), ("300750", "SZ"), ("159915", "SZ"), ("160105", "SZ"),
    ("170001", "SZ"), ("180101", "SZ"),
    ("110001", "SH"), ("600000", "SH"), ("688981", "SH"), ("689009", "SH"), ("510300", "SH"),
    ("430047", "BJ"), ("830799", "BJ"), ("920001", "BJ"),
    ("200001", None), ("100001", None), ("131810", None), ("600000.SH", None), ("60", None), ("", None),
    # "\d" is any Unicode digit in the host's `re`; "$" also before "\n".
    ("60\uff10\uff10\uff10\uff10", "SH"), ("600000\n", "SH"),
])
def test_market_revert(tables, code, expected):
    assert tables.MARKET.revert(code) == expected


def test_market_tables_are_ordered_and_read_at_call_time(broker_app, monkeypatch):
    market = broker_app.MARKET
    assert list(market.re_convert.values()) == [1, 2, 1, 2, 3]
    assert list(market.re_revert.values()) == ["SZ", "SH", "BJ"]
    assert list(market.re_revert)[0] == r"^(00|12|30|15|16|17|18)\d+$"
    # The first pattern that matches decides.
    monkeypatch.setattr(market, "re_revert", {r"^6\d+$": "FIRST", r"^60\d+$": "SECOND"})
    assert market.revert("600000") == "FIRST"


@pytest.mark.parametrize("code, expected", [(0, "限价单"), (3, "市价单"), (1, None), ("3", None), (None, None)])
def test_price_type_revert(tables, code, expected):
    assert tables.PRICETYPE.revert(code) == expected
