"""The answer reader against the interpreter's unrestricted pickle.loads on the
same bytes. Prints figures; never fails on time.

Answers, pickled with the default protocol (as the platform sends them) and
with protocol 5:
  frame     a 100,000-row frame of 5 float64 and 5 datetime64 columns on a
            minute time index;
  mapping   a mapping of 1,000 small frames (20 rows, 2 float columns and a
            text column, time index), keyed by instrument code.
Both readers read the same bytes; their results are checked equal first.
Each figure is the best of several rounds. x = pickle.loads's time over ours
(above 1: ours is faster).

Run: PYTHONPATH=build/python /usr/bin/python3 bench/bench_answers.py
"""
import pickle
import time

import numpy as np
import pandas as pd
import pandas.testing as tm

from quillon.mod.orvet.utils.ovrpc import _checked_loads

ROWS, SMALL_FRAMES, SMALL_ROWS = 100_000, 1_000, 20


def big_frame():
    rng = np.random.default_rng(7)
    index = pd.date_range("2000-01-01", periods=ROWS, freq="T", name="time")
    cols = {"f%d" % i: rng.standard_normal(ROWS) for i in range(5)}
    base = np.datetime64("2000-01-01T00:00:00", "ns")
    for i in range(5):
        cols["d%d" % i] = base + rng.integers(0, 10**17, ROWS).astype("m8[ns]")
    return pd.DataFrame(cols, index=index)


def small_frames():
    rng = np.random.default_rng(8)
    index = pd.date_range("2020-01-01", periods=SMALL_ROWS, freq="B", name="date")
    return {"%06d.XSHE" % i: pd.DataFrame({"close": rng.standard_normal(SMALL_ROWS),
                                           "volume": rng.standard_normal(SMALL_ROWS),
                                           "flag": ["a", "b"] * (SMALL_ROWS // 2)}, index=index)
            for i in range(SMALL_FRAMES)}


def best(f, data, rounds):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        f(data)
        times.append(time.perf_counter() - t)
    return min(times)


def check(got, expected):
    if isinstance(expected, dict):
        assert list(got) == list(expected)
        for k in expected:
            tm.assert_frame_equal(got[k], expected[k], check_exact=True, check_freq=True)
    else:
        tm.assert_frame_equal(got, expected, check_exact=True, check_freq=True)


def main():
    headlines = []
    cases = [("frame", big_frame(), 15), ("mapping", small_frames(), 7)]
    print("%-10s %-6s %10s %12s %12s %7s" % ("answer", "proto", "bytes", "ours ms", "pickle ms", "x"))
    for name, value, rounds in cases:
        for protocol in (pickle.DEFAULT_PROTOCOL, 5):
            data = pickle.dumps(value, protocol=protocol)
            check(_checked_loads(data), pickle.loads(data))
            ours = best(_checked_loads, data, rounds)
            peer = best(pickle.loads, data, rounds)
            print("%-10s %-6d %10d %12.2f %12.2f %7.2f" % (name, protocol, len(data), ours * 1e3, peer * 1e3,
                                                          peer / ours))
            if protocol == pickle.DEFAULT_PROTOCOL:
                headlines.append("headline: read %s answer (protocol %d) | ours %.2f ms | pickle.loads %.2f ms | x%.2f"
                                 % (name, protocol, ours * 1e3, peer * 1e3, peer / ours))
    for h in headlines:
        print(h)


if __name__ == "__main__":
    main()
