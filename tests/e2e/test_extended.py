"""The extended Tracer against a real server: which datagrams get the 64-byte reply, which the
plain 32-byte one and which nothing, and what the 64-byte reply reports (the TOS byte and TTL
the request arrived with, the server's receive and send times, its count per flow), and how
the reply itself is marked."""
import ctypes
import json
import os
import socket
import struct
import time

import pytest

import schema
from conftest import free_udp_ports, holds_udp_port, wait_for
from server_util import tracer

KEY = 0xE57E
MARKER = 0x45565831
REPORT = struct.Struct(">IBBHQQQ")  # bytes 32-63: marker, tos, ttl, flags, receive, send, flow_received
TOS_KNOWN, TTL_KNOWN, KERNEL_STAMP, SYNCHRONISED = 0x1, 0x2, 0x4, 0x8
IP_RECVTTL = 12  # not in Python's socket module
NS = 1_000_000_000


def extended(seq, key, payload, size=64, marker=MARKER, reserved=0):
    """A request of `size` bytes: a plain Tracer, the marker from byte 32 (when it fits), zeros."""
    data = tracer(seq, key, payload, reserved=reserved) + struct.pack(">I", marker)
    return (data + bytes(max(0, size - len(data))))[:size]


def report(reply):
    marker, tos, ttl, flags, received, sent, flow = REPORT.unpack(reply[32:64])
    assert marker == MARKER, reply.hex()
    return {"tos": tos, "ttl": ttl, "flags": flags, "receive_ns": received, "send_ns": sent, "flow": flow}


def host_clock_synchronised():
    """What adjtimex says here, which the server's flag must repeat: not TIME_ERROR (5)."""
    buf = ctypes.create_string_buffer(256)  # struct timex with modes 0: only reads
    return ctypes.CDLL(None, use_errno=True).adjtimex(buf) not in (-1, 5)


class Peer:
    """A UDP socket on one local address that reads the TOS byte and TTL of what it receives."""

    def __init__(self, family=socket.AF_INET, address="127.0.0.1", server=None):
        self.family = family
        self.server = server or address
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        if family == socket.AF_INET:
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
            self.sock.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
        else:
            self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVTCLASS, 1)
            self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVHOPLIMIT, 1)

    def mark(self, tos, ttl):
        if self.family == socket.AF_INET:
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, tos)
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
        else:
            self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_TCLASS, tos)
            self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, ttl)

    def send(self, data, port):
        self.sock.sendto(data, (self.server, port))

    def recv(self, timeout):
        """(bytes, tos, ttl) of the next datagram, or None after `timeout` seconds."""
        self.sock.settimeout(timeout)
        try:
            data, ancillary, _, _ = self.sock.recvmsg(2048, 256)
        except socket.timeout:
            return None
        tos = ttl = None
        for level, kind, value in ancillary:
            number = value[0] if len(value) == 1 else int.from_bytes(value[:4], "little")
            if (level, kind) in ((socket.IPPROTO_IP, socket.IP_TOS), (socket.IPPROTO_IPV6, socket.IPV6_TCLASS)):
                tos = number
            elif (level, kind) in ((socket.IPPROTO_IP, socket.IP_TTL), (socket.IPPROTO_IPV6, socket.IPV6_HOPLIMIT)):
                ttl = number
        return data, tos, ttl

    def replies(self, quiet=0.3):
        """Every datagram that arrives until none has for `quiet` seconds."""
        out = []
        while (got := self.recv(quiet)) is not None:
            out.append(got[0])
        return out

    def close(self):
        self.sock.close()


@pytest.fixture
def peers():
    made = []

    def make(*args, **kwargs):
        p = Peer(*args, **kwargs)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def start(live, base, bind, *extra):
    srv = live(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "2",
                "--interval", "1", "--output", "json", *extra, bind])
    assert wait_for(lambda: holds_udp_port(srv.pid, base) and holds_udp_port(srv.pid, base + 1), timeout=8), \
        "".join(srv.err)
    return srv


def wait_stamped(peer, port):
    """Sends extended probes until a reply carries the kernel's receive stamp, the TOS byte and
    the TTL: the kernel turns stamping on a moment after the first socket asks, a port asks
    for the TOS byte and the TTL at its first extended request, and the session must be
    serving."""
    everything = KERNEL_STAMP | TOS_KNOWN | TTL_KNOWN
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        peer.send(extended(0, KEY, 0xFEED), port)
        got = peer.recv(0.2)
        if got and len(got[0]) == 64 and report(got[0])["flags"] & everything == everything:
            peer.replies(quiet=0.1)
            return True
    return False


