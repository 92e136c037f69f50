"""Stand-in for the package's position search over ascending time keys.

The index is a whole two-dimensional store whose keys lie in column 0, a
one-dimensional key column (a column array, or a table's column), or an
in-memory array of either shape. Stores are searched with the column-store
library's own key search, which decompresses only the chunks it needs.
"""
import bcolz
import numpy as np

__all__ = ["get_divider_fdx", "ensure_divider_fdx"]


def _searchsorted(index, key, side):
    if isinstance(index, bcolz.carray):
        if index.ndim > 1:
            return index.searchsorted(key, side=side, column=0)
        return index.searchsorted(key, side=side)
    keys = np.asarray(index)
    if keys.ndim > 1:
        keys = keys[:, 0]
    return int(np.searchsorted(keys, key, side=side))


def get_divider_fdx(index, key):
    """Position of the last row whose key is not after `key`; -1 when every
    row is after it."""
    return _searchsorted(index, key, "right") - 1


def ensure_divider_fdx(index, key, on_gap, on_match):
    """Position of the row for `key`, shifted: when rows carry `key`, the first
    of them plus `on_match`; otherwise the last row before `key` plus `on_gap`.

    With (1, 0) that is the first row at or after `key` (the start of a range);
    with (n, n) it is the row n places from the last row not after `key`.
    The result may lie outside the rows (negative, or at or past the end);
    reading that row is the caller's check.
    """
    left = _searchsorted(index, key, "left")
    right = _searchsorted(index, key, "right")
    if right > left:
        return left + on_match
    return right - 1 + on_gap
