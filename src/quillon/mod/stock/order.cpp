// Order: the engine's order record with its status machine, and the order
// styles that tell a market order from a limit order.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/records.hpp"
#include "common/signature.hpp"

#include <array>
#include <iterator>
#include <utility>
#include <vector>

namespace {

using quillon::ModuleScope;
using quillon::Signature;
using quillon::with_signature;

// Builds a Python Order class, whose instances keep their state in underscore-named attributes,
// and the style classes that say whether an order carries a price. cal_style reduces a price and a
// style to one style object, __from_create__ reads such a style to fill in a PENDING_NEW order,
// and fill, the mark methods and the setters then change its fields. The properties read the same
// fields back, and get_state and set_state carry them through a plain dict with enum members as
// names. Functions look names up in this scope when they run, so it must be bound and filled
// first.
ModuleScope scope;

// Fields in constructor order; a bare order has all of them None.
const char *const kFields[] = {
    "_order_id",    "_secondary_order_id", "_calendar_dt", "_trading_dt",      "_quantity",
    "_order_book_id", "_side",             "_position_effect", "_message",     "_filled_quantity",
    "_status",      "_frozen_price",       "_type",        "_avg_price",       "_transaction_cost"};

using quillon::get_attr;
using quillon::set_attr;
using quillon::steal;

const std::array<PyObject *, std::size(kFields)> &fields() {
    // Built on the first call and kept, so the field names are interned once however often the
    // list is asked for.
    static const auto names = quillon::intern_all(kFields);
    return names;
}

// A member of an enumeration of the module, both looked up at call time.
py::object member(PyObject *enum_name, const char *name) {
    return get_attr(scope[enum_name], quillon::interned(name));
}

// Looks ORDER_STATUS up in the scope again on each call, so a status is compared with or set to
// the member the module holds at that moment. The lookup can raise, which is why fill and
// mark_cancelled do it before they change a field.
py::object status_member(const char *name) { return member(QUILLON_NAME("ORDER_STATUS"), name); }

// Python equality with the error case split off: the C call answers -1 when a comparison raises,
// and that must become a C++ exception rather than count as true. The call also takes an object as
// equal to itself without asking its __eq__.
bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// One int 0 held for the life of the process and handed out as a borrowed handle; callers must not
// release it.
py::handle zero() {
    static PyObject *z = PyLong_FromLong(0);
    return z;
}

// Defined by exclusion: an order is final unless it is PENDING_NEW, ACTIVE or PENDING_CANCEL.
// FILLED, REJECTED and CANCELLED therefore count as final, and so would a status added to the
// enumeration later, until it is listed here.
bool is_final(py::handle self) {
    py::object status = get_attr(self, "_status");
    return status.not_equal(status_member("PENDING_NEW")) &&
           status.not_equal(status_member("ACTIVE")) &&
           status.not_equal(status_member("PENDING_CANCEL"));
}

// None stays None, because an order may have no position effect; set_state has the matching None
// case, so the value survives a save and restore.
py::object effect_name(py::handle effect) {
    return effect.is_none() ? py::object(py::none()) : quillon::enum_to_str(effect);
}

void warn_user(py::handle reason) { scope["user_system_log"].attr("warn")(reason); }

// Applies one fill. Everything is computed before any field changes, so a
// refused fill (too much quantity, or a failing trade value) leaves the order
// as it was. Runs per fill: names are interned and arguments come by vectorcall.
py::object fill(const void *, py::handle self, const py::handle *args) {
    // Example: 4 of 10 filled at an average of 10.0, and a trade of 6 at 12. The new filled
    // quantity n is 10, the average becomes (10.0 * 4 + 12 * 6) / 10 = 11.2, nothing is left, and
    // the status turns to FILLED.
    const py::handle trade = args[0];
    py::object q = get_attr(trade, QUILLON_NAME("last_quantity"));
    py::object filled = get_attr(self, QUILLON_NAME("_filled_quantity"));
    py::object quantity = get_attr(self, QUILLON_NAME("_quantity"));
    py::object n = steal(PyNumber_Add(filled.ptr(), q.ptr()));
    // Always checked: an optimised interpreter must not let an order over-fill.
    int fits = PyObject_RichCompareBool(n.ptr(), quantity.ptr(), Py_LE);
    // -1 means the comparison itself raised, for instance on types that have no order; that error
    // is passed on instead of being read as "fits".
    if (fits < 0) throw py::error_already_set();
    // With 8 of 10 filled, a trade of 3 gives n = 11 and stops here, before any field is written.
    // A trade that lands exactly on the quantity passes.
    if (!fits) quillon::raise(PyExc_AssertionError);

    py::object trading_dt = get_attr(trade, QUILLON_NAME("trading_datetime"));
    py::object avg = get_attr(self, QUILLON_NAME("_avg_price"));
    // A fill of nothing leaves the average where it was (and divides by nothing).
    if (!equal(q, zero())) {
        // The old average times the old filled quantity gives back the value traded so far, so no
        // running total has to be stored. It must use the quantity from before this fill, not n.
        py::object held = steal(PyNumber_Multiply(avg.ptr(), filled.ptr()));
        py::object price = get_attr(trade, QUILLON_NAME("last_price"));
        py::object added = steal(PyNumber_Multiply(price.ptr(), q.ptr()));
        py::object total = steal(PyNumber_Add(held.ptr(), added.ptr()));
        avg = steal(PyNumber_TrueDivide(total.ptr(), n.ptr()));
    }
    // Commission and tax are summed first and then added to the running cost. The temporaries live
    // until the end of the full expression, so the borrowed pointers stay valid during the
    // addition.
    py::object fees = steal(PyNumber_Add(get_attr(trade, QUILLON_NAME("commission")).ptr(),
                                         get_attr(trade, QUILLON_NAME("tax")).ptr()));
    py::object cost = steal(PyNumber_Add(get_attr(self, QUILLON_NAME("_transaction_cost")).ptr(), fees.ptr()));
    py::object left = steal(PyNumber_Subtract(quantity.ptr(), n.ptr()));
    const bool done = equal(left, zero());
    // Looked up before the writes below, since the lookup can fail. When the order is not complete
    // this stays an empty handle and is not used.
    py::object filled_status = done ? status_member("FILLED") : py::object();

    set_attr(self, QUILLON_NAME("_trading_dt"), trading_dt);
    set_attr(self, QUILLON_NAME("_avg_price"), avg);
    set_attr(self, QUILLON_NAME("_transaction_cost"), cost);
    set_attr(self, QUILLON_NAME("_filled_quantity"), n);
    // A partial fill leaves the status alone, so an ACTIVE order stays ACTIVE and one in
    // PENDING_CANCEL stays there until its quantity is used up.
    if (done) set_attr(self, QUILLON_NAME("_status"), filled_status);
    return py::none();
}

// Keys are the field names without the leading underscore, and set_state reads the same keys, so a
// rename must be made in both. Enum members are written as strings that set_state looks up in
// __members__. Only the position effect has a path for None here; side, status and type go
// straight to the converter.
py::dict get_state(py::object self) {
    py::dict d;
    d["order_id"] = get_attr(self, "_order_id");
    d["secondary_order_id"] = get_attr(self, "_secondary_order_id");
    d["calendar_dt"] = get_attr(self, "_calendar_dt");
    d["trading_dt"] = get_attr(self, "_trading_dt");
    d["order_book_id"] = get_attr(self, "_order_book_id");
    d["quantity"] = get_attr(self, "_quantity");
    d["side"] = quillon::enum_to_str(get_attr(self, "_side"));
    d["position_effect"] = effect_name(get_attr(self, "_position_effect"));
    d["message"] = get_attr(self, "_message");
    d["filled_quantity"] = get_attr(self, "_filled_quantity");
    d["status"] = quillon::enum_to_str(get_attr(self, "_status"));
    d["frozen_price"] = get_attr(self, "_frozen_price");
    d["type"] = quillon::enum_to_str(get_attr(self, "_type"));
    d["transaction_cost"] = get_attr(self, "_transaction_cost");
    d["avg_price"] = get_attr(self, "_avg_price");
    return d;
}

// d[key], the key an interned name.
py::object item(py::handle d, PyObject *key) { return steal(PyObject_GetItem(d.ptr(), key)); }

// Goes through __members__, so the key must be a member's name, not its value; an unknown name
// raises from the mapping lookup.
py::object enum_member(PyObject *enum_name, py::handle name) {
    py::object members = get_attr(scope[enum_name], QUILLON_NAME("__members__"));
    return steal(PyObject_GetItem(members.ptr(), name.ptr()));
}

// Every key is read and every name looked up before the first field
// changes: a mapping that fails leaves the order as it was.
py::object set_state(const void *, py::handle self, const py::handle *args) {
    const py::handle d = args[0];
    // Staging area for the restore: field name and new value, written out in one loop at the end.
    // The names are borrowed pointers, while each value is owned, so it outlives the mapping
    // access that produced it.
    std::vector<std::pair<PyObject *, py::object>> fields;
    fields.reserve(15);
    auto plain = [&](PyObject *name, PyObject *key) { fields.emplace_back(name, item(d, key)); };
    // As plain, but the mapping's string is first turned back into a member of the named
    // enumeration. It hides the file-level member function inside this body.
    auto member = [&](PyObject *name, PyObject *key, PyObject *enum_name) {
        fields.emplace_back(name, enum_member(enum_name, item(d, key)));
    };
    plain(QUILLON_NAME("_order_id"), QUILLON_NAME("order_id"));
    // The one key that may be absent. The field then keeps the value it had; a missing key
    // elsewhere in this list raises and nothing is restored.
    if (quillon::contains(d, QUILLON_NAME("secondary_order_id")))
        plain(QUILLON_NAME("_secondary_order_id"), QUILLON_NAME("secondary_order_id"));
    plain(QUILLON_NAME("_calendar_dt"), QUILLON_NAME("calendar_dt"));
    plain(QUILLON_NAME("_trading_dt"), QUILLON_NAME("trading_dt"));
    plain(QUILLON_NAME("_order_book_id"), QUILLON_NAME("order_book_id"));
    plain(QUILLON_NAME("_quantity"), QUILLON_NAME("quantity"));
    member(QUILLON_NAME("_side"), QUILLON_NAME("side"), QUILLON_NAME("SIDE"));
    // Read apart from the member helper because None is allowed here and must not be looked up as
    // a name.
    py::object effect = item(d, QUILLON_NAME("position_effect"));
    fields.emplace_back(QUILLON_NAME("_position_effect"),
                        effect.is_none() ? effect : enum_member(QUILLON_NAME("POSITION_EFFECT"), effect));
    plain(QUILLON_NAME("_message"), QUILLON_NAME("message"));
    plain(QUILLON_NAME("_filled_quantity"), QUILLON_NAME("filled_quantity"));
    member(QUILLON_NAME("_status"), QUILLON_NAME("status"), QUILLON_NAME("ORDER_STATUS"));
    plain(QUILLON_NAME("_frozen_price"), QUILLON_NAME("frozen_price"));
    member(QUILLON_NAME("_type"), QUILLON_NAME("type"), QUILLON_NAME("ORDER_TYPE"));
    plain(QUILLON_NAME("_transaction_cost"), QUILLON_NAME("transaction_cost"));
    plain(QUILLON_NAME("_avg_price"), QUILLON_NAME("avg_price"));
    // First point at which the order changes; whatever can fail on the mapping's side has already
    // been done.
    for (auto &[name, value] : fields) set_attr(self, name, value);
    return py::none();
}

// A market order answers 0 whatever its frozen price is: after set_frozen_price(12.5) on one,
// frozen_price gives 12.5 and limit_price still gives 0. The type is read through the public
// property, so a subclass that overrides it is respected.
py::object limit_price(py::object self) {
    if (py::object(self.attr("type")).equal(scope["ORDER_TYPE"].attr("MARKET"))) return py::int_(0);
    return get_attr(self, "_frozen_price");
}

// Gathers a dict and formats it into a single placeholder, so the text is the dict's own. Where a
// public property is read instead of a field, an override in a subclass shows up in the text. SELL
// prints as SHORT and any other side as LONG.
py::str order_repr(py::object self) {
    py::dict d;
    d["order_id"] = get_attr(self, "_order_id");
    d["symbol"] = self.attr("symbol");
    d["created"] = self.attr("created");
    d["order_type"] =
        get_attr(self, "_side").equal(scope["SIDE"].attr("SELL")) ? py::str("SHORT") : py::str("LONG");
    d["limit_price"] = self.attr("limit_price");
    d["amount"] = self.attr("amount");
    d["filled_amount"] = self.attr("filled_amount");
    d["type"] = self.attr("type");
    d["transaction_cost"] = get_attr(self, "_transaction_cost");
    d["avg_price"] = self.attr("avg_price");
    d["status"] = self.attr("status");
    d["datetime"] = self.attr("datetime");
    d["offset_flag"] = effect_name(get_attr(self, "_position_effect"));
    return py::str("Order({})").format(d);
}

py::object from_create(const void *, py::handle cls, const py::handle *args) {
    const py::handle order_book_id = args[0], quantity = args[1], side = args[2], style = args[3],
                     position_effect = args[4];
    // The environment is fetched for each order, so both dates are those of the engine at the
    // moment of creation.
    py::object env = quillon::call_method(scope[QUILLON_NAME("Environment")], QUILLON_NAME("get_instance"));
    // Calls the class it was invoked on, so a subclass yields its own instances. The new object is
    // bare, and the assignments below fill it; _secondary_order_id is not among them and stays
    // None until set_secondary_order_id.
    py::object order = quillon::call_object(cls);
    set_attr(order, QUILLON_NAME("_order_id"), quillon::call_method(order, QUILLON_NAME("order_id_gen")));
    set_attr(order, QUILLON_NAME("_calendar_dt"), get_attr(env, QUILLON_NAME("calendar_dt")));
    set_attr(order, QUILLON_NAME("_trading_dt"), get_attr(env, QUILLON_NAME("trading_dt")));
    set_attr(order, QUILLON_NAME("_quantity"), quantity);
    set_attr(order, QUILLON_NAME("_order_book_id"), order_book_id);
    set_attr(order, QUILLON_NAME("_side"), side);
    set_attr(order, QUILLON_NAME("_position_effect"), position_effect);
    set_attr(order, QUILLON_NAME("_message"), QUILLON_NAME(""));
    set_attr(order, QUILLON_NAME("_filled_quantity"), zero());
    set_attr(order, QUILLON_NAME("_status"), status_member("PENDING_NEW"));
    // Only a LimitOrder, or a subclass of it, makes a limit order. Any other style, None included,
    // takes the market branch without being asked for a price.
    int limit = PyObject_IsInstance(style.ptr(), scope[QUILLON_NAME("LimitOrder")].ptr());
    if (limit < 0) throw py::error_already_set();
    if (limit) {
        set_attr(order, QUILLON_NAME("_frozen_price"), quillon::call_method(style, QUILLON_NAME("get_limit_price")));
        set_attr(order, QUILLON_NAME("_type"), member(QUILLON_NAME("ORDER_TYPE"), "LIMIT"));
    } else {
        // A market order has no price of its own, so 0.0 stands in the field; MarketOrder's
        // get_limit_price, which returns None, is not called.
        set_attr(order, QUILLON_NAME("_frozen_price"), py::float_(0.0));
        set_attr(order, QUILLON_NAME("_type"), member(QUILLON_NAME("ORDER_TYPE"), "MARKET"));
    }
    set_attr(order, QUILLON_NAME("_avg_price"), zero());
    set_attr(order, QUILLON_NAME("_transaction_cost"), zero());
    return order;
}

// A method of no argument but its instance.
template <class F>
auto self_only(const char *qualname, F f) {
    return with_signature<1>(Signature(qualname, {"self"}), std::move(f));
}

// Puts the Order class together: constructor, id generator and factory, then the properties, then
// the status changes, then state and text. The bodies resolve LimitOrder and the enumerations
// through the scope when called, so this can run before build_styles.
void build_order(const py::module_ &m) {
    quillon::PyClass cls(m, "Order", py::make_tuple(quillon::builtin("object")));

    cls.attr("__init__", quillon::bare_init(m, "Order.__init__", fields()));
    cls.attr("order_id_gen",
             quillon::native_classmethod(m, "Order.order_id_gen", {}, {}, [](const void *, py::handle klass,
                                                                              const py::handle *) {
                 return quillon::next_class_id(klass, QUILLON_NAME("_order_id_gen"), scope[QUILLON_NAME("id_gen")]);
             }));
    cls.attr("__from_create__",
             quillon::native_classmethod(m, "Order.__from_create__",
                                         {"order_book_id", "quantity", "side", "style", "position_effect"}, {},
                                         from_create));

    // One row per plain property: its public name, the attribute behind it and its docstring, with
    // a null pointer where there is none. Several public names may share a field, as amount and
    // quantity both read _quantity.
    struct Prop {
        const char *name, *field, *doc;
    };
    const Prop props[] = {
        {"order_id", "_order_id", "[int] 唯一标识订单的id"},
        {"secondary_order_id", "_secondary_order_id", "[str] 实盘交易中交易所产生的订单ID"},
        {"datetime", "_trading_dt", "[datetime.datetime] 订单的交易日期（对应期货夜盘）"},
        {"created", "_calendar_dt", "[datetime.datetime] 订单创建时间"},
        {"amount", "_quantity", "[int] 订单数量"},
        {"quantity", "_quantity", nullptr},
    };
    for (const Prop &p : props) cls.attr(p.name, quillon::field_property(m, p.name, quillon::intern(p.field), p.doc));
    // Summed over the open orders by the holding figures: no pybind11 dispatch.
    cls.attr("unfilled_quantity",
             quillon::builtin("property")(
                 quillon::native_getter(m, "unfilled_quantity", nullptr,
                                        [](const void *, py::handle self, const py::handle *) {
                                            return steal(PyNumber_Subtract(
                                                get_attr(self, QUILLON_NAME("_quantity")).ptr(),
                                                get_attr(self, QUILLON_NAME("_filled_quantity")).ptr()));
                                        }),
                 py::none(), py::none(), py::str("[int] 订单未成交数量")));
    const Prop more[] = {
        {"symbol", "_order_book_id", "[str] 合约代码"},
        {"order_book_id", "_order_book_id", nullptr},
        {"order_type", "_side", "[SIDE] 订单方向"},
        {"side", "_side", nullptr},
        {"offset_flag", "_position_effect", "[POSITION_EFFECT] 订单开平（期货专用）"},
        {"message", "_message", "[str] 信息。比如拒单时候此处会提示拒单原因"},
        {"filled_amount", "_filled_quantity", "[int] 订单已成交数量"},
        {"filled_quantity", "_filled_quantity", "[int] 订单已成交数量"},
        {"status", "_status", "[ORDER_STATUS] 订单状态"},
    };
    for (const Prop &p : more) cls.attr(p.name, quillon::field_property(m, p.name, quillon::intern(p.field), p.doc));
    // Computed rather than read from a field, hence registered apart from the tables.
    cls.def_property("limit_price", limit_price,
                     "[float] 订单价格，只有在订单类型为'限价单'的时候才有意义");
    const Prop last[] = {
        {"type", "_type", "[ORDER_TYPE] 订单类型"},
        {"avg_price", "_avg_price", "[float] 成交均价"},
        {"transaction_cost", "_transaction_cost", "[float] 费用"},
        {"frozen_price", "_frozen_price", "[float] 冻结价格"},
    };
    for (const Prop &p : last) cls.attr(p.name, quillon::field_property(m, p.name, quillon::intern(p.field), p.doc));

    cls.def("is_final", self_only("Order.is_final", [](py::object self) { return is_final(self); }));
    // True for ACTIVE alone. An order in PENDING_NEW or PENDING_CANCEL is neither active nor
    // final, so this is not the opposite of is_final.
    cls.def("is_active", self_only("Order.is_active", [](py::object self) {
        return py::object(self.attr("status")).equal(status_member("ACTIVE"));
    }));
    // Sets ACTIVE whatever the present status is, unlike set_pending_cancel, mark_rejected and
    // mark_cancelled, which stop at a final order.
    cls.def("active", self_only("Order.active", [](py::object self) {
        set_attr(self, "_status", status_member("ACTIVE"));
    }));
    // Does nothing on a final order, so a cancel request that arrives after the last fill cannot
    // undo FILLED.
    cls.def("set_pending_cancel", self_only("Order.set_pending_cancel", [](py::object self) {
        if (!is_final(self)) set_attr(self, "_status", status_member("PENDING_CANCEL"));
    }));
    cls.attr("fill", quillon::native_method(m, "Order.fill", nullptr, {"trade"}, fill));
    cls.def("mark_rejected",
            with_signature<2>({"Order.mark_rejected", {"self", "reject_reason"}},
                              [](py::object self, py::object reason) {
                                  // A final order keeps its first message and status, and the user
                                  // is not warned a second time.
                                  if (is_final(self)) return;
                                  set_attr(self, "_message", reason);
                                  set_attr(self, "_status", status_member("REJECTED"));
                                  warn_user(reason);
                              }));
    cls.def("mark_cancelled",
            with_signature<3>({"Order.mark_cancelled", {"self", "cancelled_reason", "user_warn"},
                               {py::bool_(true)}},
                              [](py::object self, py::object reason, py::object user_warn) {
                                  // Comes before user_warn is looked at, so on a final order even
                                  // an unusable flag goes unnoticed.
                                  if (is_final(self)) return;
                                  // Read before anything changes: a flag without a truth
                                  // value (an array) leaves the order as it was.
                                  const bool warn = quillon::truthy(user_warn);
                                  // Fetched ahead of the message, so a failed lookup does not
                                  // leave a new reason beside the old status.
                                  py::object cancelled = status_member("CANCELLED");
                                  set_attr(self, "_message", reason);
                                  set_attr(self, "_status", cancelled);
                                  if (warn) warn_user(reason);
                              }));
    cls.def("set_frozen_price",
            with_signature<2>({"Order.set_frozen_price", {"self", "value"}},
                              [](py::object self, py::object value) {
                                  set_attr(self, "_frozen_price", value);
                              }));
    // The host's str(): a str subclass (an enum member, numpy.str_) becomes plain text.
    cls.def("set_secondary_order_id",
            with_signature<2>({"Order.set_secondary_order_id", {"self", "secondary_order_id"}},
                              [](py::object self, py::object id) {
                                  set_attr(self, "_secondary_order_id", quillon::builtin("str")(id));
                              }));
    cls.def("get_state", self_only("Order.get_state", get_state));
    cls.attr("set_state", quillon::native_method(m, "Order.set_state", nullptr, {"d"}, set_state));
    cls.def("__repr__", self_only("Order.__repr__", order_repr));
    cls.def("__simple_object__", self_only("Order.__simple_object__", [](py::object self) {
        return scope["properties"](self);
    }));
    quillon::def_enum_codecs(cls, "Order");
    cls.finish();
}

void build_styles(py::module_ &m) {
    py::object order_type = scope["ORDER_TYPE"];

    // Base of both styles. cal_style tests against it to tell a style from a price, and its own
    // get_limit_price raises, so a subclass has to supply one.
    quillon::PyClass base(m, "OrderStyle", py::make_tuple(quillon::builtin("object")));
    base.def("get_limit_price", self_only("OrderStyle.get_limit_price", [](py::object) -> py::object {
        quillon::raise(PyExc_NotImplementedError);
    }));
    // finish() gives back the class object, needed now as the base of the two classes below.
    py::object order_style = base.finish();

    quillon::PyClass market(m, "MarketOrder", py::make_tuple(order_style));
    // The member's own bound __repr__: every market order reads as MARKET.
    market.attr("__repr__", order_type.attr("MARKET").attr("__repr__"));
    market.def("get_limit_price",
               self_only("MarketOrder.get_limit_price", [](py::object) { return py::none(); }));
    market.finish();

    quillon::PyClass limit(m, "LimitOrder", py::make_tuple(order_style));
    // The price goes through Python's float(), so 10 is stored as 10.0 and a value float()
    // refuses, such as None, raises here rather than when an order is made.
    limit.def_init(with_signature<2>({"LimitOrder.__init__", {"self", "limit_price"}},
                                     [](py::object self, py::object price) {
                                         self.attr("limit_price") = quillon::builtin("float")(price);
                                     }));
    limit.attr("__repr__", order_type.attr("LIMIT").attr("__repr__"));
    limit.def("get_limit_price", self_only("LimitOrder.get_limit_price", [](py::object self) {
        return self.attr("limit_price");
    }));
    limit.finish();

    m.def("cal_style",
          with_signature<2>({"cal_style", {"price", "style"}}, [](py::object price, py::object style) -> py::object {
              // Neither argument given means a market order.
              if (price.is_none() && style.is_none()) return scope["MarketOrder"]();
              if (!style.is_none()) {
                  // A given style wins and the price is ignored; a style that is not an OrderStyle
                  // raises RuntimeError.
                  if (py::isinstance(style, scope["OrderStyle"])) return style;
                  quillon::raise(PyExc_RuntimeError);
              }
              // A style may also arrive in the price position and is returned as it is. Any other
              // price becomes a limit: cal_style(10, None) gives LimitOrder with 10.0.
              if (py::isinstance(price, scope["OrderStyle"])) return price;
              return scope["LimitOrder"](price);
          }));
}

}  // namespace

QUILLON_MODULE(order, m) {
    // Binding comes first and the imports next: build_styles reads ORDER_TYPE while it builds the
    // classes, so the names must already be in the scope.
    scope.bind(m);
    scope.import_names("ovquant.const", {"ORDER_STATUS", "ORDER_TYPE", "SIDE", "POSITION_EFFECT"});
    scope.import_names("ovquant.utils", {"id_gen"});
    scope.import_names("ovquant.utils.repr", {"property_repr", "properties"});
    scope.import_names("ovquant.utils.logger", {"user_system_log"});
    scope.import_names("ovquant.environment", {"Environment"});
    build_order(m);
    build_styles(m);
}
