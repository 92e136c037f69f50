// http_deadline: one HTTP attempt through `requests` that ends in bounded time
// and memory whatever the server does.
//
// requests' time-out bounds each wait, not the attempt: a server that sends
// one byte per wait holds a caller for ever. Here a watchdog thread shuts the
// attempt's sockets down at the deadline, which wakes any blocked read
// (headers, body or TLS handshake); the attempt then fails with requests'
// ReadTimeout, the error callers already retry on.
//
// The sockets are learnt from the interpreter's audit events in the calling
// thread, and only those of the attempt's own connections are taken: a
// "socket.connect" that follows a name look-up of the request's host and port
// (or its proxy's), and an "http.client.send" of a request to that origin,
// which also covers a connection a shared session reuses from its pool. The
// watchdog keeps a duplicate of each descriptor, so it never touches a
// descriptor number that was closed and reused elsewhere, and lets a
// connection go before it can return to a pool and serve someone else. An
// attempt that cannot be watched is refused before it sends anything.
//
// The body is read raw by the attempt itself, in pieces, and each content
// coding is undone here with the byte limit as the bound of every layer's
// output; it is stored on the response, so that `response.content` works as
// usual. Bodies are turned into text by their declared charset, from a fixed
// list of codecs that decode in linear time, or UTF-8; never by guessing.
#pragma once

#include "common/pyhelp.hpp"
#include "common/utf8.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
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
// What an error message shows of any outside text.
inline constexpr Py_ssize_t kExcerptChars = 1000;

// ---------------------------------------------------------------- outside text in messages

namespace detail {

// repr() of a parsed value, stopped once `limit` bytes of UTF-8 are written;
// strings are cut before they are rendered. `cut` tells whether it stopped.
struct Render {
    std::string out;
    std::size_t limit;
    bool cut = false;
};

inline void append_repr(Render &r, PyObject *o) {
    py::object shown;
    if (PyUnicode_Check(o) && PyUnicode_GET_LENGTH(o) > kExcerptChars) {
        shown = py::reinterpret_steal<py::object>(PyUnicode_Substring(o, 0, kExcerptChars + 1));
        if (!shown) throw py::error_already_set();
        r.cut = true;
        o = shown.ptr();
    }
    py::object text = py::reinterpret_steal<py::object>(PyObject_Repr(o));
    if (!text) {
        PyErr_Clear();
        r.out += "<" + std::string(Py_TYPE(o)->tp_name) + ">";
        return;
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();
        r.out += "?";
        return;
    }
    std::size_t room = r.limit > r.out.size() ? r.limit - r.out.size() : 0;
    if (static_cast<std::size_t>(size) > room) {
        r.out.append(utf8, utf8_cut({utf8, static_cast<std::size_t>(size)}, room));
        r.cut = true;
        return;
    }
    r.out.append(utf8, static_cast<std::size_t>(size));
}

inline void render(Render &r, PyObject *o, int depth) {
    if (r.cut || r.out.size() >= r.limit) {
        r.cut = true;
        return;
    }
    bool list = PyList_CheckExact(o), tuple = PyTuple_CheckExact(o), dict = PyDict_CheckExact(o);
    if (!list && !tuple && !dict) return append_repr(r, o);
    if (depth > 32) {
        r.out += "...";
        r.cut = true;
        return;
    }
    r.out += dict ? '{' : list ? '[' : '(';
    if (dict) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        bool first = true;
        while (PyDict_Next(o, &pos, &key, &value)) {
            if (!first) r.out += ", ";
            first = false;
            render(r, key, depth + 1);
            r.out += ": ";
            render(r, value, depth + 1);
            if (r.cut) return;
        }
    } else {
        py::list items = py::reinterpret_steal<py::list>(PySequence_List(o));
        if (!items) throw py::error_already_set();
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) r.out += ", ";
            render(r, PyList_GET_ITEM(items.ptr(), i), depth + 1);
            if (r.cut) return;
        }
        if (tuple && n == 1) r.out += ',';
    }
    r.out += dict ? '}' : list ? ']' : ')';
}

}  // namespace detail

