// http_deadline: one HTTP attempt through `requests` that ends in bounded time
// and memory whatever the server does.
//
// requests' time-out bounds each wait, not the attempt: a server that sends
// one byte per wait holds a caller for ever. Here a watchdog thread shuts the
// attempt's sockets down at the deadline, which wakes any blocked read
// (headers, body or TLS handshake); the attempt then fails with requests'
// ReadTimeout, the error callers already retry on. The sockets are learnt from
// the interpreter's "socket.connect" audit event in the calling thread; the
// watchdog keeps a duplicate of each descriptor, so it never touches a
// descriptor number that was closed and reused elsewhere.
//
// The body is read by the attempt itself, in pieces, up to a byte limit, and
// stored on the response, so that `response.content` works as usual. Bodies
// are turned into text by their declared charset or UTF-8, never by guessing.
#pragma once

#include "common/pyhelp.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillon::http {

// Defaults of the settings (attributes of quillon.mod.orvet.setting, read at
// every call so that a host or a test can change them).
inline constexpr const char *kDeadlineFactorSetting = "HTTP_DEADLINE_FACTOR";
inline constexpr double kDefaultDeadlineFactor = 3.0;
inline constexpr const char *kMaxAnswerSetting = "MAX_ANSWER_BYTES";
inline constexpr long long kDefaultMaxAnswerBytes = 256LL << 20;
// What an error message shows of a body.
inline constexpr Py_ssize_t kExcerptChars = 1000;

// ---------------------------------------------------------------- settings

inline py::object setting_value(const char *name, py::object fallback) {
    py::module_ setting = py::module_::import("quillon.mod.orvet.setting");
    return py::getattr(setting, name, fallback);
}

// Each attempt may last this many times its time-out.
inline double deadline_factor() {
    py::object v = setting_value(kDeadlineFactorSetting, py::float_(kDefaultDeadlineFactor));
    double f = 0;
    if (!PyBool_Check(v.ptr()) && (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()))) f = v.cast<double>();
    if (!(f > 0) || !std::isfinite(f))
        quillon::raise(PyExc_ValueError, py::str("setting {} must be a positive number, not {!r}")
                                             .format(kDeadlineFactorSetting, v));
    return f;
}

// The most bytes an answer may hold: its body, and a platform answer inflated.
inline std::size_t max_answer_bytes() {
    py::object v = setting_value(kMaxAnswerSetting, py::int_(kDefaultMaxAnswerBytes));
    long long n = 0;
    if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
        int overflow = 0;
        n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow > 0) n = (1LL << 62);
        if (overflow < 0) n = 0;
    }
    if (n <= 0)
        quillon::raise(PyExc_ValueError, py::str("setting {} must be a positive whole number, not {!r}")
                                             .format(kMaxAnswerSetting, v));
    return static_cast<std::size_t>(n);
}

// The deadline of one attempt whose requests time-out is `timeout` (seconds,
// a (connect, read) pair, or None for `fallback`).
inline double attempt_deadline(py::handle timeout, double fallback) {
    double t = fallback;
    if (PyTuple_Check(timeout.ptr()) || PyList_Check(timeout.ptr())) {
        double most = 0;
        bool any = false;
        for (py::handle part : timeout) {
            if (part.is_none()) continue;
            most = std::max(most, py::float_(py::reinterpret_borrow<py::object>(part)).cast<double>());
            any = true;
        }
        if (any) t = most;
    } else if (!timeout.is_none()) {
        t = py::float_(py::reinterpret_borrow<py::object>(timeout)).cast<double>();
    }
    if (!(t > 0) || !std::isfinite(t)) t = fallback;
    return t * deadline_factor();
}

// ---------------------------------------------------------------- watchdog

class Watch;
inline thread_local Watch *current_watch = nullptr;

class Watch {
public:
    explicit Watch(double seconds) : outer_(current_watch) {
        install_hook();
        auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::min(seconds, 1e7)));
        end_ = std::chrono::steady_clock::now() + span;
        seconds_ = seconds;
        thread_ = std::thread([this] { run(); });
        current_watch = this;
    }
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

    ~Watch() {
        current_watch = outer_;
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }

    double seconds() const { return seconds_; }
    bool fired() const { return fired_.load(); }
    bool expired() const { return fired() || std::chrono::steady_clock::now() >= end_; }

    void add_socket(int fd) {
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        fds_.push_back(copy);
    }

