"""An HTTP server on a loopback address that misbehaves on request.

Each request gets the next scripted behaviour (or `default`); a behaviour is a
callable `(server, handler, request)`. The helpers below make the usual ones:
a plain answer, a redirect, headers or a body sent one byte at a time, an
answer under one or more content codings. With `keep=True` an answer leaves
the connection open for the client's next request. A trickle ends by itself after
`trickle_seconds` with a complete, valid answer, so a client that waits it
out gets an answer instead of a hang. Every request is recorded with its
method, path, headers, body and the client's address.

    with HostileServer() as server:
        server.script.append(trickle_headers(200, b"{}"))
"""
import collections
import functools
import gzip
import threading
import zlib

from fakes.loopback import LoopbackHTTPService

Request = collections.namedtuple("Request", "method path headers body peer")
MAX_BODY = 1 << 20


class HostileServer(LoopbackHTTPService):
    lifetime = 60.0
    protocol_version = "HTTP/1.1"

    def __init__(self, address="127.0.0.1", trickle_seconds=8.0, interval=0.05):
        self.address = address
        self.trickle_seconds = trickle_seconds
        self.interval = interval
        self.script = collections.deque()
        self.default = answer(404, b"no such path")
        self.requests = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()

    @property
    def origin(self):
        return "http://%s:%d" % (self.address, self.port)

    def stop(self):
        self._stopping.set()
        super(HostileServer, self).stop()

    def wait(self, seconds):
        """Sleeps, unless the server is stopping; False then."""
        return not self._stopping.wait(seconds)

    def _handle(self, h):
        length = min(int(h.headers.get("Content-Length") or 0), MAX_BODY)
        request = Request(h.command, h.path, dict(h.headers.items()), h.rfile.read(length) if length else b"",
                          h.client_address)
        with self._lock:
            self.requests.append(request)
            behaviour = self.script.popleft() if self.script else self.default
        try:
            behaviour(self, h, request)
        except OSError:
            pass  # the client gave up


def _head(status, length, headers, keep=False):
    lines = ["HTTP/1.1 %d X" % status, "Content-Length: %d" % length] + ([] if keep else ["Connection: close"])
    lines += ["%s: %s" % kv for kv in (headers or {}).items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def answer(status, body, headers=None, keep=False):
    def act(server, h, request):
        h.close_connection = not keep
        h.wfile.write(_head(status, len(body), headers, keep) + body)
    return act


def redirect(status, location, keep=False):
    return answer(status, b"", {"Location": location}, keep)


def trickle_headers(status, body, headers=None):
    """The status line at once, then the header block one byte at a time."""
    def act(server, h, request):
        h.close_connection = True
        head = _head(status, len(body), headers)
        line_end = head.index(b"\r\n") + 2
        h.wfile.write(head[:line_end])
        filler = b"".join(b"X-Wait-%d: 0\r\n" % i for i in range(90))
        slow = filler + head[line_end:]
        pieces = int(server.trickle_seconds / server.interval)
        for i in range(min(pieces, len(filler))):
            if not server.wait(server.interval):
                return
            h.wfile.write(slow[i:i + 1])
        h.wfile.write(slow[min(pieces, len(filler)):] + body)
    return act


def trickle_body(status, body, headers=None, keep=False):
    """The headers at once, then the body one byte at a time (the body must be
    longer than the trickle)."""
    def act(server, h, request):
        h.close_connection = not keep
        h.wfile.write(_head(status, len(body), headers, keep))
        pieces = min(int(server.trickle_seconds / server.interval), len(body) - 1)
        for i in range(pieces):
            if not server.wait(server.interval):
                return
            h.wfile.write(body[i:i + 1])
        h.wfile.write(body[pieces:])
    return act


def gzip_bomb(status, size):
    """An answer that inflates at the HTTP level to `size` zero bytes."""
    body = gzip.compress(b"\0" * size, 9)
    return answer(status, body, {"Content-Encoding": "gzip"})


@functools.lru_cache(maxsize=16)
def _coded(payload, codings):
    body = b"\0" * payload if isinstance(payload, int) else payload
    for coding in codings:
        if coding in ("gzip", "x-gzip"):
            body = gzip.compress(body, 9)
        elif coding == "deflate":
            body = zlib.compress(body, 9)
        elif coding == "raw deflate":
            packer = zlib.compressobj(9, zlib.DEFLATED, -15)
            body = packer.compress(body) + packer.flush()
        # identity, and codings this fake cannot make, leave the body as it is
    return body


def coded(status, payload, codings, headers=None):
    """An answer of `payload` (bytes, or a number of zero bytes) under the
    content codings listed, in the order they are applied ("raw deflate" is
    sent as deflate)."""
    names = ", ".join("deflate" if c == "raw deflate" else c for c in codings)
    return answer(status, _coded(payload, tuple(codings)), dict(headers or {}, **{"Content-Encoding": names}))
