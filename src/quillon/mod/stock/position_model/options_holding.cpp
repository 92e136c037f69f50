// OptionsHolding: the engine's record of one option contract, both sides at
// once. The lot lists stay plain Python lists (the state mapping hands them
// out); walking and rewriting them, and every figure, is done here.
#include "common/pyhelp.hpp"

#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace {

// ============================================================ Python numbers
// Holding figures must give Python's results (integer 0 for empty sums, int
// and float mixing, left-to-right products). Exact ints and floats are kept
// native; anything else (bool, numpy scalars, Decimal, big ints) goes through
// Python's own operators.

[[noreturn]] void throw_py() { throw py::error_already_set(); }

py::object steal(PyObject *p) {
    if (!p) throw_py();
    return py::reinterpret_steal<py::object>(p);
}

class Num {
public:
    enum Kind : unsigned char { Int, Float, Obj };

    Num() = default;
    static Num of_int(long long v) {
        Num n;
        n.kind_ = Int;
        n.i_ = v;
        return n;
    }
    static Num of_float(double v) {
        Num n;
        n.kind_ = Float;
        n.f_ = v;
        return n;
    }
    static Num of(py::handle h) {
        PyObject *p = h.ptr();
        if (PyFloat_CheckExact(p)) return of_float(PyFloat_AS_DOUBLE(p));
        if (PyLong_CheckExact(p)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
            if (!overflow && !(v == -1 && PyErr_Occurred())) return of_int(v);
            PyErr_Clear();
        }
        Num n;
        n.kind_ = Obj;
        n.o_ = py::reinterpret_borrow<py::object>(h);
        return n;
    }

    Kind kind() const { return kind_; }
    long long i() const { return i_; }
    double f() const { return f_; }

    py::object obj() const {
        switch (kind_) {
            case Int: return steal(PyLong_FromLongLong(i_));
            case Float: return steal(PyFloat_FromDouble(f_));
            default: return o_;
        }
    }

    bool native() const { return kind_ != Obj; }
    double as_double() const { return kind_ == Int ? static_cast<double>(i_) : f_; }

private:
    Kind kind_ = Int;
    long long i_ = 0;
    double f_ = 0.0;
    py::object o_;
};

enum class Op { Add, Sub, Mul, Div };

Num generic(Op op, const Num &a, const Num &b) {
    py::object x = a.obj(), y = b.obj();
    PyObject *r = nullptr;
    switch (op) {
        case Op::Add: r = PyNumber_Add(x.ptr(), y.ptr()); break;
        case Op::Sub: r = PyNumber_Subtract(x.ptr(), y.ptr()); break;
        case Op::Mul: r = PyNumber_Multiply(x.ptr(), y.ptr()); break;
        case Op::Div: r = PyNumber_TrueDivide(x.ptr(), y.ptr()); break;
    }
    py::object res = steal(r);
    return Num::of(res);
}

constexpr long long kExactInt = 1LL << 53;  // ints below this convert to double exactly
bool exact_in_double(long long v) { return v > -kExactInt && v < kExactInt; }

// Python's a <op> b.
Num arith(Op op, const Num &a, const Num &b) {
    if (!a.native() || !b.native()) return generic(op, a, b);
    if (a.kind() == Num::Int && b.kind() == Num::Int) {
        long long r = 0;
        switch (op) {
            case Op::Add:
                if (!__builtin_add_overflow(a.i(), b.i(), &r)) return Num::of_int(r);
                break;
            case Op::Sub:
                if (!__builtin_sub_overflow(a.i(), b.i(), &r)) return Num::of_int(r);
                break;
            case Op::Mul:
                if (!__builtin_mul_overflow(a.i(), b.i(), &r)) return Num::of_int(r);
                break;
            case Op::Div:
                // Python divides small ints as doubles; the rest it rounds itself.
                if (b.i() != 0 && exact_in_double(a.i()) && exact_in_double(b.i()))
                    return Num::of_float(static_cast<double>(a.i()) / static_cast<double>(b.i()));
                break;
        }
        return generic(op, a, b);
    }
    double x = a.as_double(), y = b.as_double();
    switch (op) {
        case Op::Add: return Num::of_float(x + y);
        case Op::Sub: return Num::of_float(x - y);
        case Op::Mul: return Num::of_float(x * y);
        case Op::Div:
            if (y == 0.0) return generic(op, a, b);  // Python's ZeroDivisionError
            return Num::of_float(x / y);
    }
    return generic(op, a, b);
}

Num operator+(const Num &a, const Num &b) { return arith(Op::Add, a, b); }
Num operator-(const Num &a, const Num &b) { return arith(Op::Sub, a, b); }
Num operator*(const Num &a, const Num &b) { return arith(Op::Mul, a, b); }
Num operator/(const Num &a, const Num &b) { return arith(Op::Div, a, b); }

// Python's a <cmp> b as a C++ bool.
bool compare(const Num &a, const Num &b, int op) {
    if (a.kind() == Num::Int && b.kind() == Num::Int) {
        switch (op) {
            case Py_EQ: return a.i() == b.i();
            case Py_GT: return a.i() > b.i();
            case Py_GE: return a.i() >= b.i();
        }
    }
    bool mixed_exact = a.native() && b.native() && (a.kind() != Num::Int || exact_in_double(a.i())) &&
                       (b.kind() != Num::Int || exact_in_double(b.i()));
    if (mixed_exact) {
        double x = a.as_double(), y = b.as_double();
        switch (op) {
            case Py_EQ: return x == y;
            case Py_GT: return x > y;
            case Py_GE: return x >= y;
        }
    }
    py::object r = steal(PyObject_RichCompare(a.obj().ptr(), b.obj().ptr(), op));
    return quillon::truthy(r);
}

const Num kZero = Num::of_int(0);

bool is_zero(const Num &a) { return compare(a, kZero, Py_EQ); }

// A ratio whose base is 0 has no meaningful value: NaN rather than an error.
Num ratio(const Num &a, const Num &b) {
    if (is_zero(b)) return Num::of_float(quillon::nan());
    return a / b;
}

