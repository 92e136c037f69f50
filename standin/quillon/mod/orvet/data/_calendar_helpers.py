"""Stand-in for the package's calendar index functions: positions of days in
an ascending int64 array of trading-day keys (midnight, nanoseconds)."""
import numpy as np

_DAY = 86400000000000


def _day_of(key):
    return int(key) - int(key) % _DAY


def next_divider_idx(keys, key):
    """The position of the first trading day after the key's day."""
    return int(np.searchsorted(keys, _day_of(key), side="right"))


def previous_bar_idx(keys, key, bar_length):
    """Each key starts a bar of `bar_length`; the position of the last bar that
    has ended by `key` (-1 when none has)."""
    return int(np.searchsorted(keys, int(key) - int(bar_length), side="right")) - 1


def ensure_divider_idx(keys, key, offset=-1, match_plus=0):
    """The key's own day when it is a trading day (moved by `match_plus`),
    else the trading day before it (`offset` -1) or after it (`offset` 1)."""
    day = _day_of(key)
    pos = int(np.searchsorted(keys, day, side="left"))
    if pos < len(keys) and keys[pos] == day:
        return pos + match_plus
    return pos - 1 if offset < 0 else pos
