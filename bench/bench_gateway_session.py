"""Receive path of the local trading-client session: a loopback peer streams
framed packets (order pushes of about 200 bytes, one in ten naming a fund
token); the session's receive thread cuts and queues them and the caller takes
them. The peer is the receive loop a Python developer writes: a thread reading
the socket through a buffered file (`socket.makefile`), cutting the frames with
`struct`, masking secrets in the log copy and queueing the packets. Both must
queue the same packets. Prints packets per second.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/bench_gateway_session.py
"""
import json
import queue
import socket
import struct
import threading
import time

from quillon.mod.tradeapi.sdk.broker_session import TallyraSession
from quillon.mod.tradeapi.sdk.common.broker_enums import PacketType
from quillon.mod.tradeapi.sdk.utils import NameDict
from quillon.utils.logger import system_log

N = 50000
HEADER = struct.Struct("<4sII")


def packets():
    out = []
    for i in range(N):
        row = {"OrderID": str(i), "Symbol": "600000", "Side": "B", "Price": 10.5 + i % 7,
               "Volume": 100 * (i % 9 + 1), "Status": "已成", "Time": "09:31:%02d" % (i % 60)}
        if i % 10 == 0:
            row["fund_token"] = "FT%06d" % i
        body = json.dumps({"params": row}, separators=(",", ":")).encode("gbk")
        out.append(HEADER.pack(b"\xaa", PacketType.Push.value, len(body)) + body + b"\0")
    return b"".join(out)


def serve(blob, ready):
    listener = socket.create_server(("127.0.0.1", 0))
    ready.put(listener.getsockname()[1])
    conn, _ = listener.accept()
    conn.sendall(blob)
    time.sleep(0.2)
    conn.close()
    listener.close()


SECRET_KEYS = ("fund_token", "password", "trade_password", "auth_code", "token")
QUOTED = [('"%s"' % k).encode() for k in SECRET_KEYS]


def masked(doc):
    if isinstance(doc, dict):
        return {k: "***" if k in SECRET_KEYS else masked(v) for k, v in doc.items()}
    if isinstance(doc, list):
        return [masked(v) for v in doc]
    return doc


def log_copy(raw, body):
    if not any(q in body for q in QUOTED):
        return raw
    try:
        doc = json.loads(body.decode("gbk"))
    except ValueError:
        return b"***"
    return json.dumps(masked(doc), separators=(",", ":")).encode("gbk") + b"\0"


class PlainSession(object):
    """The receive loop written in Python (secrets masked in the log line as
    the session does)."""

    def __init__(self, ip, port):
        self.begin = b"\xaa"
        self.packet_queue = {}
        self.logger = system_log
        self._queue = queue.Queue()
        self._socket = socket.create_connection((ip, port))
        self._file = self._socket.makefile("rb")
        self._closed = False
        self._recv_d = threading.Thread(target=self._recv_data)
        self._recv_d.start()

    def _recv(self, n):
        data = self._file.read(n)
        return data if len(data) == n else None

    def _recv_data(self):
        while not self._closed:
            header = self._recv(12)
            if header is None:
                break
            marker, number, length = HEADER.unpack(header)
            if not marker.startswith(self.begin):
                continue
            body = self._recv(length + 1)
            if body is None:
                break
            packet_type = PacketType(number)
            response = NameDict({"packet_type": packet_type, "data": body.rstrip(b"\0")})
            self.packet_queue.get(packet_type, self._queue).put((number, response))
            self.logger.debug("recv_data", extra={"length": length, "data": log_copy(body, body[:length])})
        self._queue.put((-1, "服务端连接断开。"))

    def close(self):
        self._closed = True
        self._socket.close()
        self._file.close()


def run(make, blob):
    ready = queue.Queue()
    server = threading.Thread(target=serve, args=(blob, ready), daemon=True)
    server.start()
    port = ready.get(timeout=5)
    session = make("127.0.0.1", port)
    start = time.perf_counter()
    got = [session._queue.get(timeout=30)[1].data for _ in range(N)]
    seconds = time.perf_counter() - start
    session.close()
    session._recv_d.join(5)
    server.join(5)
    return got, N / seconds


def main():
    blob = packets()
    ours, ours_rate = run(TallyraSession, blob)
    plain, plain_rate = run(PlainSession, blob)
    assert ours == plain and len(ours) == N
    print("packets received: session %9.0f/s   Python buffered loop %9.0f/s   ratio x%.2f"
          % (ours_rate, plain_rate, ours_rate / plain_rate))
    print("headline: trading-client session, packets received | ours %.0f/s | Python buffered loop %.0f/s | x%.2f"
          % (ours_rate, plain_rate, ours_rate / plain_rate))


if __name__ == "__main__":
    main()
