"""The instrument search of the data source (`normalize_instryment`) against
what a Python user writes for it: `re.search(r"[a-z,A-Z]*\\d+", code)` for the
key, then the first identifier of the instruments that holds it. Prints
figures; never fails on time, only when the answers differ.

- Ordinary codes ("IF2001", "000001.XSHE", ...) over 300 instruments.
- Codes with a long run of letters that the digit does not follow
  ("AAA...A-1"): the pattern, tried from every position, reads the run again
  from each of them.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/bench_normalize.py
"""
import os
import pickle
import re
import shutil
import sys
import tempfile
import time

import numpy as np
import pandas as pd

PATTERN = re.compile(r"[a-z,A-Z]*\d+")


def build_root(home, ids):
    os.environ["HOME"] = home
    import bcolz
    from quillon.mod.orvet import setting

    info = os.path.join(setting.INFO_PATH, "stock")
    os.makedirs(info)
    days = pd.bdate_range("2020-01-02", periods=50)
    bcolz.carray(days.values, rootdir=os.path.join(info, "trading_dates.bcolz")).flush()
    with open(os.path.join(info, "instruments.pk"), "wb") as f:
        pickle.dump([dict(order_book_id=i, type="CS", listed_date=days[0], de_listed_date=days[-1]) for i in ids], f)


def peer(feed, code):
    """The search as Python writes it, over the same frame each call."""
    key = PATTERN.search(code).group()
    df = feed.instruments_df
    ids = df[~df["type"].isin(["FUTURE", "INDX"])]["order_book_id"].tolist()
    return next((i for i in ids if key in i), code)


def timed(fn, codes, repeat):
    t0 = time.perf_counter()
    for _ in range(repeat):
        out = [fn(c) for c in codes]
    return (time.perf_counter() - t0) / (repeat * len(codes)), out


def show(seconds):
    return "%.1f us" % (seconds * 1e6) if seconds < 1e-3 else "%.2f ms" % (seconds * 1e3)


def main():
    ids = ["%06d.XSHE" % (i * 7) for i in range(300)] + ["IF20%02d" % m for m in range(1, 13)]
    home = tempfile.mkdtemp(prefix="bench-normalize-")
    ok = True
    try:
        build_root(home, ids)
        from quillon.mod.stock.data.quick_feed import QuickFeed

        feed = QuickFeed()
        cases = [
            ("ordinary codes", ["IF2001", "000007.XSHE", "ab12cd34", "x2099"], 200, 200),
            ("2,000 letters then '-1'", ["A" * 2_000 + "-1"], 20, 20),
            ("20,000 letters then '-1'", ["A" * 20_000 + "-1"], 5, 1),
        ]
        for label, codes, ours_repeat, peer_repeat in cases:
            ours_t, ours_out = timed(feed.normalize_instryment, codes, ours_repeat)
            peer_t, peer_out = timed(lambda c: peer(feed, c), codes, peer_repeat)
            agree = ours_out == peer_out
            ok &= agree
            print("%-28s ours %10s  re.search %10s  x%8.1f  %s"
                  % (label, show(ours_t), show(peer_t), peer_t / ours_t, "agree" if agree else "DIFFER"))
            if label.startswith(("ordinary", "20,000")):
                print("headline: normalize_instryment, %s | ours %s | re.search %s | x%.1f"
                      % (label, show(ours_t), show(peer_t), peer_t / ours_t))
    finally:
        shutil.rmtree(home, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
