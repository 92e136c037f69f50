// The rebuild rules: each admitted form, its checks and the public
// constructor it is made with. See answer_reader.hpp.
#include "common/answer_parts.hpp"

namespace quillon {
namespace answer_reader {
namespace parts {

// ---------------------------------------------------------------- rules

// What a rule is given: the global it makes, that call's arguments and,
// for the forms that take one, the state set on the result afterwards.
struct Given {
    int g;
    Kind k;
    const std::string &name;
    const py::tuple &a;
    std::size_t n;
    const py::object &state;
    const Admit &admit;
};
// One rule per admitted form: it checks what it is given and makes the value.
using Rule = py::object (*)(const Given &);
struct RuleRow {
    Kind kind;
    Rule rule;
};


const char *kInstrumentName = "instrument";


// ---- helpers of the rules

// The system's zone names, the only names a zone is looked up by: listed on
// first need (it walks the zone files), under the GIL with no static guard.
py::handle zone_names() {
    static PyObject *names = nullptr;
    if (!names) {
        py::object made = quillon::builtin("frozenset")(py::module_::import("zoneinfo").attr("available_timezones")());
        made = made.attr("union")(lib().pytz.attr("all_timezones_set"));
        if (!names) names = made.release().ptr();
    }
    return names;
}

// Zones are looked up only by the system's own names, exactly as written
// there: any other spelling would open the same file under a new name in
// the libraries' caches, or make a zone from a rule text.
py::object zone_name_ok(const std::string &name) {
    py::str key(name);
    if (name.size() > 64 || PySet_Contains(zone_names().ptr(), key.ptr()) != 1) {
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
        return (!zone.is_none() && PySet_Contains(zone_names().ptr(), zone.ptr()) == 1) ||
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
    if (exact(h, lib().datetime.attr("time")) || exact(h, lib().td_type) ||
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
        py::object cls = quillon::import_attr(globals()[cls_g].module.c_str(), name.c_str());
        if (plain) return cls.attr("_simple_new")(a, "name"_a = nm);
        out = guarded("index", [&] { return lib().pd_index(a, "dtype"_a = a.attr("dtype"), "name"_a = nm); });
    } else if (name == "TimedeltaIndex") {
        expect(data, lib().timedelta_array, "time-difference index data");
        out = guarded("time-difference index", [&] {
            return freq.is_none() ? lib().pd.attr("TimedeltaIndex")(data, "name"_a = nm)
                                  : lib().pd.attr("TimedeltaIndex")(data, "name"_a = nm, "freq"_a = freq);
        });
    } else if (name == "PeriodIndex") {
        expect(data, quillon::import_attr("pandas.core.arrays.period", "PeriodArray"), "period index data");
        out = guarded("period index", [&] { return lib().pd.attr("PeriodIndex")(data, "name"_a = nm); });
    } else if (name == "CategoricalIndex") {
        expect(data, quillon::import_attr("pandas.core.arrays.categorical", "Categorical"), "categorical index data");
        out = guarded("categorical index", [&] { return lib().pd.attr("CategoricalIndex")(data, "name"_a = nm); });
    } else if (name == "DatetimeIndex") {
        expect(data, lib().datetime_array, "time index data");
        out = guarded("time index", [&] { return lib().pd.attr("DatetimeIndex")(data, "name"_a = nm); });
    } else {
        refuse("index of kind " + name);
    }
    if (!py::type::of(out).is(quillon::import_attr(globals()[cls].module.c_str(), name.c_str())))
        refuse("index data that does not make a " + name);
    return out;
}

// A block of a frame: values and their column positions.
py::object build_block(const py::tuple &a) {
    if (a.size() != 3) refuse("frame block arguments");
    std::int64_t ndim = int_in(a[2], 1, 2, "frame block dimensions");
    py::object values = a[0], placement = a[1];
    if (!exact(values, lib().np_ndarray) && !isinstance_of(values, lib().extension_array))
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

py::object state_dtype(const Given &in) {
    const py::tuple &a = in.a;
    const py::object &state = in.state;
    if (a.size() != 3 || !PyBool_Check(a[1].ptr()) || !PyBool_Check(a[2].ptr())) refuse("numpy dtype arguments");
    return build_dtype(a, state);
}

py::object state_np_reconstruct(const Given &in) {
    const py::tuple &a = in.a;
    const py::object &state = in.state;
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

py::object state_tz_file(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    const py::object &state = in.state;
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

py::object state_tz_utc(const Given &in) {
    const Lib &L = lib();
    const py::object &state = in.state;
    if (!state.is_none() && !(is_dict(state) && py::len(state) == 0)) refuse("dateutil UTC state");
    return L.tz.attr("tzutc")();
}

py::object state_tz_offset(const Given &in) {
    const Lib &L = lib();
    const py::object &state = in.state;
    py::dict st = dict_within(state, {"_name", "_offset"}, "dateutil offset zone state");
    py::object nm = get(st, "_name"), off = get(st, "_offset");
    if (!nm.is_none()) str_of(nm, "zone name", 64);
    expect(off, L.td_type, "zone offset");
    // Made past dateutil's factory, whose cache would keep each new name.
    return guarded("dateutil offset zone", [&] {
        py::tuple args = py::make_tuple(nm, off);
        return checked(PyType_Type.tp_call(L.tz.attr("tzoffset").ptr(), args.ptr(), nullptr));
    });
}

// (None, {"weekday": 0..6, "n": count or None})
py::object state_weekday(const Given &in) {
    const Lib &L = lib();
    const py::object &state = in.state;
    py::tuple st = tuple_of(state, 2, 2, "weekday state");
    if (!st[0].is_none()) refuse("weekday state");
    py::dict d = dict_of(st[1], "weekday state");
    keys_within(d, {"weekday", "n"}, "weekday state");
    std::int64_t day = int_in(get(d, "weekday"), 0, 6, "weekday");
    py::object n = get(d, "n");
    if (!n.is_none() && int_in(n, -(1LL << 20), 1LL << 20, "weekday count") == 0) refuse("weekday count 0");
    return guarded("weekday", [&] { return L.weekday(day, n); });
}

py::object state_tt_info(const Given &in) {
    const py::object &state = in.state;
    // Only ever part of a dateutil zone's state, which is not used.
    dict_of(state, "dateutil zone state");
    return py::none();
}

py::object state_relativedelta(const Given &in) {
    const Lib &L = lib();
    const py::object &state = in.state;
    py::dict kw = delta_keywords(dict_of(state, "relativedelta state"), false);
    return guarded("relativedelta", [&] { return L.relativedelta(**kw); });
}

// DateOffset as an instance with its keywords
py::object state_offset(const Given &in) {
    const Lib &L = lib();
    const py::object &state = in.state;
    const std::string &name = in.name;
    py::dict st = dict_of(state, "offset state");
    py::dict kw = delta_keywords(st, true);
    py::object n = get(st, "n"), normalize = get(st, "normalize");
    int_in(n, -(1LL << 40), 1LL << 40, "offset count");
    if (!PyBool_Check(normalize.ptr())) refuse("offset normalize flag");
    return guarded("offset", [&] { return L.offsets.attr(name.c_str())(n, normalize, **kw); });
}

py::object state_masked_dtype(const Given &in) {
    const Lib &L = lib();
    const py::object &state = in.state;
    const std::string &name = in.name;
    if (!state.is_none()) dict_of(state, "nullable dtype state");
    return L.pd.attr(name.c_str())();
}

py::object state_string_dtype(const Given &in) {
    const Lib &L = lib();
    const py::object &state = in.state;
    py::dict st = dict_within(state, {"storage"}, "text dtype state");
    if (str_of(get(st, "storage"), "text storage", 16) != "python") refuse("text dtype storage");
    return L.pd.attr("StringDtype")("python");
}

py::object state_datetime_tz_dtype(const Given &in) {
    const Lib &L = lib();
    const py::object &state = in.state;
    py::dict st = dict_within(state, {"unit", "tz", "_tz"}, "zoned dtype state");
    if (str_of(get(st, "unit"), "zoned dtype unit", 8) != "ns") refuse("zoned dtype unit");
    py::object tz = get(st, "tz");
    if (tz.is_none()) refuse("zoned dtype without a zone");
    zone_or_none(tz, "zoned dtype zone");
    return guarded("zoned dtype", [&] { return L.pd.attr("DatetimeTZDtype")("unit"_a = "ns", "tz"_a = tz); });
}

py::object state_categorical_dtype(const Given &in) {
    const Lib &L = lib();
    const py::object &state = in.state;
    py::dict st = dict_within(state, {"categories", "ordered", "_ordered"}, "categorical dtype state");
    py::object cats = get(st, "categories"), ordered = get(st, "ordered");
    if (ordered.is_none()) ordered = get(st, "_ordered");
    if (!cats.is_none()) index_of(cats, "categories");
    if (!PyBool_Check(ordered.ptr())) refuse("categorical order flag");
    return guarded("categorical dtype", [&] { return L.pd.attr("CategoricalDtype")(cats, ordered); });
}

py::object state_interval_dtype(const Given &in) {
    const Lib &L = lib();
    const py::object &state = in.state;
    py::dict st = dict_within(state, {"subtype", "closed"}, "interval dtype state");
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

py::object state_sparse_dtype(const Given &in) {
    const Lib &L = lib();
    const py::object &state = in.state;
    py::dict st = dict_within(state, {"_dtype", "_fill_value"}, "sparse dtype state");
    py::object sub = dtype_of(get(st, "_dtype")), fill = get(st, "_fill_value");
    if (sub.attr("hasobject").cast<bool>()) refuse("sparse dtype of objects");
    return guarded("sparse dtype", [&] { return L.pd.attr("SparseDtype")(sub, fill); });
}

py::object state_ndarray_backed(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    const py::object &state = in.state;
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

py::object state_interval_mixin(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    const py::object &state = in.state;
    if (a.size() != 3 || !a[2].is_none() || global_of(a[0]) < 0 || globals()[global_of(a[0])].kind != kIntervalArray)
        refuse("interval array arguments");
    py::object inner = state;
    if (is_tuple(state)) inner = tuple_of(state, 1, 1, "interval array state")[0];
    py::dict st = dict_within(inner, {"_dtype", "_left", "_right"}, "interval array state");
    py::object dtype = expect(get(st, "_dtype"), L.pd.attr("IntervalDtype"), "interval dtype");
    py::object left = get(st, "_left"), right = get(st, "_right");
    if (!exact(left, L.np_ndarray) || !exact(right, L.np_ndarray))
        for (py::object side : {left, right})
            expect(side, L.extension_array, "interval sides");
    interval_zone_ok(left.attr("dtype"));
    interval_zone_ok(right.attr("dtype"));
    return guarded("interval array", [&] {
        return L.arrays.attr("IntervalArray").attr("from_arrays")(left, right, "closed"_a = dtype.attr("closed"),
                                                                  "dtype"_a = dtype);
    });
}

py::object state_masked_array(const Given &in) {
    const Lib &L = lib();
    const py::object &state = in.state;
    const std::string &name = in.name;
    py::dict st = dict_within(state, {"_data", "_mask", "_cache", "_dtype"}, "nullable array state");
    py::object data = vector_of(get(st, "_data"), "nullable array data");
    py::object mask = vector_of(get(st, "_mask"), "nullable array mask");
    return guarded(name.c_str(), [&] { return L.arrays.attr(name.c_str())(data, mask); });
}

py::object state_sparse_array(const Given &in) {
    const Lib &L = lib();
    const py::object &state = in.state;
    py::dict st = dict_within(state, {"_sparse_index", "_sparse_values", "_dtype"}, "sparse array state");
    py::object index = expect(get(st, "_sparse_index"), L.sparse_int_index, "sparse index");
    py::object values = vector_of(get(st, "_sparse_values"), "sparse values");
    py::object dtype = expect(get(st, "_dtype"), L.pd.attr("SparseDtype"), "sparse dtype");
    if (py::len(values) != index.attr("npoints").cast<std::size_t>()) refuse("sparse values against their index");
    return guarded("sparse array", [&] {
        return L.arrays.attr("SparseArray")(values, "sparse_index"_a = index, "dtype"_a = dtype);
    });
}

py::object state_single_block_manager(const Given &in) {
    const Lib &L = lib();
    const py::object &state = in.state;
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
        expect(values, L.extension_array, "series values");
    }
    if (py::len(values) != py::len(index)) refuse("series values that do not fit the index");
    return guarded("series", [&] { return L.single_block_manager.attr("from_array")(values, index); });
}

py::object state_series(const Given &in) {
    const Lib &L = lib();
    const py::object &state = in.state;
    py::dict st = dict_of(state, "series state");
    py::object mgr = expect(get(st, "_mgr"), L.single_block_manager, "series manager");
    py::object nm = label(st.contains("name") ? get(st, "name") : get(st, "_name"));
    py::object s = guarded("series", [&] { return L.series(mgr, "name"_a = nm); });
    return apply_frame_state(s, st);
}

py::object state_frame(const Given &in) {
    const Lib &L = lib();
    const py::object &state = in.state;
    py::dict st = dict_of(state, "frame state");
    py::object mgr = get(st, "_mgr");
    if (!exact(mgr, L.block_manager)) refuse("frame manager of type " + type_name(mgr));
    if (st.contains("_name") || st.contains("name")) refuse("frame state with a name");
    py::object f = guarded("frame", [&] { return L.frame(mgr); });
    return apply_frame_state(f, st);
}

py::object state_instrument(const Given &in) {
    const py::object &state = in.state;
    const Admit &admit = in.admit;
    py::dict st = dict_of(state, kInstrumentName);
    py::object obj = admit.instrument_class.attr("__new__")(admit.instrument_class);
    for (auto item : st) {
        std::string k = str_of(item.first, "instrument field", 128);
        if (k.rfind("__", 0) == 0) refuse("instrument field " + k);
    }
    obj.attr("__dict__").attr("update")(st);
    return obj;
}

const RuleRow kStateRules[] = {
    {kDtype, state_dtype},
    {kNpReconstruct, state_np_reconstruct},
    {kTzFile, state_tz_file},
    {kTzUtc, state_tz_utc},
    {kTzOffset, state_tz_offset},
    {kWeekday, state_weekday},
    {kTtInfo, state_tt_info},
    {kRelativedelta, state_relativedelta},
    {kOffset, state_offset},
    {kMaskedDtype, state_masked_dtype},
    {kStringDtype, state_string_dtype},
    {kDatetimeTZDtype, state_datetime_tz_dtype},
    {kCategoricalDtype, state_categorical_dtype},
    {kIntervalDtype, state_interval_dtype},
    {kSparseDtype, state_sparse_dtype},
    {kNDArrayBacked, state_ndarray_backed},
    {kIntervalMixin, state_interval_mixin},
    {kMaskedArray, state_masked_array},
    {kSparseArray, state_sparse_array},
    {kSingleBlockManager, state_single_block_manager},
    {kSeries, state_series},
    {kDataFrame, state_frame},
    {kInstrument, state_instrument},
};

// Whether a call's value takes state afterwards (BUILD): kinds with a state
// rule, an offset only when made by NEWOBJ.
bool takes_state(Kind k, bool newobj) {
    if (k == kOffset) return newobj;
    for (const RuleRow &row : kStateRules)
        if (row.kind == k) return true;
    return false;
}

py::object finish_rule(int g, const py::tuple &a, const py::object &state, const Admit &admit) {
    const Global &of = globals()[g];
    Given in{g, of.kind, of.name, a, a.size(), state, admit};
    for (const RuleRow &row : kStateRules)
        if (row.kind == of.kind) return row.rule(in);
    refuse("state for " + global_name(g));
}

py::object call_set(const Given &in) {
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    const std::string &name = in.name;
    Kind k = in.k;
    py::list items;
    if (n == 1 && (is_list(a[0]) || is_tuple(a[0]))) items = py::list(a[0]);
    else if (n != 0) refuse(name + " of a " + type_name(a[0]));
    for (auto i : items) check_inserted_key(i);
    return guarded(name.c_str(), [&] {
        return checked(k == kSet ? PySet_New(items.ptr()) : PyFrozenSet_New(items.ptr()));
    });
}

py::object call_bytes(const Given &in) {
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    const std::string &name = in.name;
    Kind k = in.k;
    if (n == 0) return k == kBytes ? py::object(py::bytes()) : quillon::builtin("bytearray")();
    if (n == 1 && (is_bytes(a[0]) || PyByteArray_CheckExact(a[0].ptr())))
        return quillon::builtin(name.c_str())(a[0]);
    refuse(name + " built from something other than bytes");
}

py::object call_complex(const Given &in) {
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    if (n != 2 || !PyFloat_CheckExact(a[0].ptr()) || !PyFloat_CheckExact(a[1].ptr())) refuse("complex arguments");
    return quillon::builtin("complex")(a[0], a[1]);
}

py::object call_slice(const Given &in) {
    const py::tuple &a = in.a;
    std::size_t n = in.n;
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
}

py::object call_ordered_dict(const Given &in) {
    const Lib &L = lib();
    std::size_t n = in.n;
    if (n != 0) refuse("OrderedDict built from arguments");
    return L.ordered_dict();
}

py::object call_defaultdict(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    if (n > 1) refuse("defaultdict arguments");
    if (n == 0 || a[0].is_none()) return L.defaultdict(py::none());
    int f = global_of(a[0]);
    static const Kind factories[] = {kInt, kFloat, kStr, kList, kDict, kTuple, kSet, kFrozenset, kBytes};
    bool ok = false;
    for (Kind x : factories) ok = ok || (f >= 0 && globals()[f].kind == x);
    if (!ok) refuse("defaultdict whose factory is not a plain type");
    return L.defaultdict(quillon::builtin(globals()[f].name.c_str()));
}

py::object call_encode(const Given &in) {
    const py::tuple &a = in.a;
    std::size_t n = in.n;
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

py::object call_date_time(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    const std::string &name = in.name;
    Kind k = in.k;
    std::size_t width = k == kDate ? 4 : k == kTime ? 6 : 10;
    if (n < 1 || n > 2 || !is_bytes(a[0]) || static_cast<std::size_t>(PyBytes_GET_SIZE(a[0].ptr())) != width ||
        (k == kDate && n != 1))
        refuse(name + " arguments");
    if (n == 2) zone_or_none(a[1], "zone");
    return guarded(name.c_str(), [&] { return L.datetime.attr(name.c_str())(*a); });
}

py::object call_timedelta(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    if (n != 3) refuse("timedelta arguments");
    for (auto x : a) int_in(x, -(1LL << 40), 1LL << 40, "timedelta field");
    return guarded("timedelta", [&] { return L.td_type(*a); });
}

py::object call_timezone(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    if (n < 1 || n > 2 || !exact(a[0], L.td_type)) refuse("timezone arguments");
    if (n == 2) str_of(a[1], "timezone name", 64);
    return guarded("timezone", [&] { return L.datetime.attr("timezone")(*a); });
}

py::object call_tzinfo_base(const Given &in) {
    const Lib &L = lib();
    std::size_t n = in.n;
    if (n != 0) refuse("tzinfo arguments");
    return L.datetime.attr("tzinfo")();
}

py::object call_decimal(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    const Admit &admit = in.admit;
    if (!admit.instrument_class) refuse("decimal.Decimal is not admitted");
    if (n != 1) refuse("Decimal arguments");
    std::string s = str_of(a[0], "Decimal text", 64);
    std::size_t e = s.find_first_of("eE");
    if (e != std::string::npos && s.size() - e > 5) refuse("Decimal exponent too large");
    return guarded("Decimal", [&] { return L.decimal(a[0]); });
}

py::object call_pytz_fixed(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    // pytz keeps one per minute offset: a bounded set.
    if (n != 1) refuse("pytz fixed offset arguments");
    std::int64_t minutes = int_in(a[0], -24 * 60 + 1, 24 * 60 - 1, "pytz fixed offset");
    return guarded("pytz fixed offset", [&] { return L.pytz.attr("FixedOffset")(minutes); });
}

py::object call_pytz_utc(const Given &in) {
    const Lib &L = lib();
    std::size_t n = in.n;
    if (n != 0) refuse("pytz UTC arguments");
    return L.pytz_utc;
}

py::object call_pytz_zone(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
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
    py::object td = L.td_type;
    py::tuple key = py::make_tuple(td("seconds"_a = off), td("seconds"_a = dst), a[3]);
    PyObject *hit = PyDict_GetItemWithError(known.ptr(), key.ptr());
    if (!hit) {
        if (PyErr_Occurred()) throw py::error_already_set();
        refuse("pytz zone " + zone + " with offsets it does not have");
    }
    return py::reinterpret_borrow<py::object>(hit);
}

py::object call_zone_info_unpickle(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    if (n != 2) refuse("zone arguments");
    std::string key = str_of(a[0], "zone name", 64);
    zone_name_ok(key);
    std::int64_t cached = int_in(a[1], 0, 1, "zone cache flag");
    return guarded("zone", [&] {
        return cached ? L.zoneinfo(key) : L.zoneinfo.attr("no_cache")(key);
    });
}

py::object call_np_scalar(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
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

py::object call_np_from_buffer(const Given &in) {
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    if (n != 4) refuse("numpy array arguments");
    py::object dtype = dtype_of(a[1]);
    if (dtype.attr("hasobject").cast<bool>()) refuse("numpy object array from bytes");
    py::tuple shape = tuple_of(a[2], 0, kMaxDims, "numpy array shape");
    std::string order = str_of(a[3], "numpy array order", 1);
    if (order != "C" && order != "F") refuse("numpy array order");
    return build_array(dtype, shape, order == "F", a[0]);
}

py::object call_timestamp(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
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

py::object call_pd_timedelta(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    if (n != 2) refuse("time difference arguments");
    std::int64_t v = int_in(a[0], INT64_MIN + 1, INT64_MAX, "time difference");
    int_in(a[1], 10, 10, "time difference resolution");
    return guarded("time difference", [&] { return L.pd_timedelta(v, "unit"_a = "ns"); });
}

py::object call_nat(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    if (n != 1 || !a[0].is_none()) refuse("NaT arguments");
    return L.nat;
}

py::object call_period(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    if (n != 3 || !a[0].is_none()) refuse("period arguments");
    std::int64_t ordinal = int_in(a[2], INT64_MIN + 1, INT64_MAX, "period ordinal");
    if (a[1].is_none()) refuse("period without a frequency");
    py::object freq = freq_or_none(a[1]);
    return guarded("period", [&] { return L.pd.attr("Period")("ordinal"_a = ordinal, "freq"_a = freq); });
}

py::object call_period_dtype(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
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

py::object call_interval(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    if (n != 3) refuse("interval arguments");
    std::string closed = str_of(a[2], "interval side", 8);
    for (int i = 0; i < 2; ++i)
        if (!plain_scalar(a[i]) && !exact(a[i], L.timestamp) && !exact(a[i], L.pd_timedelta))
            refuse("interval bound of type " + type_name(a[i]));
    return guarded("interval", [&] { return L.pd.attr("Interval")(a[0], a[1], closed); });
}

py::object call_offset(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    const std::string &name = in.name;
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

py::object call_int_index(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    if (n != 2) refuse("sparse index arguments");
    std::int64_t length = int_in(a[0], 0, 1LL << 48, "sparse length");
    check_lazy_length(0, length, 1, "sparse index");
    py::object idx = vector_of(a[1], "sparse indices");
    return guarded("sparse index", [&] { return L.sparse_int_index(length, idx, "check_integrity"_a = true); });
}

py::object call_block(const Given &in) {
    const py::tuple &a = in.a;
    return build_block(a);
}

py::object call_block_manager(const Given &in) {
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    if (n != 2 || !is_tuple(a[0])) refuse("frame manager arguments");
    return build_manager(a[0], a[1]);
}

py::object call_new_index(const Given &in) {
    const Lib &L = lib();
    const py::tuple &a = in.a;
    std::size_t n = in.n;
    const std::string &name = in.name;
    Kind k = in.k;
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

const RuleRow kCallRules[] = {
    {kSet, call_set},
    {kFrozenset, call_set},
    {kBytearray, call_bytes},
    {kBytes, call_bytes},
    {kComplex, call_complex},
    {kSlice, call_slice},
    {kOrderedDict, call_ordered_dict},
    {kDefaultdict, call_defaultdict},
    {kEncode, call_encode},
    {kDate, call_date_time},
    {kTime, call_date_time},
    {kDateTime, call_date_time},
    {kTimedelta, call_timedelta},
    {kTimezone, call_timezone},
    {kTzinfoBase, call_tzinfo_base},
    {kDecimal, call_decimal},
    {kPytzFixed, call_pytz_fixed},
    {kPytzUtc, call_pytz_utc},
    {kPytzZone, call_pytz_zone},
    {kZoneInfoUnpickle, call_zone_info_unpickle},
    {kNpScalar, call_np_scalar},
    {kNpFromBuffer, call_np_from_buffer},
    {kTimestamp, call_timestamp},
    {kPdTimedelta, call_pd_timedelta},
    {kNaT, call_nat},
    {kPeriod, call_period},
    {kPeriodDtype, call_period_dtype},
    {kInterval, call_interval},
    {kOffset, call_offset},
    {kIntIndex, call_int_index},
    {kBlock, call_block},
    {kBlockManager, call_block_manager},
    {kNewIndex, call_new_index},
    {kNewDatetimeIndex, call_new_index},
    {kNewIntervalIndex, call_new_index},
};

py::object build_now(int g, const py::tuple &a, const Admit &admit) {
    const Global &of = globals()[g];
    py::object no_state = py::none();
    Given in{g, of.kind, of.name, a, a.size(), no_state, admit};
    for (const RuleRow &row : kCallRules)
        if (row.kind == of.kind) return row.rule(in);
    refuse("call of " + global_name(g));
}

}  // namespace parts
}  // namespace answer_reader
}  // namespace quillon
