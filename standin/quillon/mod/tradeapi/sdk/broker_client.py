"""Stand-in for the package's RPC client of the local trading client.

`TallyraClient()` opens a session of `broker_session` to the trading client at
`TallyraClient.host`/`port` (settings `QUILLON_TRADING_CLIENT_HOST` and
`QUILLON_TRADING_CLIENT_PORT`), authenticates as a client and starts its
delivery thread. `call_rpc_json(request)` sends one request and returns the
answer mapping; requests are sent one at a time, since the session pairs one
caller with its answer. Every order push the session receives is handed, on
the delivery thread, to each handler given to `register_callback`, as
`handler(client, message)`; a handler's exception is logged and delivery
goes on.

In-process mode, for unit tests: while the class attribute `responder` is a
callable, new clients open no session. A request then goes through JSON, as on
the wire, gets a context id, and `responder(request)` gives the answer (its
"id" filled in when missing); `push(message)` hands a message to the delivery
thread as the session would."""
import json
import os
import queue
import threading

from quillon.mod.tradeapi.sdk.broker_session import TallyraSession
from quillon.mod.tradeapi.sdk.common.broker_enums import PacketType
from quillon.utils.logger import system_log

JOIN_WAIT = 5.0


def _encode(doc):
    return json.dumps(doc, separators=(",", ":")).encode("gbk")


def _decode(data):
    return json.loads(bytes(data).decode("gbk"))


class TallyraClient(object):
    host = os.environ.get("QUILLON_TRADING_CLIENT_HOST", "127.0.0.1")
    port = int(os.environ.get("QUILLON_TRADING_CLIENT_PORT", "7709"))
    responder = None

    def __init__(self):
        self._callbacks = []
        self._deliveries = queue.Queue()
        self._lock = threading.Lock()
        self._responder = type(self).responder
        self._session = None
        self._next_id = 5
        self._closed = False
        if self._responder is None:
            self._session = self._open_session()
        self._thread = threading.Thread(target=self._deliver, name="tallyra-delivery", daemon=True)
        self._thread.start()

    def _open_session(self):
        session = TallyraSession(self.host, self.port, packet_queue={PacketType.Push: self._deliveries})
        try:
            session.client_auth()
        except BaseException:
            session.close()
            raise
        return session

    # ------------------------------------------------------------ requests
    def call_rpc_json(self, request):
        with self._lock:
            if self._responder is None:
                return self._session.request_json(request)
            return self._respond(request)

    def _respond(self, request):
        self._next_id += 1
        context_id = str(self._next_id)
        doc = _decode(_encode(request))
        doc["id"] = context_id
        answer = self._responder(doc)
        answer = _decode(_encode(answer))
        answer.setdefault("id", context_id)
        return answer

    # ------------------------------------------------------------ pushes
    def register_callback(self, handler):
        self._callbacks.append(handler)

    @property
    def delivery_thread(self):
        return self._thread

    def push(self, message):
        """Delivers `message` as if the trading client had pushed it."""
        self._deliveries.put((PacketType.Push.value, {"data": _encode(message)}))

    def _deliver(self):
        while True:
            item = self._deliveries.get()
            if item is None:
                return
            _, packet = item
            try:
                message = _decode(packet["data"])
            except ValueError as exc:
                system_log.error("push_decode_fail", extra={"reason": str(exc)})
                continue
            for handler in list(self._callbacks):
                try:
                    handler(self, message)
                except Exception as exc:
                    system_log.error("push_callback_fail", extra={"reason": "%s: %s" % (type(exc).__name__, exc)})

    # ------------------------------------------------------------ life cycle
    def close(self):
        if self._closed:
            return
        self._closed = True
        self._deliveries.put(None)
        if self._thread is not threading.current_thread():
            self._thread.join(JOIN_WAIT)
        if self._session is not None:
            self._session.close()
            self._session._recv_d.join(JOIN_WAIT)
