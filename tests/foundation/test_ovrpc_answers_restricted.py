"""The platform client's answer reader: every allowed value, in every pickle
protocol, equal to what the interpreter's unrestricted reader makes of the
same bytes; hostile streams refused with the process's shared objects left as
they were."""
import codecs
import collections
import copyreg
import datetime
import os
import pickle
import pickletools
import struct
import types
import warnings
import zlib
import zoneinfo

import dateutil.relativedelta
import dateutil.tz
import pytz
import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from quillon.utils.exception import APIException

offsets = pd.offsets
DAYS = pd.date_range("2020-01-01", periods=6)

ALLOWED = {
    "date_range": pd.date_range("2020-01-01", periods=3),
    "bdate_range": pd.bdate_range("2020-01-01", periods=3),
    "weekly_resample": pd.Series(range(6), index=DAYS, dtype=float).resample("W").sum(),
    "tz_hourly": pd.DataFrame({"a": [1.0, 2.0]},
                              index=pd.date_range("2020", periods=2, freq="H", tz="Asia/Shanghai")),
    "nat_in_mapping": {"a": pd.NaT, "b": pd.Timestamp("2020-01-02").tz_localize("UTC")},
    "timedelta_index": pd.DataFrame({"a": [1, 2]}, index=pd.to_timedelta([1, 2], unit="D")),
    "timedeltas": [pd.Timedelta("1D"), datetime.timedelta(seconds=3), np.timedelta64(4, "s")],
    "period_index": pd.DataFrame({"a": [1, 2]}, index=pd.period_range("2020-01", periods=2, freq="M")),
    "period": pd.Period("2020Q1"),
    "ordered": collections.OrderedDict([("b", 1), ("a", [2])]),
    "defaultdict": [collections.defaultdict(f, a=f()) for f in (list, str, int, float, dict, tuple, set, bytes)],
    "categorical": pd.DataFrame({"c": pd.Categorical(["a", "b", "a"]), "n": [1, 2, 3]}),
    "nullable": pd.DataFrame({"i": pd.array([1, None], dtype="Int64"), "s": pd.array(["x", None], dtype="string"),
                              "b": pd.array([True, None]), "f": pd.array([1.5, None], dtype="Float64")}),
    "multi_index": pd.DataFrame({"a": [1, 2]}, index=pd.MultiIndex.from_tuples([(1, "x"), (2, "y")],
                                                                             names=["k", None])),
    "custom_days": pd.date_range("2020-01-01", periods=3,
                                 freq=offsets.CustomBusinessDay(holidays=["2020-01-02"], weekmask="Mon Wed Fri")),
    "offsets": [offsets.Week(weekday=4), offsets.MonthEnd(2), offsets.QuarterBegin(startingMonth=2),
                offsets.BusinessHour(start="10:00"), offsets.DateOffset(months=1, days=2), offsets.Nano(3),
                offsets.FY5253Quarter(weekday=1, startingMonth=1, qtr_with_extra_week=1, variation="last"),
                offsets.LastWeekOfMonth(weekday=2), offsets.Easter(), offsets.SemiMonthEnd()],
    "plain": [b"", bytearray(b"ab"), {1, 2}, frozenset([3]), 1j, 2**70, -2**70, 1.5, "\u4e2d\n", (1, ("a",)),
              None, True, datetime.date(2020, 1, 2), datetime.time(9, 30, 1, 5),
              datetime.datetime(2020, 1, 2, 9, 30, tzinfo=datetime.timezone.utc),
              datetime.datetime(2020, 1, 2, tzinfo=datetime.timezone(datetime.timedelta(hours=8), "X")),
              np.float32(1.5), np.int64(-3), np.bool_(True), np.datetime64("2020-01-02"), np.str_("ab"),
              np.bytes_(b"x")],
    "zones": [pd.Timestamp("2020-01-01 10:00", tz="Asia/Shanghai"), pd.Timestamp("2020", tz="UTC"),
              pd.Timestamp("2020", tz=dateutil.tz.gettz("Asia/Shanghai")), pd.Timestamp("2020", tz=dateutil.tz.tzutc()),
              pd.Timestamp("2020", tz=dateutil.tz.tzoffset("X", 3600)),
              datetime.datetime(2020, 1, 1, tzinfo=zoneinfo.ZoneInfo("Asia/Shanghai")),
              pd.Timestamp("2020", tz=zoneinfo.ZoneInfo("UTC"))],
    "intervals": [pd.Interval(1, 2), pd.Interval(pd.Timestamp("2020"), pd.Timestamp("2021"), closed="left"),
                  pd.IntervalIndex.from_breaks([0, 1, 2], name="iv"),
                  pd.Series(pd.arrays.IntervalArray.from_breaks([0.0, 1, 2]))],
    "sparse": pd.DataFrame({"s": pd.arrays.SparseArray([0, 1, 0]), "f": pd.arrays.SparseArray([0.5, np.nan, 1])}),
    "arrays": [np.arange(6.0).reshape(2, 3), np.asfortranarray(np.arange(6).reshape(2, 3)),
               np.array(["a", 1, None], dtype=object), np.array(["ab"], dtype="U3"), np.array([1], dtype=">i4"),
               np.array(["2020"], dtype="M8[D]"), np.zeros((0, 3)), np.array(3.5),
               np.array([(1, 2.5)], dtype=[("a", "<i8"), ("b", "<f8")]),
               np.array([(1, 2)], dtype=np.dtype({"names": ["x", "y"], "formats": ["u1", "<i4"]}, align=True))],
    # ordinary values as pandas makes them
    "fixed_offsets": [pd.to_datetime("2020-01-02T09:30:00+08:00"),
                      pd.to_datetime(["2020-01-02T09:30:00+08:00", "2020-01-03T09:30:00+08:00"]),
                      pd.Timestamp("2020", tz=pytz.FixedOffset(-330))],
    "zoned_frequencies": [pd.bdate_range("2020-01-01", periods=8, tz="Asia/Shanghai").tz_convert("UTC"),
                          pd.date_range("2020-03-05", periods=6, tz="America/New_York").tz_convert("UTC"),
                          pd.date_range("2020-01-31", periods=4, freq="M", tz="Asia/Shanghai").tz_convert("Europe/London"),
                          pd.date_range("2020-03-05", periods=6, tz="America/New_York") + offsets.Day(1),
                          pd.Series([1.0, 2.0], index=pd.bdate_range("2020-01-03", periods=2, tz="Asia/Shanghai")
                                    .tz_convert("UTC"))],
    "extension_indexes": [pd.Index(pd.array([1, None], dtype="Int64")), pd.Index(pd.array(["a", None], dtype="string")),
                          pd.Index(pd.array([True, None])),
                          pd.DataFrame({"a": pd.array([1, 2], dtype="Int64"), "b": [1.0, 2]}).set_index("a"),
                          pd.DataFrame({"a": pd.array(["x", "y", "x"], dtype="string"), "b": [1, 2, 3]}).groupby("a").sum(),
                          pd.Series(pd.array([1, 2, 1], dtype="Int64")).astype("category")],
    "zoned_intervals": [pd.Series(pd.arrays.IntervalArray.from_breaks(pd.date_range("2020", periods=3, tz="Asia/Shanghai"))),
                        pd.DataFrame({"i": pd.arrays.IntervalArray.from_breaks(pd.date_range("2020", periods=3,
                                                                                             tz="UTC"))})],
    "open_slices": [slice(None, 5), slice(2, None), slice(None, None, -1), slice(None)],
    "defaultdict_of_no_factory": collections.defaultdict(None, a=1),
    "weekday_offsets": [offsets.DateOffset(weekday=dateutil.relativedelta.FR(-1)),
                        dateutil.relativedelta.relativedelta(day=31, weekday=dateutil.relativedelta.FR(-1)),
                        offsets.DateOffset(months=1, weekday=dateutil.relativedelta.MO(2))],
}

