"""Stand-in for the package's dividend store: the corporate actions of each
stock, one store of nine columns per symbol in the folder "dividends" of the
data root, rows ascending by ex date (nanosecond keys of midnights)."""
import collections
import os

import numpy as np

from quillon.mod.orvet.utils import ovbcolz
from quillon.mod.stock.data.stock_bar_data_store import DAY, search, time_key

__all__ = ["DividendStore", "DividendRecord", "FIELDS"]

FIELDS = ("ex_date", "amount", "dividend_ratio", "split_ratio", "allotment_price", "allotment_num",
          "consideration_cash", "consideration_num", "share_split_num")
DividendRecord = collections.namedtuple("DividendRecord", FIELDS)
FOLDER = "dividends"


class DividendStore(object):
    def path_of(self, order_book_id):
        """The symbol's store directory (a plain name inside the folder)."""
        name = str(order_book_id)
        if name in ("", ".", "..") or "/" in name or os.sep in name or "\0" in name:
            raise ValueError("invalid symbol for a store: %r" % (order_book_id,))
        return os.path.join(ovbcolz.OvBcolz.CACHE_PATH, FOLDER, name)

    def _rows(self, order_book_id):
        try:
            return ovbcolz.attach(self.path_of(order_book_id), "r")
        except FileNotFoundError:
            return np.empty((0, len(FIELDS)))

    def get_pre_with_symbol(self, order_book_id, start, end):
        """The rows whose ex date lies from `start` to `end` (keys, both
        included), as a two-dimensional array, possibly empty."""
        rows = self._rows(order_book_id)
        lo, hi = search(rows, start, "left"), search(rows, end, "right")
        return np.asarray(rows[lo:hi]).reshape(-1, len(FIELDS)) if hi > lo else np.empty((0, len(FIELDS)))

    def _on_ex_date(self, order_book_id, dt, column):
        key = time_key(dt)
        key -= key % DAY
        for row in self.get_pre_with_symbol(order_book_id, key, key):
            value = row[FIELDS.index(column)]
            if value == value and value != 0:
                return DividendRecord(*row.tolist())
        return None

    def get_dividends_with_ex_date(self, order_book_id, dt):
        """The cash dividend of that ex date, or None."""
        return self._on_ex_date(order_book_id, dt, "amount")

    def get_splits_with_ex_date(self, order_book_id, dt):
        """The split of that ex date, or None."""
        return self._on_ex_date(order_book_id, dt, "split_ratio")

    def get_stock_dividends_with_ex_date(self, order_book_id, dt):
        """The stock dividend of that ex date, or None."""
        return self._on_ex_date(order_book_id, dt, "dividend_ratio")
