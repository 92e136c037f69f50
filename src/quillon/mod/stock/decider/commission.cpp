// Commission models the engine prices each fill with: stocks and funds,
// futures and options, on an abstract base that keeps cost styles per symbol.
#include "common/pyhelp.hpp"

namespace {

using quillon::builtin;
using quillon::truthy;

// Must be bound to the module before the define_ functions run, since they and the methods they
// create read classes and constants through it.
quillon::ModuleScope scope;

// Python's `a == b` / `a < b` in a condition: rich comparison, then truth.
bool py_eq(py::handle a, py::handle b) {
    // The comparison may return an object other than a bool, so its truth is taken in a second
    // step. Identical objects get no shortcut, as they would from PyObject_RichCompareBool: a NaN
    // is unequal to itself.
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}

bool py_lt(py::handle a, py::handle b) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}

bool is_instance(py::handle obj, const char *cls_name) {
    return py::isinstance(obj, scope[cls_name]);
}

// `super(<cls_name>, self).__init__()`, the class looked up on the module.
void init_base(const char *cls_name, py::object self) {
    // The form of super() without arguments relies on the class cell of a method written in
    // Python, which a native function lacks, so class and instance are passed explicitly.
    builtin("super")(scope[cls_name], self).attr("__init__")();
}

py::object environment() { return scope["Environment"].attr("get_instance")(); }

py::object to_float(py::handle v) { return builtin("float")(v); }

// ------------------------------------------------------------------ base

// The abstract `get_commission` of the base: a method descriptor that the
// host's `abc.abstractmethod` can mark, so ABCMeta sees it in subclasses too.
py::object make_abstract_get_commission(const py::module_ &m) {
    quillon::PyClass holder(m, "_AbstractMethod", py::make_tuple(builtin("object")));
    // Called as `(commission, trade)`, so a wrong call is the host's type error.
    holder.def(
        "__call__",
        [](py::object, py::object, py::object) -> py::object {
            quillon::raise(PyExc_NotImplementedError);
        },
        "obj"_a, py::pos_only(), "trade"_a);
    holder.def(
        "__get__",
        [](py::object self, py::object obj, py::object) -> py::object {
            // Read from the class, the descriptor returns itself, so ABCMeta finds the abstract
            // mark on it. Read from an instance it binds like a function, and a super call from a
            // subclass ends in __call__ and its NotImplementedError.
            if (obj.is_none()) return self;
            return py::module_::import("types").attr("MethodType")(self, obj);
        },
        "obj"_a, "objtype"_a = py::none());
    // An instance stands in for the function because a built-in function object takes no new
    // attributes, while abstractmethod works by setting one on its argument.
    py::object fn = holder.create()();
    fn.attr("__name__") = "get_commission";
    fn.attr("__qualname__") = "BaseCommission.get_commission";
    return scope["abc"].attr("abstractmethod")(fn);
}

void define_base(py::module_ &m) {
    py::object base = scope["with_metaclass"](scope["abc"].attr("ABCMeta"), builtin("object"));
    quillon::PyClass cls(m, "BaseCommission", py::make_tuple(base));
    cls.def_init([](py::object self) {
        // Reading a symbol without a style creates a PerShare() and stores it, so
        // get_symbol_cal_style can add entries, and a change made to the returned style stays in
        // effect.
        self.attr("cal_styles") = scope["defaultdict"](scope["PerShare"]);
    });
    cls.attr("get_commission", make_abstract_get_commission(m));
    cls.def(
        "set_symbol_cal_style",
        [](py::object self, py::object cal_style) {
            // The key is the style's own symbol, so a second style for the same symbol replaces
            // the first.
            self.attr("cal_styles")[cal_style.attr("symbol")] = cal_style;
        },
        "cal_style"_a);
    cls.def(
        "get_symbol_cal_style",
        [](py::object self, py::object symbol) { return self.attr("cal_styles")[symbol]; },
        "symbol"_a = "default");
    cls.finish();
}

