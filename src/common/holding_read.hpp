// How a holding's natives work, the same for every holding: each entry
// point (a property's getter or a method) opens one read of the holding, a
// class derived from HoldingRead, and the figures it computes take that read.
// A read looks up each field of the holding once, asks the engine for the
// environment, the instrument and its multiplier at most once, and keeps
// nothing past the call. A read nested in one of the same holding (through
// Python code the read calls) shares it.
//
// A holding module declares its read (`class Read : public HoldingRead`),
// names fields by interned names (QUILLON_NAME, or a HoldingSide for the
// fields of a side), writes its figures as functions `R f(Read &,
// py::handle...)` returning an object, a Num, a bool or nothing, and lists
// them with HoldingClass<Read>.
#pragma once

#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/enum_members.hpp"
#include "common/native_method.hpp"
#include "common/py_number.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace quillon {

// The fields of one holding as one read sees them. Each is looked up in the
// instance dictionary the first time the read asks for it; writes made
// through set() go to the dictionary and are seen by the rest of the read.
// Fields are found by their interned names, in a small open-addressed table
// whose free slots hold no name.
class HoldingFields {
public:
    explicit HoldingFields(py::handle self) : self_(self) {}
    ~HoldingFields() {
        for (std::uint32_t left = used_; left; left &= left - 1)
            Py_DECREF(values_[__builtin_ctz(left)]);
    }
    HoldingFields(const HoldingFields &) = delete;
    HoldingFields &operator=(const HoldingFields &) = delete;

    py::handle self() const { return self_; }

    [[gnu::always_inline]] py::object get(PyObject *name) {
        unsigned i = slot(name);
        for (; names_[i]; i = (i + 1) % kSlots)
            if (names_[i] == name) return py::reinterpret_borrow<py::object>(values_[i]);
        return look_up(name, i);
    }

