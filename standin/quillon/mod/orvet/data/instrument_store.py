"""Stand-in for the package's instrument store: the instruments of one market
read from the pickled instrument file.

The file is read by the platform client's own pickle reader (`_checked_loads`
of the compiled `ovrpc` module), the one that reads the platform's answers: it
runs the opcodes itself and rebuilds each value through a checked rule, so the
interpreter's unpickler never sees the file. For this file it admits plain
containers, text, numbers, dates and times, zones (pytz, dateutil, zoneinfo),
numpy scalars (numbers, `np.str_`, `np.bytes_`), pandas time stamps, time
differences and their frequencies, members of the enumerations of the
instrument class's module (looked up by value or name, as `enum_type` is
pickled), and instances of the stock model's instrument class given plain
attribute mappings; anything else is refused with
`pickle.UnpicklingError`. The file holds a list (or tuple) of instruments or of
attribute mappings, or a mapping whose values are such; mappings become
instruments of the class given to the store.
"""
import pickle

__all__ = ["InstrumentStore"]


def load_instruments(data, instrument_class):
    """The instruments that the pickled bytes `data` hold, in their order."""
    from quillon.mod.orvet.utils.ovrpc import _checked_loads

    try:
        content = _checked_loads(data, instrument_class)
    except pickle.UnpicklingError as e:
        raise pickle.UnpicklingError("instruments file: %s" % e) from None
    if isinstance(content, dict):
        content = list(content.values())
    if not isinstance(content, (list, tuple)):
        raise ValueError("instruments file: expected a list of instruments, got %s" % type(content).__name__)
    out = []
    for item in content:
        if isinstance(item, instrument_class):
            out.append(item)
        elif isinstance(item, dict):
            out.append(instrument_class(**item))
        else:
            raise ValueError("instruments file: not an instrument: %r" % (item,))
    return out


class InstrumentStore(object):
    def __init__(self, f, market, instrument_class):
        self._market = market
        with open(f, "rb") as fh:
            self._instruments = load_instruments(fh.read(), instrument_class)

    def get_all_instruments(self):
        """The instruments, in the file's order."""
        return self._instruments
