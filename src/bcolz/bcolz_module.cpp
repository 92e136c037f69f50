// The Python face of the column store: `carray`, `ctable`, `cparams`, `open`.
// numpy arrays cross here; the format lives in store.cpp.
#include "common/pyhelp.hpp"
#include "common/setup_lock.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bcolz/search.hpp"
#include "bcolz/store.hpp"

namespace {

using bcolz::CArray;
using bcolz::Error;
using bcolz::ErrorKind;
using bcolz::Mode;

// What the module needs from Python, imported when it loads. A function's
// static that imports would hold its guard while the import lets go of the
// GIL, and a second thread would wait on the guard holding the GIL.
struct Imports {
    py::module_ numpy, json;
    py::object iskeyword, date, timedelta, datetime64;
    // Both caches are emptied whole once they grow past a bound (4096 type texts in dtype_of, 1024
    // column sets in PyCTable::finish). That loses nothing, since an entry can be made again from
    // its key and objects in use hold their own references.
    py::dict dtypes, record_types;  // made once per type text, per set of columns
};
// Set at the start of the module's init, before a class or function is bound, so the code below
// uses it without a null test.
Imports *imports = nullptr;  // never freed: objects may outlive module teardown

py::module_ &numpy() { return imports->numpy; }

py::module_ &jsonmod() { return imports->json; }

// A value as errors show it: its ascii() form, cut short, never raising.
std::string shown(py::handle v) {
    // Gives a new reference, or null when the value's own repr raises. That error is cleared here
    // because the caller is about to raise a different one.
    PyObject *r = PyObject_ASCII(v.ptr());
    if (!r) {
        PyErr_Clear();
        // Python refuses to print ints of more than a few thousand digits.
        if (PyLong_Check(v.ptr())) {
            // Counting bits needs no decimal conversion, so it works where printing failed:
            // 10**5000 is shown as "an int of 16610 bits".
            size_t bits = _PyLong_NumBits(v.ptr());
            PyErr_Clear();
            return "an int of " + std::to_string(bits) + " bits";
        }
        // The last resort uses just the C type name, which runs no Python code and so cannot fail
        // the way the repr did.
        return std::string("<") + Py_TYPE(v.ptr())->tp_name + " object>";
    }
    // The UTF-8 buffer belongs to `r`, so it is copied into a std::string before the reference is
    // dropped.
    std::string text = PyUnicode_AsUTF8(r);
    Py_DECREF(r);
    // A text of 81 characters or more becomes its first 60, three dots and its last 10, which
    // makes 73. ascii() output is one byte per character, so cutting by bytes cannot split one.
    if (text.size() > 80) text = text.substr(0, 60) + "..." + text.substr(text.size() - 10);
    return text;
}

std::string type_name(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

// A text argument as UTF-8. Lone surrogates cannot be encoded: refused by
// name here rather than as a failed conversion deeper down.
std::string text_arg(py::handle v, const char *name) {
    if (!PyUnicode_Check(v.ptr()))
        quillon::raise(PyExc_TypeError, std::string(name) + " must be str, not " + type_name(v));
    // The length is asked for as well, so a text with a NUL inside arrives whole. cname_param
    // relies on this to find that NUL.
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    if (!s) {
        PyErr_Clear();
        quillon::raise(PyExc_ValueError, std::string(name) + " " + shown(v) + " is not valid text (not encodable as UTF-8)");
    }
    return std::string(s, size_t(n));
}

// Compares without encoding, so a text with lone surrogates is reported as a wrong mode and not as
// a failed conversion. A value that is not str gets a TypeError, a wrong str a ValueError.
Mode mode_arg(py::handle v) {
    if (PyUnicode_Check(v.ptr())) {
        for (const char *m : {"r", "a", "w"})
            if (PyUnicode_CompareWithASCIIString(v.ptr(), m) == 0) return bcolz::parse_mode(m);
        quillon::raise(PyExc_ValueError, "mode must be 'r', 'a' or 'w', not " + shown(v));
    }
    quillon::raise(PyExc_TypeError, "mode must be str, not " + type_name(v));
}

// The path as the file system sees it: str, bytes and path objects alike.
std::string fspath(py::handle p, const char *name = "rootdir") {
    // Gives str or bytes, calling __fspath__ where the object has one. An error from that call is
    // replaced by a TypeError that names the argument.
    PyObject *b = PyOS_FSPath(p.ptr());
    if (!b) {
        PyErr_Clear();
        quillon::raise(PyExc_TypeError, std::string(name) + " must be str, bytes or os.PathLike, not " + type_name(p));
    }
    py::object path = py::reinterpret_steal<py::object>(b);
    PyObject *enc = nullptr;
    // Encodes str in the file system's encoding and leaves bytes as they are. It also refuses a
    // NUL inside the name, which a C file call would take as the end of the path.
    if (!PyUnicode_FSConverter(path.ptr(), &enc)) {
        PyErr_Clear();
        quillon::raise(PyExc_ValueError, std::string(name) + " " + shown(p) + " is not a valid file name");
    }
    py::bytes bytes = py::reinterpret_steal<py::bytes>(enc);
    return bytes;
}

// A count argument such as chunklen: an integer, not negative.
size_t size_arg(py::handle v, const char *name) {
    // Accepts int and whatever offers __index__, such as numpy integers. A float is refused even
    // when whole: 3.0 gives a TypeError.
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) {
        PyErr_Clear();
        quillon::raise(PyExc_TypeError, std::string(name) + " must be an integer");
    }
    py::int_ n = py::reinterpret_steal<py::int_>(i);
    // Compared as Python ints, before the conversion to size_t, so that -1 is reported as negative
    // and not as too large.
    if (n < py::int_(0)) quillon::raise(PyExc_ValueError, std::string(name) + " must not be negative");
    size_t out = PyLong_AsSize_t(n.ptr());
    // size_t(-1) is the error mark but also a valid value, so the pending Python error decides.
    // With a 64-bit size_t, 2**64 - 1 is returned and 2**64 is refused.
    if (out == size_t(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        quillon::raise(PyExc_ValueError, std::string(name) + " is too large");
    }
    return out;
}

// Paths and messages may hold bytes that are not UTF-8: decode them as the
// file system does, so that the error raised is still the one callers expect.
py::object fs_text(const std::string &s) {
    // On POSIX, Python decodes such bytes to lone surrogates, and encoding the text the same way
    // gives the original bytes back. A path in an exception can therefore be used again to reach
    // the file.
    return py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(s.data(), Py_ssize_t(s.size())));
}

// Turns a store error into the Python exception for its kind. The cases have no break because
// quillon::raise throws. Where an errno, a message and a path are passed, Python fills in errno,
// strerror and filename of the OSError.
void translate(const Error &e) {
    py::object what = fs_text(e.what()), path = fs_text(e.path);
    switch (e.kind) {
        case ErrorKind::NotFound:
            quillon::raise(PyExc_FileNotFoundError, ENOENT, what, path);
        case ErrorKind::Exists:
            quillon::raise(PyExc_FileExistsError, EEXIST, what, path);
        case ErrorKind::ReadOnly:
            // Only the message is passed, so this OSError carries no errno and no file name. The
            // other OSError kinds carry both.
            quillon::raise(PyExc_OSError, what);
        case ErrorKind::System:
            quillon::raise(PyExc_OSError, e.errnum, what, path);
        case ErrorKind::Type:
            quillon::raise(PyExc_TypeError, what);
        case ErrorKind::Invalid:
        case ErrorKind::Damaged:
        default:
            quillon::raise(PyExc_ValueError, what);
    }
}

// ---------------------------------------------------------------- cparams

struct CParamsObj {
    bcolz::CParams p;
};

// A compression setting: an integer in [lo, hi], refused by name otherwise
// (a huge value must not wrap around into range).
int int_param(py::handle v, const char *name, long long lo, long long hi, const std::string &range) {
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) {
        PyErr_Clear();
        quillon::raise(PyExc_TypeError, std::string(name) + " must be an integer, not " + type_name(v));
    }
    py::object n = py::reinterpret_steal<py::object>(i);
    int overflow = 0;
    // The overflow flag catches what does not fit in a long long. Without it, 2**64 + 5 cut to 64
    // bits would be 5 and pass as a valid clevel.
    long long x = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || x < lo || x > hi)
        quillon::raise(PyExc_ValueError, std::string(name) + " must be " + range + ", not " + shown(n));
    return int(x);
}

// quantize > 0 asks for rounded floats, which are never written: the store's
// own refusal, for huge values too.
int quantize_param(py::handle v) {
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) {
        PyErr_Clear();
        quillon::raise(PyExc_TypeError, "quantize must be an integer, not " + type_name(v));
    }
    py::object n = py::reinterpret_steal<py::object>(i);
    // Compared as Python ints, so 10**30 gets the message about exact floats and not one about a
    // range. A result below zero means that the comparison itself raised.
    int sign = PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_GT);
    if (sign < 0) throw py::error_already_set();
    if (sign)
        quillon::raise(PyExc_ValueError, "quantize=" + shown(n) +
                                             " is not supported: floats are stored exactly (use quantize=0)");
    // What is left is zero or negative. It has to fit an int and is returned unchanged;
    // CParams::validate, called by cparams_of, sees it next.
    return int_param(n, "quantize", INT_MIN, 0, "an integer from " + std::to_string(INT_MIN) + " to 0");
}

std::string cname_param(py::handle v) {
    std::string c = text_arg(v, "cname");
    // Blosc reads the name as a C string: "lz4\0x" must not pass as lz4.
    if (c.find('\0') != std::string::npos)
        quillon::raise(PyExc_ValueError, "compressor " + shown(v) + " is not available");
    return c;
}

// A null handle means "not given" and keeps the default of bcolz::CParams; to_cparams passes nulls
// for keys missing from a dict. None is not null: it goes to the converter, which refuses it.
// validate runs last, when all the settings are in place.
bcolz::CParams cparams_of(py::handle clevel, py::handle shuffle, py::handle cname, py::handle quantize) {
    bcolz::CParams p;
    if (clevel) p.clevel = int_param(clevel, "clevel", 0, 9, "between 0 and 9");
    if (shuffle) p.shuffle = int_param(shuffle, "shuffle", 0, 2, "0, 1 or 2");
    if (cname) p.cname = cname_param(cname);
    if (quantize) p.quantize = quantize_param(quantize);
    p.validate();
    return p;
}

// The instance behind `obj`, checked: a T whose __init__ ran. pybind11 hands
// a method None as a null object and an instance made by __new__ alone as an
// unbuilt one; both are refused here. `what` names the method or argument.
template <class T>
py::detail::value_and_holder built(py::handle obj, const std::string &what) {
    // Finds pybind11's record of the bound type T. Both the check and the messages use its Python
    // type, so the name shown is the one Python users see.
    py::detail::type_info *ti = py::detail::get_type_info(typeid(T));
    std::string cls = ti->type->tp_name;
    // The null test comes first because the type check would read through the pointer. Instances
    // of Python subclasses pass. The cast to pybind11's instance layout further down is valid only
    // after this check.
    if (!obj || !PyObject_TypeCheck(obj.ptr(), ti->type))
        quillon::raise(PyExc_TypeError, what + " requires a '" + cls + "' object but received a '" +
                                            (obj ? type_name(obj) : std::string("NULL")) + "'");
    auto v_h = reinterpret_cast<py::detail::instance *>(obj.ptr())->get_value_and_holder(ti);
    // Both are tested because T and its holder are set up separately. What is returned points into
    // the Python object and does not own it, so the caller must keep that object alive.
    if (!v_h.holder_constructed() || !v_h.value_ptr())
        quillon::raise(PyExc_TypeError, "'" + cls + "' object is not initialised: it was made without its __init__");
    return v_h;
}

// The reference is good for as long as the Python object behind `obj` lives.
template <class T>
T &built_ref(py::handle obj, const std::string &what) {
    return *built<T>(obj, what).template value_ptr<T>();
}

