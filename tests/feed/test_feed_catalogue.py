"""The instrument catalogue: rough symbol types, the cached instrument
mappings and frame, code completion, listings by date, futures varieties and
the field converters; the instrument file read through its allow-list."""
import datetime
import os
import pickle

import pandas as pd
import pytest

from feed_fixtures import FUND, FUTURE, INDEX, OPTION, REPO, STOCK, instrument_rows


def types():
    from quillon.mod.stock.model import INSTRUMENT_TYPE as T

    return T


@pytest.mark.parametrize("order_book_id, type_name, rough", [
    ("000001.XSHE", "CS", "stock"),
    ("510050.XSHG", "ETF", "fund"),
    ("IF2001", "FUTURES", "futures"),
    ("T2003", "BOND_FUTURES", "futures"),
    ("10002000.XSHG", "OPTION", "option"),
    ("500001", "FUTURES", "futures"),  # the account type comes before the fund prefix
    ("500002", "OPTION", "option"),
    ("150001", "REPO", "fund"),  # the fund prefix comes before the repo type
    ("160001", "CS", "fund"),
    ("180001", "LOF", "fund"),
    ("131810.XSHE", "REPO", "repo"),
    ("131811.XSHE", "CS", "stock"),
    ("000001.XSHG", "INDX", "stock"),
])
def test_rough_symbol_type(root, qf, order_book_id, type_name, rough):
    root.calendar()
    root.instruments([dict(order_book_id=order_book_id, type=getattr(types(), type_name).value)])
    assert qf.QuickFeed().get_symbol_type_rough(order_book_id) == rough


def test_unknown_id_has_no_rough_type(feed):
    with pytest.raises(AttributeError):
        feed.get_symbol_type_rough("999999.XSHE")


def test_instrument_mappings_and_refresh(root, qf, monkeypatch):
    from quillon.mod.orvet.utils import wrap_utils

    rows = instrument_rows()
    rows.append(dict(rows[0], symbol="later"))  # the same id again: the later one wins
    root.calendar()
    root.instruments(rows)
    now = [1000.0]
    monkeypatch.setattr(wrap_utils, "_clock", lambda: now[0])
    feed = qf.QuickFeed()
    assert list(feed.instrument_dict) == [STOCK, FUND, FUTURE, OPTION, REPO, INDEX]
    assert feed.instrument_dict[STOCK].symbol == "later"
    assert feed.get_all_instruments() is feed._instruments.get_all_instruments()
    df = feed.instruments_df
    assert list(df["order_book_id"]) == [r["order_book_id"] for r in rows] and "futures_variety_code" in df
    held = feed._frequncy_bars["stock_d"]._instruments  # what the stores were given

    root.instruments(rows[:2])  # the file changes on disk
    now[0] += 28799
    assert len(feed.instrument_dict) == 6 and len(held) == 6
    now[0] += 1
    assert list(feed.instrument_dict) == [STOCK, FUND] and list(held) == [STOCK, FUND]
    assert held.get(FUTURE) is None and feed._instruments_dict is held
    assert len(feed.instruments_df) == 7  # kept for the life of the object
    with pytest.raises(AttributeError):  # its type is gone with it
        feed.get_symbol_type_rough(FUTURE)


@pytest.mark.parametrize("code, ty, order, want", [
    ("000001", None, [STOCK, INDEX], STOCK),
    ("000001", "INDX", [STOCK, INDEX], INDEX),
    ("000001", None, [INDEX, STOCK], STOCK),
    ("000001.SZ", None, [STOCK, INDEX], STOCK),
    ("510050", None, [STOCK, FUND], FUND),
    ("IF2001", None, [FUTURE], "IF2001"),  # FUTURE type rows are skipped only by name "FUTURE"
    ("999", None, [STOCK], "999"),  # nothing contains the key: unchanged
    ("ab12cd34", None, [STOCK], "ab12cd34"),
    ("00", None, [FUND, STOCK], FUND),  # several match: the first in frame order
])
def test_normalize_instryment(root, qf, code, ty, order, want):
    by_id = {r["order_book_id"]: r for r in instrument_rows()}
    root.calendar()
    root.instruments([by_id[i] for i in order])
    assert qf.QuickFeed().normalize_instryment(code, ty) == want


def test_normalize_search_key(root, qf):
    root.calendar()
    root.instruments([dict(order_book_id="xab12", type="CS"), dict(order_book_id="a,b7.X", type="CS")])
    feed = qf.QuickFeed()
    assert feed.normalize_instryment("ab12cd34") == "xab12"  # searched with "ab12"
    assert feed.normalize_instryment("a,b7") == "a,b7.X"  # the comma belongs to the key
    with pytest.raises(AttributeError):  # no digit: no key
        feed.normalize_instryment("abc")


# Keys as the pattern finds them: the run of letters and commas before the
# first digit, then its digits; digits of other scripts count as digits.
SEARCHED = ["ab12cd34", "a,b7", "--x9", "IF2001.XSHE", "12ab", "x y1", "AB\u0663\u0664z", "a\ud8009",
            "\u00e9a12", "A" * 20000 + "7", "1", "a_b2", ",,3,4"]


def test_normalize_finds_what_the_pattern_finds(root, qf):
    import re

    root.calendar()
    ids = ["ab12.A", "b7.B", "x9.C", "IF2001.D", "12.E", "y1.F", "AB\u0663\u0664.G", "9.H", "a12.I", "A7.J",
           "a,b7.K", "3.L", "b2.M"]
    root.instruments([dict(order_book_id=i, type="CS") for i in ids])
    feed = qf.QuickFeed()
    for code in SEARCHED:
        found = re.search(r"[a-z,A-Z]*\d+", code)
        if found is None:
            with pytest.raises(AttributeError):
                feed.normalize_instryment(code)
            continue
        want = next((i for i in ids if found.group() in i), code)
        assert feed.normalize_instryment(code) == want, code[:20]