// The text of any outside value for a message: a string as it is, anything
// else as its repr(); at most kExcerptChars characters, with the whole size
// when it is cut. `whole` is set when nothing was cut.
inline py::str excerpt(py::handle value, bool *whole = nullptr) {
    if (whole) *whole = false;
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
        if (n <= kExcerptChars) {
            if (whole) *whole = true;
            return py::reinterpret_borrow<py::str>(value);
        }
        py::object head = py::reinterpret_borrow<py::object>(value)[py::slice(0, kExcerptChars, 1)];
        return py::str("{}… ({} characters in all)").format(head, n);
    }
    detail::Render r;
    r.limit = 4 * static_cast<std::size_t>(kExcerptChars) + 4;
    detail::render(r, value.ptr(), 0);
    py::str text = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(r.out.data(), static_cast<Py_ssize_t>(r.out.size()), "replace"));
    if (!text) throw py::error_already_set();
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (!r.cut && n <= kExcerptChars) {
        if (whole) *whole = true;
        return text;
    }
    py::object head = text[py::slice(0, std::min(n, kExcerptChars), 1)];
    Py_ssize_t entries = PyObject_Length(value.ptr());
    if (entries < 0) {
        PyErr_Clear();
        return py::str("{}… (cut)").format(head);
    }
    return py::str("{}… ({} of {} entries in all)").format(head, Py_TYPE(value.ptr())->tp_name, entries);
}

// An outside value to raise: itself when its text is short, else its excerpt.
inline py::object bounded(py::handle value) {
    bool whole = false;
    py::str text = excerpt(value, &whole);
    return whole ? py::reinterpret_borrow<py::object>(value) : py::object(text);
}

// ---------------------------------------------------------------- settings

inline py::object setting_value(const char *name, py::object fallback) {
    py::module_ setting = py::module_::import("quillon.mod.orvet.setting");
    return py::getattr(setting, name, fallback);
}

// Each attempt may last this many times its time-out.
inline double deadline_factor() {
    py::object v = setting_value(kDeadlineFactorSetting, py::float_(kDefaultDeadlineFactor));
    double f = 0;
    if (!PyBool_Check(v.ptr()) && (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()))) {
        f = PyFloat_AsDouble(v.ptr());  // an int too large for a double: an error, refused below
        if (f == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            f = 0;
        }
    }
    if (!(f > 0) || !std::isfinite(f))
        quillon::raise(PyExc_ValueError, py::str("setting {} must be a positive number, not {}")
                                             .format(kDeadlineFactorSetting, excerpt(py::repr(v))));
    return f;
}

// A module's budget for one decoded answer: its DECODED_ANSWER_BUDGET, read at
// each use so a host can change it.
inline std::size_t decoded_answer_budget(py::handle module, std::size_t fallback) {
    py::object v = py::getattr(module, "DECODED_ANSWER_BUDGET", py::int_(fallback));
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()) || v < py::int_(1))
        quillon::raise(PyExc_ValueError, py::str("DECODED_ANSWER_BUDGET must be a positive whole number, not {}")
                                             .format(excerpt(py::repr(v))));
    return v.cast<std::size_t>();
}

// The most bytes an answer may hold: its body, each of its content codings
// undone, and a platform answer inflated.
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
        quillon::raise(PyExc_ValueError, py::str("setting {} must be a positive whole number, not {}")
                                             .format(kMaxAnswerSetting, excerpt(py::repr(v))));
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

// ---------------------------------------------------------------- endpoints

// A host and port as the HTTP library hands them to the name look-up.
struct Endpoint {
    std::string host;
    long port = -1;
    bool operator==(const Endpoint &o) const { return host == o.host && port == o.port; }
};

inline std::string normal_host(std::string h) {
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    while (!h.empty() && h.back() == '.') h.pop_back();
    for (char &c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h;
}

// Host or port of an audit event's arguments as text or number; false when
// neither.
inline bool text_of(PyObject *o, std::string &out) {
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        const char *s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) return PyErr_Clear(), false;
        out.assign(s, static_cast<std::size_t>(n));
        return true;
    }
    if (PyBytes_Check(o)) {
        out.assign(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
        return true;
    }
    return false;
}

