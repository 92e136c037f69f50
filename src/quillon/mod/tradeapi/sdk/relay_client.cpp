// relay_client: the futures gateway client. It finds a broker's gateway site
// (broker list and site list over HTTPS, fuzzy name match, random site),
// logs an account in through the package's gateway session with the
// platform's authorisation, and makes RPC calls with the keys the log-in gave.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/http_deadline.hpp"
#include "common/signature.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Finds a gateway site for a broker, opens a logged-in session there and sends RPC calls with the
// keys from the log-in reply. The constructor seals the password and sets empty keys; make_session
// then picks a site, runs the handshake, logs the account in and stores the keys that call_rpc
// reads. Site choice rests on a broker list cached on the class, while the site list is fetched
// each time. Python modules and helpers are looked up in scope, which the module body fills before
// it builds the class.
quillon::ModuleScope scope;

const char *const kDefaultPasswordKey = "%^&42Kqz";
const char *const kPasswordKeyVariable = "QUILLON_GATEWAY_PASSWORD_KEY";
const char *const kBrokerHostVariable = "QUILLON_GATEWAY_BROKER_HOST";
const char *const kSiteHostVariable = "QUILLON_GATEWAY_SITE_HOST";
const char *const kDefaultBrokerHost = "https://broker-list.invalid";
const char *const kDefaultSiteHost = "https://futures-api.invalid";
const char *const kBrokerListPath = "/futures/ctp_address.xml";
// get_qs_site fills the braces with str.format, so a literal brace added to this path would have
// to be doubled.
const char *const kSiteListPath = "/futgwapi/api/trade/v1/trade/gateway/config?qsidList={}";
// In seconds, used both as the requests timeout and as the limit handed to plain_get.
const int kDownloadTimeout = 10;
const char *const kNoSite = "该券商无可用站点!";
const char *const kNoBroker = "未匹配到支持的券商: {}";
const char *const kLoginRefused = "登录失败: {}";
const char *const kLoginDone = "登录券商[{}]账号[{}]成功";
const char *const kClientName = "quillon";

// The fallback applies only when the variable is unset; one set to an empty string is returned
// empty. The calls are made while the module loads, so later changes to the environment have no
// effect on the class attributes.
py::object env_or(const char *name, const char *fallback) {
    py::object environ = scope["os"].attr("environ");
    return environ.attr("get")(name, fallback);
}

// ---------------------------------------------------------------- broker and site lists

// One GET, ended within its deadline and the answer limit.
py::object download(py::object url) {
    const quillon::http::Attempt attempt = quillon::http::plain_get(url, kDownloadTimeout);
    return quillon::http::run(attempt, [&](py::dict hooks) {
        // With stream=True requests does not load the whole body by itself before returning. The
        // hooks come from run and take effect only if they are passed on here.
        return scope["requests"].attr("get")(url, "timeout"_a = kDownloadTimeout, "stream"_a = true,
                                             "hooks"_a = hooks);
    });
}

// The first successful call stores the list on the class and later calls return it without a
// download. An empty dict counts as not loaded, so an empty list is fetched again next time.
// Callers receive the cached dict itself, so changing it changes what later calls see.
py::object get_qs_info(py::object cls) {
    py::object cached = cls.attr("_qs_info");
    if (quillon::truthy(cached)) return cached;
    py::object response = download(cls.attr("qs_info_url"));
    // An error page is not a broker list: it raises and nothing is cached.
    int status = response.attr("status_code").cast<int>();
    if (status < 200 || status >= 300)
        quillon::raise(scope["requests"].attr("HTTPError"),
                       py::str("broker list answered HTTP {}").format(status), "response"_a = response);
    py::object root = scope["ElementTree"].attr("fromstring")(response.attr("content").attr("decode")("utf-8"));
    py::dict brokers;
    for (py::handle child : root) {
        py::object attrs = child.attr("attrib");
        py::object name = attrs.attr("get")("qsname");
        // Entries without a qsname cannot be matched by name and are skipped. If two share a name,
        // the later one replaces the earlier.
        if (name.is_none()) continue;
        brokers[name] = py::dict(attrs);
    }
    // Stored only after the whole list has been parsed, so a download or parse error leaves the
    // cache as it was.
    py::setattr(cls, "_qs_info", brokers);
    return std::move(brokers);
}

