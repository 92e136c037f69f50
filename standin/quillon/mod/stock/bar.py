"""Stand-in for the package's bar object: one stored bar of an instrument,
its fields read by name."""


def _field_names(data):
    dtype = getattr(data, "dtype", None)
    if dtype is not None and dtype.names is not None:
        return tuple(dtype.names)
    return tuple(data.keys())


class BarObject(object):
    def __init__(self, instrument, data, dt=None):
        self._instrument = instrument
        self._data = data
        self._dt = dt

    @property
    def instrument(self):
        return self._instrument

    @property
    def order_book_id(self):
        return self._instrument.order_book_id

    @property
    def fields(self):
        return _field_names(self._data)

    def __getitem__(self, name):
        return self._data[name]

    def __getattr__(self, name):
        if name.startswith("_") or name not in _field_names(self._data):
            raise AttributeError(name)
        return self._data[name]

    def __repr__(self):
        return "BarObject(%s)" % (self._instrument.order_book_id,)