// ============================================================ lot lists
// A lot is a (price, quantity) pair; a side keeps carried lots and today's
// lots, newest first, and closes consume the oldest first. These steps work on
// any Python list of lots with Python's unpacking and iteration errors; they
// follow the names of the futures holding's lot helpers so that both can share
// them.
namespace lots {

struct Lot {
    py::object price;
    py::object quantity;
};

// What one step took from a lot.
struct Taken {
    py::object price;
    Num consumed;
};

[[noreturn]] void unpack_count_error(Py_ssize_t got) {
    if (got > 2) quillon::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    quillon::raise(PyExc_ValueError,
                   "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
}

// `price, quantity = item`
Lot unpack(py::handle item) {
    PyObject *p = item.ptr();
    if (PyTuple_CheckExact(p) || PyList_CheckExact(p)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
        if (n != 2) unpack_count_error(n);
        PyObject **items = PySequence_Fast_ITEMS(p);
        return {py::reinterpret_borrow<py::object>(items[0]),
                py::reinterpret_borrow<py::object>(items[1])};
    }
    PyObject *it = PyObject_GetIter(p);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(p)->tp_iter &&
            !PySequence_Check(p)) {
            PyErr_Clear();
            quillon::raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") +
                                                Py_TYPE(p)->tp_name + " object");
        }
        throw_py();
    }
    py::object iter = steal(it);
    py::object parts[2];
    for (Py_ssize_t k = 0; k < 2; ++k) {
        PyObject *v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw_py();
            unpack_count_error(k);
        }
        parts[k] = steal(v);
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        unpack_count_error(3);
    }
    if (PyErr_Occurred()) throw_py();
    return {parts[0], parts[1]};
}

py::object make_lot(py::handle price, py::handle quantity) { return py::make_tuple(price, quantity); }

// [(price, quantity)]: the single carried lot of a side after a roll.
py::list single(py::handle price, py::handle quantity) {
    py::list out;
    out.append(make_lot(price, quantity));
    return out;
}

bool is_empty(py::handle lots) {
    if (PyList_CheckExact(lots.ptr())) return PyList_GET_SIZE(lots.ptr()) == 0;
    return !quillon::truthy(lots);
}

py::object last(py::handle lots) {
    PyObject *p = lots.ptr();
    if (PyList_CheckExact(p) && PyList_GET_SIZE(p) > 0)
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, PyList_GET_SIZE(p) - 1));
    return steal(PySequence_GetItem(p, -1));
}

void drop_last(py::handle lots) {
    PyObject *p = lots.ptr();
    if (PyList_CheckExact(p)) {
        if (PyList_SetSlice(p, PyList_GET_SIZE(p) - 1, PY_SSIZE_T_MAX, nullptr) < 0) throw_py();
        return;
    }
    steal(PyObject_CallMethod(p, "pop", nullptr));
}

void append(py::handle lots, py::handle lot) {
    if (PyList_CheckExact(lots.ptr())) {
        if (PyList_Append(lots.ptr(), lot.ptr()) < 0) throw_py();
        return;
    }
    steal(PyObject_CallMethod(lots.ptr(), "append", "O", lot.ptr()));
}

// Newest first: an entry (a lot, or a history entry) goes in front.
void push_front(py::handle entries, py::handle entry) {
    if (PyList_CheckExact(entries.ptr())) {
        if (PyList_Insert(entries.ptr(), 0, entry.ptr()) < 0) throw_py();
        return;
    }
    steal(PyObject_CallMethod(entries.ptr(), "insert", "nO", Py_ssize_t(0), entry.ptr()));
}

void push_newest(py::handle lots, py::handle price, py::handle quantity) {
    push_front(lots, make_lot(price, quantity));
}

// A new list: the lots of `first` followed by those of `second`.
py::list chain(py::handle first, py::handle second) {
    py::list out = py::reinterpret_steal<py::list>(steal(PySequence_List(first.ptr())).release());
    py::object rest = steal(PySequence_List(second.ptr()));
    if (PyList_SetSlice(out.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, rest.ptr()) < 0) throw_py();
    return out;
}

// Calls f(lot) for each lot in stored order, re-reading the size as a list
// iterator does.
template <class F>
void each(py::handle lots, F &&f) {
    py::object seq = PyList_CheckExact(lots.ptr()) ? py::reinterpret_borrow<py::object>(lots)
                                                   : steal(PySequence_List(lots.ptr()));
    PyObject *p = seq.ptr();
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(p); ++k) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, k));
        f(unpack(item));
    }
}

// sum(quantity for price, quantity in lots), from the integer 0.
Num quantity_sum(py::handle lots) {
    Num total = kZero;
    each(lots, [&](const Lot &lot) { total = total + Num::of(lot.quantity); });
    return total;
}

// start + price x quantity x multiplier for each lot; the multiplier is asked
// for only when there is a lot.
template <class M>
Num value_sum(py::handle lots, M &&multiplier, Num start = kZero) {
    each(lots, [&](const Lot &lot) {
        start = start + Num::of(lot.price) * Num::of(lot.quantity) * multiplier();
    });
    return start;
}

// One step on today's list: take what `left` still needs from its oldest
// (last) lot; a remainder goes back at the end, where it stays the oldest.
// The lot is unpacked before it is removed, so a malformed lot stays put.
Taken take_oldest(py::handle today, Num &left) {
    Lot lot = unpack(last(today));
    drop_last(today);
    Num quantity = Num::of(lot.quantity);
    if (compare(quantity, left, Py_GT)) {
        append(today, make_lot(lot.price, (quantity - left).obj()));
        Taken taken{lot.price, left};
        left = left - left;
        return taken;
    }
    left = left - quantity;
    return {lot.price, quantity};
}

// One step on the carried list: take from its last lot. When that lot is only
// partly used, `replacement` gets a new list of the other carried lots and the
// remainder of this one.
Taken take_carried(py::handle old, Num &left, py::object &replacement) {
    Lot lot = unpack(last(old));
    drop_last(old);
    Num quantity = Num::of(lot.quantity);
    Num consumed = quantity;
    if (compare(quantity, left, Py_GT)) {
        consumed = left;
        py::list rest = chain(old, py::list());
        rest.append(make_lot(lot.price, (quantity - left).obj()));
        replacement = rest;
    }
    left = left - consumed;
    return {lot.price, consumed};
}

}  // namespace lots

// ============================================================ the holding

PyObject *intern(const char *s) {
    PyObject *p = PyUnicode_InternFromString(s);
    if (!p) throw_py();
    return p;  // kept for the life of the process
}