inline bool port_of(PyObject *o, long &out) {
    if (PyLong_Check(o)) {
        out = PyLong_AsLong(o);
        if (out == -1 && PyErr_Occurred()) return PyErr_Clear(), false;
        return true;
    }
    std::string s;
    if (!text_of(o, s) || s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = std::stol(s);
    return true;
}

// The endpoints requests connects to for `url`: its host and port, and the
// proxy the environment gives for it.
inline std::vector<Endpoint> endpoints_of(py::handle url) {
    std::vector<Endpoint> out;
    py::module_ utils = py::module_::import("requests.utils");
    py::object parse = py::module_::import("urllib3.util").attr("parse_url");
    auto add = [&](py::handle address) {
        py::object parts = parse(address);
        py::object host = parts.attr("host"), port = parts.attr("port");
        if (host.is_none()) return;
        Endpoint e;
        e.host = normal_host(py::str(host).cast<std::string>());
        std::string scheme = parts.attr("scheme").is_none() ? "http" : py::str(parts.attr("scheme")).cast<std::string>();
        e.port = !port.is_none() ? port.cast<long>() : scheme == "https" ? 443 : 80;
        out.push_back(e);
    };
    // As requests prepares it: the host IDNA-coded and lower case.
    py::object prepared = py::module_::import("requests.models").attr("PreparedRequest")();
    prepared.attr("prepare_url")(url, py::none());
    add(prepared.attr("url"));
    py::object proxies = utils.attr("get_environ_proxies")(prepared.attr("url"), "no_proxy"_a = py::none());
    py::object proxy = utils.attr("select_proxy")(prepared.attr("url"), proxies);
    if (quillon::truthy(proxy)) add(utils.attr("prepend_scheme_if_needed")(proxy, "http"));
    return out;
}

// ---------------------------------------------------------------- watchdog

class Watch;
inline thread_local Watch *current_watch = nullptr;
inline constexpr const char *kProbeEvent = "quillon.http.watch";

class Watch {
public:
    explicit Watch(double seconds) : outer_(current_watch) {
        auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::min(seconds, 1e7)));
        end_ = std::chrono::steady_clock::now() + span;
        seconds_ = seconds;
        static bool reached = false;  // the hook has seen a probe once: it is installed
        if (!reached && PySys_AddAuditHook(&Watch::audit, nullptr) != 0) PyErr_Clear();
        // The hook must see this thread's events: a host hook may refuse
        // later hooks (leaving no error) or swallow events.
        current_watch = this;
        int probe = PySys_Audit(kProbeEvent, nullptr);
        reached = reached || probed_;
        if (probe < 0 || !probed_) {
            current_watch = outer_;
            if (PyErr_Occurred()) {
                py::error_already_set cause;
                unwatched("the interpreter's audit hooks refused it: " + excerpt(py::str(cause.value())).cast<std::string>());
            }
            unwatched("the interpreter's audit hooks do not reach it");
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &e) {
            current_watch = outer_;
            unwatched(std::string("no thread to watch it (") + e.what() + ")");
        }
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
        for (const Adopted &a : adopted_) ::close(a.copy);
    }

    double seconds() const { return seconds_; }
    bool fired() const { return fired_.load(); }
    bool expired() const { return fired() || std::chrono::steady_clock::now() >= end_; }
    // Why a socket of the attempt could not be watched, or "".
    const std::string &failure() const { return failure_; }

    void add_endpoints(py::handle url) {
        for (const Endpoint &e : endpoints_of(url))
            if (std::find(endpoints_.begin(), endpoints_.end(), e) == endpoints_.end()) endpoints_.push_back(e);
    }

    // Stops watching a socket (by the attempt's descriptor number), before
    // its connection may go back to a pool.
    void release(int fd) {
        std::lock_guard<std::mutex> lock(mu_);
        auto keep = adopted_.begin();
        for (auto it = adopted_.begin(); it != adopted_.end(); ++it) {
            if (it->fd == fd) {
                ::close(it->copy);
            } else {
                *keep++ = *it;
            }
        }
        adopted_.erase(keep, adopted_.end());
    }

    [[noreturn]] static void unwatched(const std::string &why) {
        quillon::raise(PyExc_RuntimeError, "HTTP attempt refused before sending: it cannot be bounded in time, " + why);
    }

