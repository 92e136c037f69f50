// BaselineAccount: a stock account that buys its benchmark with all of its
// cash at the first usable price and then only holds it.
#include "common/pyhelp.hpp"

namespace {

using quillon::builtin;
using quillon::truthy;

quillon::ModuleScope scope;

// Marks a constructor call without `backward_trade_set`: each such account
// gets an empty set of its own.
PyObject *no_trade_set = nullptr;  // lives as long as the process

py::object environment() { return scope["Environment"].attr("get_instance")(); }

// Books the whole cash into the benchmark at `price`.
void buy_benchmark(py::object self, py::object price) {
    // Position and cash are written directly, with no order or fee involved. int() cuts the
    // quantity to whole shares and the rest stays as cash: 1000 at a price of 3 buys 333 shares
    // and leaves 1.
    py::object position = self.attr("_positions").attr("get_or_create")(self.attr("benchmark"));
    py::object cash = self.attr("_total_cash");
    py::object quantity = builtin("int")(cash / price);
    position.attr("_quantity") = quantity;
    position.attr("_avg_price") = price;
    cash -= quantity * price;
    self.attr("_total_cash") = cash;
}

// Counts entries in `_positions`, not shares; this is what makes the purchase happen once.
bool holds_anything(py::object self) { return py::len(self.attr("_positions")) != 0; }

// Python's `a != b` in a condition.
bool py_ne(py::handle a, py::handle b) {
    // Asks the object for `!=` itself instead of negating `==`. The result may be something other
    // than a bool, so its truth value is taken, and that can raise too.
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}

bool valid_price(py::handle price) { return truthy(scope["is_valid_price"](price)); }

}  // namespace

QUILLON_MODULE(baseline_account, m) {
    scope.bind(m);
    scope.import_names("ovquant.environment", {"Environment"});
    scope.import_names("ovquant.events", {"EVENT"});
    scope.import_names("ovquant.utils", {"is_valid_price"});
    scope.import_relative(".stock_account", {"StockAccount"});

    // Has to exist before def_init, which uses it as a default. release() gives up ownership
    // without a decref, which keeps the object alive.
    no_trade_set = builtin("object")().release().ptr();

    quillon::PyClass cls(m, "BaselineAccount", py::make_tuple(m.attr("StockAccount")));

    cls.def_init(
        [](py::object self, py::object total_cash, py::object positions, py::object backward_trade_set,
           py::object dividend_receivable) {
            // Compared by identity, so an explicit None is not replaced and goes to the base
            // constructor as it is.
            if (backward_trade_set.ptr() == no_trade_set) backward_trade_set = py::set();
            builtin("super")(scope["BaselineAccount"], self)
                .attr("__init__")(total_cash, positions, backward_trade_set, dividend_receivable);
            // Read once at construction, so the Environment instance and its config must be ready
            // before an account is created.
            self.attr("benchmark") = environment().attr("config").attr("base").attr("benchmark");
        },
        "total_cash"_a, "positions"_a, "backward_trade_set"_a = py::handle(no_trade_set),
        "dividend_receivable"_a = py::none());

    cls.def("register_event", [](py::object self) {
        py::object bus = environment().attr("event_bus");
        py::object event = scope["EVENT"];
        // `_on_settlement` and `_before_trading` are not defined here and come from StockAccount.
        // The base register_event is not called, so these four listeners are the whole set
        // registered here.
        bus.attr("prepend_listener")(event.attr("SETTLEMENT"), self.attr("_on_settlement"));
        bus.attr("prepend_listener")(event.attr("PRE_BEFORE_TRADING"), self.attr("_before_trading"));
        bus.attr("prepend_listener")(event.attr("PRE_BAR"), self.attr("_on_bar"));
        bus.attr("prepend_listener")(event.attr("TICK"), self.attr("_on_tick"));
    });

    cls.def(
        "_on_bar",
        [](py::object self, py::object event) {
            if (holds_anything(self)) return;
            py::object price = event.attr("bar_dict")[self.attr("benchmark")].attr("close");
            // An unusable price leaves the account empty, and the next bar tries again.
            if (!valid_price(price)) return;
            buy_benchmark(self, price);
        },
        "event"_a);

    cls.def(
        "_on_tick",
        [](py::object self, py::object event) {
            if (holds_anything(self)) return;
            py::object tick = event.attr("tick");
            // Ticks of other instruments are skipped before their price is looked at.
            if (py_ne(tick.attr("order_book_id"), self.attr("benchmark"))) return;
            py::object price = tick.attr("last");
            if (!valid_price(price)) return;
            buy_benchmark(self, price);
        },
        "event"_a);

    cls.finish();
}