// Methods take `self` as a handle and check it before the body sees it. The
// body's first parameter says what it wants: T& (or const T&), the holder
// std::shared_ptr<T>, or the checked py::object itself.
template <class R, class Self, class... A>
struct BodyOf {
    using self_type = std::decay_t<Self>;
    // pybind11 works out a function's arguments from the signature of the callable. The lambda
    // therefore spells out the remaining types A and takes a plain handle for `self`, which
    // accepts an object of whatever type and leaves the refusal to built().
    template <class G>
    static auto taking_handle(G g) {
        return [g](py::handle self, A... rest) -> R { return g(self, std::forward<A>(rest)...); };
    }
};
// Takes a callable's signature apart: a lambda through its call operator, a free function such as
// ctable_append through its pointer. The operator must be const to match, so a lambda marked
// mutable does not compile here.
template <class F>
struct Body : Body<decltype(&F::operator())> {};
template <class C, class R, class Self, class... A>
struct Body<R (C::*)(Self, A...) const> : BodyOf<R, Self, A...> {};
template <class R, class Self, class... A>
struct Body<R (*)(Self, A...)> : BodyOf<R, Self, A...> {};

// Member functions as plain callables taking the object.
template <class F>
auto as_callable(F f) {
    return f;
}
// Turns a const member function such as PyCArray::len into a callable with the object as its first
// parameter, which is the form Body can take apart. The overload after it does the same for
// non-const ones such as CArrayIter::next.
template <class R, class C>
auto as_callable(R (C::*f)() const) {
    return [f](const C &c) -> R { return (c.*f)(); };
}
template <class R, class C>
auto as_callable(R (C::*f)()) {
    return [f](C &c) -> R { return (c.*f)(); };
}

// Wraps `f` so that its receiver is checked on each call. The type of the body's first parameter,
// found at compile time, decides what it is handed.
template <class T, class F>
auto checked_method(std::string what, F f) {
    using Self = typename Body<F>::self_type;
    return Body<F>::taking_handle([what = std::move(what), f](py::handle self, auto &&...rest) -> decltype(auto) {
        auto v_h = built<T>(self, what);
        // The holder goes to bodies that must keep the object alive beyond the call, as `cols` of
        // a table does. The Python object goes to those that return or store `self`, as iterators
        // do. The rest get a plain reference.
        if constexpr (std::is_same_v<Self, std::shared_ptr<T>>)
            return f(v_h.template holder<std::shared_ptr<T>>(), std::forward<decltype(rest)>(rest)...);
        else if constexpr (std::is_same_v<Self, py::object>)
            return f(py::reinterpret_borrow<py::object>(self), std::forward<decltype(rest)>(rest)...);
        else
            return f(*v_h.template value_ptr<T>(), std::forward<decltype(rest)>(rest)...);
    });
}

// py::class_ whose every method and property checks its receiver: None or an
// instance whose __init__ never ran gets a TypeError, not a null object.
template <class T, class Holder = std::unique_ptr<T>>
class CheckedClass {
public:
    CheckedClass(py::module_ &m, const char *name, const char *doc = "") : cls_(m, name, doc) {}

    template <class F, class... Extra>
    CheckedClass &def(const char *name, F f, const Extra &...extra) {
        cls_.def(name, checked_method<T>(what(name), as_callable(std::move(f))), extra...);
        let_none_through(name);
        return *this;
    }
    // Constructors are passed on unwrapped: while __init__ runs the instance is not built yet, so
    // the receiver check would refuse it.
    template <class... A, class... Extra>
    CheckedClass &def(py::detail::initimpl::factory<A...> &&init, const Extra &...extra) {
        cls_.def(std::move(init), extra...);
        return *this;
    }
    // The properties bound in this module name no arguments, so pybind11 makes no `self` entry for
    // them and let_none_through is not needed.
    template <class F, class... Extra>
    CheckedClass &def_property_readonly(const char *name, F f, const Extra &...extra) {
        cls_.def_property_readonly(name, checked_method<T>(what(name), as_callable(std::move(f))), extra...);
        return *this;
    }

private:
    // pybind11 refuses None as the `self` it names for keyword arguments,
    // with a message about C++ types: the check in the body says it better.
    void let_none_through(const char *name) {
        // Unwraps the bound function down to pybind11's own record of it. The class attribute may
        // be an instancemethod around a C function, whose self is a capsule holding the record. At
        // each step something unexpected ends the work and leaves the function as it was.
        py::object f = cls_.attr(name);
        if (PyInstanceMethod_Check(f.ptr())) f = f.attr("__func__");
        if (!PyCFunction_Check(f.ptr())) return;
        PyObject *capsule = PyCFunction_GET_SELF(f.ptr());
        if (!capsule || !PyCapsule_CheckExact(capsule)) return;
        // The capsule is asked for its own name, since PyCapsule_GetPointer refuses a name that
        // does not match.
        auto *rec = static_cast<py::detail::function_record *>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
        if (rec && !rec->args.empty() && rec->args[0].name && std::strcmp(rec->args[0].name, "self") == 0)
            rec->args[0].none = true;
    }
    // The start of the error text, which built() completes: "descriptor 'append' of 'carray'
    // requires a ... object but received a ...".
    std::string what(const char *name) const {
        return "descriptor '" + std::string(name) + "' of '" + std::string(py::str(cls_.attr("__name__"))) + "'";
    }
    py::class_<T, Holder> cls_;
};

// None gives the store's defaults, a cparams object is copied, and a dict may name some of the
// four settings. With {"clevel": 9} only given[0] is set, so shuffle, cname and quantize keep
// their defaults.
bcolz::CParams to_cparams(py::handle obj) {
    if (obj.is_none()) return bcolz::CParams();
    if (py::isinstance<CParamsObj>(obj)) return built_ref<CParamsObj>(obj, "argument cparams").p;
    if (py::isinstance<py::dict>(obj)) {
        py::dict d = py::reinterpret_borrow<py::dict>(obj);
        py::object given[4];  // owned: converting one may run code that changes the dict
        static const char *const keys[4] = {"clevel", "shuffle", "cname", "quantize"};
        for (auto item : d) {
            // Looks for the key among the four known names. k ends at 4 for an unknown name and
            // for a key that is not text, and either is refused by name.
            size_t k = 0;
            if (PyUnicode_Check(item.first.ptr()))
                while (k < 4 && PyUnicode_CompareWithASCIIString(item.first.ptr(), keys[k]) != 0) ++k;
            else
                k = 4;
            if (k == 4) quillon::raise(PyExc_ValueError, "unknown compression parameter " + shown(item.first));
            given[k] = py::reinterpret_borrow<py::object>(item.second);
        }
        return cparams_of(given[0], given[1], given[2], given[3]);
    }
    quillon::raise(PyExc_TypeError, "cparams must be a bcolz.cparams or a dict, not " + type_name(obj));
}

// ---------------------------------------------------------------- attrs

// User attributes, persisted as JSON on every change.
struct Attrs {
    std::string path;  // empty: a store held in memory
    bool readonly = false;
    py::dict data;
    // One change at a time, from the copy to the file: a save runs Python,
    // which lets other threads in. Waited on with the GIL released.
    std::recursive_mutex mu;

    template <class F>
    void update(F change) {
        // The mutex is recursive because `change` may hash a key and so run Python code that sets
        // an attribute on the same thread, which a plain mutex would block forever.
        auto hold = quillon::lock_without_gil(mu);
        // The change is made on a copy. If `change` or `save` raises, the copy is dropped and
        // `data` still matches the file; a reader meanwhile sees the old dict and not a half-made
        // change.
        py::dict next = data.attr("copy")();
        change(next);
        save(next);
    }

    void save(const py::dict &next) {
        // Tested here, after the change was made on the copy, so deleting a missing key raises
        // KeyError in mode 'r' as well.
        if (readonly) quillon::raise(PyExc_OSError, "cannot modify attributes because mode is 'r'");
        // A store held in memory skips JSON altogether, so its attributes may hold values that
        // JSON could not write.
        if (!path.empty()) {
            // With ensure_ascii one character is one byte, so text.size() is the true size in the
            // file. The 1 added below stands for the newline written after it.
            std::string text = py::str(jsonmod().attr("dumps")(next, "ensure_ascii"_a = true));
            // Larger attributes could not be read back.
            if (text.size() + 1 > bcolz::kMaxAttrsBytes)
                quillon::raise(PyExc_ValueError, "attributes of " + std::to_string(text.size() + 1) +
                                                     " bytes exceed the " + std::to_string(bcolz::kMaxAttrsBytes) +
                                                     " bytes a store keeps");
            // From here to the end of the block no Python object is touched: the text was copied
            // into a std::string above.
            py::gil_scoped_release nogil;
            bcolz::write_file_atomic(path, text + "\n");
        }
        // Reached only once the file is written, and after the block above has taken the GIL back.
        // A failed write throws before this line, so memory never runs ahead of the disk.
        data = next;
    }
};

// Parses the stored text into a new Attrs and hands it to Python. `path` serves the error messages
// and later saves; it is empty for a store in memory, whose saves write nothing.
py::object make_attrs(const std::string &path, bool readonly, const std::string &text) {
    auto a = std::make_shared<Attrs>();
    a->path = path;
    a->readonly = readonly;
    py::object loaded;
    try {
        loaded = jsonmod().attr("loads")(text);
    } catch (py::error_already_set &) {
        // Whatever json raised is replaced by the store's own error, which carries the path and
        // reaches Python as a ValueError.
        throw Error(ErrorKind::Damaged, "damaged store file '" + path + "': not valid JSON", path);
    }
    // Valid JSON is not enough: "[1]" parses, but a list cannot serve as the attributes.
    if (!py::isinstance<py::dict>(loaded))
        throw Error(ErrorKind::Damaged, "damaged store file '" + path + "': not a JSON object", path);
    a->data = loaded;
    return py::cast(a);
}

// ---------------------------------------------------------------- carray

struct PyCArray {
    std::shared_ptr<CArray> core;
    py::object dtype;
    py::object attrs_obj;  // read on first use: opening reads only the meta files

    py::object attrs() {
        // Later calls return the same Python object. This matters because the dict and the lock
        // that orders changes live in it: with two objects for one file, a save through one would
        // undo a save through the other.
        if (!attrs_obj) {
            std::string path = core->rootdir().empty() ? std::string() : core->rootdir() + "/__attrs__";
            // The mode at this moment is fixed into the Attrs as its read-only flag, so a change
            // of the store's mode afterwards does not reach it.
            py::object made = make_attrs(path, core->mode() == Mode::Read, core->read_attrs());
            // Reading ran Python: another thread may have set them first, and all must share one.
            if (!attrs_obj) attrs_obj = made;
        }
        return attrs_obj;
    }

    size_t len() const {
        // Waiting for that lock with the GIL held would stop the other Python threads as well.
        py::gil_scoped_release nogil;  // the store's lock
        return core->length();
    }
    size_t ndim() const { return 1 + core->trailing().size(); }

    // The row count comes first, then the fixed shape of one row: 10 rows with trailing dimensions
    // 3 and 4 give (10, 3, 4).
    py::tuple shape_of(size_t n) const {
        py::tuple t(ndim());
        t[0] = py::int_(n);
        for (size_t k = 0; k < core->trailing().size(); ++k) t[k + 1] = py::int_(core->trailing()[k]);
        return t;
    }

    // The memory is not initialised, so callers fill it completely before the array goes back to
    // Python.
    py::array empty(size_t rows) const { return numpy().attr("empty")(shape_of(rows), dtype); }

    // Needs start <= stop, because stop - start is unsigned and would wrap to a huge count. The
    // bounds are checked by callers such as stepped_rows, not here.
    py::array rows(size_t start, size_t stop) const {
        py::array out = empty(stop - start);
        // The pointer is fetched while the GIL is held. `out` keeps the memory alive, and no other
        // code knows the array yet, so it can be filled without the GIL.
        char *dst = static_cast<char *>(out.mutable_data());
        {
            py::gil_scoped_release nogil;
            core->read(start, stop, dst);
        }
        return out;
    }

