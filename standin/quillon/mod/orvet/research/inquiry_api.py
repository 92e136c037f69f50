"""Stand-in for the package's general research query functions.

Bars and trading days come from in-memory tables that a host (a test, a
benchmark) fills: `set_bars` keeps one security's daily or one-minute bars,
`set_trade_days` replaces the trading days. Minute steps above one minute are
folded from the one-minute bars into the bar that closes at each boundary.
"""
import pandas as pd

from quillon.mod.orvet.utils.compat import pd_Panel

_BARS = {}
_TRADE_DAYS = []


def get_all_trade_days():
    """The trading-day index: midnights, ascending (here every weekday)."""
    return pd.bdate_range("2005-01-04", "2030-12-31")


def set_bars(order_book_id, unit, frame):
    """Keeps `frame` (bars by bar time, ascending) as the "d" or "m" bars of
    the security."""
    _BARS[(order_book_id, unit)] = frame


def set_trade_days(days):
    """Replaces the trading days (None: every weekday again)."""
    _TRADE_DAYS[:] = [] if days is None else [pd.DatetimeIndex(days)]


def clear():
    _BARS.clear()
    _TRADE_DAYS[:] = []


def _trade_days():
    if not _TRADE_DAYS:
        _TRADE_DAYS.append(get_all_trade_days())
    return _TRADE_DAYS[0]


def get_trade_days(start_date=None, end_date=None, count=None):
    """The trading days from `start_date` to `end_date`, both included; with
    `count`, the `count` trading days that end at `end_date`."""
    days = _trade_days()
    end = days.searchsorted(pd.Timestamp(end_date), side="right")
    if count is not None:
        return days[max(end - int(count), 0):end]
    return days[days.searchsorted(pd.Timestamp(start_date), side="left"):end]


_FOLD = {"open": "first", "high": "max", "low": "min", "volume": "sum", "turnover": "sum"}


def _minute_step(frame, count):
    """One-minute bars folded into `count`-minute bars, each labelled by the
    boundary minute that closes it."""
    if frame.empty:
        return frame
    labels = frame.index.ceil("%dmin" % count)
    return frame.groupby(labels).agg({c: _FOLD.get(c, "last") for c in frame.columns})


def _bars_of(order_book_id, start_date, end_date, frequency, fields, bar_count):
    count, unit = int(frequency[:-1]), frequency[-1]
    frame = _BARS.get((order_book_id, unit))
    if frame is None:
        frame = pd.DataFrame(columns=fields or [], index=pd.DatetimeIndex([]))
    if unit == "m" and count > 1:
        frame = _minute_step(frame, count)
    frame = frame[frame.index <= pd.Timestamp(end_date)]
    if start_date is not None:
        frame = frame[frame.index >= pd.Timestamp(start_date)]
    elif bar_count:
        frame = frame.iloc[-int(bar_count):]
    if fields is not None:
        frame = frame[list(dict.fromkeys(fields))]
    return frame.copy()


def get_price(security, start_date=None, end_date=None, frequency="1d", fields=None,
              skip_paused=False, fq="pre", bar_count=0, is_panel=False):
    """Bars of one security (a frame) or of a list (a mapping, or a panel)."""
    if isinstance(security, str):
        return _bars_of(security, start_date, end_date, frequency, fields, bar_count)
    data = {s: _bars_of(s, start_date, end_date, frequency, fields, bar_count) for s in security}
    if is_panel:
        return pd_Panel.from_dict(data, orient="minor")
    return data
