from ovquant import const as engine_const
from quillon.mod.stock.utils import const


def test_field_lists():
    assert len(const.FUTURES_DAILY_FIELDS) == 31
    assert const.FUTURES_DAILY_FIELDS[0] == "trade_date" and const.FUTURES_DAILY_FIELDS[-1] == "d3_sell_margin"
    assert len(const.FUTURES_MINUTE_FIELDS) == 11 and const.FUTURES_MINUTE_FIELDS[-1] == "open_interest"
    assert const.OPTION_DAILY_FIELDS[0] == "date" and len(const.OPTION_DAILY_FIELDS) == 16
    assert const.FUND_DAILY_FIELDS == const.STOCK_DAILY_FIELDS[:-1] and len(const.FUND_DAILY_FIELDS) == 16
    assert len(const.STOCK_TICK_FIELDS) == 12 and len(const.OPTION_MINUTE_FIELDS) == 12
    assert const.FUTURES_INDEX_SYMBOL == []
    assert const.CLOSE_TODAY_CODE.count("IC") == 2 and const.CLOSE_TODAY_CODE.count("IH") == 2
    assert len(const.CLOSE_TODAY_CODE) == 8


def test_equal_lists_are_distinct_objects():
    pairs = [("REPO_DAILY_FIELDS", "REPO_MINUTE_FIELDS"), ("STOCK_MINUTE_FIELDS", "FUND_MINUTE_FIELDS"),
             ("STOCK_TICK_FIELDS", "FUND_TICK_FIELDS")]
    for a, b in pairs:
        la, lb = getattr(const, a), getattr(const, b)
        assert la == lb and la is not lb


def test_position_effect():
    pe = const.POSITION_EFFECT
    assert [m.name for m in pe] == ["OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"]
    assert all(m.value == m.name for m in pe)
    assert issubclass(pe, const.CustomEnum) and const.CustomEnum is engine_const.CustomEnum
    for m in pe:
        engine_member = engine_const.POSITION_EFFECT[m.name]
        assert m == engine_member and engine_member == m and hash(m) == hash(engine_member)
    assert pe.OPEN != engine_const.POSITION_EFFECT.CLOSE
    assert pe.OPEN != engine_const.SIDE.BUY
