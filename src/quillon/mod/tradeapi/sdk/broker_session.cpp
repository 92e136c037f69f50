// broker_session: the TCP session with the local trading client. Packets are
// a 12-byte little-endian header (marker, packet type, body length), a compact
// JSON body in GBK and one zero byte. A receive thread cuts the stream into
// packets and queues each by its type; callers wait on the queues and pair
// requests with responses by context id.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/holding_lots.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

quillon::ModuleScope scope;

const char *const kDisconnected = "服务端连接断开。";
const char *const kAuthRefused = "认证失败，请确认客户端是否开启";
const char *const kProgramName = "tallyra_sdk";
const long kClientAuthReqType = 594176;  // 0x91100
const std::size_t kHeaderSize = 12;
// A length read from the wire is not trusted: bodies arrive in pieces of at
// most this size and the buffer grows with what really came.
const std::size_t kRecvPiece = 64 * 1024;
// The largest body a header may announce. The client's answers (order and
// position lists of one account) are a few MiB at most; past this limit the
// stream is taken for damaged and the session ends, so that a bad length
// field can make the buffer grow by no more than this.
const std::size_t kMaxBody = 64u << 20;
const double kHeartbeatSeconds = 3;

// Values of these keys never reach a log line. Key names are compared
// without regard to ASCII case, "_" or "-": "FundToken" and "fund-token" are
// "fund_token".
const char *const kSecretKeys[] = {"fundtoken", "password", "tradepassword", "authcode", "token"};
// Every secret name holds one of these: a body without any of them (in the
// same loose form) names no secret.
const char *const kSecretStems[] = {"password", "authcode", "token"};
const char *const kMasked = "***";

py::object packet_types() { return scope["PacketType"]; }

// ---------------------------------------------------------------- framing

void put_le32(char *out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_le32(const char *in) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
    return v;
}

// The marker must be bytes, as struct's "4s" wants it.
std::string marker_bytes(py::handle begin) {
    if (!PyBytes_Check(begin.ptr()))
        quillon::raise(scope["struct"].attr("error"), "argument for 's' must be a bytes object");
    return std::string(PyBytes_AS_STRING(begin.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(begin.ptr())));
}

std::uint32_t header_number(py::handle value) {
    if (!PyLong_Check(value.ptr())) quillon::raise(scope["struct"].attr("error"), "required argument is not an integer");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v < 0 || v > 0xFFFFFFFFLL)
        quillon::raise(scope["struct"].attr("error"), "'I' format requires 0 <= number <= 4294967295");
    return static_cast<std::uint32_t>(v);
}

// Header "<4sII": the marker padded with zero bytes or cut to 4 bytes.
std::string packet(const std::string &marker, std::uint32_t type, std::string_view body) {
    if (body.size() > 0xFFFFFFFFu)
        quillon::raise(scope["struct"].attr("error"), "'I' format requires 0 <= number <= 4294967295");
    std::string out(kHeaderSize, '\0');
    std::memcpy(&out[0], marker.data(), std::min<std::size_t>(4, marker.size()));
    put_le32(&out[4], type);
    put_le32(&out[8], static_cast<std::uint32_t>(body.size()));
    out.append(body);
    out.push_back('\0');
    return out;
}

std::string_view view(const py::bytes &b) {
    return std::string_view(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// ---------------------------------------------------------------- JSON body

py::bytes encode_json(py::handle d) {
    py::object text = scope["json"].attr("dumps")(d, "separators"_a = py::make_tuple(",", ":"));
    return text.attr("encode")("gbk");
}

py::object encode_json_data(py::object self, py::object d) { return encode_json(d); }

py::object decode_json_data(py::object self, py::object d) {
    if (!quillon::truthy(d)) return d;
    return scope["json"].attr("loads")(d.attr("decode")("gbk"));
}

// ---------------------------------------------------------------- log copies

// A key name in its compared form: ASCII letters in lower case, "_" and "-" left out.
std::string loose(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '_' || c == '-') continue;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether raw body bytes may name a secret: the loose form of the bytes, with
// JSON's \uXXXX escapes of ASCII characters read as those characters. It errs
// on the side of yes; a yes only costs a decode.
bool names_secret(std::string_view body) {
    std::string text;
    text.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '\\' && i + 5 < body.size() && body[i + 1] == 'u') {
            int code = 0;
            bool ok = true;
            for (std::size_t k = 2; k < 6; ++k) {
                int d = hex_digit(body[i + k]);
                if (d < 0) ok = false;
                code = code * 16 + (d < 0 ? 0 : d);
            }
            if (ok) {
                i += 5;
                c = code < 0x80 ? static_cast<char>(code) : '\x80';
            }
        }
        if (c == '_' || c == '-') continue;
        text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    for (const char *stem : kSecretStems)
        if (text.find(stem) != std::string::npos) return true;
    return false;
}

bool is_secret_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(key.ptr(), &n);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    std::string name = loose(std::string_view(utf8, static_cast<std::size_t>(n)));
    for (const char *secret : kSecretKeys)
        if (name == secret) return true;
    return false;
}