struct Names {
    PyObject *order_book_id_, *last_price_, *settle_price_, *is_settled_, *is_pre_before_trading_,
        *is_before_trading_;
    PyObject *get_instance, *get_instrument, *contract_multiplier, *option_type, *strike_price,
        *expiry_date, *data_source, *price_board, *broker, *feed_gateway, *calendar_dt,
        *trading_dt, *get_settle_price, *get_pre_trade_date, *get_pre_settle_price,
        *get_open_price, *get_open_orders, *side, *offset_flag, *unfilled_quantity, *last_quantity,
        *last_price, *commission, *transaction_cost, *position_effect, *date;
    // names looked up on the module at call time
    PyObject *Environment, *SIDE, *POSITION_EFFECT, *BUY, *SELL, *OPEN, *CLOSE, *CLOSE_TODAY,
        *DEFAULT_ACCOUNT_TYPE, *OPTION;
};
Names N;

// The fields of one side of the holding.
struct Side {
    bool buy;
    PyObject *old_list, *today_list, *history, *avg_open, *cost, *realized, *realized_before,
        *avg_before, *old_pnl;
};
Side BUY, SELL;

void intern_names() {
    N = Names{intern("_order_book_id"), intern("_last_price"), intern("_settle_price"),
              intern("_is_settled"), intern("_is_pre_before_trading"), intern("_is_before_trading"),
              intern("get_instance"), intern("get_instrument"), intern("contract_multiplier"),
              intern("option_type"), intern("strike_price"), intern("expiry_date"),
              intern("data_source"), intern("price_board"), intern("broker"), intern("feed_gateway"),
              intern("calendar_dt"), intern("trading_dt"), intern("get_settle_price"),
              intern("get_pre_trade_date"), intern("get_pre_settle_price"), intern("get_open_price"),
              intern("get_open_orders"), intern("side"), intern("offset_flag"),
              intern("unfilled_quantity"), intern("last_quantity"), intern("last_price"),
              intern("commission"), intern("transaction_cost"), intern("position_effect"),
              intern("date"), intern("Environment"), intern("SIDE"), intern("POSITION_EFFECT"),
              intern("BUY"), intern("SELL"), intern("OPEN"), intern("CLOSE"), intern("CLOSE_TODAY"),
              intern("DEFAULT_ACCOUNT_TYPE"), intern("OPTION")};
    auto side = [](const char *s, bool buy) {
        std::string p = std::string("_") + s;
        return Side{buy,
                    intern((p + "_old_holding_list").c_str()),
                    intern((p + "_today_holding_list").c_str()),
                    intern(("_history_" + std::string(s) + "_holding_list").c_str()),
                    intern((p + "_avg_open_price").c_str()),
                    intern((p + "_transaction_cost").c_str()),
                    intern((p + "_realized_pnl").c_str()),
                    intern((p + "_realized_pnl_before_settle").c_str()),
                    intern((p + "_avg_holding_price_before_settle").c_str()),
                    intern(("_old_" + std::string(s) + "_pnl").c_str())};
    };
    BUY = side("buy", true);
    SELL = side("sell", false);
}

quillon::ModuleScope scope;
PyObject *module_ptr = nullptr;  // the module itself, kept for the process
PyObject *base_init = nullptr;  // BasePosition.__init__, kept for the process

py::object getattr(py::handle o, PyObject *name) { return steal(PyObject_GetAttr(o.ptr(), name)); }

// A name of the module's namespace, read at call time so hosts can replace it.
py::object outside(PyObject *name) { return getattr(module_ptr, name); }
py::object outside(PyObject *name, PyObject *member) { return getattr(outside(name), member); }

void setattr(py::handle o, PyObject *name, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), name, v.ptr()) < 0) throw_py();
}

template <class... A>
py::object call_method(py::handle o, PyObject *name, A... args) {
    return steal(PyObject_CallMethodObjArgs(o.ptr(), name, py::handle(args).ptr()..., nullptr));
}

// `a == b` as a container test makes it: identity first, then __eq__.
bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_py();
    return r == 1;
}

// Enumeration members are singletons, so whether two of them are equal never
// changes: the engine's members are compared with ours (by name, in Python)
// once per pair and the answer kept. Anything else is compared every time.
bool member_equals(py::handle a, py::handle b) {
    if (a.ptr() == b.ptr()) return true;
    static PyObject *enum_type = nullptr;
    if (!enum_type) enum_type = quillon::import_attr("enum", "Enum").release().ptr();
    if (PyObject_IsInstance(a.ptr(), enum_type) != 1 || PyObject_IsInstance(b.ptr(), enum_type) != 1) {
        PyErr_Clear();
        return equals(a, b);
    }
    struct Known {
        PyObject *a, *b;  // strong references: an address is never reused
        bool equal;
    };
    static std::vector<Known> known;
    for (const Known &k : known)
        if (k.a == a.ptr() && k.b == b.ptr()) return k.equal;
    bool equal = equals(a, b);
    if (known.size() < 256) known.push_back({a.inc_ref().ptr(), b.inc_ref().ptr(), equal});
    return equal;
}

// One call into the holding. Engine services are fetched at most once per
// call (the environment is a singleton), never kept between calls; the lot
// fields are read afresh every time since fills rewrite them.
class Ctx {
public:
    explicit Ctx(py::handle self) : self_(self) {}

    py::handle self() const { return self_; }
    // Fields live in the instance dict; read it directly, and fall back to
    // attribute look-up for anything not there (class attributes, errors).
    py::object get(PyObject *name) {
        if (!dict_) {
            PyObject *d = PyObject_GenericGetDict(self_.ptr(), nullptr);
            if (!d) {
                PyErr_Clear();
                return getattr(self_, name);
            }
            dict_ = steal(d);
        }
        PyObject *v = PyDict_GetItemWithError(dict_.ptr(), name);
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw_py();
        return getattr(self_, name);
    }
    Num num(PyObject *name) { return Num::of(get(name)); }
    void set(PyObject *name, py::handle v) const { setattr(self_, name, v); }
    void set(PyObject *name, const Num &v) const { setattr(self_, name, v.obj()); }
    bool flag(PyObject *name) {
        py::object v = get(name);
        if (v.ptr() == Py_True) return true;
        if (v.ptr() == Py_False) return false;
        return quillon::truthy(v);
    }
    bool settled() { return flag(N.is_settled_); }
    py::object order_book_id() { return get(N.order_book_id_); }