private:
    struct Adopted {
        int fd;    // the attempt's number, to let it go
        int copy;  // ours, to shut it down
    };

    // False, with an OSError set, when the socket cannot be watched.
    bool adopt(PyObject *sock) {
        int fd = PyObject_AsFileDescriptor(sock);
        if (fd < 0) {
            PyErr_Clear();
            return true;  // closed already: nothing to wait on
        }
        struct stat st {};
        bool known = ::fstat(fd, &st) == 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (const Adopted &a : adopted_) {
                struct stat mine {};
                if (a.fd == fd && known && ::fstat(a.copy, &mine) == 0 && mine.st_ino == st.st_ino &&
                    mine.st_dev == st.st_dev)
                    return true;
            }
        }
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            int err = errno;
            failure_ = "no descriptor free to watch its socket (" + std::string(std::strerror(err)) + ")";
            errno = err;
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        std::lock_guard<std::mutex> lock(mu_);
        adopted_.push_back({fd, copy});
        if (fired_) ::shutdown(copy, SHUT_RDWR);
        return true;
    }

    bool is_endpoint(PyObject *host, PyObject *port, long *port_out = nullptr) const {
        std::string h;
        long p = -1;
        if (!host || !port || !text_of(host, h) || !port_of(port, p)) return false;
        Endpoint e{normal_host(h), p};
        if (port_out) *port_out = p;
        return std::find(endpoints_.begin(), endpoints_.end(), e) != endpoints_.end();
    }

    // The Host header of a request's head as http.client sends it.
    bool sends_to_endpoint(PyObject *data) const {
        if (!PyBytes_Check(data)) return false;
        std::string head(PyBytes_AS_STRING(data),
                         static_cast<std::size_t>(std::min<Py_ssize_t>(PyBytes_GET_SIZE(data), 16384)));
        std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        head.resize(end + 2);
        std::string lower = head;
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t at = lower.find("\r\nhost:");
        if (at == std::string::npos) return false;
        at += 7;
        std::size_t stop = lower.find("\r\n", at);
        std::string value = lower.substr(at, stop - at);
        std::size_t a = value.find_first_not_of(" \t"), b = value.find_last_not_of(" \t");
        if (a == std::string::npos) return false;
        value = value.substr(a, b - a + 1);
        std::string host = value;
        long port = -1;
        std::size_t colon = value.rfind(':');
        if (colon != std::string::npos && value.find(']', colon) == std::string::npos) {
            host = value.substr(0, colon);
            std::string digits = value.substr(colon + 1);
            if (digits.empty() || digits.size() > 5 ||
                !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                return false;
            port = std::stol(digits);
        }
        host = normal_host(host);
        for (const Endpoint &e : endpoints_)
            if (e.host == host && (port < 0 ? (e.port == 80 || e.port == 443) : e.port == port)) return true;
        return false;
    }

    static int audit(const char *event, PyObject *args, void *) {
        Watch *w = current_watch;
        if (!w || !PyTuple_Check(args)) return 0;
        Py_ssize_t n = PyTuple_GET_SIZE(args);
        if (std::strcmp(event, kProbeEvent) == 0) {
            w->probed_ = true;
        } else if (std::strcmp(event, "socket.getaddrinfo") == 0) {
            // Arms the next connects for the attempt's endpoints only.
            long port = -1;
            w->armed_port_ = n >= 2 && w->is_endpoint(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1), &port)
                                 ? port
                                 : -1;
        } else if (std::strcmp(event, "socket.connect") == 0) {
            if (n < 2 || w->armed_port_ < 0) return 0;
            PyObject *address = PyTuple_GET_ITEM(args, 1);
            long port = -1;
            if (!PyTuple_Check(address) || PyTuple_GET_SIZE(address) < 2 ||
                !port_of(PyTuple_GET_ITEM(address, 1), port) || port != w->armed_port_)
                return 0;
            if (!w->adopt(PyTuple_GET_ITEM(args, 0))) return -1;
        } else if (std::strcmp(event, "http.client.send") == 0) {
            // A request sent on a connection, new or taken from a pool.
            if (n < 2) return 0;
            PyObject *conn = PyTuple_GET_ITEM(args, 0);
            py::object host = py::reinterpret_steal<py::object>(PyObject_GetAttrString(conn, "host"));
            if (!host) PyErr_Clear();
            py::object port = py::reinterpret_steal<py::object>(PyObject_GetAttrString(conn, "port"));
            if (!port) PyErr_Clear();
            bool ours = (host && port && w->is_endpoint(host.ptr(), port.ptr())) ||
                        w->sends_to_endpoint(PyTuple_GET_ITEM(args, 1));
            if (!ours) return 0;
            py::object sock = py::reinterpret_steal<py::object>(PyObject_GetAttrString(conn, "sock"));
            if (!sock) {
                PyErr_Clear();
                return 0;
            }
            if (!sock.is_none() && !w->adopt(sock.ptr())) return -1;
        }
        return 0;
    }

    // At the deadline, and every few milliseconds after it until the attempt
    // is over, shut every socket of the attempt down: one that connects late
    // is caught too.
    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        if (cv_.wait_until(lock, end_, [this] { return done_; })) return;
        fired_ = true;
        while (!done_) {
            for (const Adopted &a : adopted_) ::shutdown(a.copy, SHUT_RDWR);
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
    std::vector<Adopted> adopted_;
    std::thread thread_;
    // Used by the calling thread only.
    bool probed_ = false;
    long armed_port_ = -1;
    std::vector<Endpoint> endpoints_;
    std::string failure_;
};