// A copy of a decoded body with every secret value masked, at any depth;
// `changed` tells whether anything was. Text that may name a secret (a JSON
// document inside a value, say) is masked whole.
py::object masked(py::handle v, bool &changed) {
    if (PyUnicode_Check(v.ptr())) {
        Py_ssize_t n = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
        if (!utf8) throw py::error_already_set();
        if (names_secret(std::string_view(utf8, static_cast<std::size_t>(n)))) {
            changed = true;
            return py::str(kMasked);
        }
        return py::reinterpret_borrow<py::object>(v);
    }
    if (PyDict_Check(v.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(v)) {
            if (is_secret_key(item.first)) {
                out[item.first] = py::str(kMasked);
                changed = true;
            } else {
                out[item.first] = masked(item.second, changed);
            }
        }
        return out;
    }
    if (PyList_Check(v.ptr())) {
        py::list out;
        for (py::handle item : py::reinterpret_borrow<py::list>(v)) out.append(masked(item, changed));
        return out;
    }
    return py::reinterpret_borrow<py::object>(v);
}

// What a debug line shows of a body: the bytes themselves unless they hold a
// secret; then the body re-encoded with the secrets masked (plus `suffix`).
// A body that may name a secret but does not decode is masked whole.
py::bytes log_copy(const py::bytes &raw, std::string_view body, std::string_view suffix) {
    if (!names_secret(body)) return raw;
    try {
        py::object doc = scope["json"].attr("loads")(
            py::bytes(body.data(), body.size()).attr("decode")("gbk"));
        bool changed = false;
        py::object copy = masked(doc, changed);
        if (!changed) return raw;
        std::string out(view(encode_json(copy)));
        out.append(suffix);
        return py::bytes(out);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::bytes(kMasked);
}

py::dict log_extra(std::size_t length, py::bytes data) {
    py::dict extra;
    extra["length"] = length;
    extra["data"] = std::move(data);
    return extra;
}

// logger.<level>(message, extra=extra), by interned names: it runs per packet.
void log_line(py::handle self, PyObject *level, PyObject *message, py::handle extra) {
    static PyObject *kwnames = PyTuple_Pack(1, QUILLON_NAME("extra"));
    py::object logger = quillon::get_attr(self, QUILLON_NAME("logger"));
    PyObject *argv[] = {logger.ptr(), message, extra.ptr()};
    quillon::steal(PyObject_VectorcallMethod(level, argv, 2, kwnames));
}

// ---------------------------------------------------------------- connection

void session_connect(py::object self) {
    py::object socket = scope["socket"];
    py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    self.attr("_socket") = sock;
    try {
        sock.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_KEEPALIVE"), 1);
        sock.attr("connect")(py::make_tuple(self.attr("ip"), self.attr("port")));
    } catch (py::error_already_set &) {
        sock.attr("close")();
        throw;
    }
    self.attr("_closed") = false;
}

// Shut down before closing, so that a receive blocked on the socket wakes.
void session_close(py::object self) {
    self.attr("_closed") = true;
    py::object sock = self.attr("_socket");
    try {
        sock.attr("shutdown")(static_cast<int>(SHUT_RDWR));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    sock.attr("close")();
}

void destroy(py::object self) {
    // A constructor that failed before the socket existed leaves nothing to close.
    if (py::hasattr(self, "_socket")) self.attr("close")();
}

void update_packet_queue(py::object self, py::object packet_queue) {
    self.attr("packet_queue").attr("update")(packet_queue);
}

// Set by the receive thread as its loop ends: no packet can come any more.
bool has_ended(py::handle self) {
    return quillon::truthy(py::getattr(self, "_ended", py::bool_(false)));
}

void send_packet(py::object self, py::object packet_type, py::object data) {
    // Nothing sent could be answered.
    if (has_ended(self)) quillon::raise(PyExc_RuntimeError, kDisconnected);
    py::bytes body = self.attr("_encode_json_data")(data);
    std::string_view text = view(body);
    std::string marker = marker_bytes(self.attr("begin"));
    std::string bytes = packet(marker, header_number(packet_type.attr("value")), text);
    self.attr("_socket").attr("sendall")(py::bytes(bytes));
    log_line(self, QUILLON_NAME("debug"), QUILLON_NAME("send_packet"),
             log_extra(text.size(), log_copy(body, text, "")));
}

// ---------------------------------------------------------------- receive thread

void put_disconnect(py::object self) {
    self.attr("_queue").attr("put")(py::make_tuple(-1, py::str(kDisconnected)));
}

// Callers blocked on the default queue, counted by recv_packet.
long waiting_callers(py::handle self) {
    return py::getattr(self, "_waiting", py::int_(0)).cast<long>();
}

// The loop has ended: later callers are answered by the ended state, and each
// caller already blocked on the default queue gets an entry to wake it. The
// Part's one entry for a disconnect is the first of these.
void end_session(py::object self, bool disconnected) {
    self.attr("_ended") = true;
    long entries = waiting_callers(self);
    if (disconnected && entries < 1) entries = 1;
    for (long k = 0; k < entries; ++k) put_disconnect(self);
}

// Bytes received and not yet cut into packets. The socket is read in pieces
// of up to kRecvPiece bytes, whatever a packet still misses, so that a burst
// of small packets costs one receive rather than two per packet; it holds
// no more than what really came.
struct Inbox {
    std::string data;
    std::size_t start = 0;

    std::size_t available() const { return data.size() - start; }
    const char *front() const { return data.data() + start; }
    void consume(std::size_t n) {
        start += n;
        if (start == data.size()) {
            data.clear();
            start = 0;
        }
    }
};

// Makes `n` bytes available at the inbox's front; false when the peer closed
// first. The socket is looked up for every receive.
bool fill_inbox(py::handle self, Inbox &in, std::size_t n) {
    if (in.available() >= n) return true;
    // What was taken is dropped before the buffer grows.
    if (in.start > 0) {
        in.data.erase(0, in.start);
        in.start = 0;
    }
    while (in.data.size() < n) {
        py::object sock = quillon::get_attr(self, QUILLON_NAME("_socket"));
        py::object chunk = quillon::call_method(sock, QUILLON_NAME("recv"), py::int_(kRecvPiece));
        char *data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) < 0) throw py::error_already_set();
        if (size == 0) return false;
        in.data.append(data, static_cast<std::size_t>(size));
    }
    return true;
}