    // One row as an array of the trailing shape (a scalar for a 1-D store).
    py::object row(size_t i) const {
        py::array out = empty(1);
        char *dst = static_cast<char *>(out.mutable_data());
        {
            py::gil_scoped_release nogil;
            // Byte offset 0 and a length of atomsize ask for the whole row. carray_getitem uses
            // the same call with another offset for a single item inside a row.
            core->read_element(i, 0, core->atomsize(), dst);
        }
        // Indexing drops the leading axis of length 1. A 1-D store gives a numpy scalar; otherwise
        // the result is a view that keeps `out` alive.
        return out[py::int_(0)];
    }
};

// Turns an index into a position below `length`, counting negatives from the end. With length 5,
// -1 gives 4 and -5 gives 0, while -6 and 5 raise IndexError, as does an integer too large for
// Py_ssize_t.
size_t normalize(py::handle key, size_t length) {
    Py_ssize_t i = PyNumber_AsSsize_t(key.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (i < 0) i += Py_ssize_t(length);
    if (i < 0 || size_t(i) >= length)
        quillon::raise(PyExc_IndexError, "index out of range");
    return size_t(i);
}

// Arrays are shut out because numpy's array type has an __index__ slot whatever it holds, so an
// index array would otherwise be taken for one integer. True and False count as 1 and 0.
bool is_int_key(py::handle key) {
    return PyIndex_Check(key.ptr()) && !py::isinstance<py::array>(key);
}

// Rows picked by an integer or boolean array.
std::vector<size_t> picked_rows(py::handle key, size_t length) {
    py::array idx = numpy().attr("asarray")(key);
    std::string kind = py::str(idx.dtype().attr("kind"));
    if (kind == "b") {
        if (size_t(idx.size()) != length || idx.ndim() != 1)
            quillon::raise(PyExc_IndexError, "boolean index does not match the length");
        // The mask becomes positions: [True, False, True] turns into [0, 2]. From here both kinds
        // of key share the same path.
        idx = numpy().attr("flatnonzero")(idx);
    } else if (idx.size() == 0) {
        // Comes before the test for an integer kind, because numpy gives an empty list the type
        // float64 and x[[]] would otherwise be refused.
        return {};
    } else if (kind != "i" && kind != "u") {
        quillon::raise(PyExc_IndexError,
                       "only integers, slices, ellipsis, lists and arrays of integers or booleans are valid indices");
    }
    if (idx.ndim() != 1) quillon::raise(PyExc_IndexError, "only one-dimensional index arrays are supported");
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> ints(idx);
    std::vector<size_t> out;
    out.reserve(size_t(ints.size()));
    auto r = ints.unchecked<1>();
    for (py::ssize_t k = 0; k < r.shape(0); ++k) {
        int64_t i = r(k);
        if (i < 0) i += int64_t(length);
        // The whole key is checked before gather reads a row. Repeated positions and their order
        // are kept, so the result has as many rows as the key has entries.
        if (i < 0 || uint64_t(i) >= length) quillon::raise(PyExc_IndexError, "index out of range");
        out.push_back(size_t(i));
    }
    return out;
}

// Reads the rows one at a time, each straight into its slot: row k of the result starts k * atom
// bytes in. Positions must be valid already, and they may repeat or come in any order.
py::array gather(const PyCArray &a, const std::vector<size_t> &rows) {
    py::array out = a.empty(rows.size());
    char *dst = static_cast<char *>(out.mutable_data());
    size_t atom = a.core->atomsize();
    {
        py::gil_scoped_release nogil;
        for (size_t k = 0; k < rows.size(); ++k) a.core->read(rows[k], rows[k] + 1, dst + k * atom, true);
    }
    return out;
}

// Rows start, start + step, ... (n of them), already checked against the length.
py::object stepped_rows(const PyCArray &a, py::ssize_t start, py::ssize_t step, py::ssize_t n) {
    // An empty selection still gets the store's type and row shape, for example (0, 3, 4).
    if (n <= 0) return a.empty(0);
    // Reads the smallest run that covers the selection and picks from it. For start 8, step -3, n
    // 3 the rows are 8, 5, 2: last is 2, lo is 2, hi is 9, and the block has 7 rows.
    py::ssize_t last = start + (n - 1) * step;
    size_t lo = size_t(std::min(start, last)), hi = size_t(std::max(start, last)) + 1;
    py::array block = a.rows(lo, hi);
    if (step == 1) return std::move(block);
    // The start is moved to count from the block's first row: in the example it is 8 - 2 = 6, and
    // step -3 then takes 6, 3, 0. The open end is right for both directions, since the block stops
    // at the last row wanted.
    py::slice pick(py::int_(start - py::ssize_t(lo)), py::none(), py::int_(step));
    // Copied so that the result does not keep the whole block alive. Without the copy, a slice
    // with a large step would hold all the rows between.
    return block[pick].attr("copy")();
}

py::object slice_rows(const PyCArray &a, const py::slice &s, size_t length) {
    py::ssize_t start, stop, step, n;
    // Clips the slice to the length and gives the number of rows selected. A step of zero makes it
    // fail with Python's own ValueError.
    if (!s.compute(py::ssize_t(length), &start, &stop, &step, &n)) throw py::error_already_set();
    return stepped_rows(a, start, step, n);
}

py::object carray_getitem(const PyCArray &a, py::object key) {
    // Taken once, so the whole key is judged against one length even if another thread appends
    // meanwhile.
    size_t length = a.len();
    if (py::isinstance<py::tuple>(key)) {
        py::tuple t = key;
        if (t.size() == 0) return a.rows(0, length);
        py::object first = t[0];
        py::tuple rest(t.size() - 1);
        for (size_t k = 1; k < t.size(); ++k) rest[k - 1] = t[k];
        // A single element: only the block that holds it is decompressed.
        bool all_ints = t.size() == a.ndim();
        // An index for each dimension, all of them integers, picks one item. With fewer indices,
        // or with a slice among them, the general path below is used.
        for (size_t k = 0; k < t.size() && all_ints; ++k) all_ints = is_int_key(t[k]);
        if (all_ints && t.size() > 1) {
            size_t row = normalize(first, length);
            const auto &dims = a.core->trailing();
            size_t flat = 0;
            // Row-major position inside the row, each index checked against its own dimension. For
            // trailing dimensions (3, 4) and indices 2, 1: 0 * 3 + 2 = 2, then 2 * 4 + 1 = 9, so
            // 8-byte items start at byte 72.
            for (size_t k = 0; k < dims.size(); ++k) flat = flat * size_t(dims[k]) + normalize(t[k + 1], size_t(dims[k]));
            size_t itemsize = a.core->dtype().itemsize;
            py::array out = numpy().attr("empty")(1, a.dtype);
            char *dst = static_cast<char *>(out.mutable_data());
            {
                py::gil_scoped_release nogil;
                a.core->read_element(row, flat * itemsize, itemsize, dst);
            }
            return out[py::int_(0)];
        }
        if (t.size() == 1) return carray_getitem(a, first);
        // The first index is applied by the store and the rest by numpy on the rows that were
        // read, so indices after the first do not reduce what is decompressed.
        py::object sub = carray_getitem(a, first);
        // An integer already removed the leading axis, so the rest lines up with what remains.
        // Otherwise that axis is still there and needs a full slice before the rest: a[1:3, 0]
        // becomes a[1:3][:, 0].
        if (is_int_key(first)) return sub[rest];
        py::tuple full(t.size());
        full[0] = py::slice(py::none(), py::none(), py::none());
        for (size_t k = 0; k < rest.size(); ++k) full[k + 1] = rest[k];
        return sub[full];
    }
    if (is_int_key(key)) return a.row(normalize(key, length));
    if (py::isinstance<py::slice>(key)) return slice_rows(a, key, length);
    if (key.is(py::ellipsis())) return a.rows(0, length);
    if (py::isinstance<py::list>(key) || py::isinstance<py::array>(key))
        return gather(a, picked_rows(key, length));
    quillon::raise(PyExc_IndexError,
                   "only integers, slices, ellipsis, lists and arrays of integers or booleans are valid indices");
}

// ---------------------------------------------------------------- key search

py::array scalar_array(py::handle key) {
    // Brings a key to a zero-dimensional array so its type can be read from the dtype. Lists and
    // arrays are refused, even those with one element.
    py::array a = numpy().attr("asarray")(key);
    if (a.ndim() != 0) quillon::raise(PyExc_TypeError, "the key must be a single value, not an array");
    return a;
}

// A Python or numpy integer as an exact key, clamped past every integer column.
void integer_key(py::handle value, bcolz::SearchKey &k) {
    // Fills three views of the same number: `integer` holds it exactly when it fits, `clamp` is 1
    // or -1 when it lies beyond the integers handled, and `re` is its float form for float
    // columns.
    py::int_ v(py::reinterpret_borrow<py::object>(value));
    int overflow = 0;
    long long ll = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (ll == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) {
        k.integer = ll;
    } else {
        // A value above the signed range gets a second try as unsigned: 2**63 still fits there,
        // 2**64 does not. Values below the signed range have no second try.
        unsigned long long ull = overflow > 0 ? PyLong_AsUnsignedLongLong(v.ptr()) : 0;
        if (overflow > 0 && !(ull == (unsigned long long)-1 && PyErr_Occurred())) {
            // 128 bits hold both the signed and the unsigned 64-bit range, so no value changes
            // sign here.
            k.integer = (__int128)ull;
        } else {
            // Clears the overflow error left by the unsigned attempt; when the value was negative
            // there was none.
            PyErr_Clear();
            k.clamp = overflow;
        }
    }
    // Against a float column the integer counts as numpy's float64 of it.
    double d = PyLong_AsDouble(v.ptr());
    // An int such as 10**400 is too large for a double. It becomes an infinity of the right sign,
    // so it still orders beyond the finite floats.
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        d = overflow > 0 ? HUGE_VAL : -HUGE_VAL;
    }
    k.re = d;
}