    const py::object &env() {
        if (!env_) env_ = call_method(outside(N.Environment), N.get_instance);
        return env_;
    }
    const py::object &instrument() {
        if (!instrument_) instrument_ = call_method(env(), N.get_instrument, order_book_id());
        return instrument_;
    }
    const Num &multiplier() {
        if (!have_multiplier_) {
            multiplier_ = Num::of(getattr(instrument(), N.contract_multiplier));
            have_multiplier_ = true;
        }
        return multiplier_;
    }
    auto multiplier_fn() {
        return [this]() -> const Num & { return multiplier(); };
    }
    const py::object &last_price() {
        if (!last_price_) last_price_ = price_rule();
        return last_price_;
    }
    Num last() { return Num::of(last_price()); }
    const py::object &prev_settle_price() {
        if (!prev_settle_) {
            const py::object &e = env();
            prev_settle_ = call_method(getattr(e, N.data_source), N.get_pre_settle_price,
                                       instrument(), getattr(e, N.calendar_dt));
        }
        return prev_settle_;
    }

private:
    py::object settle_of(py::handle day) {
        return call_method(getattr(env(), N.data_source), N.get_settle_price, instrument(), day);
    }
    py::object prev_trade_date() {
        return call_method(getattr(env(), N.data_source), N.get_pre_trade_date,
                           getattr(env(), N.calendar_dt));
    }
    // The last price follows the trading phase; prices asked of the engine
    // are returned, not stored.
    py::object price_rule() {
        instrument();
        if (flag(N.is_settled_)) {
            py::object sp = get(N.settle_price_);
            if (!quillon::is_nan(sp)) return sp;
            return settle_of(getattr(env(), N.calendar_dt));
        }
        if (flag(N.is_pre_before_trading_)) {
            py::object prev = prev_trade_date();
            py::object lp = get(N.last_price_);
            if (!quillon::is_nan(lp)) return lp;
            return settle_of(prev);
        }
        if (flag(N.is_before_trading_)) {
            py::object prev = prev_trade_date();
            py::object sp = get(N.settle_price_);
            if (!quillon::is_nan(sp)) return sp;
            return settle_of(prev);
        }
        py::object lp = get(N.last_price_);
        if (!quillon::is_nan(lp)) return lp;
        return call_method(getattr(env(), N.price_board), N.get_open_price, order_book_id());
    }

    py::handle self_;
    py::object dict_;
    py::object env_, instrument_, last_price_, prev_settle_;
    Num multiplier_;
    bool have_multiplier_ = false;
};

// ------------------------------------------------------------ side figures

Num old_quantity(Ctx &c, const Side &s) { return lots::quantity_sum(c.get(s.old_list)); }
Num today_quantity(Ctx &c, const Side &s) { return lots::quantity_sum(c.get(s.today_list)); }
Num quantity(Ctx &c, const Side &s) { return old_quantity(c, s) + today_quantity(c, s); }

Num holding_cost(Ctx &c, const Side &s) {
    Num cost = lots::value_sum(c.get(s.old_list), c.multiplier_fn());
    return lots::value_sum(c.get(s.today_list), c.multiplier_fn(), cost);
}

Num avg_holding_price(Ctx &c, const Side &s) {
    Num q = quantity(c, s);
    if (is_zero(q)) return kZero;
    Num cost = holding_cost(c, s);
    return ratio(ratio(cost, c.multiplier()), q);
}

py::object realized_pnl(Ctx &c, const Side &s) {
    return c.get(c.settled() ? s.realized_before : s.realized);
}

Num avg_holding_price_before_settle(Ctx &c, const Side &s) {
    if (c.settled()) return c.num(s.avg_before);
    return avg_holding_price(c, s);
}

Num holding_pnl(Ctx &c, const Side &s) {
    Num last = c.last();
    Num avg = avg_holding_price_before_settle(c, s);
    Num diff = s.buy ? last - avg : avg - last;
    return diff * quantity(c, s) * c.multiplier();
}

Num daily_pnl(Ctx &c, const Side &s) { return holding_pnl(c, s) + Num::of(realized_pnl(c, s)); }

Num side_pnl(Ctx &c, const Side &s) {
    Num old = c.num(s.old_pnl);
    if (c.settled()) return old;
    return old + daily_pnl(c, s);
}

Num side_market_value(Ctx &c, const Side &s) { return quantity(c, s) * c.last() * c.multiplier(); }

// Pending orders of `wanted` side that close the opposite side's lots.
Num close_order_quantity(Ctx &c, const Side &wanted) {
    py::object orders = call_method(getattr(c.env(), N.broker), N.get_open_orders, c.order_book_id());
    py::object side = outside(N.SIDE, wanted.buy ? N.BUY : N.SELL);
    py::object effects = outside(N.POSITION_EFFECT);
    py::object close = getattr(effects, N.CLOSE), close_today = getattr(effects, N.CLOSE_TODAY);
    Num total = kZero;
    for (py::handle order : orders) {
        if (!member_equals(getattr(order, N.side), side)) continue;
        py::object effect = getattr(order, N.offset_flag);
        if (!member_equals(effect, close) && !member_equals(effect, close_today)) continue;
        total = total + Num::of(getattr(order, N.unfilled_quantity));
    }
    return total;
}

Num closable_quantity(Ctx &c, const Side &s) {
    return quantity(c, s) - close_order_quantity(c, s.buy ? SELL : BUY);
}

// ------------------------------------------------------------ totals

Num margin(Ctx &c) { return holding_cost(c, BUY) + holding_cost(c, SELL); }
Num pnl(Ctx &c) { return side_pnl(c, BUY) + side_pnl(c, SELL); }
Num transaction_cost(Ctx &c) { return c.num(BUY.cost) + c.num(SELL.cost); }

Num market_value(Ctx &c) {
    return (quantity(c, BUY) - quantity(c, SELL)) * c.last() * c.multiplier();
}

Num realtime_daily_pnl(Ctx &c) {
    Num last = c.last();
    Num buy = (last - avg_holding_price(c, BUY)) * quantity(c, BUY) * c.multiplier();
    Num sell = (avg_holding_price(c, SELL) - last) * quantity(c, SELL) * c.multiplier();
    return buy + sell + c.num(BUY.realized) + c.num(SELL.realized);
}

Num markup(Ctx &c) {
    Num prev = Num::of(c.prev_settle_price());
    return ratio(c.last() - prev, prev);
}

// ------------------------------------------------------------ fills

