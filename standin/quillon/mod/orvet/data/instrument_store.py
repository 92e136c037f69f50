"""Stand-in for the package's instrument store: the instruments of one market
read from the pickled instrument file.

The file is read with an allow-listed unpickler, as the platform's answers
are: containers, numbers, text, dates and times, pandas time stamps and the
stock model's instrument class are admitted; any other global is refused
before anything is built from it. The file holds a list (or tuple) of
instruments or of attribute mappings, or a mapping whose values are such;
mappings become instruments of the class given to the store.

Before the unpickler sees the bytes, one pass over the opcodes follows what
each stack and memo slot holds: state (BUILD, item and append steps) goes
only to containers and to objects that an admitted constructor just made,
never to a class, function or module; calls go only to admitted globals
named in the stream; memo indexes never run ahead of the entries stored.
"""
import copyreg
import io
import pickle
import pickletools

__all__ = ["InstrumentStore"]

# What a stream may do with each admitted global: call it, make an instance
# of it (NEWOBJ), give state to what either made. A global with no use is
# only handed to a rebuild function.
_CALL, _NEW, _FILL = 1, 2, 4
_ALLOWED = {
    ("builtins", "set"): _CALL, ("builtins", "frozenset"): _CALL, ("builtins", "list"): _CALL,
    ("builtins", "tuple"): _CALL, ("builtins", "dict"): _CALL, ("builtins", "bytearray"): _CALL,
    ("builtins", "complex"): _CALL, ("builtins", "bytes"): _CALL, ("builtins", "int"): _CALL,
    ("builtins", "float"): _CALL, ("builtins", "str"): _CALL, ("builtins", "bool"): _CALL,
    ("builtins", "object"): 0,
    ("collections", "OrderedDict"): _CALL | _FILL, ("decimal", "Decimal"): _CALL, ("_codecs", "encode"): _CALL,
    ("datetime", "datetime"): _CALL, ("datetime", "date"): _CALL, ("datetime", "time"): _CALL,
    ("datetime", "timedelta"): _CALL, ("datetime", "timezone"): _CALL,
    ("pytz", "_UTC"): _CALL, ("pytz", "_p"): _CALL,
    ("pandas._libs.tslibs.timestamps", "_unpickle_timestamp"): _CALL,
    ("pandas._libs.tslibs.timestamps", "Timestamp"): _CALL,
    ("pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"): _CALL,
    ("pandas._libs.tslibs.timedeltas", "Timedelta"): _CALL,
    ("pandas._libs.tslibs.nattype", "__nat_unpickle"): _CALL,
    ("dateutil.relativedelta", "relativedelta"): _NEW | _FILL,
    ("numpy", "dtype"): _CALL | _FILL,
    ("numpy.core.multiarray", "scalar"): _CALL, ("numpy.core._multiarray_umath", "scalar"): _CALL,
    ("copyreg", "_reconstructor"): _CALL | _FILL,
}
# The frequencies a time stamp can hold.
for _offset in ("DateOffset", "Day", "Hour", "Minute", "Second", "Milli", "Micro", "Nano", "Tick", "BusinessDay",
                "BusinessHour", "CustomBusinessDay", "CustomBusinessHour", "CustomBusinessMonthEnd",
                "CustomBusinessMonthBegin", "Week", "WeekOfMonth", "LastWeekOfMonth", "MonthEnd", "MonthBegin",
                "BusinessMonthEnd", "BusinessMonthBegin", "SemiMonthEnd", "SemiMonthBegin", "QuarterEnd",
                "QuarterBegin", "BQuarterEnd", "BQuarterBegin", "YearEnd", "YearBegin", "BYearEnd", "BYearBegin",
                "FY5253", "FY5253Quarter", "Easter"):
    _ALLOWED[("pandas._libs.tslibs.offsets", _offset)] = _CALL | _NEW | _FILL
_RENAMED_MODULES = {"__builtin__": "builtins", "copy_reg": "copyreg"}


