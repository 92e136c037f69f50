"""A fake of the local trading client on 127.0.0.1.

It speaks the session framing (12-byte little-endian header: marker, packet
type, body length; GBK JSON body; one zero byte), records what it receives,
answers requests through a scriptable handler, and can push packets, send raw
bytes (bad markers, unknown types, huge announced lengths) and drop the
connection. It serves one connection, and everything it waits for has a
time-out; it stops by itself after `lifetime` seconds.

    with FakeTradingClient() as fake:
        session = TallyraSession("127.0.0.1", fake.port)
        fake.handler = lambda doc: [fake.answer(doc, {"ok": 1})]
"""
import json
import queue
import socket
import struct
import threading

from quillon.mod.tradeapi.sdk.common.broker_enums import PacketType

HEADER = struct.Struct("<4sII")
MAX_BODY = 1 << 20
WAIT = 5.0


def encode(doc):
    """A body as the session writes it."""
    return json.dumps(doc, separators=(",", ":")).encode("gbk")


def frame(packet_type, body, marker=b"\xaa", length=None):
    """One packet: `body` is bytes or a document; `length` may lie."""
    data = body if isinstance(body, bytes) else encode(body)
    number = packet_type.value if isinstance(packet_type, PacketType) else packet_type
    return HEADER.pack(marker, number, len(data) if length is None else length) + data + b"\0"


class FakeTradingClient(object):
    def __init__(self, marker=b"\xaa", lifetime=20.0):
        self.marker = marker
        self.lifetime = lifetime
        # What arrived: (packet-type number, body bytes, raw packet bytes).
        self.received = queue.Queue()
        # Called with each request document; returns the packets to send back.
        self.handler = self.grant
        self.permission = True
        self._listener = None
        self._conn = None
        self._connected = threading.Event()
        self._stop = threading.Event()
        self._thread = None

    # ------------------------------------------------------------ life cycle
    def start(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.1)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self.drop()
        if self._thread is not None:
            self._thread.join(WAIT)
        if self._listener is not None:
            self._listener.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._listener.getsockname()[1]

    # ------------------------------------------------------------ scripting
    def answer(self, doc, result, packet_type=PacketType.Response, **extra):
        """The response packet to request `doc`."""
        body = {"id": doc["id"], "result": result}
        body.update(extra)
        return frame(packet_type, body)

    def grant(self, doc):
        """Default handler: client authentication gets `permission`, any other
        request with an id the result true."""
        if not isinstance(doc, dict) or "id" not in doc:
            return []
        if doc.get("ReqType") == 594176:
            return [self.answer(doc, {"Permission": self.permission})]
        return [self.answer(doc, True)]

    def reply_by_type(self, answers):
        """Answers each request by its "ReqType": `answers[code]` is an answer
        mapping, or a function of the request that gives one; the answer
        carries the request's id. Other requests get the default handler."""

        def handler(doc):
            if not isinstance(doc, dict) or "id" not in doc or doc.get("ReqType") not in answers:
                return self.grant(doc)
            answer = answers[doc["ReqType"]]
            body = dict(answer(doc) if callable(answer) else answer)
            body["id"] = doc["id"]
            return [frame(PacketType.Response, body, self.marker)]

        self.handler = handler

    def send(self, data):
        """Raw bytes to the session (once it is connected)."""
        if not self._connected.wait(WAIT):
            raise AssertionError("no session connected")
        self._conn.sendall(data)

    def push(self, packet_type, body):
        self.send(frame(packet_type, body, self.marker))

    def drop(self):
        """Close the connection as a peer that goes away."""
        conn, self._conn = self._conn, None
        if conn is not None:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def half_close(self):
        """Shut the sending side only: the session reads the end of the
        stream while its own packets still arrive here."""
        if not self._connected.wait(WAIT):
            raise AssertionError("no session connected")
        self._conn.shutdown(socket.SHUT_WR)

    def next_packet(self, timeout=WAIT):
        """(packet-type number, decoded body or raw bytes, raw packet)."""
        number, body, raw = self.received.get(timeout=timeout)
        try:
            return number, json.loads(body.decode("gbk")), raw
        except ValueError:
            return number, body, raw

    def wait_connected(self, timeout=WAIT):
        return self._connected.wait(timeout)

    # ------------------------------------------------------------ serving
    def _serve(self):
        deadline = threading.Timer(self.lifetime, self._stop.set)
        deadline.daemon = True
        deadline.start()
        try:
            while not self._stop.is_set():
                try:
                    conn, _ = self._listener.accept()
                except socket.timeout:
                    continue
                except OSError:
                    return
                conn.settimeout(0.1)
                self._conn = conn
                self._connected.set()
                self._read(conn)
                return
        finally:
            deadline.cancel()
            self.drop()

    def _recv_exactly(self, conn, n):
        data = b""
        while len(data) < n and not self._stop.is_set():
            try:
                chunk = conn.recv(n - len(data))
            except socket.timeout:
                continue
            except OSError:
                return None
            if not chunk:
                return None
            data += chunk
        return data if len(data) == n else None

    def _read(self, conn):
        while not self._stop.is_set():
            header = self._recv_exactly(conn, HEADER.size)
            if header is None:
                return
            _, number, length = HEADER.unpack(header)
            if length > MAX_BODY:
                return
            rest = self._recv_exactly(conn, length + 1)
            if rest is None:
                return
            body = rest[:length]
            self.received.put((number, body, header + rest))
            if number != PacketType.Request.value:
                continue
            try:
                doc = json.loads(body.decode("gbk"))
            except ValueError:
                continue
            for packet in self.handler(doc) or []:
                try:
                    conn.sendall(packet)
                except OSError:
                    return