// ---------------------------------------------------------------- errors

inline py::object requests_exceptions() { return py::module_::import("requests.exceptions"); }

[[noreturn]] inline void raise_deadline(const Watch &w, py::handle url) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", w.seconds());
    quillon::raise(requests_exceptions().attr("ReadTimeout"),
                   py::str("{}: no complete answer within the {} s deadline").format(url, seconds));
}

// ---------------------------------------------------------------- charsets

// The codecs a body may be read with, by their canonical names: each
// decodes in linear time (the UTF family, the GB and Big5 families, Latin-1,
// ASCII, and the Windows code pages of Chinese and Western services).
inline const std::set<std::string> &admitted_charsets() {
    static const std::set<std::string> names = {
        "utf-8", "utf-8-sig", "utf-16", "utf-16-le", "utf-16-be", "utf-32", "utf-32-le", "utf-32-be",
        "gb2312", "gbk", "gb18030", "hz", "big5", "big5hkscs", "cp950", "iso8859-1", "ascii",
        "cp874", "cp932", "cp949", "cp1250", "cp1251", "cp1252", "cp1253", "cp1254", "cp1255",
        "cp1256", "cp1257", "cp1258",
    };
    return names;
}
inline constexpr std::size_t kCharsetNameChars = 40;

// The canonical codec name of a declared charset; LookupError for one not
// admitted.
inline std::string admitted_codec(const std::string &declared) {
    auto refuse = [&](const char *why) {
        py::str name = py::reinterpret_steal<py::str>(
            PyUnicode_DecodeUTF8(declared.data(), static_cast<Py_ssize_t>(declared.size()), "replace"));
        quillon::raise(PyExc_LookupError, py::str("answer declares charset {!s}, {}").format(excerpt(name), why));
    };
    // Bounded and plain before the codec registry sees it.
    if (declared.size() > kCharsetNameChars ||
        !std::all_of(declared.begin(), declared.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':';
        }))
        refuse("which is no charset name");
    std::string canonical;
    try {
        canonical = py::module_::import("codecs").attr("lookup")(declared).attr("name").cast<std::string>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_LookupError)) throw;
        refuse("which is unknown");
    }
    if (!admitted_charsets().count(canonical)) refuse("which is not read (not a charset that decodes in linear time)");
    return canonical;
}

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

// A body as text: by its declared charset if admitted, else by `fallback`.
inline py::object body_text(py::handle response, const char *fallback = "utf-8") {
    std::string charset = declared_charset(response);
    py::object content = response.attr("content");
    return content.attr("decode")(charset.empty() ? std::string(fallback) : admitted_codec(charset));
}

// ---------------------------------------------------------------- bodies

namespace detail {

// A bytes object that grows in place up to the limit: by half its size, or
// at once to the expected size when the body's length is known.
class Growing {
public:
    explicit Growing(std::size_t limit) : limit_(limit) {}
    void expect(std::size_t n) { expected_ = std::min(n, limit_); }
    ~Growing() { Py_XDECREF(bytes_); }
    std::size_t size() const { return size_; }
    bool append(const char *data, std::size_t n) {
        if (n > limit_ - size_) return false;
        if (!bytes_ || size_ + n > capacity_) {
            std::size_t want = std::max<std::size_t>({size_ + n, capacity_ + capacity_ / 2, expected_, 64u << 10});
            want = std::min(want, limit_);
            if (!bytes_) {
                bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(want));
                if (!bytes_) throw py::error_already_set();
            } else if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(want)) < 0) {
                throw py::error_already_set();
            }
            capacity_ = want;
        }
        std::memcpy(PyBytes_AS_STRING(bytes_) + size_, data, n);
        size_ += n;
        return true;
    }
    py::bytes take() {
        if (!bytes_) return py::bytes("");
        if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(size_)) < 0) throw py::error_already_set();
        PyObject *b = bytes_;
        bytes_ = nullptr;
        return py::reinterpret_steal<py::bytes>(b);
    }

