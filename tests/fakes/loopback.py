"""The life cycle every fake HTTP service shares: a threaded server on a free
port of 127.0.0.1, started and stopped by the test or a with block. A service
answers each GET and POST in its own `_handle(handler)`, and stops by itself
after `lifetime` seconds even when a test forgets it."""
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class LoopbackHTTPService(object):
    address = "127.0.0.1"  # any loopback address (127.0.0.2 is another origin)
    _server = None
    _thread = None
    _timer = None
    lifetime = 300.0
    protocol_version = "HTTP/1.0"  # "HTTP/1.1": connections kept between requests

    def _handle(self, handler):
        raise NotImplementedError

    def start(self):
        service = self

        class Handler(BaseHTTPRequestHandler):
            timeout = 5
            protocol_version = service.protocol_version

            def log_message(self, *args):
                pass

            def do_POST(self):
                service._handle(self)

            do_GET = do_POST

        self._server = ThreadingHTTPServer((self.address, 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        self._timer = threading.Timer(self.lifetime, self.stop)
        self._timer.daemon = True
        self._timer.start()
        return self

    def stop(self):
        if self._timer is not None and self._timer is not threading.current_thread():
            self._timer.cancel()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(5)
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._server.server_address[1]
