"""The data source against what a pandas/numpy user would write for the same
questions, in the same run. Prints figures; never fails on time.

- 10,000 `get_pre_trade_date` and `get_after_trade_date` calls on a
  4,300-day calendar, a tenth of them far past its end. Peer: the calendar
  index's `searchsorted` (all calls, checked equal); also shown: `bisect` over
  the nanosecond keys, and the literal walk back one day at a time with one
  membership test per day (on a sample of 100 calls).
- `get_trading_minutes_for` (with the fill-in) on a 600,000-row minute store.
  Peer: the store's keys cut with `numpy.searchsorted`, the previous trading
  day by `searchsorted` too.
- 300 `history_bars` of 240 one-minute bars: the same loader behind both, so
  this shows only the cost of the call's dispatch in Python (no headline; the
  window read itself is in bench_readers.py).

Figures are calls per second.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/bench_feed.py
"""
import os
import bisect
import pickle
import shutil
import sys
import tempfile
import time

import numpy as np
import pandas as pd

CALENDAR_DAYS, MINUTE_ROWS = 4_300, 600_000
CALENDAR_CALLS, MINUTE_CALLS, WINDOW_CALLS, BARS = 10_000, 200, 300, 240
FUTURE = "IF1501"
ONE_DAY = pd.Timedelta(days=1)


# ---------------------------------------------------------------- the peers

def searchsorted_pre_trade_date(feed, trading_dt):
    cal = feed.get_trading_calendar()
    i = cal.searchsorted(trading_dt.normalize())
    return cal[i - 1] if i else None


def searchsorted_after_trade_date(feed, trading_dt):
    cal = feed.get_trading_calendar()
    i = cal.searchsorted(trading_dt.normalize(), side="right")
    return cal[i] if i < len(cal) else None


def bisect_peers(feed):
    keys = feed.trading_calendar_nano.tolist()

    def pre(feed, trading_dt):
        i = bisect.bisect_left(keys, trading_dt.normalize().value)
        return pd.Timestamp(keys[i - 1]) if i else None

    def after(feed, trading_dt):
        i = bisect.bisect_right(keys, trading_dt.normalize().value)
        return pd.Timestamp(keys[i]) if i < len(keys) else None

    return pre, after


def literal_pre_trade_date(feed, trading_dt):
    cal = feed.get_trading_calendar()
    cand = pd.Timestamp(trading_dt.date()) - ONE_DAY
    while cand >= cal[0]:
        if cand in cal:
            return cand
        cand -= ONE_DAY
    return None


def literal_after_trade_date(feed, trading_dt):
    cal = feed.get_trading_calendar()
    cand = pd.Timestamp(trading_dt.date()) + ONE_DAY
    while cand <= cal[-1]:
        if cand in cal:
            return cand
        cand += ONE_DAY
    return None


def plain_rough_type(feed, order_book_id):
    from quillon.mod.stock.model import INST_TYPE_IN_FUTURE_ACCOUNT, INST_TYPE_IN_OPTION_ACCOUNT, INSTRUMENT_TYPE

    instrument = feed._instruments_dict.get(order_book_id)
    if instrument.type in [t.value for t in INST_TYPE_IN_FUTURE_ACCOUNT]:
        return "futures"
    if instrument.type in [t.value for t in INST_TYPE_IN_OPTION_ACCOUNT]:
        return "option"
    if order_book_id.startswith(("5", "15", "16", "18")):
        return "fund"
    if instrument.type == INSTRUMENT_TYPE.REPO.value:
        return "repo"
    return "stock"


def searchsorted_trading_minutes(feed, instrument, trading_dt, fill_miss=False):
    t = pd.Timestamp(trading_dt)
    pre = searchsorted_pre_trade_date(feed, t)
    start = pre.replace(hour=20, minute=0) if pre is not None else t.replace(hour=9, minute=0)
    end = t.replace(hour=15, minute=30)
    store = feed._frequncy_bars.get(plain_rough_type(feed, instrument.order_book_id) + "_m")
    keys = np.asarray(store.get_bars(instrument.order_book_id, t.value, ["trade_date"]))
    got = keys[np.searchsorted(keys, start.value):np.searchsorted(keys, end.value, side="right")]
    if fill_miss and pre is not None:
        pre_end = pre.replace(hour=15, minute=30).value
        shift = end.value - pre_end
        pre_start = got[-1] - shift if len(got) else (start - ONE_DAY).value
        filled = keys[np.searchsorted(keys, pre_start):np.searchsorted(keys, pre_end, side="right")] + shift
        got = np.concatenate([got, filled])
    return set(pd.DatetimeIndex(got))


def plain_history_bars(feed, instrument, bar_count, frequency, fields, dt, skip_suspended=False,
                       include_now=False, adjust_type=None, adjust_orig=None):
    order_book_id = instrument.order_book_id
    loader = feed._frequncy_loader.get(plain_rough_type(feed, order_book_id) + "_" + frequency[-1])
    if loader is None:
        raise NotImplementedError
    dt_normal = {"d": lambda v: pd.Timestamp(v).normalize().value,
                 "m": lambda v: pd.Timestamp(v).value}.get(frequency[-1])
    step = int(frequency[:-1])
    return loader.history(order_book_id, dt_normal(dt), bar_count, step, fields, skip_suspended, adjust_type,
                          fq_date=dt_normal(adjust_orig), include_now=include_now)


# ---------------------------------------------------------------- the data root

