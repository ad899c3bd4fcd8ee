"""Server mode end to end: what is reflected, what is counted, the statistics lines, the
final summary, start-up failures and shutdown."""
import errno
import json
import os
import re
import socket
import struct

import pytest

import schema
from conftest import free_udp_ports, run, wait_for
from server_util import TracerClient, TRACER, tracer

KEY = 0x0123456789ABCDEF
TIME_OF_DAY = re.compile(r"^\d{2}:\d{2}:\d{2}\.\d{3} ")
DATE_TIME = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} ")
SERVER = schema.server()
TIMESTAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{9}\+00:00$")


@pytest.fixture
def client():
    c = TracerClient()
    yield c
    c.close()


def server_args(base, n, *extra, host="127.0.0.1"):
    return ["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", str(n),
            "--interval", "1", *extra, host]


def records(lines):
    """Parses JSON lines, checking that each one's keys are in ascending order as written."""
    out = []
    for line in lines:
        rec = json.loads(line)
        keys = list(rec.keys())
        assert keys == sorted(keys), line
        out.append(rec)
    return out


def body(line, prefix):
    assert prefix.match(line), line
    return prefix.sub("", line, count=1).rstrip("\n")


def final_pieces(line, tag=None):
    """The final line's counters, read and checked against the server's table."""
    head = f"final [{tag}]:" if tag else "final:"
    text = body(line, DATE_TIME)
    assert text.startswith(head), line
    return SERVER.read_final(text[len(head):])


def test_reflects_valid_tracers_and_counts_the_rest(live, client):
    base = free_udp_ports(4)
    srv = live(server_args(base, 4, "--output", "json"), env={"ECHOVANE_LOG": "debug"})
    assert client.wait_ready(base, KEY, srv.pid), "".join(srv.err)

    # Every port answers from itself with the whole range; anything after byte 32 is ignored.
    for i, port in enumerate(range(base, base + 4)):
        request = tracer(5 + i, KEY, 0xFEEDFACECAFEBEEF) + b"x" * 8
        client.send(request, port)
        data, from_port = client.recv()
        assert data is not None, f"no reply from port {port}"
        assert from_port == port
        assert len(data) == 32
        assert TRACER.unpack(data) == (5 + i, KEY, 0xFEEDFACECAFEBEEF, base, base + 3, 0)

    # Rejected datagrams get no reply: the next reply on the port is the valid one after them.
    wrong_key = KEY ^ (1 << 40)
    for bad in [b"", b"\x00" * 31, tracer(77, wrong_key, 1)]:
        client.send(bad, base + 1)
    client.send(tracer(99, KEY, 2), base + 1)
    data, from_port = client.recv()
    assert data is not None and TRACER.unpack(data)[0] == 99, data

    assert srv.stop() == 0
    final = records(srv.out)[-1]
    assert final["event"] == "final"
    assert final["invalid_key"] == 1 and final["decode_error"] == 2
    assert final["recv_error"] == 0 and final["send_error"] == 0
    assert final["packets_received"] == final["packets_sent"] + 3
    err = "".join(srv.err)
    assert "decode error from 127.0.0.1:" in err
    assert ": buffer too small, expected at least 32 bytes" in err
    assert f"invalid key {wrong_key} from 127.0.0.1:" in err and f", expected {KEY}" in err
    assert err.count("Starting server loop") == 4


def test_replies_are_counted_and_never_answered(live, client):
    """A datagram with the key whose bytes 24-31 are not zero is a reflector's reply: not
    answered, counted as reply_ignored, which the lines show only once it is not zero, after
    invalid_key."""
    base = free_udp_ports(2)
    srv = live(server_args(base, 2), env={"ECHOVANE_LOG": "debug"})
    assert client.wait_ready(base, KEY, srv.pid), "".join(srv.err)
    assert srv.wait_lines(1)
    seen = len(srv.out)
    assert "reply_ignored" not in "".join(srv.out)
    for reply in (tracer(1, KEY, 2, first=base, last=base + 1), tracer(2, KEY, 2, reserved=1)):
        client.send(reply, base + 1)
    client.send(tracer(3, KEY, 2), base + 1)
    data, _ = client.recv()
    assert data is not None and TRACER.unpack(data)[0] == 3, data
    assert srv.wait_lines(seen + 2)
    assert srv.stop() == 0

    bodies = [body(line, TIME_OF_DAY) for line in srv.out[seen:-1]]
    assert SERVER.interval_body({"packets_received": 3, "packets_sent": 1, "reply_ignored": 2}) in bodies, bodies
    final = final_pieces(srv.out[-1])
    assert final["reply_ignored"] == 2, final
    assert all(v == 0 for k, v in final.items() if k not in ("packets_received", "packets_sent", "reply_ignored")), final
    port = client.sock.getsockname()[1]
    assert "".join(srv.err).count(f"reply from 127.0.0.1:{port} ignored") == 2, "".join(srv.err)