// The member for a header's number, or null (logged) where there is none:
// such a packet is read and dropped, and the stream goes on.
py::object member_of(py::handle self, std::uint32_t number, std::size_t length) {
    py::object types = quillon::get_attr(scope.module(), QUILLON_NAME("PacketType"));
    py::int_ value(number);
    // The enumeration's own value table first (what calling it consults);
    // the call covers everything else, lookups of other kinds included.
    PyObject *table = PyObject_GetAttr(types.ptr(), QUILLON_NAME("_value2member_map_"));
    if (table && PyDict_Check(table)) {
        PyObject *found = PyDict_GetItemWithError(table, value.ptr());
        Py_DECREF(table);
        if (found) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else {
        Py_XDECREF(table);
        PyErr_Clear();
    }
    PyObject *member = PyObject_CallOneArg(types.ptr(), value.ptr());
    if (member) return py::reinterpret_steal<py::object>(member);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    py::dict extra;
    extra["packet_type"] = number;
    extra["length"] = length;
    log_line(self, QUILLON_NAME("error"), QUILLON_NAME("recv_unknown_packet_type"), extra);
    return py::object();
}

void route(py::handle self, std::uint32_t number, py::handle type, std::string_view body) {
    std::size_t end = body.find_last_not_of('\0');
    std::size_t kept = end == std::string_view::npos ? 0 : end + 1;
    py::dict fields;
    PyDict_SetItem(fields.ptr(), QUILLON_NAME("packet_type"), type.ptr());
    PyDict_SetItem(fields.ptr(), QUILLON_NAME("data"), py::bytes(body.data(), kept).ptr());
    py::object name_dict = quillon::get_attr(scope.module(), QUILLON_NAME("NameDict"));
    py::object response = quillon::steal(PyObject_CallOneArg(name_dict.ptr(), fields.ptr()));
    py::object routes = quillon::get_attr(self, QUILLON_NAME("packet_queue"));
    py::object queue = quillon::call_method(routes, QUILLON_NAME("get"), type);
    if (queue.is_none()) queue = quillon::get_attr(self, QUILLON_NAME("_queue"));
    quillon::call_method(queue, QUILLON_NAME("put"), py::make_tuple(number, response));
}

// One packet; false once the peer has closed the connection.
bool receive_packet(py::handle self, Inbox &in) {
    if (!fill_inbox(self, in, kHeaderSize)) return false;
    std::string begin = marker_bytes(quillon::get_attr(self, QUILLON_NAME("begin")));
    // A header with a foreign marker is dropped alone: its body is not read.
    if (begin.size() > 4 || std::string_view(in.front(), begin.size()) != begin) {
        in.consume(kHeaderSize);
        return true;
    }
    const std::uint32_t number = get_le32(in.front() + 4);
    const std::size_t length = get_le32(in.front() + 8);
    in.consume(kHeaderSize);
    if (length > kMaxBody)
        throw std::length_error("a header announces a body of " + std::to_string(length) +
                                " bytes, more than the limit of " + std::to_string(kMaxBody) + " bytes");
    if (!fill_inbox(self, in, length + 1)) return false;
    // Copied out first: the inbox is the receive thread's alone, but the
    // calls below run Python code.
    py::bytes raw(in.front(), length + 1);
    in.consume(length + 1);
    std::string_view body(PyBytes_AS_STRING(raw.ptr()), length + 1);
    py::object type = member_of(self, number, length);
    if (!type) return true;
    route(self, number, type, body);
    log_line(self, QUILLON_NAME("debug"), QUILLON_NAME("recv_data"),
             log_extra(length, log_copy(raw, body.substr(0, length), std::string_view("\0", 1))));
    return true;
}

void log_unexpected(py::handle self, py::str reason) {
    try {
        py::dict extra;
        extra["reason"] = reason;
        log_line(self, QUILLON_NAME("error"), QUILLON_NAME("recv_data_fail"), extra);
    } catch (py::error_already_set &) {
        // The disconnect entry matters more than the log line.
    }
}

void recv_data(py::object self) {
    Inbox inbox;
    try {
        for (;;) {
            // Closed between two packets: the loop ends without an entry
            // unless a caller is waiting for one.
            if (quillon::truthy(quillon::get_attr(self, QUILLON_NAME("_closed")))) {
                end_session(self, false);
                return;
            }
            if (!receive_packet(self, inbox)) break;
        }
    } catch (py::error_already_set &e) {
        // Anything but a socket error is unexpected: it is logged, and the
        // waiters still learn that nothing more will come.
        if (!e.matches(PyExc_OSError)) log_unexpected(self, py::str(e.value()));
    } catch (const std::exception &e) {
        log_unexpected(self, py::str(e.what()));
    }
    end_session(self, true);
}

// ---------------------------------------------------------------- keep-alive

void heartbeat(py::object self) {
    while (!quillon::truthy(self.attr("_closed"))) {
        // The receive loop has already told the waiters.
        if (has_ended(self)) return;
        try {
            self.attr("send_packet")(packet_types().attr("Heartbeat"), py::dict());
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_BrokenPipeError)) throw;
            put_disconnect(self);
            return;
        }
        scope["time"].attr("sleep")(kHeartbeatSeconds);
    }
}

