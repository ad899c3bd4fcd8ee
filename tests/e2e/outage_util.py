"""Collectors that go away: an HTTP collector on a fixed port that can be stopped and started
again, and a TCP listener that takes requests and never answers."""
import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import wait_for
from fake_collector import Request


class RestartableCollector:
    """Answers 200 to every POST on 127.0.0.1:`port` while started.

    stop() takes effect between requests: a request whose handling has begun is stored and
    answered before the sockets close, and a request that arrives once stop() has begun is
    neither stored nor answered. So a publisher that retries every unanswered request delivers
    each payload exactly once. With cut=True, the next request is stored and its connection is
    then closed without an answer, and the collector stops: the publisher cannot know that
    payload arrived, so it must send it again once the collector is back."""

    def __init__(self, port):
        self.port = port
        self.url = f"http://127.0.0.1:{port}/collect"
        self.requests = []  # every stored request, across restarts, in arrival order
        self.cut_at = None  # index in `requests` of the payload stored without an answer
        self._lock = threading.Lock()
        self._stopping = False
        self._cut_next = False
        self._conns = set()
        self._server = None
        self._thread = None

    def start(self):
        collector = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                with collector._lock:
                    collector._conns.add(self.connection)

            def finish(self):
                with collector._lock:
                    collector._conns.discard(self.connection)
                try:
                    super().finish()
                except OSError:
                    pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with collector._lock:
                    if collector._stopping or len(body) == 0:
                        self.close_connection = True
                        return
                    collector.requests.append(Request("POST", self.path, list(self.headers.items()), body,
                                                      self.client_address, time.monotonic()))
                    if collector._cut_next:
                        collector._cut_next = False
                        collector._stopping = True
                        collector.cut_at = len(collector.requests) - 1
                        self.close_connection = True
                        return
                    self.send_response_only(200)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    self.wfile.flush()

        self._stopping = False
        self._server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def stop(self):
        """Stops listening and closes every open connection; nothing listens on the port after."""
        if self._server is None:
            return
        with self._lock:
            self._stopping = True
            for conn in list(self._conns):
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)
        self._server = None

    def cut_next(self):
        """The next request is stored, left unanswered, and the collector stops (see above)."""
        with self._lock:
            self._cut_next = True

    def wait_cut(self, timeout=10.0):
        assert wait_for(lambda: self.cut_at is not None, timeout=timeout), "no request came to be cut"
        self.stop()

    def count(self):
        with self._lock:
            return len(self.requests)

    def bodies(self):
        with self._lock:
            return [r.body.decode() for r in self.requests]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class SilentListener:
    """Accepts TCP connections on 127.0.0.1, reads whatever arrives and never writes."""

    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}/collect"
        self.accepted = []  # time.monotonic() of every accepted connection
        self.received = 0  # bytes read over all connections
        self._lock = threading.Lock()
        self._closing = False
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        while not self._closing:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                self.accepted.append(time.monotonic())
            t = threading.Thread(target=self._drain, args=(conn,), daemon=True)
            t.start()

    def _drain(self, conn):
        with conn:
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                with self._lock:
                    self.received += len(data)

    def connections(self):
        with self._lock:
            return len(self.accepted)

    def close(self):
        self._closing = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def records(lines):
    """The JSON records among standard output lines, each with its line text."""
    return [(line.rstrip("\n"), json.loads(line)) for line in lines if line.strip()]