# (name, datagram, source address, reply size or None for no reply). Each case comes from a
# source of its own, so that no case spends another's rate-limit tokens.
WIRE = [
    ("plain 32 bytes", tracer(1, KEY, 11), 32),
    ("40 bytes with the marker", extended(2, KEY, 12, size=40), 32),
    ("63 bytes with the marker", extended(3, KEY, 13, size=63), 32),
    ("64 bytes with the marker", extended(4, KEY, 14), 64),
    # A padded request (--size) is answered at its own length, zeros after byte 63, up to
    # 1472 bytes; a longer one gets 64.
    ("65 bytes with the marker", extended(5, KEY, 15, size=65), 65),
    ("1472 bytes with the marker", extended(11, KEY, 21, size=1472), 1472),
    ("1473 bytes with the marker", extended(12, KEY, 22, size=1473), 64),
    ("100 bytes, wrong marker", extended(13, KEY, 23, size=100, marker=MARKER ^ 1), 32),
    ("64 bytes, wrong marker", extended(6, KEY, 16, marker=MARKER ^ 1), 32),
    ("64 bytes, wrong key", extended(7, KEY ^ 1, 17), None),
    ("32 bytes, wrong key", tracer(8, KEY ^ 1, 18), None),
    ("64 bytes, a reply (bytes 24-31 set)", extended(9, KEY, 19, reserved=1), None),
    ("20 bytes", tracer(10, KEY, 20)[:20], None),
]


def test_wire_table_extended_plain_or_nothing(live, peers):
    base = free_udp_ports(2)
    srv = start(live, base, "127.0.0.1", "--allow", "127.0.0.0/25", "--max-rate-per-source", "3")
    assert wait_stamped(peers(address="127.0.0.1"), base), "".join(srv.err)
    sent = 0
    for i, (name, data, size) in enumerate(WIRE):
        peer = peers(address=f"127.0.0.{10 + i}", server="127.0.0.1")
        peer.send(data, base + i % 2)
        sent += 1
        got = peer.replies()
        expected = [] if size is None else [size]
        assert [len(r) for r in got] == expected, name
        if got:
            seq, _, payload = struct.unpack(">QQQ", data[:24])
            # Bytes 0-31 are the plain reflection, port range included, whatever the size.
            assert got[0][:32] == tracer(seq, KEY, payload, base, base + 1), name
            if size >= 64:
                assert report(got[0])["flow"] == 1 and got[0][64:] == bytes(size - 64), name

    # A source outside the allow-list gets nothing, extended or not.
    outside = peers(address="127.0.0.200", server="127.0.0.1")
    outside.send(extended(30, KEY, 30), base)
    outside.send(tracer(31, KEY, 31), base)
    sent += 2
    assert outside.replies() == []

    # A source over its rate (3 per second, a burst of 3) gets extended replies up to its
    # limit and then nothing.
    flooder = peers(address="127.0.0.100", server="127.0.0.1")
    began = time.monotonic()
    for i in range(10):
        flooder.send(extended(40 + i, KEY, 40), base)
    sent += 10
    got = flooder.replies()
    elapsed = time.monotonic() - began
    assert 3 <= len(got) <= 3 + 3 * elapsed + 1, (len(got), elapsed)
    assert all(len(r) == 64 for r in got)
    # The count is of requests the server received and answered: the limited ones are not in it.
    assert [report(r)["flow"] for r in got] == list(range(1, len(got) + 1))

    assert srv.stop() == 0
    final = json.loads(srv.out[-1])
    assert schema.server_unaccounted(final) == 0, final
    probes = final["packets_received"] - sent
    assert probes >= 1, final
    answered = sum(1 for _, _, size in WIRE if size) + len(got)
    assert final["packets_sent"] == answered + probes, final
    assert (final["invalid_key"], final["reply_ignored"], final["decode_error"]) == (2, 1, 1), final
    assert (final["not_allowed"], final["rate_limited"]) == (2, 10 - len(got)), final


