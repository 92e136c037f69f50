"""Research API hot loops against what a pandas user would write for the
same result, in the same run. Prints figures; never fails on time.

(a) Week candles: 20 years of daily bars of 50 securities folded into week
    bars (`day_step_process` over every week of the span). Peer: one
    `get_price`, each bar's week found with `searchsorted`, then
    `groupby(week).agg(first/max/min/last/sum)`. Equal to ours to the last bit
    except `turnover`, a float sum that pandas adds in another order (checked
    to 1e-12 relative). Second peer, for show: the function's own steps (a
    frame per week and security, concatenated), on the first security.
(b) Relabelling: 100,000 one-minute bars moved onto the 5-minute boundaries
    that close them (`operate_index`). Peer: the new labels computed with
    vectorised index arithmetic, then `reindex(method="pad")`; exactly equal.
    Second peer: the row-by-row label walk.
The step-by-step peers live in tests/research/pandas_forms.py.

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

SECURITIES, PEER_SECURITIES, YEARS, MINUTE_ROWS = 50, 1, 20, 100_000
FIELDS = ["open", "high", "low", "close", "volume", "turnover"]


def timed(fn, runs):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def report(what, native, peer_name, peer, headline=True):
    print("%-46s ours %9.1f ms   %-26s %9.1f ms   x%.1f" % (what, native * 1e3, peer_name, peer * 1e3, peer / native))
    if headline:
        print("headline: %s | ours %.0f ms | %s %.0f ms | x%.1f" % (what.strip(), native * 1e3, peer_name,
                                                                    peer * 1e3, peer / native))


AGG = {"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum", "turnover": "sum"}


def grouped_week_candles(weeks, securities, fields):
    """What a pandas user writes: one fetch, a week number per bar, one groupby.
    (`first`/`last` skip missing values; open and close have none here.)"""
    frames = general.get_price(securities, weeks[-1][0], weeks[0][1], "1d", fields, False, "pre", bar_count=0)
    starts = pd.DatetimeIndex([w[0] for w in reversed(weeks)])
    ends = pd.DatetimeIndex([w[1] for w in reversed(weeks)])
    how = {name: AGG[name] for name in fields}
    how["label"] = "last"
    out = {}
    for symbol, frame in frames.items():
        week = starts.searchsorted(frame.index, side="right") - 1
        inside = (week >= 0) & (frame.index <= ends[week.clip(0)])
        rows = frame[inside].assign(label=frame.index[inside]).groupby(week[inside]).agg(how)
        out[symbol] = rows.set_index("label").rename_axis(None)
    return out


def vectorised_relabel(frame, end_dt):
    """The new labels by index arithmetic, then one forward-filling reindex."""
    index = frame.index
    if len(index) == 0:
        return frame
    hour, minute = index.hour, index.minute
    day = index.normalize()
    new = index.values.copy()
    moves = np.isin(minute % 10, (4, 9))
    moves[-1] = False
    new[moves] = (index[moves] + pd.Timedelta(minutes=1)).values
    for h, m, clock in ((14, 59, "15:00:00"), (11, 29, "11:30:00")):
        at = moves & (hour == h) & (minute == m)
        new[at] = (day[at] + pd.Timedelta(clock)).values
    if hour[-1] == 14 and minute[-1] == 59:
        end = pd.Timestamp(end_dt)
        if end.hour != 14 and end.minute != 59:
            new[-1] = (day[-1] + pd.Timedelta("15:00:00")).to_datetime64()
    return frame.reindex(pd.DatetimeIndex(new), method="pad")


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
    grouped, expected = timed(lambda: grouped_week_candles(weeks, securities, FIELDS), 3)
    assert list(result) == list(expected) == securities
    turnover_gap = 0.0
    for symbol in securities:
        ours, peer = result[symbol], expected[symbol]
        pd.testing.assert_frame_equal(ours.drop(columns="turnover"), peer.drop(columns="turnover"),
                                      check_exact=True)
        pd.testing.assert_series_equal(ours["turnover"], peer["turnover"], check_exact=False, rtol=1e-12)
        turnover_gap = max(turnover_gap, float((ours["turnover"] / peer["turnover"] - 1).abs().max()))
    print("(a) %d securities x %d weeks -> week bars (turnover sums differ by up to %.1e relative)"
          % (SECURITIES, len(weeks), turnover_gap))
    report("week candles, %d securities x %d years" % (SECURITIES, YEARS), whole, "pandas groupby.agg", grouped)

    part, part_result = timed(lambda: native(some), 3)
    peer, literal = timed(lambda: pandas_forms.day_step_process(weeks, some, FIELDS, len(weeks),
                                                                general.get_price, general.get_trade_days), 1)
    assert list(literal) == some
    for symbol in some:
        pd.testing.assert_frame_equal(part_result[symbol], literal[symbol], check_exact=True)
    report("  the same, first %d security" % PEER_SECURITIES, part, "step-by-step frames", peer,
           headline=False)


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
    vectorised, expected = timed(lambda: vectorised_relabel(frame, end), 5)
    pd.testing.assert_frame_equal(result, expected, check_exact=True)
    peer, literal = timed(lambda: pandas_forms.operate_index(frame, end), 1)
    pd.testing.assert_frame_equal(result, literal, check_exact=True)
    what = "relabel %d minute bars to 5-minute labels" % MINUTE_ROWS
    report(what, native, "pandas vectorised reindex", vectorised)
    report("  the same", native, "row-by-row label walk", peer, headline=False)


def main():
    api = load_research_module()
    bench_day_step(api)
    bench_relabel(api)


if __name__ == "__main__":
    main()