py::object get_qs_site(py::object cls, py::object qsid) {
    // An empty safe set makes quote escape the slash too: "1/2" becomes "1%2F2", so the id stays a
    // single query value. The str conversion lets a numeric id through.
    py::object quoted = scope["quote"](py::str(qsid), "safe"_a = "");
    py::object response = download(cls.attr("qs_site_url").attr("format")(quoted));
    // The utf-8-sig codec drops a leading byte order mark, which json.loads would refuse in a str.
    py::object text = quillon::http::body_text(response, "utf-8-sig");
    response = py::none();  // its body goes before the text is parsed
    py::object answer = scope["json"].attr("loads")(text);
    // The code must equal the number 0. Another code, or empty data, falls through to the error at
    // the end.
    if (py::object(answer["code"]).equal(py::int_(0))) {
        py::object data = answer["data"];
        if (quillon::truthy(data)) {
            py::list sites;
            // Only the first element of data is read, and its list values are joined while others
            // are skipped: {"a": [s1, s2], "b": "x", "c": [s3]} gives [s1, s2, s3].
            for (py::handle value : data[py::int_(0)].attr("values")())
                if (PyList_Check(value.ptr())) sites.attr("extend")(value);
            return std::move(sites);
        }
    }
    quillon::raise(PyExc_ValueError, kNoSite);
}

py::tuple select_site_auto(py::object cls, py::object broker_id) {
    py::object brokers = cls.attr("get_qs_info")();
    py::list names(brokers.attr("keys")());
    // Asks for the single best match with a similarity of at least 0.1, so a partial name is
    // enough: two characters found in a six-character name score 2*2/8 = 0.5. The error below is
    // raised only when no name reaches 0.1.
    py::list matches = scope["get_close_matches"](broker_id, names, 1, 0.1);
    if (matches.empty()) quillon::raise(PyExc_ValueError, py::str(kNoBroker).format(broker_id));
    py::object broker = brokers[matches[0]];
    py::object sites = cls.attr("get_qs_site")(broker["qsid"]);
    py::object site = scope["choice"](sites);
    py::dict chosen;
    // Only these two entries are kept, because session_keywords passes everything in this dict to
    // GatewaySession as keywords. The int conversion accepts a port given as text.
    chosen["ip"] = site["ip"];
    chosen["port"] = quillon::builtin("int")(site["port"]);
    return py::make_tuple(broker, chosen);
}

// "01:23:45:67:89:ab" from the 48-bit node number.
std::string hardware_address(py::object node) {
    std::uint64_t n = node.cast<std::uint64_t>();
    std::string out;
    // Goes from the highest byte to the lowest: for 0x0123456789ab, shift 40 yields "01" and shift
    // 0 yields "ab". The mask limits each part to two digits, which fit the four-byte buffer with
    // their terminator.
    for (int shift = 40; shift >= 0; shift -= 8) {
        char part[4];
        std::snprintf(part, sizeof part, "%02x", static_cast<unsigned>((n >> shift) & 0xFF));
        if (!out.empty()) out += ':';
        out += part;
    }
    return out;
}

py::dict get_system_info(py::object cls) {
    py::object collected = scope["datacollect"].attr("get_system_info")();
    py::dict info;
    // The final decode turns bytes into str, since make_session merges this dict into a JSON
    // request.
    info["collect_info"] = scope["EncryptionBase64"].attr("encode")(collected).attr("decode")();
    info["client_info"] = py::str("mac={}|osv={}|clientver={}")
                              .format(hardware_address(scope["getnode"]()), scope["platform"](),
                                      scope["__version__"]);
    return info;
}

// ---------------------------------------------------------------- account

// Bound here, not by pybind11, whose mismatch error would quote the password.
const quillon::Signature *init_signature;