private:
    std::size_t limit_;
    PyObject *bytes_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0, expected_ = 0;
};

enum class Coding { kGzip, kDeflate };

// One content coding undone, its output bounded by the answer limit.
struct Layer {
    Coding coding;
    py::object decoder;  // zlib.decompressobj, made on the first bytes
    std::string head;    // deflate: bytes kept until the wrapper can be told
    std::size_t produced = 0;
    bool ended = false;
};

// The codings a Content-Encoding lists, in the order they are undone.
inline std::vector<Layer> layers_of(py::handle encoding, py::handle url) {
    std::vector<Layer> layers;
    if (encoding.is_none()) return layers;
    auto refuse = [&](py::handle what) {
        quillon::raise(requests_exceptions().attr("ContentDecodingError"),
                       py::str("{}: answer refused, content coding {!s} is not read").format(url, excerpt(what)));
    };
    py::str text = py::str(py::reinterpret_borrow<py::object>(encoding));
    if (PyUnicode_GET_LENGTH(text.ptr()) > 200) refuse(text);
    std::vector<std::string> names;
    for (py::handle token : text.attr("split")(",")) {
        std::string name = py::str(token).attr("strip")(" \t").attr("lower")().cast<std::string>();
        if (name.empty() || name == "identity") continue;
        if (name == "gzip" || name == "x-gzip") {
            layers.push_back({Coding::kGzip, py::none(), "", 0, false});
        } else if (name == "deflate") {
            layers.push_back({Coding::kDeflate, py::none(), "", 0, false});
        } else {
            // br and zstd among them: their decoders here bound no output.
            refuse(token);
        }
    }
    if (layers.size() > 4) refuse(text);
    std::reverse(layers.begin(), layers.end());
    return layers;
}

// Feeds `data` to layer `i` and what comes out on to the next, the body last.
// A layer gives at most `kPiece` bytes at a time, so no more than one piece
// per layer is held besides the body.
class Decoding {
public:
    Decoding(std::vector<Layer> layers, std::size_t limit, std::function<void(std::size_t)> refuse)
        : layers_(std::move(layers)), limit_(limit), body_(limit), refuse_(std::move(refuse)) {}

    void feed(std::size_t i, py::bytes data, bool last = false) {
        if (i == layers_.size()) {
            char *p = nullptr;
            Py_ssize_t n = 0;
            if (PyBytes_AsStringAndSize(data.ptr(), &p, &n) < 0) throw py::error_already_set();
            if (!body_.append(p, static_cast<std::size_t>(n))) refuse_(body_.size() + static_cast<std::size_t>(n));
            return;
        }
        Layer &l = layers_[i];
        if (l.ended) return;  // bytes after the end of a stream are ignored, as zlib does
        if (l.decoder.is_none()) {
            l.head += data.cast<std::string>();
            if (l.coding == Coding::kDeflate && l.head.size() < 2 && !last) return;
            start(l);
            data = py::bytes(l.head);
            l.head.clear();
        }
        for (;;) {
            Py_ssize_t room = static_cast<Py_ssize_t>(std::min<std::size_t>(kPiece, limit_ - l.produced + 1));
            py::bytes out = l.decoder.attr("decompress")(data, room);
            std::size_t got = static_cast<std::size_t>(PyBytes_GET_SIZE(out.ptr()));
            l.produced += got;
            if (l.produced > limit_) refuse_(l.produced);
            if (got) feed(i + 1, out);
            data = l.decoder.attr("unconsumed_tail");
            if (quillon::truthy(l.decoder.attr("eof"))) {
                py::bytes rest = l.decoder.attr("unused_data");
                // Another gzip member may follow; anything else after the end is ignored.
                if (l.coding == Coding::kGzip && PyBytes_GET_SIZE(rest.ptr()) >= 2 &&
                    std::memcmp(PyBytes_AS_STRING(rest.ptr()), "\x1f\x8b", 2) == 0) {
                    start(l);
                    data = rest;
                    continue;
                }
                l.ended = true;
                return;
            }
            // Go on while input is left or the output was cut at the room given.
            if (PyBytes_GET_SIZE(data.ptr()) == 0 && static_cast<Py_ssize_t>(got) < room) return;
        }
    }