// ------------------------------------------------------------------ stocks

py::object default_style(py::object self) { return self.attr("get_symbol_cal_style")(); }

void define_stock(py::module_ &m) {
    quillon::PyClass cls(m, "StockCommission", py::make_tuple(m.attr("BaseCommission")));
    cls.def_init(
        [](py::object self, py::object multiplier, py::object min_commission) {
            // The base must run first: it creates cal_styles, which the cost methods read.
            init_base("StockCommission", self);
            self.attr("rate") = scope["DEFAULT_COMMISSION_RATE"];
            self.attr("multiplier") = multiplier;
            self.attr("commission_map") = scope["defaultdict"](
                py::cpp_function([min_commission]() { return min_commission; }, py::name("min_commission")));
            self.attr("min_commission") = min_commission;
        },
        "multiplier"_a, "min_commission"_a = m.attr("DEFAULT_MIN_COMMISSION"));

    // A PerTrade cost of 3 with a multiplier of 2 gives 6, and a PerTrade style without a cost
    // uses the minimum commission in its place. Any other style returns the minimum without the
    // multiplier.
    cls.def("get_per_trade_cost", [](py::object self) -> py::object {
        py::object style = default_style(self);
        if (!is_instance(style, "PerTrade")) return self.attr("min_commission");
        py::object cost = style.attr("values").attr("get")("cost", self.attr("min_commission"));
        return scope["np"].attr("float64")(cost) * self.attr("multiplier");
    });

    // The fallback is the instance's current rate, which get_commission overwrites when a PerShare
    // style applies.
    cls.def("get_rate", [](py::object self) -> py::object {
        py::object style = default_style(self);
        if (!is_instance(style, "PerShare")) return self.attr("rate");
        return style.attr("values").attr("get")("cost", self.attr("rate"));
    });

    cls.def("get_min_commission", [](py::object self) -> py::object {
        py::object style = default_style(self);
        if (!is_instance(style, "PerShare")) return self.attr("min_commission");
        return style.attr("values").attr("get")("min_trade_cost", self.attr("min_commission"));
    });

    cls.def(
        "get_commission",
        [](py::object self, py::object trade) -> py::object {
            py::object order_book_id = trade.attr("order_book_id");
            py::object env = environment();
            py::object style = default_style(self);

            py::object gateway = env.attr("feed_gateway");
            // Fund fills return from this branch, so neither the user's style nor the minimum
            // commission touches them.
            if (py_eq(gateway.attr("instruments")(order_book_id).attr("type"), py::str("PublicFund"))) {
                py::object rate;
                if (py_eq(trade.attr("side"), scope["SIDE"].attr("BUY"))) {
                    py::object r = env.attr("feed_gateway").attr("public_fund_commission")(order_book_id, true);
                    // On a buy the fee is taken as part of the amount paid: r = 0.015 becomes
                    // 0.015 / 1.015, about 0.01478. The other side uses the rate as given.
                    rate = r / (py::int_(1) + r);
                } else {
                    rate = env.attr("feed_gateway").attr("public_fund_commission")(order_book_id, false);
                }
                return trade.attr("last_price") * trade.attr("last_quantity") * rate *
                       self.attr("multiplier");
            }

            // A style with empty values changes nothing. A PerTrade style settles the fee at once,
            // while a PerShare style is written into the instance before the cost is computed and
            // so stays in force for later fills.
            if (py::len(style.attr("values")) > 0) {
                if (is_instance(style, "PerTrade")) return self.attr("get_per_trade_cost")();
                if (is_instance(style, "PerShare")) {
                    self.attr("min_commission") = self.attr("get_min_commission")();
                    self.attr("rate") = self.attr("get_rate")();
                }
            }

            // Price 10, quantity 1000, rate 0.00025 and multiplier 1 cost 2.5, which is below a
            // minimum of 5, so 5 is returned. The multiplier scales the proportional cost but not
            // the minimum.
            py::object cost_money = trade.attr("last_price") * trade.attr("last_quantity") *
                                    self.attr("rate") * self.attr("multiplier");
            py::object minimum = self.attr("min_commission");
            if (py_lt(cost_money, minimum)) return minimum;
            return cost_money;
        },
        "trade"_a);
    cls.finish();
}

