"""Research API hot loops against the same work written plainly with pandas.
Prints figures; never fails on time.

(a) Day-step aggregation: 20 years of daily bars of 50 securities folded into
    week candles (`day_step_process` over every week of the span). The pandas
    form makes a frame per week and security and takes minutes for all 50:
    it runs on the first 5, the ratio compares the two on those 5.
(b) Relabelling: 100,000 one-minute bars moved onto the 5-minute boundaries
    that close them (`operate_index`).
Both peers are the functions as described, step by step in pandas
(tests/research/pandas_forms.py); each run checks that the results agree.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/bench_research.py
"""
import os
import sys
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "research"))

import pandas_forms  # noqa: E402
from quillon.mod.orvet.research import inquiry_api as general  # noqa: E402
from research_fakes import load_research_module  # noqa: E402

SECURITIES, PEER_SECURITIES, YEARS, MINUTE_ROWS = 50, 5, 20, 100_000
FIELDS = ["open", "high", "low", "close", "volume", "turnover"]


def timed(fn, runs):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def report(what, native, peer):
    print("%-46s native %9.1f ms  (%8.2f calls/s)   pandas %9.1f ms  (%8.2f calls/s)   ratio %6.1fx"
          % (what, native * 1e3, 1 / native, peer * 1e3, 1 / peer, peer / native))


def daily_bars(rng, days):
    n = len(days)
    close = 100 + np.cumsum(rng.normal(0, 1, n))
    frame = pd.DataFrame({"open": close + rng.normal(0, 0.5, n), "high": close + rng.random(n),
                          "low": close - rng.random(n), "close": close,
                          "volume": rng.integers(0, 10**7, n), "turnover": rng.random(n) * 1e9}, index=days)
    frame.loc[rng.random(n) < 0.02, "high"] = np.nan
    return frame[rng.random(n) > 0.03]  # suspended days


def bench_day_step(api):
    rng = np.random.default_rng(1)
    end = pd.Timestamp("2023-12-29")
    days = pd.bdate_range(end - pd.DateOffset(years=YEARS), end)
    general.set_trade_days(days)
    securities = ["%06d.XSHE" % i for i in range(SECURITIES)]
    for symbol in securities:
        general.set_bars(symbol, "d", daily_bars(rng, days))
    weeks = [w for w in api.get_wek_interval(end.strftime("%Y%m%d"), 53 * YEARS)[::-1]
             if pd.Timestamp(w[0]) >= days[0]]

    def native(symbols):
        return api.day_step_process("d", weeks, symbols, FIELDS, False, "pre", len(weeks), False)

    some = securities[:PEER_SECURITIES]
    whole, result = timed(lambda: native(securities), 3)
    part, _ = timed(lambda: native(some), 3)
    peer, expected = timed(lambda: pandas_forms.day_step_process(weeks, some, FIELDS, len(weeks),
                                                                 general.get_price, general.get_trade_days), 1)
    assert list(expected) == some
    for symbol in some:
        pd.testing.assert_frame_equal(result[symbol], expected[symbol], check_exact=True)
    print("(a) %d securities x %d weeks -> week bars: native %.1f ms (%.2f calls/s)"
          % (SECURITIES, len(weeks), whole * 1e3, 1 / whole))
    report("    the first %d securities" % PEER_SECURITIES, part, peer)


def bench_relabel(api):
    rng = np.random.default_rng(2)
    sessions = pd.bdate_range("2020-01-02", periods=MINUTE_ROWS // 240 + 1)
    minutes = np.concatenate([pd.date_range(d + pd.Timedelta("09:31:00"), periods=120, freq="1min").values
                              for d in sessions] +
                             [pd.date_range(d + pd.Timedelta("13:01:00"), periods=120, freq="1min").values
                              for d in sessions])
    index = pd.DatetimeIndex(np.sort(minutes)[:MINUTE_ROWS])
    frame = pd.DataFrame({"open": rng.random(MINUTE_ROWS), "close": rng.random(MINUTE_ROWS),
                          "volume": rng.integers(0, 1000, MINUTE_ROWS)}, index=index)
    end = index[-1].strftime("%Y%m%d 15:00:00")

    native, result = timed(lambda: api.operate_index(frame, end), 5)
    peer, expected = timed(lambda: pandas_forms.operate_index(frame, end), 1)
    pd.testing.assert_frame_equal(result, expected, check_exact=True)
    report("(b) %d one-minute rows -> 5-minute labels" % MINUTE_ROWS, native, peer)


def main():
    api = load_research_module()
    bench_day_step(api)
    bench_relabel(api)


if __name__ == "__main__":
    main()