def raw_udp(src, dst, payload):
    """Sends one UDP datagram from `src` (address, port) to `dst` through a raw socket, which
    lets the test name any source: the spoofed request of a reflection attack."""
    udp = struct.pack("!HHHH", src[1], dst[1], 8 + len(payload), 0) + payload  # checksum 0: none
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(src[0]), socket.inet_aton(dst[0]))
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as s:
        s.sendto(ip + udp, (dst[0], 0))


def settled(srv, records_after=2):
    """The server's records once `records_after` more have come: a loop of reflections would
    have grown them by far more than a handful by then."""
    now = len(srv.out)
    assert srv.wait_lines(now + records_after), "".join(srv.err)[-2000:]
    return records(srv.out)[-1]


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="a spoofed source needs a raw socket (root)")


@needs_root
@pytest.mark.parametrize("bind_host", ["127.0.0.1", "0.0.0.0"])
def test_spoofed_request_from_the_servers_own_port_is_not_answered(live, client, bind_host):
    """One request whose source is another port of the same server gets no reply at all: the
    server would otherwise answer itself, and its replies each other, for ever."""
    base = free_udp_ports(2)
    srv = live(server_args(base, 2, "--output", "json", host=bind_host))
    assert client.wait_ready(base, KEY, srv.pid), "".join(srv.err)
    start = settled(srv, 1)
    raw_udp(("127.0.0.1", base + 1), ("127.0.0.1", base), tracer(7, KEY, 7))
    assert wait_for(lambda: "reply_ignored" in srv.out[-1], timeout=8), srv.out[-1]
    rec = settled(srv)
    assert srv.stop() == 0
    assert rec["reply_ignored"] == 1, rec
    assert (rec["packets_received"] - start["packets_received"], rec["packets_sent"] - start["packets_sent"]) == (1, 0), \
        (start, rec)


@needs_root
def test_spoofed_request_between_two_servers_ends_at_the_first_reply(live, client):
    """Two servers with the same key, and one request to the first that names a port of the
    second as its source: the first answers once, the second ignores that reply."""
    first, second = free_udp_ports(1), free_udp_ports(1)
    a = live(server_args(first, 1, "--output", "json"))
    b = live(server_args(second, 1, "--output", "json", host="127.0.0.2"))
    assert client.wait_ready(first, KEY, a.pid), "".join(a.err)
    assert wait_for(lambda: len(b.out) >= 1, timeout=8), "".join(b.err)
    raw_udp(("127.0.0.2", second), ("127.0.0.1", first), tracer(7, KEY, 7))
    assert wait_for(lambda: "reply_ignored" in b.out[-1], timeout=8), b.out[-1]
    ra, rb = settled(a), settled(b)
    assert a.stop() == 0 and b.stop() == 0
    # The first server's counts include the readiness probe.
    assert (ra["packets_received"], ra["packets_sent"], "reply_ignored" in ra) == (2, 2, False), ra
    assert (rb["packets_received"], rb["packets_sent"], rb["reply_ignored"]) == (1, 0, 1), rb


@pytest.mark.parametrize("tag", [None, 'q"uo\\te'], ids=["no-tag", "tag-with-escapes"])
def test_json_records_are_cumulative(live, client, tag):
    base = free_udp_ports(2)
    extra = ["--output", "json"] + (["--tag", tag] if tag else [])
    srv = live(server_args(base, 2, *extra))
    assert client.wait_ready(base, KEY, srv.pid)
    assert srv.wait_lines(1)
    for _ in range(10):
        client.send(b"short", base + 1)
    assert srv.wait_lines(3)
    assert srv.stop() == 0

    recs = records(srv.out)
    stats, final = recs[:-1], recs[-1]
    assert all(r["event"] == "stat" for r in stats) and final["event"] == "final"
    for r in recs:
        expected_keys = SERVER.record_keys(tag=bool(tag))
        assert sorted(r) == expected_keys, r
        assert TIMESTAMP.match(r["timestamp"]), r
        if tag:
            assert r["tag"] == tag
    # Running totals: never falling, the burst counted once and kept.
    for a, b in zip(stats, stats[1:]):
        for k in ("packets_received", "packets_sent", "decode_error"):
            assert b[k] >= a[k], (a, b)
        assert b["uptime_ms"] > a["uptime_ms"], (a, b)
    # One record per grid second: the k-th (from 0) never before (k + 1) s, so none came early
    # or twice; how late a loaded machine runs a tick is left unbounded.
    assert all(r["uptime_ms"] >= 1000 * (k + 1) for k, r in enumerate(stats)), stats
    assert stats[-1]["decode_error"] == 10 and final["decode_error"] == 10
    assert final["uptime_ms"] >= stats[-1]["uptime_ms"]
    if tag:
        assert "Warning: --tag may be rejected by collector" in "".join(srv.err)


