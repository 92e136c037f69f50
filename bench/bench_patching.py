"""Real-time patching: the stock and futures row repairs over a day of minute
bars (240 rows, each repaired against the last local bar and the previous
kept row as the requests chain them), against the same repairs written as a
Python function over the row's dict, in the same run. The repair is called
once per row as the rows arrive, and each stock row reads the repaired row
before it, so a per-row Python function is what a user writes here. The
futures repair is also shown against pandas over the whole day at once
(rows into a frame, vectorised columns, rows out), the slower of the two
peers. Each must agree exactly; the ratio is printed.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_patching.py
"""
import math
import time

import numpy as np
import pandas as pd

from quillon.mod.stock.data import live_gateway

ROWS = 240


def best(fn, repeat=7):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def report(label, ours, peer):
    print("%-34s ours %10.1f us   Python dict function %10.1f us   x%.1f"
          % (label, ours * 1e6, peer * 1e6, peer / ours))
    print("headline: %s | ours %.0f us | Python dict function %.0f us | x%.1f"
          % (label, ours * 1e6, peer * 1e6, peer / ours))


# ---------------------------------------------------------------- plain Python forms

def py_stock_fix(symbol_dict, last_data, last_symbol_dict, rm_mins=[]):
    if symbol_dict["trade_date"].strftime("%H%M") in rm_mins:
        raise Exception("useless value.")
    daily = not rm_mins
    if last_data.get("high_limit"):
        if last_data["order_book_id"].endswith(".BJ"):
            r = 0.3
        elif symbol_dict["ticker"].startswith(("30", "688", "689")):
            r = 0.2
        elif last_data.get("is_st"):
            r = 0.05
        else:
            r = 0.1
    else:
        r = float("nan")
    close = last_data.get("close", 0)
    volume = symbol_dict.get("volume", 1)
    prev_volume = last_symbol_dict.get("volume", last_data.get("volume", 1))
    columns = {
        "high_limit": round(close * (1 + r), 2),
        "low_limit": round(close * (1 - r), 2),
        "factor": last_data.get("factor"),
        "prev_close": (last_data.get("pre_field_fn", lambda x: x)(last_data.get("close")) if daily
                       else last_symbol_dict.get("close", last_data.get("close"))),
        "is_paused": (0.0 if symbol_dict.get("volume") or last_symbol_dict.get("volume")
                      else float(last_data.get("is_paused"))),
        "is_st": last_data.get("is_st"),
        "avg_price": (symbol_dict.get("turnover", 0) / volume if volume
                      else last_symbol_dict.get("avg_price", last_data.get("avg_price", 1))),
        "quote_rate": (symbol_dict.get("close", 0) / last_data.get("close", 1) - 1) * 100,
        "turnover_rate": (symbol_dict.get("volume", 0)
                          * last_symbol_dict.get("turnover_rate", last_data.get("turnover_rate", 0))
                          / prev_volume if volume and prev_volume
                          else last_symbol_dict.get("turnover_rate", last_data.get("turnover_rate", 1))),
        "amp_rate": ((symbol_dict.get("high", 0) - symbol_dict.get("low", 0))
                     / last_symbol_dict.get("close", last_data.get("close", 1)) * 100),
    }
    symbol_dict.update(columns)
    return symbol_dict


CARRIED = ["buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today", "d1_buy_margin",
           "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"]


def py_future_fix(symbol_dict, last_data):
    if symbol_dict["trade_date"].strftime("%H%M") in ("0900", "0930", "2100") and "rm_before_dt" not in last_data:
        last_data["rm_before_dt"] = True
        raise Exception("useless value.")
    settle = symbol_dict.get("settle") or symbol_dict.get("close", 0)
    columns = {
        "change": symbol_dict.get("close", 0) - last_data.get("settle", 0),
        "change1": settle - last_data.get("settle", 0),
        "amp_rate": (symbol_dict.get("high", 0) - symbol_dict.get("low", 0)) / last_data.get("settle", 1) * 100,
        "high_limit": float("nan"), "low_limit": float("nan"), "settle": settle,
        "prev_close": last_data.get("close", 0), "prev_settle": last_data.get("settle", 0),
    }
    for name in CARRIED:
        columns[name] = last_data.get(name, 0)
    columns["quote_rate"] = (symbol_dict.get("close", 0) / last_data.get("settle", 1) - 1) * 100
    columns["main_contract"] = last_data.get("main_contract", 0)
    columns["pos_change"] = symbol_dict.get("open_interest", 0) - last_data.get("open_interest", 0)
    symbol_dict.update(columns)
    return symbol_dict


