"""Stand-in for the package's instrument store: the instruments of one market
read from the pickled instrument file.

The file is read with an allow-listed unpickler, as the platform's answers
are: containers, numbers, text, dates and times, pandas time stamps and the
stock model's instrument class are admitted; any other global is refused
before anything is built from it. The file holds a list (or tuple) of
instruments or of attribute mappings, or a mapping whose values are such;
mappings become instruments of the class given to the store.
"""
import copyreg
import io
import pickle

__all__ = ["InstrumentStore"]

_ALLOWED = {
    ("builtins", "set"), ("builtins", "frozenset"), ("builtins", "list"), ("builtins", "tuple"),
    ("builtins", "dict"), ("builtins", "bytearray"), ("builtins", "complex"), ("builtins", "bytes"),
    ("builtins", "int"), ("builtins", "float"), ("builtins", "str"), ("builtins", "bool"),
    ("builtins", "object"),
    ("collections", "OrderedDict"), ("decimal", "Decimal"), ("_codecs", "encode"),
    ("datetime", "datetime"), ("datetime", "date"), ("datetime", "time"), ("datetime", "timedelta"),
    ("datetime", "timezone"),
    ("pandas._libs.tslibs.timestamps", "_unpickle_timestamp"),
    ("pandas._libs.tslibs.timestamps", "Timestamp"),
    ("pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"),
    ("pandas._libs.tslibs.timedeltas", "Timedelta"),
    ("pandas._libs.tslibs.nattype", "__nat_unpickle"),
    ("numpy", "dtype"),
}
_RENAMED_MODULES = {"__builtin__": "builtins", "copy_reg": "copyreg"}


def _numeric_scalar(dtype, *args):
    """numpy's scalar rebuild, for plain numbers only."""
    import numpy

    if not isinstance(dtype, numpy.dtype) or dtype.kind not in "biufcmM":
        raise pickle.UnpicklingError("instruments file: refused numpy scalar of type %r" % (dtype,))
    from numpy.core.multiarray import scalar

    return scalar(dtype, *args)


class _AllowListUnpickler(pickle.Unpickler):
    def __init__(self, file, instrument_class):
        pickle.Unpickler.__init__(self, file)
        self._instrument_class = instrument_class
        self._instrument_name = (instrument_class.__module__, instrument_class.__qualname__)

    def find_class(self, module, name):
        module = _RENAMED_MODULES.get(module, module)
        if (module, name) == self._instrument_name:
            return self._instrument_class
        if (module, name) == ("copyreg", "_reconstructor"):
            return self._reconstructor
        if (module, name) in (("numpy.core.multiarray", "scalar"), ("numpy.core._multiarray_umath", "scalar")):
            return _numeric_scalar
        if (module, name) in _ALLOWED:
            return pickle.Unpickler.find_class(self, module, name)
        raise pickle.UnpicklingError("instruments file: refused global %s.%s" % (module, name))

    def _reconstructor(self, cls, base, state):
        # Old-protocol instances: only the instrument class, built bare.
        if cls is not self._instrument_class or base is not object or state is not None:
            raise pickle.UnpicklingError("instruments file: refused object of %r" % (cls,))
        return copyreg._reconstructor(cls, base, state)


def load_instruments(data, instrument_class):
    """The instruments that the pickled bytes `data` hold, in their order."""
    content = _AllowListUnpickler(io.BytesIO(data), instrument_class).load()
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