// A date-time or time-delta key in the column's unit. A key that falls
// between two values of the column's unit searches as the value below it,
// on the right side (`side` is updated).
bcolz::SearchKey time_key(const PyCArray &a, py::handle key, bool &right) {
    char ck = a.core->dtype().kind;
    py::object k = py::reinterpret_borrow<py::object>(key);
    const char *convert = ck == 'M' ? "to_datetime64" : "to_timedelta64";
    // Objects that offer their own conversion to numpy's type are asked for it first, so what
    // follows sees a numpy value.
    if (py::hasattr(k, convert)) k = k.attr(convert)();
    // Called for its check alone: text that cannot be encoded is refused by name before numpy
    // tries to parse it.
    if (py::isinstance<py::str>(k)) text_arg(k, "key");
    // datetime is a subclass of date, so this test covers both.
    if (ck == 'M' && (py::isinstance(k, imports->date) || py::isinstance<py::str>(k)))
        k = numpy().attr("datetime64")(k);
    if (ck == 'm' && py::isinstance(k, imports->timedelta)) k = numpy().attr("timedelta64")(k);
    py::array kd = scalar_array(k);
    std::string kk = py::str(kd.dtype().attr("kind"));
    bcolz::SearchKey out;
    out.kind = bcolz::SearchKey::Kind::Time;
    if (ck == 'm' && (kk == "i" || kk == "u" || kk == "b")) {
        // numpy counts a plain integer in the column's own unit.
        integer_key(kd.attr("item")(), out);
        // integer_key accepts values up to the unsigned 64-bit limit, but a time column holds
        // signed 64-bit counts. 2**63 is therefore marked here as past the end.
        if (out.clamp == 0 && (out.integer > INT64_MAX || out.integer < INT64_MIN))
            out.clamp = out.integer > 0 ? 1 : -1;
        // numpy stores NaT as the smallest int64, so that integer means NaT and not a very early
        // value.
        out.nat = out.clamp == 0 && out.integer == INT64_MIN;
        out.time = int64_t(out.integer);
        return out;
    }
    // A date-time key does not match a time-delta column, nor the reverse. Text in a time-delta
    // column ends here too, since it was converted only for date-time columns.
    if (kk != std::string(1, ck))
        throw Error(ErrorKind::Type, "a " + std::string(py::str(kd.dtype())) +
                                         " key cannot be searched for in a column of " + a.core->dtype().str);
    // Handled before the comparisons below, because NaT compares false with everything and would
    // slip through them as an exact match.
    if (py::bool_(numpy().attr("isnat")(kd))) {
        out.nat = true;
        return out;
    }
    // The key in the column's unit. It may be rounded or have overflowed, so both branches below
    // compare it with the original.
    py::object kc = kd.attr("astype")(a.dtype);
    if (py::bool_(numpy().attr("can_cast")(kd.dtype(), a.dtype, "safe"))) {
        // A finer unit: exact unless the value is past the column's range.
        if (!py::bool_(kc.attr("astype")(kd.dtype()).attr("__eq__")(kd))) {
            // numpy wraps silently when a date far from 1970 does not fit a finer unit, and the
            // trip back to the key's unit then gives a different value. The sign of the original
            // count tells which end it passed.
            out.clamp = py::int_(kd.attr("view")("int64")).cast<int64_t>() > 0 ? 1 : -1;
            return out;
        }
    } else if (py::bool_(kc.attr("__lt__")(kd))) {
        // Rounding went down, so the key lies just above kc. In a column of hours 9, 10, 11 the
        // key 10:30 becomes 10, and its place is after the 10: position 2, whichever side was
        // asked for.
        right = true;
    } else if (py::bool_(kc.attr("__gt__")(kd))) {
        // Rounding went up, so the key lies just below kc and belongs before the values equal to
        // it. When neither test holds the key is exact, and the side asked for stays.
        right = false;
    }
    // The raw count in the column's unit, which is the form the stored values have.
    out.time = py::int_(kc.attr("view")("int64")).cast<int64_t>();
    return out;
}

bcolz::SearchKey search_key(const PyCArray &a, py::handle key, bool &right) {
    char ck = a.core->dtype().kind;
    if (ck == 'M' || ck == 'm') return time_key(a, key, right);
    bcolz::SearchKey out;
    // Python numbers directly: numpy would make an object array of a large int.
    if (PyLong_Check(key.ptr())) {
        // bool is a subclass of int, so True searches as 1.
        out.kind = bcolz::SearchKey::Kind::Integer;
        integer_key(key, out);
        return out;
    }
    if (PyFloat_Check(key.ptr())) {
        out.re = PyFloat_AS_DOUBLE(key.ptr());
        return out;
    }
    py::array kd = scalar_array(key);
    std::string kk = py::str(kd.dtype().attr("kind"));
    size_t size = size_t(kd.itemsize());
    if (kk == "b" || kk == "i" || kk == "u") {
        out.kind = bcolz::SearchKey::Kind::Integer;
        // item() gives a Python value, so numpy integers take the same exact route as Python ones
        // and large unsigned values keep all their digits.
        integer_key(kd.attr("item")(), out);
    } else if (kk == "f") {
        out.kind = bcolz::SearchKey::Kind::Real;
        if (size > sizeof(double)) {
            // Copied as bytes, because going through a Python float would round an
            // extended-precision key to a double. `wide` records that `re` holds more than a
            // double.
            std::memcpy(&out.re, kd.data(), sizeof(long double));
            out.wide = true;
        } else {
            out.re = py::float_(kd.attr("item")()).cast<double>();
        }
    } else if (kk == "c") {
        out.kind = bcolz::SearchKey::Kind::Complex;
        if (size > 2 * sizeof(double)) {
            // numpy lays out a complex value as the real part followed by the imaginary part, so
            // the second copy starts one long double further on.
            std::memcpy(&out.re, kd.data(), sizeof(long double));
            std::memcpy(&out.im, static_cast<const char *>(kd.data()) + sizeof(long double), sizeof(long double));
            out.wide = true;
        } else {
            py::object c = kd.attr("item")();
            out.re = c.attr("real").cast<double>();
            out.im = c.attr("imag").cast<double>();
        }
    } else {
        throw Error(ErrorKind::Type, "a " + std::string(py::str(kd.dtype())) +
                                         " key cannot be searched for in a column of " + a.core->dtype().str);
    }
    return out;
}

size_t carray_searchsorted(const PyCArray &a, py::handle key, py::handle side, py::handle column) {
    bool right;
    // Compared without encoding: lone surrogates are simply not a side.
    bool text = PyUnicode_Check(side.ptr());
    if (text && PyUnicode_CompareWithASCIIString(side.ptr(), "left") == 0) right = false;
    else if (text && PyUnicode_CompareWithASCIIString(side.ptr(), "right") == 0) right = true;
    else quillon::raise(PyExc_ValueError, "side must be 'left' or 'right', not " + shown(side));
    // Accepts integers of whatever kind and raises IndexError for one that is too large. The
    // conversion reports errors as -1, which is also a valid index, so the pending error is
    // checked.
    Py_ssize_t col = PyNumber_AsSsize_t(py::handle(column).ptr(), PyExc_IndexError);
    if (col == -1 && PyErr_Occurred()) throw py::error_already_set();
    const auto &dims = a.core->trailing();
    if (dims.size() > 1) quillon::raise(PyExc_ValueError, "searchsorted needs a one- or two-dimensional store");
    Py_ssize_t ncols = dims.empty() ? 1 : Py_ssize_t(dims[0]);
    // Negative columns count from the end only in a two-dimensional store: with 3 columns, -1
    // means 2. A one-dimensional store accepts just 0.
    if (!dims.empty() && col < 0) col += ncols;
    if (col < 0 || col >= ncols)
        quillon::raise(PyExc_IndexError, dims.empty() ? "a one-dimensional store has only column 0"
                                                      : "column " + std::string(py::str(column)) +
                                                            " is out of range for " + std::to_string(ncols) +
                                                            " columns");
    // Must run before the order is built, since a time key that falls between two units can change
    // `right`.
    bcolz::SearchKey k = search_key(a, key, right);
    bcolz::KeyOrder order(a.core->dtype(), k, right);
    // All the work on Python objects is done by now; the search uses `order` and the store.
    py::gil_scoped_release nogil;
    return a.core->searchsorted(order, size_t(col));
}

// The data as a contiguous array of the store's type, one row per leading index.
// A one-pass iterable (a generator, a map) becomes a list; numpy would take it
// as one object.
py::object materialized(py::handle data) {
    auto same = py::reinterpret_borrow<py::object>(data);
    if (py::isinstance<py::array>(data) || py::isinstance<py::str>(data) || py::isinstance<py::bytes>(data) ||
        py::hasattr(data, "__len__") || py::hasattr(data, "__array__") || !py::hasattr(data, "__iter__"))
        return same;
    // to_rows goes through the data twice, once to convert it and once in check_text_fits. A
    // generator would be used up after the first pass.
    return py::list(same);
}

// Dates and naive date-times (a calendar from a list of dates) are stored as
// datetime64[ns]; any other object array stays refused.
py::array dates_as_datetime64(const py::array &arr) {
    // With no elements there is nothing to tell dates by. The array keeps its object type, and
    // to_rows refuses it.
    if (arr.size() == 0) return arr;
    for (auto x : py::list(arr.attr("ravel")().attr("tolist")())) {
        if (py::isinstance(x, imports->datetime64)) continue;
        if (!py::isinstance(x, imports->date)) return arr;
        // A time zone has no place in datetime64, so one such value leaves the array as it was,
        // for to_rows to refuse. Plain dates have no tzinfo attribute and pass.
        if (py::hasattr(x, "tzinfo") && !x.attr("tzinfo").is_none()) return arr;
    }
    return numpy().attr("asarray")(arr, "dtype"_a = "datetime64[ns]");
}

// Text that does not fit the store's width would be cut short by numpy.
void check_text_fits(py::handle data, const py::array &conv) {
    std::string kind = py::str(conv.dtype().attr("kind"));
    if (kind != "U" && kind != "S") return;
    // The data is converted again without the store's type, so numpy picks a width that holds the
    // full text. That width is compared with the store's.
    py::array src = numpy().attr("asarray")(data);
    std::string skind = py::str(src.dtype().attr("kind"));
    if ((skind != "U" && skind != "S") || src.size() == 0) return;
    // Widths are in characters: numpy keeps 4 bytes for each character of a U type and 1 for S, so
    // a U item of 20 bytes holds 5.
    size_t width = size_t(conv.itemsize()) / (kind == "U" ? 4 : 1);
    size_t swidth = size_t(src.itemsize()) / (skind == "U" ? 4 : 1);
    if (swidth <= width) return;
    // The source type's width is only an upper bound: an array of type U10 whose longest text has
    // 4 characters still fits a U5 column. Counting is left to this point because it visits each
    // element.
    size_t longest = py::int_(numpy().attr("char").attr("str_len")(src).attr("max")()).cast<size_t>();
    if (longest > width)
        quillon::raise(PyExc_ValueError, "text of " + std::to_string(longest) + " characters does not fit a column of " +
                                             std::to_string(width));
}

// Brings input to a C-contiguous array with rows on the first axis, ready for append_rows. For a
// new store `trailing` is null and the data sets the row shape. For an existing one the data must
// match it.
py::array to_rows(py::handle data_in, py::handle dtype, const std::vector<int64_t> *trailing) {
    py::object data = materialized(data_in);
    py::array arr = dtype.is_none() ? numpy().attr("asarray")(data)
                                    : numpy().attr("asarray")(data, "dtype"_a = dtype);
    if (!dtype.is_none()) check_text_fits(data, arr);
    std::string kind = py::str(arr.dtype().attr("kind"));
    // Dates are recognised only when no type was given: a type that was asked for is not replaced.
    if (kind == "O" && dtype.is_none()) {
        arr = dates_as_datetime64(arr);
        kind = py::str(arr.dtype().attr("kind"));
    }
    if (kind == "O")
        quillon::raise(PyExc_TypeError,
                       "object dtype is not supported: give the data a numeric, datetime or fixed-width text type");
    if (kind == "V") quillon::raise(PyExc_TypeError, "structured or void dtype is not supported in a carray");
    if (trailing) {
        size_t nd = trailing->size() + 1;
        // Data with one dimension fewer than the store is one row. For rows of shape (3,), an
        // array of shape (3,) becomes (1, 3); for a 1-D store a single number becomes shape (1,).
        if (size_t(arr.ndim()) + 1 == nd) arr = arr.attr("reshape")(py::make_tuple(1) + py::tuple(arr.attr("shape")));
        bool same = size_t(arr.ndim()) == nd;
        for (size_t k = 0; same && k < trailing->size(); ++k) same = arr.shape(k + 1) == (*trailing)[k];
        if (!same) quillon::raise(PyExc_ValueError, "array trailing dimensions do not match with self");
    } else if (arr.ndim() == 0) {
        // A new store made from a single value gets one row, so there is a first axis to count.
        arr = arr.attr("reshape")(1);
    }
    // numpy returns the same array when it is contiguous already, so the result can be the
    // caller's own memory. append_rows therefore looks at who holds it.
    return numpy().attr("ascontiguousarray")(arr);
}