void client_init(py::args args, py::kwargs kwargs) {
    // The bound values come in the order of the signature's names: self, broker_id, account_id,
    // password.
    std::vector<py::object> a = init_signature->bind(args, kwargs);
    py::object self = a[0], password = a[3];
    self.attr("broker_id") = a[1];
    self.attr("account_id") = a[2];
    py::object key = self.attr("password_cipher_key");
    // The cipher works on bytes, so the password is encoded first and the result decoded back to
    // str. The sealed text is what the client stores, what the base class receives and what the
    // log-in sends as trade_password.
    py::object sealed =
        scope["EncryptionDesBase64"].attr("encode")(password.attr("encode")("utf-8"), key).attr("decode")();
    self.attr("password") = sealed;
    self.attr("logger") = scope["system_log"];
    self.attr("system_info") = self.attr("get_system_info")();
    // Starting values until a log-in succeeds. call_rpc reads all three, so they have to exist
    // from the start.
    self.attr("_investor_key") = 0;
    self.attr("_channel_key") = "";
    self.attr("_service_type") = 0;
    // The base is reached through its alias, because GatewayClient now names the derived class and
    // calling that __init__ would lead back here.
    scope["_GatewayClient"].attr("__init__")(self, py::none(), py::none(), py::none(), sealed);
}

// Shows who the client is for, never what it logs in with.
py::str client_repr(py::object self) {
    return py::str("{}(broker_id={!r}, account_id={!r})")
        .format(py::type::of(self).attr("__name__"), self.attr("broker_id"), self.attr("account_id"));
}

// The interpreter's text for `f(**a, **b)` naming one key twice.
[[noreturn]] void repeated_keyword(py::handle callee, py::handle key) {
    std::string where = py::str(callee.attr("__qualname__"));
    std::string module = py::str(py::getattr(callee, "__module__", py::str("builtins")));
    // Built-in callables appear without their module. For a class S in module m and the key begin,
    // the text starts "m.S() got multiple values".
    if (module != "builtins") where = module + "." + where;
    quillon::raise(PyExc_TypeError, py::str("{}() got multiple values for keyword argument '{}'")
                                        .format(where, key));
}

// The session's keywords: the site's entries, the marker 0x0F, then the caller's.
py::dict session_keywords(py::object site, py::kwargs extra, py::handle session_class) {
    py::dict kwargs;
    // Copies into a new dict, so the site kept on the client does not pick up the marker or the
    // caller's keywords.
    for (auto item : py::reinterpret_borrow<py::dict>(site)) kwargs[item.first] = item.second;
    if (kwargs.contains("begin")) repeated_keyword(session_class, py::str("begin"));
    kwargs["begin"] = py::bytes("\x0f", 1);
    for (auto item : extra) {
        // A caller's ip, port or begin raises TypeError instead of replacing the value already
        // set.
        if (kwargs.contains(item.first)) repeated_keyword(session_class, item.first);
        kwargs[item.first] = item.second;
    }
    return kwargs;
}

// Eight hexadecimal digits (8 to 15) of the MD5 of user id, expiry and version.
py::object authorisation_key(py::object user_id, py::object exp) {
    // join accepts only str, so a numeric user id or expiry raises TypeError. The version is part
    // of the text, so an auth_code sealed for another version does not open with this key.
    py::object joined = py::str("").attr("join")(py::make_tuple(user_id, exp, scope["__version__"]));
    py::str digest = scope["hashlib"].attr("md5")(joined.attr("encode")("utf-8")).attr("hexdigest")();
    return digest[py::slice(8, 16, 1)];
}