// ---------------------------------------------------------------- requests

// `a, b = item`, with Python's errors for anything that is not a pair.
std::pair<py::object, py::object> pair(py::handle item) {
    quillon::lots::Lot lot = quillon::lots::unpack(item);
    return {lot.price, lot.quantity};
}

py::tuple recv_packet(py::object self, py::object packet_type, py::object queue) {
    py::object source = quillon::truthy(queue) ? queue : py::object(self.attr("_queue"));
    const bool counted = source.is(py::object(self.attr("_queue")));
    for (;;) {
        py::object item;
        if (has_ended(self)) {
            // What was queued before the end, then the disconnect error: no
            // packet can come any more.
            try {
                item = source.attr("get")(false);
            } catch (py::error_already_set &e) {
                if (!e.matches(scope["queue"].attr("Empty"))) throw;
                quillon::raise(PyExc_RuntimeError, kDisconnected);
            }
        } else if (counted) {
            // Counted while blocked, so that the end of the receive loop can wake it.
            self.attr("_waiting") = waiting_callers(self) + 1;
            try {
                item = source.attr("get")();
            } catch (...) {
                self.attr("_waiting") = waiting_callers(self) - 1;
                throw;
            }
            self.attr("_waiting") = waiting_callers(self) - 1;
        } else {
            item = source.attr("get")();
        }
        auto [code, response] = pair(item);
        if (code < py::int_(0)) quillon::raise(PyExc_RuntimeError, response);
        py::object type = response["packet_type"];
        if (!packet_type.is_none() && type.not_equal(packet_type)) continue;
        try {
            return py::make_tuple(type, self.attr("_decode_json_data")(response["data"]));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::dict extra;
            extra["reason"] = py::str(e.value());
            log_line(self, QUILLON_NAME("error"), QUILLON_NAME("recv_packet_fail"), extra);
            throw;
        }
    }
}

