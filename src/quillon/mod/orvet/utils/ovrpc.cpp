// ovrpc: the client of the platform's HTTP service and its process-wide instance.
#include "common/pyhelp.hpp"
#include "common/http_deadline.hpp"
#include "common/answer_reader.hpp"
#include "common/signature.hpp"
#include "common/temp_names.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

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

// Writes a file whole or not at all: the text goes to a new file beside it,
// which is renamed over it once written and synced, so no failure leaves it
// empty or cut. The token file is made owner-only; others get the rights a
// plain open would give.
void write_text(py::object path, py::object text, bool owner_only) {
    py::object os = scope["os"];
    const std::string target = py::str(os.attr("fspath")(path));
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = target + ".tmp-" + quillon::temp_names::suffix();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 100)) {
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, temp.c_str());
            throw py::error_already_set();
        }
    }
    py::object f;
    try {
        f = quillon::builtin("open")(fd, "w");
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    try {
        f.attr("write")(text);
        f.attr("flush")();
        os.attr("fsync")(f.attr("fileno")());
        f.attr("close")();
        os.attr("replace")(py::str(temp), path);
    } catch (...) {
        try {
            f.attr("close")();
        } catch (py::error_already_set &) {
        }
        ::unlink(temp.c_str());
        throw;
    }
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

// The fields of an accepted answer are checked before anything is kept: a
// token that is not text, or a notice that is neither text nor null, would
// otherwise replace the saved ones with what no later call can use.
py::object answer_token(py::object data) {
    py::object token = data["token"];
    if (!PyUnicode_Check(token.ptr()))
        api_error(py::str("登录应答无效: \"token\" 应为文本, 而不是 {}").format(py::type::of(token).attr("__name__")));
    return token;
}

py::object answer_notice(py::object data) {
    py::object notice = data.attr("get")("notice");
    if (!notice.is_none() && !PyUnicode_Check(notice.ptr()))
        api_error(py::str("登录应答无效: \"notice\" 应为文本或 null, 而不是 {}")
                      .format(py::type::of(notice).attr("__name__")));
    return notice;
}

bool accepted(py::object answer) {
    py::object code = answer["meta"]["code"];
    return code.equal(py::int_(200));
}

void keep_notice(py::object self, py::object notice) {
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
    py::object token = answer_token(data), notice = answer_notice(data);
    self.attr("_refresh_token") = token;
    keep_notice(self, notice);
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
    py::object token = answer_token(data), notice = answer_notice(data);
    self.attr("_refresh_token") = token;
    write_text(self.attr("_token_file"), token, true);
    keep_notice(self, notice);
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

// ---------------------------------------------------------------- decoded size

// What the interpreter's objects of a decoded msgpack answer may cost, at
// most: a bound for each object msgpack.unpackb makes, counted from the
// bytes alone before anything is made. The worst answers (empty lists or
// maps, one-entry maps) cost 64 to 80 bytes for each byte.
class DecodedCost {
public:
    DecodedCost(const unsigned char *data, std::size_t size) : p_(data), end_(data + size), size_(size) {}

    // The bound, or the first figure past `budget` where counting stops.
    // Counting also stops where the decoder does: at the end of the data, at
    // a byte that is no msgpack, past its nesting limit, and at a container
    // longer than it accepts (its limits for unpackb: as many items as the
    // data has bytes, half as many map entries).
    std::size_t count(std::size_t budget) {
        struct Open {
            std::uint64_t pending;  // items still to come
            bool map;
        };
        std::vector<Open> open;
        Open current{1, false};  // the root
        while (total_ <= budget && p_ < end_) {
            while (current.pending == 0 && !open.empty()) {
                current = open.back();
                open.pop_back();
            }
            if (current.pending == 0) break;
            --current.pending;
            key_ = current.map && current.pending % 2 == 1;
            std::uint64_t items = 0;
            bool map = false;
            if (!item(items, map)) break;
            if (items) {
                if (open.size() >= kMaxDepth) break;
                open.push_back(current);
                current = {items, map};
            }
        }
        // The decoder makes a text in a buffer as long as its bytes first.
        add(longest_text_);
        return total_;
    }

private:
    static constexpr std::size_t kList = 64, kSlot = 8, kMap = 96, kEntry = 64, kMapMin = 3;
    static constexpr std::size_t kText = 80, kWideText = 144, kBytes = 48, kNumber = 48, kExt = 160;
    static constexpr std::size_t kMaxDepth = 1024;
    // Text keys of maps are interned by the decoder: a key seen before costs
    // nothing more. Short keys are remembered, up to a number of them.
    static constexpr std::size_t kKeyBytes = 64, kKeysKept = 4096, kInterned = 48;

    const unsigned char *p_, *end_;
    const std::size_t size_;
    bool key_ = false;
    std::size_t longest_text_ = 0;
    std::unordered_set<std::string_view> keys_;
    std::size_t total_ = 0;

    bool take(std::size_t n, std::uint64_t &v) {
        if (static_cast<std::size_t>(end_ - p_) < n) return false;
        v = 0;
        for (std::size_t k = 0; k < n; ++k) v = (v << 8) | *p_++;
        return true;
    }

    void add(std::uint64_t n) { total_ = n > SIZE_MAX - total_ ? SIZE_MAX : total_ + static_cast<std::size_t>(n); }

    void list(std::uint64_t n, std::uint64_t &items) {
        add(kList + kSlot * n);
        items = n;
    }

    void map(std::uint64_t n, std::uint64_t &items) {
        add(n == 0 ? kList + 16 : kMap + kEntry * std::max<std::uint64_t>(n, kMapMin));
        items = 2 * n;
    }

    // A text is stored one to four bytes a character, by its widest one.
    bool text(std::uint64_t n) {
        if (static_cast<std::uint64_t>(end_ - p_) < n) return false;
        longest_text_ = std::max<std::size_t>(longest_text_, static_cast<std::size_t>(n));
        if (key_ && n <= kKeyBytes) {
            const std::string_view name(reinterpret_cast<const char *>(p_), static_cast<std::size_t>(n));
            if (keys_.count(name)) {
                p_ += n;
                return true;
            }
            if (keys_.size() < kKeysKept) keys_.insert(name);
        }
        if (key_) add(kInterned);
        std::uint64_t chars = 0;
        unsigned char widest = 0;
        for (std::uint64_t k = 0; k < n; ++k) {
            const unsigned char c = p_[k];
            if ((c & 0xC0) != 0x80) ++chars;
            widest = std::max(widest, c);
        }
        p_ += n;
        const std::uint64_t width = widest < 0xC4 ? 1 : widest < 0xF0 ? 2 : 4;
        add((widest < 0x80 ? kText : kWideText) + (chars + 1) * width);
        return true;
    }

    bool skip(std::uint64_t n, std::size_t cost) {
        if (static_cast<std::uint64_t>(end_ - p_) < n) return false;
        p_ += n;
        add(cost);
        return true;
    }

    bool item(std::uint64_t &items, bool &is_map) {
        const unsigned char t = *p_++;
        std::uint64_t n = 0;
        if (t <= 0x7F || t >= 0xE0 || t == 0xC0 || t == 0xC2 || t == 0xC3) {
            add(t >= 0xE0 ? kNumber : 0);  // small ints and constants are shared
            return true;
        }
        if (t >= 0x80 && t <= 0x8F) return is_map = true, map(t & 0x0F, items), true;
        if (t >= 0x90 && t <= 0x9F) return list(t & 0x0F, items), true;
        if (t >= 0xA0 && t <= 0xBF) return text(t & 0x1F);
        switch (t) {
            case 0xC4: case 0xC5: case 0xC6:
                return take(std::size_t(1) << (t - 0xC4), n) && skip(n, kBytes + n);
            case 0xC7: case 0xC8: case 0xC9:
                return take(std::size_t(1) << (t - 0xC7), n) && skip(n + 1, kExt + n);
            case 0xCA: case 0xCB: case 0xCC: case 0xCD: case 0xCE: case 0xCF:
            case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
                static const std::size_t widths[] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8};
                return skip(widths[t - 0xCA], kNumber);
            }
            case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8:
                return skip(1 + (std::size_t(1) << (t - 0xD4)), kExt + 16);
            case 0xD9: case 0xDA: case 0xDB:
                return take(std::size_t(1) << (t - 0xD9), n) && text(n);
            case 0xDC: case 0xDD:
                if (!take(t == 0xDC ? 2 : 4, n) || n > size_) return false;
                return list(n, items), true;
            case 0xDE: case 0xDF:
                if (!take(t == 0xDE ? 2 : 4, n) || n > size_ / 2) return false;
                return is_map = true, map(n, items), true;
            default:  // 0xC1: not msgpack; the decoder stops there
                return false;
        }
    }
};

