"""The instrument file's reader: the values an instrument may hold, in every
pickle protocol, and hostile files refused before they take effect."""
import collections
import datetime
import decimal
import pickle
import struct
import warnings
import zoneinfo

import dateutil.tz

import numpy as np
import pandas as pd
import pytest

STOCK = "000001.XSHE"


@pytest.fixture
def read(tmp_path):
    from quillon.mod.orvet.data.instrument_store import InstrumentStore
    from quillon.mod.stock.model import Instrument

    def read(data):
        path = tmp_path / "instruments.pk"
        path.write_bytes(data)
        return InstrumentStore(str(path), "stock", Instrument).get_all_instruments()

    return read


def stamp_with_freq(when, freq):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return pd.Timestamp(when, freq=freq)


VALUES = dict(
    daily=stamp_with_freq("2020-01-02", "D"),
    business=stamp_with_freq("2020-01-02", pd.offsets.BusinessDay(2)),
    weekly=stamp_with_freq("2020-01-03", pd.offsets.Week(weekday=4)),
    monthly=stamp_with_freq("2020-01-31", pd.offsets.DateOffset(months=1)),
    zoned=pd.Timestamp("2020-01-02 09:30", tz="Asia/Shanghai"),
    utc=pd.Timestamp("2020-01-02", tz="UTC"),
    missing=pd.NaT,
    gap=pd.Timedelta("1D"),
    order=collections.OrderedDict(x=1),
    day=datetime.date(2020, 1, 2),
    margin=np.float64(0.5),
    code=np.str_("000001"),
    raw=np.bytes_(b"XSHE"),
    local=pd.Timestamp("2020-01-02 09:30", tz=dateutil.tz.gettz("Asia/Shanghai")),
    fixed=pd.Timestamp("2020-01-02", tz=dateutil.tz.tzoffset(None, 28800)),
    zoneinfo=datetime.datetime(2020, 1, 2, 9, 30, tzinfo=zoneinfo.ZoneInfo("Asia/Shanghai")),
    price=decimal.Decimal("10.25"),
)


def test_allowed_values_in_every_protocol(read):
    from quillon.mod.stock.model import Instrument

    stored = Instrument(order_book_id=STOCK, type="CS", listed=VALUES["daily"])  # enum_type: a member
    for protocol in range(6):
        # pandas pickles a DateOffset from protocol 2 only
        values = {k: v for k, v in VALUES.items() if protocol >= 2 or k != "monthly"}
        data = pickle.dumps([dict(order_book_id=STOCK, type="CS", **values), stored], protocol=protocol)
        first, second = read(data)
        expected = pickle.loads(data)[0]
        for key, value in expected.items():
            got = vars(first)[key]
            assert type(got) is type(value) and (got is value or got == value), (protocol, key)
            assert str(getattr(got, "tzinfo", None)) == str(getattr(value, "tzinfo", None)), (protocol, key)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            for key in {"daily", "business", "weekly", "monthly"} & set(values):
                assert vars(first)[key].freq == VALUES[key].freq, (protocol, key)
        assert vars(first)["zoned"].tz.zone == "Asia/Shanghai" and vars(first)["missing"] is pd.NaT
        assert vars(second) == vars(stored) and second.enum_type is stored.enum_type


# ---------------------------------------------------------------- hostile files

def text(s):
    b = s.encode()
    return b"X" + struct.pack("<I", len(b)) + b


INSTRUMENT = b"cquillon.mod.stock.model\nInstrument\n"
# (None, {"show_valid_fields": dict}): every instrument would then report {}.
STATE = b"N}" + text("show_valid_fields") + b"c__builtin__\ndict\ns\x86"
NONE_LEFT = b"0].\x00"  # drop the target and hold no instruments

