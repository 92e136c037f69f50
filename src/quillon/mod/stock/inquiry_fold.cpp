// Day-step aggregation: daily bars folded into one bar per calendar interval.
// The daily frames are read once into native arrays; each interval is then a
// binary search over the bar times and a fold of the rows between, with
// pandas' own results (missing values skipped, sums in numpy's order). Frames
// are built once per security at the end.
#include "quillon/mod/stock/inquiry_api.hpp"
#include "quillon/mod/stock/inquiry_arrays.hpp"
#include "quillon/mod/stock/inquiry_calendar.hpp"
#include "common/enum_members.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace quillon::inquiry {
namespace {

enum class Agg { First, Last, Sum, Max, Min };

// The aggregation table: the rule of a column name, or false for a name the
// fold passes over.
bool aggregation_of(py::handle name, Agg &agg) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!text) throw py::error_already_set();
    const std::string_view s(text, static_cast<std::size_t>(size));
    if (s == "open") agg = Agg::First;
    else if (s == "close" || s == "settle" || s == "open_interest") agg = Agg::Last;
    else if (s == "volume" || s == "turnover") agg = Agg::Sum;
    else if (s == "high") agg = Agg::Max;
    else if (s == "low") agg = Agg::Min;
    else return false;
    return true;
}

double or_zero(double v) { return std::isnan(v) ? 0.0 : v; }