def pandas_future_fix(rows, last_data):
    """The futures repair over the whole day at once: the rows into a frame, the
    columns computed vectorised, the rows back out (frame in, rows out)."""
    frame = pd.DataFrame(rows)
    if "rm_before_dt" not in last_data:
        opening = np.flatnonzero(frame["trade_date"].dt.strftime("%H%M").isin(("0900", "0930", "2100")))
        if len(opening):
            last_data["rm_before_dt"] = True
            frame = frame.drop(index=frame.index[opening[0]])
    last_settle = last_data.get("settle", 0)
    settle = frame["settle"] if "settle" in frame else frame["close"]
    frame["change"] = frame["close"] - last_settle
    frame["change1"] = settle - last_settle
    frame["amp_rate"] = (frame["high"] - frame["low"]) / last_data.get("settle", 1) * 100
    frame["high_limit"] = frame["low_limit"] = float("nan")
    frame["settle"] = settle
    frame["prev_close"] = last_data.get("close", 0)
    frame["prev_settle"] = last_settle
    for name in CARRIED:
        frame[name] = last_data.get(name, 0)
    frame["quote_rate"] = (frame["close"] / last_data.get("settle", 1) - 1) * 100
    frame["main_contract"] = last_data.get("main_contract", 0)
    frame["pos_change"] = frame["open_interest"] - last_data.get("open_interest", 0)
    return frame.to_dict("records")


# ---------------------------------------------------------------- the day's rows

def minute_rows(start):
    rng = np.random.default_rng(20190821)
    times = pd.date_range(start, periods=ROWS, freq="min")
    closes = 10 + np.cumsum(rng.normal(0, 0.01, ROWS))
    volumes = rng.integers(0, 5000, ROWS).astype(float)
    volumes[::17] = 0.0
    return [{"ticker": "600000", "trade_date": t, "open": c, "high": c + 0.02, "low": c - 0.02, "close": c,
             "volume": v, "turnover": v * c * 100, "open_interest": 80000.0 + i}
            for i, (t, c, v) in enumerate(zip(times, closes.tolist(), volumes.tolist()))]


STOCK_LAST = {"order_book_id": "600000.XSHG", "close": np.float64(10.0), "high_limit": np.float64(11.0),
              "is_st": np.float64(0.0), "is_paused": np.float64(0.0), "factor": np.float64(1.2),
              "volume": np.float64(5000.0), "turnover_rate": np.float64(0.8), "avg_price": np.float64(9.95)}
FUTURE_LAST = {name: np.float64(0.1) for name in CARRIED}
FUTURE_LAST.update(close=np.float64(3500.0), settle=np.float64(3490.0), open_interest=np.float64(79000.0))


def chain(fix, rows, with_previous):
    """Every row through the repair, as the requests apply it."""
    kept, previous = [], {}
    for row in rows:
        try:
            row = fix(dict(row), last_symbol_dict=previous) if with_previous else fix(dict(row))
        except Exception:
            continue
        kept.append(row)
        previous = row
    return kept


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    return a == b


def main():
    stock_rows = minute_rows("2019-08-21 09:30")
    future_rows = minute_rows("2019-08-21 09:00")
    cases = [
        ("stock repair, 240 minute rows", live_gateway._data_fix, py_stock_fix,
         lambda: dict(STOCK_LAST), stock_rows, True, {"rm_mins": ["0930"]}),
        ("futures repair, 240 minute rows", live_gateway._data_future_fix, py_future_fix,
         lambda: dict(FUTURE_LAST), future_rows, False, {}),
    ]
    for label, ours_fn, peer_fn, last, rows, with_previous, bound in cases:
        def run(fn):
            def go():
                mapping = last()
                return chain(lambda row, **kw: fn(row, last_data=mapping, **bound, **kw), rows, with_previous)
            return go

        ours, got = best(run(ours_fn))
        peer, want = best(run(peer_fn))
        assert len(got) == len(want) == ROWS - 1, (len(got), len(want))
        for g, w in zip(got, want):
            assert list(g) == list(w) and all(same(g[k], w[k]) for k in w), (g, w)
        report(label, ours, peer)

    # Frame in, rows out: the futures repair has no row-to-row dependency.
    def run_futures():
        mapping = dict(FUTURE_LAST)
        return chain(lambda row: live_gateway._data_future_fix(row, last_data=mapping), future_rows, False)

    ours, got = best(run_futures)
    peer, want = best(lambda: pandas_future_fix(future_rows, dict(FUTURE_LAST)))
    assert len(got) == len(want) == ROWS - 1
    for g, w in zip(got, want):
        assert list(g) == list(w) and all(same(g[k], w[k]) for k in w), (g, w)
    print("%-34s ours %10.1f us   pandas, whole day at once %10.1f us   x%.1f"
          % ("", ours * 1e6, peer * 1e6, peer / ours))


if __name__ == "__main__":
    main()
