// recorder: the strategy-facing log front `log` and the internal one `in_log`.
#include "common/pyhelp.hpp"
#include "common/callable.hpp"

#include <Python.h>

namespace {

// Filled at import by QUILLON_MODULE; the functions below look names up in it on each call, so the
// imports there have to run first.
quillon::ModuleScope scope;

const char *const kOverLimit = "日志条数超过限制,以下日志省略";
const char *const kBadKey = "回测标示编码失败！";

// PyErr_GetExcInfo reports the exception that a running `except` block is handling, as
// sys.exc_info() does, not one still being raised. It hands over new references, hence the three
// decrefs; outside a handler the value is null or None.
bool handling_exception() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_GetExcInfo(&type, &value, &tb);
    bool active = value != nullptr && value != Py_None;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return active;
}

py::object user_log() { return scope["user_normal_log"]; }

// ---------------------------------------------------------------- LogEncoder

py::object encoder_default(py::object self, py::object obj) {
    // The base `default` raises TypeError for a type JSON can't hold, and str(obj) then stands in
    // for the object. Errors outside Exception, such as KeyboardInterrupt, go on to the caller.
    try {
        return scope["json"].attr("JSONEncoder").attr("default")(self, obj);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::str(obj);
    }
}

// ---------------------------------------------------------------- logtime_support

// The wrapper of a level method: a callable object (so that `wraps` can give it
// the method's name and docstring) that binds like a function.
py::object stamped_call(py::object self, py::args args, py::kwargs kwargs) {
    // `self` is the _StampedCall; the log object comes first in args. A `datetime` given by the
    // caller is kept, even None. Otherwise the field is read from the current environment, with
    // None if there is no environment or it lacks the field.
    if (!kwargs.contains("datetime")) {
        py::object env = scope["Environment"].attr("_env");
        kwargs["datetime"] = env.is_none() ? py::object(py::none())
                                           : quillon::builtin("getattr")(env, self.attr("_dt_field"), py::none());
    }
    // The method's result is dropped, but its exceptions pass through; the error methods need that
    // to re-raise.
    self.attr("_func")(*args, **kwargs);
    return py::none();
}

// Works in two steps: the outer call captures dt_field, and the decorator it returns gives each
// function a _StampedCall of its own. `_StampedCall` and `wraps` are looked up when a function is
// decorated, so both must be in the module by then.
py::object logtime_support(py::object dt_field) {
    return py::cpp_function(
        [dt_field](py::object func) {
            py::object wrapper = scope["_StampedCall"]();
            wrapper.attr("_func") = func;
            wrapper.attr("_dt_field") = dt_field;
            return scope["wraps"](func)(wrapper);
        },
        py::name("decorator"));
}

// ---------------------------------------------------------------- Log

void log_init(py::object self) {
    self.attr("key") = py::bytes("");
    // ALL is 0 and holds back no level, as filtered() wants limited above the level's number: 0 >
    // 1, 0 > 2 and 0 > 3 all fail.
    self.attr("limited") = self.attr("LIMIT_MSG")["ALL"];
    self.attr("log_num") = py::int_(0);
    self.attr("is_limit") = py::bool_(true);
}

void set_key(py::object self, py::object key) {
    // Count and flag are reset before the key is encoded, so a key that fails still resets them
    // while the old key stays. `limited` and `has_error` carry over to the new key.
    self.attr("log_num") = py::int_(0);
    self.attr("is_limit") = py::bool_(true);
    if (!PyBytes_Check(key.ptr())) {
        try {
            key = key.attr("encode")("utf-8");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            scope["system_log"].attr("error")(kBadKey);
            quillon::raise(PyExc_Exception, kBadKey);
        }
    }
    self.attr("key") = key;
}

void set_limited(py::object self, py::object values, py::object is_limit) {
    // Case is ignored, so "WARN" and "warn" are the same. A name that matches none of the three
    // leaves `limited` as it was, though is_limit has already been stored by then.
    py::object level = values.attr("lower")();
    self.attr("is_limit") = is_limit;
    py::object limits = self.attr("LIMIT_MSG");
    if (level.equal(py::str("info")))
        self.attr("limited") = limits["INFO"];
    else if (level.equal(py::str("warn")))
        self.attr("limited") = limits["WARN"];
    else if (level.equal(py::str("error")))
        self.attr("limited") = limits["ERROR"];
}

py::object set_tofile(py::object self, py::object filename) {
    // Without a key no file is set up and the answer is False; with one, the caller gets whatever
    // log_tofile returns.
    if (!quillon::truthy(self.attr("key"))) return py::bool_(false);
    return scope["log_tofile"](user_log(), filename);
}

bool has_key(py::object self) { return quillon::truthy(self.attr("key")); }

// Error level without a run key: the first call passes on the exception the
// caller is handling; later ones, and any call outside a handler, return.
py::object keyless_error(py::object self) {
    if (quillon::truthy(self.attr("has_error"))) return py::none();
    if (!handling_exception()) return py::none();
    // Set on the instance, where it hides the class attribute's False, so `log` and `in_log` each
    // keep their own flag. It has to come before the re-raise, which does not return.
    self.attr("has_error") = py::bool_(true);
    quillon::reraise_handled();
}

// ---------------------------------------------------------------- BacktestLog

py::object backtest_info(py::object self, py::object message, py::args, py::kwargs) {
    if (has_key(self)) user_log().attr("info")(message);
    return py::none();
}

py::object backtest_error(py::object self, py::object message, py::args, py::kwargs) {
    // With a key the error is logged and the call returns, even inside a handler; show_error
    // re-raises there.
    if (!has_key(self)) return keyless_error(self);
    user_log().attr("error")(message);
    return py::none();
}

