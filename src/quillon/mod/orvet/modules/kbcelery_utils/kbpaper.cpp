// kbpaper: a read-only view of one paper-trading account, rebuilt in an engine
// environment of its own from the state its paper run persisted.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"

namespace {

using quillon::get_attr;

// Builds a portfolio from persisted state and exposes its totals and positions as properties. The
// constructor stores its arguments and makes a disk provider for the path; the engine is assembled
// in build_portfolio, which lazy_property wraps as portfolio. That step generates a configuration,
// creates an environment with its mods, sets the clock and the bars, and then loads the stored
// state into the broker's portfolio. The totals and the position rows all read through portfolio,
// and deleting the view calls del_instance on the Environment class.
quillon::ModuleScope scope;

const char *const kDoc =
    "实时读取simulate序列化信息获取数据\n"
    "portfolio读取当前交易组合相关信息\n"
    "ps:trade_logs交易日志将考虑像回测日志一样实时落库";

py::object now() { return scope["datetime"].attr("datetime").attr("now")(); }

void init(py::object self, py::object stock_market, py::object frequency, py::object paper_id,
          py::object capital_base, py::object path) {
    self.attr("stock_market") = stock_market;
    self.attr("frequency") = frequency;
    self.attr("paper_id") = paper_id;
    self.attr("capital_base") = capital_base;
    self.attr("cluster_conn") = scope["DiskPersistProvider"](path);
}

// The engine environment of the account, its mods started, at the wall-clock
// time now; its broker's portfolio with the persisted state restored.
py::object build_portfolio(py::object self) {
    py::none none;
    py::object service = scope["SimulateService"](none, none, none, none);
    py::object frequency = service.attr("map_frequncy")[self.attr("frequency")];
    py::dict base, request;
    base["frequency"] = frequency;
    request["base"] = base;
    py::object config = service.attr("gen_mod_config")(request, self.attr("stock_market").attr("lower")(),
                                                       self.attr("capital_base"));
    py::object env = scope["Environment"](config);

    py::object mods = scope["ModHandler"]();
    // The mods get the environment before start_up. The code below reads feed_gateway and broker
    // from that same environment, so it has to stay after the start.
    mods.attr("set_env")(env);
    mods.attr("start_up")();

    // One clock reading serves both the bar map and calendar_dt, so the two cannot differ by the
    // time that passes between the calls.
    py::object at = now();
    py::object bars = scope["BarMap"](env.attr("feed_gateway"), env.attr("config").attr("base").attr("frequency"));
    bars.attr("update_dt")(at);
    env.attr("set_bar_dict")(bars);
    env.attr("calendar_dt") = at;

    py::object portfolio = env.attr("broker").attr("get_portfolio")();
    py::object store = self.attr("cluster_conn");
    py::object state = store.attr("load")("portfolio");
    // A None from the store means there is nothing to restore, and the portfolio stays as the
    // broker made it.
    if (!state.is_none()) portfolio.attr("set_state")(state);

    // Restoring broker state is optional: a broker without set_state_conf is left alone. For the
    // others the already restored portfolio goes onto the environment first, so it is in place
    // when set_state_conf runs.
    if (py::hasattr(env.attr("broker"), "set_state_conf")) {
        env.attr("portfolio") = portfolio;
        py::object broker_state = store.attr("load")("broker");
        if (!broker_state.is_none()) env.attr("broker").attr("set_state_conf")(broker_state);
    }
    return portfolio;
}

// dict(row), as `dict(**row)` would refuse None.
py::dict row_copy(py::handle row) {
    if (row.is_none()) quillon::raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
    return py::dict(quillon::builtin("dict")(row));
}

py::list positions(py::object self) {
    // Taken once, so all rows of one read carry the same position_date, in local time and without
    // an offset, such as 2024-03-05T14:30:00.
    py::object stamp = now().attr("strftime")("%Y-%m-%dT%H:%M:%S");
    py::list rows;
    py::object items = self.attr("portfolio").attr("positions").attr("items")();
    for (py::handle item : items) {
        py::object position = py::reinterpret_borrow<py::object>(item)[py::int_(1)];
        for (py::handle row : position.attr("output_json")()) {
            // The stamp goes on a copy, so the mapping handed out by output_json does not gain a
            // position_date key.
            py::dict copy = row_copy(row);
            copy["position_date"] = stamp;
            rows.append(copy);
        }
    }
    return rows;
}

// A total: the portfolio's attribute as it is at the read.
template <const char *Name>
py::object total(py::object self) {
    return get_attr(self.attr("portfolio"), Name);
}

// Named arrays, because a string literal cannot be a template argument of total.
const char kTotalValue[] = "total_value";
const char kAvailableCash[] = "available_cash";
const char kMarketValue[] = "market_value";
const char kPnl[] = "pnl";

}  // namespace

QUILLON_MODULE(kbpaper, m) {
    scope.bind(m);
    scope.import_module("datetime", "datetime");
    scope.import_names("ovquant.mod", {"ModHandler"});
    scope.import_names("ovquant.environment", {"Environment"});
    scope.import_names("ovquant.model.bar", {"BarMap"});
    scope.import_names("ovquant.utils.disk_persist_provider", {"DiskPersistProvider"});
    scope.import_names("quillon.mod.orvet.utils.wrap_utils", {"lazy_property"});
    scope.import_names("quillon.mod.orvet.simulate", {"SimulateService"});

    quillon::PyClass cls(m, "KbPaper", py::make_tuple(quillon::builtin("object")), kDoc);
    cls.def_init(&init, "stock_market"_a, "frequency"_a, "paper_id"_a, "capital_base"_a, "path"_a);
    cls.attr("portfolio", scope["lazy_property"](py::cpp_function(&build_portfolio, py::name("portfolio"),
                                                                   py::scope(m), "self"_a)));
    cls.def_property("total_asset_value", &total<kTotalValue>);
    cls.def_property("ending_cash", &total<kAvailableCash>);
    cls.def_property("market_value", &total<kMarketValue>);
    cls.def_property("profit_and_loss", &total<kPnl>);
    cls.def_property("positions", &positions);
    cls.def("__del__", [](py::object) { scope["Environment"].attr("del_instance")(); });
    cls.finish();
}