def test_text_lines_show_interval_increases(live, client):
    base = free_udp_ports(1)
    srv = live(server_args(base, 1, "--tag", "lab"))
    assert client.wait_ready(base, KEY, srv.pid)
    assert srv.wait_lines(1)
    assert srv.wait_lines(len(srv.out) + 1)
    seen = len(srv.out)
    # Just after a line, so the burst falls well inside one interval.
    for _ in range(10):
        client.send(b"\x01" * 3, base)
    client.send(tracer(1, KEY ^ 1, 0), base)
    assert srv.wait_lines(seen + 3)
    assert srv.stop() == 0

    lines = srv.out
    interval_bodies = [body(line, TIME_OF_DAY) for line in lines[:-1]]
    for b in interval_bodies:
        SERVER.read_interval(b, tag="lab")
    burst = interval_bodies[seen]
    assert burst == SERVER.interval_body({"packets_received": 11, "invalid_key": 1, "decode_error": 10},
                                         tag="lab"), interval_bodies
    assert interval_bodies[seen + 1] == SERVER.interval_body({}, tag="lab"), interval_bodies
    final = final_pieces(lines[-1], tag="lab")
    assert (final["invalid_key"], final["decode_error"]) == (1, 10), final
    assert all(v == 0 for k, v in final.items() if k not in ("packets_received", "packets_sent", "invalid_key",
                                                              "decode_error")), final


def test_idle_server_final_summary_is_all_zero(live):
    base = free_udp_ports(3)
    srv = live(server_args(base, 3))
    assert srv.wait_lines(1)
    assert srv.stop() == 0
    assert body(srv.out[0], TIME_OF_DAY) == SERVER.interval_body({})
    assert body(srv.out[-1], DATE_TIME) == SERVER.final_body({})
    assert "Shutdown signal received, stopping server" in "".join(srv.err)


@pytest.mark.parametrize("base,n", [(65535, 1), (65000, 536)])
def test_port_range_overflow_is_refused(base, n):
    r = run(["--server", "--key", "1", "--base-port", str(base), "--num-sessions", str(n), "127.0.0.1"])
    assert r.returncode == 1, r.stderr
    assert (f"Error: port range overflow: base_port {base} + num_sessions {n} exceeds u16::MAX (65535)\n"
            in r.stderr)
    assert r.stdout == ""


def test_last_port_65534_is_accepted(live, client):
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind(("127.0.0.1", 65534))
    except OSError:
        pytest.skip("port 65534 is in use on this machine")
    finally:
        probe.close()
    srv = live(server_args(65534, 1))
    assert client.wait_ready(65534, KEY, srv.pid), "".join(srv.err)
    assert srv.stop() == 0


def test_port_in_use_fails_before_serving(client):
    base = free_udp_ports(4)
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("127.0.0.1", base + 2))
    try:
        r = run(server_args(base, 4), timeout=10)
    finally:
        holder.close()
    assert r.returncode == 1, r.stderr
    errors = [line for line in r.stderr.splitlines() if line.startswith("Error: ")]
    addr = f"127.0.0.1:{base + 2}"
    # The socket layer's message names the address once.
    assert errors == [f"Error: Failed to bind {addr}: Address already in use (os error {errno.EADDRINUSE})"], \
        r.stderr
    assert r.stdout == ""


def test_unresolvable_target_is_refused():
    r = run(["--server", "--key", "1", "--base-port", "9000", "--num-sessions", "1", "no-such-host.invalid"])
    assert r.returncode == 1, r.stderr
    assert "Error: failed to resolve target 'no-such-host.invalid': " in r.stderr


def test_ipv6_loopback(live):
    try:
        c = TracerClient(socket.AF_INET6, "::1")
    except OSError:
        pytest.skip("no IPv6 loopback")
    try:
        probe = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        probe.bind(("::1", 0))
        base = probe.getsockname()[1]
        probe.close()
        srv = live(server_args(base, 1, host="::1"))
        assert c.wait_ready(base, KEY, srv.pid), "".join(srv.err)
        c.send(tracer(3, KEY, 4), base)
        data, from_port = c.recv()
        assert data is not None and from_port == base
        assert TRACER.unpack(data) == (3, KEY, 4, base, base, 0)
        assert srv.stop() == 0
        assert "resolved_ip=::1" in "".join(srv.err)
    finally:
        c.close()