# The generator: index kinds x column dtypes, as frames and series.
ZONES = ["Asia/Shanghai", "UTC", dateutil.tz.gettz("Asia/Shanghai"), zoneinfo.ZoneInfo("America/New_York")]
FREQS = ["D", "H", "B", "W-FRI", "M", "15T", offsets.CustomBusinessDay(weekmask="Mon Tue Wed")]
N = 4
INDEXES = {
    "range": pd.RangeIndex(2, 2 + 2 * N, 2, name="r"),
    "int": pd.Index([3, 1, 2, 5], name="i"),
    "uint": pd.Index([3, 1, 2, 5], dtype="uint64"),
    "float": pd.Index([0.5, 1.5, np.nan, 3.0]),
    "text": pd.Index(["a", "b", "c", "d"], name=("t", 1)),
    "timedelta": pd.timedelta_range("1D", periods=N, freq="6H", name="td"),
    "period": pd.period_range("2020-01", periods=N, freq="M"),
    "categorical": pd.CategoricalIndex(["x", "y", "x", "z"], ordered=True),
    "multi": pd.MultiIndex.from_product([["a", "b"], [1, 2]], names=["s", "n"]),
    "interval": pd.interval_range(0, N),
}
for i, freq in enumerate(FREQS):
    INDEXES["dates_%s" % i] = pd.date_range("2020-01-01", periods=N, freq=freq, name="d")
for i, tz in enumerate(ZONES):
    INDEXES["zoned_%s" % i] = pd.date_range("2020-03-07", periods=N, freq="12H", tz=tz)