// ------------------------------------------------------------------ futures

// Adds p * n * m * fee (by turnover) or n * fee (per contract) to the sum,
// left to right; the fee is read and converted when its factor is reached.
py::object add_fee(py::object sum, py::handle contract, const char *fee, bool by_money,
                   py::handle price, py::object count, py::handle multiplier) {
    // By turnover, price 4000, 2 contracts, multiplier 300 and fee 0.00002 add 48; per contract, 2
    // contracts at 3.5 add 7. Without by_money the multiplier is None and must stay out of the
    // product.
    py::object product = count;
    if (by_money)
        product = py::reinterpret_borrow<py::object>(price) * count *
                  py::reinterpret_borrow<py::object>(multiplier);
    return sum + product * to_float(contract.attr(fee));
}

// Applies the user style stored under the contract's variety code to the
// private copy of the contract.
void apply_style(py::object self, py::object contract) {
    py::object variety = contract.attr("futures_variety_code");
    // A variety without a style gets a fresh PerShare() stored under its code by this read.
    py::object style = self.attr("get_symbol_cal_style")(variety);
    py::object values = style.attr("values");

    // Short keys gain their long names in the stored style itself.
    py::dict aliases = self.attr("convert_fields");
    for (auto item : aliases) {
        // The short key stays beside the long one and wins over it: a long name already present is
        // overwritten on each call.
        if (values.contains(item.first)) {
            py::dict update;
            update[item.second] = values[item.first];
            values.attr("update")(update);
        }
    }

    // A style whose values name no symbol gets the filler text, which does not equal the variety
    // code, and the contract keeps its own fees.
    py::object symbol = values.attr("get")("symbol", "IGNORESYMBOLE");
    if (!py_eq(symbol, variety)) return;
    py::object future_name = scope["DEFAULT_ACCOUNT_TYPE"].attr("FUTURE").attr("name");
    // The style's type is compared in upper case, so "future" and "FUTURE" count alike.
    if (!py_eq(style.attr("type").attr("upper")(), future_name)) return;

    // Only attributes in the contract's own __dict__ can be overridden; other keys of the style,
    // such as the short fee names, are passed over when the contract has no such attribute.
    py::object own = contract.attr("__dict__");
    py::list keys;
    for (auto key : values)
        if (own.contains(key)) keys.append(key);
    for (auto key : keys) py::setattr(contract, key, style[key]);
}