// numpy's pairwise summation, the order of its add.reduce, over values whose
// missing entries count as 0 (pandas fills them before summing).
double pairwise_sum(const double *a, std::size_t n) {
    if (n < 8) {
        double res = 0.;
        for (std::size_t i = 0; i < n; ++i) res += or_zero(a[i]);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = or_zero(a[j]);
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += or_zero(a[i + j]);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += or_zero(a[i]);
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

double fold_float(const double *v, std::size_t lo, std::size_t hi, Agg agg) {
    switch (agg) {
        case Agg::First: return v[lo];
        case Agg::Last: return v[hi - 1];
        case Agg::Sum: return 0.0 + pairwise_sum(v + lo, hi - lo);
        default: break;
    }
    // Largest or smallest, skipping missing values; none left gives NaN.
    double best = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = lo; i < hi; ++i) {
        const double x = v[i];
        if (std::isnan(x)) continue;
        if (std::isnan(best) || (agg == Agg::Max ? x > best : x < best)) best = x;
    }
    return best;
}

std::int64_t fold_int(const std::int64_t *v, std::size_t lo, std::size_t hi, Agg agg) {
    switch (agg) {
        case Agg::First: return v[lo];
        case Agg::Last: return v[hi - 1];
        case Agg::Sum: {
            std::uint64_t sum = 0;  // wraps as numpy's int64 sum does
            for (std::size_t i = lo; i < hi; ++i) sum += static_cast<std::uint64_t>(v[i]);
            return static_cast<std::int64_t>(sum);
        }
        case Agg::Max: return *std::max_element(v + lo, v + hi);
        case Agg::Min: return *std::min_element(v + lo, v + hi);
    }
    return 0;
}

// Columns of other kinds (text, bool, small numbers) take pandas' own
// reductions of the rows.
py::object fold_other(const py::object &series, std::size_t lo, std::size_t hi, Agg agg) {
    py::object rows = series.attr("iloc");
    if (agg == Agg::First) return rows[py::int_(lo)];
    if (agg == Agg::Last) return rows[py::int_(hi - 1)];
    py::object part = rows[py::slice(static_cast<Py_ssize_t>(lo), static_cast<Py_ssize_t>(hi), 1)];
    return part.attr(agg == Agg::Sum ? "sum" : agg == Agg::Max ? "max" : "min")();
}

// One folded column of a daily frame: its values per aggregated row, kept
// newest first as the walk makes them.
struct FoldColumn {
    py::object name;
    Agg agg;
    Kind kind;
    ArrayView values;
    py::object series;
    std::vector<double> floats;
    std::vector<std::int64_t> ints;
    std::vector<py::object> others;

    void fold(std::size_t lo, std::size_t hi) {
        if (kind == Kind::Float64) floats.push_back(fold_float(values.data<double>(), lo, hi, agg));
        else if (kind == Kind::Int64) ints.push_back(fold_int(values.data<std::int64_t>(), lo, hi, agg));
        else others.push_back(fold_other(series, lo, hi, agg));
    }
    void clear() {
        floats.clear();
        ints.clear();
        others.clear();
    }
    py::object oldest_first(py::handle np) const {
        if (kind == Kind::Float64) return new_array(np, std::vector<double>(floats.rbegin(), floats.rend()), "float64");
        if (kind == Kind::Int64)
            return new_array(np, std::vector<std::int64_t>(ints.rbegin(), ints.rend()), "int64");
        py::list out;
        for (auto it = others.rbegin(); it != others.rend(); ++it) out.append(*it);
        return out;
    }
};

// The daily bars of one security and the rows folded out of them so far.
class DailyFrame {
public:
    explicit DailyFrame(py::object frame) : frame_(std::move(frame)) {}

    std::size_t rows() const { return positions_.size(); }
    std::size_t width() const { return columns_.size(); }

    void clear() {
        positions_.clear();
        for (FoldColumn &c : columns_) c.clear();
    }

    // Folds the bars whose time t has start <= t <= end into one row; no bar,
    // no row.
    void fold_between(std::int64_t start, std::int64_t end, py::handle fields) {
        if (!keys_ready_) {
            keys_ = wall_clock_keys(module_name("pd"), module_name("np"), frame_.attr("index"));
            keys_ready_ = true;
        }
        const std::int64_t *keys = keys_.data<std::int64_t>();
        const std::int64_t *last = keys + keys_.size();
        const std::size_t lo = static_cast<std::size_t>(std::lower_bound(keys, last, start) - keys);
        const std::size_t hi = static_cast<std::size_t>(std::upper_bound(keys, last, end) - keys);
        if (hi > lo) fold_rows(lo, hi, fields);
    }

    void fold_rows(std::size_t lo, std::size_t hi, py::handle fields) {
        if (!columns_ready_) prepare(fields);
        positions_.push_back(static_cast<std::int64_t>(hi) - 1);
        for (FoldColumn &c : columns_) c.fold(lo, hi);
    }

    // The aggregated rows, oldest first, each labelled by the last bar it
    // folded; no row gives an empty frame.
    py::object result() const {
        py::object pd = module_name("pd"), np = module_name("np");
        if (positions_.empty()) return pd.attr("DataFrame")();
        py::object taken = frame_.attr("index").attr("take")(
            new_array(np, std::vector<std::int64_t>(positions_.rbegin(), positions_.rend()), "int64"));
        py::object labels = pd.attr("Index")(taken.attr("to_numpy")());
        py::dict data;
        for (const FoldColumn &c : columns_) data[c.name] = c.oldest_first(np);
        return pd.attr("DataFrame")(data, "index"_a = labels);
    }

private:
    // The columns to fold: the names of `fields` the table knows, each once,
    // in their order; without a field list, the frame's own columns.
    void prepare(py::handle fields) {
        columns_ready_ = true;
        py::object names = fields.is_none() ? frame_.attr("columns") : py::reinterpret_borrow<py::object>(fields);
        py::object np = module_name("np");
        for (py::handle name : names) {
            Agg agg;
            if (!aggregation_of(name, agg)) continue;
            const bool seen = std::any_of(columns_.begin(), columns_.end(),
                                          [&](const FoldColumn &c) { return py_equal(c.name, name); });
            if (seen) continue;
            FoldColumn column;
            column.name = py::reinterpret_borrow<py::object>(name);
            column.agg = agg;
            column.series = frame_[name];
            py::object values = column.series.attr("to_numpy")();
            column.kind = kind_of(values);
            if (column.kind != Kind::Other) column.values = ArrayView(np, values);
            columns_.push_back(std::move(column));
        }
    }

    py::object frame_;
    ArrayView keys_;
    bool keys_ready_ = false;
    bool columns_ready_ = false;
    std::vector<FoldColumn> columns_;
    std::vector<std::int64_t> positions_;
};

// "YYYY-MM-DD HH:MM:SS" within pandas' range of times read natively; any
// other text as pandas reads it (and fails on it).
std::int64_t time_key(py::handle text) {
    if (PyUnicode_Check(text.ptr())) {
        Py_ssize_t size = 0;
        const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!s) throw py::error_already_set();
        auto digits = [&](int at, int count, long long &out) {
            out = 0;
            for (int i = at; i < at + count; ++i) {
                if (s[i] < '0' || s[i] > '9') return false;
                out = out * 10 + (s[i] - '0');
            }
            return true;
        };
        long long y, mo, d, h, mi, se;
        if (size == 19 && s[4] == '-' && s[7] == '-' && s[10] == ' ' && s[13] == ':' && s[16] == ':' &&
            digits(0, 4, y) && digits(5, 2, mo) && digits(8, 2, d) && digits(11, 2, h) && digits(14, 2, mi) &&
            digits(17, 2, se) && y >= 1678 && y <= 2261 && mo >= 1 && mo <= 12 && d >= 1 && h < 24 && mi < 60 && se < 60 &&
            d <= last_day_of(y, static_cast<unsigned>(mo))) {
            const long long days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
            return days * kNanosPerDay + ((h * 60 + mi) * 60 + se) * kNanosPerSecond;
        }
    }
    return module_name("pd").attr("Timestamp")(text).attr("value").cast<std::int64_t>();
}