def columns():
    return {
        "f8": np.linspace(0, 1, N), "f4": np.arange(N, dtype="f4"), "i8": np.arange(N), "u1": np.arange(N, dtype="u1"),
        "b": np.array([True, False] * (N // 2)), "o": ["a", None, 1, 2.5], "c": np.arange(N) * 1j,
        "dt": pd.date_range("2021", periods=N), "tz": pd.date_range("2021", periods=N, tz=ZONES[2]),
        "td": pd.to_timedelta(np.arange(N), unit="s"), "cat": pd.Categorical(list("abca")),
        "I": pd.array([1, None, 3, 4], dtype="Int32"), "F": pd.array([1.5, None, 3, 4], dtype="Float64"),
        "B": pd.array([True, None, False, True]), "S": pd.array(["x", None, "y", "z"], dtype="string"),
        "p": pd.period_range("2020", periods=N, freq="Q"), "iv": pd.arrays.IntervalArray.from_breaks(range(N + 1)),
        "sp": pd.arrays.SparseArray([0, 0, 1, 0]),
    }


def generated():
    for kind, index in INDEXES.items():
        frame = pd.DataFrame(columns(), index=index)
        yield kind + "_frame", frame
        yield kind + "_series", pd.Series(np.arange(N, dtype=float), index=index, name="s")
        yield kind + "_index", index
    yield "frame_of_frames", {"a": pd.DataFrame({"x": [1.0]}), "b": [pd.Series([], dtype=float)]}


def same(got, expected, where="value"):
    """Equal values, dtypes, index kinds, frequencies, names and zones."""
    assert type(got) is type(expected), where
    if isinstance(expected, pd.DataFrame):
        tm.assert_frame_equal(got, expected, check_exact=True, check_index_type=True, check_column_type=True,
                              check_freq=True, check_flags=True)
        same(got.index, expected.index, where + ".index")
        assert got.attrs == expected.attrs
    elif isinstance(expected, pd.Series):
        tm.assert_series_equal(got, expected, check_exact=True, check_index_type=True, check_freq=True)
        same(got.index, expected.index, where + ".index")
    elif isinstance(expected, pd.Index):
        tm.assert_index_equal(got, expected, exact=True, check_exact=True)
        assert got.names == expected.names, where
        assert getattr(got, "freq", None) == getattr(expected, "freq", None), where
        assert str(getattr(got, "tz", None)) == str(getattr(expected, "tz", None)), where
    elif isinstance(expected, np.ndarray):
        assert got.dtype == expected.dtype and got.shape == expected.shape, where
        assert got.flags.f_contiguous == expected.flags.f_contiguous and got.flags.writeable, where
        assert pickle.dumps(got) == pickle.dumps(expected), where
    elif isinstance(expected, (dict, list, tuple)):
        assert len(got) == len(expected), where
        if isinstance(expected, dict):
            assert list(got) == list(expected), where
            assert getattr(got, "default_factory", None) is getattr(expected, "default_factory", None), where
            pairs = [(got[k], expected[k], "%s[%r]" % (where, k)) for k in expected]
        else:
            pairs = [(g, e, "%s[%d]" % (where, i)) for i, (g, e) in enumerate(zip(got, expected))]
        for g, e, w in pairs:
            same(g, e, w)
    else:
        assert got is expected or got == expected or (got != got and expected != expected), where
        assert str(getattr(got, "tz", None)) == str(getattr(expected, "tz", None)), where
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            assert getattr(got, "freq", None) == getattr(expected, "freq", None), where
        assert repr(got) == repr(expected), where


def layers(inner):
    return pickle.dumps(zlib.compress(inner))


def answer(body):
    return types.SimpleNamespace(status_code=200, content=body, headers={})


@pytest.mark.parametrize("name", list(ALLOWED))
def test_allowed_values_round_trip_in_every_protocol(client, fake, name):
    value = ALLOWED[name]
    protocols = []
    for protocol in range(6):
        try:
            inner = pickle.dumps(value, protocol=protocol)
        except (TypeError, ValueError):  # pandas pickles offsets from protocol 2 only
            continue
        protocols.append(protocol)
        fake.replies.append((200, layers(inner)))
        same(client.data_array(), pickle.loads(inner), "%s/%d" % (name, protocol))
    assert protocols and protocols[-3:] == [3, 4, 5]


def test_generated_values_round_trip_in_every_protocol(ovrpc):
    checked = 0
    for name, value in generated():
        for protocol in range(6):
            try:
                inner = pickle.dumps(value, protocol=protocol)
            except (TypeError, ValueError):
                continue
            same(ovrpc.ov_api._handle_response(answer(layers(inner))), pickle.loads(inner),
                 "%s/%d" % (name, protocol))
            checked += 1
    assert checked > 3 * len(INDEXES) * 4


# ---------------------------------------------------------------- hostile streams

def text(s):
    b = s.encode()
    return b"X" + struct.pack("<I", len(b)) + b


INDEX = b"cpandas.core.indexes.base\nIndex\n"
# (None, {"empty": True}): the slot state BUILD sets as attributes.
STATE = b"N}" + text("empty") + b"\x88s\x86"
DONE = b"0K\x01."  # drop the target and answer 1, as a normal answer would



def lazy_range(stop):
    """RangeIndex(0, stop, 1), a few bytes however long it is."""
    return (b"cpandas.core.indexes.base\n_new_Index\ncpandas.core.indexes.range\nRangeIndex\n}" + text("start")
            + b"K\x00s" + text("stop") + b"J" + struct.pack("<i", stop) + b"s" + text("step") + b"K\x01s\x86R")


def crafted(reduce_value, protocol=2):
    """The pickle of one object whose reduction is `reduce_value`: a stream a
    hostile service could write, naming real globals."""
    import io

    class Target(object):
        pass

    target = Target()

    class Writer(pickle.Pickler):
        def reducer_override(self, obj):
            return reduce_value if obj is target else NotImplemented

    out = io.BytesIO()
    Writer(out, protocol=protocol).dump(target)
    return out.getvalue()


def nested(depth, make):
    """A value of `depth` levels, each holding the one below twice (shared)."""
    value = ()
    for _ in range(depth):
        value = make(value)
    return value


def dtype_reduction(descr, state):
    return (np.dtype, (descr, False, True), state)


class Reduced(object):
    """An object pickled as the given reduction."""

    def __init__(self, *reduction):
        self.reduction = reduction

    def __reduce__(self):
        return self.reduction


def frame_desync():
    # A frame of 3 bytes whose text argument runs 39 bytes past it; read
    # straight through, those bytes would be the text, read by frames they
    # would be opcodes.
    body = b"N}" + text("empty") + b"\x88s\x86b0K\x01."
    inner = INDEX + b"0" + body
    return b"\x80\x04\x95" + struct.pack("<Q", 2) + b"\x8c" + bytes([len(inner)]) + inner + b"0K\x01."


FAKE_UTC = datetime.timezone(datetime.timedelta(hours=1), "UTC")


def repeated(make, size):
    """Reductions of `make()` that share their arguments through the memo, as
    many as fit in about `size` bytes: each is made anew from the same bytes."""
    one = len(pickle.dumps([make(), make()], protocol=4)) - len(pickle.dumps([make()], protocol=4))
    return pickle.dumps([make() for _ in range(size // one)], protocol=4)


def lazy_levels(size):
    levels = {"levels": [pd.RangeIndex(4 * size)] * 4, "codes": [np.array([0])] * 4, "names": [None] * 4,
              "sortorder": None}
    return repeated(lambda: Reduced(pd.core.indexes.base._new_Index, (pd.MultiIndex, levels)), size)


def lazy_columns(size):
    columns = 4 * size
    block = pd.core.internals.api.make_block(np.empty((columns, 0)), placement=slice(0, columns), ndim=2)
    return repeated(lambda: Reduced(pd.core.internals.managers.BlockManager,
                                    ((block,), [pd.RangeIndex(columns), pd.RangeIndex(0)])), size)


def holidays(size):
    args = (1, False, "Mon Tue Wed Thu Fri", tuple(np.datetime64("2000-01-01") + np.arange(500).astype("m8[D]")),
            None, datetime.timedelta(0))
    return repeated(lambda: Reduced(offsets.CustomBusinessDay, args), size)


def offset_keys(count):
    """One custom business offset with 500 holidays, used `count` times as a key."""
    offset = offsets.CustomBusinessDay(holidays=list(np.datetime64("2000-01-01") + np.arange(500).astype("m8[D]")))
    body = pickle.dumps(offset, protocol=2)[2:-1]
    at = struct.pack("<I", 1 + max(arg for op, arg, _ in pickletools.genops(body + b".")
                                   if op.name in ("BINPUT", "LONG_BINPUT")))
    return (b"\x80\x02}" + body + b"r" + at + b"0(" + (b"j" + at + b"K\x01") * count + b"u.")


def shared_bytes_arrays(copies):
    """One 1 MB byte string, memoized, then the data of `copies` arrays."""
    data = b"\x00" * 2**20
    arrays = [Reduced(np.core.numeric._frombuffer, (data, np.dtype("u1"), (len(data),), "C")) for _ in range(copies)]
    return pickle.dumps(arrays, protocol=4)


HOSTILE = {
    "build_on_global": b"\x80\x02" + INDEX + STATE + b"b" + DONE,
    "build_on_stack_global": b"\x80\x04\x8c\x18pandas.core.indexes.base\x8c\x05Index\x93" + STATE + b"b" + DONE,
    "build_through_memo": b"\x80\x02" + INDEX + b"q\x000h\x00" + STATE + b"b" + DONE,
    # numpy's object scalar hands back its argument: the class, from a call.
    "build_on_class_from_call": (b"\x80\x02cnumpy.core.multiarray\nscalar\ncnumpy\ndtype\n" + text("O8")
                                 + b"\x89\x88\x87R" + INDEX + b"\x86R" + STATE + b"b" + DONE),
    "build_on_shared_nat": b"\x80\x02cpandas._libs.tslibs.nattype\n__nat_unpickle\n)R" + STATE + b"b" + DONE,
    # PeriodDtype hands out one instance per frequency.
    "build_on_shared_period_dtype": (b"\x80\x02cpandas.core.dtypes.dtypes\nPeriodDtype\n" + text("D") + b"\x85R}"
                                     + text("freq") + b"cpandas._libs.tslibs.offsets\nHour\n)Rsb" + DONE),
    "items_set_on_class": b"\x80\x02" + INDEX + b"(" + text("empty") + b"\x88u" + DONE,
    "append_to_class": b"\x80\x02" + INDEX + b"K\x01a" + DONE,
    "call_of_a_built_value": b"\x80\x02cnumpy\ndtype\n" + text("f8") + b"\x85R)R.",
    "instance_of_data_only_class": b"\x80\x02cnumpy\nndarray\nJ\x00\x00\x00\x08\x85\x85\x81.",
    "memo_index_2_26": b"\x80\x02Nr\x00\x00\x00\x04.",
    "memo_get_never_stored": b"\x80\x02Nj\x00\x00\x00\x01.",
    "bytearray_of_a_size": b"\x80\x02c__builtin__\nbytearray\n\x8a\x04\x00\x00\x00\x20\x85R.",
    "set_of_a_lazy_range": b"\x80\x02c__builtin__\nset\n" + lazy_range(2**24) + b"\x85R.",
    "index_over_a_lazy_range": (b"\x80\x02cpandas.core.indexes.base\n_new_Index\ncpandas.core.indexes.base\nIndex\n}"
                                + text("data") + lazy_range(2**25) + b"s" + text("dtype") + text("float64")
                                + b"s\x86R."),
    "length_past_the_end": b"\x80\x04\x8e\x00\x00\x00\x00\x00\x00\x01\x00.",
    "other_global": b"cposix\nsystem\n(S'true'\ntR.",
    "other_stack_global": b"\x80\x04\x8c\x08builtins\x8c\x04eval\x93\x8c\x011\x85R.",
    # the empty name of the caller's instrument class, where there is none
    "instance_of_the_empty_global": b"\x80\x02c\n\n)\x81}b.",
    # ---- the frame and the reader read different bytes
    "argument_past_its_frame": frame_desync(),
    "frame_inside_a_frame": (b"\x80\x04\x95" + struct.pack("<Q", 11) + b"\x95" + struct.pack("<Q", 1) + b"N."),
    # ---- state given to what the process shares
    "build_on_shared_na": b"\x80\x02cpandas._libs.missing\nNA\n" + STATE + b"b" + DONE,
    "reconstructor_of_a_shared_dtype": crafted((copyreg._reconstructor, (pd.PeriodDtype, pd.PeriodDtype, "D"),
                                                {"freq": offsets.Hour()})),
    "flexible_scalar": crafted((np.core.multiarray.scalar, (np.dtype("S"), b""))),
    "text_scalar_of_no_size": (b"\x80\x02cnumpy.core.multiarray\nscalar\ncnumpy\ndtype\n" + text("U")
                               + b"\x89\x88\x87R(K\x03" + text("<") + b"NNNK\x00K\x04K\x08tbC\x00\x86R."),
    "new_offsets_of_a_shared_zone": crafted((pytz._p, ("Asia/Shanghai", 12345, 0, "XYZ"))),
    "new_frequency_of_period_dtype": crafted((pd.PeriodDtype, (offsets.Day(7),))),
    "interval_dtype_of_an_odd_unit": crafted((copyreg._reconstructor, (pd.IntervalDtype, object, None),
                                             {"subtype": np.dtype("M8[7s]"), "closed": "right"})),
    "zone_from_a_path": crafted((dateutil.tz.tz.tzfile, (None, "/etc/../etc/passwd"))),
    # ---- numpy and pandas invariants
    "dtype_state_of_six_items": crafted(dtype_reduction("f8", (3, "<", None, None, None, -1))),
    "object_array_short_of_its_shape": crafted((np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"),
                                               (1, (5,), np.dtype("O"), False, [1]))),
    "array_bytes_short_of_its_shape": crafted((np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"),
                                              (1, (5,), np.dtype("f8"), False, b"\x00" * 8))),
    "record_with_object_fields": crafted(dtype_reduction("V16", (3, "|", None, ("a",), {"a": (np.dtype("O"), 0)},
                                                                 16, 1, 0))),
    "record_field_far_outside": crafted(dtype_reduction("V8", (3, "|", None, ("a",), {"a": (np.dtype("f8"), 2**40)},
                                                                8, 1, 16))),
    "multi_index_codes_past_levels": crafted((pd.core.indexes.base._new_Index,
                                              (pd.MultiIndex, {"levels": [pd.Index([1])], "codes": [np.array([5])],
                                                               "names": [None], "sortorder": None}))),
    "frame_index_longer_than_values": crafted(
        (pd.core.internals.managers.BlockManager,
         ((pd.core.internals.api.make_block(np.zeros((1, 2)), placement=slice(0, 1), ndim=2),),
          [pd.Index(["a"]), pd.RangeIndex(5)]))),
    "frame_column_placed_twice": crafted(
        (pd.core.internals.managers.BlockManager,
         ((pd.core.internals.api.make_block(np.zeros((2, 2)), placement=np.array([0, 0]), ndim=2),),
          [pd.Index(["a", "b"]), pd.RangeIndex(2)]))),
    "time_index_off_its_frequency": crafted((pd.core.indexes.datetimes._new_DatetimeIndex,
                                             (pd.DatetimeIndex, {"data": pd.date_range("2020", periods=3)._data
                                                                 .copy().__class__._simple_new(
                                                                     np.array([0, 1, 5], dtype="M8[ns]"),
                                                                     freq=offsets.Nano())}))),
    # ---- cost far beyond size
    "punycode": crafted((codecs.encode, ("\u4e2d" * 15000, "punycode"))),
    "void_scalar_of_500_mb": crafted(dtype_reduction("V500000000", (3, "|", None, None, None, 500000000, 1, 0))),
    "twenty_million_empty_columns": crafted((pd.core.internals.managers.BlockManager,
                                             ((), [pd.RangeIndex(20_000_000), pd.RangeIndex(0)]))),
    "index_over_a_shared_nested_list": crafted((pd.core.indexes.base._new_Index,
                                                (pd.core.indexes.numeric.Int64Index,
                                                 {"data": nested(40, lambda v: [v, v])}))),
    "text_of_a_shared_nested_list": crafted((copyreg._reconstructor, (str, str, nested(40, lambda v: [v, v]))),
                                            protocol=4),
    # {t30: 1}, written by hand: hashing the key here would cost 2**30 steps
    "key_of_a_shared_nested_tuple": b"\x80\x02}" + pickle.dumps(nested(30, lambda v: (v, v)), 2)[2:-1] + b"K\x01s.",
    "integer_of_a_million_digits": b"I" + b"7" * 10**6 + b"\n.",
    # where an integer's hash starts to wrap, keys could be made to collide
    "key_of_2_61": b"\x80\x02}" + pickle.dumps(2**61, 2)[2:-1] + b"K\x01s.",
    "array_data_shared_a_thousand_times": shared_bytes_arrays(1000),
    # ---- caches keyed by a text that the value would not be alone to have
    "period_dtype_of_a_normalized_month_end": crafted((pd.PeriodDtype, (offsets.MonthEnd(1, normalize=True),))),
    "period_dtype_of_a_shifted_business_day": crafted((pd.PeriodDtype, (offsets.BusinessDay(
        offset=datetime.timedelta(seconds=7)),))),
    "interval_dtype_in_a_fixed_zone_named_utc": crafted((copyreg._reconstructor, (pd.IntervalDtype, object, None),
                                                         {"subtype": pd.DatetimeTZDtype(tz=FAKE_UTC), "closed": "right"})),
    "interval_index_in_a_fixed_zone_named_utc": crafted((pd.core.indexes.interval._new_IntervalIndex, (
        pd.IntervalIndex, {"left": pd.DatetimeIndex(["2020"], tz=FAKE_UTC), "right": pd.DatetimeIndex(["2021"], tz=FAKE_UTC),
                           "closed": "right", "name": None}))),
    "zone_name_with_extra_slashes": crafted((dateutil.tz.tz.tzfile, (None, "/usr/share/zoneinfo/Asia//Shanghai"))),
    "zone_from_a_rule_text": crafted((dateutil.tz.tz.tzfile, (None, "XYZ+3"))),
    # ---- each rule's cost bounded by the answer's size
    "multi_index_levels_at_the_lazy_cap": lazy_levels(10_000),
    "empty_columns_at_the_lazy_cap": lazy_columns(10_000),
    "holidays_made_again_and_again": holidays(10_000),
    "offset_with_holidays_as_a_key_again_and_again": offset_keys(50_000),
    "tuple_keys_past_the_bound": pickle.dumps({(i,): 0 for i in range(5000)}, protocol=4),
    "sparse_length_of_2_48": crafted((pd._libs.sparse.IntIndex, (2**48, np.array([0], dtype="i4")))),
}


def shared_state():
    """Sizes of the caches and registries an answer could grow."""
    return (len(pytz.timezone("Asia/Shanghai")._tzinfos), len(pd.PeriodDtype._cache_dtypes),
            len(pytz._tzinfo_cache), len(pd.IntervalDtype._cache_dtypes), vars(pd.NA) if hasattr(pd.NA, "__dict__") else None)


def class_states():
    import pandas.core.indexes.base as base

    classes = [base.Index, pd.DatetimeIndex, pd.DataFrame, pd.Series, np.dtype, np.ndarray,
               type(pd.NaT), offsets.Day]
    return {c: dict(vars(c)) for c in classes}


# The reason a case is about, where a wrong one would also refuse it.
REASONS = {
    "set_of_a_lazy_range": "range index far longer than the answer",
    "index_over_a_lazy_range": "range index far longer than the answer",
    "key_of_2_61": "a key that is a very large integer",
    "instance_of_the_empty_global": "global . is not admitted",
    "period_dtype_of_a_normalized_month_end": "does not name",
    "period_dtype_of_a_shifted_business_day": "new frequency",
    "interval_dtype_in_a_fixed_zone_named_utc": "does not name alone",
    "interval_index_in_a_fixed_zone_named_utc": "does not name alone",
    "zone_name_with_extra_slashes": "not one of the system's zones",
    "zone_from_a_rule_text": "not one of the system's zones",
    "multi_index_levels_at_the_lazy_cap": "rebuilds far more data than it holds",
    "empty_columns_at_the_lazy_cap": "rebuilds far more data than it holds",
    "holidays_made_again_and_again": "rebuilds far more data than it holds",
    "offset_with_holidays_as_a_key_again_and_again": "rebuilds far more data than it holds",
    "tuple_keys_past_the_bound": "more than 4096 tuple or frozenset keys",
    "sparse_length_of_2_48": "sparse index far longer than the answer",
}


@pytest.mark.parametrize("name", list(HOSTILE))
@pytest.mark.parametrize("layer", ["inner", "outer"])
def test_hostile_streams_are_refused(client, fake, name, layer):
    before, shared = class_states(), shared_state()
    stream = HOSTILE[name]
    fake.replies.append((200, layers(stream) if layer == "inner" else stream))
    with pytest.raises(APIException) as info:
        client.data_array()
    assert REASONS.get(name, "") in str(info.value)
    assert class_states() == before
    assert shared_state() == shared
    assert pd.Index([1, 2, 3]).empty is False and not hasattr(pd.NaT, "empty") and not hasattr(pd.NA, "empty")
    assert pd.PeriodDtype("D").freq == offsets.Day()
    assert np.dtype("S").itemsize == 0 and np.array(["hello"], dtype="S")[0] == b"hello"
    assert pd.period_range("2020-01-01", periods=3, freq="D").freq == offsets.Day()


def test_hostile_streams_cost_little_memory_and_time(run_python, tmp_path):
    streams = tmp_path / "streams.pk"
    streams.write_bytes(pickle.dumps(list(HOSTILE.values())))
    code = """
import pickle, resource, time, types, zlib
from quillon.mod.orvet.utils import ovrpc
def answer(inner):
    body = pickle.dumps(zlib.compress(inner))
    return types.SimpleNamespace(status_code=200, content=body, headers={})
ovrpc.ov_api._handle_response(answer(pickle.dumps(list(range(10)))))
streams = pickle.load(open(%r, "rb"))
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
slowest = 0.0
for stream in streams:
    start = time.perf_counter()
    try:
        ovrpc.ov_api._handle_response(answer(stream))
    except Exception as e:
        assert type(e).__name__ == "APIException", e
    slowest = max(slowest, time.perf_counter() - start)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) // 1024, slowest)
""" % (str(streams),)
    grown_mb, slowest = run_python(code).stdout.split()[-2:]
    # Far below what the streams cost an unchecked reader (hundreds of MB,
    # seconds); the bound on time only catches a cost that explodes.
    assert int(grown_mb) < 200
    assert float(slowest) < 5.0


@pytest.mark.parametrize("body", [
    b"<html><body>502 Bad Gateway</body></html>",  # a proxy's page with status 200
    b"\x80\x80",  # unsupported protocol
    b"Bad Gateway",  # reads as a length past the end
])
def test_body_that_is_no_pickle(client, fake, body):
    fake.replies.append((200, body))
    with pytest.raises(APIException, match="不是平台应答") as info:
        client.data_array()
    message = str(info.value)
    assert "200" in message and "application/octet-stream" in message and repr(body[:16]) in message
    assert body[16:] == b"" or body[16:] not in message.encode()


def test_inner_layer_that_is_no_pickle(client, fake):
    fake.replies.append((200, layers(b"\xc1 not msgpack either")))
    with pytest.raises(APIException, match="不是平台应答"):
        client.data_array()


# ---------------------------------------------------------------- mutated answers

def mutation_seeds():
    """Legitimate answers of the forms real ones carry, in several protocols."""
    frame = pd.DataFrame({"f": [1.5, 2.5, np.nan], "d": pd.date_range("2020", periods=3, tz="Asia/Shanghai"),
                          "c": pd.Categorical(["a", "b", "a"]), "i": pd.array([1, None, 3], dtype="Int64"),
                          "o": ["x", None, 1]}, index=pd.date_range("2021", periods=3, freq="B", name="t"))
    values = [frame, {"k": frame["f"], "m": pd.MultiIndex.from_product([[1, 2], ["a"]]), "p": pd.Period("2020Q1")},
              [np.arange(4).reshape(2, 2), pd.period_range("2020", periods=2, freq="M"), {1, 2}, b"ab", 2**70]]
    return [pickle.dumps(v, protocol=p) for v in values for p in (2, 4, 5)]


def test_mutated_answers_give_a_value_or_a_clean_refusal(ovrpc):
    import random
    import time

    rng = random.Random(31)
    seeds = mutation_seeds()
    deadline = time.monotonic() + 20
    outcomes = collections.Counter()
    for n in range(20000):
        if time.monotonic() > deadline:
            break
        data = bytearray(rng.choice(seeds))
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(data))
            how = rng.random()
            if how < 0.6:
                data[at] = rng.randrange(256)
            elif how < 0.8:
                del data[at:at + rng.randint(1, 8)]
            else:
                data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        try:
            ovrpc._checked_loads(bytes(data))
            outcomes["value"] += 1
        except pickle.UnpicklingError as e:
            assert len(str(e)) <= 1100
            outcomes["refused"] += 1
    assert outcomes["refused"] > 100 and sum(outcomes.values()) >= 300, outcomes


@pytest.mark.parametrize("args, error", [
    (("\ud800",), TypeError),  # text, not bytes
    ((b"\x80\x04N.", "\ud800"), TypeError),  # no class
    ((b"\x80\x04\x8c\x03\xed\xa0\x80\x8c\x01x\x93.",), pickle.UnpicklingError),  # a lone surrogate names a global
    ((b"c\xed\xa0\x80\nx\n.",), pickle.UnpicklingError),
    ((b"\x80\x04}\x8c\x03\xed\xa0\x80K\x01s.",), type(None)),  # such text as a plain key is a value
])
def test_bad_arguments_and_lone_surrogates(ovrpc, args, error):
    if error is type(None):
        assert ovrpc._checked_loads(*args) == {"\ud800": 1}
        return
    with pytest.raises(error) as info:
        ovrpc._checked_loads(*args)
    assert "Unable to cast" not in str(info.value)


# ---------------------------------------------------------------- depth, arithmetic, memory order

def deep_objects(depth):
    value = None
    for _ in range(depth):
        value = np.array([value, 1], dtype=object)
    return value


def deep_record(depth):
    dtype = np.dtype("f8")
    for _ in range(depth):
        dtype = np.dtype([("a", dtype)])
    return dtype


def time_array(values, freq, dtype="M8[ns]"):
    f, a, st = pd.date_range("2020", periods=1).array.__reduce__()
    return Reduced(f, a, (np.dtype(dtype), np.array(values, dtype="i8").view(dtype), {"_freq": freq}))


def nested_lists_by_appends():
    # L0 = [], L1 = [L0], then L0.append(L1): a container grown after another
    # holds it (so nesting could grow unseen, one level per opcode).
    return b"\x80\x02]q\x00]q\x01h\x00a0h\x00h\x01a."


I64 = np.iinfo("i8")
DEEP = "values nested deeper than 100 levels"
REFUSED = {
    # nesting the answer chooses, each refused at the stated depth
    "tuple_around_a_long_bytes": (b"\x80\x04\x8e" + struct.pack("<Q", 2000) + b"x" * 2000 + b"\x85" * 5000 + b".",
                                  DEEP),
    "object_arrays": (pickle.dumps(deep_objects(150), protocol=4), DEEP),
    "record_dtypes": (pickle.dumps(deep_record(40), protocol=4), DEEP),
    "frozenset_key": (pickle.dumps({nested(150, lambda v: frozenset([v])): 1}, protocol=4), DEEP),
    "categories": (pickle.dumps(pd.Categorical([nested(120, lambda v: (v,))]), protocol=4), DEEP),
    "multi_index_level": (pickle.dumps(pd.MultiIndex.from_arrays([[nested(120, lambda v: (v,))], [1]]), protocol=4),
                          DEEP),
    "list_grown_inside_another": (nested_lists_by_appends(), "a container already inside another value"),
    # arithmetic on sizes and steps
    "shape_times_item_size_wraps_to_0": (crafted((np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"),
                                                  (1, (2**34,), Reduced(*dtype_reduction(
                                                      "S1", (3, "|", None, None, None, 2**30, 1, 0))), False, b""))),
                                         "bytes do not match its shape"),
    "dtype_of_an_empty_descriptor": (crafted(dtype_reduction("", (3, "<", None, None, None, -1, -1, 0))),
                                     "numpy dtype"),
    "step_past_int64": (pickle.dumps(time_array([I64.min + 1, I64.max], offsets.Nano()), protocol=4),
                        "does not follow its frequency"),
    # broken values pandas' own constructors refuse
    "nat_with_a_frequency": (pickle.dumps(time_array([I64.min], offsets.Day()), protocol=4), "NaT and a frequency"),
    "nat_after_a_wrapping_step": (pickle.dumps(time_array([I64.max, I64.min], offsets.Nano()), protocol=4),
                                  "NaT and a frequency"),
    "frequency_of_multiple_0": (pickle.dumps(time_array([0, 1], offsets.Day(0)), protocol=4), "multiple 0"),
    "period_of_multiple_0": (crafted((pd.Period, (None, offsets.Day(0), 1))), "multiple 0"),
    "period_array_of_floats": (crafted((pd.period_range("2020", periods=1).array.__reduce__()[0],
                                        pd.period_range("2020", periods=1).array.__reduce__()[1],
                                        (pd.PeriodDtype("D"), np.array([1.7]), {}))), "other than ordinals"),
    "time_index_over_2d_data": (crafted((pd.core.indexes.base._new_Index,
                                         (pd.TimedeltaIndex, {"data": pd.to_timedelta([1, 2]).array.reshape(1, 2),
                                                              "name": None}))), "not one-dimensional"),
}


@pytest.mark.parametrize("name", list(REFUSED))
def test_refused_for_their_reason(ovrpc, name):
    stream, reason = REFUSED[name]
    with pytest.raises(pickle.UnpicklingError) as info:
        ovrpc._checked_loads(stream)
    assert reason in str(info.value)


def shared_text_array():
    """An Index and a StringArray over one memoized array holding None."""
    values = np.array(["a", None], dtype=object)
    f, a, state = pd.array(["a", None], dtype="string").__reduce__()
    return pickle.dumps([pd.Index(values), Reduced(f, a, (state[0], values, state[2]))], protocol=4)


TEXT = pd.DataFrame({"a": ["x", "y", "z"], "b": ["u", "v", "w"]})
SAME_AS_PICKLE = {
    "fortran_objects": pickle.dumps(np.asfortranarray(np.array([["a", "b", "c"], ["d", "e", "f"]], dtype=object))),
    "transposed_text_frame": pickle.dumps(TEXT.T),
    "text_frame_values": pickle.dumps(TEXT.values, protocol=0),
    "fortran_objects_3d": pickle.dumps(np.asfortranarray(np.arange(24).astype(object).reshape(2, 3, 4)), protocol=2),
}


@pytest.mark.parametrize("name", list(SAME_AS_PICKLE))
def test_values_in_their_own_order_and_unshared(ovrpc, name):
    stream = SAME_AS_PICKLE[name]
    expected = pickle.loads(stream)
    same(ovrpc._checked_loads(stream), expected, name)


def test_text_array_leaves_a_shared_array_alone(ovrpc):
    index, text = ovrpc._checked_loads(shared_text_array())
    assert index.tolist() == ["a", None]
    tm.assert_extension_array_equal(text, pd.array(["a", None], dtype="string"))


@pytest.mark.parametrize("view", [
    lambda b: memoryview(b[::-1])[::-1],  # reversed layout
    lambda b: memoryview(bytes(x for c in b for x in (c, 0)))[::2],  # every other byte
])
def test_buffers_read_in_their_logical_order(ovrpc, view):
    data = pickle.dumps({"a": [1, 2.5, "x"]}, protocol=4)
    assert ovrpc._checked_loads(view(data)) == {"a": [1, 2.5, "x"]}


def test_zones_and_stamps_leave_caches_and_warnings_alone(ovrpc, run_python):
    factory = dateutil.tz.tzoffset
    got = ovrpc._checked_loads(pickle.dumps(pd.Timestamp("2020", tz=factory("QZ", 3600)), protocol=4))
    assert got.tz == factory("QZ", 3600) and got.tz is not factory("QZ", 3600)
    assert ("QZ", datetime.timedelta(hours=1)) not in factory._TzOffsetFactory__instances
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        stamp = pd.Timestamp("2020-01-02", freq="D")
    code = """
import warnings
import pandas
warnings.simplefilter("error")
warnings.catch_warnings = None  # a reader that swapped the process's filters would fail here
from quillon.mod.orvet.utils.ovrpc import _checked_loads
print(_checked_loads(%r)._freq)
""" % (pickle.dumps(stamp, protocol=4),)
    assert run_python(code).stdout.split()[-1] == "<Day>"


def test_first_reads_from_threads_at_once(run_python):
    # pandas is first imported by the reads themselves, while other threads wait
    data = pickle.dumps(pd.DataFrame({"a": [1.0]}, index=pd.date_range("2020", periods=1, tz="Asia/Shanghai")))
    code = """
import threading
from quillon.mod.orvet.utils.ovrpc import _checked_loads
got = []
threads = [threading.Thread(target=lambda: got.append(_checked_loads(%r)), daemon=True) for _ in range(6)]
for t in threads:
    t.start()
for t in threads:
    t.join(20)
print(len(got))
""" % (data,)
    assert run_python(code).stdout.split()[-1] == "6"


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves memory past any limit")
def test_memory_running_out_is_a_memory_error(run_python):
    code = """
import os, resource
from quillon.mod.orvet.utils.ovrpc import _checked_loads
_checked_loads(b"\\x80\\x02N.")
stream = b"\\x80\\x02]" + b"Na" * 20_000_000 + b"."  # 160 MB of list slots from 40 MB
size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + 60 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    _checked_loads(stream)
except MemoryError:
    print("MemoryError")
"""
    assert run_python(code).stdout.split()[-1:] == ["MemoryError"]
