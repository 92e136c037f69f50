// Bar rows of the quotation answers: value cells decoded from the answers'
// texts and JSON values, the per-call map of field ids to columns, and the
// row sink that either keeps the rows as parsed (and builds the frame column
// by column) or hands each row to the caller's fix hook.
#pragma once

#include "common/pyhelp.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bars {

// How an answer writes bar times.
enum class TimeRule {
    Text,         // a date-time text
    DecimalCode,  // an integer text holding a decimal minute code
    ByLength,     // eight characters: a date text; otherwise a decimal minute code
    Packed,       // a JSON integer holding a packed minute code
};

// One value of a row: a float or a time (ns), or null.
struct Cell {
    bool null = true;
    bool time = false;
    double f = 0.0;
    int64_t ns = 0;
};

Cell time_cell(TimeRule rule, const std::string &text);
Cell float_cell(const std::string &text);
// Cells of a value that json.loads gave.
Cell json_time_cell(TimeRule rule, py::handle v);
Cell json_float_cell(py::handle v);

// json.loads of the UTF-8 text; raises ValueError naming the fault.
py::object parse_json(std::string_view text);

bool is_ascii(std::string_view s);

// The bytes of an answer (any buffer; text is refused with TypeError).
class AnswerBytes {
public:
    AnswerBytes(py::handle answer, const char *what);
    ~AnswerBytes();
    AnswerBytes(const AnswerBytes &) = delete;
    AnswerBytes &operator=(const AnswerBytes &) = delete;
    // Bytes that stay as they are while the GIL is released: a mutable
    // buffer (bytearray, writable memoryview) is copied here, once, so ask
    // with the GIL held and after the size is checked; bytes are not copied.
    std::string_view view();
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
    bool immutable_ = false;
    std::string copy_;
    bool copied_ = false;
};

// Field ids to columns, from a request's aligned name and id lists: the
// column of an id is the name at the id's first position.
class FieldMap {
public:
    FieldMap(py::handle names, py::handle ids);
    // The column slot of an id; raises as list.index and indexing would.
    int slot(const std::string &id) const;
    const py::object &name(int slot) const { return columns_[static_cast<size_t>(slot)]; }
    size_t columns() const { return columns_.size(); }
    bool shadows_ticker(int slot) const { return ticker_slot_ == slot; }

private:
    std::vector<std::pair<std::string, int>> ids_;  // slot -1: the id has no name
    std::vector<py::object> columns_;
    int ticker_slot_ = -2;
};

struct Row {
    py::object ticker;
    std::vector<std::pair<int, Cell>> cells;  // in order of first setting
    void set(int slot, const Cell &cell);
};

// Collects the rows of one answer into a data frame. With a fix hook, each
// row goes through it (with the previous accepted row as `last_symbol_dict`
// when `with_last`), and a row whose hook step raises is dropped.
class BarRows {
public:
    BarRows(const FieldMap &fields, py::object fix, bool with_last);
    Row &start(py::object ticker);
    void finish();
    py::object frame();

private:
    py::object row_mapping(const Row &row) const;
    py::object typed_frame(const std::vector<int> &order, const std::vector<char> &kinds) const;

    const FieldMap &fields_;
    py::object fix_;
    bool with_last_;
    py::object timestamp_;
    Row current_;
    std::vector<Row> rows_;
    py::list accepted_;
    py::object last_;
};

// The module whose `pd` and `np` the rows use.
void bind(const quillon::ModuleScope &scope);

}  // namespace bars