void append_rows(CArray &core, const py::array &given, CArray::Undo *undo = nullptr) {
    // The rows are read without the GIL: an array someone else holds (the
    // caller's own, a view of it, a buffer's bytes) could be written or
    // resized meanwhile, so it is copied, here with the GIL held (numpy's own
    // copy lets it go); a fresh one of ours is not.
    bool shared = Py_REFCNT(given.ptr()) > 1 || !given.owndata();
    py::array arr = given;
    if (shared) {
        arr = py::array(given.dtype(), std::vector<py::ssize_t>(given.shape(), given.shape() + given.ndim()));
        // One flat copy is enough because `given` must be C-contiguous, which to_rows ensures. An
        // empty array has no bytes to copy.
        if (given.nbytes()) std::memcpy(arr.mutable_data(), given.data(), size_t(given.nbytes()));
    }
    const char *src = static_cast<const char *>(arr.data());
    size_t n = arr.ndim() ? size_t(arr.shape(0)) : 1;
    py::gil_scoped_release nogil;
    core.append(src, n, undo);
}

// numpy's dtype for a stored type text, made once: a table opens one per column.
py::object dtype_of(const std::string &text) {
    py::dict *made = &imports->dtypes;
    py::str key(text);
    // The dict gives a borrowed reference, so a new one is taken before returning. Null means
    // either "not there" or an error, and the next line tells them apart.
    if (PyObject *d = PyDict_GetItemWithError(made->ptr(), key.ptr())) return py::reinterpret_borrow<py::object>(d);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object d = numpy().attr("dtype")(key);
    if (py::len(*made) > 4096) made->clear();
    (*made)[key] = d;
    return d;
}

std::shared_ptr<PyCArray> wrap(std::shared_ptr<CArray> core) {
    auto a = std::make_shared<PyCArray>();
    a->dtype = dtype_of(core->dtype().str);
    // Reads write atomsize bytes per row into arrays numpy allocated from its own dtype. If the
    // two sizes differed, those writes would not match the buffer.
    if (py::int_(a->dtype.attr("itemsize")).cast<size_t>() != core->dtype().itemsize)
        throw Error(ErrorKind::Damaged, "element type '" + core->dtype().str + "' has an unexpected size");
    a->core = std::move(core);
    return a;
}

std::shared_ptr<PyCArray> open_carray(const std::string &path, Mode mode) {
    auto core = std::shared_ptr<CArray>(CArray::open(path, mode));
    if (mode == Mode::Write) {
        // Mode 'w' empties the store and writes that out at once, so the store on disk is empty
        // even if nothing is appended later.
        core->truncate(0);
        core->flush();
    }
    return wrap(std::move(core));
}

struct NewStore {
    py::object cparams = py::none();
    py::object dtype = py::none();
    py::object expectedlen = py::none();
    py::object chunklen = py::none();
};

// A store filled with `data` at `dir` ("" keeps it in memory); not yet renamed into place.
std::shared_ptr<CArray> build_carray(py::handle data, const std::string &dir, Mode mode, const NewStore &o) {
    py::array arr = to_rows(data, o.dtype, nullptr);
    std::string dstr = py::str(arr.dtype());
    bcolz::DType dt = bcolz::DType::parse(dstr);
    // The parsed type must agree with numpy on the size of an item, since raw bytes pass between
    // them. An item of zero bytes is refused as well.
    if (dt.itemsize != size_t(arr.itemsize()) || dt.itemsize == 0)
        quillon::raise(PyExc_TypeError, "element type '" + dstr + "' is not supported");
    std::vector<int64_t> trailing;
    for (py::ssize_t k = 1; k < arr.ndim(); ++k) trailing.push_back(arr.shape(k));
    size_t n = size_t(arr.shape(0));
    // Without a hint, the expected length is the number of rows given.
    size_t expected = o.expectedlen.is_none() ? n : size_arg(o.expectedlen, "expectedlen");
    size_t chunklen = o.chunklen.is_none() ? 0 : size_arg(o.chunklen, "chunklen");
    // 0 is what CArray::create receives when no chunklen was given, so an explicit 0 is refused
    // here and cannot be mistaken for that.
    if (!o.chunklen.is_none() && chunklen == 0) quillon::raise(PyExc_ValueError, "chunklen must be positive");
    auto core = std::shared_ptr<CArray>(
        CArray::create(dir, dt, trailing, to_cparams(o.cparams), chunklen, expected, mode));
    append_rows(*core, arr);
    {
        py::gil_scoped_release nogil;
        // The rows are written out before the function returns, so create_in_place renames a
        // finished store.
        core->flush();
    }
    return core;
}

// Builds a new store aside and renames it into place, so that a failure
// never leaves a half-written store at `path`.
template <class Fill>
void create_in_place(const std::string &path, Mode mode, Fill fill) {
    if (mode == Mode::Read)
        throw Error(ErrorKind::ReadOnly, "cannot create a store in mode 'r'", path);
    // Only mode 'w' may replace what is there. This is tested before the fill, so a refused call
    // does not compress its data first.
    if (bcolz::path_exists(path) && mode != Mode::Write)
        throw Error(ErrorKind::Exists,
                    "specified rootdir path '" + path + "' already exists and creation mode is '" +
                        bcolz::mode_name(mode) + "'",
                    path);
    std::string tmp = bcolz::temp_sibling(path);
    // Makes the folders leading to the temporary path but not the path itself, which is left to
    // `fill`.
    bcolz::make_dirs(std::string(std::filesystem::path(tmp).parent_path()));
    try {
        fill(tmp);
        // Up to this call nothing at `path` has been touched, so an old store survives a fill that
        // fails. The last argument allows replacement in mode 'w'.
        bcolz::install_dir(tmp, path, mode == Mode::Write);
    } catch (...) {
        // Runs for a failed fill and for a failed install alike, and the original error goes on to
        // the caller.
        bcolz::remove_tree(tmp);
        throw;
    }
}

std::shared_ptr<PyCArray> new_carray(py::object array, py::object cparams, py::object dtype,
                                     py::object dflt, py::object expectedlen, py::object chunklen,
                                     py::object rootdir, py::object mode_arg_) {
    Mode mode = mode_arg(mode_arg_);
    if (array.is_none()) {
        if (rootdir.is_none()) quillon::raise(PyExc_ValueError, "you need at least to pass an array or a rootdir");
        // Without an array the call opens the store at rootdir, and mode 'w' then empties it.
        return open_carray(fspath(rootdir), mode);
    }
    NewStore o{cparams, dtype, expectedlen, chunklen};
    // A store in memory has to be filled after it is made, so mode 'r' becomes 'a'.
    if (rootdir.is_none()) return wrap(build_carray(array, "", mode == Mode::Read ? Mode::Append : mode, o));
    std::string path = fspath(rootdir);
    std::shared_ptr<CArray> core;
    create_in_place(path, mode, [&](const std::string &tmp) { core = build_carray(array, tmp, mode, o); });
    // The store was created under the temporary name, which is gone after the rename. Its path has
    // to be set to the final one before it touches its files again.
    core->rebase(path);
    return wrap(core);
}

// Chunk by chunk, so iterating a large store never holds it all.
struct CArrayIter {
    // Holds the carray's Python object for as long as the iteration lasts.
    py::object owner;
    std::shared_ptr<PyCArray> a;
    // `end` is fixed when the iterator is made, so rows appended during a loop are not visited.
    size_t pos = 0, end = 0;
    size_t block_start = 0;
    py::object block = py::none();

    py::object next() {
        if (pos >= end) throw py::stop_iteration();
        size_t chunk = a->core->chunklen();
        // Another block is read only when `pos` has left the one at hand.
        if (block.is_none() || pos < block_start || pos >= block_start + size_t(py::len(block))) {
            block_start = pos;
            // Blocks end on chunk borders, so a chunk is not split between two reads. With
            // chunklen 100 and end 250 the blocks are 0 to 100, 100 to 200 and 200 to 250.
            size_t stop = std::min(end, (pos / chunk + 1) * chunk);
            block = a->rows(pos, stop);
        }
        py::object item = block[py::int_(pos - block_start)];
        ++pos;
        // A row of more than one dimension is a view into the block. The copy lets a caller keep
        // single rows without keeping their blocks.
        if (a->ndim() > 1) return item.attr("copy")();
        return item;
    }
};

// Paths in a repr are decoded as the file system does (bytes that are not UTF-8 too).
py::object repr_carray(const PyCArray &a) {
    std::string s = "carray(" + std::string(py::str(a.shape_of(a.len()))) + ", " + a.core->dtype().str + ")";
    s += "\n  chunklen := " + std::to_string(a.core->chunklen());
    if (!a.core->rootdir().empty()) s += "\nrootdir := '" + a.core->rootdir() + "'";
    s += "\nmode    := '" + std::string(bcolz::mode_name(a.core->mode())) + "'";
    return fs_text(s);
}

// Each call makes a new Python object, so two reads of a store's cparams are equal but not
// identical.
py::object make_cparams(const bcolz::CParams &p) {
    auto c = std::make_shared<CParamsObj>();
    c->p = p;
    return py::cast(c);
}

// ---------------------------------------------------------------- ctable

struct PyCTable {
    // names[k] belongs to cols[k], in the order of the record's fields. Both are filled before
    // finish() is called, which makes the record type from them.
    std::vector<std::string> names;
    std::vector<std::shared_ptr<PyCArray>> cols;
    std::string rootdir;
    Mode mode = Mode::Append;
    py::object attrs_obj;
    py::object dtype;
    py::object rowtype;

    py::object attrs() {
        if (!attrs_obj) {
            std::string path = rootdir.empty() ? std::string() : rootdir + "/__attrs__";
            // A missing __attrs__ file counts as no attributes, and so does a table in memory. The
            // size limit is the one Attrs::save enforces, so what was saved can be read back.
            py::object made = make_attrs(path, mode == Mode::Read,
                                         !path.empty() && bcolz::path_exists(path) ? bcolz::read_file(path, bcolz::kMaxAttrsBytes) : "{}");
            if (!attrs_obj) attrs_obj = made;  // as for a carray's
        }
        return attrs_obj;
    }

    // Columns can differ in length only after an append that did not finish:
    // the table is as long as its shortest column.
    size_t len() const {
        if (cols.empty()) return 0;
        size_t n = cols[0]->len();
        // For columns of 100, 100 and 90 rows the table has 90.
        for (const auto &c : cols) n = std::min(n, c->len());
        return n;
    }

    size_t position(const std::string &name) const {
        for (size_t k = 0; k < names.size(); ++k)
            if (names[k] == name) return k;
        quillon::raise(PyExc_KeyError, name);
    }

