"""Today's adjustment factor (one table query a day for all stocks) and the
ex-rights previous close from today's corporate action."""
import datetime
import sys

import pandas as pd
import pytest

from patching_fakes import cash_dividend, factor_frame

QUERY = "select symbol, factor from last_stock_factor where trade_date = '{}';"


def test_cache_is_a_ttl_cache_of_the_stated_size_and_lifetime(gateway):
    from cachetools import TTLCache

    cache = gateway.real_factor_cache
    assert type(cache) is TTLCache and (cache.maxsize, cache.ttl) == (10240, 72000)
    assert not hasattr(cache, "date")


def test_first_call_of_the_day_loads_all_factors_once(gateway, clock, table_store):
    assert gateway._real_factor("600000.XSHG") == 1.25
    assert table_store.queries == [QUERY.format("2019-08-21")]
    assert (table_store.entered, table_store.exited) == (1, 1)
    assert gateway.real_factor_cache.date == "2019-08-21"
    assert dict(gateway.real_factor_cache) == {"600000.XSHG-2019-08-21": 1.25, "000001.XSHE-2019-08-21": 3.5}
    # later calls that day, for any symbol, are look-ups
    clock.current = datetime.datetime(2019, 8, 21, 23, 59)
    assert [gateway._real_factor(s) for s in ("000001.XSHE", "600000.XSHG", "300750.XSHE")] == [3.5, 1.25, None]
    assert type(gateway._real_factor("000001.XSHE")) is float
    assert len(table_store.queries) == 1


def test_the_first_call_after_midnight_reads_the_new_day(gateway, clock, table_store):
    table_store.answers = [factor_frame(("600000.XSHG", 1.25)), factor_frame(("600000.XSHG", 1.3))]
    assert gateway._real_factor("600000.XSHG") == 1.25
    clock.current = datetime.datetime(2019, 8, 22, 0, 0, 1)
    assert gateway._real_factor("600000.XSHG") == 1.3
    assert table_store.queries == [QUERY.format("2019-08-21"), QUERY.format("2019-08-22")]
    assert gateway.real_factor_cache.date == "2019-08-22"


def test_an_empty_day_is_asked_again_at_the_next_call(gateway, clock, table_store):
    table_store.answers = [factor_frame(), factor_frame(("600000.XSHG", 1.25))]
    assert gateway._real_factor("600000.XSHG") is None
    assert not hasattr(gateway.real_factor_cache, "date")
    assert gateway._real_factor("600000.XSHG") == 1.25
    assert len(table_store.queries) == 2


@pytest.mark.parametrize("failure", [
    OSError("table store unreachable"),
    pd.DataFrame({"code": ["600000.XSHG"], "factor": [1.25]}),  # no "symbol" column
])
def test_a_failed_load_is_not_repeated_that_day(gateway, clock, table_store, failure):
    table_store.answers = [failure, factor_frame(("600000.XSHG", 1.25))]
    assert gateway._real_factor("600000.XSHG") is None
    assert gateway._real_factor("600000.XSHG") is None
    assert len(table_store.queries) == 1 and table_store.exited == 1
    assert gateway.real_factor_cache.date == "2019-08-21"
    clock.current = datetime.datetime(2019, 8, 22, 9, 0)
    assert gateway._real_factor("600000.XSHG") == 1.25


def test_a_store_that_cannot_be_entered_counts_as_a_failed_load(gateway, clock, monkeypatch):
    class Unreachable(object):
        def __enter__(self):
            raise ConnectionError("refused")

        def __exit__(self, *exc):
            raise AssertionError("never entered")

    monkeypatch.setattr(gateway, "ExtraHDFStore", Unreachable)
    assert gateway._real_factor("600000.XSHG") is None
    assert gateway.real_factor_cache.date == "2019-08-21"


@pytest.mark.parametrize("frame, expected", [
    (factor_frame(("600000.XSHG", 0.0)), 0.0),
    (factor_frame(("600000.XSHG", None)), None),
    (pd.DataFrame({"symbol": ["600000.XSHG"]}), None),  # no factor column
    (pd.DataFrame({"symbol": ["600000.XSHG"], "factor": ["1.125"]}), 1.125),  # as float() reads it
    (pd.DataFrame({"symbol": ["600000.XSHG"], "factor": ["n/a"]}), None),
])
def test_stored_values_and_their_conversion(gateway, clock, table_store, frame, expected):
    table_store.answers = [frame]
    assert gateway._real_factor("600000.XSHG") == expected


def test_entries_expire_after_72000_seconds_without_a_reload(gateway, clock, table_store, monkeypatch):
    from cachetools import TTLCache

    now = [0.0]
    monkeypatch.setattr(gateway, "real_factor_cache", TTLCache(maxsize=10240, ttl=72000, timer=lambda: now[0]))
    assert gateway._real_factor("600000.XSHG") == 1.25
    now[0] = 71999.0
    assert gateway._real_factor("600000.XSHG") == 1.25
    now[0] = 72000.0
    assert gateway._real_factor("600000.XSHG") is None
    assert len(table_store.queries) == 1