@pytest.mark.parametrize("family, bind, address", [
    (socket.AF_INET, "127.0.0.1", "127.0.0.1"),
    (socket.AF_INET6, "::1", "::1"),
    # Wildcard binds answer from the address the request reached: that control message and
    # the reply's marks go out together.
    (socket.AF_INET, "0.0.0.0", "127.0.0.1"),
    # An IPv4 client of a wildcard IPv6 socket: v4-mapped, with the IPv4 marks.
    (socket.AF_INET, "::", "127.0.0.1"),
    (socket.AF_INET6, "::", "::1"),
], ids=["ipv4", "ipv6", "ipv4-wildcard", "ipv4-on-wildcard-ipv6", "ipv6-wildcard"])
def test_reply_reports_how_the_request_arrived(live, peers, family, bind, address):
    base = free_udp_ports(2)
    srv = start(live, base, bind)
    first = peers(family, address)
    assert wait_stamped(first, base) and wait_stamped(first, base + 1), "".join(srv.err)
    second = peers(family, address)  # another source port
    # EF with ECT(1), and a TTL the server can tell from the default (loopback does not
    # decrement it).
    first.mark(0xB9, 50)
    second.mark(0x28, 33)  # AF11 without ECN
    synchronised = host_clock_synchronised()

    # Interleaved, so that a count shared between flows would show: (peer, payload, server
    # port, count). The port a request reaches is part of its flow too.
    plan = [(first, 7, base, 1), (second, 7, base, 1), (first, 7, base, 2), (first, 8, base, 1),
            (second, 7, base, 2), (first, 7, base + 1, 1), (first, 7, base, 3), (first, 8, base, 2),
            (second, 7, base, 3), (first, 7, base + 1, 2)]
    for seq, (peer, payload, port, count) in enumerate(plan, start=1):
        before = time.time_ns()
        peer.send(extended(seq, KEY, payload), port)
        got = peer.recv(2.0)
        after = time.time_ns()
        assert got is not None, (seq, "".join(srv.err))
        data, reply_tos, reply_ttl = got
        assert len(data) == 64 and data[:32] == tracer(seq, KEY, payload, base, base + 1)
        r = report(data)
        sent_tos, sent_ttl = (0xB9, 50) if peer is first else (0x28, 33)
        assert (r["tos"], r["ttl"]) == (sent_tos, sent_ttl), r
        assert r["flags"] == TOS_KNOWN | TTL_KNOWN | KERNEL_STAMP | (SYNCHRONISED if synchronised else 0), r
        assert before <= r["receive_ns"] <= r["send_ns"] <= after, (before, r, after)
        assert r["flow"] == count, (seq, r)
        # The reply keeps the DSCP, carries ECT(0) only for an ECN-capable request, TTL 64.
        assert (reply_tos, reply_ttl) == ((0xBA if peer is first else 0x28), 64), (reply_tos, reply_ttl)

    # A congestion mark on the way out is not copied onto the way back; plain replies are
    # sent as they always were, with the socket's defaults.
    first.mark(0xBB, 64)
    first.send(extended(100, KEY, 9), base)
    data, reply_tos, _ = first.recv(2.0)
    assert report(data)["tos"] == 0xBB and reply_tos == 0xBA
    first.send(tracer(101, KEY, 9), base)
    data, reply_tos, _ = first.recv(2.0)
    assert (len(data), reply_tos) == (32, 0)
    assert srv.stop() == 0


def test_a_burst_mixing_both_kinds_gets_each_its_own_reply(live, peers):
    """Requests queued together are taken and answered in batches: each reply still has the
    size of its kind, and the extended ones their own times and counts."""
    base = free_udp_ports(2)
    srv = start(live, base, "127.0.0.1")
    peer = peers()
    assert wait_stamped(peer, base), "".join(srv.err)
    before = time.time_ns()
    for seq in range(1, 201):
        peer.send(extended(seq, KEY, 5) if seq % 3 else tracer(seq, KEY, 5), base)
    got = peer.replies(quiet=0.5)
    after = time.time_ns()
    assert [struct.unpack(">Q", r[:8])[0] for r in got] == list(range(1, 201))
    flows = []
    for r in got:
        seq = struct.unpack(">Q", r[:8])[0]
        assert r[:32] == tracer(seq, KEY, 5, base, base + 1), seq
        assert len(r) == (64 if seq % 3 else 32), seq
        if seq % 3:
            rep = report(r)
            assert before <= rep["receive_ns"] <= rep["send_ns"] <= after, (seq, rep)
            flows.append(rep["flow"])
    # Plain requests of the same source and payload are not counted in its flow.
    assert flows == list(range(1, len(flows) + 1))
    assert srv.stop() == 0


def test_middlebox_drops_extended_tracers_per_direction(live, peers, tmp_path):
    """Through the middlebox dropping requests and replies apart, every reply that arrives
    carries the server's count of what reached it, so the two directions' losses can be told
    apart exactly: what a directional loss count is checked against."""
    from truth_util import MIDDLEBOX, Middlebox
    if not os.path.exists(MIDDLEBOX):
        pytest.skip("middlebox not built")
    base = free_udp_ports(1)
    srv = live(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "1",
                "--interval", "3600", "127.0.0.1"])
    assert wait_stamped(peers(), base), "".join(srv.err)
    listen = free_udp_ports(1)
    box = Middlebox(listen, base, 1, 3, tmp_path / "mb.json", drop=0.15, drop_reply=0.15)
    try:
        client = peers()
        count = 200
        for seq in range(1, count + 1):
            client.send(extended(seq, KEY, 77), listen)
        got = client.replies(quiet=0.5)
    finally:
        log = box.stop()
    assert srv.stop() == 0
    actions = log["sessions"][0]["actions"]
    dropped, reply_dropped = set(actions.get("drop", [])), set(actions.get("drop_reply", []))
    assert dropped and reply_dropped, actions
    assert all(len(r) == 64 for r in got)
    seqs = [struct.unpack(">Q", r[:8])[0] for r in got]
    assert seqs == sorted(set(range(1, count + 1)) - dropped - reply_dropped)
    for seq, r in zip(seqs, got):
        assert report(r)["flow"] == seq - sum(1 for d in dropped if d <= seq), seq
