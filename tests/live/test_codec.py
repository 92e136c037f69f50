"""Time codes, quote codes and the module's field tables."""
import pandas as pd
import pytest


@pytest.mark.parametrize("text, code", [
    ("20190821093000", 125348446),
    ("20190821093059", 125348446),  # seconds are dropped, not rounded
    ("20190821150000", 125348800),
    ("20190821000000", 125347840),
    ("20190821235900", 125349371),
    ("19000101000000", 1 << 16 | 1 << 11),
    ("21551231235900", 255 << 20 | 12 << 16 | 31 << 11 | 23 << 6 | 59),
])
def test_packed_code_both_ways(live_feed, text, code):
    assert live_feed._convert_dt(text) == code
    assert live_feed._convert_dt(text, binary=1) == code  # text is always encoded
    assert live_feed._convert_dt(code, 1) == pd.Timestamp(text[:12] + "00")


@pytest.mark.parametrize("text", ["18991231235900", "21560101000000"])
def test_packed_code_refuses_years_it_cannot_hold(live_feed, text):
    with pytest.raises(ValueError, match="1900-2155"):
        live_feed._convert_dt(text)


@pytest.mark.parametrize("code, expected", [
    (2908210930, "2019-08-21 09:30"),
    (508210930, "1995-08-21 09:30"),
    (8210930 + 10 ** 8 * 30, "2020-08-21 09:30"),
    (30 * 10 ** 8 + 2291530, "2020-02-29 15:30"),
])
def test_decimal_code_decodes(live_feed, code, expected):
    result = live_feed._convert_dt(code)
    assert isinstance(result, pd.Timestamp) and result == pd.Timestamp(expected)


@pytest.mark.parametrize("call", [
    lambda lf: lf._convert_dt(8210930),           # no year digits
    lambda lf: lf._convert_dt(2913210930),        # month 13
    lambda lf: lf._convert_dt(2902300930),        # 30 February
    lambda lf: lf._convert_dt(2908212430),        # hour 24
    lambda lf: lf._convert_dt(-2908210930),
    lambda lf: lf._convert_dt(0, 1),              # month 0
    lambda lf: lf._convert_dt(1 << 28, 1),        # wider than the code
    lambda lf: lf._convert_dt(125348446 | 60, 1),  # minute 60
    lambda lf: lf._convert_dt("2019-13-01 00:00"),
    lambda lf: lf._convert_dt("not a time"),
])
def test_invalid_codes_raise_value_error(live_feed, call):
    with pytest.raises(ValueError):
        call(live_feed)


def test_codes_must_be_integers(live_feed):
    with pytest.raises(TypeError):
        live_feed._convert_dt(125348446.0, 1)
    with pytest.raises(TypeError):
        live_feed._convert_dt(b"20190821093000")


def test_quote_code(live_feed, instrument):
    full = instrument("IF1909.CCFX", "UGFF", "IF1909")
    assert live_feed.trans_orvet_code(full, True) == "UGFF(IF1909)"
    assert live_feed.trans_orvet_code(full) == "IF1909"
    bare = instrument("600000.XSHG.extra")
    assert live_feed.trans_orvet_code(bare, True) == "600000"
    assert live_feed.trans_orvet_code(bare) == "600000"

    class Broken(object):
        order_book_id = "510050.XSHG"

        @property
        def market_hq(self):
            raise RuntimeError("no quote market")

    assert live_feed.trans_orvet_code(Broken(), with_market=True) == "510050"
    with pytest.raises(AttributeError):
        live_feed.trans_orvet_code(object(), True)


def test_field_tables(live_feed):
    lf = live_feed
    assert lf.FIXED_YEAR == 1900 and lf.FIXED_YEAR_OLD == 1990
    assert lf.FIELD_IDS["deal_cnt"] == lf.FIELD_IDS["volume_num"] == "18"
    pairs = [("STOCK_FIELDS_REMOTE", "STOCK_FIELDS_REMOTE_ID", "5,1,7,8,9,11,13,19"),
             ("FUTURE_FIELDS_REMOTE", "FUTURE_FIELDS_ID", "1,7,8,9,11,13,19,14,15,18,65"),
             ("FUTURE_DAILY_REMOTE", "FUTURE_DAILY_REMOTE_ID", "1,7,8,9,11,13,19,65,72,54"),
             ("OPTION_FIELDS_REMOTE", "OPTION_FIELDS_REMOTE_ID", "1,7,8,9,11,13,18,19,72")]
    for names, ids, text in pairs:
        names, ids = getattr(lf, names), getattr(lf, ids)
        assert ",".join(ids) == text
        assert ids == [lf.FIELD_IDS[n] for n in names]
    assert lf.OPTION_FIELDS_REMOTE[6] == "volume_num" and lf.FUTURE_FIELDS_REMOTE[9] == "deal_cnt"


@pytest.mark.parametrize("when, future, stock", [
    # a Wednesday
    ("2019-08-21 08:59", False, False),
    ("2019-08-21 09:00", True, False),
    ("2019-08-21 09:29", True, False),
    ("2019-08-21 09:30", True, True),
    ("2019-08-21 10:59", True, True),
    ("2019-08-21 11:30:59", True, True),
    ("2019-08-21 11:31", False, False),
    ("2019-08-21 12:59", False, False),
    ("2019-08-21 13:00", True, True),
    ("2019-08-21 15:30", True, True),
    ("2019-08-21 15:31", False, False),
    ("2019-08-21 20:59", False, False),
    ("2019-08-21 21:00", True, False),
    ("2019-08-21 23:59", True, False),
    ("2019-08-21 00:00", False, False),
    # Saturday counts as a trading day
    ("2019-08-24 21:30", True, False),
    ("2019-08-24 10:15", True, True),
    ("2019-08-24 13:30", True, True),
    # Sunday keeps only the minute windows
    ("2019-08-25 21:30", False, False),
    ("2019-08-25 09:45", False, True),
    ("2019-08-25 10:15", False, False),
    ("2019-08-25 11:15", True, True),
    ("2019-08-25 13:30", False, False),
    ("2019-08-25 15:00", True, True),
    ("2019-08-25 15:10", True, True),
])
def test_trading_hours(live_feed, when, future, stock):
    now = pd.Timestamp(when)
    assert live_feed.is_valid_future_date(now) is future
    assert live_feed.is_valid_stock_date(now.to_pydatetime()) is stock


def test_trading_hours_need_a_time(live_feed):
    with pytest.raises(AttributeError):
        live_feed.is_valid_stock_date(pd.Timestamp("2019-08-21").date())