def test_full_post_queue_drops_snapshots_but_keeps_printing(live, tmp_path):
    from conftest import free_tcp_port
    cfg = tmp_path / "collector.json"
    # Nothing listens on the collector's port, so no snapshot ever leaves the queue.
    cfg.write_text(json.dumps({"url": f"http://127.0.0.1:{free_tcp_port()}/collect",
                               "max_queue_size": 1, "timeout_secs": 1,
                               "initial_sleep_ms": 60000, "max_sleep_ms": 60000}))
    base = free_udp_ports(1)
    srv = live(server_args(base, 1, "--config", str(cfg), "--tag", "lab"))
    from conftest import wait_for
    assert wait_for(lambda: "post queue full, dropping snapshot\n" in srv.err, timeout=8), "".join(srv.err)
    printed = len(srv.out)
    assert srv.wait_lines(printed + 1)
    assert srv.stop(timeout=20) == 0
    assert all(body(line, TIME_OF_DAY) == SERVER.interval_body({}, tag="lab") for line in srv.out[:-1]), srv.out
    final_pieces(srv.out[-1], tag="lab")


def test_random_datagrams_never_break_the_counting(live, client):
    import random
    rng = random.Random(20261219)
    base = free_udp_ports(2)
    srv = live(server_args(base, 2, "--output", "json"))
    assert client.wait_ready(base, KEY, srv.pid)
    senders = [TracerClient() for _ in range(3)]
    try:
        for i in range(3000):
            length = rng.choice([0, 1, 31, 32, 33, 40, 600, 65507]) if i % 10 == 0 else rng.randrange(0, 80)
            data = bytearray(rng.getrandbits(8) for _ in range(min(length, 80))) + bytes(max(0, length - 80))
            if length >= 32 and rng.random() < 0.4:
                data[8:16] = KEY.to_bytes(8, "big")
            senders[i % 3].send(bytes(data), base + i % 2)
    finally:
        for s in senders:
            s.close()
    # Still serving after the storm, on both ports.
    assert client.wait_ready(base, KEY, srv.pid) and client.wait_ready(base + 1, KEY, srv.pid)
    assert srv.stop() == 0
    final = records(srv.out)[-1]
    assert schema.server_unaccounted(final) == 0, final
    assert final["invalid_key"] > 0 and final["decode_error"] > 0 and final["packets_sent"] > 0, final
    # Random bytes 24-31 after the right key make a reply, which is never answered.
    assert final["reply_ignored"] > 0, final


def ipv6_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("bind_host", ["0.0.0.0", "::"])
def test_wildcard_server_answers_from_the_address_reached(live, bind_host):
    """A client that reaches a wildcard-bound server through a secondary address (127.0.0.5;
    on "::" as a v4-mapped sender) gets its replies from that address, so a connected client
    socket accepts them."""
    if bind_host == "::" and not ipv6_available():
        pytest.skip("no IPv6")
    base = free_udp_ports(2)
    srv = live(server_args(base, 2, "--output", "json", host=bind_host))
    from conftest import holds_udp_port, wait_for
    assert wait_for(lambda: holds_udp_port(srv.pid, base) and holds_udp_port(srv.pid, base + 1), timeout=8)

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as raw:
        raw.bind(("127.0.0.1", 0))
        raw.settimeout(5.0)
        for port in (base, base + 1):
            raw.sendto(tracer(1, KEY, 2), ("127.0.0.5", port))
            data, addr = raw.recvfrom(256)
            assert addr == ("127.0.0.5", port), f"reply to a request for 127.0.0.5:{port} came from {addr}"
            assert TRACER.unpack(data)[:3] == (1, KEY, 2)

    client = live(["--key", str(KEY), "--base-port", str(base), "--num-sessions", "2", "--rate", "200",
                   "--interval", "1", "--output", "json", "127.0.0.5"])
    assert client.wait_lines(2, timeout=20), "".join(client.err)[-2000:]
    assert client.stop() == 0
    final = records(client.out)[-1]
    assert final["event"] == "final" and final["received"] > 0, final
    assert final["lost"] == 0 and final["received"] <= final["sent"], final
    assert srv.stop() == 0
    server_final = records(srv.out)[-1]
    assert server_final["packets_received"] == server_final["packets_sent"] > 0, server_final
    # An empty socket is an ordinary wait, not a failed receive.
    assert server_final["recv_error"] == 0, server_final
    assert "recv_from error" not in "".join(srv.err)