Num margin_of(Ctx &c, const Num &quantity, const Num &price) {
    return quantity * c.multiplier() * price;
}

bool is_buy(py::handle side) { return member_equals(side, outside(N.SIDE, N.BUY)); }

// A buy closes short lots: it gains when bought back below the lot's price.
Num realized_piece(Ctx &c, const Num &cost_price, const Num &trade_price, bool buy,
                   const Num &consumed) {
    Num diff = buy ? cost_price - trade_price : trade_price - cost_price;
    return diff * consumed * c.multiplier();
}

// Consumes the lots a closing fill closes: the last old lot once, then today's
// lots oldest first. What is left when the lots run out is dropped.
Num close_holding(Ctx &c, py::handle trade) {
    Num left = Num::of(getattr(trade, N.last_quantity));
    bool buy = is_buy(getattr(trade, N.side));
    Num trade_price = Num::of(getattr(trade, N.last_price));
    const Side &closed = buy ? SELL : BUY;
    Num realized = kZero;
    auto book = [&](const lots::Taken &taken) {
        realized = realized + realized_piece(c, Num::of(taken.price), trade_price, buy, taken.consumed);
    };
    py::object old = c.get(closed.old_list);
    if (!lots::is_empty(old)) {
        py::object replacement;
        book(lots::take_carried(old, left, replacement));
        if (replacement) c.set(closed.old_list, replacement);
    }
    py::object today = c.get(closed.today_list);
    while (compare(left, kZero, Py_GT) && !lots::is_empty(today)) book(lots::take_oldest(today, left));
    return realized;
}

Num apply_trade(Ctx &c, py::handle trade) {
    const py::object &env = c.env();
    py::object q = getattr(trade, N.last_quantity);
    Num per_contract = Num::of(getattr(trade, N.commission)) / Num::of(q);
    bool buy = is_buy(getattr(trade, N.side));
    bool opens = member_equals(getattr(trade, N.position_effect), outside(N.POSITION_EFFECT, N.OPEN));
    if (opens) {
        const Side &s = buy ? BUY : SELL;
        py::object price = getattr(trade, N.last_price);
        Num held = quantity(c, s);
        Num qn = Num::of(q), pn = Num::of(price);
        c.set(s.avg_open, ratio(c.num(s.avg_open) * held + qn * pn, held + qn));
        c.set(s.cost, c.num(s.cost) + Num::of(getattr(trade, N.transaction_cost)));
        lots::push_newest(c.get(s.today_list), price, q);
        py::object entry = py::make_tuple(price, q, getattr(env, N.trading_dt), per_contract.obj());
        lots::push_front(c.get(s.history), entry);
        return Num::of_int(-1) * margin_of(c, qn, pn);
    }
    const Side &closed = buy ? SELL : BUY;
    Num before = margin(c);
    c.set(closed.cost, c.num(closed.cost) + Num::of(getattr(trade, N.transaction_cost)));
    Num realized = close_holding(c, trade);
    c.set(closed.realized, c.num(closed.realized) + realized);
    return before - margin(c);
}

// ------------------------------------------------------------ settlement

// The roll price: the day's settle price, else the last valid price (price
// board, then the settle prices already known), so that a missing settle
// price never turns the lots into NaN.
py::object roll_price(Ctx &c) {
    const py::object &env = c.env();
    py::object s = call_method(getattr(env, N.feed_gateway), N.get_settle_price, c.order_book_id(),
                               getattr(env, N.calendar_dt));
    if (!quillon::is_nan(s)) return s;
    py::object board = call_method(getattr(env, N.price_board), N.get_open_price, c.order_book_id());
    if (!quillon::is_nan(board)) return board;
    py::object stored = c.get(N.settle_price_);
    if (!quillon::is_nan(stored)) return stored;
    py::object prev = c.prev_settle_price();
    return quillon::is_nan(prev) ? s : prev;
}

void apply_settlement(Ctx &c) {
    c.set(BUY.realized_before, c.get(BUY.realized));
    c.set(SELL.realized_before, c.get(SELL.realized));
    c.set(BUY.old_pnl, c.num(BUY.old_pnl) + daily_pnl(c, BUY));
    c.set(SELL.old_pnl, c.num(SELL.old_pnl) + daily_pnl(c, SELL));
    py::object s = roll_price(c);
    for (const Side *side : {&BUY, &SELL}) c.set(side->old_list, lots::single(s, quantity(c, *side).obj()));
    for (const Side *side : {&BUY, &SELL}) c.set(side->today_list, py::list());
    c.set(BUY.realized, py::float_(0.0));
    c.set(SELL.realized, py::float_(0.0));
}

py::object calendar_date(py::handle v) {
    static PyObject *datetime_type = nullptr, *date_type = nullptr;
    if (!datetime_type) {
        datetime_type = quillon::import_attr("datetime", "datetime").release().ptr();
        date_type = quillon::import_attr("datetime", "date").release().ptr();
    }
    if (PyObject_IsInstance(v.ptr(), datetime_type) == 1) return call_method(v, N.date);
    if (PyObject_IsInstance(v.ptr(), date_type) == 1) return py::reinterpret_borrow<py::object>(v);
    return call_method(v, N.date);
}

bool is_expired(Ctx &c) {
    py::object expiry = getattr(c.instrument(), N.expiry_date);
    py::object today = getattr(c.env(), N.trading_dt);
    return equals(calendar_date(today), calendar_date(expiry));
}

// ------------------------------------------------------------ display rows

py::dict display_row(Ctx &c, const Side &s, py::handle markup_value) {
    py::dict row;
    row["symbol_ty"] = "CUSTOM";
    row["asset_code"] = c.order_book_id();
    row["profit_and_loss"] = side_pnl(c, s).obj();
    row["avg_price"] = c.get(s.avg_open);
    row["close_price"] = c.last_price();
    row["pos_amount"] = quantity(c, s).obj();
    row["pos_value"] = (quantity(c, s) * c.last() * c.multiplier()).obj();
    row["pos_type"] = "OPTION";
    row["pos_direction"] = s.buy ? "LONG" : "SHORT";
    row["margin"] = holding_cost(c, s).obj();
    row["markup"] = markup_value;
    return row;
}

py::list output_json(Ctx &c) {
    py::object mk = markup(c).obj();
    py::list rows;
    for (const Side *s : {&BUY, &SELL}) {
        py::dict row = display_row(c, *s, mk);
        if (!is_zero(Num::of(row["pos_amount"]))) rows.append(row);
    }
    return rows;
}