    // Where the instance has a dictionary; otherwise by attribute.
    void set(PyObject *name, py::handle value) {
        if (py::handle d = dict()) {
            if (PyDict_SetItem(d.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
        } else {
            set_attr(self_, name, value);
        }
        for (unsigned i = slot(name); names_[i]; i = (i + 1) % kSlots) {
            if (names_[i] == name) {
                PyObject *old = values_[i];
                values_[i] = value.inc_ref().ptr();
                Py_DECREF(old);
                return;
            }
        }
    }

private:
    static constexpr unsigned kSlots = 32;  // at most half of them used

    static unsigned slot(PyObject *name) {
        auto p = reinterpret_cast<std::uintptr_t>(name);
        return static_cast<unsigned>((p >> 4) ^ (p >> 10)) % kSlots;
    }

    // First look-up of a field in this read; `i` is its free slot.
    [[gnu::noinline]] py::object look_up(PyObject *name, unsigned i) {
        py::object value = dict_field(dict(), self_, name);
        if (count_ < kSlots / 2) {
            names_[i] = name;
            values_[i] = value.inc_ref().ptr();
            used_ |= std::uint32_t{1} << i;
            ++count_;
        }
        return value;
    }

    py::handle dict() {
        if (!dict_fetched_) {
            dict_ = instance_dict(self_);
            dict_fetched_ = true;
        }
        return dict_;
    }

    py::handle self_;
    py::object dict_;
    bool dict_fetched_ = false;
    unsigned count_ = 0;
    std::uint32_t used_ = 0;         // one bit per slot in use, for the release
    PyObject *names_[kSlots] = {};   // null where free
    PyObject *values_[kSlots];       // set where names_ is
};

// A name of a module's namespace, read at call time (so that a host can
// replace it): straight from the module's dictionary, which is where
// attribute access finds it too; a name not there takes attribute access.
inline py::object module_name(const ModuleScope &scope, PyObject *name) {
    py::module_ m = scope.module();
    PyObject *v = PyDict_GetItemWithError(PyModule_GetDict(m.ptr()), name);
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return scope[name];
}

// `cls.<name>()` for a class method asked on every call (the engine's
// environment singleton). Where the class is a plain type and the name is a
// classmethod over a Python function, the function is called with the class
// straight away, skipping the bound method the descriptor would build; the
// function is looked up again whenever the class or a base changes (its
// version tag), so a replaced method is seen at once. Anything else takes
// the ordinary attribute call.
class ClassMethodCall {
public:
    explicit ClassMethodCall(const char *name) : name_(intern(name)) {}

    py::object operator()(py::handle cls) {
        PyObject *c = cls.ptr();
        PyObject *argv[] = {c};
        if (Py_IS_TYPE(c, &PyType_Type)) {
            auto *type = reinterpret_cast<PyTypeObject *>(c);
            if (c != cls_ || !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ||
                type->tp_version_tag != tag_)
                resolve(type);
            if (func_) {
                py::object func = py::reinterpret_borrow<py::object>(func_);  // held through the call
                return steal(PyObject_Vectorcall(func.ptr(), argv, 1, nullptr));
            }
        }
        return steal(PyObject_VectorcallMethod(name_, argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               nullptr));
    }

private:
    void resolve(PyTypeObject *type) {
        Py_CLEAR(func_);
        Py_CLEAR(cls_);
        PyObject *descr = _PyType_Lookup(type, name_);  // borrowed; tags the type
        if (!descr || !Py_IS_TYPE(descr, &PyClassMethod_Type) ||
            !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
            return;
        PyObject *func = PyObject_GetAttrString(descr, "__func__");
        if (!func) {
            PyErr_Clear();
            return;
        }
        if (!PyFunction_Check(func)) {
            Py_DECREF(func);
            return;
        }
        func_ = func;
        cls_ = reinterpret_cast<PyObject *>(type);
        Py_INCREF(cls_);
        tag_ = type->tp_version_tag;
    }

    PyObject *name_;
    PyObject *func_ = nullptr;
    PyObject *cls_ = nullptr;
    unsigned int tag_ = 0;
};

// A member of an enumeration the module imported, both read at call time.
inline py::object module_member(const ModuleScope &scope, PyObject *enumeration, PyObject *member) {
    return enum_attr(module_name(scope, enumeration), member);
}

// ---------------------------------------------------------------- sides

// The interned name of one side's field: `before` + "buy" or "sell" + `after`.
inline PyObject *side_field(bool buy, const char *before, const char *after) {
    return intern((std::string(before) + (buy ? "buy" : "sell") + after).c_str());
}

// The fields every holding keeps for each of its sides. A holding with more
// derives from this and names the others with side_field().
struct HoldingSide {
    bool buy;
    PyObject *old_list, *today_list, *avg_open_price, *transaction_cost, *realized_pnl;

    explicit HoldingSide(bool buy_)
        : buy(buy_),
          old_list(side_field(buy_, "_", "_old_holding_list")),
          today_list(side_field(buy_, "_", "_today_holding_list")),
          avg_open_price(side_field(buy_, "_", "_avg_open_price")),
          transaction_cost(side_field(buy_, "_", "_transaction_cost")),
          realized_pnl(side_field(buy_, "_", "_realized_pnl")) {}
};

// The buy or the sell side of a holding whose sides are `Side`, made once.
template <class Side>
const Side &side_of(bool buy) {
    static const Side buy_side(true), sell_side(false);
    return buy ? buy_side : sell_side;
}

// ---------------------------------------------------------------- one read

// One read of a holding: its fields, and what every holding asks of the
// engine, each asked when first needed. A holding's own read derives from it
// and adds what only that holding asks.
class HoldingRead {
public:
    HoldingRead(const ModuleScope &scope, py::handle self) : scope_(scope), fields_(self) {}
    HoldingRead(const HoldingRead &) = delete;
    HoldingRead &operator=(const HoldingRead &) = delete;

    py::handle self() const { return fields_.self(); }

    py::object field(PyObject *name) { return fields_.get(name); }
    Num num(PyObject *name) { return Num::of(fields_.get(name)); }
    void set(PyObject *name, py::handle value) { fields_.set(name, value); }
    bool flag(PyObject *name) {
        py::object v = field(name);
        if (v.ptr() == Py_True) return true;
        if (v.ptr() == Py_False) return false;
        return truthy(v);
    }
    bool settled() { return flag(QUILLON_NAME("_is_settled")); }
    py::object order_book_id() { return field(QUILLON_NAME("_order_book_id")); }

    // A name of the module's namespace, read now.
    py::object outside(PyObject *name) const { return module_name(scope_, name); }

    // Environment.get_instance()
    const py::object &env() {
        static ClassMethodCall get_instance("get_instance");
        if (!env_) env_ = get_instance(outside(QUILLON_NAME("Environment")));
        return env_;
    }
    // env.get_instrument(order_book_id)
    const py::object &instrument() {
        if (!instrument_) {
            py::object id = order_book_id();
            instrument_ = call_method(env(), QUILLON_NAME("get_instrument"), id);
        }
        return instrument_;
    }
    // instrument.contract_multiplier, as given and as a number.
    const py::object &multiplier_object() {
        if (!multiplier_object_) {
            multiplier_object_ = get_attr(instrument(), QUILLON_NAME("contract_multiplier"));
            multiplier_ = Num::of(multiplier_object_);
        }
        return multiplier_object_;
    }
    const Num &multiplier() {
        multiplier_object();
        return multiplier_;
    }

private:
    const ModuleScope &scope_;
    HoldingFields fields_;
    py::object env_, instrument_, multiplier_object_;
    Num multiplier_;
};

// Opened by every entry point: the read in progress on the same holding, or
// a new one (`Read` is constructed from the holding alone).
template <class Read>
class ReadScope {
public:
    explicit ReadScope(py::handle self) : active_(&active), outer_(*active_) {
        if (outer_ && outer_->self().ptr() == self.ptr()) {
            read_ = outer_;
            return;
        }
        read_ = &own_.emplace(self);
        *active_ = read_;
    }
    ~ReadScope() {
        if (own_) *active_ = outer_;
    }
    ReadScope(const ReadScope &) = delete;
    ReadScope &operator=(const ReadScope &) = delete;

    Read &read() { return *read_; }

private:
    // Per thread: another thread may enter the same holding while this
    // one's read waits in Python code.
    static inline thread_local Read *active = nullptr;
    Read **active_;  // this thread's, found once
    Read *outer_;
    Read *read_;
    std::optional<Read> own_;
};

// ---------------------------------------------------------------- entry points

namespace detail {

inline py::object entry_result(py::object o) { return o; }
inline py::object entry_result(const Num &n) { return n.obj(); }
inline py::object entry_result(bool b) { return py::bool_(b); }

template <class F>
struct EntryArity;
template <class R, class Read, class... A>
struct EntryArity<R (*)(Read &, A...)> {
    static constexpr std::size_t value = sizeof...(A);
};

template <auto F, class Read, std::size_t... I>
py::object run_entry(Read &r, const py::handle *args, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<decltype(F(r, args[I]...))>) {
        F(r, args[I]...);
        return py::none();
    } else {
        return entry_result(F(r, args[I]...));
    }
}

}  // namespace detail

// The NativeFn of `F(Read &, py::handle...)`: opens the read, passes the
// arguments after self, and hands back the result as an object (None for
// nothing).
template <class Read, auto F>
py::object holding_entry(const void *, py::handle self, const py::handle *args) {
    ReadScope<Read> scope(self);
    return detail::run_entry<F>(scope.read(), args,
                                std::make_index_sequence<detail::EntryArity<decltype(F)>::value>());
}

// The members of one holding class, each entered through holding_entry.
// Figures are read-only properties; methods are bound like Python functions
// and named `<class>.<name>` in their argument errors, as the interpreter
// names a method.
template <class Read>
class HoldingClass {
public:
    HoldingClass(const ModuleScope &scope, PyClass &cls, const char *class_name)
        : scope_(scope), cls_(cls), class_name_(class_name) {}

    // The getter of a figure, for a holding that wraps it before use.
    template <auto F>
    py::object getter(const char *name, const std::string &doc = {}) const {
        return native_getter(scope_.module(), name, doc.empty() ? nullptr : doc.c_str(),
                             holding_entry<Read, F>);
    }

    template <auto F>
    void figure(const char *name, const std::string &doc = {}) const {
        property(name, getter<F>(name), doc);
    }

    // A property over `fget`; an empty `doc` leaves it None.
    void property(const char *name, py::object fget, const std::string &doc = {}) const {
        py::object text = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
        cls_.attr(name, builtin("property")(fget, py::none(), py::none(), text));
    }

    // `params` names the parameters after self, one per argument of F.
    template <auto F>
    void method(const char *name, std::initializer_list<const char *> params = {},
                const char *doc = nullptr) const {
        if (params.size() != detail::EntryArity<decltype(F)>::value)
            throw std::logic_error(std::string("parameters of ") + name + " do not match");
        const std::string qualname = class_name_ + "." + name;
        cls_.attr(name, native_method(scope_.module(), qualname.c_str(), doc, params,
                                      holding_entry<Read, F>));
    }

private:
    const ModuleScope &scope_;
    PyClass &cls_;
    std::string class_name_;
};

}  // namespace quillon