def _numeric_scalar(dtype, *args):
    """numpy's scalar rebuild, for plain numbers only."""
    import numpy

    if not isinstance(dtype, numpy.dtype) or dtype.kind not in "biufcmM":
        raise pickle.UnpicklingError("instruments file: refused numpy scalar of type %r" % (dtype,))
    from numpy.core.multiarray import scalar

    return scalar(dtype, *args)


def _from_contents(kind):
    """bytes and bytearray from their contents, never from a size."""

    def build(*args):
        if args and not isinstance(args[0], (bytes, str)):
            raise pickle.UnpicklingError("instruments file: refused %s of %r" % (kind.__name__, args[:1]))
        return kind(*args)

    return build


_VALUE, _TEXT, _GLOBAL, _TUPLE, _LIST, _DICT, _SET, _FRESH, _SEALED = range(9)
_PUSH_KIND = {"EMPTY_TUPLE": _TUPLE, "TUPLE": _TUPLE, "TUPLE1": _TUPLE, "TUPLE2": _TUPLE, "TUPLE3": _TUPLE,
              "EMPTY_LIST": _LIST, "LIST": _LIST, "EMPTY_DICT": _DICT, "DICT": _DICT, "EMPTY_SET": _SET,
              "SHORT_BINUNICODE": _TEXT, "BINUNICODE": _TEXT, "BINUNICODE8": _TEXT}
_STATE_TARGET = {"BUILD": (), "APPEND": (_LIST,), "APPENDS": (_LIST,), "SETITEM": (_DICT,),
                 "SETITEMS": (_DICT,), "ADDITEMS": (_SET,)}
_REFUSED_OPS = {"PERSID", "BINPERSID", "EXT1", "EXT2", "EXT4", "NEXT_BUFFER"}