private:
    static int audit(const char *event, PyObject *args, void *) {
        Watch *w = current_watch;
        if (!w || std::strcmp(event, "socket.connect") != 0) return 0;
        if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return 0;
        int fd = PyObject_AsFileDescriptor(PyTuple_GET_ITEM(args, 0));
        if (fd < 0) {
            PyErr_Clear();
            return 0;
        }
        w->add_socket(fd);
        return 0;
    }

    static void install_hook() {
        static const bool installed = [] {
            if (PySys_AddAuditHook(&Watch::audit, nullptr) != 0) PyErr_Clear();
            return true;
        }();
        (void)installed;
    }

    // At the deadline, and every few milliseconds after it until the attempt
    // is over, shut every socket of the attempt down: one that connects late
    // is caught too.
    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        if (cv_.wait_until(lock, end_, [this] { return done_; })) return;
        fired_ = true;
        while (!done_) {
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
            cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
        }
    }

    Watch *outer_;
    std::chrono::steady_clock::time_point end_;
    double seconds_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::vector<int> fds_;
    std::thread thread_;
};

// ---------------------------------------------------------------- errors

inline py::object requests_exceptions() { return py::module_::import("requests.exceptions"); }

[[noreturn]] inline void raise_deadline(const Watch &w, py::handle url) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", w.seconds());
    quillon::raise(requests_exceptions().attr("ReadTimeout"),
                   py::str("{}: no complete answer within the {} s deadline").format(url, seconds));
}

// The text of a body for an error message: at most kExcerptChars characters,
// with the whole length when it is cut.
inline py::str excerpt(py::handle text) {
    py::str s = py::str(py::reinterpret_borrow<py::object>(text));
    Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    if (n <= kExcerptChars) return s;
    py::object head = s[py::slice(0, kExcerptChars, 1)];
    return py::str("{}… ({} characters in all)").format(head, n);
}

// ---------------------------------------------------------------- bodies

// The charset a response's Content-Type declares, or "".
inline std::string declared_charset(py::handle response) {
    py::object headers = py::getattr(response, "headers", py::none());
    if (headers.is_none()) return "";
    py::object value = headers.attr("get")("content-type");
    if (!PyUnicode_Check(value.ptr())) return "";
    std::string ct = value.cast<std::string>();
    std::size_t pos = 0;
    while ((pos = ct.find(';', pos)) != std::string::npos) {
        ++pos;
        std::size_t end = ct.find(';', pos);
        std::string param = ct.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        std::size_t eq = param.find('=');
        if (eq == std::string::npos) continue;
        std::string key = param.substr(0, eq), val = param.substr(eq + 1);
        auto trim = [](std::string &t) {
            std::size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
            t = a == std::string::npos ? "" : t.substr(a, b - a + 1);
        };
        trim(key);
        trim(val);
        for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key != "charset") continue;
        if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front())
            val = val.substr(1, val.size() - 2);
        return val;
    }
    return "";
}

// A body as text: by its declared charset, else by `fallback`.
inline py::object body_text(py::handle response, const char *fallback = "utf-8") {
    std::string charset = declared_charset(response);
    py::object content = response.attr("content");
    return content.attr("decode")(charset.empty() ? std::string(fallback) : charset);
}

// Reads the rest of a streamed response into memory (at most `max_bytes`
// after content decoding) and stores it as the response's content.
inline void read_body(py::handle response, std::size_t max_bytes, const Watch &w, py::handle url,
                      py::handle too_large) {
    auto refuse = [&](std::size_t got) {
        quillon::raise(too_large, py::str("{}: answer refused, more than {} bytes (at least {})")
                                      .format(url, max_bytes, got));
    };
    py::object raw = py::getattr(response, "raw", py::none());
    py::object cached = py::getattr(response, "_content", py::bool_(false));
    if (raw.is_none() || !(PyBool_Check(cached.ptr()) && cached.ptr() == Py_False)) {
        // Not streamed: the body is already there.
        py::object content = response.attr("content");
        if (PyBytes_Check(content.ptr()) && static_cast<std::size_t>(PyBytes_GET_SIZE(content.ptr())) > max_bytes)
            refuse(static_cast<std::size_t>(PyBytes_GET_SIZE(content.ptr())));
        return;
    }
    py::object encoded = response.attr("headers").attr("get")("content-encoding");
    // A coded piece may inflate a thousandfold: keep such pieces small.
    const std::size_t piece = quillon::truthy(encoded) ? (16u << 10) : (256u << 10);
    std::string body;
    py::object exc = requests_exceptions();
    py::module_ u3 = py::module_::import("urllib3.exceptions");
    try {
        // read() in pieces, not stream(): its chunked framing reads header
        // lines without a length bound.
        while (!quillon::truthy(raw.attr("closed"))) {
            if (w.expired()) raise_deadline(w, url);
            py::object chunk = raw.attr("read")(piece, "decode_content"_a = true);
            char *data = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) < 0) throw py::error_already_set();
            if (body.size() + static_cast<std::size_t>(size) > max_bytes) refuse(body.size() + size);
            body.append(data, static_cast<std::size_t>(size));
        }
    } catch (py::error_already_set &e) {
        // The errors requests' own reading gives, but a stalled read is a read time-out.
        if (e.matches(u3.attr("ReadTimeoutError"))) quillon::raise(exc.attr("ReadTimeout"), e.value());
        if (e.matches(u3.attr("ProtocolError"))) quillon::raise(exc.attr("ChunkedEncodingError"), e.value());
        if (e.matches(u3.attr("DecodeError"))) quillon::raise(exc.attr("ContentDecodingError"), e.value());
        if (e.matches(u3.attr("SSLError"))) quillon::raise(exc.attr("SSLError"), e.value());
        throw;
    }
    if (w.fired()) raise_deadline(w, url);
    py::setattr(response, "_content", py::bytes(body));
    py::setattr(response, "_content_consumed", py::bool_(true));
}

