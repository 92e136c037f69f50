"""A fake of the natural-language stock-selection service on 127.0.0.1.

Every GET gets the next queued reply, or `default` when none is queued; a
reply is (status, body) with the body as bytes, text, or a value sent as JSON,
and may carry a delay in seconds before the answer (for client time-outs).
Each request is kept with its path and its query parameters in order.

    with FakeSelectionService() as service:
        service.replies.append((200, {"status_code": 0, "result": {"a": "x,y"}}))
        ...  # setting.WISQO_URL = service.url
"""
import collections
import json
import threading
import urllib.parse

from fakes.loopback import LoopbackHTTPService

MAX_DELAY = 5.0

Request = collections.namedtuple("Request", "path params headers")


def _body(payload):
    if isinstance(payload, bytes):
        return payload
    if isinstance(payload, str):
        return payload.encode("utf-8")
    return json.dumps(payload, ensure_ascii=False).encode("utf-8")


class FakeSelectionService(LoopbackHTTPService):
    def __init__(self, default=(200, {"status_code": 0, "result": {}})):
        self.default = default
        self.replies = collections.deque()  # (status, body) or (status, body, delay)
        self.requests = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()  # releases delayed answers at stop

    def stop(self):
        self._stopping.set()
        super(FakeSelectionService, self).stop()

    @property
    def url(self):
        return "http://127.0.0.1:%d/wisqo/query" % self.port

    def _handle(self, h):
        split = urllib.parse.urlsplit(h.path)
        params = urllib.parse.parse_qsl(split.query, keep_blank_values=True)
        with self._lock:
            self.requests.append(Request(split.path, params, dict(h.headers.items())))
            reply = self.replies.popleft() if self.replies else self.default
        status, payload = reply[0], _body(reply[1])
        if len(reply) > 2:
            self._stopping.wait(min(reply[2], MAX_DELAY))
        try:
            h.send_response(status)
            h.send_header("Content-Type", "application/json; charset=utf-8")
            h.send_header("Content-Length", str(len(payload)))
            h.end_headers()
            h.wfile.write(payload)
        except OSError:
            pass  # the client gave up waiting
