"""Stand-in for the package's bar and tick store readers: one data set of the
local column stores, read per instrument through the store wrapper.

Keys are nanosecond time keys; stores hold them ascending in column 0. A
symbol without a store reads as one without bars. Searches use the column
store's own key search, so a query decompresses only the rows it returns.
"""
import numpy as np
import pandas as pd

from quillon.mod.orvet.utils.ovbcolz import OvBcolz

__all__ = ["StockBarColumnStore", "StockTickBcolzStore", "BarRecord", "KeyColumn", "time_key"]

DAY = 86400 * 10**9
MINUTE = 60 * 10**9
NAT = -2**63


def time_key(value):
    """The nanosecond time key of a time; an integer is taken as a key."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return int(value)
    return pd.Timestamp(value).value


def search(store, key, side):
    """Where `key` goes in the ascending column 0 of `store`."""
    if not len(store):
        return 0
    if isinstance(store, np.ndarray):
        return int(np.searchsorted(store[:, 0], key, side=side))
    return store.searchsorted(key, side=side, column=0)


class BarRecord(dict):
    """One stored bar: its fields by name (also through `get`) and a record
    type whose `names` list them."""
    __slots__ = ("dtype",)

    def __init__(self, pairs, dtype):
        dict.__init__(self, pairs)
        self.dtype = dtype


class KeyColumn(object):
    """The time keys of one store as 64-bit integers, ascending. Searched with
    the store's key search; only the rows sliced are read."""
    dtype = np.dtype("int64")
    ndim = 1

    def __init__(self, store):
        self._store = store

    def __len__(self):
        return len(self._store)

    @property
    def shape(self):
        return (len(self._store),)

    def searchsorted(self, key, side="left", sorter=None):
        return search(self._store, key, side)

    def __getitem__(self, item):
        if isinstance(item, slice):
            start, stop, step = item.indices(len(self._store))
            if stop <= start:
                return np.empty(0, dtype="int64")
            return self._store[start:stop, 0][::step].astype("int64")
        return int(self._store[item, 0])

    def __array__(self, dtype=None):
        keys = self[:]
        return keys if dtype is None else keys.astype(dtype)


class StockBarColumnStore(object):
    """Bars of one data set. A daily set answers a time with the bar of its
    day, a minute set with the bar of its minute."""

    def __init__(self, bar_type, instruments):
        self._bz = OvBcolz(bar_type)
        self._instruments = instruments
        self.bar_type = bar_type
        self.fields = list(self._bz.fields)
        self.record_type = np.dtype([(f, "f8") for f in self.fields])
        self.resolution = DAY if bar_type.startswith("daily") else MINUTE

    def _open(self, order_book_id):
        """The symbol's store, opened anew, or an empty array without one."""
        try:
            return self._bz.attach(order_book_id, "r")
        except FileNotFoundError:
            return np.empty((0, len(self.fields)))

    def get_bars(self, order_book_id, dt=None, fields=None):
        """The symbol's whole store (rows by position); with `fields` the index
        field alone, its `KeyColumn`; with other fields, those columns."""
        store = self._open(order_book_id)
        if fields is None:
            return store
        fields = list(fields)
        if fields == self.fields[:1]:
            return KeyColumn(store)
        positions = [self.fields.index(f) for f in fields]
        rows = np.asarray(store[:]) if len(store) else np.empty((0, len(self.fields)))
        return rows[:, positions]

    def get_bar(self, order_book_id, dt):
        """The bar at the key's day (daily) or minute, or None (also for the
        key of not-a-time)."""
        key = time_key(dt)
        if key == NAT:
            return None
        key -= key % self.resolution
        store = self._open(order_book_id)
        pos = search(store, key, "left")
        if pos >= len(store) or store[pos, 0] != key:
            return None
        return BarRecord(zip(self.fields, store[pos].tolist()), self.record_type)


class StockTickBcolzStore(StockBarColumnStore):
    """Ticks of one data set, as data frames."""

    def get_ticks(self, order_book_id, start_dt, end_dt, fields=None, bar_count=None):
        """The ticks from `start_dt` (None: from the first) to `end_dt`, both
        included, the last `bar_count` of them when it is given, in time order.
        "trade_date" (nanosecond keys) is always a column."""
        columns = self.fields if fields is None else ["trade_date"] + [f for f in fields if f != "trade_date"]
        store = self._open(order_book_id)
        hi = search(store, time_key(end_dt), "right")
        lo = 0 if start_dt is None else search(store, time_key(start_dt), "left")
        if bar_count is not None:
            lo = max(lo, hi - max(int(bar_count), 0))
        rows = store[lo:hi] if hi > lo else np.empty((0, len(self.fields)))
        frame = pd.DataFrame(np.asarray(rows).reshape(-1, len(self.fields)), columns=self.fields)
        frame["trade_date"] = frame["trade_date"].astype("int64")
        return frame[columns]
