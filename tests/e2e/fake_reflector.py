"""A fault-injecting stand-in for `echovane --server`: binds consecutive UDP ports on
127.0.0.1, records every datagram it receives, and answers each session Tracer as a test's
plan says (drop, duplicate, hold back behind the next one, delay, wrong key, payload or
length, sequences never sent) and each probe request (sequence 0) with the replies a test
chose. Every reply it sends is recorded, so a test can compute exactly what the client must
count. With `extended`, it answers an extended request (64 bytes, the marker at bytes 32-35) as
an extended server does: the plain reply, the marker, its true receive and send times (the send
time written just before the reply leaves, after any `hold`) and its count of the flow's
requests; everything else, and every request without `extended`, gets 32 bytes."""
import heapq
import itertools
import select
import socket
import struct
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
        # With `extended`: the request counts in its flow although nothing is sent back, as a
        # reply lost on the way back.
        self.counted = False

    def add(self, data, delay=0.0):
        self.sends.append((delay, data))
        return self


EXTENDED_MARKER = 0x45565831
EXTENDED_SIZE = 64
# Bytes 32-63 of an extended reply: marker, tos, ttl, flags, receive ns, send ns, flow count.
_EXTENDED_REPORT = struct.Struct(">IBBHQQQ")
_SEND_AT = 48


def is_extended(data):
    return len(data) >= EXTENDED_SIZE and struct.unpack_from(">I", data, 32)[0] == EXTENDED_MARKER


class FakeReflector:
    """`plan(tracer, src, fake)` returns a Reply (or None for the plain reflection).
    `probe_replies[i](request)` gives the bytes (or None for silence) that answer the i-th
    probe request; the last entry answers all later ones."""

    def __init__(self, key, ports=1, plan=None, probe_replies=None, first_port=None, last_port=None,
                 extended=False, hold=0.0):
        self.key = key
        self.extended = extended
        self.hold = hold          # seconds each answer to an extended request is held
        self.flow_counts = {}     # (src, local port, payload) -> requests counted
        self.count_offset = 0     # added to every count from now on (a flow table that jumps)
        self.sizes = []           # length of every session datagram received, in order
        self.turnarounds = []     # send minus receive ns of every extended reply sent
        self.report_tos = None    # the TOS byte its extended replies say a request arrived with
        self.report_ttl = 64      # and the TTL (64: no router on the way)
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

    def mark_replies(self, tos=None, ttl=None):
        """Sends every reply from now on with this TOS byte and TTL, as a path that remarks
        or congests the way back, or has `64 - ttl` routers on it, delivers them."""
        for s in self._socks:
            if tos is not None:
                s.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, tos)
            if ttl is not None:
                s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)

    def restart_counts(self, offset=0):
        """Forgets every flow's count, as a restarted server does; `offset` is added to the
        counts from now on, as a count that jumps."""
        with self.lock:
            self.flow_counts.clear()
            self.count_offset = offset

    def _extend(self, plain, request, addr, port, received_ns):
        """The extended answer to `request` for the plain reply `plain` (its send time is set
        when it leaves)."""
        tr = decode(request)
        flow = (addr, port, tr["payload"])
        with self.lock:
            self.flow_counts[flow] = self.flow_counts.get(flow, 0) + 1
            count = self.flow_counts[flow] + self.count_offset
        tos, flags = (0, 0x0002) if self.report_tos is None else (self.report_tos, 0x0003)
        return bytearray(plain[:32] + _EXTENDED_REPORT.pack(EXTENDED_MARKER, tos, self.report_ttl, flags, received_ns, 0,
                                                                   count))

    def _sendto(self, sock, data, addr):
        if isinstance(data, bytearray):
            now = time.time_ns()
            struct.pack_into(">Q", data, _SEND_AT, now)
            self.turnarounds.append(now - struct.unpack_from(">Q", data, 40)[0])
        sock.sendto(bytes(data), addr)

    def _send(self, sock, data, addr, delay):
        if delay <= 0:
            self._sendto(sock, data, addr)
        else:
            heapq.heappush(self._pending, (time.monotonic() + delay, next(self._count), sock, data, addr))

    def _handle(self, sock, data, addr):
        now = time.monotonic()
        received_ns = time.time_ns()
        port = sock.getsockname()[1]
        if len(data) < 32:
            return
        tr = decode(data)
        extended = self.extended and is_extended(data)
        with self.lock:
            self.received.append((now, port, addr, tr))
        if tr["sequence"] == 0:
            if self.probe_replies is None:
                return
            i = min(self.probes, len(self.probe_replies) - 1)
            self.probes += 1
            out = self.probe_replies[i](tr)
            if out is not None:
                if extended and len(out) == 32:
                    out = self._extend(out, data, addr, port, received_ns)
                self._sendto(sock, out, addr)
            return
        self.sizes.append(len(data))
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
        if extended and reply.counted and not reply.sends:
            self._extend(self.reflect(tr), data, addr, port, received_ns)
        for delay, out in reply.sends:
            if extended and len(out) == 32:
                out = self._extend(out, data, addr, port, received_ns)
                delay += self.hold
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
                    self._sendto(sock, data, addr)
                except OSError:
                    pass