// ---------------------------------------------------------------- origins

struct Origin {
    std::string scheme, host;
    long port = -1;
    bool valid = false;
    std::string text() const { return scheme + "://" + host + ":" + std::to_string(port); }
    bool operator==(const Origin &o) const {
        return valid && o.valid && scheme == o.scheme && host == o.host && port == o.port;
    }
};

inline Origin origin_of(py::handle url) {
    Origin o;
    py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(url);
    o.scheme = py::str(parts.attr("scheme")).attr("lower")().cast<std::string>();
    py::object host = parts.attr("hostname");
    o.host = host.is_none() ? std::string() : host.cast<std::string>();
    try {
        py::object port = parts.attr("port");
        if (!port.is_none()) o.port = port.cast<long>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        o.host = py::str(parts.attr("netloc")).cast<std::string>();
        return o;  // a port that is no number: no origin of ours
    }
    if (o.port < 0) o.port = o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : -1;
    o.valid = !o.host.empty() && o.port >= 0;
    return o;
}

// ---------------------------------------------------------------- one attempt

struct Attempt {
    py::object url;                // for messages, and the origin redirects must keep
    double deadline = 0;           // seconds for the whole attempt
    std::size_t max_bytes = 0;     // of any body read
    py::object too_large;          // raised for a body over max_bytes
    py::object foreign_redirect;   // raised for a redirect to another origin; None: followed
};

// A GET of an outside list or service: any redirect followed, a body over the
// answer limit refused with ValueError.
inline Attempt plain_get(py::object url, int timeout_seconds) {
    Attempt a;
    a.url = std::move(url);
    a.deadline = attempt_deadline(py::int_(timeout_seconds), timeout_seconds);
    a.max_bytes = max_answer_bytes();
    a.too_large = py::reinterpret_borrow<py::object>(PyExc_ValueError);
    a.foreign_redirect = py::none();
    return a;
}

// Runs `send(hooks)`, which must call requests with stream=True and the given
// hooks, and reads the answer's body. Returns the response, its content read.
template <class Send>
py::object run(const Attempt &a, Send &&send) {
    // Shared with the hook, which requests keeps on the response: it acts
    // only while the attempt runs.
    struct State {
        const Watch *watch = nullptr;
        bool refused = false;
    };
    auto state = std::make_shared<State>();
    Watch w(a.deadline);
    state->watch = &w;
    struct Detach {
        State &s;
        ~Detach() { s.watch = nullptr; }
    } detach{*state};
    Origin home;
    if (!a.foreign_redirect.is_none()) home = origin_of(a.url);
    Attempt attempt = a;
    // Called by requests for every answer before it follows a redirect: a
    // redirect elsewhere is refused before anything is sent there, and the
    // body of a followed one is read within the limits.
    py::cpp_function hook(
        [state, attempt, home](py::object r, py::kwargs) -> py::object {
            if (!state->watch || !quillon::truthy(r.attr("is_redirect"))) return py::none();
            if (!attempt.foreign_redirect.is_none()) {
                py::object mixin = py::module_::import("requests.sessions").attr("SessionRedirectMixin");
                py::object target = mixin.attr("get_redirect_target")(py::none(), r);
                py::object next = py::module_::import("urllib.parse").attr("urljoin")(r.attr("url"), target);
                Origin there = origin_of(next);
                if (!(there == home)) {
                    state->refused = true;
                    std::string where = there.valid ? there.text() : there.scheme + "://" + there.host;
                    r.attr("close")();
                    quillon::raise(attempt.foreign_redirect, "拒绝跳转到其他主机: " + where);
                }
            }
            try {
                read_body(r, attempt.max_bytes, *state->watch, attempt.url, attempt.too_large);
            } catch (...) {
                r.attr("close")();
                throw;
            }
            return py::none();
        },
        py::name("_redirect_guard"));
    py::dict hooks;
    hooks["response"] = py::make_tuple(hook);
    py::object response;
    try {
        response = send(hooks);
        try {
            read_body(response, a.max_bytes, w, a.url, a.too_large);
        } catch (...) {
            response.attr("close")();
            throw;
        }
        response.attr("close")();
    } catch (py::error_already_set &e) {
        if (!state->refused && w.fired() && e.matches(PyExc_Exception)) raise_deadline(w, a.url);
        throw;
    }
    return response;
}

}  // namespace quillon::http
