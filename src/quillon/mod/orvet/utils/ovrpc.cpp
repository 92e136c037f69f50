// ovrpc: the client of the platform's HTTP service and its process-wide instance.
#include "common/pyhelp.hpp"
#include "common/http_deadline.hpp"
#include "common/answer_reader.hpp"
#include "common/signature.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace {

quillon::ModuleScope scope;

const char *const kDefaultUrl = "https://platform.invalid/sdk/";
const char *const kNotLoggedIn = "账号未登录, 请先登录!";
const char *const kRefreshRefused = "账号认证失败, 请重新登录!";
const int kTokenTtl = 7200;
const int kLoginTimeout = 30;
const int kDefaultTimeout = 10;

[[noreturn]] void api_error(py::object message) { quillon::raise(scope["APIException"], message); }

// ---------------------------------------------------------------- answer reader

// What a caller sees of an answer that is not a pickle: status, content type
// and the first bytes, never the whole body.
[[noreturn]] void not_an_answer(py::object response, const std::string &what, const std::string &why) {
    py::object headers = py::getattr(response, "headers", py::none());
    py::object ctype = headers.is_none() ? py::object(py::none()) : headers.attr("get")("Content-Type");
    if (!ctype.is_none()) ctype = quillon::http::excerpt(ctype);
    py::bytes head(what.substr(0, 16));
    api_error(py::str("服务返回的不是平台应答 (状态 {}, 类型 {}, 开头 {!r}{}): {}")
                  .format(response.attr("status_code"), ctype, head, what.size() > 16 ? "..." : "",
                          py::str(why)));
}

// The reader's messages as text; names quoted from a stream may hold any bytes.
py::str message_text(const char *what) {
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(what, std::strlen(what), "replace"));
}

// Reads one layer of an answer with the project's own reader: the bytes are
// read once, and every value is rebuilt by a checked rule.
py::object restricted_loads(py::object response, py::object data) {
    py::buffer buffer = data;
    py::buffer_info info = buffer.request();
    const auto *bytes = static_cast<const unsigned char *>(info.ptr);
    std::size_t size = static_cast<std::size_t>(info.size * info.itemsize);
    quillon::answer_reader::Admit admit;
    try {
        return quillon::answer_reader::read(bytes, size, admit);
    } catch (const quillon::answer_reader::NotPickle &e) {
        not_an_answer(response, std::string(reinterpret_cast<const char *>(bytes), std::min<std::size_t>(size, 17)),
                      py::str(message_text(e.what())).cast<std::string>());
    } catch (const quillon::answer_reader::Refused &e) {
        api_error(py::str("服务返回的数据被拒绝: {}").format(message_text(e.what())));
    }
}

// The same reader for other pickled inputs (the instruments file): refusals
// are pickle.UnpicklingError. With an instrument class, only plain values,
// dates, zones and instances of that class are admitted.
py::object checked_loads(py::object data, py::object instrument_class) {
    if (!PyBytes_Check(data.ptr()) && !PyByteArray_Check(data.ptr()) && !PyMemoryView_Check(data.ptr()))
        quillon::raise(PyExc_TypeError, py::str("a bytes-like object is required, not '{}'")
                                            .format(py::type::of(data).attr("__name__")));
    if (!instrument_class.is_none() && !PyType_Check(instrument_class.ptr()))
        quillon::raise(PyExc_TypeError, "instrument_class must be a class");
    // The reader takes bytes in order from one pointer: other layouts are copied.
    if (PyMemoryView_Check(data.ptr()) && !PyBuffer_IsContiguous(PyMemoryView_GET_BUFFER(data.ptr()), 'C'))
        data = data.attr("tobytes")();
    py::buffer buffer = data;
    py::buffer_info info = buffer.request();
    quillon::answer_reader::Admit admit;
    if (!instrument_class.is_none()) {
        admit.frames = false;
        admit.instrument_class = instrument_class;
    }
    py::object error = scope["pickle"].attr("UnpicklingError");
    try {
        return quillon::answer_reader::read(static_cast<const unsigned char *>(info.ptr),
                                            static_cast<std::size_t>(info.size * info.itemsize), admit);
    } catch (const quillon::answer_reader::NotPickle &e) {
        quillon::raise(error, py::str("not a pickle: {}").format(message_text(e.what())));
    } catch (const quillon::answer_reader::Refused &e) {
        quillon::raise(error, py::str("refused: {}").format(message_text(e.what())));
    }
}

