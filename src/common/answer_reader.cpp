// The pickle machine and the table of rebuild rules; see answer_reader.hpp.
//
// Cost: every opcode does constant work apart from the rules, which are
// linear in the data handed to them, and that data is bounded: at most
// kWorkPerByte times the stream's size per read, whatever the memo shares.
// Memory: a 32-byte slot per stack item and memo entry, each of which needs a
// byte of stream, and the interpreter objects one opcode makes (an empty set,
// 216 bytes, is the largest): about 300 bytes per byte of stream at worst, as
// for the interpreter's own reader, plus the rebuilt data. Shared references
// (memo) are built once and handed on, never copied or expanded. Keys hashed
// by a dict or set are bounded (tuples of at most kMaxKeyNodes nodes,
// integers below 2**61), numbers written as text at most 4,300 digits, and
// the only codec is latin-1.
#include "common/answer_reader.hpp"
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <memory>
#include <unordered_map>
#include <vector>

namespace quillon {
namespace answer_reader {
namespace {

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
py::object checked(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Text of any Python object, whatever characters it holds.
std::string text_of(py::handle h) {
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
std::string head(const std::string &s, std::size_t n) {
    return s.substr(0, utf8_cut(s, n));
}

std::string cut(std::string s) {
    if (s.size() > kMaxMessage) s = head(s, kMaxMessage - 3) + "...";
    return s;
}
[[noreturn]] void refuse(const std::string &why) { throw Refused(cut(why)); }
[[noreturn]] void malformed(const std::string &why) { throw NotPickle(cut(why)); }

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

const std::vector<Global> &globals() {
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

int find_global(const std::string &module_in, const std::string &name) {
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
Markers *g_markers = nullptr;
const Markers &markers() {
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
py::handle marker(int g) { return markers().of[g]; }
int global_of(py::handle h) {
    const auto &back = markers().back;
    auto it = back.find(h.ptr());
    return it == back.end() ? -1 : it->second;
}
std::string global_name(int g) {
    if (globals()[g].kind == kInstrument) return "the instrument class";
    if (globals()[g].kind == kEnum) return "an enumeration of the instrument's module";
    return globals()[g].module + "." + globals()[g].name;
}

// ---------------------------------------------------------------- libraries

struct Lib {
    py::object np, pd, datetime, np_dtype, np_ndarray, np_empty, np_frombuffer, np_datetime64, pd_index,
        series, frame, block_manager, single_block_manager, make_block, timestamp, pd_timedelta, nat, na,
        offsets, dtypes_mod, arrays, sparse_int_index, ordered_dict, defaultdict, pytz, pytz_utc,
        relativedelta, tz, zoneinfo, decimal, zone_names, tzinfo_type, index_type,
        extension_array, block_type, datetime_array, timedelta_array, base_offset, tick, is_utc, ns_datetimes,
        ns_timedeltas, td_type, weekday, enum_type, to_offset;
};
Lib *g_lib = nullptr;
// Under the GIL without a static guard (see markers()): a thread that finds
// it unmade while another makes it makes its own, and the later one is
// dropped.
const Lib &lib() {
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
        l->dtypes_mod = imp("pandas.core.dtypes.dtypes");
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
        // The system's zone names: the only names a zone is looked up by.
        l->zone_names = quillon::builtin("frozenset")(imp("zoneinfo").attr("available_timezones")());
        l->zone_names = l->zone_names.attr("union")(l->pytz.attr("all_timezones_set"));
        l->extension_array = l->pd.attr("api").attr("extensions").attr("ExtensionArray");
        l->block_type = imp("pandas.core.internals.blocks").attr("Block");
        l->datetime_array = imp("pandas.core.arrays.datetimes").attr("DatetimeArray");
        l->timedelta_array = imp("pandas.core.arrays.timedeltas").attr("TimedeltaArray");
        l->base_offset = l->offsets.attr("BaseOffset");
        l->tick = l->offsets.attr("Tick");
        l->is_utc = imp("pandas._libs.tslibs.timezones").attr("is_utc");
        l->ns_datetimes = l->np_dtype("M8[ns]");
        l->ns_timedeltas = l->np_dtype("m8[ns]");
        l->td_type = l->datetime.attr("timedelta");
        return l;
    }());
    if (!g_lib) g_lib = made.release();
    return *g_lib;
}

// ---------------------------------------------------------------- checks

std::string type_name(py::handle h) {
    int g = global_of(h);
    if (g >= 0) return global_name(g);
    return py::str(py::type::of(h).attr("__qualname__")).cast<std::string>();
}

bool is_int(py::handle h) { return PyLong_CheckExact(h.ptr()) || PyBool_Check(h.ptr()); }
bool is_str(py::handle h) { return PyUnicode_CheckExact(h.ptr()); }
bool is_bytes(py::handle h) { return PyBytes_CheckExact(h.ptr()); }
bool is_tuple(py::handle h) { return PyTuple_CheckExact(h.ptr()); }
bool is_list(py::handle h) { return PyList_CheckExact(h.ptr()); }
bool is_dict(py::handle h) { return PyDict_CheckExact(h.ptr()); }

std::int64_t int_in(py::handle h, std::int64_t lo, std::int64_t hi, const char *what) {
    if (!is_int(h)) refuse(std::string(what) + " is not an integer but a " + type_name(h));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (overflow || v < lo || v > hi) refuse(std::string(what) + " out of range");
    return v;
}

std::string str_of(py::handle h, const char *what, std::size_t max_len = 256) {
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

py::tuple tuple_of(py::handle h, std::size_t lo, std::size_t hi, const char *what) {
    if (!is_tuple(h)) refuse(std::string(what) + " is not a tuple but a " + type_name(h));
    std::size_t n = PyTuple_GET_SIZE(h.ptr());
    if (n < lo || n > hi) refuse(std::string(what) + " has " + std::to_string(n) + " items");
    return py::reinterpret_borrow<py::tuple>(h);
}

py::dict dict_of(py::handle h, const char *what) {
    if (!is_dict(h)) refuse(std::string(what) + " is not a mapping but a " + type_name(h));
    return py::reinterpret_borrow<py::dict>(h);
}

// The keys of `d` must be among `allowed`.
void keys_within(const py::dict &d, std::initializer_list<const char *> allowed, const char *what) {
    for (auto item : d) {
        bool ok = false;
        if (is_str(item.first)) {
            std::string k = str_of(item.first, what, 64);
            for (const char *a : allowed) ok = ok || k == a;
        }
        if (!ok) refuse(std::string(what) + " has an unexpected entry");
    }
}
py::object get(const py::dict &d, const char *key) {
    PyObject *v = PyDict_GetItemString(d.ptr(), key);
    return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
}

bool isinstance_of(py::handle h, const py::object &cls) {
    int r = PyObject_IsInstance(h.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool exact(py::handle h, const py::object &cls) { return py::type::of(h).is(cls); }

py::object expect(py::handle h, const py::object &cls, const char *what) {
    if (!isinstance_of(h, cls)) refuse(std::string(what) + " is a " + type_name(h));
    return py::reinterpret_borrow<py::object>(h);
}

// What one read may rebuild: the data handed to rules (array bytes, items)
// at most kWorkPerByte times the stream's size, so that a value shared
// through the memo cannot be rebuilt over and over; and lazy lengths (ranges,
// slices) at most kLazyPerByte times it.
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
thread_local ReadContext *context = nullptr;

void charge_bytes(std::uint64_t n);

// What a dict or set may hash: no deep shared tuples, no integers chosen to
// collide.
void check_key(py::handle h, int &budget) {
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
void check_key(py::handle h) {
    int budget = kMaxKeyNodes;
    check_key(h, budget);
}
// A key a dict or set is about to hash.
void check_inserted_key(py::handle h) {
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

void charge_bytes(std::uint64_t n) {
    context->work += n;
    if (context->work > context->work_limit) refuse("an answer that rebuilds far more data than it holds");
}

// Sums that stop at the top instead of wrapping.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
std::uint64_t size_of(py::handle h);

void check_lazy_length(std::int64_t start, std::int64_t stop, std::int64_t step, const char *what) {
    if (step == 0) refuse(std::string(what) + " with step 0");
    long double len = (static_cast<long double>(stop) - start) / step;
    if (len > context->lazy_limit) refuse(std::string(what) + " far longer than the answer");
}

// Runs a constructor; its ordinary errors mean the stream's values do not
// make that form.
template <class F>
py::object guarded(const char *form, F &&f) {
    static_assert(std::is_same_v<decltype(f()), py::object>, "rules hand back objects");
    try {
        return f();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        std::string why = text_of(e.value());
        refuse(std::string(form) + " refused: " + head(why, 300));
    }
}

// ---------------------------------------------------------------- numpy

// Units a datetime64 or timedelta64 dtype may carry.
bool time_unit(const std::string &u) {
    static const char *units[] = {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "generic"};
    for (const char *x : units)
        if (u == x) return true;
    return false;
}

// A record dtype: named fields of plain dtypes (no objects), each inside the
// record, built from names, formats and offsets.
py::object build_record_dtype(const py::tuple &st, std::int64_t elsize) {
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
py::object build_dtype(const py::tuple &args, const py::object &state) {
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

py::object dtype_of(py::handle h) { return expect(h, lib().np_dtype, "numpy dtype"); }

std::int64_t checked_count(const py::tuple &shape) {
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
void *data_pointer(const py::object &array) {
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
py::object build_array(const py::object &dtype, const py::tuple &shape, bool fortran, const py::object &data) {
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

// ---------------------------------------------------------------- the machine

struct Pending {
    int g = -1;            // the global called or instantiated
    int depth = 0;         // of its arguments and state
    std::uint64_t weight = 0;  // of its arguments and state, then of what it made
    py::tuple args;
    py::object state;
    bool has_state = false;
    bool state_raw = false;
    bool done = false;
    py::object built;
};

// A list, dict or set the stream may still add to, until it is placed inside
// another value (so the depth of what holds it never goes stale).
struct Box {
    int depth = 1;
    std::uint64_t weight = 1;
    bool held = false;
};

struct Val {
    py::object obj;                 // a built value, or a tuple that may hold markers
    int depth = 0;                  // nesting of what it holds (see kMaxDepth)
    std::uint64_t weight = 1;       // what a rule handed it would walk (see Weight)
    std::shared_ptr<Box> box;       // for a container the stream may add to
    std::shared_ptr<Pending> pend;  // a value still open for its state
    int g = -1;                     // a named global
    bool marked = false;            // a tuple holding a global's marker
    bool raw = false;               // a view of the stream, or a tuple holding one
};

// Long byte strings stay views of the stream until a value needs them, so
// that array data is copied once, straight into its array.
const std::size_t kViewFrom = 1024;

// A rule's own ordinary errors (a constructor refusing its inputs, a value
// of the wrong type reaching a check) refuse the form the rule builds.
template <class F>
py::object ruled(int g, F &&f) {
    try {
        return f();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        refuse(global_name(g) + " refused: " + head(text_of(e.value()), 300));
    } catch (const py::cast_error &e) {
        refuse(global_name(g) + " refused: a value of an unexpected type");
    } catch (const py::builtin_exception &e) {
        refuse(global_name(g) + " refused: " + head(e.what(), 300));
    }
}

class Machine {
  public:
    Machine(const unsigned char *p, std::size_t n, const Admit &admit) : p_(p), n_(n), admit_(admit) {}

    py::object run() {
        if (n_ == 0) malformed("empty");
        static const char known[] = "(.012FIJKLMNPQRSTUVXabcdefghijlmnopqrstu}])G";
        if (!(p_[0] >= 0x80 && p_[0] <= 0x98) && !std::strchr(known, p_[0])) malformed("no opcode at the start");
        for (;;) {
            if (pos_ >= n_) malformed("ends before its STOP");
            if (frame_end_ && pos_ == frame_end_) frame_end_ = 0;
            op_at_ = pos_;
            unsigned char op = p_[pos_++];
            if (op == '.') {
                Val v = pop();
                if (stack_.size() > 0 || !marks_.empty()) malformed("items left after STOP");
                return value(v);
            }
            step(op);
        }
    }

  private:
    const unsigned char *p_;
    std::size_t n_, pos_ = 0, op_at_ = 0, frame_end_ = 0;
    const Admit &admit_;
    int proto_ = 0;
    std::vector<Val> stack_, memo_;
    std::vector<std::size_t> marks_;

    [[noreturn]] void bad(const std::string &why) { malformed(why + " (at byte " + std::to_string(op_at_) + ")"); }

    // ---- reading
    const unsigned char *take(std::size_t count) {
        std::size_t end = frame_end_ ? frame_end_ : n_;
        if (count > end - pos_) bad(frame_end_ ? "argument runs past its frame" : "argument runs past the end");
        const unsigned char *out = p_ + pos_;
        pos_ += count;
        return out;
    }
    std::uint64_t le(std::size_t width) {
        const unsigned char *b = take(width);
        std::uint64_t v = 0;
        for (std::size_t i = width; i-- > 0;) v = (v << 8) | b[i];
        return v;
    }
    std::string line() {
        std::size_t end = frame_end_ ? frame_end_ : n_;
        const void *nl = std::memchr(p_ + pos_, '\n', end - pos_);
        if (!nl) bad("line without end");
        std::size_t len = static_cast<const unsigned char *>(nl) - (p_ + pos_);
        std::string s(reinterpret_cast<const char *>(p_ + pos_), len);
        pos_ += len + 1;
        return s;
    }
    std::pair<const char *, std::size_t> counted(std::size_t width, bool is_signed) {
        std::uint64_t v = le(width);
        if (is_signed && width == 4 && (v & 0x80000000u)) bad("negative length");
        return {reinterpret_cast<const char *>(take(static_cast<std::size_t>(std::min<std::uint64_t>(v, SIZE_MAX)))),
                static_cast<std::size_t>(v)};
    }

    // ---- depth and weight
    static int depth_of(const Val &v) { return v.box ? v.box->depth : v.pend ? v.pend->depth : v.depth; }
    static std::uint64_t weight_of(const Val &v) {
        return v.box ? v.box->weight : v.pend ? v.pend->weight : v.weight;
    }
    static int deeper(int d) {
        if (d >= kMaxDepth) refuse("values nested deeper than " + std::to_string(kMaxDepth) + " levels");
        return d + 1;
    }
    // A container the stream adds to: only while nothing holds it yet.
    Box &open_box(Val &t, const char *what_added) {
        if (!t.box) refuse(std::string(what_added) + " " + what(t));
        if (t.box->held) refuse(std::string(what_added) + " a container already inside another value");
        return *t.box;
    }
    void grow(Box &b, int item_depth, std::uint64_t item_weight) {
        b.depth = std::max(b.depth, deeper(item_depth));
        b.weight = plus(b.weight, item_weight);
    }

    // ---- stack
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    void push(py::object o, int depth = 0, std::uint64_t weight = 0) {
        if (!o) throw py::error_already_set();
        Val v;
        v.obj = std::move(o);
        v.depth = depth;
        PyObject *p = v.obj.ptr();
        if (!weight) {
            weight = 1;
            if (PyBytes_CheckExact(p)) weight += PyBytes_GET_SIZE(p);
            else if (PyUnicode_CheckExact(p)) weight += PyUnicode_GET_LENGTH(p);
            else if (PyByteArray_CheckExact(p)) weight += PyByteArray_GET_SIZE(p);
        }
        v.weight = weight;
        if (PyList_CheckExact(p) || PyDict_CheckExact(p) || PySet_CheckExact(p) || exact(p, lib().ordered_dict) ||
            exact(p, lib().defaultdict)) {
            v.box = std::make_shared<Box>();
            v.box->depth = std::max(1, depth);
            v.box->weight = weight;
        }
        stack_.push_back(std::move(v));
    }
    void push(Val v) { stack_.push_back(std::move(v)); }
    Val pop() {
        if (stack_.size() <= fence()) bad("stack underflow");
        Val v = std::move(stack_.back());
        stack_.pop_back();
        return v;
    }
    Val &top() {
        if (stack_.size() <= fence()) bad("stack underflow");
        return stack_.back();
    }
    std::vector<Val> pop_mark() {
        if (marks_.empty()) bad("no mark");
        std::size_t at = marks_.back();
        marks_.pop_back();
        std::vector<Val> items(std::make_move_iterator(stack_.begin() + at), std::make_move_iterator(stack_.end()));
        stack_.resize(at);
        return items;
    }

    // ---- values
    py::object finish(Pending &p);

    // The value a slot stands for where a plain value is wanted.
    py::object value(Val &v) {
        if (v.box) v.box->held = true;
        if (v.g >= 0) {
            if (globals()[v.g].kind == kNA) return lib().na;
            refuse(global_name(v.g) + " used as a value");
        }
        if (v.marked) refuse("a class inside a value");
        if (v.pend) return finish(*v.pend);
        if (v.raw) return materialize(v.obj);
        return v.obj;
    }
    // The same inside call arguments, where a global stands for itself and a
    // view stays a view.
    py::object argument(Val &v, Val &into) {
        if (v.box) v.box->held = true;
        if (v.g >= 0 && globals()[v.g].kind == kEnum) {
            // The class itself: only getattr takes it (see call()).
            into.marked = true;
            return v.obj;
        }
        if (v.g >= 0 && globals()[v.g].kind != kNA) {
            into.marked = true;
            return py::reinterpret_borrow<py::object>(marker(v.g));
        }
        if (v.marked || v.raw) {
            into.marked = into.marked || v.marked;
            into.raw = into.raw || v.raw;
            return v.obj;
        }
        return value(v);
    }
    Val tuple_of_items(std::vector<Val> &items) {
        Val out;
        py::tuple t(items.size());
        int d = 0;
        std::uint64_t w = 1;
        for (std::size_t i = 0; i < items.size(); ++i) {
            d = std::max(d, depth_of(items[i]));
            py::object o = argument(items[i], out);
            w = plus(w, weight_of(items[i]));
            PyTuple_SET_ITEM(t.ptr(), i, o.release().ptr());
        }
        out.obj = std::move(t);
        out.depth = deeper(d);
        out.weight = w;
        return out;
    }
    std::unordered_map<PyObject *, bool> views_;  // view -> stands for a bytearray
    std::vector<py::object> kept_;
    void push_view(const char *p, std::size_t len, bool bytearray) {
        PyObject *mv = PyMemoryView_FromMemory(const_cast<char *>(p), static_cast<Py_ssize_t>(len), PyBUF_READ);
        if (!mv) throw py::error_already_set();
        Val v;
        v.obj = py::reinterpret_steal<py::object>(mv);
        v.raw = true;
        v.weight = plus(1, len);
        views_[mv] = bytearray;
        kept_.push_back(v.obj);
        stack_.push_back(std::move(v));
    }
    // The byte strings a view (or a tuple holding views) stands for.
    py::object materialize(py::handle h) {
        auto it = views_.find(h.ptr());
        if (it != views_.end()) {
            Py_buffer *b = PyMemoryView_GET_BUFFER(h.ptr());
            charge_bytes(static_cast<std::uint64_t>(b->len));
            const char *p = static_cast<const char *>(b->buf);
            return it->second ? py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(p, b->len))
                              : py::object(py::bytes(p, b->len));
        }
        if (!PyTuple_CheckExact(h.ptr())) return py::reinterpret_borrow<py::object>(h);
        Py_ssize_t n = PyTuple_GET_SIZE(h.ptr());
        py::tuple out(n);
        for (Py_ssize_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(out.ptr(), i, materialize(PyTuple_GET_ITEM(h.ptr(), i)).release().ptr());
        return std::move(out);
    }

    // ---- containers
    void set_items(Val &target, std::vector<Val> &items, std::size_t from) {
        if (target.g >= 0 || target.marked || target.pend) refuse("items set on " + what(target));
        Box &box = open_box(target, "items set on");
        PyObject *d = target.obj.ptr();
        bool plain = PyDict_CheckExact(d);
        if (!plain && !exact(d, lib().ordered_dict) && !exact(d, lib().defaultdict)) refuse("items set on " + what(target));
        for (std::size_t i = from; i + 1 < items.size(); i += 2) {
            py::object k = value(items[i]), v = value(items[i + 1]);
            grow(box, std::max(depth_of(items[i]), depth_of(items[i + 1])),
                 plus(weight_of(items[i]), weight_of(items[i + 1])));
            check_inserted_key(k);
            if ((plain ? PyDict_SetItem(d, k.ptr(), v.ptr()) : PyObject_SetItem(d, k.ptr(), v.ptr())) < 0)
                unhashable();
        }
    }
    [[noreturn]] void unhashable() {
        py::error_already_set e;
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw e;
        refuse("a key that cannot be hashed: " + head(text_of(e.value()), 200));
    }
    std::string what(const Val &v) {
        if (v.g >= 0) return global_name(v.g);
        if (v.pend) return global_name(v.pend->g);
        return v.obj ? type_name(v.obj) : std::string("a value");
    }

    // ---- memo
    void memo_put(std::uint64_t index) {
        Val &v = top();
        if (index > memo_.size()) refuse("memo index " + std::to_string(index) + " beyond the stored entries");
        if (index == memo_.size()) memo_.push_back(v);
        else memo_[index] = v;
    }
    void memo_get(std::uint64_t index) {
        if (index >= memo_.size()) refuse("memo index " + std::to_string(index) + " never stored");
        stack_.push_back(memo_[index]);
    }

    // ---- globals, calls and state
    void push_global(const std::string &module, const std::string &name) {
        if (admit_.instrument_class && module == admit_.instrument_class.attr("__module__").cast<std::string>() &&
            name == admit_.instrument_class.attr("__qualname__").cast<std::string>()) {
            Val v;
            v.g = static_cast<int>(globals().size()) - 1;
            stack_.push_back(std::move(v));
            return;
        }
        if (admit_.instrument_class && module == admit_.instrument_class.attr("__module__").cast<std::string>()) {
            // The model's enumerations (an instrument's enum_type), by value.
            py::object mod = py::module_::import("sys").attr("modules").attr("get")(module);
            py::object cls = mod.is_none() ? py::object(py::none()) : py::getattr(mod, name.c_str(), py::none());
            int sub = PyType_Check(cls.ptr()) ? PyObject_IsSubclass(cls.ptr(), lib().enum_type.ptr()) : 0;
            if (sub < 0) throw py::error_already_set();
            if (sub && name.find('.') == std::string::npos) {
                Val v;
                v.g = static_cast<int>(globals().size()) - 2;
                v.obj = cls;
                stack_.push_back(std::move(v));
                return;
            }
        }
        int g = find_global(module, name);
        if (g < 0 || (globals()[g].frames_only && !admit_.frames) || globals()[g].kind == kEnum ||
            globals()[g].kind == kInstrument)
            refuse("global " + head(module, 200) + "." + head(name, 200) + " is not admitted");
        Val v;
        v.g = g;
        stack_.push_back(std::move(v));
    }
    void call(Val &callee, Val &args, bool newobj);
    void build(Val &state) {
        Val &t = top();
        if (!t.pend || t.pend->done || t.pend->has_state) refuse("state set on " + what(t));
        t.pend->depth = std::max(t.pend->depth, deeper(depth_of(state)));
        t.pend->weight = plus(t.pend->weight, weight_of(state));
        if (state.raw && !state.marked && !state.pend && state.g < 0) {
            t.pend->state = state.obj;
            t.pend->state_raw = true;
        } else {
            t.pend->state = value(state);
        }
        t.pend->has_state = true;
    }

    void step(unsigned char op);
};

void Machine::step(unsigned char op) {
    switch (op) {
    case '(':
        marks_.push_back(stack_.size());
        break;
    case '0':
        if (!marks_.empty() && marks_.back() == stack_.size()) marks_.pop_back();
        else pop();
        break;
    case '1':
        pop_mark();
        break;
    case '2': {
        Val v = top();
        stack_.push_back(std::move(v));
        break;
    }
    case 0x80: {
        std::uint64_t v = le(1);
        if (v > 5) bad("unsupported protocol " + std::to_string(v));
        proto_ = static_cast<int>(v);
        break;
    }
    case 0x95: {  // FRAME: opcodes never straddle its end; frames do not nest
        std::uint64_t len = le(8);
        if (frame_end_) bad("frame inside a frame");
        if (len > n_ - pos_) bad("frame past the end of the stream");
        frame_end_ = len ? pos_ + static_cast<std::size_t>(len) : 0;
        break;
    }
    case 'N': push(py::none()); break;
    case 0x88: push(py::bool_(true)); break;
    case 0x89: push(py::bool_(false)); break;
    case 'I': case 'L': {
        std::string s = line();
        if (op == 'I' && (s == "00" || s == "01")) {
            push(py::bool_(s == "01"));
            break;
        }
        if (op == 'L' && !s.empty() && s.back() == 'L') s.pop_back();
        if (s.size() > kMaxDigits + 1 || s.empty() || s.find_first_not_of("+-0123456789") != std::string::npos)
            refuse("an integer of " + std::to_string(s.size()) + " characters");
        PyObject *o = PyLong_FromString(s.c_str(), nullptr, 10);
        if (!o) {
            PyErr_Clear();
            bad("not an integer");
        }
        push(py::reinterpret_steal<py::object>(o));
        break;
    }
    case 'F': {
        std::string s = line();
        if (s.size() > 64) refuse("a float of " + std::to_string(s.size()) + " characters");
        char *end = nullptr;
        double d = PyOS_string_to_double(s.c_str(), &end, nullptr);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            bad("not a float");
        }
        push(py::float_(d));
        break;
    }
    case 'J': push(py::int_(static_cast<std::int32_t>(le(4)))); break;
    case 'K': push(py::int_(le(1))); break;
    case 'M': push(py::int_(le(2))); break;
    case 'G': {
        const unsigned char *b = take(8);
        push(py::float_(PyFloat_Unpack8(reinterpret_cast<const char *>(b), 0)));
        break;
    }
    case 0x8a: case 0x8b: {
        auto c = counted(op == 0x8a ? 1 : 4, true);
        if (c.second > kMaxLongBytes) refuse("an integer of " + std::to_string(c.second) + " bytes");
        PyObject *o = _PyLong_FromByteArray(reinterpret_cast<const unsigned char *>(c.first), c.second, 1, 1);
        if (!o) throw py::error_already_set();
        push(py::reinterpret_steal<py::object>(o));
        break;
    }
    case 'S': {  // quoted text of the oldest protocol, read as ASCII
        std::string s = line();
        if (s.size() < 2 || (s[0] != '\'' && s[0] != '"') || s.back() != s[0]) bad("text without quotes");
        PyObject *b = PyBytes_DecodeEscape(s.data() + 1, s.size() - 2, nullptr, 0, nullptr);
        if (!b) {
            PyErr_Clear();
            bad("bad escape in text");
        }
        py::bytes raw = py::reinterpret_steal<py::bytes>(b);
        PyObject *t = PyUnicode_DecodeASCII(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b), "strict");
        if (!t) {
            PyErr_Clear();
            refuse("old text that is not ASCII");
        }
        push(py::reinterpret_steal<py::object>(t));
        break;
    }
    case 'T': case 'U': {
        auto c = counted(op == 'T' ? 4 : 1, true);
        PyObject *t = PyUnicode_DecodeASCII(c.first, c.second, "strict");
        if (!t) {
            PyErr_Clear();
            refuse("old text that is not ASCII");
        }
        push(py::reinterpret_steal<py::object>(t));
        break;
    }
    case 'B': case 'C': case 0x8e: {
        auto c = counted(op == 'B' ? 4 : op == 'C' ? 1 : 8, false);
        if (c.second >= kViewFrom) push_view(c.first, c.second, false);
        else push(py::bytes(c.first, c.second));
        break;
    }
    case 0x96: {
        auto c = counted(8, false);
        if (c.second >= kViewFrom) push_view(c.first, c.second, true);
        else push(py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(c.first, c.second)));
        break;
    }
    case 'X': case 0x8c: case 0x8d: {
        auto c = counted(op == 'X' ? 4 : op == 0x8c ? 1 : 8, false);
        PyObject *t = PyUnicode_DecodeUTF8(c.first, c.second, "surrogatepass");
        if (!t) {
            PyErr_Clear();
            bad("text that is not UTF-8");
        }
        push(py::reinterpret_steal<py::object>(t));
        break;
    }
    case 'V': {
        std::string s = line();
        PyObject *t = PyUnicode_DecodeRawUnicodeEscape(s.data(), s.size(), nullptr);
        if (!t) {
            PyErr_Clear();
            bad("bad escape in text");
        }
        push(py::reinterpret_steal<py::object>(t));
        break;
    }
    case ')': push(py::tuple()); break;
    case ']': push(py::list()); break;
    case '}': push(py::dict()); break;
    case 0x8f: push(py::set()); break;
    case 't': {
        std::vector<Val> items = pop_mark();
        push(tuple_of_items(items));
        break;
    }
    case 0x85: case 0x86: case 0x87: {
        std::size_t k = op - 0x84;
        if (stack_.size() < fence() + k) bad("stack underflow");
        std::vector<Val> items(std::make_move_iterator(stack_.end() - k), std::make_move_iterator(stack_.end()));
        stack_.resize(stack_.size() - k);
        push(tuple_of_items(items));
        break;
    }
    case 'l': {
        std::vector<Val> items = pop_mark();
        py::list l(items.size());
        int d = 0;
        std::uint64_t w = 1;
        for (std::size_t i = 0; i < items.size(); ++i) {
            d = std::max(d, depth_of(items[i]));
            PyList_SET_ITEM(l.ptr(), i, value(items[i]).release().ptr());
            w = plus(w, weight_of(items[i]));
        }
        push(std::move(l), deeper(d), w);
        break;
    }
    case 'd': {
        std::vector<Val> items = pop_mark();
        if (items.size() % 2) bad("odd number of items for a dict");
        push(py::dict());
        set_items(stack_.back(), items, 0);
        break;
    }
    case 0x91: {
        std::vector<Val> items = pop_mark();
        py::list l;
        int d = 0;
        std::uint64_t w = 1;
        for (Val &v : items) {
            d = std::max(d, depth_of(v));
            py::object o = value(v);
            w = plus(w, weight_of(v));
            check_inserted_key(o);
            l.append(o);
        }
        int depth = deeper(d);
        push(guarded("frozenset", [&] { return checked(PyFrozenSet_New(l.ptr())); }), depth, w);
        break;
    }
    case 'a': {
        Val v = pop();
        Val &t = top();
        if (t.g >= 0 || t.marked || t.pend || !is_list(t.obj)) refuse("append to " + what(t));
        Box &box = open_box(t, "append to");
        py::object o = value(v);
        grow(box, depth_of(v), weight_of(v));
        if (PyList_Append(t.obj.ptr(), o.ptr()) < 0) throw py::error_already_set();
        break;
    }
    case 'e': {
        std::vector<Val> items = pop_mark();
        Val &t = top();
        if (t.g >= 0 || t.marked || t.pend || !is_list(t.obj)) refuse("append to " + what(t));
        Box &box = open_box(t, "append to");
        for (Val &v : items) {
            py::object o = value(v);
            grow(box, depth_of(v), weight_of(v));
            if (PyList_Append(t.obj.ptr(), o.ptr()) < 0) throw py::error_already_set();
        }
        break;
    }
    case 's': {
        Val v = pop(), k = pop();
        std::vector<Val> items;
        items.push_back(std::move(k));
        items.push_back(std::move(v));
        set_items(top(), items, 0);
        break;
    }
    case 'u': {
        std::vector<Val> items = pop_mark();
        if (items.size() % 2) bad("odd number of items for SETITEMS");
        set_items(top(), items, 0);
        break;
    }
    case 0x90: {
        std::vector<Val> items = pop_mark();
        Val &t = top();
        if (t.g >= 0 || t.marked || t.pend || !PySet_CheckExact(t.obj.ptr())) refuse("items added to " + what(t));
        Box &box = open_box(t, "items added to");
        for (Val &v : items) {
            py::object o = value(v);
            grow(box, depth_of(v), weight_of(v));
            check_inserted_key(o);
            if (PySet_Add(t.obj.ptr(), o.ptr()) < 0) unhashable();
        }
        break;
    }
    case 'g': case 'p': {
        std::string s = line();
        if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
            refuse("memo index is not a plain number");
        std::uint64_t v = std::stoull(s);
        op == 'g' ? memo_get(v) : memo_put(v);
        break;
    }
    case 'h': memo_get(le(1)); break;
    case 'j': memo_get(le(4)); break;
    case 'q': memo_put(le(1)); break;
    case 'r': memo_put(le(4)); break;
    case 0x94: memo_put(memo_.size()); break;
    case 'c': {
        std::string module = line(), name = line();
        push_global(module, name);
        break;
    }
    case 0x93: {
        Val name = pop(), module = pop();
        if (name.g >= 0 || module.g >= 0 || !name.obj || !module.obj || !is_str(name.obj) || !is_str(module.obj))
            refuse("global named by computed values");
        push_global(str_of(module.obj, "module name", 4096), str_of(name.obj, "global name", 4096));
        break;
    }
    case 'i': {
        std::string module = line(), name = line();
        std::vector<Val> items = pop_mark();
        push_global(module, name);
        Val callee = pop();
        Val args = tuple_of_items(items);
        call(callee, args, false);
        break;
    }
    case 'o': {
        std::vector<Val> items = pop_mark();
        if (items.empty()) bad("OBJ without a callable");
        Val callee = std::move(items[0]);
        items.erase(items.begin());
        Val args = tuple_of_items(items);
        call(callee, args, false);
        break;
    }
    case 'R': {
        Val args = pop(), callee = pop();
        if (args.g >= 0 || args.pend || !args.obj || !is_tuple(args.obj)) refuse("call arguments that are not a tuple");
        call(callee, args, false);
        break;
    }
    case 0x81: {
        Val args = pop(), cls = pop();
        if (args.g >= 0 || args.pend || !args.obj || !is_tuple(args.obj)) refuse("instance arguments that are not a tuple");
        call(cls, args, true);
        break;
    }
    case 0x92: {
        Val kwargs = pop(), args = pop(), cls = pop();
        if (args.g >= 0 || args.pend || !args.obj || !is_tuple(args.obj)) refuse("instance arguments that are not a tuple");
        if (kwargs.g >= 0 || kwargs.pend || !kwargs.obj || !is_dict(kwargs.obj) || py::len(kwargs.obj))
            refuse("instance keyword arguments");
        call(cls, args, true);
        break;
    }
    case 'b': {
        Val state = pop();
        build(state);
        break;
    }
    case 'P': case 'Q': refuse("persistent ids are not admitted");
    case 0x82: case 0x83: case 0x84: refuse("extension codes are not admitted");
    case 0x97: case 0x98: refuse("out-of-band buffers are not admitted");
    default:
        bad("unknown opcode " + std::to_string(op));
    }
}

// ---------------------------------------------------------------- rules

// Kinds whose call or instance takes state afterwards (BUILD).
bool takes_state(Kind k) {
    switch (k) {
    case kDtype: case kNpReconstruct: case kNDArrayBacked: case kIntervalMixin: case kTzFile: case kTzUtc:
    case kTzOffset: case kTtInfo: case kWeekday: case kRelativedelta: case kMaskedArray: case kSparseArray:
    case kDatetimeTZDtype: case kCategoricalDtype: case kIntervalDtype: case kSparseDtype: case kMaskedDtype:
    case kStringDtype: case kSingleBlockManager: case kDataFrame: case kSeries: case kInstrument:
        return true;
    default:
        return false;
    }
}

const char *kInstrumentName = "instrument";

py::object build_now(int g, const py::tuple &a, const Admit &admit);

void Machine::call(Val &callee, Val &args, bool newobj) {
    int g = callee.g;
    py::tuple a = py::reinterpret_borrow<py::tuple>(args.obj);
    if (g < 0) refuse("call of " + what(callee) + ", not of a named global");
    Kind k = globals()[g].kind;
    // Old protocols make instances through copyreg: only of the same classes,
    // from object, with no state of their own.
    if (k == kReconstructor && !newobj) {
        int cls = a.size() == 3 ? global_of(a[0]) : -1, base = a.size() == 3 ? global_of(a[1]) : -1;
        if (cls < 0 || base < 0) refuse("copyreg._reconstructor other than of admitted classes");
        Kind ck = globals()[cls].kind, bk = globals()[base].kind;
        // dateutil's zones come from tzinfo with a bare tzinfo as its state.
        bool zone = (ck == kTzUtc || ck == kTzOffset) && bk == kTzinfoBase &&
                    exact(a[2], lib().datetime.attr("tzinfo"));
        if (!zone && !(bk == kObject && a[2].is_none())) refuse("copyreg._reconstructor other than of object");
        g = cls;
        k = globals()[g].kind;
        newobj = true;
        a = py::tuple();
    }
    if (newobj) {
        static const Kind newable[] = {kTzUtc, kTzOffset, kTtInfo, kWeekday, kRelativedelta, kMaskedArray, kSparseArray,
                                       kDatetimeTZDtype, kCategoricalDtype, kIntervalDtype, kSparseDtype,
                                       kMaskedDtype, kStringDtype, kSingleBlockManager, kDataFrame, kSeries,
                                       kOffset, kInstrument};
        bool ok = false;
        for (Kind n : newable) ok = ok || n == k;
        if (!ok || a.size() != 0) refuse("instance of " + global_name(g) + " is not admitted");
    } else {
        static const Kind callable[] = {kSet, kFrozenset, kBytearray, kBytes, kComplex, kSlice, kGetattr,
                                        kOrderedDict, kDefaultdict, kEncode, kDate, kTime, kDateTime, kTimedelta,
                                        kTimezone, kDecimal, kTzinfoBase, kPytzUtc, kPytzZone, kPytzFixed,
                                        kZoneInfoUnpickle, kTzFile,
                                        kDtype, kNpReconstruct, kNpScalar, kNpFromBuffer, kTimestamp,
                                        kPdTimedelta, kNaT, kPeriod, kInterval, kOffset, kNDArrayBacked,
                                        kIntervalMixin, kIntIndex, kPeriodDtype, kBlock, kBlockManager,
                                        kNewIndex, kNewDatetimeIndex, kNewIntervalIndex, kEnum};
        bool ok = false;
        for (Kind n : callable) ok = ok || n == k;
        if (!ok) refuse("call of " + global_name(g) + " is not admitted");
    }
    if (k == kEnum) {
        // A member looked up by its value, never made anew.
        if (newobj || a.size() != 1 || args.marked || args.raw) refuse("enumeration arguments");
        check_key(a[0]);
        py::object members = callee.obj.attr("_value2member_map_");
        PyObject *hit = is_dict(members) ? PyDict_GetItemWithError(members.ptr(), a[0].ptr()) : nullptr;
        if (!hit) {
            if (PyErr_Occurred()) unhashable();
            refuse("no member of " + head(text_of(callee.obj.attr("__qualname__")), 100) + " has that value");
        }
        push(py::reinterpret_borrow<py::object>(hit));
        return;
    }
    if (k == kGetattr && a.size() == 2 && admit_.instrument_class && PyType_Check(a[0].ptr()) &&
        global_of(a[0]) < 0 && is_str(a[1])) {
        // An enumeration's member by name, as the interpreter pickles it.
        int sub = PyObject_IsSubclass(a[0].ptr(), lib().enum_type.ptr());
        if (sub < 0) throw py::error_already_set();
        if (!sub || !a[0].attr("__module__").equal(admit_.instrument_class.attr("__module__")))
            refuse("builtins.getattr of a class other than an enumeration");
        py::object members = a[0].attr("_member_map_");
        PyObject *hit = is_dict(members) ? PyDict_GetItemWithError(members.ptr(), a[1].ptr()) : nullptr;
        if (!hit) {
            if (PyErr_Occurred()) throw py::error_already_set();
            refuse("no member of " + head(text_of(a[0].attr("__qualname__")), 100) + " of that name");
        }
        push(py::reinterpret_borrow<py::object>(hit));
        return;
    }
    if (k == kGetattr) {
        // Only the zone lookup older protocols write: getattr(ZoneInfo, "_unpickle").
        if (a.size() != 2 || global_of(a[0]) < 0 || globals()[global_of(a[0])].kind != kZoneInfo || !is_str(a[1]) ||
            str_of(a[1], "attribute", 16) != "_unpickle")
            refuse("builtins.getattr other than of the zone lookup");
        Val v;
        v.g = find_global("zoneinfo", "ZoneInfo._unpickle");
        push(std::move(v));
        return;
    }
    bool is_offset_new = k == kOffset && newobj;
    if (takes_state(k) || is_offset_new) {
        if (args.raw) a = py::reinterpret_steal<py::tuple>(materialize(a).release());
        auto p = std::make_shared<Pending>();
        p->g = g;
        p->args = a;
        p->depth = depth_of(args);
        p->weight = weight_of(args);
        Val v;
        v.pend = std::move(p);
        push(std::move(v));
        return;
    }
    if (args.marked) {
        // Markers may stand only where the rule expects a class.
        static const Kind class_taking[] = {kDefaultdict, kNewIndex, kNewDatetimeIndex, kNewIntervalIndex};
        bool ok = false;
        for (Kind n : class_taking) ok = ok || n == k;
        if (!ok) refuse("a class among the arguments of " + global_name(g));
    }
    if (args.raw && k != kNpFromBuffer) a = py::reinterpret_steal<py::tuple>(materialize(a).release());
    int depth = depth_of(args);
    std::uint64_t weight = weight_of(args);
    charge_bytes(weight);
    py::object out = ruled(g, [&] { return build_now(g, a, admit_); });
    push(out, depth, std::max(weight, size_of(out)));
}

// ---- helpers of the rules

// Zones are looked up only by the system's own names, exactly as written
// there: any other spelling would open the same file under a new name in
// the libraries' caches, or make a zone from a rule text.
py::object zone_name_ok(const std::string &name) {
    py::str key(name);
    if (name.size() > 64 || PySet_Contains(lib().zone_names.ptr(), key.ptr()) != 1) {
        PyErr_Clear();
        refuse("zone name " + head(name, 64) + " is not one of the system's zones");
    }
    return std::move(key);
}

// Zones whose text names them and only them, from a bounded set: pandas
// keys IntervalDtype's cache by that text.
bool named_zone(py::handle tz) {
    if (tz.is(lib().pytz_utc)) return true;
    if (isinstance_of(tz, lib().pytz.attr("tzinfo").attr("BaseTzInfo"))) {
        // pytz zones by name and pytz's fixed offsets (whole minutes)
        py::object zone = py::getattr(tz, "zone", py::none());
        return (!zone.is_none() && PySet_Contains(lib().zone_names.ptr(), zone.ptr()) == 1) ||
               exact(tz, lib().pytz.attr("_FixedOffset"));
    }
    return exact(tz, lib().zoneinfo) || exact(tz, lib().tz.attr("tzfile")) || exact(tz, lib().tz.attr("tzutc"));
}

// IntervalDtype's cache is keyed by its subtype's text: a zoned subtype
// only of a zone that text names alone.
void interval_zone_ok(py::handle dtype) {
    if (isinstance_of(dtype, lib().pd.attr("DatetimeTZDtype")) && !named_zone(dtype.attr("tz")))
        refuse("intervals in a zone that its name does not name alone");
}

bool is_zone(py::handle h) { return h.is_none() || isinstance_of(h, lib().tzinfo_type); }

py::object zone_or_none(py::handle h, const char *what) {
    if (!is_zone(h)) refuse(std::string(what) + " is a " + type_name(h));
    return py::reinterpret_borrow<py::object>(h);
}

// A frequency: an offset this reader built, or none; never of multiple 0,
// which pandas cannot step by.
py::object freq_or_none(py::handle h) {
    if (h.is_none()) return py::none();
    py::object f = expect(h, lib().base_offset, "frequency");
    if (f.attr("n").cast<std::int64_t>() == 0) refuse("frequency of multiple 0");
    return f;
}

py::object index_of(py::handle h, const char *what) { return expect(h, lib().index_type, what); }

bool plain_scalar(py::handle h) {
    return h.is_none() || is_int(h) || PyFloat_CheckExact(h.ptr()) || is_str(h) || is_bytes(h);
}

// Arguments of an offset's constructor: numbers, flags, short text, times and
// time differences, and tuples of those or of dates.
void check_offset_arg(py::handle h, int depth) {
    if (h.is_none() || PyBool_Check(h.ptr())) return;
    if (is_int(h)) {
        int_in(h, -(1LL << 40), 1LL << 40, "offset argument");
        return;
    }
    if (PyFloat_CheckExact(h.ptr())) return;
    if (is_str(h)) {
        str_of(h, "offset argument", 128);
        return;
    }
    if (exact(h, lib().datetime.attr("time")) || exact(h, lib().datetime.attr("timedelta")) ||
        exact(h, lib().np_datetime64) || exact(h, lib().datetime.attr("date")) ||
        exact(h, lib().datetime.attr("datetime")))
        return;
    if (is_tuple(h) && depth == 0) {
        if (PyTuple_GET_SIZE(h.ptr()) > 100000) refuse("offset argument too long");
        for (auto item : py::reinterpret_borrow<py::tuple>(h)) check_offset_arg(item, 1);
        return;
    }
    refuse("offset argument of type " + type_name(h));
}

// The keywords a DateOffset or relativedelta takes, with their integer values.
py::dict delta_keywords(const py::dict &state, bool date_offset) {
    static const char *keys[] = {"years", "months", "weeks", "days", "hours", "minutes", "seconds", "microseconds",
                                 "nanoseconds", "year", "month", "day", "hour", "minute", "second", "microsecond",
                                 "nanosecond", "leapdays"};
    py::dict kw;
    for (auto item : state) {
        std::string k = str_of(item.first, "offset state key", 64);
        bool known = false;
        for (const char *x : keys) known = known || k == x;
        if (known) {
            if (item.second.is_none()) continue;
            if (PyFloat_CheckExact(item.second.ptr())) {
                double d = item.second.cast<double>();
                if (!(d > -1e12 && d < 1e12)) refuse("offset field out of range");
            } else {
                int_in(item.second, -(1LL << 40), 1LL << 40, "offset field");
            }
            if (date_offset && k == "leapdays") continue;
            if (!date_offset && k == "nanoseconds") continue;
            kw[item.first] = item.second;
            continue;
        }
        if (k == "weekday") {
            if (item.second.is_none()) continue;
            if (!exact(item.second, lib().weekday)) refuse("offset with a weekday of type " + type_name(item.second));
            kw[item.first] = item.second;
            continue;
        }
        if (date_offset && (k == "n" || k == "normalize" || k == "_offset" || k == "_use_relativedelta" ||
                            k == "_cache"))
            continue;
        if (!date_offset && k == "_has_time") continue;
        refuse("offset state entry " + k);
    }
    return kw;
}


py::object pandas_attr(const char *module, const char *name) { return py::module_::import(module).attr(name); }

// Index data: one-dimensional numpy array of a plain dtype.
py::object vector_of(py::handle h, const char *what) {
    py::object a = expect(h, lib().np_ndarray, what);
    if (!exact(a, lib().np_ndarray) || a.attr("ndim").cast<int>() != 1) refuse(std::string(what) + " is not a vector");
    return a;
}

// A name of an index or series: a plain hashable value.
py::object label(py::handle h) {
    check_key(h);
    if (PyObject_Hash(h.ptr()) == -1) {
        PyErr_Clear();
        refuse("a name that cannot be hashed");
    }
    return py::reinterpret_borrow<py::object>(h);
}

// What walking a made value costs the rules given it: array-like values by
// their elements' memory, and lazy ones (ranges) by the length they expand to.
std::uint64_t size_of(py::handle h) {
    if (!exact(h, lib().np_ndarray) && !isinstance_of(h, lib().index_type) && !isinstance_of(h, lib().extension_array))
        return 1;
    std::uint64_t n = exact(h, lib().np_ndarray) ? h.attr("size").cast<std::uint64_t>() : py::len(h);
    std::uint64_t bytes = h.attr("nbytes").cast<std::uint64_t>();
    std::uint64_t twice = plus(n, n), four = plus(twice, twice);
    return std::max(plus(four, four), bytes);
}

py::object build_index(int cls_g, const py::dict &d) {
    int cls = cls_g;
    std::string name = globals()[cls].name;
    py::object nm = label(get(d, "name"));
    if (name == "RangeIndex") {
        keys_within(d, {"name", "start", "stop", "step"}, "range index");
        std::int64_t step = int_in(get(d, "step"), -(1LL << 62), 1LL << 62, "range step");
        std::int64_t start = int_in(get(d, "start"), -(1LL << 62), 1LL << 62, "range start");
        std::int64_t stop = int_in(get(d, "stop"), -(1LL << 62), 1LL << 62, "range stop");
        check_lazy_length(start, stop, step, "range index");
        return guarded("range index", [&] { return lib().pd.attr("RangeIndex")(start, stop, step, "name"_a = nm); });
    }
    if (name == "MultiIndex") {
        keys_within(d, {"levels", "codes", "sortorder", "names"}, "multi-index");
        py::object levels = get(d, "levels"), codes = get(d, "codes"), names = get(d, "names");
        if (!is_list(levels) || !is_list(codes) || py::len(levels) != py::len(codes) || py::len(levels) == 0)
            refuse("multi-index levels and codes");
        for (auto l : levels) charge_bytes(kItemUnits * py::len(index_of(l, "multi-index level")));
        for (auto c : codes) vector_of(c, "multi-index codes");
        if (!is_list(names) || py::len(names) != py::len(levels)) refuse("multi-index names");
        for (auto n : names) label(n);
        py::object sortorder = get(d, "sortorder");
        if (!sortorder.is_none()) int_in(sortorder, 0, 1 << 20, "multi-index sort order");
        return guarded("multi-index", [&] {
            return lib().pd.attr("MultiIndex")("levels"_a = levels, "codes"_a = codes, "sortorder"_a = sortorder,
                                               "names"_a = names, "verify_integrity"_a = true);
        });
    }
    keys_within(d, {"data", "name", "freq"}, "index");
    py::object data = get(d, "data");
    py::object freq = freq_or_none(get(d, "freq"));
    py::object out;
    if (name != "Index" || !isinstance_of(data, lib().extension_array)) {
        if (!isinstance_of(data, lib().extension_array) && !exact(data, lib().np_ndarray))
            refuse("index data of type " + type_name(data));
        if (data.attr("ndim").cast<int>() != 1) refuse("index data that is not one-dimensional");
    }
    if (name == "Index" && isinstance_of(data, lib().extension_array)) {
        // pandas' own nullable, text and other extension arrays.
        if (data.attr("ndim").cast<int>() != 1) refuse("index data that is not one-dimensional");
        out = guarded("index", [&] { return lib().pd_index(data, "dtype"_a = data.attr("dtype"), "name"_a = nm); });
    } else if (name == "Index" || name == "Int64Index" || name == "UInt64Index" || name == "Float64Index") {
        py::object a = vector_of(data, "index data");
        // The plain forms: a one-dimensional array of exactly the class's
        // dtype is all such an index holds.
        std::string kind = py::str(a.attr("dtype").attr("str")).cast<std::string>();
        bool plain = (name == "Index" && kind == "|O") || (name == "Int64Index" && kind == "<i8") ||
                     (name == "UInt64Index" && kind == "<u8") || (name == "Float64Index" && kind == "<f8");
        py::object cls = pandas_attr(globals()[cls_g].module.c_str(), name.c_str());
        if (plain) return cls.attr("_simple_new")(a, "name"_a = nm);
        out = guarded("index", [&] { return lib().pd_index(a, "dtype"_a = a.attr("dtype"), "name"_a = nm); });
    } else if (name == "TimedeltaIndex") {
        expect(data, pandas_attr("pandas.core.arrays.timedeltas", "TimedeltaArray"), "time-difference index data");
        out = guarded("time-difference index", [&] {
            return freq.is_none() ? lib().pd.attr("TimedeltaIndex")(data, "name"_a = nm)
                                  : lib().pd.attr("TimedeltaIndex")(data, "name"_a = nm, "freq"_a = freq);
        });
    } else if (name == "PeriodIndex") {
        expect(data, pandas_attr("pandas.core.arrays.period", "PeriodArray"), "period index data");
        out = guarded("period index", [&] { return lib().pd.attr("PeriodIndex")(data, "name"_a = nm); });
    } else if (name == "CategoricalIndex") {
        expect(data, pandas_attr("pandas.core.arrays.categorical", "Categorical"), "categorical index data");
        out = guarded("categorical index", [&] { return lib().pd.attr("CategoricalIndex")(data, "name"_a = nm); });
    } else if (name == "DatetimeIndex") {
        expect(data, pandas_attr("pandas.core.arrays.datetimes", "DatetimeArray"), "time index data");
        out = guarded("time index", [&] { return lib().pd.attr("DatetimeIndex")(data, "name"_a = nm); });
    } else {
        refuse("index of kind " + name);
    }
    if (!py::type::of(out).is(pandas_attr(globals()[cls].module.c_str(), name.c_str())))
        refuse("index data that does not make a " + name);
    return out;
}

// A block of a frame: values and their column positions.
py::object build_block(const py::tuple &a) {
    if (a.size() != 3) refuse("frame block arguments");
    std::int64_t ndim = int_in(a[2], 1, 2, "frame block dimensions");
    py::object values = a[0], placement = a[1];
    if (!exact(values, lib().np_ndarray) && !isinstance_of(values, lib().pd.attr("api").attr("extensions").attr("ExtensionArray")))
        refuse("frame block values of type " + type_name(values));
    if (!PySlice_Check(placement.ptr())) vector_of(placement, "frame block placement");
    return guarded("frame block", [&] { return lib().make_block(values, "placement"_a = placement, "ndim"_a = ndim); });
}

// Blocks over (columns, rows): shapes against the axes, every column placed once.
py::object build_manager(const py::object &blocks, const py::object &axes) {
    if (!is_list(axes) || py::len(axes) != 2) refuse("frame axes");
    py::object items = index_of(py::list(axes)[0], "frame columns"), rows = index_of(py::list(axes)[1], "frame index");
    std::int64_t ncols = py::len(items), nrows = py::len(rows);
    charge_bytes(kItemUnits * static_cast<std::uint64_t>(ncols + 1 + py::len(blocks)));
    std::vector<char> seen(static_cast<std::size_t>(ncols), 0);
    const py::object &block_type = lib().block_type;
    for (auto b : blocks) {
        expect(b, block_type, "frame block");
        py::tuple shape = b.attr("shape");
        if (shape.size() != 2 || shape[1].cast<std::int64_t>() != nrows) refuse("frame block that does not fit the index");
        py::object locs = b.attr("mgr_locs").attr("as_array");
        py::buffer_info info = py::buffer(locs).request();
        if (static_cast<std::int64_t>(info.size) != shape[0].cast<std::int64_t>() || info.itemsize != 8)
            refuse("frame block placement");
        for (py::ssize_t i = 0; i < info.size; ++i) {
            std::int64_t at = *reinterpret_cast<const std::int64_t *>(static_cast<const char *>(info.ptr) +
                                                                       i * info.strides[0]);
            if (at < 0 || at >= ncols || seen[at]) refuse("frame block placement outside the columns or repeated");
            seen[at] = 1;
        }
    }
    for (char s : seen)
        if (!s) refuse("frame column without a block");
    return guarded("frame", [&] {
        return lib().block_manager(py::tuple(blocks), axes, "verify_integrity"_a = true);
    });
}

// Offsets whose shift pandas applies to a whole array at once.
bool shifts_arrays(const std::string &name) {
    static const char *names[] = {"BusinessDay", "Week", "MonthEnd", "MonthBegin", "BusinessMonthEnd",
                                  "BusinessMonthBegin", "SemiMonthEnd", "SemiMonthBegin", "QuarterEnd",
                                  "QuarterBegin", "BQuarterEnd", "BQuarterBegin", "YearEnd", "YearBegin",
                                  "BYearEnd", "BYearBegin"};
    for (const char *n : names)
        if (name == n) return true;
    return false;
}

// Time arrays: nanosecond values of the dtype's kind, a zone the reader
// built, and a frequency the values really follow. The frequency is checked
// here (each step for fixed ones, one shift of the whole array for calendar
// ones) because pandas' own check walks the range in Python; the checked
// parts are then put together with pandas' plain constructor of the array.
py::object build_time_array(bool datetimes, const py::object &values, const py::object &dtype,
                            const py::object &freq) {
    const Lib &L = lib();
    const py::object &cls = datetimes ? L.datetime_array : L.timedelta_array;
    int ndim = values.attr("ndim").cast<int>();
    if (ndim < 1 || ndim > 2 || (ndim == 2 && !freq.is_none())) refuse("time array dimensions");
    py::object vdtype = values.attr("dtype");
    if (!vdtype.equal(datetimes ? L.ns_datetimes : L.ns_timedeltas))
        refuse("time array values of another unit");
    py::object tz = py::none();
    if (datetimes && !dtype.equal(L.ns_datetimes)) {
        expect(dtype, L.pd.attr("DatetimeTZDtype"), "time array dtype");
        tz = dtype.attr("tz");
    } else if (!datetimes && !dtype.equal(L.ns_timedeltas)) {
        refuse("time-difference array dtype");
    }
    std::int64_t n = py::len(values);
    if (!freq.is_none() && n > 0) {
        bool fixed = isinstance_of(freq, L.tick);
        py::object contiguous = values.attr("flags").attr("c_contiguous").cast<bool>() ? values : values.attr("copy")();
        const std::int64_t *v = static_cast<const std::int64_t *>(data_pointer(contiguous));
        for (std::int64_t i = 0; i < n; ++i)
            if (v[i] == INT64_MIN) refuse("time array with NaT and a frequency");
        if (!tz.is_none()) {
            // pandas keeps a frequency through tz_convert and tick arithmetic
            // without checking it against the values, so a zoned array keeps
            // the one it was given; its values must still run its way.
            bool up = freq.attr("n").cast<std::int64_t>() > 0;
            for (std::int64_t i = 0; i + 1 < n; ++i)
                if (up ? v[i + 1] <= v[i] : v[i + 1] >= v[i])
                    refuse("time array that does not run the way of its frequency");
        } else if (fixed) {
            std::int64_t step = freq.attr("nanos").cast<std::int64_t>();
            for (std::int64_t i = 0; i + 1 < n; ++i) {
                std::int64_t d = 0;
                if (__builtin_sub_overflow(v[i + 1], v[i], &d) || d != step)
                    refuse("time array that does not follow its frequency");
            }
        } else if (datetimes && shifts_arrays(py::str(py::type::of(freq).attr("__name__")))) {
            py::object first = L.timestamp(values[py::int_(0)]);
            if (!freq.attr("is_on_offset")(first).cast<bool>()) refuse("time array that does not follow its frequency");
            py::object head = cls.attr("_simple_new")(values[py::slice(0, n - 1, 1)], "dtype"_a = L.ns_datetimes);
            py::object shifted = guarded("time array", [&] {
                py::object moved = head + freq;
                return py::object(moved.attr("asi8"));
            });
            py::object tail = values[py::slice(1, n, 1)].attr("view")("i8");
            if (!L.np.attr("array_equal")(shifted, tail).cast<bool>())
                refuse("time array that does not follow its frequency");
        } else {
            return guarded("time array", [&] { return cls(values, "dtype"_a = dtype, "freq"_a = freq); });
        }
    }
    return cls.attr("_simple_new")(values, "freq"_a = freq, "dtype"_a = dtype);
}

py::object apply_frame_state(py::object obj, const py::dict &state) {
    keys_within(state, {"_mgr", "_typ", "_metadata", "attrs", "_flags", "_name", "name"}, "frame state");
    py::object attrs = get(state, "attrs"), flags = get(state, "_flags");
    if (!attrs.is_none()) {
        if (!is_dict(attrs)) refuse("frame attributes");
        if (py::len(attrs)) obj.attr("attrs") = attrs;
    }
    if (!flags.is_none()) {
        py::dict f = dict_of(flags, "frame flags");
        keys_within(f, {"allows_duplicate_labels"}, "frame flags");
        py::object dup = get(f, "allows_duplicate_labels");
        if (!dup.is_none() && !PyBool_Check(dup.ptr())) refuse("frame flags");
        if (dup.is(py::bool_(false)))
            guarded("frame flags", [&] { obj.attr("flags").attr("allows_duplicate_labels") = dup; return py::object(); });
    }
    return obj;
}

py::object finish_rule(int g, const py::tuple &a, const py::object &state, const Admit &admit);

py::object Machine::finish(Pending &p) {
    if (p.done) return p.built;
    p.done = true;  // a value used before its state never gets it later
    // Only array data takes a view of the stream.
    if (p.state_raw && globals()[p.g].kind != kNpReconstruct) p.state = materialize(p.state);
    charge_bytes(p.weight);
    p.built = ruled(p.g, [&] { return finish_rule(p.g, p.args, p.has_state ? p.state : py::object(py::none()), admit_); });
    p.weight = std::max(p.weight, size_of(p.built));
    return p.built;
}

py::object finish_rule(int g, const py::tuple &a, const py::object &state, const Admit &admit) {
    const Lib &L = lib();
    Kind k = globals()[g].kind;
    std::string name = globals()[g].name;
    switch (k) {
    case kDtype:
        if (a.size() != 3 || !PyBool_Check(a[1].ptr()) || !PyBool_Check(a[2].ptr())) refuse("numpy dtype arguments");
        return build_dtype(a, state);
    case kNpReconstruct: {
        if (a.size() != 3 || global_of(a[0]) < 0 || globals()[global_of(a[0])].kind != kNdarray)
            refuse("numpy array of another class");
        py::tuple st = tuple_of(state, 5, 5, "numpy array state");
        int_in(st[0], 1, 1, "numpy array state version");
        py::tuple shape = tuple_of(st[1], 0, kMaxDims, "numpy array shape");
        if (!PyBool_Check(st[3].ptr())) refuse("numpy array order flag");
        py::object dtype = dtype_of(st[2]);
        py::object out = build_array(dtype, shape, st[3].cast<bool>(), st[4]);
        // numpy's own reader hands such arrays back in the machine's order.
        if (!dtype.attr("isnative").cast<bool>()) out = out.attr("astype")(dtype.attr("newbyteorder")("="));
        return out;
    }
    case kTzFile: {
        // Looked up by name, never built from the stream's transitions.
        if (a.size() != 2 || !a[0].is_none()) refuse("dateutil zone arguments");
        std::string file = str_of(a[1], "dateutil zone file", 256);
        std::size_t at = file.rfind("zoneinfo/");
        std::string zone = at == std::string::npos ? file : file.substr(at + 9);
        zone_name_ok(zone);
        if (!state.is_none()) dict_of(state, "dateutil zone state");
        py::object tz = L.tz.attr("gettz")(zone);
        if (!exact(tz, L.tz.attr("tzfile")) && !exact(tz, L.tz.attr("tzutc"))) refuse("unknown zone " + zone);
        return tz;
    }
    case kTzUtc:
        if (!state.is_none() && !(is_dict(state) && py::len(state) == 0)) refuse("dateutil UTC state");
        return L.tz.attr("tzutc")();
    case kTzOffset: {
        py::dict st = dict_of(state, "dateutil offset zone state");
        keys_within(st, {"_name", "_offset"}, "dateutil offset zone state");
        py::object nm = get(st, "_name"), off = get(st, "_offset");
        if (!nm.is_none()) str_of(nm, "zone name", 64);
        expect(off, L.datetime.attr("timedelta"), "zone offset");
        // Made past dateutil's factory, whose cache would keep each new name.
        return guarded("dateutil offset zone", [&] {
            py::tuple args = py::make_tuple(nm, off);
            return checked(PyType_Type.tp_call(L.tz.attr("tzoffset").ptr(), args.ptr(), nullptr));
        });
    }
    case kWeekday: {  // (None, {"weekday": 0..6, "n": count or None})
        py::tuple st = tuple_of(state, 2, 2, "weekday state");
        if (!st[0].is_none()) refuse("weekday state");
        py::dict d = dict_of(st[1], "weekday state");
        keys_within(d, {"weekday", "n"}, "weekday state");
        std::int64_t day = int_in(get(d, "weekday"), 0, 6, "weekday");
        py::object n = get(d, "n");
        if (!n.is_none() && int_in(n, -(1LL << 20), 1LL << 20, "weekday count") == 0) refuse("weekday count 0");
        return guarded("weekday", [&] { return L.weekday(day, n); });
    }
    case kTtInfo: {
        // Only ever part of a dateutil zone's state, which is not used.
        dict_of(state, "dateutil zone state");
        return py::none();
    }
    case kRelativedelta: {
        py::dict kw = delta_keywords(dict_of(state, "relativedelta state"), false);
        return guarded("relativedelta", [&] { return L.relativedelta(**kw); });
    }
    case kOffset: {  // DateOffset as an instance with its keywords
        py::dict st = dict_of(state, "offset state");
        py::dict kw = delta_keywords(st, true);
        py::object n = get(st, "n"), normalize = get(st, "normalize");
        int_in(n, -(1LL << 40), 1LL << 40, "offset count");
        if (!PyBool_Check(normalize.ptr())) refuse("offset normalize flag");
        return guarded("offset", [&] { return L.offsets.attr(name.c_str())(n, normalize, **kw); });
    }
    case kMaskedDtype: {
        if (!state.is_none()) dict_of(state, "nullable dtype state");
        return L.pd.attr(name.c_str())();
    }
    case kStringDtype: {
        py::dict st = dict_of(state, "text dtype state");
        keys_within(st, {"storage"}, "text dtype state");
        if (str_of(get(st, "storage"), "text storage", 16) != "python") refuse("text dtype storage");
        return L.pd.attr("StringDtype")("python");
    }
    case kDatetimeTZDtype: {
        py::dict st = dict_of(state, "zoned dtype state");
        keys_within(st, {"unit", "tz", "_tz"}, "zoned dtype state");
        if (str_of(get(st, "unit"), "zoned dtype unit", 8) != "ns") refuse("zoned dtype unit");
        py::object tz = get(st, "tz");
        if (tz.is_none()) refuse("zoned dtype without a zone");
        zone_or_none(tz, "zoned dtype zone");
        return guarded("zoned dtype", [&] { return L.pd.attr("DatetimeTZDtype")("unit"_a = "ns", "tz"_a = tz); });
    }
    case kCategoricalDtype: {
        py::dict st = dict_of(state, "categorical dtype state");
        keys_within(st, {"categories", "ordered", "_ordered"}, "categorical dtype state");
        py::object cats = get(st, "categories"), ordered = get(st, "ordered");
        if (ordered.is_none()) ordered = get(st, "_ordered");
        if (!cats.is_none()) index_of(cats, "categories");
        if (!PyBool_Check(ordered.ptr())) refuse("categorical order flag");
        return guarded("categorical dtype", [&] { return L.pd.attr("CategoricalDtype")(cats, ordered); });
    }
    case kIntervalDtype: {
        py::dict st = dict_of(state, "interval dtype state");
        keys_within(st, {"subtype", "closed"}, "interval dtype state");
        py::object sub = get(st, "subtype");
        std::string closed = str_of(get(st, "closed"), "interval side", 8);
        if (closed != "right" && closed != "left" && closed != "both" && closed != "neither") refuse("interval side");
        if (isinstance_of(sub, L.pd.attr("DatetimeTZDtype"))) {
            interval_zone_ok(sub);
            return guarded("interval dtype", [&] { return L.pd.attr("IntervalDtype")(sub, closed); });
        }
        sub = dtype_of(sub);
        // IntervalDtype keeps one instance per subtype and side for good:
        // only the fixed set of plain numbers and nanosecond times.
        std::string kind = py::str(sub.attr("kind")).cast<std::string>();
        if (kind.find_first_of("iufmM") != 0) refuse("interval subtype");
        if ((kind == "m" || kind == "M") && !sub.equal(kind == "M" ? L.ns_datetimes : L.ns_timedeltas))
            refuse("interval subtype of another time unit");
        return guarded("interval dtype", [&] { return L.pd.attr("IntervalDtype")(sub, closed); });
    }
    case kSparseDtype: {
        py::dict st = dict_of(state, "sparse dtype state");
        keys_within(st, {"_dtype", "_fill_value"}, "sparse dtype state");
        py::object sub = dtype_of(get(st, "_dtype")), fill = get(st, "_fill_value");
        if (sub.attr("hasobject").cast<bool>()) refuse("sparse dtype of objects");
        return guarded("sparse dtype", [&] { return L.pd.attr("SparseDtype")(sub, fill); });
    }
    case kNDArrayBacked: {
        if (a.size() != 3 || !a[2].is_none() || !is_int(a[1])) refuse("pandas array arguments");
        int cls = global_of(a[0]);
        Kind ck = cls < 0 ? kObject : globals()[cls].kind;
        py::tuple st = tuple_of(state, 3, 3, "pandas array state");
        py::object dtype = st[0], values = st[1];
        py::dict attrs = dict_of(st[2], "pandas array attributes");
        if (!exact(values, L.np_ndarray)) refuse("pandas array values of type " + type_name(values));
        py::object arrays = py::module_::import("pandas.core.arrays");
        if (ck == kDatetimeArray || ck == kTimedeltaArray) {
            keys_within(attrs, {"_freq", "_cache"}, "time array attributes");
            py::object freq = freq_or_none(get(attrs, "_freq"));
            return build_time_array(ck == kDatetimeArray, values, dtype, freq);
        }
        keys_within(attrs, {"_cache", "_freq"}, "pandas array attributes");
        int ndim = values.attr("ndim").cast<int>();
        if (ndim != 1 && !(ndim == 2 && ck == kPeriodArray)) refuse("pandas array dimensions");
        if (ck == kPeriodArray) {
            expect(dtype, L.pd.attr("PeriodDtype"), "period dtype");
            if (!py::object(values.attr("dtype")).equal(L.np_dtype("i8"))) refuse("period array of values other than ordinals");
            py::object freq = get(attrs, "_freq");
            if (!freq.is_none() && !freq.equal(dtype.attr("freq"))) refuse("period array of two frequencies");
            return guarded("PeriodArray", [&] {
                py::object flat = arrays.attr("PeriodArray")(values.attr("reshape")(-1), "dtype"_a = dtype);
                return ndim == 1 ? flat : flat.attr("reshape")(values.attr("shape"));
            });
        }
        if (attrs.contains("_freq")) refuse("pandas array attributes");
        if (ck == kCategorical) {
            expect(dtype, L.pd.attr("CategoricalDtype"), "categorical dtype");
            return guarded("Categorical", [&] {
                return L.pd.attr("Categorical").attr("from_codes")(values, "dtype"_a = dtype);
            });
        }
        if (ck == kStringArray) {
            expect(dtype, L.pd.attr("StringDtype"), "text dtype");
            // A copy: StringArray writes NA over None in place, and the values
            // may be shared with another part of the answer.
            return guarded("StringArray", [&] { return arrays.attr("StringArray")(values, "copy"_a = true); });
        }
        refuse("pandas array of kind " + type_name(a[0]));
    }
    case kIntervalMixin: {
        if (a.size() != 3 || !a[2].is_none() || global_of(a[0]) < 0 || globals()[global_of(a[0])].kind != kIntervalArray)
            refuse("interval array arguments");
        py::object inner = state;
        if (is_tuple(state)) inner = tuple_of(state, 1, 1, "interval array state")[0];
        py::dict st = dict_of(inner, "interval array state");
        keys_within(st, {"_dtype", "_left", "_right"}, "interval array state");
        py::object dtype = expect(get(st, "_dtype"), L.pd.attr("IntervalDtype"), "interval dtype");
        py::object left = get(st, "_left"), right = get(st, "_right");
        if (!exact(left, L.np_ndarray) || !exact(right, L.np_ndarray))
            for (py::object side : {left, right})
                expect(side, L.pd.attr("api").attr("extensions").attr("ExtensionArray"), "interval sides");
        interval_zone_ok(left.attr("dtype"));
        interval_zone_ok(right.attr("dtype"));
        return guarded("interval array", [&] {
            return L.arrays.attr("IntervalArray").attr("from_arrays")(left, right, "closed"_a = dtype.attr("closed"),
                                                                      "dtype"_a = dtype);
        });
    }
    case kMaskedArray: {
        py::dict st = dict_of(state, "nullable array state");
        keys_within(st, {"_data", "_mask", "_cache", "_dtype"}, "nullable array state");
        py::object data = vector_of(get(st, "_data"), "nullable array data");
        py::object mask = vector_of(get(st, "_mask"), "nullable array mask");
        return guarded(name.c_str(), [&] { return L.arrays.attr(name.c_str())(data, mask); });
    }
    case kSparseArray: {
        py::dict st = dict_of(state, "sparse array state");
        keys_within(st, {"_sparse_index", "_sparse_values", "_dtype"}, "sparse array state");
        py::object index = expect(get(st, "_sparse_index"), L.sparse_int_index, "sparse index");
        py::object values = vector_of(get(st, "_sparse_values"), "sparse values");
        py::object dtype = expect(get(st, "_dtype"), L.pd.attr("SparseDtype"), "sparse dtype");
        if (py::len(values) != index.attr("npoints").cast<std::size_t>()) refuse("sparse values against their index");
        return guarded("sparse array", [&] {
            return L.arrays.attr("SparseArray")(values, "sparse_index"_a = index, "dtype"_a = dtype);
        });
    }
    case kSingleBlockManager: {
        // (axes, values, items, {"0.14.1": {"axes": [index], "blocks": [{"values", "mgr_locs"}]}})
        py::tuple st = tuple_of(state, 4, 4, "series state");
        py::dict extra = dict_of(get(dict_of(st[3], "series state"), "0.14.1"), "series state");
        keys_within(extra, {"axes", "blocks"}, "series state");
        py::object axes = get(extra, "axes"), blocks = get(extra, "blocks");
        if (!is_list(axes) || py::len(axes) != 1 || !is_list(blocks) || py::len(blocks) != 1) refuse("series state");
        py::object index = index_of(py::list(axes)[0], "series index");
        py::dict block = dict_of(py::list(blocks)[0], "series block");
        keys_within(block, {"values", "mgr_locs"}, "series block");
        py::object values = get(block, "values");
        if (exact(values, L.np_ndarray)) {
            if (values.attr("ndim").cast<int>() != 1) refuse("series values dimensions");
        } else {
            expect(values, L.pd.attr("api").attr("extensions").attr("ExtensionArray"), "series values");
        }
        if (py::len(values) != py::len(index)) refuse("series values that do not fit the index");
        return guarded("series", [&] { return L.single_block_manager.attr("from_array")(values, index); });
    }
    case kSeries: {
        py::dict st = dict_of(state, "series state");
        py::object mgr = expect(get(st, "_mgr"), L.single_block_manager, "series manager");
        py::object nm = label(st.contains("name") ? get(st, "name") : get(st, "_name"));
        py::object s = guarded("series", [&] { return L.series(mgr, "name"_a = nm); });
        return apply_frame_state(s, st);
    }
    case kDataFrame: {
        py::dict st = dict_of(state, "frame state");
        py::object mgr = get(st, "_mgr");
        if (!exact(mgr, L.block_manager)) refuse("frame manager of type " + type_name(mgr));
        if (st.contains("_name") || st.contains("name")) refuse("frame state with a name");
        py::object f = guarded("frame", [&] { return L.frame(mgr); });
        return apply_frame_state(f, st);
    }
    case kInstrument: {
        py::dict st = dict_of(state, kInstrumentName);
        py::object obj = admit.instrument_class.attr("__new__")(admit.instrument_class);
        for (auto item : st) {
            std::string k = str_of(item.first, "instrument field", 128);
            if (k.rfind("__", 0) == 0) refuse("instrument field " + k);
        }
        obj.attr("__dict__").attr("update")(st);
        return obj;
    }
    default:
        refuse("state for " + global_name(g));
    }
}

py::object build_now(int g, const py::tuple &a, const Admit &admit) {
    const Lib &L = lib();
    Kind k = globals()[g].kind;
    std::string name = globals()[g].name;
    auto n = a.size();
    switch (k) {
    case kSet: case kFrozenset: {
        py::list items;
        if (n == 1 && (is_list(a[0]) || is_tuple(a[0]))) items = py::list(a[0]);
        else if (n != 0) refuse(name + " of a " + type_name(a[0]));
        for (auto i : items) check_inserted_key(i);
        return guarded(name.c_str(), [&] {
            return checked(k == kSet ? PySet_New(items.ptr()) : PyFrozenSet_New(items.ptr()));
        });
    }
    case kBytearray: case kBytes: {
        if (n == 0) return k == kBytes ? py::object(py::bytes()) : quillon::builtin("bytearray")();
        if (n == 1 && (is_bytes(a[0]) || PyByteArray_CheckExact(a[0].ptr())))
            return quillon::builtin(name.c_str())(a[0]);
        refuse(name + " built from something other than bytes");
    }
    case kComplex:
        if (n != 2 || !PyFloat_CheckExact(a[0].ptr()) || !PyFloat_CheckExact(a[1].ptr())) refuse("complex arguments");
        return quillon::builtin("complex")(a[0], a[1]);
    case kSlice:
        for (auto x : a)
            if (!x.is_none()) int_in(x, -(1LL << 62), 1LL << 62, "slice bound");
        if (n < 1 || n > 3) refuse("slice arguments");
        {
            // A closed slice's length counts like a range's; an open one has
            // none until it is applied to something of its own length.
            std::int64_t step = n == 3 && !a[2].is_none() ? a[2].cast<std::int64_t>() : 1;
            if (step == 0) refuse("slice with step 0");
            py::object start = n >= 2 ? a[0] : py::object(py::none()), stop = n >= 2 ? a[1] : a[0];
            if (!stop.is_none() && (!start.is_none() || step > 0))
                check_lazy_length(start.is_none() ? 0 : start.cast<std::int64_t>(), stop.cast<std::int64_t>(), step,
                                  "slice");
        }
        return checked(
            PySlice_New(a[0].ptr(), n > 1 ? a[1].ptr() : nullptr, n > 2 ? a[2].ptr() : nullptr));
    case kOrderedDict:
        if (n != 0) refuse("OrderedDict built from arguments");
        return L.ordered_dict();
    case kDefaultdict: {
        if (n > 1) refuse("defaultdict arguments");
        if (n == 0 || a[0].is_none()) return L.defaultdict(py::none());
        int f = global_of(a[0]);
        static const Kind factories[] = {kInt, kFloat, kStr, kList, kDict, kTuple, kSet, kFrozenset, kBytes};
        bool ok = false;
        for (Kind x : factories) ok = ok || (f >= 0 && globals()[f].kind == x);
        if (!ok) refuse("defaultdict whose factory is not a plain type");
        return L.defaultdict(quillon::builtin(globals()[f].name.c_str()));
    }
    case kEncode: {
        if (n != 2 || !is_str(a[0])) refuse("codec arguments");
        std::string codec = str_of(a[1], "codec", 16);
        if (codec != "latin1" && codec != "latin-1") refuse("codec " + codec);
        PyObject *b = PyUnicode_AsLatin1String(a[0].ptr());
        if (!b) {
            PyErr_Clear();
            refuse("text that is not latin-1");
        }
        return py::reinterpret_steal<py::object>(b);
    }
    case kDate: case kTime: case kDateTime: {
        std::size_t width = k == kDate ? 4 : k == kTime ? 6 : 10;
        if (n < 1 || n > 2 || !is_bytes(a[0]) || static_cast<std::size_t>(PyBytes_GET_SIZE(a[0].ptr())) != width ||
            (k == kDate && n != 1))
            refuse(name + " arguments");
        if (n == 2) zone_or_none(a[1], "zone");
        return guarded(name.c_str(), [&] { return L.datetime.attr(name.c_str())(*a); });
    }
    case kTimedelta:
        if (n != 3) refuse("timedelta arguments");
        for (auto x : a) int_in(x, -(1LL << 40), 1LL << 40, "timedelta field");
        return guarded("timedelta", [&] { return L.datetime.attr("timedelta")(*a); });
    case kTimezone:
        if (n < 1 || n > 2 || !exact(a[0], L.datetime.attr("timedelta"))) refuse("timezone arguments");
        if (n == 2) str_of(a[1], "timezone name", 64);
        return guarded("timezone", [&] { return L.datetime.attr("timezone")(*a); });
    case kTzinfoBase:
        if (n != 0) refuse("tzinfo arguments");
        return L.datetime.attr("tzinfo")();
    case kDecimal: {
        if (!admit.instrument_class) refuse("decimal.Decimal is not admitted");
        if (n != 1) refuse("Decimal arguments");
        std::string s = str_of(a[0], "Decimal text", 64);
        std::size_t e = s.find_first_of("eE");
        if (e != std::string::npos && s.size() - e > 5) refuse("Decimal exponent too large");
        return guarded("Decimal", [&] { return L.decimal(a[0]); });
    }
    case kPytzFixed: {
        // pytz keeps one per minute offset: a bounded set.
        if (n != 1) refuse("pytz fixed offset arguments");
        std::int64_t minutes = int_in(a[0], -24 * 60 + 1, 24 * 60 - 1, "pytz fixed offset");
        return guarded("pytz fixed offset", [&] { return L.pytz.attr("FixedOffset")(minutes); });
    }
    case kPytzUtc:
        if (n != 0) refuse("pytz UTC arguments");
        return L.pytz_utc;
    case kPytzZone: {
        // The zone by name; one of its own known offsets, never a new one.
        if (n < 1 || n > 4) refuse("pytz zone arguments");
        std::string zone = str_of(a[0], "zone name", 64);
        zone_name_ok(zone);
        py::object tz = guarded("pytz zone", [&] { return L.pytz.attr("timezone")(zone); });
        if (n == 1) return tz;
        if (n != 4) refuse("pytz zone arguments");
        std::int64_t off = int_in(a[1], -86400 * 2, 86400 * 2, "zone offset");
        std::int64_t dst = int_in(a[2], -86400 * 2, 86400 * 2, "zone daylight offset");
        str_of(a[3], "zone abbreviation", 16);
        py::object known = py::getattr(tz, "_tzinfos", py::none());
        if (known.is_none()) refuse("pytz zone with offsets of a fixed zone");
        py::object td = L.datetime.attr("timedelta");
        py::tuple key = py::make_tuple(td("seconds"_a = off), td("seconds"_a = dst), a[3]);
        PyObject *hit = PyDict_GetItemWithError(known.ptr(), key.ptr());
        if (!hit) {
            if (PyErr_Occurred()) throw py::error_already_set();
            refuse("pytz zone " + zone + " with offsets it does not have");
        }
        return py::reinterpret_borrow<py::object>(hit);
    }
    case kZoneInfoUnpickle: {
        if (n != 2) refuse("zone arguments");
        std::string key = str_of(a[0], "zone name", 64);
        zone_name_ok(key);
        std::int64_t cached = int_in(a[1], 0, 1, "zone cache flag");
        return guarded("zone", [&] {
            return cached ? L.zoneinfo(key) : L.zoneinfo.attr("no_cache")(key);
        });
    }
    case kNpScalar: {
        if (n != 2) refuse("numpy scalar arguments");
        py::object dtype = dtype_of(a[0]);
        std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
        if (kind.find_first_of("biufcmMUS") != 0) refuse("numpy scalar of kind " + kind);
        if (!is_bytes(a[1]) || PyBytes_GET_SIZE(a[1].ptr()) != dtype.attr("itemsize").cast<py::ssize_t>() ||
            PyBytes_GET_SIZE(a[1].ptr()) == 0)
            refuse("numpy scalar whose bytes do not match its type");
        return guarded("numpy scalar", [&] {
            py::object one = L.np_frombuffer(a[1], dtype);
            return py::object(one[py::int_(0)]);
        });
    }
    case kNpFromBuffer: {
        if (n != 4) refuse("numpy array arguments");
        py::object dtype = dtype_of(a[1]);
        if (dtype.attr("hasobject").cast<bool>()) refuse("numpy object array from bytes");
        py::tuple shape = tuple_of(a[2], 0, kMaxDims, "numpy array shape");
        std::string order = str_of(a[3], "numpy array order", 1);
        if (order != "C" && order != "F") refuse("numpy array order");
        return build_array(dtype, shape, order == "F", a[0]);
    }
    case kTimestamp: {
        if (n != 4) refuse("time stamp arguments");
        std::int64_t v = int_in(a[0], INT64_MIN + 1, INT64_MAX, "time stamp");
        py::object freq = freq_or_none(a[1]);
        py::object tz = zone_or_none(a[2], "time stamp zone");
        int_in(a[3], 10, 10, "time stamp resolution");
        return guarded("time stamp", [&] {
            py::object t = L.timestamp(v, "tz"_a = tz);
            // Set on the new stamp itself: the keyword warns, and silencing
            // that would touch the process's warning filters.
            if (!freq.is_none()) t.attr("_set_freq")(freq);
            return t;
        });
    }
    case kPdTimedelta: {
        if (n != 2) refuse("time difference arguments");
        std::int64_t v = int_in(a[0], INT64_MIN + 1, INT64_MAX, "time difference");
        int_in(a[1], 10, 10, "time difference resolution");
        return guarded("time difference", [&] { return L.pd_timedelta(v, "unit"_a = "ns"); });
    }
    case kNaT:
        if (n != 1 || !a[0].is_none()) refuse("NaT arguments");
        return L.nat;
    case kPeriod: {
        if (n != 3 || !a[0].is_none()) refuse("period arguments");
        std::int64_t ordinal = int_in(a[2], INT64_MIN + 1, INT64_MAX, "period ordinal");
        if (a[1].is_none()) refuse("period without a frequency");
        py::object freq = freq_or_none(a[1]);
        return guarded("period", [&] { return L.pd.attr("Period")("ordinal"_a = ordinal, "freq"_a = freq); });
    }
    case kPeriodDtype: {
        // PeriodDtype keeps one instance per frequency for good: only the
        // frequencies of count one (a fixed small set) or one it already has.
        if (n != 1 || a[0].is_none()) refuse("period dtype arguments");
        py::object freq = freq_or_none(a[0]);
        // The cache is keyed by the frequency's text: only the offset that
        // text names, and a new key only for a plain frequency of count one.
        py::object key = freq.attr("freqstr");
        py::object named = guarded("period dtype", [&] { return L.to_offset(key); });
        if (!exact(named, py::type::of(freq)) || !named.equal(freq) ||
            named.attr("normalize").cast<bool>() != freq.attr("normalize").cast<bool>())
            refuse("period dtype of an offset its frequency text does not name");
        if (!L.pd.attr("PeriodDtype").attr("_cache_dtypes").contains(key) &&
            !(freq.attr("n").cast<std::int64_t>() == 1 && key.equal(freq.attr("rule_code"))))
            refuse("period dtype of a new frequency");
        freq = named;
        return guarded("period dtype", [&] { return L.pd.attr("PeriodDtype")(freq); });
    }
    case kInterval: {
        if (n != 3) refuse("interval arguments");
        std::string closed = str_of(a[2], "interval side", 8);
        for (int i = 0; i < 2; ++i)
            if (!plain_scalar(a[i]) && !exact(a[i], L.timestamp) && !exact(a[i], L.pd_timedelta))
                refuse("interval bound of type " + type_name(a[i]));
        return guarded("interval", [&] { return L.pd.attr("Interval")(a[0], a[1], closed); });
    }
    case kOffset: {
        if (n < 2) refuse("offset arguments");
        for (auto x : a) check_offset_arg(x, 0);
        if (name == "CustomBusinessDay" || name == "CustomBusinessHour" || name == "CustomBusinessMonthEnd" ||
            name == "CustomBusinessMonthBegin") {
            // (n, normalize, weekmask, holidays, calendar, offset, ...): no calendar object
            if (n > 4 && !a[4].is_none()) refuse("offset with a calendar");
            if (n > 3 && is_tuple(a[3])) charge_bytes(kHolidayUnits * PyTuple_GET_SIZE(a[3].ptr()));
        }
        return guarded("offset", [&] { return L.offsets.attr(name.c_str())(*a); });
    }
    case kIntIndex: {
        if (n != 2) refuse("sparse index arguments");
        std::int64_t length = int_in(a[0], 0, 1LL << 48, "sparse length");
        check_lazy_length(0, length, 1, "sparse index");
        py::object idx = vector_of(a[1], "sparse indices");
        return guarded("sparse index", [&] { return L.sparse_int_index(length, idx, "check_integrity"_a = true); });
    }
    case kBlock:
        return build_block(a);
    case kBlockManager: {
        if (n != 2 || !is_tuple(a[0])) refuse("frame manager arguments");
        return build_manager(a[0], a[1]);
    }
    case kNewIndex: case kNewDatetimeIndex: case kNewIntervalIndex: {
        if (n != 2) refuse("index arguments");
        int cls = global_of(a[0]);
        if (cls < 0 || globals()[cls].kind != kIndexClass) refuse("index of class " + type_name(a[0]));
        py::dict d = dict_of(a[1], "index state");
        std::string cname = globals()[cls].name;
        if ((k == kNewDatetimeIndex) != (cname == "DatetimeIndex") ||
            (k == kNewIntervalIndex) != (cname == "IntervalIndex"))
            refuse("index of class " + cname + " through " + name);
        if (k == kNewIntervalIndex) {
            keys_within(d, {"left", "right", "closed", "name"}, "interval index");
            py::object left = index_of(get(d, "left"), "interval index bounds");
            py::object right = index_of(get(d, "right"), "interval index bounds");
            std::string closed = str_of(get(d, "closed"), "interval side", 8);
            py::object nm = label(get(d, "name"));
            interval_zone_ok(left.attr("dtype"));
            interval_zone_ok(right.attr("dtype"));
            return guarded("interval index", [&] {
                return L.pd.attr("IntervalIndex").attr("from_arrays")(left, right, closed, "name"_a = nm);
            });
        }
        return build_index(cls, d);
    }
    default:
        refuse("call of " + global_name(g));
    }
}

}  // namespace

py::object read(const unsigned char *data, std::size_t size, const Admit &admit) {
    ReadContext here;
    here.work_limit = kWorkPerByte * size + kWorkFloor;
    here.lazy_limit = kLazyPerByte * static_cast<std::int64_t>(size) + kLazyFloor;
    ReadContext *outer = context;
    context = &here;
    struct Restore {
        ReadContext *outer;
        ~Restore() { context = outer; }
    } restore{outer};
    try {
        return Machine(data, size, admit).run();
    } catch (py::error_already_set &e) {
        // Ordinary errors of the interpreter's own containers (an unhashable
        // key, a comparison that fails) are a stream we do not read.
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        refuse("a value the interpreter refused: " + head(text_of(e.value()), 300));
    } catch (const py::cast_error &) {
        refuse("a value of an unexpected type");
    } catch (const NotPickle &) {
        throw;
    } catch (const Refused &) {
        throw;
    } catch (const std::bad_alloc &) {
        throw;  // MemoryError
    } catch (const std::exception &) {
        // An allocation that failed inside a library call leaves its error
        // set; no library's own text reaches the caller.
        if (PyErr_Occurred()) {
            py::error_already_set e;
            if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw e;
        }
        refuse("an answer the reader could not take apart");
    }
}

}  // namespace answer_reader
}  // namespace quillon