// ------------------------------------------------------------ state mapping

// (key, field) in the order of the mapping; the first is only compared.
const char *const kStateKeys[][2] = {
    {"order_book_id", "_order_book_id"},
    {"last_price", "_last_price"},
    {"buy_old_holding_list", "_buy_old_holding_list"},
    {"sell_old_holding_list", "_sell_old_holding_list"},
    {"buy_today_holding_list", "_buy_today_holding_list"},
    {"sell_today_holding_list", "_sell_today_holding_list"},
    {"buy_avg_open_price", "_buy_avg_open_price"},
    {"sell_avg_open_price", "_sell_avg_open_price"},
    {"buy_transaction_cost", "_buy_transaction_cost"},
    {"sell_transaction_cost", "_sell_transaction_cost"},
    {"history_buy_holding_list", "_history_buy_holding_list"},
    {"history_sell_holding_list", "_history_sell_holding_list"},
    {"is_settled", "_is_settled"},
    {"is_pre_before_trading", "_is_pre_before_trading"},
    {"is_before_trading", "_is_before_trading"},
    {"buy_realized_pnl_before_settle", "_buy_realized_pnl_before_settle"},
    {"sell_realized_pnl_before_settle", "_sell_realized_pnl_before_settle"},
    {"buy_realized_pnl", "_buy_realized_pnl"},
    {"sell_realized_pnl", "_sell_realized_pnl"},
    {"buy_avg_holding_price_before_settle", "_buy_avg_holding_price_before_settle"},
    {"sell_avg_holding_price_before_settle", "_sell_avg_holding_price_before_settle"},
    {"old_buy_pnl", "_old_buy_pnl"},
    {"old_sell_pnl", "_old_sell_pnl"},
};
constexpr size_t kStateSize = sizeof(kStateKeys) / sizeof(kStateKeys[0]);

py::dict get_state(Ctx &c) {
    py::dict state;
    state["order_book_id"] = c.order_book_id();
    state["last_price"] = c.last_price();
    for (size_t k = 2; k < kStateSize; ++k)
        state[kStateKeys[k][0]] = c.self().attr(kStateKeys[k][1]);
    return state;
}

// Restores all fields or none: another contract's mapping, or one with a key
// missing, leaves the holding as it was.
void set_state(Ctx &c, py::handle state) {
    py::object own = steal(PyObject_GetItem(state.ptr(), py::str("order_book_id").ptr()));
    if (!equals(own, c.order_book_id())) {
        PyErr_SetNone(PyExc_AssertionError);
        throw_py();
    }
    py::object values[kStateSize];
    for (size_t k = 1; k < kStateSize; ++k)
        values[k] = steal(PyObject_GetItem(state.ptr(), py::str(kStateKeys[k][0]).ptr()));
    for (size_t k = 1; k < kStateSize; ++k) c.self().attr(kStateKeys[k][1]) = values[k];
}

// ------------------------------------------------------------ construction

void init_holding(py::handle self, py::handle order_book_id) {
    steal(PyObject_CallFunctionObjArgs(base_init, self.ptr(), order_book_id.ptr(), nullptr));
    Ctx c(self);
    for (const Side *s : {&BUY, &SELL}) c.set(s->old_list, py::list());
    for (const Side *s : {&BUY, &SELL}) c.set(s->today_list, py::list());
    for (const Side *s : {&BUY, &SELL}) c.set(s->avg_open, py::float_(0.0));
    for (const Side *s : {&BUY, &SELL}) c.set(s->cost, py::float_(0.0));
    for (const Side *s : {&BUY, &SELL}) c.set(s->history, py::list());
    c.set(N.is_settled_, py::bool_(false));
    c.set(N.is_pre_before_trading_, py::bool_(false));
    c.set(N.is_before_trading_, py::bool_(false));
    py::object nan = self.attr("NaN");
    c.set(N.settle_price_, nan);
    for (const Side *s : {&BUY, &SELL}) c.set(s->realized_before, py::float_(0.0));
    for (const Side *s : {&BUY, &SELL}) c.set(s->realized, py::float_(0.0));
    for (const Side *s : {&BUY, &SELL}) c.set(s->avg_before, py::float_(0.0));
    for (const Side *s : {&BUY, &SELL}) c.set(s->old_pnl, py::float_(0.0));
    // No bar seen yet: the price rule falls back to the price board.
    c.set(N.last_price_, nan);
}

// ------------------------------------------------------------ entry points
// Figures are read per bar: they are plain CPython functions (a property's
// getter, or an instance method through `instancemethod`) rather than going
// through pybind11's general dispatcher, which costs more than most figures.

template <class F>
PyObject *guarded(F &&f) {
    try {
        return f().release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

using Entry = py::object (*)(Ctx &);

template <Entry E>
PyObject *entry_self(PyObject *, PyObject *self) {
    return guarded([&] {
        Ctx c(self);
        return E(c);
    });
}

// Binds `self` and the named arguments as a Python function would.
template <size_t K>
bool bind_args(const char *fname, const char *const (&names)[K], PyObject *const *args,
               Py_ssize_t nargs, PyObject *kwnames, PyObject *(&out)[K + 1]) {
    for (auto &o : out) o = nullptr;
    if (nargs > Py_ssize_t(K + 1)) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", fname,
                     Py_ssize_t(K + 1), nargs);
        return false;
    }
    for (Py_ssize_t k = 0; k < nargs; ++k) out[k] = args[k];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        size_t slot = K + 1;
        for (size_t j = 0; j < K; ++j)
            if (PyUnicode_CompareWithASCIIString(key, names[j]) == 0) slot = j + 1;
        if (slot == K + 1) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
            return false;
        }
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname,
                         names[slot - 1]);
            return false;
        }
        out[slot] = args[nargs + k];
    }
    if (!out[0]) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument 'self'", fname);
        return false;
    }
    for (size_t j = 0; j < K; ++j)
        if (!out[j + 1]) {
            PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", fname,
                         names[j]);
            return false;
        }
    return true;
}

template <size_t K>
using EntryArgs = py::object (*)(Ctx &, PyObject *const *);

template <size_t K, EntryArgs<K> E, const char *const (&Names)[K], const char *Name>
PyObject *entry_args(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *bound[K + 1];
    if (!bind_args(Name, Names, args, nargs, kwnames, bound)) return nullptr;
    return guarded([&] {
        Ctx c(bound[0]);
        return E(c, bound + 1);
    });
}

