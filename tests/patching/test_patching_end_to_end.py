"""One patch of each kind through the real request objects, the fake quotation
relay of the fake platform service on 127.0.0.1, the table-store stand-in over
a small SQLite file and a fake data source."""
import sqlite3

import numpy as np
import pandas as pd
import pytest

from fakes.quote_relay import serving
from patching_fakes import cash_dividend
from quillon.mod.stock.model import Instrument

DAY = pd.Timestamp("2019-08-20").value


def key(text):
    return pd.Timestamp(text).value


@pytest.fixture
def relay(gateway, system_log, tmp_path, monkeypatch):
    from quillon.mod.stock.data import live_feed

    monkeypatch.setattr(live_feed, "system_log", system_log)
    with serving(live_feed, tmp_path, monkeypatch) as relay:
        yield relay


@pytest.fixture
def factor_table(tmp_path, monkeypatch):
    from quillon.mod.orvet.data import extra_hdf_store

    path = tmp_path / "extra.sqlite3"
    db = sqlite3.connect(str(path))
    with db:
        db.execute("create table last_stock_factor (symbol text, factor real, trade_date text)")
        db.executemany("insert into last_stock_factor values (?, ?, ?)",
                       [("600000.XSHG", 1.2, "2019-08-20"), ("600000.XSHG", 1.25, "2019-08-21")])
    db.close()
    monkeypatch.setattr(extra_hdf_store, "DATABASE", str(path))


STOCK = dict(order_book_id="600000.XSHG", type="CS", market_hq="SHSE", symbol_hq="600000")
STOCK_FIELDS = ["trade_date", "close", "prev_close", "high_limit", "low_limit", "is_paused", "factor",
                "volume"]
FUTURE_FIELDS = ["trade_date", "close", "settle", "change", "pos_change", "open_interest"]

CASES = {
    # the 09:30 bar is dropped, so the first kept bar's previous close is the local close
    "stock minute": (STOCK, "1m", "2019-08-21 09:30", "2019-08-21 15:00", STOCK_FIELDS,
                     [DAY, 11.0, 10.9, 12.1, 9.9, 0.0, 1.2, 100000.0],
                     [[key("2019-08-21 09:31"), 11.25, 11.0, 12.1, 9.9, 0.0, 1.25, 3100.0],
                      [key("2019-08-21 09:32"), 11.21, 11.25, 12.1, 9.9, 0.0, 1.25, 0.0],
                      [key("2019-08-21 15:00"), 11.31, 11.21, 12.1, 9.9, 0.0, 1.25, 8800.0]]),
    "stock daily": (STOCK, "1d", "2019-08-21", "2019-08-21", ["trade_date", "close", "prev_close", "factor"],
                    [DAY, 11.0, 10.9, 1.2],
                    [[key("2019-08-21"), 11.31, 10.5, 1.25]]),
    "index futures minute": (
        dict(order_book_id="IF1909", type="futures", market_hq="UGFF", symbol_hq="IF1909"), "1m",
        "2019-08-21 09:30", "2019-08-21 09:31", FUTURE_FIELDS, [DAY, 3001.0, 2998.0, 0.0, 0.0, 80900.0],
        [[key("2019-08-21 09:31"), 2999.8, 2999.8, 2999.8 - 2998.0, 81020.0 - 80900.0, 81020.0]]),
    "night session": (
        dict(order_book_id="RB2001", type="futures", market_hq="SHFE", symbol_hq="rb2001"), "1m",
        "2019-08-20 20:59", "2019-08-21 09:00", FUTURE_FIELDS, [DAY, 3500.0, 3499.0, 0.0, 0.0, 1499000.0],
        [[key("2019-08-20 21:01"), 3498.0, 3498.0, -1.0, 1200.0, 1500200.0],
         [key("2019-08-21 09:00"), 3505.0, 3505.0, 6.0, 1900.0, 1500900.0]]),
    "option daily": (
        dict(order_book_id="10001951", type="option", market_hq="SHOP", symbol_hq="10001951"), "1d",
        "2019-08-21", "2019-08-21", ["date", "close", "settle", "quote_rate"], [DAY, 0.0312, 0.0310, 0.0],
        [[key("2019-08-21"), 0.0351, 0.0349, (0.0351 / 0.0310 - 1) * 100]]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_local_rows_are_completed_with_todays_repaired_bars(gateway, relay, system_log, clock, factor_table,
                                                           dividends, case):
    dividends.actions["600000.XSHG"] = [cash_dividend(0.5)]
    fields_of, fre, start, end, fields, local_row, expected = CASES[case]
    local = np.array([local_row])
    result = gateway.quotation_get_remote(Instrument(**fields_of), start, end, local, fre, list(fields))
    assert relay.violations == []
    assert [e for _, e, _ in system_log.records if e == "quotation_get_remote_fail"] == []
    assert result.shape == (1 + len(expected), len(fields))
    assert result[0].tolist() == local_row
    for got, want in zip(result[1:].tolist(), expected):
        assert got[0] == want[0] and got[1:] == pytest.approx(want[1:], rel=1e-12)


def test_a_relay_that_keeps_failing_gives_the_local_rows_and_one_line(gateway, relay, system_log, clock):
    relay.faults.extend(["status"] * 3)
    local = np.array([[DAY, 11.0]])
    result = gateway.quotation_get_remote(Instrument(**STOCK), "2019-08-21 09:30", "2019-08-21 15:00", local,
                                          "1m", ["trade_date", "close"])
    assert result is local and len(relay.calls) == 3
    events = [(level, event) for level, event, _ in system_log.records]
    assert events.count(("WARNING", "get_live_feed_retry")) == 3
    assert events[-1] == ("ERROR", "quotation_get_remote_fail")
    extra = system_log.records[-1][2]
    assert extra["symbol"] == "600000.XSHG" and "行情服务暂不可用" in extra["reason"]
