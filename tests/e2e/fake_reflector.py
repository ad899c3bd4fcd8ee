"""A fault-injecting stand-in for `echovane --server`: binds consecutive UDP ports on
127.0.0.1, records every datagram it receives, and answers each session Tracer as a test's
plan says (drop, duplicate, hold back behind the next one, delay, wrong key, payload or
length, sequences never sent) and each probe request (sequence 0) with the replies a test
chose. Every reply it sends is recorded, so a test can compute exactly what the client must
count."""
import heapq
import itertools
import select
import socket
import threading
import time

from harness import free_udp_ports

from tracer_codec import TRACER, decode, encode  # noqa: F401


class Reply:
    """What the fake does with one received Tracer: a list of (delay_s, bytes) to send back,
    and what each means for the client's counters."""

    def __init__(self):
        self.sends = []       # (delay seconds, bytes)
        self.valid_seqs = []  # one entry per valid copy sent (right key, payload, a sent sequence)
        self.too_high = 0    # right key and payload, a sequence the client never sent
        self.too_low = 0     # right key and payload, sequence 0

    def add(self, data, delay=0.0):
        self.sends.append((delay, data))
        return self


class FakeReflector:
    """`plan(tracer, src, fake)` returns a Reply (or None for the plain reflection).
    `probe_replies[i](request)` gives the bytes (or None for silence) that answer the i-th
    probe request; the last entry answers all later ones."""

    def __init__(self, key, ports=1, plan=None, probe_replies=None, first_port=None, last_port=None):
        self.key = key
        self.base = free_udp_ports(ports)
        self.ports = list(range(self.base, self.base + ports))
        self.first_port = self.base if first_port is None else first_port
        self.last_port = self.ports[-1] if last_port is None else last_port
        self.plan = plan
        self.probe_replies = probe_replies
        self.muted = False
        self.lock = threading.Lock()
        self.received = []       # (monotonic time, local port, (src host, src port), tracer dict)
        self.probes = 0
        self.valid_replies = {}  # (src, sequence) -> valid copies sent
        self.too_high = 0
        self.too_low = 0
        self._socks = []
        for p in self.ports:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", p))
            s.setblocking(False)
            self._socks.append(s)
        self._pending = []  # heap of (due, n, sock, bytes, addr)
        self.late = []      # seconds each delayed reply left after its due time
        self._count = itertools.count()
        self._stop = False
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    # --- what tests read -------------------------------------------------------------
    def session_tracers(self):
        with self.lock:
            return [r for r in self.received if r[3]["sequence"] != 0]

    def sessions(self):
        """Client source ports in the order of their first Tracer, each with its server port."""
        order = []
        seen = {}
        for t, port, src, _ in self.session_tracers():
            if src not in seen:
                seen[src] = port
                order.append((src, port))
        return order

    def reflect(self, tr, sequence=None, key=None, payload=None):
        return encode(tr["sequence"] if sequence is None else sequence,
                      tr["key"] if key is None else key,
                      tr["payload"] if payload is None else payload,
                      self.first_port, self.last_port)

    # --- the loop ----------------------------------------------------------------------
    def stop(self):
        self._stop = True
        self._thread.join(timeout=5)
        for s in self._socks:
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _send(self, sock, data, addr, delay):
        if delay <= 0:
            sock.sendto(data, addr)
        else:
            heapq.heappush(self._pending, (time.monotonic() + delay, next(self._count), sock, data, addr))

    def _handle(self, sock, data, addr):
        now = time.monotonic()
        port = sock.getsockname()[1]
        if len(data) < 32:
            return
        tr = decode(data)
        with self.lock:
            self.received.append((now, port, addr, tr))
        if tr["sequence"] == 0:
            if self.probe_replies is None:
                return
            i = min(self.probes, len(self.probe_replies) - 1)
            self.probes += 1
            out = self.probe_replies[i](tr)
            if out is not None:
                sock.sendto(out, addr)
            return
        if self.muted:
            return
        reply = self.plan(tr, addr, self) if self.plan else None
        if reply is None:
            reply = Reply().add(self.reflect(tr))
            reply.valid_seqs.append(tr["sequence"])
        with self.lock:
            for seq in reply.valid_seqs:
                self.valid_replies[(addr, seq)] = self.valid_replies.get((addr, seq), 0) + 1
            self.too_high += reply.too_high
            self.too_low += reply.too_low
        for delay, out in reply.sends:
            self._send(sock, out, addr, delay)

    def _loop(self):
        while not self._stop:
            timeout = 0.02
            if self._pending:
                timeout = max(0.0, min(timeout, self._pending[0][0] - time.monotonic()))
            ready, _, _ = select.select(self._socks, [], [], timeout)
            for sock in ready:
                while True:
                    try:
                        data, addr = sock.recvfrom(2048)
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        break
                    self._handle(sock, data, addr)
            now = time.monotonic()
            while self._pending and self._pending[0][0] <= now:
                due, _, sock, data, addr = heapq.heappop(self._pending)
                self.late.append(time.monotonic() - due)
                try:
                    sock.sendto(data, addr)
                except OSError:
                    pass
