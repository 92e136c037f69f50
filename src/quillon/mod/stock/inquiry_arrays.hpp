// numpy arrays of 64-bit numbers read and written in place through the
// buffer protocol, for the loops of the research API that run over every bar.
#pragma once

#include "common/pyhelp.hpp"
#include "common/attrs.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quillon::inquiry {

// The element kinds the loops work on natively.
enum class Kind { Float64, Int64, Other };

inline Kind kind_of(py::handle array) {
    const std::string dtype = py::str(array.attr("dtype"));
    if (dtype == "float64") return Kind::Float64;
    if (dtype == "int64") return Kind::Int64;
    return Kind::Other;
}

// A one-dimensional array of 8-byte items held open for reading or writing;
// the array is made C-contiguous first when it is not.
class ArrayView {
public:
    ArrayView() = default;
    ArrayView(py::handle np, py::handle array, bool writable = false) {
        array_ = writable ? py::reinterpret_borrow<py::object>(array)
                          : np.attr("ascontiguousarray")(array);
        int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
        if (writable) flags |= PyBUF_WRITABLE;
        if (PyObject_GetBuffer(array_.ptr(), &view_, flags) < 0) throw py::error_already_set();
        held_ = true;
        if (view_.itemsize != 8 || view_.ndim != 1) {
            release();
            raise(PyExc_TypeError, "expected a one-dimensional array of 8-byte numbers");
        }
    }
    ArrayView(const ArrayView &) = delete;
    ArrayView &operator=(const ArrayView &) = delete;
    ArrayView(ArrayView &&other) noexcept { *this = std::move(other); }
    ArrayView &operator=(ArrayView &&other) noexcept {
        release();
        array_ = std::move(other.array_);
        view_ = other.view_;
        held_ = other.held_;
        other.held_ = false;
        return *this;
    }
    ~ArrayView() { release(); }

    std::size_t size() const { return held_ ? static_cast<std::size_t>(view_.len / 8) : 0; }
    template <class T>
    T *data() const {
        return static_cast<T *>(view_.buf);
    }
    const py::object &array() const { return array_; }

private:
    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }
    py::object array_;
    Py_buffer view_{};
    bool held_ = false;
};

// A new numpy array of `dtype` ("float64", "int64") holding `values`.
template <class T>
py::object new_array(py::handle np, const std::vector<T> &values, const char *dtype) {
    static_assert(sizeof(T) == 8, "8-byte items only");
    py::object array = np.attr("empty")(values.size(), "dtype"_a = dtype);
    ArrayView out(np, array, true);
    if (!values.empty()) std::memcpy(out.data<T>(), values.data(), values.size() * sizeof(T));
    return array;
}

// The bar times of an index as wall-clock nanosecond keys (a time zone, when
// the index has one, is dropped after reading the local times).
inline ArrayView wall_clock_keys(py::handle pd, py::handle np, py::handle index) {
    py::object times = pd.attr("DatetimeIndex")(index);
    if (!times.attr("tz").is_none()) times = times.attr("tz_localize")(py::none());
    return ArrayView(np, times.attr("asi8"));
}

}  // namespace quillon::inquiry
