/*
 * Turns the values of quote answers, given as text or as parsed JSON, into cells holding a time or
 * a float, and gathers them row by row into a pandas DataFrame. FieldMap translates an answer's
 * field ids into column slots, and a Row stores its cells under those slots. For each row the
 * caller runs start(), sets cells and calls finish(); frame() then builds the result. Without a
 * fix function the cells stay in C++ and can become typed arrays, while with one each row becomes
 * a Python dict at once. bind() must run before anything that needs pandas, numpy or json.
 */
#include "quillon/mod/stock/data/bar_rows.hpp"

#include "quillon/mod/stock/data/quote_codec.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace bars {

namespace {

// Just a pointer to the caller's scope, which therefore has to outlive every use of it here.
const quillon::ModuleScope *module_scope = nullptr;

py::object pd() { return (*module_scope)["pd"]; }
py::object np() { return (*module_scope)["np"]; }

Cell time_value(int64_t ns) {
    Cell c;
    c.null = false;
    c.time = true;
    c.ns = ns;
    return c;
}

// Stays marked as a time although it is null, because frame() counts null cells too when it works
// out a column's kind.
Cell null_time() {
    Cell c;
    c.time = true;
    return c;
}

Cell float_value(double f) {
    Cell c;
    c.null = false;
    c.f = f;
    return c;
}

Cell time_of(const quote::DateTime &t) {
    int64_t ns;
    return quote::to_epoch_ns(t, ns) ? time_value(ns) : null_time();
}

Cell text_time(std::string_view text) {
    quote::DateTime t;
    return quote::parse_datetime_text(text, t) ? time_of(t) : null_time();
}

// The interpreter's reading of a text that needs it: float() or int().
bool host_reading(const char *type, std::string_view text, py::object &out) {
    // Decoded outside the try on purpose: UnicodeDecodeError is a ValueError as well and would
    // otherwise pass for "not a number". Here it reaches the caller, and only a ValueError from
    // float() or int() gives false.
    py::object s = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    if (!s) throw py::error_already_set();
    try {
        out = quillon::builtin(type)(s);
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return false;
}

Cell decimal_time(std::string_view text) {
    std::string digits;
    bool negative = false;
    switch (quote::read_int(text, digits, negative)) {
        case quote::Reading::Invalid:
            return null_time();
        case quote::Reading::Host: {
            py::object value;
            if (!host_reading("int", text, value)) return null_time();
            // The digits come from the int's own text, so "1_000" read by int() gives "1000". For
            // a negative value they would start with a minus sign, but the check on `negative`
            // below returns before they are decoded.
            negative = value < py::int_(0);
            digits = py::str(value).cast<std::string>();
            break;
        }
        case quote::Reading::Ok:
            break;
    }
    quote::DateTime t;
    if (negative || !quote::decode_decimal(digits, t)) return null_time();
    return time_of(t);
}

// Counts characters as Python's len() does by skipping UTF-8 continuation bytes (10xxxxxx): "é" is
// two bytes but counts as 1.
size_t code_points(std::string_view s) {
    size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The bytes are copied unchanged, so dtype must have the size and layout of T: int64_t goes with
// "int64", double with "float64". np.empty leaves the memory unset, and the copy fills all of it.
template <class T>
py::object array_of(const std::vector<T> &values, const char *dtype) {
    py::object arr = np().attr("empty")(values.size(), "dtype"_a = dtype);
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
        throw py::error_already_set();
    std::memcpy(view.buf, values.data(), values.size() * sizeof(T));
    PyBuffer_Release(&view);
    return arr;
}

}  // namespace

void bind(const quillon::ModuleScope &scope) { module_scope = &scope; }

// ---------------------------------------------------------------- cells

Cell time_cell(TimeRule rule, const std::string &text) {
    if (text.empty()) return null_time();
    switch (rule) {
        case TimeRule::Text:
            return text_time(text);
        case TimeRule::DecimalCode:
            return decimal_time(text);
        case TimeRule::ByLength:
            // Eight characters, as in "20240105", are read as a date text; any other length is
            // read as a decimal code.
            return code_points(text) == 8 ? text_time(text) : decimal_time(text);
        // Packed codes are integers and are handled in json_time_cell; a text under this rule
        // gives a null time.
        case TimeRule::Packed:
            break;
    }
    return null_time();
}

Cell float_cell(const std::string &text) {
    double f;
    switch (quote::read_float(text, f)) {
        case quote::Reading::Ok:
            return float_value(f);
        case quote::Reading::Invalid:
            return Cell();
        // Texts that read_float leaves to the interpreter get float()'s answer; what float()
        // rejects becomes a null cell, not an error.
        case quote::Reading::Host: {
            py::object value;
            if (!host_reading("float", text, value)) return Cell();
            return float_value(value.cast<double>());
        }
    }
    return Cell();
}

namespace {

// The UTF-8 of a text value; false for a text with a lone surrogate, which
// reads as no number and no time.
bool utf8_of(py::handle text, std::string_view &out) {
    // The view points into the str object's own UTF-8 buffer, so it is valid only while that
    // object lives. The error is cleared because callers treat false as a plain null.
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(utf8, static_cast<size_t>(n));
    return true;
}

}  // namespace

Cell json_time_cell(TimeRule rule, py::handle v) {
    // Tested first because bool is a subclass of int: True would otherwise pass PyLong_Check and
    // be read as the code 1.
    if (PyBool_Check(v.ptr())) return null_time();
    if (rule == TimeRule::Packed) {
        quote::DateTime t;
        if (!PyLong_Check(v.ptr())) return null_time();
        int overflow = 0;
        // An integer too big for long long sets `overflow` and raises nothing, so it ends as a
        // null time.
        const long long code = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (!overflow && quote::decode_packed(code, t)) return time_of(t);
        return null_time();
    }
    std::string_view text;
    if (PyUnicode_Check(v.ptr())) return utf8_of(v, text) ? text_time(text) : null_time();
    // Under the other rules an integer is read through its decimal text: 20240105 becomes
    // "20240105". JSON floats fall through to null.
    if (PyLong_Check(v.ptr())) return text_time(py::str(v).cast<std::string>());
    return null_time();
}

Cell json_float_cell(py::handle v) {
    // Unlike in json_time_cell, a bool has a value here, as in Python's float(): True is 1.0 and
    // False 0.0.
    if (PyBool_Check(v.ptr())) return float_value(v.ptr() == Py_True ? 1.0 : 0.0);
    if (PyFloat_Check(v.ptr())) return float_value(PyFloat_AS_DOUBLE(v.ptr()));
    if (PyLong_Check(v.ptr())) {
        // An integer past the float range has no float value.
        const double f = PyLong_AsDouble(v.ptr());
        // -1.0 is also a valid result, so only the pending error tells a failure from the integer
        // -1.
        if (f == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return Cell();
        }
        return float_value(f);
    }
    std::string_view text;
    if (PyUnicode_Check(v.ptr()) && utf8_of(v, text)) return float_cell(std::string(text));
    return Cell();
}

// ---------------------------------------------------------------- JSON

// What json.loads reads, nothing else: the answer is the Part's JSON.
py::object parse_json(std::string_view text) {
    // A decoding error leaves from here with its own message. Only ValueErrors from json.loads,
    // JSONDecodeError among them, are reworded below.
    PyObject *decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (!decoded) throw py::error_already_set();
    py::object str = py::reinterpret_steal<py::object>(decoded);
    try {
        return (*module_scope)["json"].attr("loads")(str);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        quillon::raise(PyExc_ValueError, py::str("malformed JSON answer: {}").format(e.value()));
    }
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// ---------------------------------------------------------------- answer bytes

AnswerBytes::AnswerBytes(py::handle answer, const char *what) {
    if (PyUnicode_Check(answer.ptr()) || PyObject_GetBuffer(answer.ptr(), &view_, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        quillon::raise(PyExc_TypeError, py::str("{} must be bytes, not {}")
                                            .format(what, py::type::of(answer).attr("__name__")));
    }
    // Only an exact bytes object is known not to change; a bytearray, a memoryview or a bytes
    // subclass is copied in view().
    immutable_ = PyBytes_CheckExact(answer.ptr());
}

std::string_view AnswerBytes::view() {
    std::string_view bytes(static_cast<const char *>(view_.buf), static_cast<size_t>(view_.len));
    if (immutable_) return bytes;
    // Copied once, on the first call, so later calls see the same bytes even if the source has
    // changed since. The returned view must not outlive this object.
    if (!copied_) {
        copy_.assign(bytes);
        copied_ = true;
    }
    return copy_;
}

AnswerBytes::~AnswerBytes() {
    // Releasing the buffer touches Python reference counts, so the object must be destroyed with
    // the GIL held.
    if (view_.obj) PyBuffer_Release(&view_);
}

// ---------------------------------------------------------------- field map

FieldMap::FieldMap(py::handle names, py::handle ids) {
    // Pairs ids with names by position, so that slot() answers like names[ids.index(id)]. With
    // names a, b and ids 1, 2, 1, 3: "1" gets slot 0, "2" slot 1, the second "1" is skipped as
    // index() finds the first, and "3" has no name and gets -1.
    py::list name_list = quillon::builtin("list")(names), id_list = quillon::builtin("list")(ids);
    const size_t n_names = name_list.size();
    for (size_t i = 0; i < id_list.size(); ++i) {
        py::handle id = id_list[i];
        if (!PyUnicode_Check(id.ptr())) continue;  // never equal to an answer's id text
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(id.ptr(), &size);
        if (!utf8) {  // a lone surrogate: no answer's id text either
            PyErr_Clear();
            continue;
        }
        std::string text(utf8, static_cast<size_t>(size));
        bool known = false;
        for (const auto &e : ids_) known = known || e.first == text;
        if (known) continue;
        int slot = -1;
        if (i < n_names) {
            py::object name = name_list[i];
            // Ids whose names are equal share one slot, as they would share one key in a dict.
            for (size_t c = 0; c < columns_.size() && slot < 0; ++c)
                if (columns_[c].equal(name)) slot = static_cast<int>(c);
            if (slot < 0) {
                slot = static_cast<int>(columns_.size());
                // Remembered because such a field writes to the same key as the row's own ticker
                // in row_mapping.
                if (name.equal(py::str("ticker"))) ticker_slot_ = slot;
                columns_.push_back(name);
            }
        }
        ids_.emplace_back(std::move(text), slot);
    }
}

int FieldMap::slot(const std::string &id) const {
    for (const auto &e : ids_) {
        if (e.first != id) continue;
        // The id is known but has no name at its position, where Python's list indexing would
        // fail; an unknown id gives the ValueError below, as list.index does.
        if (e.second < 0) quillon::raise(PyExc_IndexError, "list index out of range");
        return e.second;
    }
    quillon::raise(PyExc_ValueError, py::str("{!r} is not in list").format(py::str(id)));
}

// Behaves like a dict: a second value for a slot replaces the first but keeps its place, and that
// order later decides the column order.
void Row::set(int slot, const Cell &cell) {
    for (auto &c : cells)
        if (c.first == slot) {
            c.second = cell;
            return;
        }
    cells.emplace_back(slot, cell);
}

// ---------------------------------------------------------------- rows to frame

BarRows::BarRows(const FieldMap &fields, py::object fix, bool with_last)
    : fields_(fields), fix_(std::move(fix)), with_last_(with_last), last_(py::dict()) {
    timestamp_ = pd().attr("Timestamp");
}

// Returns the same Row each time, cleared, so a reference from an earlier start() now shows the
// new row. finish() has to be called first to keep the old one.
Row &BarRows::start(py::object ticker) {
    current_.ticker = std::move(ticker);
    current_.cells.clear();
    return current_;
}

py::object BarRows::row_mapping(const Row &row) const {
    py::dict out;
    out["ticker"] = row.ticker;
    for (const auto &c : row.cells) {
        const Cell &cell = c.second;
        py::object value = cell.null ? py::object(py::none())
                           : cell.time ? timestamp_(cell.ns)
                                       : py::object(py::float_(cell.f));
        out[fields_.name(c.first)] = value;
    }
    return out;
}

void BarRows::finish() {
    // None keeps the cells as they are. Any other falsy value skips the call but still turns each
    // row into a dict and stores it unchanged.
    if (fix_.is_none()) {
        rows_.push_back(current_);
        return;
    }
    py::object row = row_mapping(current_);
    try {
        py::object accepted = !quillon::truthy(fix_) ? row
                              : with_last_           ? fix_(row, "last_symbol_dict"_a = last_)
                                                     : fix_(row);
        accepted_.append(accepted);
        // Reached only if the fix function succeeds. If it raises an Exception, the row is left
        // out and the next call gets the last accepted row again, or the empty dict if there is
        // none yet.
        last_ = accepted;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::object BarRows::frame() {
    if (!fix_.is_none()) return pd().attr("DataFrame")(accepted_);
    if (rows_.empty()) return pd().attr("DataFrame")();
    // Columns in order of first appearance; a column typed by its values only
    // when it holds at least one value of one kind: otherwise the frame is
    // built from the row mappings, as the interpreter would.
    std::vector<int> order;
    std::vector<char> seen(fields_.columns(), 0), has_value(fields_.columns(), 0),
        kinds(fields_.columns(), 0);
    bool typed = true;
    for (const Row &row : rows_)
        for (const auto &c : row.cells) {
            const size_t s = static_cast<size_t>(c.first);
            if (!seen[s]) {
                seen[s] = 1;
                order.push_back(c.first);
                typed = typed && !fields_.shadows_ticker(c.first);
            }
            // A bit mask: 1 for floats, 2 for times, 3 for a mix. Null cells count as well, so a
            // null time in a float column gives 3 and rules out the typed build.
            kinds[s] |= c.second.time ? 2 : 1;
            has_value[s] |= !c.second.null;
        }
    // A column of nulls alone also rules it out: the row mappings then pass None to pandas, where
    // a typed array would hold NaN or NaT.
    for (int s : order) typed = typed && has_value[s] && (kinds[s] == 1 || kinds[s] == 2);
    if (typed) return typed_frame(order, kinds);
    py::list mappings;
    for (const Row &row : rows_) mappings.append(row_mapping(row));
    return pd().attr("DataFrame")(mappings);
}

py::object BarRows::typed_frame(const std::vector<int> &order, const std::vector<char> &kinds) const {
    const size_t n = rows_.size(), width = fields_.columns();
    std::vector<std::vector<double>> floats(width);
    std::vector<std::vector<int64_t>> times(width);
    for (int s : order) {
        // Prefilled with the missing value, so a null cell and a field absent from a row come out
        // alike: with a float set in rows 0 and 2 of 3, row 1 stays NaN.
        if (kinds[static_cast<size_t>(s)] == 2) times[static_cast<size_t>(s)].assign(n, quote::kNaT);
        else floats[static_cast<size_t>(s)].assign(n, std::numeric_limits<double>::quiet_NaN());
    }
    py::list tickers;
    for (size_t r = 0; r < n; ++r) {
        tickers.append(rows_[r].ticker);
        for (const auto &c : rows_[r].cells) {
            if (c.second.null) continue;
            const size_t s = static_cast<size_t>(c.first);
            if (c.second.time) times[s][r] = c.second.ns;
            else floats[s][r] = c.second.f;
        }
    }
    py::dict columns;
    columns["ticker"] = tickers;
    for (int s : order) {
        const size_t k = static_cast<size_t>(s);
        // The view reinterprets the same 8-byte integers as nanosecond times without converting
        // them. The array is filled as int64 first because numpy doesn't export datetime64 through
        // the buffer protocol that array_of uses.
        columns[fields_.name(s)] = kinds[k] == 2
                                       ? array_of(times[k], "int64").attr("view")("datetime64[ns]")
                                       : array_of(floats[k], "float64");
    }
    return pd().attr("DataFrame")(columns);
}

}  // namespace bars
