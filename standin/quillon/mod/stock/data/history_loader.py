"""Stand-in for the package's history loader: windows of bars of one bar store.

`history(order_book_id, end, bar_count, step, fields, skip_suspended,
adjust_type, start=None, *frame, fq_date=None, include_now=False)`:
the bars with keys up to `end` (None: the last) and from `start` when given, without
suspended bars when asked, every `step`-th bar counted back from the last, the
last `bar_count` of them (all when None, or when 0 with a start: the research
queries ask for a range that way). Prices are adjusted by the stored
"factor" column for the adjustment types "pre" (relative to the factor at
`fq_date`, or at the last bar when it has none) and "post"; stores without
factors (or bars without a known factor) are not adjusted. `include_now` is
accepted: stored bars are complete.

Fields: one name gives that column's values, a list a record array; besides
the store's own fields, "datetime" is the bar time as YYYYMMDDHHMMSS. The
index field holds 64-bit keys, all other fields floats. Called with the
adjustment date by position (the research window form), the answer is a
mapping of "index" (the keys) and "data" (the record array), and that date
(`frame[0]`) is the adjustment date; otherwise the answer is
None when the window holds no bar.
"""
import numpy as np
import pandas as pd

from quillon.mod.stock.data.stock_bar_data_store import search

__all__ = ["HistoryLoader"]

PRICE_FIELDS = ("open", "high", "low", "close", "prev_close", "high_limit", "low_limit", "avg_price",
                "settle", "prev_settle")
_NO_DATE = np.iinfo("int64").min


def bar_times(keys):
    """YYYYMMDDHHMMSS integers of nanosecond keys."""
    t = pd.DatetimeIndex(np.asarray(keys, dtype="int64").view("M8[ns]"))
    return ((t.year * 10000 + t.month * 100 + t.day) * 1000000 +
            t.hour * 10000 + t.minute * 100 + t.second).to_numpy(dtype="int64")


class HistoryLoader(object):
    def __init__(self, store, dividends):
        self._store = store
        self._dividends = dividends

    def history(self, order_book_id, end, bar_count, step, fields, skip_suspended, adjust_type,
                start=None, *frame, fq_date=None, include_now=False):
        names = self._store.fields
        store = self._store.get_bars(order_book_id)
        rows = self._window(store, names, end, start, bar_count, max(int(step), 1), skip_suspended)
        if adjust_type in ("pre", "post") and "factor" in names:
            reference = frame[0] if frame else fq_date
            rows = self._adjust(store, names, rows, adjust_type, reference)
        keys = rows[:, 0].astype("int64")
        wanted = names if fields is None else fields
        data = self._columns(names, rows, keys, [wanted] if isinstance(wanted, str) else list(wanted))
        if frame:
            return {"index": keys, "data": data}
        if not len(rows):
            return None
        return data[wanted] if isinstance(wanted, str) else data

    @staticmethod
    def _window(store, names, end, start, bar_count, step, skip_suspended):
        hi = len(store) if end is None else search(store, end, "right")
        lo = 0 if start is None else search(store, start, "left")
        paused = names.index("is_paused") if skip_suspended and "is_paused" in names else None
        need = None if bar_count is None else max(int(bar_count), 0) * step
        if need == 0 and start is not None:
            need = None
        first = lo if need is None else max(lo, hi - need)
        while True:
            rows = np.asarray(store[first:hi]).reshape(-1, len(names)) if hi > first else np.empty((0, len(names)))
            if paused is not None:
                rows = rows[~(rows[:, paused] > 0)]
            # Suspended bars dropped: read further back until the count is met.
            if need is None or len(rows) >= need or first == lo:
                break
            first = max(lo, hi - 2 * (hi - first))
        if step > 1:
            rows = rows[::-1][::step][::-1]
        if need is not None:
            rows = rows[max(len(rows) - max(int(bar_count), 0), 0):]
        return rows

    @staticmethod
    def _adjust(store, names, rows, adjust_type, reference):
        rows = rows.copy()
        factor = rows[:, names.index("factor")]
        if adjust_type == "pre":
            at = len(store) - 1
            if reference is not None and reference != _NO_DATE:
                at = search(store, reference, "right") - 1
            base = store[at, names.index("factor")] if 0 <= at < len(store) else np.nan
            ratio = factor / base
        else:
            ratio = factor
        ratio = np.where(np.isnan(ratio), 1.0, ratio)  # no factor known: unadjusted
        for name in PRICE_FIELDS:
            if name in names:
                rows[:, names.index(name)] *= ratio
        return rows

    @staticmethod
    def _columns(names, rows, keys, wanted):
        columns, types = [], []
        for name in wanted:
            if name == "datetime":
                columns.append(bar_times(keys))
            elif name == names[0]:
                columns.append(keys)
            else:
                columns.append(rows[:, names.index(name)])
            types.append((name, "i8" if name in ("datetime", names[0]) else "f8"))
        data = np.empty(len(rows), dtype=types)
        for (name, _), column in zip(types, columns):
            data[name] = column
        return data