py::object make_session(py::object self, py::kwargs kwargs) {
    py::object user_id = scope["get_user_id"]();
    py::object answer = scope["ov_api"].attr("trade_api")("atype"_a = "futures");
    // The data field is Base16 text holding JSON. Without casefold, b16decode accepts upper-case
    // digits only.
    py::object raw = scope["base64"].attr("b16decode")(answer["data"]);
    py::object authorisation = scope["json"].attr("loads")(raw.attr("decode")("utf-8"));

    // Runs for every session, so a new session may land on a different site of the broker.
    py::tuple choice = self.attr("select_site_auto")(self.attr("broker_id"));
    if (choice.size() != 2) quillon::raise_unpack_count(2, choice.size());
    py::object broker = choice[0], site = choice[1];
    // Set before the connection is made, so after a failed log-in these still show the broker and
    // site that were tried.
    self.attr("qsinfo") = broker;
    self.attr("site") = site;

    py::object session_class = scope["GatewaySession"];
    py::object session = session_class(**session_keywords(site, kwargs, session_class));
    // These steps and the client log-in below all use the same session and come before the account
    // log-in, which is sent as an ordinary JSON request over it.
    session.attr("protocol_comfirm")();
    session.attr("protocol_auth")();
    // The expiry comes from the outer answer, not from the decoded JSON inside it.
    py::object key = authorisation_key(user_id, answer["exp"]);
    py::object auth_code = scope["EncryptionDesBase64"].attr("decode")(authorisation["auth_code"], key);
    session.attr("client_auth")("auth_code"_a = auth_code);
    session.attr("client_login")(user_id, kClientName);

    py::dict login;
    login["investor_id"] = self.attr("account_id");
    login["trade_password"] = self.attr("password");
    // Merges collect_info and client_info into the log-in. is_auto_confirm is set afterwards, so
    // the merge cannot replace it.
    login.attr("update")(self.attr("system_info"));
    login["is_auto_confirm"] = true;
    py::dict args;
    args["client_id"] = user_id;
    args["qsid"] = broker["qsid"];
    args["wtid"] = broker["wtid"];
    args["login"] = login;
    py::dict meta;
    meta["service_name"] = "rpc.account";
    meta["method_name"] = "login";
    py::object reply = session.attr("request_json")("meta"_a = meta, "args"_a = args);
    // Accepts any iterable reply, such as a list, but it must hold exactly two items: the meta
    // object and the data.
    py::tuple pair = py::tuple(reply);
    if (pair.size() != 2) quillon::raise_unpack_count(2, pair.size());
    py::object answer_meta = pair[0], data = pair[1];
    // A refused log-in raises here, before the client's keys are touched. error_text is bytes and
    // is decoded for the message.
    if (py::object(answer_meta.attr("error_code")).not_equal(py::int_(0)))
        quillon::raise(PyExc_ValueError,
                       py::str(kLoginRefused).format(answer_meta.attr("error_text").attr("decode")("utf-8")));

    // All three keys are derived before any is stored: a bad investor key
    // leaves the client's keys as they were.
    py::object investor_key = data["login"]["investor_key"];
    // Drops the last two digits, then takes the second and third digits of the rest as a power of
    // two. For 12345678 the channel key is "123456", the exponent 23 and the service type 2**23 =
    // 8388608. Python integers are used because an exponent of up to 99 would overflow a 64-bit
    // value.
    py::object quotient = quillon::steal(PyNumber_FloorDivide(investor_key.ptr(), py::int_(100).ptr()));
    py::object channel_key = py::str(quotient);
    py::object exponent = quillon::builtin("int")(channel_key[py::slice(1, 3, 1)]);
    py::object service_type = quillon::steal(PyNumber_Power(py::int_(2).ptr(), exponent.ptr(), Py_None));
    self.attr("_investor_key") = investor_key;
    self.attr("_channel_key") = channel_key;
    self.attr("_service_type") = service_type;

    scope["user_log"].attr("info")(py::str(kLoginDone).format(broker["qsname"], self.attr("account_id")));
    return session;
}

// Reports a gateway error as success False with its message, where make_session raises.
py::dict make_return(py::object self, py::object meta, py::object result) {
    py::dict out;
    out["success"] = py::bool_(py::object(meta.attr("error_code")).equal(py::int_(0)));
    out["msg"] = meta.attr("error_text").attr("decode")("utf-8");
    out["result"] = result;
    return out;
}