py::object get_context_id(py::object self) {
    py::object next = py::object(self.attr("_id_counter")) + py::int_(1);
    self.attr("_id_counter") = next;
    return py::str(next);
}

py::object request_json(py::object self, py::object args) {
    py::object context_id = self.attr("_get_context_id")();
    py::dict body;
    body.attr("update")(args);
    body["id"] = context_id;
    py::object types = packet_types();
    self.attr("send_packet")(types.attr("Request"), body);
    py::object response_type = types.attr("Response");
    for (;;) {
        py::object answer = pair(self.attr("recv_packet")("packet_type"_a = response_type)).second;
        // Text only: a number never matches the context id.
        if (py::object(answer["id"]).equal(context_id)) return answer;
    }
}

void client_auth(py::object self) {
    py::dict params;
    params["ProgramName"] = kProgramName;
    params["ProgramID"] = py::str("tallyra_sdk_{}").format(self.attr("_key"));
    py::dict request;
    request["ReqType"] = kClientAuthReqType;
    request["params"] = params;
    py::object answer = self.attr("request_json")(request);
    py::object permission = answer["result"]["Permission"];
    // Raised explicitly: no optimisation flag may skip the permission check.
    if (!quillon::truthy(permission)) quillon::raise(PyExc_AssertionError, kAuthRefused);
}

// Eight distinct characters of the 62 ASCII letters and digits.
py::str gen_key(py::object self) {
    static std::mt19937_64 rng{std::random_device{}()};
    std::string pool = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (std::size_t i = 0; i < 8; ++i) {
        std::uniform_int_distribution<std::size_t> pick(i, pool.size() - 1);
        std::swap(pool[i], pool[pick(rng)]);
    }
    return py::str(pool.substr(0, 8));
}

// ---------------------------------------------------------------- constructor

void session_init(py::object self, py::object ip, py::object port, py::object begin, py::object packet_queue) {
    self.attr("ip") = ip;
    self.attr("port") = port;
    self.attr("begin") = begin;
    self.attr("_id_counter") = 5;
    self.attr("connect")();
    // The caller's mapping itself: later changes are seen on both sides.
    self.attr("packet_queue") = packet_queue.is_none() ? py::dict() : packet_queue;
    self.attr("logger") = scope["system_log"];
    self.attr("_queue") = scope["Queue"]();
    self.attr("_ended") = false;
    self.attr("_waiting") = 0;
    py::object thread = scope["threading"].attr("Thread")("target"_a = self.attr("_recv_data"));
    self.attr("_recv_d") = thread;
    thread.attr("start")();
    self.attr("_key") = self.attr("_gen_key")();
}

}  // namespace

QUILLON_MODULE(broker_session, m) {
    scope.bind(m);
    for (const char *name : {"json", "socket", "struct", "threading", "time"}) scope.import_module(name, name);
    scope.import_module("queue", "queue");
    scope.import_names("queue", {"Queue"});
    scope.import_relative(".common.broker_enums", {"PacketType"});
    scope.import_relative(".utils", {"NameDict"});
    scope.import_names("quillon.utils.logger", {"system_log"});

    quillon::PyClass cls(m, "TallyraSession", py::make_tuple(quillon::builtin("object")));
    cls.def_init(&session_init, "ip"_a, "port"_a, "begin"_a = py::bytes("\xaa", 1), "packet_queue"_a = py::none());
    cls.def("connect", &session_connect);
    cls.def("update_packet_queue", &update_packet_queue, "packet_queue"_a);
    cls.def("send_packet", &send_packet, "packet_type"_a, "data"_a);
    cls.def("close", &session_close);
    cls.def("__del__", &destroy);
    cls.def("_recv_data", &recv_data);
    cls.def("_heartbeat", &heartbeat);
    cls.def("_encode_json_data", &encode_json_data, "d"_a);
    cls.def("_decode_json_data", &decode_json_data, "d"_a);
    cls.def("recv_packet", &recv_packet, "packet_type"_a = py::none(), "queue"_a = py::none());
    cls.def("request_json", &request_json, "args"_a);
    cls.def("client_auth", &client_auth);
    cls.def("_get_context_id", &get_context_id);
    cls.def("_gen_key", &gen_key);
    cls.finish();
}