// ---------------------------------------------------------------- ShowLog

bool filtered(py::object self, const char *level) {
    // Strictly above: with limited at WARN (2), INFO is dropped as 2 > 1, while WARN passes as 2 >
    // 2 fails.
    py::object limited = self.attr("limited");
    py::object threshold = self.attr("LIMIT_MSG")[level];
    return limited > threshold;
}

py::str join_text(const py::args &args) {
    py::list texts;
    for (auto a : args) texts.append(py::str(a));
    return py::str(" ").attr("join")(texts);
}

py::object show_info(py::object self, py::args args, py::kwargs) {
    if (filtered(self, "INFO")) return py::none();
    py::object message = join_text(args);
    if (quillon::truthy(self.attr("is_limit"))) {
        // With the cap at 10000, counts 0 to 9999 log their own text, count 10000 logs the notice
        // instead, and from 10001 on the call returns early. The count goes up even without a key,
        // and warn and error don't touch it.
        py::object num = self.attr("log_num");
        py::object cap = self.attr("LOG_LIMIT_NUM");
        if (num > cap) return py::none();
        if (num.equal(cap)) message = py::str(kOverLimit);
        self.attr("log_num") = num + py::int_(1);
    }
    if (has_key(self)) user_log().attr("info")(message);
    return py::none();
}

py::object show_warn(py::object self, py::args args, py::kwargs) {
    if (filtered(self, "WARN")) return py::none();
    py::object message = join_text(args);
    if (has_key(self)) user_log().attr("warn")(message);
    return py::none();
}

py::object show_error(py::object self, py::args args, py::kwargs) {
    if (filtered(self, "ERROR")) return py::none();
    py::object message = join_text(args);
    if (!has_key(self)) return keyless_error(self);
    user_log().attr("error")(message);
    // Logged first, since the re-raise leaves the method. This happens on every keyed call inside
    // a handler, not just the first as in keyless_error.
    if (handling_exception()) quillon::reraise_handled();
    return py::none();
}

// The extra arguments name the parameters, so BacktestLog's `message` can be passed by keyword;
// ShowLog's methods take any number of positional values and need no names.
template <class F, class... Extra>
py::object level_method(const char *name, F &&f, const char *dt_field, const Extra &...extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
    return logtime_support(py::str(dt_field))(fn);
}

}  // namespace

QUILLON_MODULE(recorder, m) {
    scope.bind(m);
    m.doc() = "记录中间数据、日志数据的接口";
    scope.import_module("json", "json");
    scope.import_names("functools", {"wraps"});
    scope.import_names("ovquant.environment", {"Environment"});
    scope.import_names("ovquant.utils.logger", {"system_log", "user_normal_log", "log_tofile"});
    py::object object = quillon::builtin("object");

    quillon::PyClass encoder(m, "LogEncoder", py::make_tuple(m.attr("json").attr("JSONEncoder")));
    encoder.def("default", &encoder_default, "obj"_a);
    encoder.finish();

    m.attr("logtime_support") = py::cpp_function(&logtime_support, py::name("logtime_support"), "dt_field"_a);

    // Not public: the callable that logtime_support's decorator returns.
    quillon::callable_class(m, "_StampedCall", &stamped_call);

    py::dict limits;
    limits["ALL"] = 0;
    limits["INFO"] = 1;
    limits["WARN"] = 2;
    limits["ERROR"] = 3;

    quillon::PyClass log(m, "Log", py::make_tuple(object), "记录数据，送入消息中间件");
    log.attr("topic", py::str("Log"));
    log.attr("has_error", py::bool_(false));
    log.attr("LIMIT_MSG", limits);
    // Read through `self` on each info call, so a subclass or an instance can set its own cap.
    log.attr("LOG_LIMIT_NUM", py::int_(10000));
    log.def_init(&log_init);
    log.def("set_key", &set_key, "key"_a);
    log.def("set_limited", &set_limited, "values"_a, "is_limit"_a = true);
    log.def("set_tofile", &set_tofile, "filename"_a, "只有研究平台生效");
    // Log itself can't log: info and error raise until a subclass overrides them, and `warn`
    // exists in ShowLog alone.
    log.def("info", [](py::object, py::object, py::args, py::kwargs) -> py::object {
        quillon::raise(PyExc_NotImplementedError, "log.info");
    }, "message"_a);
    log.def("error", [](py::object, py::object, py::args, py::kwargs) -> py::object {
        quillon::raise(PyExc_NotImplementedError, "log.error");
    }, "message"_a);
    py::object log_cls = log.finish();

    quillon::PyClass backtest(m, "BacktestLog", py::make_tuple(log_cls), "记录内部计算用的日志信息");
    backtest.attr("info", level_method("info", &backtest_info, "calendar_dt", "self"_a, "message"_a));
    backtest.attr("error", level_method("error", &backtest_error, "calendar_dt", "self"_a, "message"_a));
    py::object backtest_cls = backtest.finish();

    quillon::PyClass show(m, "ShowLog", py::make_tuple(log_cls), "记录外部展示用的日志信息");
    show.attr("info", level_method("info", &show_info, "trading_dt"));
    show.attr("warn", level_method("warn", &show_warn, "trading_dt"));
    show.attr("error", level_method("error", &show_error, "trading_dt"));
    py::object show_cls = show.finish();

    // Created once at import and shared by all importers. Key, level and count belong to each
    // object, so set_key on one leaves the other as it was.
    m.attr("in_log") = backtest_cls();
    m.attr("log") = show_cls();
    py::list all;
    all.append("in_log");
    all.append("log");
    m.attr("__all__") = all;
}
