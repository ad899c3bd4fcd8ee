"""A programmable HTTP collector for the end-to-end tests: records every request and answers
from a script of responses (status, headers, body, delay), then with a default."""
import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import BIN, Proc, free_udp_ports, wait_for


class Request:
    def __init__(self, method, path, headers, body, peer, when):
        self.method = method
        self.path = path
        self.headers = headers  # list of (name, value) in the order received
        self.body = body  # bytes
        self.peer = peer  # (host, port) of the client connection
        self.when = when  # time.monotonic() when the body had arrived

    def header(self, name):
        """All values of header `name` (case-insensitive)."""
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def __repr__(self):
        return f"Request({self.method} {self.path} {self.headers} {self.body[:80]!r})"


class Response:
    """An answer. With `raw`, those bytes are sent as they stand in place of a well-formed
    answer; then, with `endless`, filler bytes follow until the client goes away; then the
    connection is closed. That gives the broken answers a real collector can send."""

    def __init__(self, status=200, headers=None, body=b"", delay=0.0, raw=None, endless=False):
        self.status = status
        self.headers = list((headers or {}).items()) if isinstance(headers, dict) else list(headers or [])
        self.body = body if isinstance(body, bytes) else body.encode()
        self.delay = delay
        self.raw = raw
        self.endless = endless


class FakeCollector:
    """Use as a context manager; `script` responses are used in order, then `default`."""

    def __init__(self, script=(), default=None):
        self.requests = []
        self._script = list(script)
        self._default = default or Response(200)
        self._lock = threading.Lock()
        self._closing = threading.Event()
        collector = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                req = Request("POST", self.path, list(self.headers.items()), body,
                              self.client_address, time.monotonic())
                with collector._lock:
                    collector.requests.append(req)
                    resp = collector._script.pop(0) if collector._script else collector._default
                if resp.delay:
                    time.sleep(resp.delay)
                if resp.raw is not None:
                    self._send_raw(resp)
                    return
                try:
                    self.send_response_only(resp.status)
                    for k, v in resp.headers:
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(resp.body)))
                    self.end_headers()
                    self.wfile.write(resp.body)
                    self.wfile.flush()
                except OSError:
                    self.close_connection = True

            def _send_raw(self, resp):
                self.close_connection = True
                try:
                    self.wfile.write(resp.raw)
                    self.wfile.flush()
                    while resp.endless and not collector._closing.wait(0.01):
                        self.wfile.write(b"x" * 1024)
                        self.wfile.flush()
                except OSError:
                    pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/collect"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._closing.set()
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(timeout=5)

    def count(self):
        with self._lock:
            return len(self.requests)

    def wait_requests(self, n, timeout=10.0):
        assert wait_for(lambda: self.count() >= n, timeout=timeout), (
            f"collector got {self.count()} of {n} requests within {timeout}s: {self.requests}")
        with self._lock:
            return list(self.requests)


def write_config(tmp_path, url, **fields):
    """Writes a collector configuration file; a field given as None is written as JSON null."""
    cfg = {"url": url, **fields}
    path = os.path.join(str(tmp_path), "collector.json")
    with open(path, "w") as f:
        json.dump(cfg, f)
    return path


def write_raw_config(tmp_path, text):
    path = os.path.join(str(tmp_path), "collector.json")
    with open(path, "w") as f:
        f.write(text)
    return path


def start_server(config_path, extra=()):
    """A one-port JSON server publishing to the collector of `config_path`."""
    port = free_udp_ports(1)
    return Proc(["--server", "--key", "1", "--tag", "t", "--config", config_path, "--base-port", str(port),
                 "--num-sessions", "1", "--output", "json", *extra, "127.0.0.1"])


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def post_lines(stderr):
    """The publisher's own lines on standard error."""
    return [line for line in stderr.splitlines() if line.startswith("post ")]