    // The record type, made once per set of names and column types (a
    // table is opened afresh for every read of it).
    void finish() {
        // The key spells out what the record type depends on. A float64 column a and an int32
        // column b with rows of 3 give "a:<f8;b:<i4,3;". Names are identifiers, so they cannot
        // contain the separators.
        py::dict *made = &imports->record_types;
        std::string sig;
        for (size_t k = 0; k < names.size(); ++k) {
            sig += names[k] + ":" + cols[k]->core->dtype().str;
            for (int64_t d : cols[k]->core->trailing()) sig += "," + std::to_string(d);
            sig += ";";
        }
        py::str key(sig);
        if (PyObject *hit = PyDict_GetItemWithError(made->ptr(), key.ptr())) {
            dtype = py::reinterpret_borrow<py::tuple>(hit)[0];
            rowtype = py::reinterpret_borrow<py::tuple>(hit)[1];
            return;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        py::list fields;
        for (size_t k = 0; k < names.size(); ++k) {
            py::object d = cols[k]->dtype;
            // A column with more than one dimension becomes a field with a shape, so one record
            // holds the whole row of that column.
            if (cols[k]->ndim() > 1) {
                py::tuple sub(cols[k]->ndim() - 1);
                for (size_t j = 0; j + 1 < cols[k]->ndim(); ++j) sub[j] = py::int_(cols[k]->core->trailing()[j]);
                fields.append(py::make_tuple(names[k], d, sub));
            } else {
                fields.append(py::make_tuple(names[k], d));
            }
        }
        dtype = numpy().attr("dtype")(fields);
        py::list pynames;
        for (const auto &n : names) pynames.append(n);
        // namedtuple refuses keywords, repeated names and names that start with an underscore.
        // checked_names has ruled these out, so this does not fail after a store was written.
        rowtype = py::module_::import("collections").attr("namedtuple")("row", pynames);
        if (py::len(*made) > 1024) made->clear();
        (*made)[key] = py::make_tuple(dtype, rowtype);
    }

    // Whether the record type lays the columns out one after another, as
    // numpy does for a list of fields.
    bool packed() const {
        // record_rows finds each field by adding up the sizes before it, which is right only when
        // there are no gaps. An equal total shows that there are none.
        size_t total = 0;
        for (const auto &c : cols) total += c->core->atomsize();
        return total == py::int_(dtype.attr("itemsize")).cast<size_t>();
    }

    // Rows [start, start + n) of every column, straight into one record array.
    py::array record_rows(size_t start, size_t n) const {
        // Needs packed(). With an f8 column and an i4 column the offsets are 0 and 8 and the
        // stride is 12, so each store writes its bytes directly into the records.
        py::array out = numpy().attr("empty")(n, dtype);
        char *base = static_cast<char *>(out.mutable_data());
        size_t stride = size_t(out.itemsize());
        std::vector<CArray *> stores;
        std::vector<size_t> offsets;
        size_t offset = 0;
        for (const auto &c : cols) {
            // Plain pointers are enough: `cols` keeps the stores alive throughout the call.
            stores.push_back(c->core.get());
            offsets.push_back(offset);
            offset += c->core->atomsize();
        }
        py::gil_scoped_release nogil;
        // A single row reads one element per column instead of going through read_records. With no
        // rows nothing is read, and the empty array already has the right type.
        if (n == 1) {
            for (size_t k = 0; k < stores.size(); ++k)
                stores[k]->read_element(start, 0, stores[k]->atomsize(), base + offsets[k]);
        } else if (n) {
            CArray::read_records(stores, offsets, start, start + n, base, stride);
        }
        return out;
    }

    py::object records(py::object key) const {
        size_t length = len();
        if (py::isinstance<py::slice>(key) && packed()) {
            py::ssize_t start, stop, step, n;
            if (!py::reinterpret_borrow<py::slice>(key).compute(py::ssize_t(length), &start, &stop, &step, &n))
                throw py::error_already_set();
            // A run of neighbouring rows goes straight into records, and so does a single row,
            // whatever the step. For an empty slice the start is set to 0, because with a negative
            // step it can be -1.
            if (step == 1 || n <= 1) return record_rows(size_t(n > 0 ? start : 0), size_t(std::max<py::ssize_t>(n, 0)));
        }
        // The general way reads column by column and assembles the records afterwards, so the rows
        // are held twice for a while.
        py::list parts;
        size_t n = 0;
        for (size_t k = 0; k < cols.size(); ++k) {
            // Indices are taken against the table's length: a column may be longer.
            const PyCArray &c = *cols[k];
            py::object part;
            if (py::isinstance<py::slice>(key)) {
                part = slice_rows(c, key, length);
            } else {
                part = gather(c, picked_rows(key, length));
            }
            // The same key against the same length selects the same number of rows in each column,
            // so the last value serves for all.
            n = size_t(py::len(part));
            parts.append(part);
        }
        py::array out = numpy().attr("empty")(n, dtype);
        // Assigned by field name, so this works whether or not the record type is packed.
        for (size_t k = 0; k < cols.size(); ++k) out[py::str(names[k])] = parts[k];
        return std::move(out);
    }
};

// A name a row's namedtuple takes as a field and a folder name that is safe:
// checked before anything is written, so a refused name leaves no store behind.
std::vector<std::string> checked_names(py::handle seq) {
    std::vector<std::string> out;
    for (auto n : seq) {
        if (!PyUnicode_Check(n.ptr())) quillon::raise(PyExc_ValueError, "column names must be text, not " + type_name(n));
        // An identifier contains no slash and no dot, so the column's folder stays directly inside
        // the table's folder.
        if (!PyUnicode_IsIdentifier(n.ptr()))
            quillon::raise(PyExc_ValueError, "column name " + shown(n) + " is not a valid identifier");
        std::string s = text_arg(n, "column name");
        // The underscore rule comes from namedtuple and also keeps columns apart from the store's
        // own __attrs__ and __rootdirs__ files. Keywords such as "class" are identifiers to
        // PyUnicode_IsIdentifier, so they need their own test.
        if (s == "__attrs__" || s == "__rootdirs__" || s[0] == '_' || py::bool_(imports->iskeyword(py::str(s))))
            quillon::raise(PyExc_ValueError, "column name " + shown(n) + " cannot name a field of a row");
        for (const auto &o : out)
            if (o == s) quillon::raise(PyExc_ValueError, "column name '" + s + "' appears twice");
        out.push_back(s);
    }
    return out;
}

std::string column_name(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) quillon::raise(PyExc_TypeError, "column name must be str, not " + type_name(key));
    return text_arg(key, "column name");
}

// Gives the content of __rootdirs__, for example {"names": ["a", "b"]}. The order in the list is
// the order of the columns, which open_ctable keeps.
std::string names_json(const std::vector<std::string> &names) {
    py::list l;
    for (const auto &n : names) l.append(n);
    py::dict d;
    d["names"] = l;
    return std::string(py::str(jsonmod().attr("dumps")(d, "ensure_ascii"_a = true))) + "\n";
}

std::shared_ptr<PyCTable> open_ctable(const std::string &path, Mode mode) {
    std::string meta = path + "/__rootdirs__";
    bcolz::OpenCache &cache = bcolz::OpenCache::get();
    // Read before the meta file is, so the time handed to put_names is not later than the moment
    // the names were read.
    int64_t taken = bcolz::wall_ns();
    bcolz::Stamp stamp;
    std::vector<std::string> names;
    // The names come from the cache when the meta file's stamp matches, which saves reading and
    // parsing it. Only mode 'r' does this: the other modes go on to cut the columns to one length,
    // which needs the full path below.
    if (mode == Mode::Read && bcolz::stat_stamp(meta, stamp) && cache.find_names(path, stamp, names)) {
        auto t = std::make_shared<PyCTable>();
        t->names = std::move(names);
        t->rootdir = path;
        t->mode = mode;
        for (const auto &n : t->names) t->cols.push_back(open_carray(path + "/" + n, mode));
        t->finish();
        return t;
    }
    // Tested first, so a wrong path is reported as missing and not as a damaged table.
    if (!bcolz::path_exists(path)) throw Error(ErrorKind::NotFound, "No such file or directory", path);
    py::object doc;
    try {
        // `stamp` is filled by the read itself, so it belongs to the text that was parsed.
        doc = jsonmod().attr("loads")(bcolz::read_file(meta, bcolz::kMaxMetaBytes, &stamp));
    } catch (py::error_already_set &) {
        throw Error(ErrorKind::Damaged, "damaged store file '" + meta + "': not valid JSON", meta);
    }
    if (!py::isinstance<py::dict>(doc) || !doc.contains("names") || !py::isinstance<py::list>(doc["names"]))
        throw Error(ErrorKind::Damaged, "damaged store file '" + meta + "': no list of names", meta);
    auto t = std::make_shared<PyCTable>();
    try {
        // Names from disk get the same checks as names from a caller, because they become folder
        // names and record fields. A refusal is reported as damage to the file.
        t->names = checked_names(doc["names"]);
    } catch (py::error_already_set &e) {
        throw Error(ErrorKind::Damaged, "damaged store file '" + meta + "': " + std::string(py::str(e.value())), meta);
    }
    t->rootdir = path;
    t->mode = mode;
    // Stored only after the checks passed, since the branch at the top uses cached names without
    // checking them again.
    if (mode == Mode::Read && stamp.size >= 0 && cache.enabled()) cache.put_names(path, stamp, taken, t->names);
    // Every column opens before any is cut: a damaged one leaves the others as they were.
    for (const auto &n : t->names)
        t->cols.push_back(open_carray(path + "/" + n, mode == Mode::Write ? Mode::Append : mode));
    t->finish();
    if (mode != Mode::Read) {
        // Mode 'a' cuts the columns to the shortest one: lengths of 100, 100 and 90 all become 90,
        // which drops rows from an append that did not finish. Mode 'w' cuts them to 0.
        size_t length = mode == Mode::Write ? 0 : t->len();
        for (auto &c : t->cols) {
            c->core->truncate(length);
            // In mode 'w' the columns were opened as 'a', so that opening did not empty them. They
            // get the mode asked for here.
            c->core->set_mode(mode);
        }
        // A repaired column is on disk before anything else is written: no
        // later write lands on rows its old sizes still count.
        for (auto &c : t->cols) c->core->flush();
    }
    return t;
}

std::shared_ptr<PyCTable> new_ctable(py::object columns, py::object names, py::object rootdir,
                                     py::object mode_arg_, py::object cparams, py::object dtype,
                                     py::object expectedlen, py::object chunklen) {
    Mode mode = mode_arg(mode_arg_);
    if (columns.is_none()) {
        if (rootdir.is_none()) quillon::raise(PyExc_ValueError, "you need at least to pass columns or a rootdir");
        return open_ctable(fspath(rootdir), mode);
    }
    std::vector<py::object> data;
    std::vector<std::string> defaults;
    // A record dtype turns a list of tuples into a structured array, which the next branch splits
    // into columns.
    if (!dtype.is_none()) columns = numpy().attr("asarray")(columns, "dtype"_a = dtype);
    py::object cdt = py::getattr(columns, "dtype", py::none());
    // A structured array is recognised by its dtype having field names. Each field becomes a
    // column and its name the default column name.
    if (!cdt.is_none() && !py::getattr(cdt, "names", py::none()).is_none()) {
        py::array arr = numpy().attr("asarray")(columns);
        for (auto n : cdt.attr("names")) {
            defaults.push_back(py::str(n));
            data.push_back(arr[n]);
        }
    } else {
        if (py::isinstance<py::str>(columns)) quillon::raise(PyExc_TypeError, "columns must be a sequence of arrays");
        for (auto c : columns) {
            // A data frame or a mapping iterates over its names, not its columns.
            if (py::isinstance<py::str>(c) || py::isinstance<py::bytes>(c))
                quillon::raise(PyExc_TypeError, "columns must be a structured array or a sequence of arrays");
            data.push_back(py::reinterpret_borrow<py::object>(c));
        }
        // Columns without names are called f0, f1 and so on.
        for (size_t k = 0; k < data.size(); ++k) defaults.push_back("f" + std::to_string(k));
    }
    std::vector<std::string> cnames;
    // Default names go through the same checks, so a structured array with a field called "class"
    // is refused unless other names are passed.
    if (names.is_none()) {
        py::list l;
        for (const auto &d : defaults) l.append(d);
        cnames = checked_names(l);
    } else {
        cnames = checked_names(names);
    }
    if (cnames.size() != data.size())
        quillon::raise(PyExc_ValueError, "the number of names does not match the number of columns");
    std::vector<py::array> arrays;
    for (auto &d : data) {
        // Converts all the columns before anything is written, so bad data or unequal lengths
        // leave nothing on disk. to_rows gives at least one dimension, so shape(0) exists.
        arrays.push_back(to_rows(d, py::none(), nullptr));
        if (arrays.back().shape(0) != arrays.front().shape(0))
            quillon::raise(PyExc_ValueError, "all the columns must have the same length");
    }
    // No dtype is passed on: the arrays already have their final types, and build_carray takes
    // each as it is.
    NewStore o{cparams, py::none(), expectedlen, chunklen};
    auto t = std::make_shared<PyCTable>();
    t->names = cnames;
    t->mode = mode == Mode::Read ? Mode::Append : mode;
    std::vector<std::shared_ptr<CArray>> cores;
    if (rootdir.is_none()) {
        for (auto &arr : arrays) cores.push_back(build_carray(arr, "", t->mode, o));
    } else {
        std::string path = fspath(rootdir);
        create_in_place(path, mode, [&](const std::string &tmp) {
            // The folder has to exist before the two small files go in. All of this happens under
            // the temporary name, so the table appears at its path complete or not at all.
            bcolz::make_dirs(tmp);
            bcolz::write_file_atomic(tmp + "/__rootdirs__", names_json(cnames));
            bcolz::write_file_atomic(tmp + "/__attrs__", "{}\n");
            for (size_t k = 0; k < arrays.size(); ++k) cores.push_back(build_carray(arrays[k], tmp + "/" + cnames[k], mode, o));
        });
        // As for a single carray: the columns were created under the temporary folder and must
        // learn their final paths before they are used.
        for (size_t k = 0; k < cores.size(); ++k) cores[k]->rebase(path + "/" + cnames[k]);
        t->rootdir = path;
    }
    // Wrapped in the order of `names`, which finish() relies on when it pairs the two.
    for (auto &c : cores) t->cols.push_back(wrap(c));
    t->finish();
    return t;
}

