"""Helpers for the server end-to-end tests: a server process whose output is read while it
runs, and a tiny Tracer client."""
import os
import signal
import socket
import subprocess
import threading
import time

from harness import BIN, child_env, holds_udp_port, wait_for
from tracer_codec import TRACER, encode as tracer  # noqa: F401


def collect_lines(popen, out, err, stamped=False):
    """Appends every line of `popen`'s stdout to `out` and of its stderr to `err` as it arrives,
    on daemon threads, as (time.monotonic(), line) when `stamped`; returns the threads."""
    def read(stream, lines):
        for line in stream:
            lines.append((time.monotonic(), line) if stamped else line)

    readers = [threading.Thread(target=read, args=(stream, lines), daemon=True)
               for stream, lines in ((popen.stdout, out), (popen.stderr, err))]
    for r in readers:
        r.start()
    return readers


class LiveServer:
    """An echovane process whose stdout and stderr lines are collected as they arrive."""

    def __init__(self, args, env=None, ignored=()):
        """`ignored`: signals the process starts with ignored, as a shell starts a background
        job with SIGINT ignored."""
        self.args = args

        def ignore():
            for sig in ignored:
                signal.signal(sig, signal.SIG_IGN)

        self.popen = subprocess.Popen(
            [BIN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL, text=True, env=child_env({"NO_COLOR": "1", **(env or {})}),
            preexec_fn=ignore if ignored else None)
        self.pid = self.popen.pid
        self.out = []
        self.err = []
        self._readers = collect_lines(self.popen, self.out, self.err)
        self.returncode = None

    def stop(self, sig=signal.SIGINT, timeout=15):
        """Signals the PID, waits for the exit and for all output; returns the exit status."""
        if self.returncode is None:
            if self.popen.poll() is None:
                os.kill(self.pid, sig)
            try:
                self.returncode = self.popen.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                raise AssertionError(f"{self.args} ignored signal {sig} for {timeout}s; "
                                     f"stderr: {''.join(self.err)[-2000:]}")
            for r in self._readers:
                r.join(timeout=5)
        return self.returncode

    def wait_exit(self, timeout=10):
        self.returncode = self.popen.wait(timeout=timeout)
        for r in self._readers:
            r.join(timeout=5)
        return self.returncode

    def kill(self):
        if self.popen.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            self.popen.wait(timeout=5)
        self.returncode = self.popen.returncode

    def wait_lines(self, count, timeout=8.0):
        """Waits until stdout holds at least `count` lines; returns whether it did."""
        return wait_for(lambda: len(self.out) >= count, timeout=timeout)


def wait_reflecting(pid, ports, key, timeout=8.0):
    """Waits until process `pid` answers a Tracer with `key` on every port of `ports` (an int
    or an iterable); returns whether it did. Each answer costs the server one received and
    one sent packet."""
    client = TracerClient()
    try:
        deadline = time.monotonic() + timeout
        for port in ([ports] if isinstance(ports, int) else ports):
            if not client.wait_ready(port, key, pid, timeout=max(0.0, deadline - time.monotonic())):
                return False
        return True
    finally:
        client.close()


class TracerClient:
    def __init__(self, family=socket.AF_INET, host="127.0.0.1"):
        self.host = host
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(2.0)

    def send(self, data, port):
        self.sock.sendto(data, (self.host, port))

    def recv(self):
        """(bytes, sender port), or (None, None) after the time-out."""
        try:
            data, addr = self.sock.recvfrom(256)
            return data, addr[1]
        except socket.timeout:
            return None, None

    def wait_ready(self, port, key, pid, timeout=8.0):
        """Sends probes until one is answered while process `pid` holds `port`: its session of
        `port` is serving (and not some other test's process that took the port first)."""
        deadline = time.monotonic() + timeout
        self.sock.settimeout(0.2)
        try:
            while time.monotonic() < deadline:
                if not holds_udp_port(pid, port):
                    time.sleep(0.02)
                    continue
                self.send(tracer(0, key, 0xC0FFEE), port)
                try:
                    data, _ = self.sock.recvfrom(256)
                    if len(data) == 32:
                        return True
                except socket.timeout:
                    continue
            return False
        finally:
            self.sock.settimeout(2.0)

    def close(self):
        self.sock.close()