    // Every layer must have reached the end of its stream.
    void finish(py::handle url) {
        for (std::size_t i = 0; i < layers_.size(); ++i) {
            Layer &l = layers_[i];
            if (l.decoder.is_none() && !l.head.empty()) feed(i, py::bytes(""), true);
            // A layer given no bytes at all is an empty body.
            bool empty = l.decoder.is_none() && l.head.empty();
            if (!l.ended && !empty)
                quillon::raise(requests_exceptions().attr("ContentDecodingError"),
                               py::str("{}: incomplete or truncated content coding").format(url));
        }
    }

    py::bytes take() { return body_.take(); }
    // The body's length as sent, when no coding changes it.
    void expect(std::size_t n) {
        if (layers_.empty()) body_.expect(n);
    }

private:
    static constexpr std::size_t kPiece = 256u << 10;

    void start(Layer &l) {
        py::module_ zlib = py::module_::import("zlib");
        int wbits = 16 + 15;
        if (l.coding == Coding::kDeflate) {
            // "deflate" is meant as a zlib stream, but raw deflate is sent too.
            bool wrapped = l.head.size() >= 2 && (static_cast<unsigned char>(l.head[0]) & 0x0F) == 8 &&
                           ((static_cast<unsigned char>(l.head[0]) << 8) | static_cast<unsigned char>(l.head[1])) % 31 == 0;
            wbits = wrapped ? 15 : -15;
        }
        l.decoder = zlib.attr("decompressobj")(wbits);
    }

    std::vector<Layer> layers_;
    std::size_t limit_;
    Growing body_;
    std::function<void(std::size_t)> refuse_;
};

}  // namespace detail

// The socket number of a response's connection, or -1.
inline int connection_fd(py::handle connection) {
    if (connection.is_none()) return -1;
    py::object sock = py::getattr(connection, "sock", py::none());
    if (sock.is_none()) return -1;
    int fd = PyObject_AsFileDescriptor(sock.ptr());
    if (fd < 0) PyErr_Clear();
    return fd;
}