void ctable_append(PyCTable &t, py::object rows) {
    // Refused before the rows are looked at. Below, another table is first read into one record
    // array; because that array is complete before the first append, a table can be appended to
    // itself.
    if (t.mode == Mode::Read) quillon::raise(PyExc_OSError, "cannot modify data because mode is 'r'");
    // Another table (this one too) gives all its rows as records, matched by name.
    if (py::isinstance<PyCTable>(rows))
        rows = built_ref<PyCTable>(rows, "argument rows").records(py::slice(py::none(), py::none(), py::none()));
    std::vector<py::object> parts;
    py::object rdt = py::getattr(rows, "dtype", py::none());
    if (!rdt.is_none() && !py::getattr(rdt, "names", py::none()).is_none()) {
        // A single record has no dimension of its own and becomes an array of one row.
        py::array arr = numpy().attr("atleast_1d")(rows);
        py::tuple fields = rdt.attr("names");
        if (fields.size() != t.names.size())
            quillon::raise(PyExc_ValueError, "the rows have " + std::to_string(fields.size()) +
                                                 " fields, the table " + std::to_string(t.names.size()));
        // Records that carry the table's own names go by name, whatever their order.
        std::vector<std::string> given;
        for (auto f : fields) given.push_back(py::str(f));
        std::vector<std::string> sorted_given = given, sorted_names = t.names;
        std::sort(sorted_given.begin(), sorted_given.end());
        std::sort(sorted_names.begin(), sorted_names.end());
        // When both have the same set of names the fields go by name: records (b, a) fit a table
        // (a, b). Otherwise they go by position, so records (x, y) fill a and b in that order.
        const auto &order = sorted_given == sorted_names ? t.names : given;
        for (const auto &f : order) parts.push_back(arr[py::str(f)]);
    } else {
        py::list seq(rows);
        if (seq.size() != t.names.size())
            quillon::raise(PyExc_ValueError, "the rows have " + std::to_string(seq.size()) +
                                                 " columns, the table " + std::to_string(t.names.size()));
        // A sequence of plain values, such as (1, 2.5), is one row, and each value is wrapped into
        // a column of length 1. One array among them makes the sequence a list of columns, left
        // for to_rows to shape.
        bool one_row = true;
        for (auto v : seq) one_row = one_row && py::int_(numpy().attr("ndim")(v)).cast<int>() == 0;
        for (auto v : seq) parts.push_back(one_row ? py::object(py::make_tuple(v)) : py::reinterpret_borrow<py::object>(v));
    }
    std::vector<py::array> arrays;
    for (size_t k = 0; k < parts.size(); ++k) {
        // All the columns are converted and their lengths compared before the first append, so bad
        // input is refused with the table unchanged.
        arrays.push_back(to_rows(parts[k], t.cols[k]->dtype, &t.cols[k]->core->trailing()));
        if (arrays[k].shape(0) != arrays[0].shape(0))
            quillon::raise(PyExc_ValueError, "all the columns must have the same length");
    }
    // All columns or none: a column that fails has taken its rows back, and
    // the ones before it give theirs back too.
    std::vector<CArray::Undo> undo(arrays.size());
    // Declared outside the try so that the handler knows how far the loop came. If column 2 fails,
    // k is 2 and the handler undoes columns 1 and 0, in that order.
    size_t k = 0;
    try {
        for (; k < arrays.size(); ++k) append_rows(*t.cols[k]->core, arrays[k], &undo[k]);
    } catch (...) {
        while (k--) t.cols[k]->core->undo(undo[k]);
        throw;
    }
}

// The GIL is released for the whole loop, which touches no Python object.
void ctable_flush(PyCTable &t) {
    py::gil_scoped_release nogil;
    for (auto &c : t.cols) c->core->flush();
}

// Shares ownership of the table, so t.cols stays usable after the name `t` is gone.
struct Cols {
    std::shared_ptr<PyCTable> t;
};

// Steps one iterator per column in parallel and packs the values into the table's namedtuple. Each
// column iterator holds one block at a time, so memory stays near one chunk per column.
struct CTableIter {
    std::shared_ptr<PyCTable> t;
    std::vector<py::object> iters;
    // The table's length decides the end, not the columns' iterators, since a column may be longer
    // than the table.
    size_t pos = 0, end = 0;
    py::object next() {
        if (pos >= end) throw py::stop_iteration();
        py::tuple vals(iters.size());
        for (size_t k = 0; k < iters.size(); ++k) vals[k] = iters[k].attr("__next__")();
        ++pos;
        return t->rowtype(*vals);
    }
};

}  // namespace