def test_the_table_store_stand_in_answers_the_query(gateway, clock, tmp_path, monkeypatch):
    import sqlite3

    from quillon.mod.orvet.data import extra_hdf_store

    path = tmp_path / "extra.sqlite3"
    with sqlite3.connect(str(path)) as db:
        db.execute("create table last_stock_factor (symbol text, factor real, trade_date text)")
        db.executemany("insert into last_stock_factor values (?, ?, ?)",
                       [("600000.XSHG", 1.25, "2019-08-20"), ("600000.XSHG", 1.5, "2019-08-21"),
                        ("000001.XSHE", 3.5, "2019-08-21")])
    db.close()
    monkeypatch.setattr(extra_hdf_store, "DATABASE", str(path))
    assert gateway.ExtraHDFStore is extra_hdf_store.ExtraHDFStore
    assert [gateway._real_factor(s) for s in ("600000.XSHG", "000001.XSHE")] == [1.5, 3.5]
    monkeypatch.setattr(extra_hdf_store, "DATABASE", str(tmp_path / "missing.sqlite3"))
    clock.current = datetime.datetime(2019, 8, 22, 9, 0)
    assert gateway._real_factor("600000.XSHG") is None
    assert not (tmp_path / "missing.sqlite3").exists()


# ------------------------------------------------------------------ previous close

def action(amount=0.0, dividend_ratio=0.0, split_ratio=1.0, allotment_price=0.0, allotment_num=0.0,
           consideration_cash=0.0, consideration_num=0.0, share_split_num=1.0):
    return (pd.Timestamp("2019-08-21").value, amount, dividend_ratio, split_ratio, allotment_price,
            allotment_num, consideration_cash, consideration_num, share_split_num)


def test_no_corporate_action_gives_the_identity(gateway, clock, dividends):
    clock.current = datetime.datetime(2019, 8, 21, 14, 55, 30)
    pre_field = gateway._real_pre_field("600000.XSHG")
    midnight = pd.Timestamp("2019-08-21").value
    assert dividends.calls == [("600000.XSHG", midnight, midnight)]
    assert all(type(key) is int for key in dividends.calls[0][1:])
    marker = object()
    assert pre_field(10.0) == 10.0 and pre_field(marker) is marker


@pytest.mark.parametrize("row, close, expected", [
    (cash_dividend(0.5), 10.0, 9.5),
    (action(dividend_ratio=0.5), 10.0, 6.67),  # 5 bonus shares for 10
    (action(split_ratio=0.5), 10.0, 5.0),  # one share becomes two
    (action(allotment_price=5.0, allotment_num=0.3), 10.0, 8.85),
    (action(consideration_cash=1.0, consideration_num=0.1), 12.0, 10.0),
    (action(share_split_num=2.0), 10.0, 5.0),
    (action(amount=0.125), 10.0, 9.88),  # 987.5 goes to the even 988
    (action(amount=0.375), 10.0, 9.62),  # 962.5 goes to the even 962
    (action(0.2, 0.3, 1.25, 4.0, 0.1, 0.05, 0.02, 1.0), 15.37,
     round((15.37 - 0.2 + 4.0 * 0.1 - 0.05) / (0.3 + 1 / 1.25 + 0.1 + 0.02) / 1.0 * 100) / 100),
])
def test_ex_rights_previous_close(gateway, clock, dividends, row, close, expected):
    dividends.actions["600000.XSHG"] = [row, action(amount=9.0)]  # only the first counts
    assert gateway._real_pre_field("600000.XSHG")(close) == expected


@pytest.mark.parametrize("row, close, error", [
    (action(split_ratio=0.0), 10.0, ZeroDivisionError),
    (action(share_split_num=0.0), 10.0, ZeroDivisionError),
    (action(dividend_ratio=-1.0), 10.0, ZeroDivisionError),  # the share count sums to zero
    (cash_dividend(0.5), None, TypeError),
    (action(amount=float("nan")), 10.0, ValueError),
])
def test_previous_close_arithmetic_failures_raise(gateway, clock, dividends, row, close, error):
    dividends.actions["600000.XSHG"] = [row]
    pre_field = gateway._real_pre_field("600000.XSHG")
    with pytest.raises(error):
        pre_field(close)


def test_previous_close_lookup_failures(gateway, clock, dividends, monkeypatch):
    dividends.actions["600000.XSHG"] = [action()[:8]]
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 9, got 8\)"):
        gateway._real_pre_field("600000.XSHG")
    dividends.actions["600000.XSHG"] = [action() + (0,)]
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 9\)"):
        gateway._real_pre_field("600000.XSHG")
    monkeypatch.setitem(sys.modules, "quillon.mod.stock.data.quick_feed", None)
    with pytest.raises(ImportError):
        gateway._real_pre_field("600000.XSHG")


def test_loading_the_module_does_not_load_the_data_source(run_python):
    proc = run_python("import sys\n"
                      "import quillon.mod.stock.data.live_gateway\n"
                      "print('quillon.mod.stock.data.quick_feed' in sys.modules)")
    assert proc.stdout.strip() == "False"