// ---------------------------------------------------------------- files

// Opens the token file owner-only, also when it already existed with wider rights.
int owner_only_opener(std::string path, int flags) {
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    return fd;
}

void write_text(py::object path, py::object text, bool owner_only) {
    py::object open = quillon::builtin("open");
    py::object f = owner_only ? open(path, "w", "opener"_a = py::cpp_function(&owner_only_opener))
                              : open(path, "w");
    quillon::write_and_close(f, text);
}

py::object read_text(py::object path) {
    py::object f = quillon::builtin("open")(path);
    py::object text;
    try {
        text = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return text;
}

bool path_exists(py::object path) { return quillon::truthy(scope["os"].attr("path").attr("exists")(path)); }

// ---------------------------------------------------------------- log-in exchange

// One attempt of a call that carries credentials: within its deadline and
// the answer limit, and never redirected to another origin.
template <class Send>
py::object guarded_attempt(py::object url, py::handle timeout, double fallback, Send &&send) {
    quillon::http::Attempt a;
    a.url = url;
    a.deadline = quillon::http::attempt_deadline(timeout, fallback);
    a.max_bytes = quillon::http::max_answer_bytes();
    a.too_large = scope["APIException"];
    a.foreign_redirect = scope["APIException"];
    return quillon::http::run(a, std::forward<Send>(send));
}

// POST {"passport", "action"} to the log-in address; returns the JSON answer.
py::object passport_exchange(py::object self, py::object passport, const char *action) {
    py::dict body;
    body["passport"] = passport;
    body["action"] = action;
    py::object url = self.attr("_compose_url")("login");
    py::int_ timeout(kLoginTimeout);
    py::object response = guarded_attempt(url, timeout, kLoginTimeout, [&](py::dict hooks) {
        return scope["requests"].attr("post")(url, "json"_a = body, "timeout"_a = timeout, "stream"_a = true,
                                              "hooks"_a = hooks);
    });
    return scope["json"].attr("loads")(quillon::http::body_text(response, "utf-8-sig"));
}

bool accepted(py::object answer) {
    py::object code = answer["meta"]["code"];
    return code.equal(py::int_(200));
}

void keep_notice(py::object self, py::object data) {
    py::object notice = data.attr("get")("notice");
    if (!notice.is_none()) write_text(self.attr("_notice_file"), notice, false);
}

// ---------------------------------------------------------------- APIClient

void client_init(py::object self, py::object encoding, py::object base_url) {
    self.attr("encoding") = encoding;
    self.attr("base_url") = quillon::truthy(base_url) ? base_url : py::type::of(self).attr("base_url");
    py::object root = scope["setting"].attr("ROOT_PATH");
    py::object join = scope["os"].attr("path").attr("join");
    self.attr("_token_file") = join(root, "auth");
    py::object token_file = self.attr("_token_file");
    self.attr("_refresh_token") = path_exists(token_file) ? read_text(token_file) : py::none();
    self.attr("_notice_file") = join(root, "notice");
}

py::object client_getattr(py::object self, py::str func) {
    py::object rows = py::type::of(self).attr("request_methods");
    if (!rows.contains(func)) api_error(py::str("该方法(%s)暂不支持.").attr("__mod__")(func));
    return scope["partial"](self.attr("_request"), **rows[func]);
}

py::object compose_url(py::object self, py::object path) {
    py::object base = self.attr("base_url");
    return base + path;
}

// Wrapped in the process-wide one-entry TTL cache at module load.
py::object get_token(py::object self) {
    py::object refresh_token = self.attr("_refresh_token");
    if (refresh_token.is_none()) api_error(py::str(kNotLoggedIn));
    py::object answer = passport_exchange(self, refresh_token, "refresh");
    if (!accepted(answer)) api_error(py::str(kRefreshRefused));
    py::object data = answer["data"];
    self.attr("_refresh_token") = data["token"];
    keep_notice(self, data);
    return self.attr("_refresh_token");
}

// Arguments are bound here, not by pybind11, whose mismatch error would quote
// the password.
const quillon::Signature *login_signature;

py::object login(py::args args, py::kwargs kwargs) {
    std::vector<py::object> a = login_signature->bind(args, kwargs);
    py::object self = a[0], username = a[1], password = a[2];
    py::object serialised = scope["pickle"].attr("dumps")(py::make_tuple(username, password));
    py::object passport = scope["base64"].attr("b64encode")(serialised).attr("decode")();
    py::object answer = passport_exchange(self, passport, "login");
    if (!accepted(answer)) {
        py::object data = answer["data"];
        py::object why = quillon::truthy(data) ? data : py::object(answer["meta"]["message"]);
        // A long refusal, of any type, is cut for the message.
        api_error(quillon::http::bounded(why));
    }
    py::object data = answer["data"];
    self.attr("_refresh_token") = data["token"];
    write_text(self.attr("_token_file"), self.attr("_refresh_token"), true);
    keep_notice(self, data);
    return py::bool_(true);
}

py::object logout(py::object self) {
    self.attr("_get_token").attr("cache_clear")();
    self.attr("_refresh_token") = py::none();
    py::object token_file = self.attr("_token_file");
    if (path_exists(token_file)) {
        scope["os"].attr("remove")(token_file);
        return py::none();
    }
    return py::bool_(false);
}

// zlib.decompress with a ceiling: the stream stops one byte past the limit.
py::object inflate(py::object packed) {
    const std::size_t limit = quillon::http::max_answer_bytes();
    py::object stream = scope["zlib"].attr("decompressobj")();
    py::object raw = stream.attr("decompress")(packed, limit + 1);
    if (py::len(raw) > limit)
        api_error(py::str("服务返回的数据解压后超过 {} 字节, 已拒绝").format(limit));
    if (!quillon::truthy(stream.attr("eof")))
        quillon::raise(scope["zlib"].attr("error"), "Error -5 while decompressing data: incomplete or truncated stream");
    return raw;
}

py::object handle_response(py::object self, py::object response) {
    py::object status = response.attr("status_code");
    if (!status.equal(py::int_(200)))
        api_error(quillon::http::excerpt(response.attr("content").attr("decode")(self.attr("encoding"))));
    py::object packed = restricted_loads(response, response.attr("content"));
    py::object raw = inflate(packed);
    try {
        return scope["msgpack"].attr("unpackb")(raw, "raw"_a = false, "strict_map_key"_a = false);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return restricted_loads(response, raw);
}

// Bound here as well: headers given by the caller may carry a token. Keywords
// that name no parameter are the body, as **kwargs would take them.
const quillon::Signature *request_signature;

py::object request(py::args args, py::kwargs call_kwargs) {
    py::kwargs named;
    py::dict kwargs;
    static const std::set<std::string> parameters = {"self",     "_method",  "_path",
                                                     "_headers", "_timeout", "_timeout_retry"};
    for (auto item : call_kwargs) {
        py::dict &target = parameters.count(py::str(item.first)) ? named : kwargs;
        target[item.first] = item.second;
    }
    std::vector<py::object> a = request_signature->bind(args, named);
    py::object self = a[0], method = a[1], path = a[2], extra_headers = a[3], timeout = a[4],
               timeout_retry = a[5];
    py::object url = self.attr("_compose_url")(path);
    py::dict headers;
    headers["serialize-type"] = "0";
    headers["x-consumer-sdk-version"] = scope["__version__"];
    headers["Authorization"] = py::str("Bearer {}").format(self.attr("_get_token")());
    headers.attr("update")(extra_headers);
    py::object body = scope["pickle"].attr("dumps")(kwargs);
    py::object verb = method.attr("upper")();

    auto send = [&]() {
        return guarded_attempt(url, timeout, kDefaultTimeout, [&](py::dict hooks) {
            return scope["requests"].attr("request")(verb, url, "headers"_a = headers, "data"_a = body,
                                                     "timeout"_a = timeout, "stream"_a = true, "hooks"_a = hooks);
        });
    };
    py::object read_timeout = scope["requests"].attr("exceptions").attr("ReadTimeout");
    py::object retries = timeout_retry;
    py::int_ zero(0), one(1);
    py::object response;
    while (retries > zero) {
        try {
            response = send();
            break;
        } catch (py::error_already_set &e) {
            if (!e.matches(read_timeout)) throw;
            retries = retries - one;
        }
    }
    if (!response) response = send();
    // Decoding failures are not retried.
    return self.attr("_handle_response")(response);
}

py::dict method_table() {
    struct Row {
        const char *name;
        int timeout;  // 0: the default of _request
    };
    static const Row rows[] = {
        {"api_usage", 0},        {"instruments", 0}, {"trading_dates", 0}, {"extra_hdf_store", 0},
        {"midhub_request", 0},   {"data_array", 0},  {"all_api", 30},      {"run_api", 30},
        {"trade_api", 30},       {"upload_file", 30}, {"download_file", 30}, {"get_fundamentals", 60},
    };
    py::dict table;
    for (const Row &r : rows) {
        py::dict row;
        row["_method"] = "POST";
        row["_path"] = std::string("api/sdk_") + r.name;
        if (r.timeout) row["_timeout"] = r.timeout;
        table[r.name] = row;
    }
    return table;
}

}  // namespace

QUILLON_MODULE(ovrpc, m) {
    scope.bind(m);
    for (const char *name : {"os", "json", "zlib", "base64", "pickle", "msgpack", "requests"})
        scope.import_module(name, name);
    scope.import_names("functools", {"partial"});
    scope.import_names("cachetools.func", {"ttl_cache"});
    scope.import_names("quillon", {"__version__"});
    scope.import_module("quillon.mod.orvet.setting", "setting");
    scope.import_names("quillon.utils.exception", {"APIException"});
    m.attr("_token_clock") = py::module_::import("time").attr("monotonic");

    m.def("_checked_loads", &checked_loads, "data"_a, "instrument_class"_a = py::none());

    py::object environ = m.attr("os").attr("environ");
    py::object object = quillon::builtin("object");
    quillon::PyClass cls(m, "APIClient", py::make_tuple(object));
    cls.attr("base_url", environ.contains("QUILLON_URL") ? py::object(environ["QUILLON_URL"]) : py::str(kDefaultUrl));
    cls.attr("request_methods", method_table());
    cls.def_init(&client_init, "encoding"_a = "utf-8", "base_url"_a = py::none());
    cls.def("__getattr__", &client_getattr, "func"_a);
    // One default mapping for every call; the client never changes it.
    request_signature = new quillon::Signature(
        "APIClient._request", {"self", "_method", "_path", "_headers", "_timeout", "_timeout_retry"},
        {py::str("POST"), py::str(""), py::dict(), py::int_(kDefaultTimeout), py::int_(1)});
    cls.attr("_request", py::cpp_function(&request, py::name("_request"), py::is_method(py::none())));
    quillon::note_signature("APIClient._request", "self, _method='POST', _path='', _headers={}, _timeout=10, "
                                                  "_timeout_retry=1, **kwargs");
    cls.def("_compose_url", &compose_url, "path"_a);
    cls.def("_handle_response", &handle_response, "response"_a);
    // The token cache: one entry for the process, kept 7200 s; the clock is
    // looked up on the module at each use so that tests can move time on.
    py::cpp_function clock([]() { return scope["_token_clock"](); }, py::name("_token_timer"));
    py::object cached = scope["ttl_cache"]("maxsize"_a = 1, "ttl"_a = kTokenTtl, "timer"_a = clock);
    cls.attr("_get_token", cached(py::cpp_function(&get_token, py::name("_get_token"))));
    login_signature = new quillon::Signature("APIClient.login", {"self", "username", "password"});
    cls.attr("login", py::cpp_function(&login, py::name("login"), py::is_method(py::none())));
    cls.def("logout", &logout);
    py::object client = cls.finish();

    m.attr("ov_api") = client();
}
