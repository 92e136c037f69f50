// What the answer reader's machine and its rules share: the admitted
// globals, the libraries, the checks every rule uses, the read's cost
// account and numpy's dtypes and arrays. See answer_reader.hpp.
#pragma once

#include "common/answer_reader.hpp"
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace quillon {
namespace answer_reader {
namespace parts {


const std::size_t kMaxMessage = 1000;
const int kMaxKeyNodes = 256;
const std::size_t kMaxDigits = 4300;
const std::size_t kMaxLongBytes = 1800;  // about 4,300 decimal digits
const std::size_t kMaxDims = 32;
// How deep values may nest (containers, keys, dtypes, object arrays, levels,
// categories, each call's arguments a level): the reader, numpy and pandas
// walk such values recursively (hashing, comparing, freeing), on the C stack.
const int kMaxDepth = 100;

// A new reference from the C API, or its error raised.
inline py::object checked(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Text of any Python object, whatever characters it holds.
inline std::string text_of(py::handle h);

// What an error says, or its type's name when it says nothing.
inline std::string reason_of(const py::error_already_set &e) {
    std::string why = text_of(e.value());
    if (why.empty()) why = text_of(py::type::of(e.value()).attr("__name__"));
    return why;
}

inline std::string text_of(py::handle h) {
    PyObject *t = PyObject_Str(h.ptr());
    if (!t) {
        PyErr_Clear();
        return "?";
    }
    // Only the start of a long text is ever shown: cut before copying it.
    if (PyUnicode_Check(t) && PyUnicode_GET_LENGTH(t) > static_cast<Py_ssize_t>(kMaxMessage)) {
        PyObject *start = PyUnicode_Substring(t, 0, kMaxMessage);
        Py_DECREF(t);
        if (!start) {
            PyErr_Clear();
            return "?";
        }
        t = start;
    }
    PyObject *b = PyUnicode_AsEncodedString(t, "utf-8", "replace");
    Py_DECREF(t);
    if (!b) {
        PyErr_Clear();
        return "?";
    }
    std::string out(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    return out;
}

// At most `n` bytes of `s`, never ending inside a character.
inline std::string head(const std::string &s, std::size_t n) {
    return s.substr(0, utf8_cut(s, n));
}

inline std::string cut(std::string s) {
    if (s.size() > kMaxMessage) s = head(s, kMaxMessage - 3) + "...";
    return s;
}
[[noreturn]] inline void refuse(const std::string &why) { throw Refused(cut(why)); }
[[noreturn]] inline void malformed(const std::string &why) { throw NotPickle(cut(why)); }

// ---------------------------------------------------------------- the admitted globals

enum Kind {
    // builtins and the standard library
    kSet, kFrozenset, kBytearray, kBytes, kComplex, kSlice, kGetattr, kObject, kInt, kFloat, kStr, kList,
    kDict, kTuple, kOrderedDict, kDefaultdict, kReconstructor, kEncode, kDate, kTime, kDateTime,
    kTimedelta, kTimezone, kDecimal, kTzinfoBase,
    // zones
    kPytzUtc, kPytzZone, kPytzFixed, kZoneInfo, kZoneInfoUnpickle, kTzFile, kTzUtc, kTzOffset, kTtInfo, kWeekday,
    kRelativedelta,
    // numpy
    kDtype, kNdarray, kNpReconstruct, kNpScalar, kNpFromBuffer,
    // pandas scalars and offsets
    kTimestamp, kPdTimedelta, kNaT, kNA, kPeriod, kInterval, kOffset,
    // pandas arrays and dtypes
    kNDArrayBacked, kIntervalMixin, kDatetimeArray, kTimedeltaArray, kPeriodArray, kCategorical,
    kStringArray, kIntervalArray, kMaskedArray, kSparseArray, kIntIndex, kDatetimeTZDtype, kPeriodDtype,
    kCategoricalDtype, kIntervalDtype, kSparseDtype, kMaskedDtype, kStringDtype,
    // pandas containers
    kBlock, kBlockManager, kSingleBlockManager, kDataFrame, kSeries, kNewIndex, kNewDatetimeIndex,
    kNewIntervalIndex, kIndexClass,
    kEnum, kInstrument,
};

struct Global {
    std::string module, name;
    Kind kind;
    bool frames_only;
};

inline const std::vector<Global> &globals() {
    static const std::vector<Global> table = [] {
        std::vector<Global> t = {
            {"builtins", "set", kSet, false}, {"builtins", "frozenset", kFrozenset, false},
            {"builtins", "bytearray", kBytearray, false}, {"builtins", "bytes", kBytes, false},
            {"builtins", "complex", kComplex, false}, {"builtins", "slice", kSlice, true},
            {"builtins", "getattr", kGetattr, false}, {"builtins", "object", kObject, false},
            {"builtins", "int", kInt, false}, {"builtins", "float", kFloat, false},
            {"builtins", "str", kStr, false}, {"builtins", "list", kList, false},
            {"builtins", "dict", kDict, false}, {"builtins", "tuple", kTuple, false},
            {"collections", "OrderedDict", kOrderedDict, false},
            {"collections", "defaultdict", kDefaultdict, false},
            {"copyreg", "_reconstructor", kReconstructor, false}, {"_codecs", "encode", kEncode, false},
            {"datetime", "date", kDate, false}, {"datetime", "time", kTime, false},
            {"datetime", "datetime", kDateTime, false}, {"datetime", "timedelta", kTimedelta, false},
            {"datetime", "timezone", kTimezone, false},
            {"datetime", "tzinfo", kTzinfoBase, false}, {"decimal", "Decimal", kDecimal, false},
            {"pytz", "_UTC", kPytzUtc, false}, {"pytz", "_p", kPytzZone, false},
            {"zoneinfo", "ZoneInfo", kZoneInfo, false}, {"zoneinfo", "ZoneInfo._unpickle", kZoneInfoUnpickle, false},
            {"dateutil.tz.tz", "tzfile", kTzFile, false}, {"dateutil.tz.tz", "tzutc", kTzUtc, false},
            {"dateutil.tz.tz", "tzoffset", kTzOffset, false}, {"dateutil.tz.tz", "_ttinfo", kTtInfo, false},
            {"dateutil.relativedelta", "relativedelta", kRelativedelta, false},
            {"dateutil._common", "weekday", kWeekday, false}, {"pytz", "FixedOffset", kPytzFixed, false},
            {"numpy", "dtype", kDtype, false}, {"numpy", "ndarray", kNdarray, true},
            {"numpy.core.multiarray", "_reconstruct", kNpReconstruct, true},
            {"numpy.core.multiarray", "scalar", kNpScalar, false},
            {"numpy.core._multiarray_umath", "scalar", kNpScalar, false},
            {"numpy.core.numeric", "_frombuffer", kNpFromBuffer, true},
            {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp", kTimestamp, false},
            {"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle", kPdTimedelta, false},
            {"pandas._libs.tslibs.nattype", "__nat_unpickle", kNaT, false},
            {"pandas._libs.missing", "NA", kNA, true},
            {"pandas._libs.tslibs.period", "Period", kPeriod, true},
            {"pandas._libs.interval", "Interval", kInterval, true},
            {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked", kNDArrayBacked, true},
            {"pandas._libs.interval", "__pyx_unpickle_IntervalMixin", kIntervalMixin, true},
            {"pandas.core.arrays.datetimes", "DatetimeArray", kDatetimeArray, true},
            {"pandas.core.arrays.timedeltas", "TimedeltaArray", kTimedeltaArray, true},
            {"pandas.core.arrays.period", "PeriodArray", kPeriodArray, true},
            {"pandas.core.arrays.categorical", "Categorical", kCategorical, true},
            {"pandas.core.arrays.string_", "StringArray", kStringArray, true},
            {"pandas.core.arrays.interval", "IntervalArray", kIntervalArray, true},
            {"pandas.core.arrays.integer", "IntegerArray", kMaskedArray, true},
            {"pandas.core.arrays.floating", "FloatingArray", kMaskedArray, true},
            {"pandas.core.arrays.boolean", "BooleanArray", kMaskedArray, true},
            {"pandas.core.arrays.sparse.array", "SparseArray", kSparseArray, true},
            {"pandas._libs.sparse", "IntIndex", kIntIndex, true},
            {"pandas.core.dtypes.dtypes", "DatetimeTZDtype", kDatetimeTZDtype, true},
            {"pandas.core.dtypes.dtypes", "PeriodDtype", kPeriodDtype, true},
            {"pandas.core.dtypes.dtypes", "CategoricalDtype", kCategoricalDtype, true},
            {"pandas.core.dtypes.dtypes", "IntervalDtype", kIntervalDtype, true},
            {"pandas.core.arrays.sparse.dtype", "SparseDtype", kSparseDtype, true},
            {"pandas.core.arrays.string_", "StringDtype", kStringDtype, true},
            {"pandas.core.arrays.boolean", "BooleanDtype", kMaskedDtype, true},
            {"pandas._libs.internals", "_unpickle_block", kBlock, true},
            {"pandas.core.internals.managers", "BlockManager", kBlockManager, true},
            {"pandas.core.internals.managers", "SingleBlockManager", kSingleBlockManager, true},
            {"pandas.core.frame", "DataFrame", kDataFrame, true},
            {"pandas.core.series", "Series", kSeries, true},
            {"pandas.core.indexes.base", "_new_Index", kNewIndex, true},
            {"pandas.core.indexes.datetimes", "_new_DatetimeIndex", kNewDatetimeIndex, true},
            {"pandas.core.indexes.interval", "_new_IntervalIndex", kNewIntervalIndex, true},
        };
        for (const char *bits : {"Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64"})
            t.push_back({"pandas.core.arrays.integer", std::string(bits) + "Dtype", kMaskedDtype, true});
        for (const char *bits : {"Float32", "Float64"})
            t.push_back({"pandas.core.arrays.floating", std::string(bits) + "Dtype", kMaskedDtype, true});
        static const char *const index_classes[][2] = {
            {"base", "Index"},           {"datetimes", "DatetimeIndex"}, {"timedeltas", "TimedeltaIndex"},
            {"period", "PeriodIndex"},   {"category", "CategoricalIndex"}, {"multi", "MultiIndex"},
            {"numeric", "Int64Index"},   {"numeric", "UInt64Index"},       {"numeric", "Float64Index"},
            {"range", "RangeIndex"},     {"interval", "IntervalIndex"}};
        for (const auto &c : index_classes)
            t.push_back({std::string("pandas.core.indexes.") + c[0], c[1], kIndexClass, true});
        for (const char *offset :
             {"DateOffset", "Day", "Hour", "Minute", "Second", "Milli", "Micro", "Nano", "BusinessDay",
              "BusinessHour", "CustomBusinessDay", "CustomBusinessHour", "CustomBusinessMonthEnd",
              "CustomBusinessMonthBegin", "Week", "WeekOfMonth", "LastWeekOfMonth", "MonthEnd", "MonthBegin",
              "BusinessMonthEnd", "BusinessMonthBegin", "SemiMonthEnd", "SemiMonthBegin", "QuarterEnd",
              "QuarterBegin", "BQuarterEnd", "BQuarterBegin", "YearEnd", "YearBegin", "BYearEnd", "BYearBegin",
              "FY5253", "FY5253Quarter", "Easter"})
            t.push_back({"pandas._libs.tslibs.offsets", offset, kOffset, false});
        // Enumerations of the instrument class's module, and that class,
        // when the caller admits one (never found by name here).
        t.push_back({"", "", kEnum, false});
        t.push_back({"", "", kInstrument, false});
        return t;
    }();
    return table;
}

inline int find_global(const std::string &module_in, const std::string &name) {
    static const std::unordered_map<std::string, int> index = [] {
        std::unordered_map<std::string, int> m;
        for (std::size_t i = 0; i < globals().size(); ++i)
            m[globals()[i].module + '\n' + globals()[i].name] = static_cast<int>(i);
        return m;
    }();
    // The names old protocols write for a few of them.
    std::string module = module_in == "__builtin__" ? "builtins" : module_in == "copy_reg" ? "copyreg" : module_in;
    std::string plain = name;
    if (module_in == "__builtin__" && name == "unicode") plain = "str";
    if (module_in == "__builtin__" && name == "long") plain = "int";
    auto it = index.find(module + '\n' + plain);
    return it == index.end() ? -1 : it->second;
}

// One unique object per global, standing for it inside call arguments.
// Made under the GIL without a static guard: a guard waited on while the GIL
// is held deadlocks when the maker lets another thread run (imports do).
struct Markers {
    std::vector<PyObject *> of;
    std::unordered_map<PyObject *, int> back;
};
inline Markers *g_markers = nullptr;
inline const Markers &markers() {
    if (!g_markers) {
        auto *m = new Markers();
        for (std::size_t i = 0; i < globals().size(); ++i) {
            m->of.push_back(PyBaseObject_Type.tp_alloc(&PyBaseObject_Type, 0));
            if (!m->of.back()) throw py::error_already_set();
            m->back[m->of.back()] = static_cast<int>(i);
        }
        g_markers = m;
    }
    return *g_markers;
}
inline py::handle marker(int g) { return markers().of[g]; }
inline int global_of(py::handle h) {
    const auto &back = markers().back;
    auto it = back.find(h.ptr());
    return it == back.end() ? -1 : it->second;
}
inline std::string global_name(int g) {
    if (globals()[g].kind == kInstrument) return "the instrument class";
    if (globals()[g].kind == kEnum) return "an enumeration of the instrument's module";
    return globals()[g].module + "." + globals()[g].name;
}

// ---------------------------------------------------------------- libraries

struct Lib {
    py::object np, pd, datetime, np_dtype, np_ndarray, np_empty, np_frombuffer, np_datetime64, pd_index,
        series, frame, block_manager, single_block_manager, make_block, timestamp, pd_timedelta, nat, na,
        offsets, arrays, sparse_int_index, ordered_dict, defaultdict, pytz, pytz_utc,
        relativedelta, tz, zoneinfo, decimal, tzinfo_type, index_type,
        extension_array, block_type, datetime_array, timedelta_array, base_offset, tick, ns_datetimes,
        ns_timedeltas, td_type, weekday, enum_type, to_offset;
};
inline Lib *g_lib = nullptr;
// Under the GIL without a static guard (see markers()): a thread that finds
// it unmade while another makes it makes its own, and the later one is
// dropped.
inline const Lib &lib() {
    if (g_lib) return *g_lib;
    std::unique_ptr<Lib> made([] {
        auto *l = new Lib();
        auto imp = [](const char *m) { return py::module_::import(m); };
        l->datetime = imp("datetime");
        l->tzinfo_type = l->datetime.attr("tzinfo");
        l->ordered_dict = imp("collections").attr("OrderedDict");
        l->defaultdict = imp("collections").attr("defaultdict");
        l->decimal = imp("decimal").attr("Decimal");
        l->np = imp("numpy");
        l->np_dtype = l->np.attr("dtype");
        l->np_ndarray = l->np.attr("ndarray");
        l->np_empty = l->np.attr("empty");
        l->np_frombuffer = l->np.attr("frombuffer");
        l->np_datetime64 = l->np.attr("datetime64");
        l->pd = imp("pandas");
        l->pd_index = l->pd.attr("Index");
        l->index_type = l->pd_index;
        l->series = l->pd.attr("Series");
        l->frame = l->pd.attr("DataFrame");
        py::object managers = imp("pandas.core.internals.managers");
        l->block_manager = managers.attr("BlockManager");
        l->single_block_manager = managers.attr("SingleBlockManager");
        l->make_block = imp("pandas.core.internals.api").attr("make_block");
        l->timestamp = l->pd.attr("Timestamp");
        l->pd_timedelta = l->pd.attr("Timedelta");
        l->nat = l->pd.attr("NaT");
        l->na = l->pd.attr("NA");
        l->offsets = imp("pandas._libs.tslibs.offsets");
        l->arrays = l->pd.attr("arrays");
        l->sparse_int_index = imp("pandas._libs.sparse").attr("IntIndex");
        l->pytz = imp("pytz");
        l->pytz_utc = l->pytz.attr("utc");
        l->relativedelta = imp("dateutil.relativedelta").attr("relativedelta");
        l->weekday = imp("dateutil._common").attr("weekday");
        l->enum_type = imp("enum").attr("Enum");
        l->to_offset = imp("pandas.tseries.frequencies").attr("to_offset");
        l->tz = imp("dateutil.tz");
        l->zoneinfo = imp("zoneinfo").attr("ZoneInfo");
        l->extension_array = l->pd.attr("api").attr("extensions").attr("ExtensionArray");
        l->block_type = imp("pandas.core.internals.blocks").attr("Block");
        l->datetime_array = imp("pandas.core.arrays.datetimes").attr("DatetimeArray");
        l->timedelta_array = imp("pandas.core.arrays.timedeltas").attr("TimedeltaArray");
        l->base_offset = l->offsets.attr("BaseOffset");
        l->tick = l->offsets.attr("Tick");
        l->ns_datetimes = l->np_dtype("M8[ns]");
        l->ns_timedeltas = l->np_dtype("m8[ns]");
        l->td_type = l->datetime.attr("timedelta");
        return l;
    }());
    if (!g_lib) g_lib = made.release();
    return *g_lib;
}

// ---------------------------------------------------------------- checks

inline std::string type_name(py::handle h) {
    int g = global_of(h);
    if (g >= 0) return global_name(g);
    return py::str(py::type::of(h).attr("__qualname__")).cast<std::string>();
}

inline bool is_int(py::handle h) { return PyLong_CheckExact(h.ptr()) || PyBool_Check(h.ptr()); }
inline bool is_str(py::handle h) { return PyUnicode_CheckExact(h.ptr()); }
inline bool is_bytes(py::handle h) { return PyBytes_CheckExact(h.ptr()); }
inline bool is_tuple(py::handle h) { return PyTuple_CheckExact(h.ptr()); }
inline bool is_list(py::handle h) { return PyList_CheckExact(h.ptr()); }
inline bool is_dict(py::handle h) { return PyDict_CheckExact(h.ptr()); }

inline std::int64_t int_in(py::handle h, std::int64_t lo, std::int64_t hi, const char *what) {
    if (!is_int(h)) refuse(std::string(what) + " is not an integer but a " + type_name(h));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (overflow || v < lo || v > hi) refuse(std::string(what) + " out of range");
    return v;
}

inline std::string str_of(py::handle h, const char *what, std::size_t max_len = 256) {
    if (!is_str(h)) refuse(std::string(what) + " is not text but a " + type_name(h));
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    if (!p) {
        PyErr_Clear();
        refuse(std::string(what) + " is not valid text");
    }
    if (static_cast<std::size_t>(n) > max_len) refuse(std::string(what) + " is too long");
    return std::string(p, n);
}

inline py::tuple tuple_of(py::handle h, std::size_t lo, std::size_t hi, const char *what) {
    if (!is_tuple(h)) refuse(std::string(what) + " is not a tuple but a " + type_name(h));
    std::size_t n = PyTuple_GET_SIZE(h.ptr());
    if (n < lo || n > hi) refuse(std::string(what) + " has " + std::to_string(n) + " items");
    return py::reinterpret_borrow<py::tuple>(h);
}

inline py::dict dict_of(py::handle h, const char *what) {
    if (!is_dict(h)) refuse(std::string(what) + " is not a mapping but a " + type_name(h));
    return py::reinterpret_borrow<py::dict>(h);
}

// The keys of `d` must be among `allowed`.
inline void keys_within(const py::dict &d, std::initializer_list<const char *> allowed, const char *what) {
    for (auto item : d) {
        bool ok = false;
        if (is_str(item.first)) {
            std::string k = str_of(item.first, what, 64);
            for (const char *a : allowed) ok = ok || k == a;
        }
        if (!ok) refuse(std::string(what) + " has an unexpected entry");
    }
}
// A mapping whose keys are among `allowed`.
inline py::dict dict_within(py::handle h, std::initializer_list<const char *> allowed, const char *what) {
    py::dict d = dict_of(h, what);
    keys_within(d, allowed, what);
    return d;
}
inline py::object get(const py::dict &d, const char *key) {
    PyObject *v = PyDict_GetItemString(d.ptr(), key);
    return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
}

inline bool isinstance_of(py::handle h, const py::object &cls) {
    int r = PyObject_IsInstance(h.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool exact(py::handle h, const py::object &cls) { return py::type::of(h).is(cls); }

inline py::object expect(py::handle h, const py::object &cls, const char *what) {
    if (!isinstance_of(h, cls)) refuse(std::string(what) + " is a " + type_name(h));
    return py::reinterpret_borrow<py::object>(h);
}

// What one read may rebuild, in units: every rule is charged the weight of
// what it is given, at most kWorkPerByte units per byte of stream (plus
// kWorkFloor) for the read, so that a value shared through the memo cannot
// be rebuilt over and over. A weight counts what a rule may walk, expanded
// as the memo shares it: 1 per item of a container and per scalar, 1 per
// byte of text and bytes, and for a made array, index or extension array the
// larger of its bytes and 8 per element (so a lazy range weighs the length
// it expands to). Lazy lengths (ranges, slices, sparse indexes) are at most
// kLazyPerByte times the stream's size (plus kLazyFloor).
const std::uint64_t kWorkPerByte = 32, kWorkFloor = 1 << 22;
const std::int64_t kLazyPerByte = 8, kLazyFloor = 1 << 16;
// Rules whose library code walks each item in interpreted code (or hashes
// it) pay per item on top: kItemUnits per MultiIndex level entry and frame
// column, kHolidayUnits per holiday of a custom business offset (each made,
// and each time such an offset is hashed as a key). Keys whose hash the
// sender can choose to collide (tuples, frozensets) are at most
// kMaxCompoundKeys per read: their cost grows with the square of their count.
const std::uint64_t kItemUnits = 64, kHolidayUnits = 1024;
const int kMaxCompoundKeys = 4096;
struct ReadContext {
    std::uint64_t work = 0, work_limit = 0;
    std::int64_t lazy_limit = 0;
    int compound_keys = 0;
};
inline thread_local ReadContext *context = nullptr;

inline void charge_bytes(std::uint64_t n);

// What a dict or set may hash: no deep shared tuples, no integers chosen to
// collide.
inline void check_key(py::handle h, int &budget) {
    if (--budget < 0) refuse("a key nested too deep");
    if (PyLong_Check(h.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
        if (overflow || v >= (1LL << 61) || v <= -(1LL << 61)) refuse("a key that is a very large integer");
        return;
    }
    if (PyTuple_Check(h.ptr())) {
        Py_ssize_t n = PyTuple_GET_SIZE(h.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) check_key(PyTuple_GET_ITEM(h.ptr(), i), budget);
    }
}
inline void check_key(py::handle h) {
    int budget = kMaxKeyNodes;
    check_key(h, budget);
}
// A key a dict or set is about to hash.
inline void check_inserted_key(py::handle h) {
    check_key(h);
    if ((PyTuple_Check(h.ptr()) || PyFrozenSet_Check(h.ptr())) && ++context->compound_keys > kMaxCompoundKeys)
        refuse("more than " + std::to_string(kMaxCompoundKeys) + " tuple or frozenset keys");
    PyObject *o = h.ptr();
    if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyTuple_CheckExact(o) || o == Py_None)
        return;
    // Offsets hash all their holidays on every insert.
    py::object holidays = py::getattr(h, "holidays", py::none());
    if (PyTuple_Check(holidays.ptr())) charge_bytes(kHolidayUnits * PyTuple_GET_SIZE(holidays.ptr()));
}

inline void charge_bytes(std::uint64_t n) {
    context->work += n;
    if (context->work > context->work_limit) refuse("an answer that rebuilds far more data than it holds");
}

// Sums that stop at the top instead of wrapping.
inline std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
std::uint64_t size_of(py::handle h);

inline void check_lazy_length(std::int64_t start, std::int64_t stop, std::int64_t step, const char *what) {
    if (step == 0) refuse(std::string(what) + " with step 0");
    long double len = (static_cast<long double>(stop) - start) / step;
    if (len > context->lazy_limit) refuse(std::string(what) + " far longer than the answer");
}

// Runs a constructor; its ordinary errors mean the stream's values do not
// make that form.
template <class F>
inline py::object guarded(const char *form, F &&f) {
    static_assert(std::is_same_v<decltype(f()), py::object>, "rules hand back objects");
    try {
        return f();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        refuse(std::string(form) + " refused: " + head(reason_of(e), 300));
    }
}

// ---------------------------------------------------------------- numpy

// Units a datetime64 or timedelta64 dtype may carry.
inline bool time_unit(const std::string &u) {
    static const char *units[] = {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "generic"};
    for (const char *x : units)
        if (u == x) return true;
    return false;
}

// A record dtype: named fields of plain dtypes (no objects), each inside the
// record, built from names, formats and offsets.
inline py::object build_record_dtype(const py::tuple &st, std::int64_t elsize) {
    const std::int64_t kMaxRecord = 1 << 20;
    if (elsize <= 0 || elsize > kMaxRecord) refuse("numpy record size");
    py::tuple names = tuple_of(st[3], 1, 4096, "numpy record names");
    if (!is_dict(st[4]) || py::len(st[4]) != names.size()) refuse("numpy record fields");
    py::dict fields = py::reinterpret_borrow<py::dict>(st[4]);
    py::list formats, offsets, keys;
    for (auto n : names) {
        str_of(n, "numpy field name", 256);
        py::object f = get(fields, str_of(n, "numpy field name", 256).c_str());
        py::tuple field = tuple_of(f, 2, 2, "numpy record field");
        py::object fd = expect(field[0], lib().np_dtype, "numpy field dtype");
        if (fd.attr("hasobject").cast<bool>()) refuse("numpy record with object fields");
        std::int64_t off = int_in(field[1], 0, kMaxRecord, "numpy field offset");
        if (off + fd.attr("itemsize").cast<std::int64_t>() > elsize) refuse("numpy field past its record");
        keys.append(n);
        formats.append(fd);
        offsets.append(py::int_(off));
    }
    int_in(st[6], -1, 64, "numpy record alignment");
    std::int64_t flags = int_in(st[7], -128, 255, "numpy dtype flags") & 0xff;
    py::dict spec;
    spec["names"] = keys;
    spec["formats"] = formats;
    spec["offsets"] = offsets;
    spec["itemsize"] = py::int_(elsize);
    py::object out = guarded("numpy record dtype", [&] { return lib().np_dtype(spec, "align"_a = (flags & 128) != 0); });
    if ((out.attr("flags").cast<std::int64_t>() & 0xff) != flags)
        refuse("numpy record flags");
    return out;
}

// numpy.dtype(descr, align, copy) with its state, rebuilt from the
// descriptor text and checked state: plain numbers, times, text and bytes;
// never records, sub-arrays or objects with unusual flags.
inline py::object build_dtype(const py::tuple &args, const py::object &state) {
    std::string d = str_of(args[0], "dtype descriptor", 16);
    char kind = d.empty() ? 0 : d[0];
    std::string rest = d.empty() ? std::string() : d.substr(1);
    static const char *numeric[] = {"b1", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8",
                                    "f2", "f4", "f8", "f16", "c8", "c16", "c32", "O8", "O4"};
    bool plain = false;
    for (const char *n : numeric) plain = plain || d == n;
    bool times = d == "M8" || d == "m8";
    bool flexible = (kind == 'U' || kind == 'S' || kind == 'V') && !rest.empty() &&
                    rest.find_first_not_of("0123456789") == std::string::npos && rest.size() < 9;
    if (!plain && !times && !flexible) refuse("numpy dtype " + d);
    if (state.is_none()) refuse("numpy dtype without its state");
    py::tuple st = tuple_of(state, 8, 9, "numpy dtype state");
    std::int64_t version = int_in(st[0], 3, 4, "numpy dtype state version");
    std::string order = str_of(st[1], "byte order", 1);
    if (order != "<" && order != ">" && order != "|" && order != "=") refuse("numpy dtype byte order");
    if (!st[2].is_none()) refuse("numpy dtype with sub-arrays");
    std::int64_t elsize = int_in(st[5], -1, 1LL << 31, "numpy dtype item size");
    if (kind == 'V') return build_record_dtype(st, elsize);
    if (!st[3].is_none() || !st[4].is_none()) refuse("numpy dtype with fields");
    std::int64_t align = int_in(st[6], -1, 16, "numpy dtype alignment");
    std::int64_t flags = int_in(st[7], -128, 255, "numpy dtype flags") & 0xff;
    std::string spec = (order == "|" || order == "=") ? std::string("") : order;
    if (kind == 'O') {
        if (flags != 63) refuse("numpy object dtype flags");
        spec = "O";
    } else if (flexible) {
        std::int64_t unit = kind == 'U' ? 4 : 1;
        if (elsize <= 0 || elsize % unit || elsize > (1LL << 30)) refuse("numpy text dtype size");
        if (flags != (kind == 'U' ? 8 : 0)) refuse("numpy text dtype flags");
        spec += std::string(1, kind) + std::to_string(elsize / unit);
    } else {
        if (flags != 0 || elsize != -1 || align != -1) refuse("numpy dtype flags or size");
        spec += d;
    }
    if (times) {
        if (version != 4 || st.size() != 9) refuse("numpy time dtype without its unit");
        py::tuple meta = tuple_of(st[8], 2, 2, "numpy time dtype metadata");
        if (!is_dict(meta[0]) || py::len(meta[0]) != 0) refuse("numpy time dtype metadata");
        py::tuple unit = tuple_of(meta[1], 4, 4, "numpy time unit");
        if (!is_bytes(unit[0]) && !is_str(unit[0])) refuse("numpy time unit");
        std::string u = is_bytes(unit[0]) ? py::bytes(unit[0]).cast<std::string>() : str_of(unit[0], "unit", 8);
        if (!time_unit(u)) refuse("numpy time unit " + head(u, 8));
        std::int64_t num = int_in(unit[1], 1, 1 << 20, "numpy time unit count");
        if (int_in(unit[2], 1, 1, "numpy time unit divisor") != 1 || int_in(unit[3], 1, 1, "numpy time events") != 1)
            refuse("numpy time unit");
        if (u != "generic") spec += "[" + (num == 1 ? std::string("") : std::to_string(num)) + u + "]";
    } else if (st.size() == 9) {
        if (!st[8].is_none() && !(is_dict(st[8]) && py::len(st[8]) == 0)) refuse("numpy dtype metadata");
    }
    return lib().np_dtype(spec);
}

inline py::object dtype_of(py::handle h) { return expect(h, lib().np_dtype, "numpy dtype"); }

inline std::int64_t checked_count(const py::tuple &shape) {
    if (shape.size() > kMaxDims) refuse("numpy array with too many dimensions");
    std::int64_t n = 1;
    bool zero = false;
    for (auto dim : shape) {
        std::int64_t v = int_in(dim, 0, (1LL << 48), "numpy array dimension");
        if (v == 0) zero = true;
        else if (!zero && n > (1LL << 48) / v) refuse("numpy array shape too large");
        else if (!zero) n *= v;
    }
    return zero ? 0 : n;
}

// Where a fresh array of ours keeps its items (the buffer protocol does not
// serve every dtype).
inline void *data_pointer(const py::object &array) {
    Py_buffer view;
    // No format asked: numpy serves every dtype's bytes that way.
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_ANY_CONTIGUOUS | PyBUF_WRITABLE) < 0)
        throw py::error_already_set();
    void *p = view.buf;
    PyBuffer_Release(&view);
    return p;
}

// An array of `dtype` and `shape` filled from `data`: bytes whose length
// matches exactly, or for objects a list of exactly the items.
inline py::object build_array(const py::object &dtype, const py::tuple &shape, bool fortran, const py::object &data) {
    std::int64_t count = checked_count(shape);
    std::int64_t itemsize = dtype.attr("itemsize").cast<std::int64_t>();
    bool objects = dtype.attr("hasobject").cast<bool>();
    const char *order = fortran ? "F" : "C";
    if (objects) {
        if (!is_list(data) || static_cast<std::int64_t>(PyList_GET_SIZE(data.ptr())) != count)
            refuse("numpy object array whose items do not match its shape");
        py::object flat = lib().np_empty(count, dtype);
        // Items come in logical (C) order whatever the array's memory order.
        PyObject **cells = static_cast<PyObject **>(data_pointer(flat));
        for (std::int64_t i = 0; i < count; ++i) {
            PyObject *item = PyList_GET_ITEM(data.ptr(), i);
            Py_INCREF(item);
            Py_XSETREF(cells[i], item);
        }
        py::object out = flat.attr("reshape")(shape);
        return fortran ? lib().np.attr("asfortranarray")(out) : out;
    }
    if (itemsize <= 0) refuse("numpy array of empty items");
    py::buffer buf = py::reinterpret_borrow<py::buffer>(data);
    if (!is_bytes(data) && !PyByteArray_CheckExact(data.ptr()) && !PyMemoryView_Check(data.ptr()))
        refuse("numpy array data is a " + type_name(data));
    py::buffer_info info = buf.request();
    std::int64_t nbytes = 0;
    if (__builtin_mul_overflow(count, itemsize, &nbytes) || static_cast<std::int64_t>(info.size) != nbytes ||
        info.itemsize != 1 || !PyBuffer_IsContiguous(info.view(), 'C'))
        refuse("numpy array whose bytes do not match its shape");
    py::object out = lib().np_empty(shape, dtype, "order"_a = order);
    if (count) {
        std::memcpy(data_pointer(out), info.ptr, static_cast<std::size_t>(nbytes));
    }
    return out;
}

// The rules (answer_rules.cpp).
bool takes_state(Kind k, bool newobj);
py::object build_now(int g, const py::tuple &a, const Admit &admit);
py::object finish_rule(int g, const py::tuple &a, const py::object &state, const Admit &admit);

}  // namespace parts
}  // namespace answer_reader
}  // namespace quillon
