// api_shared: the strategy API functions that switch the profiler on, name the
// benchmark and record values, and the decorators they are built from.
#include "common/pyhelp.hpp"
#include "common/callable.hpp"

#include <string>

namespace {

using quillon::truthy;

// Holds the module's own names. The module body binds it first, and names set with m.attr, such as
// noop and __all__, are then read back through it. The functions look names up here when they are
// called, so an attribute replaced on the module takes effect at the next call.
quillon::ModuleScope scope;

const char *const kNotAList = "enable_profile 参数不是 list() 类型";

py::object environment() { return scope["Environment"].attr("get_instance")(); }

// Asked again at every call instead of being stored when a function is decorated, so decorating at
// import time needs no environment yet.
bool resume_mode() { return truthy(environment().attr("config").attr("base").attr("resume_mode")); }

// ---------------------------------------------------------------- decorators

py::object export_as_api(py::object func) {
    // The name is read from the function as passed in, so any wrapper already around it must carry
    // the public name. Exporting the same name twice lists it twice.
    scope["__all__"].attr("append")(func.attr("__name__"));
    return scope["decorate_api_exc"](func);
}

// The wrapper that resume_mode_noeffect and backtest_mode_noeffect return: it
// runs the function only when the run's resume mode is `_runs_in_resume`.
py::object mode_switched_call(py::object self, py::args args, py::kwargs kwargs) {
    // Both sides are reduced to booleans before they are compared. resume_mode_noeffect stores
    // false, so with resume mode on the test is true == false and the call gives None without
    // reaching the function.
    if (resume_mode() == truthy(self.attr("_runs_in_resume"))) return self.attr("_func")(*args, **kwargs);
    scope["noop"](*args, **kwargs);
    return py::none();
}

py::object mode_switched(py::object func, bool runs_in_resume) {
    py::object wrapper = scope["_ModeSwitchedCall"]();
    // wraps copies the name and docstring and merges the function's __dict__ into the wrapper. The
    // two private attributes are therefore set afterwards: if func is itself such a wrapper, its
    // own values would otherwise replace them.
    wrapper = scope["wraps"](func)(wrapper);
    // A compiled body reports its qualified name as "PyCapsule.<name>".
    py::object qualname = py::getattr(wrapper, "__qualname__", py::none());
    if (py::isinstance<py::str>(qualname) && truthy(qualname.attr("startswith")("PyCapsule.")))
        wrapper.attr("__qualname__") = wrapper.attr("__name__");
    wrapper.attr("_func") = func;
    wrapper.attr("_runs_in_resume") = py::bool_(runs_in_resume);
    return wrapper;
}

// ---------------------------------------------------------------- bodies

void enable_profile(py::object func_list) {
    // A tuple or a single function is only logged as an error. Nothing is raised, and both
    // profiler settings stay as they were.
    if (!PyList_Check(func_list.ptr())) {
        scope["log"].attr("error")(kNotAList);
        return;
    }
    environment().attr("config").attr("extra").attr("enable_profiler") = py::bool_(true);
    environment().attr("config").attr("extra").attr("profiler_functions") = func_list;
}

void set_benchmark(py::object order_book_id) {
    // The check comes before the write, so an id that makes it raise leaves the configured
    // benchmark unchanged.
    scope["verify_that"]("order_book_id").attr("_is_valid_instrument")("set_benchmark", order_book_id);
    environment().attr("config").attr("base").attr("benchmark") = order_book_id;
    scope["in_log"].attr("info")(order_book_id, "type"_a = "BENCHMARK");
}

// Keyword arguments only, refused as Python refuses them for `def f(**kwargs)`.
void refuse_positional(const char *name, const py::args &args) {
    // One value gives "record() takes 0 positional arguments but 1 was given"; two give "2 were
    // given".
    const std::size_t n = args.size();
    if (n == 0) return;
    quillon::raise(PyExc_TypeError, std::string(name) + "() takes 0 positional arguments but " +
                                        std::to_string(n) + (n == 1 ? " was" : " were") + " given");
}

void record(py::args args, py::kwargs kwargs) {
    refuse_positional("record", args);
    // A falsy _env makes the call return quietly with nothing recorded, but positional arguments
    // have been refused by then either way.
    py::object env = scope["Environment"].attr("_env");
    if (!truthy(env)) return;
    py::object recorded = env.attr("record_dict");
    // A filled record is updated in place: a=1 followed by a=2, b=3 leaves a=2, b=3. An empty or
    // None record is replaced by a new dict, so a reference held to the old empty one does not see
    // the values.
    if (truthy(recorded))
        recorded.attr("update")(kwargs);
    else
        env.attr("record_dict") = py::dict(kwargs);
}

void record_json(py::args args, py::kwargs kwargs) {
    refuse_positional("record_json", args);
    // Everything is encoded before anything is recorded.
    py::dict encoded;
    py::object dumps = scope["json"].attr("dumps");
    for (auto item : kwargs) encoded[item.first] = dumps(item.second);
    // Goes through the module's exported record, decorator included, so storing follows the same
    // rules. The values arrive as JSON text: x=[1, 2] is recorded as the string "[1, 2]".
    scope["record"](**encoded);
}

// A body named as the API function it becomes, on this module.
template <class F, class... Extra>
py::object body(const py::module_ &m, const char *name, F &&f, const Extra &...extra) {
    return py::cpp_function(std::forward<F>(f), py::name(name), py::scope(m), extra...);
}

}  // namespace