def build_root(home):
    """Calendar, instruments and a futures minute store of about 600,000 bars
    (the night session and the day session of each of the last days)."""
    os.environ["HOME"] = home
    import bcolz
    from quillon.mod.orvet import setting
    from quillon.mod.orvet.utils import ovbcolz
    from quillon.mod.stock.model import INSTRUMENT_TYPE

    info = os.path.join(setting.INFO_PATH, "stock")
    os.makedirs(info)
    days = pd.bdate_range("2005-01-04", periods=CALENDAR_DAYS)
    bcolz.carray(days.values, rootdir=os.path.join(info, "trading_dates.bcolz")).flush()
    with open(os.path.join(info, "instruments.pk"), "wb") as f:
        pickle.dump([dict(order_book_id=FUTURE, type=INSTRUMENT_TYPE.FUTURES.value,
                          listed_date=pd.Timestamp(days[0].value), de_listed_date=pd.Timestamp("2200-01-01"))], f)
    day_minutes = np.concatenate([np.arange(9 * 60, 11 * 60 + 30), np.arange(13 * 60 + 30, 15 * 60)])
    night_minutes = np.arange(21 * 60, 23 * 60) - 24 * 60  # the evening before
    per_day = np.concatenate([night_minutes, day_minutes]) * 60 * 10**9
    count = MINUTE_ROWS // len(per_day) + 1
    keys = (days[-count:].asi8[:, None] + per_day[None, :]).ravel()[-MINUTE_ROWS:]
    rows = np.zeros((len(keys), 11))
    rows[:, 0] = keys
    rows[:, 4] = np.arange(len(keys)) % 1000 + 3000.0  # close
    ovbcolz.OvBcolz("minute_futures").create(FUTURE, rows)
    return days, keys


# ---------------------------------------------------------------- timing

def timed(fn, calls):
    fn(*calls[0])
    t0 = time.perf_counter()
    out = [fn(*a) for a in calls]
    return len(calls) / (time.perf_counter() - t0), out


def same(a, b):
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and np.array_equal(a, b)
    return a == b


def compare(label, ours, peers, calls, headline=None):
    """`peers`: (name, function, number of calls it runs on); the first is the
    headline peer. Every peer's answers must equal ours on the calls it ran."""
    ours_rate, ours_out = timed(ours, calls)
    print("%-44s ours %10.0f calls/s" % (label, ours_rate))
    ok = True
    for k, (name, peer, count) in enumerate(peers):
        picked = range(0, len(calls), max(len(calls) // count, 1))
        peer_rate, peer_out = timed(peer, [calls[i] for i in picked])
        agree = all(same(ours_out[i], p) for i, p in zip(picked, peer_out))
        ok &= agree
        print("    %-40s %10.1f calls/s  x%8.1f  %s  (%d calls)"
              % (name, peer_rate, ours_rate / peer_rate, "agree" if agree else "DIFFER", len(picked)))
        if k == 0 and headline:
            print("headline: %s | ours %s | %s %s | x%.1f"
                  % (headline, per_call(ours_rate), name, per_call(peer_rate), ours_rate / peer_rate))
    return ok


def per_call(rate):
    return "%.1f us" % (1e6 / rate) if rate > 1e3 else "%.2f ms" % (1e3 / rate)


def main():
    home = tempfile.mkdtemp(prefix="bench-feed-")
    try:
        days, minute_keys = build_root(home)
        from quillon.mod.stock.data.quick_feed import QuickFeed

        feed = QuickFeed()
        instrument = feed.instrument_dict[FUTURE]
        rng = np.random.default_rng(11)

        inside = pd.to_datetime(rng.integers(days[0].value, days[-1].value, CALENDAR_CALLS))
        far = pd.to_datetime(rng.integers((days[-1] + pd.Timedelta(days=3 * 365)).value,
                                          (days[-1] + pd.Timedelta(days=6 * 365)).value, CALENDAR_CALLS))
        times = np.where(np.arange(CALENDAR_CALLS) % 10 == 0, far, inside)
        calendar_calls = [(feed, pd.Timestamp(t)) for t in times]
        minute_days = pd.to_datetime(rng.choice(minute_keys, MINUTE_CALLS)).normalize()
        minute_calls = [(feed, instrument, d, True) for d in minute_days]
        window_ends = pd.to_datetime(rng.choice(minute_keys[BARS:], WINDOW_CALLS))
        window_calls = [(feed, instrument, BARS, "1m", ["datetime", "close"], t) for t in window_ends]

        print("calendar %d days, minute store %d rows" % (len(days), len(minute_keys)))
        bisect_pre, bisect_after = bisect_peers(feed)
        ok = compare("get_pre_trade_date (10% far past the end)", lambda f, t: f.get_pre_trade_date(t),
                     [("calendar.searchsorted", searchsorted_pre_trade_date, CALENDAR_CALLS),
                      ("bisect over the day keys", bisect_pre, CALENDAR_CALLS),
                      ("literal day-by-day walk", literal_pre_trade_date, 100)],
                     calendar_calls, "get_pre_trade_date, 4,300-day calendar")
        ok &= compare("get_after_trade_date (10% far past the end)", lambda f, t: f.get_after_trade_date(t),
                      [("calendar.searchsorted", searchsorted_after_trade_date, CALENDAR_CALLS),
                       ("bisect over the day keys", bisect_after, CALENDAR_CALLS),
                       ("literal day-by-day walk", literal_after_trade_date, 100)],
                      calendar_calls, "get_after_trade_date, 4,300-day calendar")
        ok &= compare("get_trading_minutes_for (fill-in)", lambda f, i, d, fill: f.get_trading_minutes_for(i, d, fill),
                      [("numpy searchsorted", searchsorted_trading_minutes, 50)],
                      minute_calls, "get_trading_minutes_for, 600,000-row store")
        ok &= compare("history_bars 240 x 1m", lambda f, *a: f.history_bars(*a),
                      [("same loader, dispatch in Python", plain_history_bars, WINDOW_CALLS)], window_calls)
        return 0 if ok else 1
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
