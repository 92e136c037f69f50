// Order: the engine's order record with its status machine, and the order
// styles that tell a market order from a limit order.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/records.hpp"
#include "common/signature.hpp"

namespace {

using quillon::ModuleScope;
using quillon::Signature;
using quillon::with_signature;

ModuleScope scope;

// Fields in constructor order; a bare order has all of them None.
const char *const kFields[] = {
    "_order_id",    "_secondary_order_id", "_calendar_dt", "_trading_dt",      "_quantity",
    "_order_book_id", "_side",             "_position_effect", "_message",     "_filled_quantity",
    "_status",      "_frozen_price",       "_type",        "_avg_price",       "_transaction_cost"};

using quillon::get_attr;
using quillon::set_attr;

py::object status_member(const char *name) { return scope["ORDER_STATUS"].attr(name); }

bool is_final(py::handle self) {
    py::object status = get_attr(self, "_status");
    return status.not_equal(status_member("PENDING_NEW")) &&
           status.not_equal(status_member("ACTIVE")) &&
           status.not_equal(status_member("PENDING_CANCEL"));
}

py::object effect_name(py::handle effect) {
    return effect.is_none() ? py::object(py::none()) : quillon::enum_to_str(effect);
}

void warn_user(py::handle reason) { scope["user_system_log"].attr("warn")(reason); }

// Applies one fill. Everything is computed before any field changes, so a
// refused fill (too much quantity, or a failing trade value) leaves the order
// as it was.
void fill(py::object self, py::object trade) {
    py::object q = trade.attr("last_quantity");
    py::object filled = get_attr(self, "_filled_quantity");
    py::object quantity = get_attr(self, "_quantity");
    // Always checked: an optimised interpreter must not let an order over-fill.
    if (!(filled + q <= quantity)) quillon::raise(PyExc_AssertionError);

    py::object trading_dt = trade.attr("trading_datetime");
    py::object n = filled + q;
    py::object avg = get_attr(self, "_avg_price");
    // A fill of nothing leaves the average where it was (and divides by nothing).
    if (q.not_equal(py::int_(0)))
        avg = (avg * filled + py::object(trade.attr("last_price")) * q) / n;
    py::object cost = get_attr(self, "_transaction_cost") + (py::object(trade.attr("commission")) + trade.attr("tax"));

    set_attr(self, "_trading_dt", trading_dt);
    set_attr(self, "_avg_price", avg);
    set_attr(self, "_transaction_cost", cost);
    set_attr(self, "_filled_quantity", n);
    if ((quantity - n).equal(py::int_(0))) set_attr(self, "_status", status_member("FILLED"));
}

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

void set_state(py::object self, py::object d) {
    auto plain = [&](const char *name, const char *key) { set_attr(self, name, d[key]); };
    auto member = [&](const char *name, const char *key, const char *enum_name) {
        set_attr(self, name, quillon::str_to_enum(scope[enum_name], d[key]));
    };
    plain("_order_id", "order_id");
    if (quillon::contains(d, py::str("secondary_order_id"))) plain("_secondary_order_id", "secondary_order_id");
    plain("_calendar_dt", "calendar_dt");
    plain("_trading_dt", "trading_dt");
    plain("_order_book_id", "order_book_id");
    plain("_quantity", "quantity");
    member("_side", "side", "SIDE");
    py::object effect = d["position_effect"];
    set_attr(self, "_position_effect",
              effect.is_none() ? effect : quillon::str_to_enum(scope["POSITION_EFFECT"], effect));
    plain("_message", "message");
    plain("_filled_quantity", "filled_quantity");
    member("_status", "status", "ORDER_STATUS");
    plain("_frozen_price", "frozen_price");
    member("_type", "type", "ORDER_TYPE");
    plain("_transaction_cost", "transaction_cost");
    plain("_avg_price", "avg_price");
}

py::object limit_price(py::object self) {
    if (py::object(self.attr("type")).equal(scope["ORDER_TYPE"].attr("MARKET"))) return py::int_(0);
    return get_attr(self, "_frozen_price");
}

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

py::object from_create(py::object cls, py::object order_book_id, py::object quantity, py::object side,
                       py::object style, py::object position_effect) {
    py::object env = scope["Environment"].attr("get_instance")();
    py::object order = cls();
    set_attr(order, "_order_id", order.attr("order_id_gen")());
    set_attr(order, "_calendar_dt", env.attr("calendar_dt"));
    set_attr(order, "_trading_dt", env.attr("trading_dt"));
    set_attr(order, "_quantity", quantity);
    set_attr(order, "_order_book_id", order_book_id);
    set_attr(order, "_side", side);
    set_attr(order, "_position_effect", position_effect);
    set_attr(order, "_message", py::str(""));
    set_attr(order, "_filled_quantity", py::int_(0));
    set_attr(order, "_status", status_member("PENDING_NEW"));
    py::object order_type = scope["ORDER_TYPE"];
    if (py::isinstance(style, scope["LimitOrder"])) {
        set_attr(order, "_frozen_price", style.attr("get_limit_price")());
        set_attr(order, "_type", order_type.attr("LIMIT"));
    } else {
        set_attr(order, "_frozen_price", py::float_(0.0));
        set_attr(order, "_type", order_type.attr("MARKET"));
    }
    set_attr(order, "_avg_price", py::int_(0));
    set_attr(order, "_transaction_cost", py::int_(0));
    return order;
}

// A method of no argument but its instance.
template <class F>
auto self_only(const char *qualname, F f) {
    return with_signature<1>(Signature(qualname, {"self"}), std::move(f));
}

// Read-only property returning one field as stored.
struct FieldGetter {
    const char *name;
    py::object operator()(py::object self) const { return get_attr(self, name); }
};

void build_order(const py::module_ &m) {
    quillon::PyClass cls(m, "Order", py::make_tuple(quillon::builtin("object")));

    quillon::def_bare_init(cls, "Order", kFields);
    cls.def_classmethod("order_id_gen", with_signature<1>({"Order.order_id_gen", {"cls"}}, [](py::object klass) {
        return quillon::next_class_id(klass, "_order_id_gen", scope["id_gen"]);
    }));
    cls.def_classmethod(
        "__from_create__",
        with_signature<6>({"Order.__from_create__",
                           {"cls", "order_book_id", "quantity", "side", "style", "position_effect"}},
                          from_create));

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
    for (const Prop &p : props) cls.def_property(p.name, FieldGetter{p.field}, p.doc);
    cls.def_property(
        "unfilled_quantity",
        [](py::object self) { return get_attr(self, "_quantity") - get_attr(self, "_filled_quantity"); },
        "[int] 订单未成交数量");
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
    for (const Prop &p : more) cls.def_property(p.name, FieldGetter{p.field}, p.doc);
    cls.def_property("limit_price", limit_price,
                     "[float] 订单价格，只有在订单类型为'限价单'的时候才有意义");
    const Prop last[] = {
        {"type", "_type", "[ORDER_TYPE] 订单类型"},
        {"avg_price", "_avg_price", "[float] 成交均价"},
        {"transaction_cost", "_transaction_cost", "[float] 费用"},
        {"frozen_price", "_frozen_price", "[float] 冻结价格"},
    };
    for (const Prop &p : last) cls.def_property(p.name, FieldGetter{p.field}, p.doc);

    cls.def("is_final", self_only("Order.is_final", [](py::object self) { return is_final(self); }));
    cls.def("is_active", self_only("Order.is_active", [](py::object self) {
        return py::object(self.attr("status")).equal(status_member("ACTIVE"));
    }));
    cls.def("active", self_only("Order.active", [](py::object self) {
        set_attr(self, "_status", status_member("ACTIVE"));
    }));
    cls.def("set_pending_cancel", self_only("Order.set_pending_cancel", [](py::object self) {
        if (!is_final(self)) set_attr(self, "_status", status_member("PENDING_CANCEL"));
    }));
    cls.def("fill", with_signature<2>({"Order.fill", {"self", "trade"}}, fill));
    cls.def("mark_rejected",
            with_signature<2>({"Order.mark_rejected", {"self", "reject_reason"}},
                              [](py::object self, py::object reason) {
                                  if (is_final(self)) return;
                                  set_attr(self, "_message", reason);
                                  set_attr(self, "_status", status_member("REJECTED"));
                                  warn_user(reason);
                              }));
    cls.def("mark_cancelled",
            with_signature<3>({"Order.mark_cancelled", {"self", "cancelled_reason", "user_warn"},
                               {py::bool_(true)}},
                              [](py::object self, py::object reason, py::object user_warn) {
                                  if (is_final(self)) return;
                                  set_attr(self, "_message", reason);
                                  set_attr(self, "_status", status_member("CANCELLED"));
                                  if (quillon::truthy(user_warn)) warn_user(reason);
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
    cls.def("set_state", with_signature<2>({"Order.set_state", {"self", "d"}}, set_state));
    cls.def("__repr__", self_only("Order.__repr__", order_repr));
    cls.def("__simple_object__", self_only("Order.__simple_object__", [](py::object self) {
        return scope["properties"](self);
    }));
    quillon::def_enum_codecs(cls, "Order");
    cls.finish();
}

void build_styles(py::module_ &m) {
    py::object order_type = scope["ORDER_TYPE"];

    quillon::PyClass base(m, "OrderStyle", py::make_tuple(quillon::builtin("object")));
    base.def("get_limit_price", self_only("OrderStyle.get_limit_price", [](py::object) -> py::object {
        quillon::raise(PyExc_NotImplementedError);
    }));
    py::object order_style = base.finish();

    quillon::PyClass market(m, "MarketOrder", py::make_tuple(order_style));
    // The member's own bound __repr__: every market order reads as MARKET.
    market.attr("__repr__", order_type.attr("MARKET").attr("__repr__"));
    market.def("get_limit_price",
               self_only("MarketOrder.get_limit_price", [](py::object) { return py::none(); }));
    market.finish();

    quillon::PyClass limit(m, "LimitOrder", py::make_tuple(order_style));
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
              if (price.is_none() && style.is_none()) return scope["MarketOrder"]();
              if (!style.is_none()) {
                  if (py::isinstance(style, scope["OrderStyle"])) return style;
                  quillon::raise(PyExc_RuntimeError);
              }
              if (py::isinstance(price, scope["OrderStyle"])) return price;
              return scope["LimitOrder"](price);
          }));
}

}  // namespace

QUILLON_MODULE(order, m) {
    scope.bind(m);
    scope.import_names("ovquant.const", {"ORDER_STATUS", "ORDER_TYPE", "SIDE", "POSITION_EFFECT"});
    scope.import_names("ovquant.utils", {"id_gen"});
    scope.import_names("ovquant.utils.repr", {"property_repr", "properties"});
    scope.import_names("ovquant.utils.logger", {"user_system_log"});
    scope.import_names("ovquant.environment", {"Environment"});
    build_order(m);
    build_styles(m);
}
