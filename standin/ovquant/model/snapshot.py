"""Stand-in for the engine's snapshot of an instrument."""

_NAN = float("nan")
_COMMON = ("datetime", "open", "high", "low", "last", "volume", "total_turnover",
           "prev_close", "limit_up", "limit_down")
_FUTURES = ("open_interest", "prev_settlement")


class SnapshotObject(object):
    """The state of one instrument at a time: made from a field mapping, or
    from None and the time when nothing is known."""

    def __init__(self, instrument, data, dt=None):
        self._instrument = instrument
        self._data = data
        self._dt = dt

    @classmethod
    def fields_for_(cls, instrument):
        if getattr(instrument, "type", None) in ("futures", "option"):
            return list(_COMMON + _FUTURES)
        return list(_COMMON)

    @property
    def instrument(self):
        return self._instrument

    @property
    def datetime(self):
        return (self._data or {}).get("datetime", self._dt)

    def __getattr__(self, name):
        if name.startswith("_") or name not in self.fields_for_(self._instrument):
            raise AttributeError(name)
        return (self._data or {}).get(name, _NAN)

    def __repr__(self):
        return "Snapshot(%s, %r)" % (self._instrument.order_book_id, self._data)