// `rows >= bar_count`, natively for a plain integer.
bool count_reached(std::size_t rows, py::handle bar_count) {
    if (PyLong_CheckExact(bar_count.ptr())) {
        int overflow = 0;
        const long long wanted = PyLong_AsLongLongAndOverflow(bar_count.ptr(), &overflow);
        if (!overflow && !(wanted == -1 && PyErr_Occurred())) return static_cast<long long>(rows) >= wanted;
        PyErr_Clear();
    }
    const int r = PyObject_RichCompareBool(py::int_(rows).ptr(), bar_count.ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool has_trading_day(py::handle days) {
    if (days.is_none()) return false;
    const Py_ssize_t n = PyObject_Size(days.ptr());
    if (n < 0) throw py::error_already_set();
    return n > 0;
}

}  // namespace

py::object generate_pd_data(py::object orgin_data, py::object show_fields) {
    const std::size_t n = py::len(orgin_data);
    if (n == 0) return module_name("pd").attr("DataFrame")();
    DailyFrame frame(orgin_data);
    frame.fold_rows(0, n, show_fields);
    return frame.result();
}

py::object day_step_process(py::object frequency, py::object date_list, py::object securities, py::object fields,
                            py::object skip_paused, py::object fq, py::object bar_count, py::object is_panel) {
    py::object newest = date_list[py::int_(0)];
    py::object oldest = date_list[py::int_(-1)];
    py::object all_pd_data =
        module_name("get_price")(securities, oldest[py::int_(0)], newest[py::int_(1)], "1d", fields, skip_paused,
                                 fq, "bar_count"_a = 0);

    const bool as_dict = is_list(securities);
    std::vector<py::object> keys;
    std::vector<DailyFrame> frames;
    if (as_dict) {
        for (py::handle key : all_pd_data) {
            keys.push_back(py::reinterpret_borrow<py::object>(key));
            frames.emplace_back(all_pd_data[key]);
        }
    } else {
        frames.emplace_back(all_pd_data);
    }

    py::object get_trade_days = module_name("get_trade_days");
    bool started = false;  // the mapping has its entries
    for (py::handle period : date_list) {
        py::object start_text = period[py::int_(0)], end_text = period[py::int_(1)];
        if (!has_trading_day(get_trade_days(start_text, end_text))) continue;
        const std::int64_t start = time_key(start_text), end = time_key(end_text);
        bool enough = false;
        if (as_dict) {
            // The first interval only makes the entries; later ones are counted.
            const bool first = !started;
            for (DailyFrame &frame : frames) frame.fold_between(start, end, fields);
            started = started || !frames.empty();
            if (!first)
                for (const DailyFrame &frame : frames) enough = count_reached(frame.rows(), bar_count) || enough;
        } else {
            DailyFrame &frame = frames.front();
            if (frame.rows() == 0 || frame.width() == 0) {
                // An empty result so far is replaced, not counted.
                frame.clear();
                frame.fold_between(start, end, fields);
            } else {
                frame.fold_between(start, end, fields);
                enough = count_reached(frame.rows(), bar_count);
            }
        }
        if (enough) break;
    }

    if (!as_dict) return frames.front().result();
    py::dict date_dict;
    if (started)
        for (std::size_t i = 0; i < keys.size(); ++i) date_dict[keys[i]] = frames[i].result();
    if (truthy(is_panel)) return minor_panel(date_dict);
    return date_dict;
}

}  // namespace quillon::inquiry