void define_future(py::module_ &m) {
    quillon::PyClass cls(m, "FutureCommission", py::make_tuple(m.attr("BaseCommission")));
    // These aliases sit on the class and are shared by its instances; apply_style reads them
    // through self, so a subclass can put its own in their place.
    py::dict aliases;
    aliases["open_cost"] = "open_position_fee";
    aliases["close_cost"] = "close_position_fee";
    aliases["close_today_cost"] = "close_today_position_fee";
    cls.attr("convert_fields", aliases);

    cls.def_init(
        [](py::object self, py::object multiplier, py::object hedge_type) {
            init_base("FutureCommission", self);
            self.attr("multiplier") = multiplier;
            self.attr("hedge_type") = hedge_type;
        },
        "multiplier"_a, "hedge_type"_a = scope["HEDGE_TYPE"].attr("SPECULATION"));

    cls.def(
        "get_commission",
        [](py::object self, py::object trade) -> py::object {
            py::object env = environment();
            py::object commission = py::int_(0);
            // apply_style sets attributes on the contract, so it works on a deep copy; otherwise
            // one user's fees would stay on the instrument that the environment hands out.
            py::object contract = scope["copy"].attr("deepcopy")(
                env.attr("get_instrument")(trade.attr("order_book_id")));
            apply_style(self, contract);

            py::object account_type = contract.attr("account_type");
            // Either the Chinese text or the enum member selects charging by turnover; any other
            // value is charged per contract.
            bool by_money = py_eq(account_type, py::str("按成交额")) ||
                            py_eq(account_type, scope["COMMISSION_TYPE"].attr("BY_MONEY"));

            py::object effect = trade.attr("position_effect");
            py::object price = trade.attr("last_price");
            py::object quantity = trade.attr("last_quantity");
            py::object multiplier = by_money ? py::object(contract.attr("contract_multiplier")) : py::object(py::none());
            py::object effects = scope["POSITION_EFFECT"];

            if (py_eq(effect, effects.attr("OPEN")))
                return add_fee(commission, contract, "open_position_fee", by_money, price, quantity,
                               multiplier);
            py::object today = trade.attr("close_today_amount");
            // Closing 5 contracts of which 2 were opened today charges 3 at the close fee and 2 at
            // the close-today fee. By turnover, CLOSE_ONLY_TODAY skips the first part; per
            // contract it is still added, and comes to 0 when the quantity equals today's amount.
            if (!(by_money && py_eq(effect, effects.attr("CLOSE_ONLY_TODAY"))))
                commission = add_fee(commission, contract, "close_position_fee", by_money, price,
                                     quantity - today, multiplier);
            return add_fee(commission, contract, "close_today_position_fee", by_money, price, today,
                           multiplier);
        },
        "trade"_a);
    cls.finish();
}

// ------------------------------------------------------------------ options

void define_option(py::module_ &m) {
    quillon::PyClass cls(m, "OptionCommission", py::make_tuple(m.attr("BaseCommission")));
    cls.def_init([](py::object self) {
        init_base("OptionCommission", self);
        self.attr("cost") = scope["DEFAULT_MIN_COMMISSION"];
    });
    cls.def(
        "get_commission",
        [](py::object self, py::object trade) -> py::object {
            // Selling to open costs nothing. Other fills pay the fixed cost per contract, so 3
            // contracts at 5 cost 15, with no minimum and no user style.
            if (py_eq(trade.attr("side"), scope["SIDE"].attr("SELL")) &&
                py_eq(trade.attr("position_effect"), scope["POSITION_EFFECT"].attr("OPEN")))
                return py::int_(0);
            return trade.attr("last_quantity") * self.attr("cost");
        },
        "trade"_a);
    cls.finish();
}

}  // namespace

QUILLON_MODULE(commission, m) {
    scope.bind(m);
    scope.import_module("abc", "abc");
    scope.import_module("copy", "copy");
    scope.import_names("six", {"with_metaclass"});
    scope.import_names("collections", {"defaultdict"});
    scope.import_names("ovquant.const", {"HEDGE_TYPE", "COMMISSION_TYPE", "SIDE", "DEFAULT_ACCOUNT_TYPE"});
    scope.import_names("quillon.mod.stock.utils.const", {"POSITION_EFFECT"});
    scope.import_names("ovquant.environment", {"Environment"});
    scope.import_names("quillon.mod.stock.model", {"PerShare", "PerTrade"});
    scope.import_module("numpy", "np");

    // Stock rate on the traded value, and the minimum fee of one stock fill
    // (also the option fee per contract).
    m.attr("DEFAULT_COMMISSION_RATE") = py::float_(0.00025);
    m.attr("DEFAULT_MIN_COMMISSION") = py::int_(5);

    // The base comes first because the other three read BaseCommission from the module. The names
    // and constants above must exist by now too: default arguments such as the minimum commission
    // and HEDGE_TYPE's SPECULATION are read while the classes are defined.
    define_base(m);
    define_stock(m);
    define_future(m);
    define_option(m);
}