// Reads the rest of a streamed response into memory (at most `max_bytes`,
// also after each content coding is undone) and stores it as the response's
// content. Its connection goes back to its pool only once the watchdog has
// let it go.
inline void read_body(py::handle response, std::size_t max_bytes, Watch &w, py::handle url, py::handle too_large) {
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
    py::object exc = requests_exceptions();
    detail::Decoding decoding(detail::layers_of(response.attr("headers").attr("get")("content-encoding"), url),
                              max_bytes, refuse);
    // The library would hand the connection back to its pool when the body
    // ends, inside a read: keep it until the watchdog lets it go.
    py::object remaining = py::getattr(raw, "length_remaining", py::none());
    if (PyLong_Check(remaining.ptr())) {
        long long n = PyLong_AsLongLong(remaining.ptr());
        if (n == -1 && PyErr_Occurred()) PyErr_Clear();
        if (n > 0) decoding.expect(static_cast<std::size_t>(n));
    }
    py::object pool = py::getattr(raw, "_pool", py::none());
    if (!pool.is_none()) py::setattr(raw, "_pool", py::none());
    py::object connection = py::getattr(raw, "_connection", py::none());
    // Let go by the watchdog first, then back to its pool (closed when the
    // body was not read whole), as the library would have done.
    auto give_back = [&](bool whole) {
        int fd = connection_fd(connection);
        if (fd >= 0) w.release(fd);
        if (pool.is_none() || connection.is_none()) return;
        if (!whole) connection.attr("close")();
        py::setattr(raw, "_connection", py::none());
        pool.attr("_put_conn")(connection);
    };
    py::module_ u3 = py::module_::import("urllib3.exceptions");
    try {
        // read() in pieces, not stream(): its chunked framing reads header
        // lines without a length bound. Raw: the codings are undone above.
        while (!quillon::truthy(raw.attr("closed"))) {
            if (w.expired()) raise_deadline(w, url);
            py::bytes chunk = raw.attr("read")(64u << 10, "decode_content"_a = false);
            if (PyBytes_GET_SIZE(chunk.ptr()) == 0) {
                if (quillon::truthy(raw.attr("closed"))) break;
                continue;
            }
            decoding.feed(0, chunk);
        }
        decoding.finish(url);
        if (w.fired()) raise_deadline(w, url);
    } catch (py::error_already_set &e) {
        give_back(false);
        // The errors requests' own reading gives, but a stalled read is a read time-out.
        if (e.matches(u3.attr("ReadTimeoutError"))) quillon::raise(exc.attr("ReadTimeout"), e.value());
        if (e.matches(u3.attr("ProtocolError"))) quillon::raise(exc.attr("ChunkedEncodingError"), e.value());
        if (e.matches(u3.attr("DecodeError"))) quillon::raise(exc.attr("ContentDecodingError"), e.value());
        if (e.matches(u3.attr("SSLError"))) quillon::raise(exc.attr("SSLError"), e.value());
        if (e.matches(py::module_::import("zlib").attr("error")))
            quillon::raise(exc.attr("ContentDecodingError"), py::str("{}: {}").format(url, e.value()));
        throw;
    }
    py::setattr(response, "_content", decoding.take());
    py::setattr(response, "_content_consumed", py::bool_(true));
    give_back(true);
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

// Raises again, its text cut, an error of the attempt whose text is long:
// the HTTP library quotes addresses a redirect gave, of any length.
inline void cut_error_text(py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) return;
    py::object value = e.value();
    py::str text = py::str(value);
    if (PyUnicode_GET_LENGTH(text.ptr()) <= kExcerptChars) return;
    py::handle type = value.get_type();
    py::object shorter;
    try {
        py::object base = requests_exceptions().attr("RequestException");
        if (PyObject_IsSubclass(type.ptr(), base.ptr()) == 1)
            shorter = type(excerpt(text), "request"_a = py::getattr(value, "request", py::none()),
                           "response"_a = py::getattr(value, "response", py::none()));
        else
            shorter = type(excerpt(text));
    } catch (py::error_already_set &) {
        return;  // a type that cannot be made from a text keeps its own
    }
    PyErr_SetObject(type.ptr(), shorter.ptr());
    throw py::error_already_set();
}

// Runs `send(hooks)`, which must call requests with stream=True and the given
// hooks, and reads the answer's body. Returns the response, its content read.
template <class Send>
py::object run(const Attempt &a, Send &&send) {
    // Shared with the hook, which requests keeps on the response: it acts
    // only while the attempt runs.
    struct State {
        Watch *watch = nullptr;
        bool refused = false;
    };
    auto state = std::make_shared<State>();
    Watch w(a.deadline);
    w.add_endpoints(a.url);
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
            py::object mixin = py::module_::import("requests.sessions").attr("SessionRedirectMixin");
            py::object target = mixin.attr("get_redirect_target")(py::none(), r);
            py::object next = py::module_::import("urllib.parse").attr("urljoin")(r.attr("url"), target);
            if (!attempt.foreign_redirect.is_none()) {
                Origin there = origin_of(next);
                if (!(there == home)) {
                    state->refused = true;
                    std::string where = there.valid ? there.text() : there.scheme + "://" + there.host;
                    r.attr("close")();
                    py::str shown = excerpt(py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
                        where.data(), static_cast<Py_ssize_t>(where.size()), "replace")));
                    quillon::raise(attempt.foreign_redirect, py::str("拒绝跳转到其他主机: {}").format(shown));
                }
            }
            try {
                read_body(r, attempt.max_bytes, *state->watch, attempt.url, attempt.too_large);
                try {
                    state->watch->add_endpoints(next);
                } catch (py::error_already_set &e) {
                    // No address requests could follow either: it fails there.
                    if (!e.matches(PyExc_Exception)) throw;
                }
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
        if (!w.failure().empty() && e.matches(PyExc_Exception)) Watch::unwatched(w.failure());
        if (!state->refused && w.fired() && e.matches(PyExc_Exception)) raise_deadline(w, a.url);
        cut_error_text(e);
        throw;
    }
    return response;
}

}  // namespace quillon::http