HOSTILE = {
    "build_on_global": b"\x80\x02" + INSTRUMENT + STATE + b"b" + NONE_LEFT,
    "build_on_stack_global": (b"\x80\x04\x8c\x17quillon.mod.stock.model\x8c\x0aInstrument\x93" + STATE + b"b"
                              + NONE_LEFT),
    "build_through_memo": b"\x80\x02" + INSTRUMENT + b"q\x000h\x00" + STATE + b"b" + NONE_LEFT,
    "build_on_class_from_call": (b"\x80\x02cnumpy.core.multiarray\nscalar\ncnumpy\ndtype\n" + text("O8")
                                 + b"\x89\x88\x87R" + INSTRUMENT + b"\x86R" + STATE + b"b" + NONE_LEFT),
    "items_set_on_class": b"\x80\x02" + INSTRUMENT + b"(" + text("x") + b"\x88u" + NONE_LEFT,
    "memo_index_2_27": b"\x80\x02Nr\x00\x00\x00\x08.",
    "bytearray_of_a_size": b"\x80\x02c__builtin__\nbytearray\n\x8a\x04\x00\x00\x00\x20\x85R.",
    "bytes_of_a_size": b"\x80\x02c__builtin__\nbytes\n\x8a\x04\x00\x00\x00\x20\x85R.",
    "length_past_the_end": b"\x80\x04\x8e\x00\x00\x00\x00\x00\x00\x01\x00.",
    "other_global": b"cposix\nsystem\n(S'true'\ntR.",
    # the frame holds 2 bytes; read straight through, its text would be the
    # state step that empties every instrument
    "argument_past_its_frame": (b"\x80\x04\x95" + struct.pack("<Q", 2) + b"\x8c" + bytes([len(INSTRUMENT + STATE)])
                                + INSTRUMENT + STATE + b"b" + NONE_LEFT),
    "decimal_of_a_huge_exponent": b"\x80\x02cdecimal\nDecimal\n" + text("1e500000") + b"\x85R.",
    "a_frame": pickle.dumps(pd.DataFrame({"a": [1.0]}), protocol=4),
    "instrument_with_a_private_field": (b"\x80\x02" + INSTRUMENT + b")\x81}" + text("__class__") + b"K\x01sb."),
    # the model's enumerations only by a member's value or name, never called anew
    "enumeration_member_of_no_value": b"\x80\x02cquillon.mod.stock.model\nINSTRUMENT_TYPE\n" + text("ZZ") + b"\x85R.",
    "enumeration_attribute_by_getattr": (b"\x80\x02c__builtin__\ngetattr\ncquillon.mod.stock.model\nINSTRUMENT_TYPE\n"
                                         + text("__call__") + b"\x86R."),
    "enumeration_given_to_a_call": b"\x80\x02c__builtin__\nset\ncquillon.mod.stock.model\nINSTRUMENT_TYPE\n\x85\x85R.",
    "the_empty_global": b"\x80\x02c\n\n)R.",
}


@pytest.mark.parametrize("name", list(HOSTILE))
def test_hostile_files_are_refused(read, name):
    from quillon.mod.stock.model import Instrument

    before = dict(vars(Instrument))
    with pytest.raises(pickle.UnpicklingError, match="refused|not a pickle"):
        read(HOSTILE[name])
    assert dict(vars(Instrument)) == before
    assert Instrument(order_book_id=STOCK, type="CS").show_valid_fields() == {"order_book_id": STOCK, "type": "CS"}


def test_hostile_files_cost_little_memory(run_python, tmp_path):
    code = """
import pickle, resource
from quillon.mod.orvet.data.instrument_store import load_instruments
from quillon.mod.stock.model import Instrument
load_instruments(pickle.dumps([dict(order_book_id="000001.XSHE", type="CS")]), Instrument)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for data in %r:
    try:
        load_instruments(data, Instrument)
    except pickle.UnpicklingError:
        pass
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) // 1024)
""" % (list(HOSTILE.values()),)
    assert int(run_python(code).stdout.split()[-1]) < 200