const std::size_t kDecodedBudget = std::size_t(1) << 30;

// The budget for one decoded answer: the module's DECODED_ANSWER_BUDGET, read at each use.
std::size_t decoded_budget() { return quillon::http::decoded_answer_budget(scope.module(), kDecodedBudget); }

void check_decoded_cost(py::handle raw) {
    const std::size_t budget = decoded_budget();
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) < 0) throw py::error_already_set();
    std::size_t cost;
    {
        py::gil_scoped_release unlocked;  // the bytes object is immutable and held
        cost = DecodedCost(reinterpret_cast<const unsigned char *>(data), static_cast<std::size_t>(size)).count(budget);
    }
    if (cost > budget)
        api_error(py::str("平台服务的应答解码后将超过 {} 字节的内存预算 (至少 {} 字节), 已拒绝").format(budget, cost));
}

py::object handle_response(py::object self, py::object response) {
    py::object status = response.attr("status_code");
    if (!status.equal(py::int_(200)))
        api_error(quillon::http::excerpt(response.attr("content").attr("decode")(self.attr("encoding"))));
    py::object packed = restricted_loads(response, response.attr("content"));
    py::object raw = inflate(packed);
    check_decoded_cost(raw);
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

    m.attr("DECODED_ANSWER_BUDGET") = kDecodedBudget;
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