QUILLON_MODULE(api_shared, m) {
    scope.bind(m);
    scope.import_module("json", "json");
    scope.import_names("functools", {"wraps"});
    scope.import_names("ovquant.api.api_base", {"decorate_api_exc"});
    scope.import_names("ovquant.const", {"EXECUTION_PHASE"});
    scope.import_names("ovquant.environment", {"Environment"});
    scope.import_names("ovquant.execution_context", {"ExecutionContext"});
    scope.import_names("ovquant.utils.arg_checker", {"verify_that"});
    scope.import_names("quillon.mod.orvet.utils.recorder", {"log", "in_log"});

    // The list must exist before the first export_as_api call, which appends to it. enable_profile
    // is entered by hand because it does not pass through that decorator.
    py::list all;
    all.append("enable_profile");
    m.attr("__all__") = all;

    m.attr("export_as_api") = py::cpp_function(&export_as_api, py::name("export_as_api"), py::scope(m), "func"_a);
    m.attr("noop") = py::cpp_function([](py::args, py::kwargs) {}, py::name("noop"), py::scope(m));
    // Not public: the wrapper objects of the two mode decorators.
    quillon::callable_class(m, "_ModeSwitchedCall", &mode_switched_call);
    m.attr("resume_mode_noeffect") = py::cpp_function(
        [](py::object func) { return mode_switched(func, false); }, py::name("resume_mode_noeffect"),
        py::scope(m), "func"_a);
    m.attr("backtest_mode_noeffect") = py::cpp_function(
        [](py::object func) { return mode_switched(func, true); }, py::name("backtest_mode_noeffect"),
        py::scope(m), "func"_a);

    // One list, shared by every call that omits the argument.
    py::list no_functions;
    m.attr("enable_profile") =
        scope["resume_mode_noeffect"](body(m, "enable_profile", &enable_profile, "func_list"_a = no_functions));

    py::object on_init = scope["ExecutionContext"].attr("enforce_phase")(scope["EXECUTION_PHASE"].attr("ON_INIT"));
    // The phase decorator wraps the mode switch, so it is entered first, even in a resumed run
    // where the body itself is skipped.
    m.attr("set_benchmark") = scope["export_as_api"](
        on_init(scope["resume_mode_noeffect"](body(m, "set_benchmark", &set_benchmark, "order_book_id"_a, "设置基准"))));

    m.attr("record") = scope["export_as_api"](body(m, "record", &record));
    m.attr("record_json") = scope["export_as_api"](body(m, "record_json", &record_json));
}
