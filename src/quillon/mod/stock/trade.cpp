// Trade: the record of one fill, its persisted state and its display row.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/records.hpp"
#include "common/signature.hpp"

#include <array>
#include <iterator>
#include <utility>
#include <vector>

namespace {

// Bound to the module when its body runs. The functions below look up Environment, SIDE,
// POSITION_EFFECT and id_gen through it, so a name has to be imported in the module body before
// code here can use it.
quillon::ModuleScope scope;

// Members in constructor order; a bare record has all of them None.
const char *const kMembers[] = {
    "_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax",
    "_trade_id", "_close_today_amount", "_side", "_position_effect", "_order_book_id",
    "_frozen_price"};

using quillon::get_attr;
using quillon::set_attr;

// The names are interned once, on the first call, and the array lives as long as the process, so
// the returned reference stays valid. Its length follows kMembers.
const std::array<PyObject *, std::size(kMembers)> &members() {
    static const auto names = quillon::intern_all(kMembers);
    return names;
}

// Unusable until the last statement of the module body binds it to the finished class; from_create
// depends on that.
quillon::BareRecords<std::size(kMembers)> bare_records;

// Runs per fill: arguments come by vectorcall, names are interned, and the
// module's names are still read at call time.
py::object from_create(const void *, py::handle cls, const py::handle *a) {
    // The positions in a follow the parameter names registered for __from_create__ in the module
    // body. Reordering one list without the other would silently swap values. The handles own
    // nothing.
    const py::handle order_id = a[0], price = a[1], amount = a[2], side = a[3], position_effect = a[4],
                     order_book_id = a[5], commission = a[6], tax = a[7], trade_id = a[8],
                     close_today_amount = a[9], frozen_price = a[10];
    // Fetched before the record is made, so a failing get_instance leaves no half-filled trade
    // behind.
    py::object env = quillon::call_method(scope[QUILLON_NAME("Environment")], QUILLON_NAME("get_instance"));
    // Every member is set below, in the order of the bare record.
    py::object trade = bare_records.make(cls);
    // A fill carries the engine's current times, never a time passed in.
    set_attr(trade, QUILLON_NAME("_calendar_dt"), get_attr(env, QUILLON_NAME("calendar_dt")));
    set_attr(trade, QUILLON_NAME("_trading_dt"), get_attr(env, QUILLON_NAME("trading_dt")));
    set_attr(trade, QUILLON_NAME("_price"), price);
    set_attr(trade, QUILLON_NAME("_amount"), amount);
    set_attr(trade, QUILLON_NAME("_order_id"), order_id);
    set_attr(trade, QUILLON_NAME("_commission"), commission);
    set_attr(trade, QUILLON_NAME("_tax"), tax);
    // Only None asks for a generated id; 0 or an empty string is kept as given. The generator is
    // looked up on cls, so a subclass that replaces trade_id_gen has its own version used.
    set_attr(trade, QUILLON_NAME("_trade_id"),
             trade_id.is_none() ? quillon::call_method(cls, QUILLON_NAME("trade_id_gen")) : trade_id);
    set_attr(trade, QUILLON_NAME("_close_today_amount"), close_today_amount);
    set_attr(trade, QUILLON_NAME("_side"), side);
    set_attr(trade, QUILLON_NAME("_position_effect"), position_effect);
    set_attr(trade, QUILLON_NAME("_order_book_id"), order_book_id);
    set_attr(trade, QUILLON_NAME("_frozen_price"), frozen_price);
    return trade;
}

// Builds the mapping that set_state reads back: the same thirteen keys, named without the leading
// underscore. The two enum members are stored as strings, the other values as they are.
py::dict get_state(py::object self) {
    py::dict d;
    d["order_id"] = get_attr(self, "_order_id");
    d["calendar_dt"] = get_attr(self, "_calendar_dt");
    d["trading_dt"] = get_attr(self, "_trading_dt");
    d["order_book_id"] = get_attr(self, "_order_book_id");
    d["price"] = get_attr(self, "_price");
    d["amount"] = get_attr(self, "_amount");
    d["side"] = quillon::enum_to_str(get_attr(self, "_side"));
    py::object effect = get_attr(self, "_position_effect");
    // None stays None in the state, and set_state makes the same exception on the way back.
    d["position_effect"] = effect.is_none() ? effect : quillon::enum_to_str(effect);
    d["frozen_price"] = get_attr(self, "_frozen_price");
    d["commission"] = get_attr(self, "_commission");
    d["tax"] = get_attr(self, "_tax");
    d["trade_id"] = get_attr(self, "_trade_id");
    d["close_today_amount"] = get_attr(self, "_close_today_amount");
    return d;
}

// Every key is read and every name looked up before the first member
// changes: a mapping that fails leaves the record as it was.
void set_state(py::object self, py::object d) {
    // Holds a reference to each new value until the final loop writes them. A new member needs an
    // entry here, in get_state, in kMembers and in from_create.
    std::vector<std::pair<const char *, py::object>> members;
    members.reserve(13);
    // The pair stores an object, so the lookup of d[key] happens right here and a missing key
    // raises before anything is written.
    auto plain = [&](const char *name, const char *key) { members.emplace_back(name, d[key]); };
    plain("_order_id", "order_id");
    plain("_calendar_dt", "calendar_dt");
    plain("_trading_dt", "trading_dt");
    plain("_order_book_id", "order_book_id");
    plain("_price", "price");
    plain("_amount", "amount");
    members.emplace_back("_side", quillon::str_to_enum(scope["SIDE"], d["side"]));
    py::object effect = d["position_effect"];
    members.emplace_back("_position_effect",
                         effect.is_none() ? effect : quillon::str_to_enum(scope["POSITION_EFFECT"], effect));
    plain("_frozen_price", "frozen_price");
    plain("_commission", "commission");
    plain("_tax", "tax");
    plain("_trade_id", "trade_id");
    plain("_close_today_amount", "close_today_amount");
    for (auto &[name, value] : members) set_attr(self, name, value);
}

// The row for the web display; "symbol_ty" CUSTOM has it shown field by field.
py::dict output_json(py::object self) {
    // These imports run on each call, so loading this module does not load the stock model.
    py::object side_enum = py::module_::import("ovquant.const").attr("SIDE");
    py::module_ model = py::module_::import("quillon.mod.stock.model");
    py::object future_types = model.attr("INST_TYPE_IN_FUTURE_ACCOUNT");
    py::object option_types = model.attr("INST_TYPE_IN_OPTION_ACCOUNT");
    py::object env = scope["Environment"].attr("get_instance")();

    py::object quantity = self.attr("last_quantity");
    py::object price = self.attr("last_price");
    // Compared with Python equality; a side that does not equal BUY is treated as a sale in
    // everything below.
    bool buy = self.attr("side").equal(side_enum.attr("BUY"));
    py::int_ sign(buy ? 1 : -1);

    // Sales show a negative amount: 100 becomes -100. Only floats are rounded, so -2.718 becomes
    // -2.72 while an int stays an int. The values further down use the unrounded quantity.
    py::object amount = buy ? quantity : quantity * py::int_(-1);
    if (py::isinstance<py::float_>(amount)) amount = quillon::py_round(amount, 2);

    py::dict row;
    row["symbol_ty"] = "CUSTOM";
    row["dt"] = self.attr("trading_datetime");
    row["order_id"] = self.attr("exec_id");
    row["asset_code"] = self.attr("order_book_id");
    row["trade_price"] = price;
    row["commissions"] = self.attr("commission");
    row["trade_amount"] = amount;
    // Signed like the amount: selling 100 at 12.5 gives 100 * 12.5 * -1 = -1250.0. Option trades
    // replace this value below.
    row["trade_value"] = quantity * price * sign;
    row["operation_type"] = buy ? "BUY" : "SALE";
    // A buy has no cost entry but None; a sale shows the tax without its sign, so both -5 and 5
    // give 5.
    row["cost"] = buy ? py::object(py::none()) : quillon::builtin("abs")(self.attr("tax"));

    py::object instrument = env.attr("feed_gateway").attr("instruments")(self.attr("order_book_id"));
    py::object kind = instrument.attr("enum_type");
    // The margin key exists only in rows for these types. It carries no sign for the side:
    // quantity 2, frozen price 3000 and rate 0.1 give 600 for a buy and a sale alike, though the
    // rate itself is asked for by direction.
    if (quillon::contains(future_types, kind)) {
        py::object rate = env.attr("broker").attr("get_margin_rate")(
            self.attr("order_book_id"), buy ? "long" : "short");
        row["margin"] = quantity * self.attr("frozen_price") * rate;
    } else if (quillon::contains(option_types, kind)) {
        // Overwrites the plain value with one scaled by the contract multiplier: selling 2 at 0.05
        // with multiplier 10000 gives -1000.
        row["trade_value"] = quantity * price * instrument.attr("contract_multiplier") * sign;
    }
    return row;
}

using quillon::Signature;
using quillon::with_signature;

// Wraps a function taking only self, so that it carries the given qualified name and signature.
template <class F>
auto self_only(const char *qualname, F f) {
    return with_signature<1>(Signature(qualname, {"self"}), std::move(f));
}

}  // namespace