py::object call_rpc(py::object self, py::object method_name, py::object args, py::object stream,
                    py::object service_name) {
    py::dict payload;
    payload["investor_key"] = self.attr("_investor_key");
    // Applied after the stored key, so an investor_key in the caller's args takes precedence over
    // the one from the log-in.
    payload.attr("update")(args);
    return self.attr("call_rpc_json")(service_name, method_name, payload, "stream"_a = stream,
                                      "channel_key"_a = self.attr("_channel_key"),
                                      "service_type"_a = self.attr("_service_type"));
}

}  // namespace

QUILLON_MODULE(relay_client, m) {
    scope.bind(m);
    for (const char *name : {"os", "json", "base64", "hashlib", "requests"}) scope.import_module(name, name);
    scope.import_module("xml.etree.ElementTree", "ElementTree");
    scope.import_names("urllib.parse", {"quote"});
    scope.import_names("difflib", {"get_close_matches"});
    scope.import_names("random", {"choice"});
    scope.import_names("uuid", {"getnode"});
    // Binds the function platform.platform, not the module, which is why get_system_info can call
    // scope["platform"] directly.
    scope.import_names("platform", {"platform"});
    scope.import_names("quillon", {"__version__"});
    scope.import_names("quillon.mod.orvet.utils.ovrpc", {"ov_api"});
    scope.import_names("quillon.mod.orvet.utils.paths", {"get_user_id"});
    scope.import_names("quillon.utils.logger", {"system_log", "user_log"});
    scope.import_module("quillon.mod.tradeapi.ctp.datacollect", "datacollect");
    scope.import_relative(".common.encryption", {"EncryptionBase64", "EncryptionDesBase64"});
    // `from .client import GatewayClient as _GatewayClient, GatewaySession`:
    // the derived class below takes the public name.
    scope.import_relative(".client", {"GatewayClient", "GatewaySession"});
    // Has to come before the class below is created, while GatewayClient still names the imported
    // base.
    m.attr("_GatewayClient") = m.attr("GatewayClient");

    quillon::PyClass cls(m, "GatewayClient", py::make_tuple(m.attr("_GatewayClient")));
    // The empty dict is what get_qs_info takes as not yet loaded.
    cls.attr("_qs_info", py::dict());
    // Host and path are simply concatenated, so the variable should hold the scheme and host
    // without a trailing slash.
    cls.attr("qs_info_url", env_or(kBrokerHostVariable, kDefaultBrokerHost) + py::str(kBrokerListPath));
    cls.attr("_qs_site", py::dict());
    cls.attr("qs_site_url", env_or(kSiteHostVariable, kDefaultSiteHost) + py::str(kSiteListPath));
    // The key the gateway deciphers the password with: a setting.
    cls.attr("password_cipher_key", env_or(kPasswordKeyVariable, kDefaultPasswordKey));
    // Must be set before the first client is constructed, since client_init dereferences it. It is
    // kept for the life of the process.
    init_signature = new quillon::Signature("GatewayClient.__init__", {"self", "broker_id", "account_id", "password"});
    // pybind11 treats a function named __init__ as a constructor of its own types, so the function
    // carries another name while the class attribute is still __init__. is_method makes it receive
    // self like an ordinary method.
    cls.attr("__init__", py::cpp_function(&client_init, py::name("__pyinit__"), py::is_method(py::none())));
    cls.def("__repr__", &client_repr);
    cls.def_classmethod("get_qs_info", &get_qs_info);
    cls.def_classmethod("get_qs_site", &get_qs_site, "qsid"_a);
    cls.def_classmethod("select_site_auto", &select_site_auto, "broker_id"_a);
    cls.def_classmethod("get_system_info", &get_system_info);
    cls.def("_make_session", &make_session);
    cls.def("make_return", &make_return, "meta"_a, "result"_a);
    // One default mapping for every call; it is copied, never changed.
    cls.def("call_rpc", &call_rpc, "method_name"_a, "args"_a = py::dict(), "stream"_a = false,
            "service_name"_a = "rpc.trader.futures");
    cls.finish();
}