QUILLON_MODULE(bcolz, m) {
    m.doc() = "Chunked, compressed column stores on disk (format version 1).";
    imports = new Imports{py::module_::import("numpy"), py::module_::import("json"),
                          py::module_::import("keyword").attr("iskeyword"), py::module_::import("datetime").attr("date"),
                          py::module_::import("datetime").attr("timedelta"), py::none(), py::dict(), py::dict()};
    // Set in a second step, because it is looked up on the numpy module that the line above has
    // just stored.
    imports->datetime64 = imports->numpy.attr("datetime64");
    // pybind11's numpy API is looked up once, behind a static of its own.
    py::detail::npy_api::get();
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // Only bcolz's Error is caught here. Another exception leaves the translator, and
            // pybind11 then offers it to the next one registered.
            if (p) std::rethrow_exception(p);
        } catch (const Error &e) {
            try {
                translate(e);
            } catch (py::error_already_set &err) {
                // translate() reports by throwing, but a translator has to leave a Python error
                // set. restore() turns the thrown error into that.
                err.restore();
            }
        }
    });

    m.attr("NOSHUFFLE") = 0;
    m.attr("SHUFFLE") = 1;
    m.attr("BITSHUFFLE") = 2;

    CheckedClass<CParamsObj, std::shared_ptr<CParamsObj>>(m, "cparams", "Compression parameters of a store.")
        .def(py::init([](py::object clevel, py::object shuffle, py::object cname, py::object quantize) {
                 auto c = std::make_shared<CParamsObj>();
                 c->p = cparams_of(clevel, shuffle, cname, quantize);
                 return c;
             }),
             "clevel"_a = 5, "shuffle"_a = 1, "cname"_a = "lz4", "quantize"_a = 0)
        .def_property_readonly("clevel", [](const CParamsObj &c) { return c.p.clevel; })
        .def_property_readonly("shuffle", [](const CParamsObj &c) { return c.p.shuffle; })
        .def_property_readonly("cname", [](const CParamsObj &c) { return c.p.cname; })
        .def_property_readonly("quantize", [](const CParamsObj &c) { return c.p.quantize; })
        .def("__eq__",
             [](const CParamsObj &a, py::object other) -> py::object {
                 // NotImplemented lets Python ask the other operand and then fall back to
                 // identity, so comparing with a foreign type gives False and no error.
                 if (!py::isinstance<CParamsObj>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 const auto &b = built_ref<CParamsObj>(other, "cparams.__eq__ argument").p;
                 return py::bool_(a.p.clevel == b.clevel && a.p.shuffle == b.shuffle && a.p.cname == b.cname &&
                                  a.p.quantize == b.quantize);
             })
        .def("__repr__", [](const CParamsObj &c) {
            return "cparams(clevel=" + std::to_string(c.p.clevel) + ", shuffle=" + std::to_string(c.p.shuffle) +
                   ", cname='" + c.p.cname + "', quantize=" + std::to_string(c.p.quantize) + ")";
        });

    CheckedClass<Attrs, std::shared_ptr<Attrs>>(m, "attrs", "User attributes of a store, kept in its __attrs__ file.")
        .def("__getitem__", [](Attrs &a, py::object k) { return a.data[k]; })
        .def("__setitem__",
             [](Attrs &a, py::object k, py::object v) { a.update([&](py::dict &next) { next[k] = v; }); })
        .def("__delitem__",
             [](Attrs &a, py::object k) { a.update([&](py::dict &next) { next.attr("__delitem__")(k); }); })
        .def("__contains__", [](Attrs &a, py::object k) { return a.data.contains(k); })
        .def("__iter__", [](Attrs &a) { return py::iter(a.data.attr("copy")()); })
        .def("__len__", [](Attrs &a) { return py::len(a.data); })
        .def("keys", [](Attrs &a) { return py::list(a.data.attr("keys")()); })
        .def("values", [](Attrs &a) { return py::list(a.data.attr("values")()); })
        .def("items", [](Attrs &a) { return py::list(a.data.attr("items")()); })
        .def("get", [](Attrs &a, py::object k, py::object d) { return a.data.attr("get")(k, d); }, "key"_a,
             "default"_a = py::none())
        .def("getall", [](Attrs &a) { return a.data.attr("copy")(); })
        .def("__repr__", [](Attrs &a) { return "attrs(" + std::string(py::repr(a.data)) + ")"; });

    CheckedClass<CArrayIter>(m, "_carray_iterator")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &CArrayIter::next);

    CheckedClass<PyCArray, std::shared_ptr<PyCArray>>(m, "carray", "A compressed, chunked array, in memory or on disk.")
        .def(py::init(&new_carray), "array"_a = py::none(), "cparams"_a = py::none(), "dtype"_a = py::none(),
             "dflt"_a = py::none(), "expectedlen"_a = py::none(), "chunklen"_a = py::none(),
             "rootdir"_a = py::none(), "mode"_a = "a")
        .def("__len__", &PyCArray::len)
        .def_property_readonly("len", &PyCArray::len)
        .def_property_readonly("shape", [](const PyCArray &a) { return a.shape_of(a.len()); })
        .def_property_readonly("ndim", &PyCArray::ndim)
        .def_property_readonly("size", [](const PyCArray &a) {
            size_t n = a.len();
            for (int64_t d : a.core->trailing()) n *= size_t(d);
            return n;
        })
        .def_property_readonly("dtype", [](const PyCArray &a) { return a.dtype; })
        .def_property_readonly("itemsize", [](const PyCArray &a) { return a.core->dtype().itemsize; })
        .def_property_readonly("atomsize", [](const PyCArray &a) { return a.core->atomsize(); })
        .def_property_readonly("chunklen", [](const PyCArray &a) { return a.core->chunklen(); })
        .def_property_readonly("nchunks", [](const PyCArray &a) { return a.len() / a.core->chunklen(); })
        .def_property_readonly("expectedlen", [](const PyCArray &a) { return a.core->expectedlen(); })
        .def_property_readonly("nbytes", [](const PyCArray &a) { return a.len() * a.core->atomsize(); })
        .def_property_readonly("cbytes",
                               [](const PyCArray &a) {
                                   py::gil_scoped_release nogil;
                                   return a.core->cbytes();
                               })
        .def_property_readonly("cparams", [](const PyCArray &a) { return make_cparams(a.core->cparams()); })
        .def_property_readonly("rootdir", [](const PyCArray &a) -> py::object {
            if (a.core->rootdir().empty()) return py::none();
            return fs_text(a.core->rootdir());
        })
        .def_property_readonly("mode", [](const PyCArray &a) { return bcolz::mode_name(a.core->mode()); })
        .def_property_readonly("attrs", [](PyCArray &a) { return a.attrs(); })
        .def("__getitem__", [](const PyCArray &a, py::object key) { return carray_getitem(a, key); })
        .def("__array__",
             [](const PyCArray &a, py::object dtype, py::object) -> py::object {
                 // Reads the whole store into a new array, so the result does not share memory
                 // with the store.
                 py::array all = a.rows(0, a.len());
                 if (dtype.is_none()) return std::move(all);
                 return all.attr("astype")(dtype);
             },
             "dtype"_a = py::none(), "copy"_a = py::none())
        .def("astype",
             [](const PyCArray &a, py::object dtype) { return a.rows(0, a.len()).attr("astype")(dtype); },
             "dtype"_a)
        .def("__iter__",
             [](py::object self) {
                 // Takes the shared holder, so the iterator owns the C++ object as well as the
                 // Python one.
                 auto a = self.cast<std::shared_ptr<PyCArray>>();
                 CArrayIter it;
                 it.owner = self;
                 it.a = a;
                 it.end = a->len();
                 return it;
             })
        .def("searchsorted", &carray_searchsorted, "key"_a, "side"_a = "left", "column"_a = 0,
             "searchsorted(key, side='left', column=0) -> int\n\n"
             "This library's own extension: where `key` would be inserted in the ascending\n"
             "column `column` of a one- or two-dimensional store (a 1-D store has only\n"
             "column 0) to keep it in order. The answer equals numpy.searchsorted(a, key,\n"
             "side=side) on the whole column: 'left' gives the first position whose value\n"
             "is not below the key, 'right' the first whose value is above it. NaN and NaT\n"
             "sort last, as numpy sorts them.\n\n"
             "It reads the first and last keys of a few chunks (kept, for later opens of\n"
             "the store too: see bcolz.cache_info), guessing each next chunk from where the\n"
             "key lies between the keys known so far and never reading more chunks than a\n"
             "bisection would, then searches only the chunk that holds the answer, so a\n"
             "search never reads the whole store.\n"
             "Numeric and datetime64/timedelta64 columns; the key is an int, float, numpy\n"
             "scalar or datetime64 (dates and datetimes are taken as datetime64). On a\n"
             "table: t.cols[name].searchsorted(key).")
        .def("append",
             [](PyCArray &a, py::object data) {
                 // Tested before the data is converted, so a read-only store refuses at once, even
                 // for input that would fail to convert.
                 if (a.core->mode() == Mode::Read) quillon::raise(PyExc_OSError, "cannot modify data because mode is 'r'");
                 append_rows(*a.core, to_rows(data, a.dtype, &a.core->trailing()));
             },
             "array"_a)
        .def("flush",
             [](PyCArray &a) {
                 py::gil_scoped_release nogil;
                 a.core->flush();
             })
        .def_property_readonly(
            "cache_info",
            [](const PyCArray &a) {
                bcolz::CArray::CacheStats st;
                {
                    py::gil_scoped_release nogil;
                    // The numbers are copied out without the GIL, in case the store's lock is
                    // busy. The dict is built after this block, with the GIL held again.
                    st = a.core->cache_stats();
                }
                py::dict d;
                d["chunks"] = st.chunks;
                d["chunk_bytes"] = st.chunk_bytes;
                d["columns"] = st.columns;
                d["column_bytes"] = st.column_bytes;
                d["limit"] = st.limit;
                d["decompressions"] = st.decompressions;
                return d;
            },
            "This library's own extension: what the store keeps decompressed for later\n"
            "reads. 'chunks' and 'columns' count whole chunks and single columns of chunks\n"
            "kept, with their bytes; 'limit' bounds the two byte counts together (the\n"
            "newest chunk always stays); 'decompressions' counts whole chunks decompressed\n"
            "since the store was opened.")
        .def("free_cachemem",
             [](PyCArray &a) {
                 py::gil_scoped_release nogil;
                 a.core->drop_cache();
             },
             "Drops the decompressed chunks kept for later reads.")
        .def("__repr__", &repr_carray)
        .def("__str__", [](const PyCArray &a) { return py::str(a.rows(0, a.len())); });

    CheckedClass<Cols>(m, "cols", "The columns of a table, by name.")
        .def("__getitem__", [](const Cols &c, py::object name) { return c.t->cols[c.t->position(column_name(name))]; })
        .def("__contains__", [](const Cols &c, py::object name) {
            // A membership test answers False for a key that is not text, while indexing with one
            // raises a TypeError.
            if (!py::isinstance<py::str>(name)) return false;
            Py_ssize_t size = 0;
            const char *utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
            if (!utf8) {
                PyErr_Clear();  // text that cannot be encoded names no column
                return false;
            }
            std::string s(utf8, size_t(size));
            for (const auto &n : c.t->names)
                if (n == s) return true;
            return false;
        })
        .def("__iter__", [](const Cols &c) {
            py::list l;
            for (const auto &n : c.t->names) l.append(n);
            return py::iter(l);
        })
        .def("__len__", [](const Cols &c) { return c.t->names.size(); })
        .def_property_readonly("names", [](const Cols &c) {
            py::list l;
            for (const auto &n : c.t->names) l.append(n);
            return l;
        })
        .def("__repr__", [](const Cols &c) {
            std::string s = "cols(";
            for (size_t k = 0; k < c.t->names.size(); ++k) s += (k ? ", " : "") + c.t->names[k];
            return s + ")";
        });

    CheckedClass<CTableIter>(m, "_ctable_iterator")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &CTableIter::next);

    CheckedClass<PyCTable, std::shared_ptr<PyCTable>>(m, "ctable", "A table of named compressed columns.")
        .def(py::init(&new_ctable), "columns"_a = py::none(), "names"_a = py::none(), "rootdir"_a = py::none(),
             "mode"_a = "a", "cparams"_a = py::none(), "dtype"_a = py::none(), "expectedlen"_a = py::none(),
             "chunklen"_a = py::none())
        .def("__len__", &PyCTable::len)
        .def_property_readonly("len", &PyCTable::len)
        .def_property_readonly("shape", [](const PyCTable &t) { return py::make_tuple(t.len()); })
        .def_property_readonly("ndim", [](const PyCTable &) { return 1; })
        .def_property_readonly("dtype", [](const PyCTable &t) { return t.dtype; })
        .def_property_readonly("names", [](const PyCTable &t) {
            py::list l;
            for (const auto &n : t.names) l.append(n);
            return l;
        })
        .def_property_readonly("cols", [](std::shared_ptr<PyCTable> t) { return Cols{t}; })
        .def_property_readonly("rootdir", [](const PyCTable &t) -> py::object {
            if (t.rootdir.empty()) return py::none();
            return fs_text(t.rootdir);
        })
        .def_property_readonly("mode", [](const PyCTable &t) { return bcolz::mode_name(t.mode); })
        .def_property_readonly("attrs", [](PyCTable &t) { return t.attrs(); })
        .def_property_readonly("cparams", [](const PyCTable &t) {
            // The first column's settings stand for the table, since new_ctable gives the same
            // cparams to all of them. A table without columns shows the defaults.
            return make_cparams(t.cols.empty() ? bcolz::CParams() : t.cols[0]->core->cparams());
        })
        .def_property_readonly("nbytes", [](const PyCTable &t) {
            size_t n = 0;
            // Counts each column at its own length, so after an unfinished append the sum can
            // exceed the table's rows times the record size.
            for (const auto &c : t.cols) n += c->len() * c->core->atomsize();
            return n;
        })
        .def_property_readonly("cbytes", [](const PyCTable &t) {
            size_t n = 0;
            // The loop calls the stores directly. c->len() would not do here, because it releases
            // the GIL itself and so needs it held.
            py::gil_scoped_release nogil;
            for (const auto &c : t.cols) n += c->core->cbytes();
            return n;
        })
        .def("__getitem__",
             [](const PyCTable &t, py::object key) -> py::object {
                 if (py::isinstance<py::str>(key)) return py::cast(t.cols[t.position(column_name(key))]);
                 if (is_int_key(key)) {
                     size_t row = normalize(key, t.len());
                     // A slice of one row, which takes the direct path in records() when the
                     // record type is packed. The index was made non-negative above, so row + 1 is
                     // a valid end.
                     py::array one = t.records(py::slice(py::int_(row), py::int_(row + 1), py::int_(1)));
                     return one[py::int_(0)];
                 }
                 if (py::isinstance<py::slice>(key) || py::isinstance<py::list>(key) || py::isinstance<py::array>(key))
                     return t.records(key);
                 quillon::raise(PyExc_IndexError, "only integers, slices, column names, lists and arrays are valid indices");
             })
        .def("__iter__",
             [](std::shared_ptr<PyCTable> t) {
                 CTableIter it;
                 it.t = t;
                 // Fixed before the column iterators are made. An append in between can make those
                 // longer but not shorter, so they do not run out first.
                 it.end = t->len();
                 for (auto &c : t->cols) it.iters.push_back(py::iter(py::cast(c)));
                 return it;
             })
        .def("free_cachemem",
             [](PyCTable &t) {
                 py::gil_scoped_release nogil;
                 for (auto &c : t.cols) c->core->drop_cache();
             },
             "Drops the decompressed chunks its columns keep for later reads.")
        .def("append", &ctable_append, "rows"_a)
        .def("flush", &ctable_flush)
        .def("__repr__", [](const PyCTable &t) {
            std::string s = "ctable((" + std::to_string(t.len()) + ",), " + std::string(py::str(t.dtype)) + ")";
            if (!t.rootdir.empty()) s += "\nrootdir := '" + t.rootdir + "'";
            return fs_text(s + "\nmode    := '" + bcolz::mode_name(t.mode) + "'");
        });

    m.def(
        "cache_info",
        []() {
            auto st = bcolz::OpenCache::get().info();
            py::dict d;
            d["stores"] = st.stores;
            d["pieces"] = st.pieces;
            d["bytes"] = st.bytes;
            d["limit"] = st.limit;
            d["hits"] = st.hits;
            d["misses"] = st.misses;
            return d;
        },
        "This library's own extension: what the process keeps of the stores it opened\n"
        "for reading, so that opening one again reads no meta file and no chunk that\n"
        "has not changed. 'stores' entries (meta, chunk stamps and first and last\n"
        "keys) and 'pieces' of decompressed data (chunks, key columns, leftovers) take\n"
        "'bytes' together, bookkeeping included (what drop_cache frees), never more\n"
        "than 'limit' (least recently used out); 'hits'\n"
        "and 'misses' count opens served from it and opens that read their meta.");
    m.def(
        "drop_cache",
        [](py::object limit) {
            // `n` is 0 both for None and for a limit of 0. The two are told apart below, where
            // None passes a null pointer and 0 a pointer to n.
            size_t n = limit.is_none() ? 0 : size_arg(limit, "limit");
            py::gil_scoped_release nogil;
            bcolz::OpenCache::get().clear(limit.is_none() ? nullptr : &n);
        },
        "limit"_a = py::none(),
        "This library's own extension: drops what the process keeps of the stores it\n"
        "opened (see cache_info). With `limit`, keeps at most that many bytes from now\n"
        "on; 0 keeps nothing, and every open reads its store afresh.");

    m.def(
        "open",
        [](py::object rootdir, py::object mode_arg_) -> py::object {
            // Both arguments are checked before the file system is asked, so a wrong mode is
            // reported even when the path does not exist.
            Mode mode = mode_arg(mode_arg_);
            std::string path = fspath(rootdir);
            // A missing path is reported by the column opener.
            if (bcolz::path_exists(path + "/__rootdirs__")) return py::cast(open_ctable(path, mode));
            // What marks a table is its __rootdirs__ file. A path without one is opened as a
            // single carray.
            return py::cast(open_carray(path, mode));
        },
        "rootdir"_a, "mode"_a = "a",
        "Opens the carray or ctable stored at rootdir; mode is 'r', 'a' or 'w' (empties it).");
}