def _scan(data, uses_of):
    """One pass over the opcodes of `data`; raises UnpicklingError for a stream
    that gives state to anything but a container or a fresh instance, calls
    anything but an admitted global, or names a memo index not yet reached.
    `uses_of(module, name)` gives the admitted uses of a global, or None."""

    def refuse(why, pos):
        raise pickle.UnpicklingError("instruments file: refused %s (at byte %d)" % (why, pos))

    stack, marks, memo = [], [], []

    def pop(pos, count=1):
        if len(stack) - count < (marks[-1] if marks else 0):
            refuse("stack underflow", pos)
        items = stack[len(stack) - count:]
        del stack[len(stack) - count:]
        return items

    def pop_mark(pos):
        if not marks:
            refuse("opcode without a mark", pos)
        at = marks.pop()
        items = stack[at:]
        del stack[at:]
        return items

    def call(slot, use, pos):
        if slot[0] != _GLOBAL or not slot[1][2] & use:
            refuse("%s of %s" % ("instance" if use == _NEW else "call", slot[1][:2] if slot[0] == _GLOBAL else "a value"),
                   pos)
        stack.append((_FRESH if slot[1][2] & _FILL else _SEALED, None))

    def named(module, name, pos):
        uses = uses_of(module, name)
        if uses is None:
            refuse("global %s.%s" % (module, name), pos)
        return (_GLOBAL, (module, name, uses))

    try:
        for op, arg, pos in pickletools.genops(io.BytesIO(data)):
            name = op.name
            if name in _REFUSED_OPS:
                refuse(name, pos)
            elif name == "MARK":
                marks.append(len(stack))
            elif name == "STOP":
                pop(pos)
                return
            elif name in ("PROTO", "FRAME", "READONLY_BUFFER"):
                if name == "FRAME" and arg > len(data) - pos - 9:
                    refuse("frame past the end", pos)
            elif name == "POP":
                if marks and marks[-1] == len(stack):
                    marks.pop()
                else:
                    pop(pos)
            elif name == "POP_MARK":
                pop_mark(pos)
            elif name == "DUP":
                stack.append(pop(pos)[0])
                stack.append(stack[-1])
            elif name in ("GLOBAL", "INST"):
                module, _, attr = arg.partition(" ")
                if name == "INST":
                    pop_mark(pos)
                    call(named(module, attr, pos), _CALL, pos)
                else:
                    stack.append(named(module, attr, pos))
            elif name == "STACK_GLOBAL":
                module, attr = pop(pos, 2)
                if module[0] != _TEXT or attr[0] != _TEXT:
                    refuse("global named by computed values", pos)
                stack.append(named(module[1], attr[1], pos))
            elif name in ("REDUCE", "NEWOBJ", "NEWOBJ_EX"):
                items = pop(pos, 3 if name == "NEWOBJ_EX" else 2)
                if items[1][0] != _TUPLE:
                    refuse("arguments that are not a tuple", pos)
                call(items[0], _CALL if name == "REDUCE" else _NEW, pos)
            elif name == "OBJ":
                items = pop_mark(pos)
                if not items:
                    refuse("OBJ without a callable", pos)
                call(items[0], _CALL, pos)
            elif name in _STATE_TARGET:
                if name in ("BUILD", "APPEND"):
                    pop(pos)
                elif name == "SETITEM":
                    pop(pos, 2)
                else:
                    pop_mark(pos)
                if len(stack) <= (marks[-1] if marks else 0):
                    refuse("state step without a target", pos)
                kind = stack[-1][0]
                if kind != _FRESH and kind not in _STATE_TARGET[name]:
                    refuse("%s on %s" % (name, stack[-1][1][:2] if kind == _GLOBAL else "a value"), pos)
            elif name in ("TUPLE", "LIST", "DICT", "FROZENSET"):
                pop_mark(pos)
                stack.append((_PUSH_KIND.get(name, _VALUE), None))
            elif name in ("TUPLE1", "TUPLE2", "TUPLE3"):
                pop(pos, int(name[-1]))
                stack.append((_TUPLE, None))
            elif name in ("PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE"):
                index = len(memo) if name == "MEMOIZE" else arg
                if not 0 <= index <= len(memo):
                    refuse("memo index %d beyond the stored entries" % index, pos)
                slot = pop(pos)[0]
                stack.append(slot)
                memo[index:index + 1] = [slot]
            elif name in ("GET", "BINGET", "LONG_BINGET"):
                if not 0 <= arg < len(memo):
                    refuse("memo index %d never stored" % arg, pos)
                stack.append(memo[arg])
            else:  # a plain value
                kind = _PUSH_KIND.get(name, _VALUE)
                stack.append((kind, arg if kind == _TEXT else None))
    except ValueError as e:  # a malformed argument or length
        raise pickle.UnpicklingError("instruments file: not a pickle: %s" % e)
    raise pickle.UnpicklingError("instruments file: not a pickle: no STOP")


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
        if (module, name) in (("builtins", "bytes"), ("builtins", "bytearray")):
            return _from_contents(bytes if name == "bytes" else bytearray)
        if (module, name) in _ALLOWED:
            return pickle.Unpickler.find_class(self, module, name)
        raise pickle.UnpicklingError("instruments file: refused global %s.%s" % (module, name))

    def uses_of(self, module, name):
        module = _RENAMED_MODULES.get(module, module)
        if (module, name) == self._instrument_name:
            return _NEW | _FILL
        return _ALLOWED.get((module, name))

    def _reconstructor(self, cls, base, state):
        # Old-protocol instances: only the instrument class, built bare.
        if cls is not self._instrument_class or base is not object or state is not None:
            raise pickle.UnpicklingError("instruments file: refused object of %r" % (cls,))
        return copyreg._reconstructor(cls, base, state)


def load_instruments(data, instrument_class):
    """The instruments that the pickled bytes `data` hold, in their order."""
    reader = _AllowListUnpickler(io.BytesIO(data), instrument_class)
    _scan(data, reader.uses_of)
    content = reader.load()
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
