// wisqo: client of the natural-language stock-selection service. A question
// in words and a date range come back as lists of security codes by key.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/http_deadline.hpp"
#include "common/native_method.hpp"
#include "common/signature.hpp"

#include <algorithm>
#include <exception>

namespace {

using quillon::get_attr;

quillon::ModuleScope scope;

const char *const kInitDoc =
    "\n        params str version: 使用的解析版本,默认None或者'stable'为稳定版，其他'online'为正式版\n        ";
const char *const kQuestionDoc = "\n        查询问句，筛选股票\n        ";
const char *const kFailed = "初始化wisqo股票池失败.";
const char *const kRefused = "初始化wisqo股票池失败: %s.";
const int kTimeoutSeconds = 8;
// The memory one answer may take once decoded. JSON costs the interpreter at
// most some 32 bytes for each byte (a list of empty lists or maps), plus the
// copies of the text: a body of a 64th of the budget stays within it. The
// service's real answers, lists of security codes, are far smaller.
const std::size_t kDecodedBudget = std::size_t(512) << 20;
const std::size_t kBytesPerByte = 64;

// Raised by the HTTP reader for a body over the limit; never leaves the module.
py::object too_large() {
    static PyObject *type = PyErr_NewException("wisqo.AnswerTooLarge", PyExc_ValueError, nullptr);
    if (!type) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(type);
}

// The budget (the module's DECODED_ANSWER_BUDGET, read at each use).
std::size_t decoded_budget() { return quillon::http::decoded_answer_budget(scope.module(), kDecodedBudget); }

// The largest body read: the budget's share, or the answer limit if lower.
std::size_t body_limit() {
    return std::max<std::size_t>(1, std::min(decoded_budget() / kBytesPerByte, quillon::http::max_answer_bytes()));
}

void warn(py::handle text) { scope["log"].attr("warn")(text); }

void init(py::object self, py::object version) {
    quillon::set_attr(self, "version", quillon::truthy(version) ? version : py::str(""));
}

// A value of the answer's `result`: the codes between commas, none when empty.
py::object codes(py::handle value) {
    if (!quillon::truthy(value)) return py::list();
    return value.attr("strip")(",").attr("split")(",");
}

// One question to the service. Returns the result mapping, or null with
// `refused` set to the answer's status_msg when the service said no.
py::object ask(py::handle self, py::handle question, py::handle start_dt, py::handle end_dt, py::object &refused) {
    py::object url = scope["setting"].attr("WISQO_URL");
    py::dict params;
    params["query"] = question;
    params["startDate"] = start_dt.attr("strftime")("%Y%m%d");
    params["endDate"] = end_dt.attr("strftime")("%Y%m%d");
    params["parserVersion"] = get_attr(self, "version");
    quillon::http::Attempt attempt = quillon::http::plain_get(url, kTimeoutSeconds);
    attempt.max_bytes = body_limit();
    attempt.too_large = too_large();
    py::object response = quillon::http::run(attempt, [&](py::dict hooks) {
        return scope["requests"].attr("get")(url, "params"_a = params, "timeout"_a = kTimeoutSeconds,
                                             "stream"_a = true, "hooks"_a = hooks);
    });

    py::object status = response.attr("status_code");
    if (status.not_equal(py::int_(200))) quillon::raise(scope["ContactServerError"], "code"_a = status);

    py::object text = response.attr("content").attr("decode")("utf-8").attr("strip")();
    py::object answer = scope["json"].attr("loads")(text);
    if (!answer.attr("get")("status_code", -1).equal(py::int_(0))) {
        refused = answer.attr("get")("status_msg");
        return py::object();
    }
    py::dict result;
    py::object items = answer.attr("get")("result", py::dict()).attr("items")();
    for (py::handle item : items) {
        py::object key = item[py::int_(0)], value = item[py::int_(1)];
        result[key] = codes(value);
    }
    return std::move(result);
}

// Network, service and parsing failures end in a warning and None, which the
// retry decorator turns into another call or its empty answer; interrupts pass.
py::object question_once(const void *, py::handle self, const py::handle *args) {
    py::object refused, result;
    try {
        result = ask(self, args[0], args[1], args[2], refused);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (e.matches(too_large())) {
            warn(py::str(kRefused).attr("__mod__")(py::make_tuple(
                py::str("选股服务的应答超过 {} 字节的上限 (解码后的内存预算 {} 字节), 已拒绝")
                    .format(body_limit(), decoded_budget()))));
        } else {
            warn(py::str(kFailed));
        }
        return py::none();
    } catch (const std::exception &) {
        // pybind11's own errors all surface as subclasses of Exception.
        warn(py::str(kFailed));
        return py::none();
    }
    if (result) return result;
    warn(py::str(kRefused).attr("__mod__")(py::make_tuple(quillon::http::excerpt(refused))));
    return py::none();
}

// question, wrapped once by the package's retry decorator as the class is made.
py::object retried_question(const py::module_ &m) {
    py::object inner = quillon::native_method(m, "Wisqo.question", kQuestionDoc,
                                              {"question_str", "start_dt", "end_dt"}, question_once);
    py::object decorator = scope["retry_on_result"]("except_result"_a = py::none(), "except_return"_a = py::dict(),
                                                    "tries"_a = 2, "logger"_a = scope["log"]);
    py::object wrapped = decorator(inner);
    // A compiled function reports a capsule's qualname; give the wrapper the
    // one a method defined in the class would have.
    if (PyObject_SetAttrString(wrapped.ptr(), "__qualname__", py::str("Wisqo.question").ptr()) < 0) PyErr_Clear();
    return wrapped;
}

}  // namespace

QUILLON_MODULE(wisqo, m) {
    scope.bind(m);
    scope.import_module("json", "json");
    scope.import_module("requests", "requests");
    scope.import_module("quillon.mod.orvet.setting", "setting");
    scope.import_names("quillon.mod.orvet.utils.wrap_utils", {"retry_on_result"});
    scope.import_names("quillon.mod.orvet.errors", {"ContactServerError"});
    scope.import_names("quillon.mod.orvet.utils.recorder", {"log"});

    m.attr("DECODED_ANSWER_BUDGET") = kDecodedBudget;
    quillon::PyClass cls(m, "Wisqo", py::make_tuple(quillon::builtin("object")));
    cls.def_init(quillon::with_signature<2>({"Wisqo.__init__", {"self", "version"}, {py::none()}}, init),
                 py::doc(kInitDoc));
    cls.attr("question", retried_question(m));
    cls.finish();
}