PyMethodDef *method_def(const char *name, PyCFunction f, int flags) {
    return new PyMethodDef{name, f, flags, nullptr};  // lives as long as the class
}

template <Entry E>
void def_figure(quillon::PyClass &cls, const char *name) {
    py::object fn = steal(PyCFunction_NewEx(method_def(name, entry_self<E>, METH_O), nullptr, nullptr));
    cls.attr(name, quillon::builtin("property")(fn));
}

template <Entry E>
void def_method(quillon::PyClass &cls, const char *name) {
    py::object fn = steal(PyCFunction_NewEx(method_def(name, entry_self<E>, METH_O), nullptr, nullptr));
    cls.attr(name, steal(PyInstanceMethod_New(fn.ptr())));
}

template <size_t K, EntryArgs<K> E, const char *const (&Names)[K], const char *Name>
void def_method_args(quillon::PyClass &cls) {
    auto f = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_args<K, E, Names, Name>));
    py::object fn = steal(PyCFunction_NewEx(method_def(Name, f, METH_FASTCALL | METH_KEYWORDS), nullptr,
                                            nullptr));
    cls.attr(Name, steal(PyInstanceMethod_New(fn.ptr())));
}

py::object none() { return py::none(); }

template <Num (*F)(Ctx &)>
py::object num_entry(Ctx &c) {
    return F(c).obj();
}

template <Num (*F)(Ctx &, const Side &), bool Buy>
py::object side_entry(Ctx &c) {
    return F(c, Buy ? BUY : SELL).obj();
}

template <bool Buy>
py::object holding_list_entry(Ctx &c) {
    const Side &s = Buy ? BUY : SELL;
    return lots::chain(c.get(s.old_list), c.get(s.today_list));
}

template <bool Buy>
py::object realized_entry(Ctx &c) {
    return realized_pnl(c, Buy ? BUY : SELL);
}

template <bool Buy>
py::object avg_open_entry(Ctx &c) {
    return c.get((Buy ? BUY : SELL).avg_open);
}

template <PyObject *Names::*Field>
py::object instrument_entry(Ctx &c) {
    return getattr(c.instrument(), N.*Field);
}

py::object symbol_entry(Ctx &c) { return c.order_book_id(); }
py::object type_entry(Ctx &) { return outside(N.DEFAULT_ACCOUNT_TYPE, N.OPTION).attr("name"); }
py::object datetime_entry(Ctx &c) { return getattr(c.env(), N.calendar_dt); }
py::object open_orders_entry(Ctx &c) {
    return call_method(getattr(c.env(), N.broker), N.get_open_orders, c.order_book_id());
}
py::object last_price_entry(Ctx &c) { return c.last_price(); }
py::object prev_settle_entry(Ctx &c) { return c.prev_settle_price(); }

template <PyObject *Names::*Flag, bool Value>
py::object flag_entry(Ctx &c) {
    c.set(N.*Flag, Value ? Py_True : Py_False);
    return none();
}

py::object update_last_price_entry(Ctx &c) {
    py::object price = call_method(getattr(c.env(), N.price_board), N.get_open_price, c.order_book_id());
    if (!quillon::is_nan(price)) c.set(N.last_price_, price);
    return none();
}

py::object update_settle_price_entry(Ctx &c) {
    const py::object &env = c.env();
    py::object price = call_method(getattr(env, N.data_source), N.get_settle_price, c.instrument(),
                                   getattr(env, N.calendar_dt));
    if (!quillon::is_nan(price)) c.set(N.settle_price_, price);
    return none();
}

py::object record_holding_price_entry(Ctx &c) {
    c.set(BUY.avg_before, avg_holding_price(c, BUY));
    c.set(SELL.avg_before, avg_holding_price(c, SELL));
    return none();
}

py::object apply_settlement_entry(Ctx &c) {
    apply_settlement(c);
    return none();
}

py::object apply_exercise_entry(Ctx &) { return none(); }
py::object is_expired_entry(Ctx &c) { return py::bool_(is_expired(c)); }
py::object output_json_entry(Ctx &c) { return output_json(c); }
py::object get_state_entry(Ctx &c) { return get_state(c); }

py::object apply_trade_entry(Ctx &c, PyObject *const *a) { return apply_trade(c, a[0]).obj(); }
py::object close_holding_entry(Ctx &c, PyObject *const *a) { return close_holding(c, a[0]).obj(); }
py::object realized_piece_entry(Ctx &c, PyObject *const *a) {
    return realized_piece(c, Num::of(a[0]), Num::of(a[1]), is_buy(a[2]), Num::of(a[3])).obj();
}
py::object margin_of_entry(Ctx &c, PyObject *const *a) {
    return margin_of(c, Num::of(a[0]), Num::of(a[1])).obj();
}
py::object close_today_amount_entry(Ctx &c, PyObject *const *a) {
    bool closes_long = member_equals(a[1], outside(N.SIDE, N.SELL));
    Num d = Num::of(a[0]) - old_quantity(c, closes_long ? BUY : SELL);
    return compare(d, kZero, Py_GE) ? d.obj() : kZero.obj();
}
py::object set_state_entry(Ctx &c, PyObject *const *a) {
    set_state(c, a[0]);
    return none();
}

const char kApplyTrade[] = "apply_trade", kCloseHolding[] = "_close_holding",
           kRealizedPnl[] = "_cal_realized_pnl", kMarginOf[] = "_margin_of",
           kCloseToday[] = "cal_close_today_amount", kSetState[] = "set_state";
const char *const kTradeArgs[1] = {"trade"};
const char *const kRealizedArgs[4] = {"cost_price", "trade_price", "side", "consumed_quantity"};
const char *const kMarginArgs[2] = {"quantity", "price"};
const char *const kCloseTodayArgs[2] = {"trade_amount", "trade_side"};
const char *const kStateArgs[1] = {"state"};

}  // namespace

