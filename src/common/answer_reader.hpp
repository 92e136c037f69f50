// The one reader of pickled platform answers and instrument files. It runs
// the pickle opcodes itself, protocols 0 to 5, and builds each value through
// a rebuild rule of its own table: the rule checks its inputs against what the
// target assumes and makes the value with numpy's and pandas' public
// constructors. The interpreter's unpickler never sees the bytes, and no state
// from the stream reaches numpy's or pandas' own state-setting code.
#pragma once

#include "common/pyhelp.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace quillon {
namespace answer_reader {

// Which table of forms a read admits.
struct Admit {
    bool frames = true;             // numpy arrays and pandas frames, series, indexes, ...
    py::object instrument_class;    // a class whose instances the stream may hold (or none)
};

// A stream that is no pickle at all (wrong start, cut short, bad lengths).
struct NotPickle : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A pickle that holds a form outside the table, or one that fails its checks.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads `data[0, size)`; throws NotPickle or Refused (messages at most 1,000
// characters) and lets interpreter errors other than ordinary ones through.
py::object read(const unsigned char *data, std::size_t size, const Admit &admit);

}  // namespace answer_reader
}  // namespace quillon
