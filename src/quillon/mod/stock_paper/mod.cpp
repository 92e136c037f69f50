// mod: the paper-trading plug-in. The stock simulation plug-in, started in
// simulation mode with the paper event source, matching at the current bar's
// close and the volume limit on.
#include "common/pyhelp.hpp"

namespace {

quillon::ModuleScope scope;

PyObject *paper_mod_class = nullptr;  // lives as long as the process

void start_up(py::object self, py::object env, py::object mod_config) {
    quillon::builtin("super")(py::handle(paper_mod_class), self).attr("start_up")(env, mod_config);
    // After the base start-up, so that these settings are the ones that hold.
    env.attr("feed_gateway").attr("set_simulate")();
    env.attr("set_event_source")(scope["SimulateEventSource"](env));
    env.attr("broker").attr("switcher_trade_type")(scope["MATCHING_TYPE"].attr("CURRENT_BAR_CLOSE"));
    env.attr("broker").attr("switch_simulate_volume_limit")(py::bool_(true));
}

}  // namespace

QUILLON_MODULE(mod, m) {
    scope.bind(m);
    scope.import_names("quillon.mod.stock.mod", {"SimulationMod"});
    scope.import_relative(".stock_event_source", {"SimulateEventSource"});
    scope.import_names("ovquant.const", {"MATCHING_TYPE"});

    quillon::PyClass cls(m, "StockPaperMod", py::make_tuple(m.attr("SimulationMod")));
    cls.def("start_up", &start_up, "env"_a, "mod_config"_a);
    paper_mod_class = cls.finish().release().ptr();
}