QUILLON_MODULE(trade, m) {
    // Comes first, since the imports and all later lookups go through scope.
    scope.bind(m);
    scope.import_names("ovquant.const", {"SIDE", "POSITION_EFFECT"});
    scope.import_names("ovquant.utils", {"id_gen"});
    scope.import_names("ovquant.utils.repr", {"property_repr", "properties"});
    scope.import_names("ovquant.environment", {"Environment"});

    quillon::PyClass cls(m, "Trade", py::make_tuple(quillon::builtin("object")));
    // Kept in a variable because the function inside it is needed again when bare_records is
    // bound.
    py::object init = quillon::bare_init(m, "Trade.__init__", members());
    cls.attr("__init__", init);
    // Reads id_gen from the module on each call, so a replacement there takes effect. from_create
    // calls this when it gets no trade id.
    cls.attr("trade_id_gen",
             quillon::native_classmethod(m, "Trade.trade_id_gen", {}, {}, [](const void *, py::handle klass,
                                                                              const py::handle *) {
                 return quillon::next_class_id(klass, QUILLON_NAME("_trade_id_gen"), scope[QUILLON_NAME("id_gen")]);
             }));
    // The five defaults belong to the last five parameters, commission to frozen_price; the first
    // six must be passed.
    cls.attr("__from_create__",
             quillon::native_classmethod(m, "Trade.__from_create__",
                                         {"order_id", "price", "amount", "side", "position_effect", "order_book_id",
                                          "commission", "tax", "trade_id", "close_today_amount", "frozen_price"},
                                         {py::float_(0.0), py::float_(0.0), py::none(), py::int_(0), py::int_(0)},
                                         from_create));
    quillon::def_enum_codecs(cls, "Trade");
    cls.def("get_state", self_only("Trade.get_state", get_state));
    cls.def("set_state", with_signature<2>({"Trade.set_state", {"self", "d"}}, set_state));
    cls.def("__simple_object__", self_only("Trade.__simple_object__", [](py::object self) {
        return scope["properties"](self);
    }));
    cls.def("output_json", self_only("Trade.output_json", output_json));
    // The engine's renderer, taken as the class's own text form.
    cls.attr("__repr__", scope["property_repr"]);

    // Public names do not always mirror the member: datetime reads _calendar_dt, while
    // trading_datetime reads _trading_dt.
    const std::pair<const char *, const char *> props[] = {
        {"order_book_id", "_order_book_id"}, {"trading_datetime", "_trading_dt"},
        {"datetime", "_calendar_dt"},        {"order_id", "_order_id"},
        {"last_price", "_price"},            {"last_quantity", "_amount"},
        {"commission", "_commission"},       {"tax", "_tax"}};
    for (const auto &p : props) cls.attr(p.first, quillon::field_property(m, p.first, quillon::intern(p.second)));
    // Computed on each read and not stored, so it follows later changes to either member. Tax 1.5
    // and commission 5 give 6.5. Both operands stay alive until the addition is done, and steal
    // takes over the new reference it returns.
    cls.attr("transaction_cost",
             py::module_::import("builtins").attr("property")(quillon::native_getter(
                 m, "transaction_cost", nullptr, [](const void *, py::handle self, const py::handle *) {
                     return quillon::steal(PyNumber_Add(get_attr(self, QUILLON_NAME("_tax")).ptr(),
                                                        get_attr(self, QUILLON_NAME("_commission")).ptr()));
                 })));
    const std::pair<const char *, const char *> more[] = {
        {"side", "_side"},
        {"position_effect", "_position_effect"},
        {"exec_id", "_trade_id"},
        {"frozen_price", "_frozen_price"},
        {"close_today_amount", "_close_today_amount"}};
    for (const auto &p : more) cls.attr(p.first, quillon::field_property(m, p.first, quillon::intern(p.second)));
    // Has to come last, as it needs the finished class. The macro does not check its argument, so
    // init must remain an instance method object. Passing members() gives the records the same
    // names and order as __init__.
    bare_records.bind(cls.finish(), PyInstanceMethod_GET_FUNCTION(init.ptr()), members());
}
