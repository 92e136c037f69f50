"""A fake of the platform's HTTP service on 127.0.0.1.

It speaks the service's protocol: the JSON log-in/refresh endpoint "login" and
the "api/sdk_<name>" methods, whose 200 answers are
pickle(zlib(msgpack or pickle(value))). It records every request it gets and
can be scripted: answers per method, status codes, delays (for read
time-outs) and refused log-ins or refreshes. An answer callable may return a
`Reply` to send a raw status and body. It serves at most `max_requests`
requests (then 503) and stops by itself after `lifetime` seconds.

    with FakePlatform() as fake:
        fake.answers["trading_dates"] = ["2020-01-02"]
        ...  # QUILLON_URL / base_url = fake.url
"""
import base64
import collections
import json
import pickle
import threading
import time
import zlib

import msgpack

from fakes.loopback import LoopbackHTTPService

PREFIX = "/sdk/"
API_PREFIX = PREFIX + "api/sdk_"
MAX_BODY = 16 << 20
MAX_DELAY = 10.0


def pack(value, inner="msgpack"):
    """The body of a 200 answer carrying `value`."""
    raw = msgpack.packb(value, use_bin_type=True) if inner == "msgpack" else pickle.dumps(value)
    return pickle.dumps(zlib.compress(raw))


Request = collections.namedtuple("Request", "method path headers body")
Reply = collections.namedtuple("Reply", "status body")


class FakePlatform(LoopbackHTTPService):
    def __init__(self, users=None, login_token="login-token-0", max_requests=1000, lifetime=300.0):
        self.users = dict(users or {"alice": "s3cret"})
        self.login_token = login_token
        self.requests = []
        # method name -> value, or callable(kwargs) -> value (msgpack inner layer)
        self.answers = {}
        # method name -> "msgpack" or "pickle"
        self.inner = {}
        # queued raw replies for the next api calls: (status, body bytes)
        self.replies = collections.deque()
        # queued delays (seconds) for the next api calls, before answering
        self.delays = collections.deque()
        self.refuse_login = None  # None, or the (meta message, data) of the refusal
        self.refuse_refresh = False
        self.notice = None
        self.refresh_token = "bearer-%d"  # a refresh's "token": this text with its number, or this value
        self.valid_tokens = {login_token}
        self._refreshes = 0
        self.max_requests = max_requests
        self.lifetime = lifetime
        self._lock = threading.Lock()

    @property
    def url(self):
        return "http://127.0.0.1:%d%s" % (self.port, PREFIX)

    # ------------------------------------------------------------ views
    def api_calls(self, name=None):
        """Requests to api methods (optionally of one name), with their kwargs."""
        out = []
        for r in self.requests:
            if r.path.startswith(API_PREFIX) and (name is None or r.path == API_PREFIX + name):
                out.append(r)
        return out

    def passport_calls(self, action=None):
        out = []
        for r in self.requests:
            if r.path == PREFIX + "login":
                doc = json.loads(r.body)
                if action is None or doc.get("action") == action:
                    out.append(doc)
        return out

    @staticmethod
    def kwargs_of(request):
        return pickle.loads(request.body)

    # ------------------------------------------------------------ serving
    def _handle(self, h):
        length = min(int(h.headers.get("Content-Length") or 0), MAX_BODY)
        body = h.rfile.read(length) if length else b""
        with self._lock:
            self.requests.append(Request(h.command, h.path, dict(h.headers.items()), body))
            over_limit = len(self.requests) > self.max_requests
        if over_limit:
            status, payload, ctype = 503, b"request limit reached", "text/plain"
        elif h.path == PREFIX + "login":
            status, payload, ctype = 200, json.dumps(self._passport(json.loads(body))).encode(), "application/json"
        elif h.path.startswith(API_PREFIX):
            with self._lock:
                delay = self.delays.popleft() if self.delays else 0
            if delay:
                time.sleep(min(delay, MAX_DELAY))
            status, payload = self._api(h.path[len(API_PREFIX):], h.headers, body)
            ctype = "application/octet-stream"
        else:
            status, payload, ctype = 404, b"no such path", "text/plain"
        try:
            h.send_response(status)
            h.send_header("Content-Type", ctype)
            h.send_header("Content-Length", str(len(payload)))
            h.end_headers()
            h.wfile.write(payload)
        except OSError:
            pass  # the client gave up (read time-out)

    def _passport(self, doc):
        action, passport = doc.get("action"), doc.get("passport")
        if action == "login":
            user, password = pickle.loads(base64.b64decode(passport))
            if self.refuse_login is None and self.users.get(user) == password:
                return self._ok(self.login_token)
            message, data = self.refuse_login or ("用户名或密码错误", None)
            return {"meta": {"code": 401, "message": message}, "data": data}
        if action == "refresh" and not self.refuse_refresh and passport in self.valid_tokens:
            with self._lock:
                self._refreshes += 1
                token = self.refresh_token
                if isinstance(token, str):
                    token = token.replace("%d", str(self._refreshes))
                    self.valid_tokens.add(token)
            return self._ok(token)
        return {"meta": {"code": 403, "message": "refused"}, "data": None}

    def _ok(self, token):
        data = {"token": token}
        if self.notice is not None:
            data["notice"] = self.notice
        return {"meta": {"code": 200, "message": "ok"}, "data": data}

    def _api(self, name, headers, body):
        with self._lock:
            if self.replies:
                return self.replies.popleft()
        bearer = (headers.get("Authorization") or "")[len("Bearer "):]
        if bearer not in self.valid_tokens:
            return 401, "token 无效".encode("utf-8")
        if name not in self.answers:
            return 404, ("no method %s" % name).encode("utf-8")
        value = self.answers[name]
        if callable(value):
            value = value(pickle.loads(body))
            if isinstance(value, Reply):
                return value.status, value.body
        return 200, pack(value, self.inner.get(name, "msgpack"))
