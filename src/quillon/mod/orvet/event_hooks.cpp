// event_hooks: calls a strategy's on_order and on_trade on the engine's order
// and trade events, from the start of each strategy run.
#include "common/pyhelp.hpp"

namespace {

quillon::ModuleScope scope;

// The order events, in the order the order callback is subscribed to them.
const char *const kOrderEvents[] = {
    "ORDER_PENDING_NEW",    "ORDER_CREATION_PASS",       "ORDER_CREATION_REJECT",    "ORDER_PENDING_CANCEL",
    "ORDER_CANCELLATION_PASS", "ORDER_CANCELLATION_REJECT", "ORDER_UNSOLICITED_UPDATE", "TRADE",
};

// Calls `callback(strategy.user_context, event.<record>)`: the context of the
// moment of the event, the event's own record.
py::object strategy_handler(py::object callback, py::object strategy, const char *record) {
    return py::cpp_function(
        [callback, strategy, record](py::object event) {
            return callback(strategy.attr("user_context"), event.attr(record));
        },
        py::name(record[0] == 'o' ? "on_order_handler" : "on_trade_handler"), "event"_a);
}

void load_strategy(py::object self, py::object /*event*/) {
    py::object env = self.attr("_env");
    py::object strategy = env.attr("get_user_strategy")();
    py::object scope_names = strategy.attr("scope");
    py::object events = scope["EVENT"];

    py::object on_order = scope_names.attr("get")("on_order");
    if (quillon::truthy(on_order)) {
        py::object handler = strategy_handler(on_order, strategy, "order");
        for (const char *name : kOrderEvents) env.attr("event_bus").attr("add_listener")(events.attr(name), handler);
    }
    py::object on_trade = scope_names.attr("get")("on_trade");
    if (quillon::truthy(on_trade))
        env.attr("event_bus").attr("add_listener")(events.attr("TRADE"), strategy_handler(on_trade, strategy, "trade"));
}

py::object register_(py::object cls, py::object name) {
    return py::cpp_function(
        [cls, name](py::object func) {
            py::object key = quillon::truthy(name) ? name : func.attr("__name__");
            py::setattr(cls, key, quillon::builtin("staticmethod")(func));
            return func;
        },
        py::name("decorator"), "func"_a);
}

}  // namespace

QUILLON_MODULE(event_hooks, m) {
    scope.bind(m);
    scope.import_names("ovquant.events", {"EVENT"});

    quillon::PyClass cls(m, "EventHooks", py::make_tuple(quillon::builtin("object")));
    cls.def_init([](py::object self, py::object env) { self.attr("_env") = env; }, "env"_a);
    cls.def("register_event", [](py::object self) {
        self.attr("_env").attr("event_bus").attr("add_listener")(scope["EVENT"].attr("PRE_STRATEGY_RUN"),
                                                                 self.attr("load_strategy"));
    });
    cls.def("load_strategy", &load_strategy, "event"_a, "加载用户策略内事件函数");
    cls.def_classmethod("register", &register_, "name"_a = py::none());
    cls.finish();
}
