// The pickle machine; the rules are in answer_rules.cpp. See answer_reader.hpp.
//
// Cost: every opcode does constant work apart from the rules, which are
// linear in the weight of what they are given, and that is bounded: at most
// kWorkPerByte units per byte of stream per read, whatever the memo shares
// (see answer_parts.hpp). Nesting: every value records how deep it nests
// (each container and each call's arguments a level), refused past
// kMaxDepth, and a container is closed to additions once another value
// holds it, so nothing made here is deeper than that for the recursive walks
// of the interpreter, numpy and pandas.
// Memory: a 32-byte slot per stack item and memo entry, each of which needs a
// byte of stream, and the interpreter objects one opcode makes (an empty set,
// 216 bytes, is the largest): about 300 bytes per byte of stream at worst, as
// for the interpreter's own reader, plus the rebuilt data. Shared references
// (memo) are built once and handed on, never copied or expanded. Keys hashed
// by a dict or set are bounded (tuples of at most kMaxKeyNodes nodes,
// integers below 2**61), numbers written as text at most 4,300 digits, and
// the only codec is latin-1.
#include "common/answer_parts.hpp"

namespace quillon {
namespace answer_reader {
namespace {

using namespace parts;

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
        refuse(global_name(g) + " refused: " + head(reason_of(e), 300));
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
    // Makes each item with take(item, i) and gives the container's depth and
    // weight; an item's weight is read once it is made (making it can raise it).
    template <class Take>
    std::pair<int, std::uint64_t> take_items(std::vector<Val> &items, Take take) {
        int d = 0;
        std::uint64_t w = 1;
        for (std::size_t i = 0; i < items.size(); ++i) {
            d = std::max(d, depth_of(items[i]));
            take(items[i], i);
            w = plus(w, weight_of(items[i]));
        }
        return {deeper(d), w};
    }
    Val tuple_of_items(std::vector<Val> &items) {
        Val out;
        py::tuple t(items.size());
        std::tie(out.depth, out.weight) = take_items(items, [&](Val &v, std::size_t i) {
            PyTuple_SET_ITEM(t.ptr(), i, argument(v, out).release().ptr());
        });
        out.obj = std::move(t);
        return out;
    }
    void append_items(std::vector<Val> &items) {
        Val &t = top();
        if (t.g >= 0 || t.marked || t.pend || !is_list(t.obj)) refuse("append to " + what(t));
        Box &box = open_box(t, "append to");
        for (Val &v : items) {
            py::object o = value(v);
            grow(box, depth_of(v), weight_of(v));
            if (PyList_Append(t.obj.ptr(), o.ptr()) < 0) throw py::error_already_set();
        }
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
        if (admit_.instrument_class && module == admit_.instrument_class.attr("__module__").cast<std::string>()) {
            if (name == admit_.instrument_class.attr("__qualname__").cast<std::string>()) {
                Val v;
                v.g = static_cast<int>(globals().size()) - 1;
                stack_.push_back(std::move(v));
                return;
            }
            // The model's enumerations (an instrument's enum_type), by value.
            py::object mod = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str(module).ptr()));
            if (PyErr_Occurred()) throw py::error_already_set();
            py::object cls = mod ? py::getattr(mod, name.c_str(), py::none()) : py::object(py::none());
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
        auto [depth, w] = take_items(items, [&](Val &v, std::size_t i) {
            PyList_SET_ITEM(l.ptr(), i, value(v).release().ptr());
        });
        push(std::move(l), depth, w);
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
        auto [depth, w] = take_items(items, [&](Val &v, std::size_t) {
            py::object o = value(v);
            check_inserted_key(o);
            l.append(o);
        });
        push(guarded("frozenset", [&] { return checked(PyFrozenSet_New(l.ptr())); }), depth, w);
        break;
    }
    case 'a': {
        std::vector<Val> items;
        items.push_back(pop());
        append_items(items);
        break;
    }
    case 'e': {
        std::vector<Val> items = pop_mark();
        append_items(items);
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
    if (takes_state(k, newobj)) {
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