QUILLON_MODULE(options_holding, m) {
    intern_names();
    scope.bind(m);
    module_ptr = m.ptr();
    Py_INCREF(module_ptr);
    scope.import_names("ovquant.environment", {"Environment"});
    scope.import_names("ovquant.model.base_position", {"BasePosition"});
    scope.import_names("ovquant.const", {"SIDE", "DEFAULT_ACCOUNT_TYPE"});
    scope.import_names("ovquant.utils.repr", {"property_repr"});
    scope.import_names("quillon.mod.stock.utils.const", {"POSITION_EFFECT"});

    py::object base = scope["BasePosition"];
    base_init = py::object(base.attr("__init__")).release().ptr();

    quillon::PyClass cls(m, "OptionsHolding", py::make_tuple(base));
    cls.attr("__abandon_properties__", py::list());
    cls.attr("__repr__", scope["property_repr"]);
    cls.def_init([](py::object self, py::object order_book_id) { init_holding(self, order_book_id); },
                 "order_book_id"_a);

    // -- identity and contract terms
    def_figure<symbol_entry>(cls, "symbol");
    def_figure<type_entry>(cls, "type");
    def_figure<instrument_entry<&Names::option_type>>(cls, "option_type");
    def_figure<datetime_entry>(cls, "datetime");
    def_figure<instrument_entry<&Names::contract_multiplier>>(cls, "contract_multiplier");
    def_figure<instrument_entry<&Names::strike_price>>(cls, "strike_price");
    def_figure<open_orders_entry>(cls, "open_orders");

    // -- side figures
    def_figure<holding_list_entry<true>>(cls, "buy_holding_list");
    def_figure<holding_list_entry<false>>(cls, "sell_holding_list");
    def_figure<side_entry<holding_cost, true>>(cls, "_buy_holding_cost");
    def_figure<side_entry<holding_cost, false>>(cls, "_sell_holding_cost");
    def_figure<side_entry<holding_cost, true>>(cls, "buy_margin");
    def_figure<side_entry<holding_cost, false>>(cls, "sell_margin");
    def_figure<side_entry<old_quantity, true>>(cls, "buy_old_quantity");
    def_figure<side_entry<old_quantity, false>>(cls, "sell_old_quantity");
    def_figure<side_entry<today_quantity, true>>(cls, "buy_today_quantity");
    def_figure<side_entry<today_quantity, false>>(cls, "sell_today_quantity");
    def_figure<side_entry<quantity, true>>(cls, "buy_quantity");
    def_figure<side_entry<quantity, false>>(cls, "sell_quantity");
    def_figure<side_entry<close_order_quantity, true>>(cls, "buy_close_order_quantity");
    def_figure<side_entry<close_order_quantity, false>>(cls, "sell_close_order_quantity");
    def_figure<side_entry<closable_quantity, true>>(cls, "closable_buy_quantity");
    def_figure<side_entry<closable_quantity, false>>(cls, "closable_sell_quantity");
    def_figure<side_entry<avg_holding_price, true>>(cls, "buy_avg_holding_price");
    def_figure<side_entry<avg_holding_price, false>>(cls, "sell_avg_holding_price");
    def_figure<realized_entry<true>>(cls, "buy_realized_pnl");
    def_figure<realized_entry<false>>(cls, "sell_realized_pnl");
    def_figure<side_entry<avg_holding_price_before_settle, true>>(cls, "buy_avg_holding_price_before_settle");
    def_figure<side_entry<avg_holding_price_before_settle, false>>(cls, "sell_avg_holding_price_before_settle");
    def_figure<side_entry<holding_pnl, true>>(cls, "buy_holding_pnl");
    def_figure<side_entry<holding_pnl, false>>(cls, "sell_holding_pnl");
    def_figure<side_entry<daily_pnl, true>>(cls, "buy_daily_pnl");
    def_figure<side_entry<daily_pnl, false>>(cls, "sell_daily_pnl");
    def_figure<side_entry<side_pnl, true>>(cls, "buy_pnl");
    def_figure<side_entry<side_pnl, false>>(cls, "sell_pnl");
    def_figure<avg_open_entry<true>>(cls, "buy_avg_open_price");
    def_figure<avg_open_entry<false>>(cls, "sell_avg_open_price");
    def_figure<side_entry<side_market_value, true>>(cls, "buy_market_value");
    def_figure<side_entry<side_market_value, false>>(cls, "sell_market_value");

    // -- totals and prices
    def_figure<num_entry<transaction_cost>>(cls, "transaction_cost");
    def_figure<num_entry<margin>>(cls, "margin");
    def_figure<num_entry<pnl>>(cls, "pnl");
    def_figure<num_entry<market_value>>(cls, "market_value");
    def_figure<num_entry<realtime_daily_pnl>>(cls, "realtime_daily_pnl");
    def_figure<last_price_entry>(cls, "last_price");
    def_figure<prev_settle_entry>(cls, "prev_settle_price");
    def_figure<num_entry<markup>>(cls, "markup");

    // -- phases and stored prices
    def_method<flag_entry<&Names::is_pre_before_trading_, true>>(cls, "start_pre_before_trading");
    def_method<flag_entry<&Names::is_pre_before_trading_, false>>(cls, "end_pre_before_trading");
    def_method<flag_entry<&Names::is_before_trading_, true>>(cls, "start_before_trading");
    def_method<flag_entry<&Names::is_before_trading_, false>>(cls, "end_before_trading");
    def_method<flag_entry<&Names::is_settled_, true>>(cls, "start_settlement");
    def_method<flag_entry<&Names::is_settled_, false>>(cls, "end_settlement");
    def_method<update_last_price_entry>(cls, "update_last_price");
    def_method<update_settle_price_entry>(cls, "update_settle_price");

    // -- fills
    def_method_args<1, apply_trade_entry, kTradeArgs, kApplyTrade>(cls);
    def_method_args<1, close_holding_entry, kTradeArgs, kCloseHolding>(cls);
    def_method_args<4, realized_piece_entry, kRealizedArgs, kRealizedPnl>(cls);
    def_method_args<2, margin_of_entry, kMarginArgs, kMarginOf>(cls);
    def_method_args<2, close_today_amount_entry, kCloseTodayArgs, kCloseToday>(cls);

    // -- settlement, exercise, expiry
    def_method<record_holding_price_entry>(cls, "record_holding_price");
    def_method<apply_settlement_entry>(cls, "apply_settlement");
    def_method<apply_exercise_entry>(cls, "apply_exercise");
    def_method<is_expired_entry>(cls, "is_expired");

    // -- display and state
    def_method<output_json_entry>(cls, "output_json");
    def_method<get_state_entry>(cls, "get_state");
    def_method_args<1, set_state_entry, kStateArgs, kSetState>(cls);

    cls.finish();
}