def test_date_instryments_bounds_inclusive(feed):
    on = lambda day: list(feed.date_instryments(pd.Timestamp(day))["order_book_id"])
    assert on("2020-01-03") == [STOCK, FUND, FUTURE, OPTION, REPO, INDEX]  # FUND listed that day
    assert on("2020-01-06") == [STOCK, FUND, FUTURE, OPTION, REPO, INDEX]  # FUTURE de-listed that day
    assert on("2020-01-07") == [STOCK, FUND, OPTION, REPO, INDEX]
    assert on("2019-12-01") == [STOCK, FUTURE, REPO, INDEX]


def test_get_futures_info(root, qf):
    rows = instrument_rows()
    rows.insert(0, dict(order_book_id="IF2002", type=types().FUTURES.value, futures_variety_code="IF",
                        futures_variety_name="first", transaction_fee=1, margin=2, contract_multiplier=3,
                        exchange="X", min_price_change=4))
    rows.append(dict(order_book_id="IC2001", type=types().FUTURES.value, futures_variety_code="IC"))
    root.calendar()
    root.instruments(rows)
    feed = qf.QuickFeed()
    want = {"symbol": "IF", "name": "first", "commission": 1, "margin_rate": 2, "contract_multiplier": 3,
            "exchange": "X", "unit": 4}
    for symbol_date in (None, "2020-01-02"):
        info = feed.get_futures_info("IF", symbol_date)
        assert info == want and list(info) == list(want)
    assert feed.get_futures_info("RB", None) is None
    with pytest.raises(AttributeError):  # a match without the other attributes
        feed.get_futures_info("IC", None)


def test_futures_info_reports_a_failing_variety_read(feed, monkeypatch):
    class Broken(object):
        @property
        def futures_variety_code(self):
            raise ValueError("unreadable")

    # Only a missing attribute counts as no match; any other failure is the caller's.
    monkeypatch.setattr(feed, "get_all_instruments", lambda: [object(), Broken()], raising=False)
    with pytest.raises(ValueError, match="unreadable"):
        feed.get_futures_info("IF", None)


def test_de_list_date(feed):
    never = pd.Timestamp("2200-01-01 00:00:00")
    assert feed._get_de_list_date(never) is never
    assert feed._get_de_list_date(pd.Timestamp("2020-01-06")) == pd.Timestamp("2020-01-03")
    assert feed._get_de_list_date(pd.Timestamp("2020-01-02")) is None


def test_convert_int_and_percentage(feed):
    target = {"a": "12", "b": "x", "c": "1.5", "d": 7.9}
    got = feed._convert_int(target, {"a": 0, "b": -1, "c": -2, "d": 0})
    assert got is target and target == {"a": 12, "b": -1, "c": -2, "d": 7}
    target = {"p": "12.5", "q": "--", "r": 3}
    assert feed._convert_percentage(target, {"p": (0.0, 100), "q": (0.0, 100), "r": (0, 2)}) == {
        "p": 0.125, "q": 0.0, "r": 1.5}
    # Other errors propagate, with the fields before them converted.
    target = {"a": "1", "b": None}
    with pytest.raises(TypeError):
        feed._convert_int(target, {"a": 0, "b": 0})
    assert target == {"a": 1, "b": None}
    for mapping, error in [({"z": (0, 1)}, KeyError), ({"p": (0, 0)}, ZeroDivisionError), ({"p": (0,)}, IndexError)]:
        with pytest.raises(error):
            feed._convert_percentage({"p": "1"}, mapping)


# ---------------------------------------------------------------- instrument file

class Evil(object):
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (os.mkdir, (self.path,))


def test_instrument_file_refuses_other_globals(root, qf, tmp_path):
    from quillon.mod.orvet.data.instrument_store import InstrumentStore
    from quillon.mod.stock.model import Instrument

    marker = str(tmp_path / "ran")
    root.calendar()
    for payload in [[Evil(marker)], [dict(order_book_id=STOCK, type="CS", when=Evil(marker))]]:
        root.instruments(raw=pickle.dumps(payload, protocol=2))
        with pytest.raises(pickle.UnpicklingError, match="refused"):
            InstrumentStore(str(root.info / "instruments.pk"), "stock", Instrument)
        with pytest.raises(pickle.UnpicklingError):
            qf.QuickFeed()
    assert not os.path.exists(marker)


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_instrument_file_allowed_values(root, qf, protocol):
    import numpy as np
    from collections import OrderedDict
    from quillon.mod.stock.model import Instrument

    stored = Instrument(order_book_id=FUTURE, type="Future", contract_multiplier=np.int64(300))
    del stored.enum_type
    values = dict(order_book_id=STOCK, type="CS", listed_date=pd.Timestamp("2019-01-02"), missing=pd.NaT,
                  day=datetime.date(2020, 1, 2), at=datetime.datetime(2020, 1, 2, 9, 30), gap=pd.Timedelta(1),
                  tags={"a", "b"}, order=OrderedDict(x=1), margin=np.float64(0.5), big=2**70, text="平安")
    root.calendar()
    root.instruments(raw=pickle.dumps({"x": values, "y": stored}, protocol=protocol))
    feed = qf.QuickFeed()
    got = feed.get_all_instruments()
    assert [type(i) for i in got] == [Instrument, Instrument]
    first = vars(got[0])
    assert {k: first[k] for k in values} == values and vars(got[1]) == vars(stored)
