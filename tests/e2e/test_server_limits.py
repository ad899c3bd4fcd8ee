"""Server limits and modes end to end: --allow, --max-rate-per-source and --busy-poll, with
loopback addresses (127.0.0.2, 127.0.0.3, ...) standing in for separate hosts."""
import json
import re
import socket
import time

import pytest

import schema
from conftest import free_udp_ports, holds_udp_port, run, wait_for
from server_util import TRACER, tracer

KEY = 0x5EED


class Host:
    """A UDP socket bound to one loopback address, sending to the server at 127.0.0.1."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))

    def send(self, data, port):
        self.sock.sendto(data, ("127.0.0.1", port))

    def replies(self, quiet=0.3):
        """Every reply that arrives until none has for `quiet` seconds."""
        self.sock.settimeout(quiet)
        out = []
        while True:
            try:
                out.append(self.sock.recvfrom(256)[0])
            except socket.timeout:
                return out

    def close(self):
        self.sock.close()


@pytest.fixture
def hosts():
    made = []

    def make(address):
        h = Host(address)
        made.append(h)
        return h

    yield make
    for h in made:
        h.close()


def start(live, base, *extra):
    srv = live(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "2",
                "--interval", "1", "--output", "json", *extra, "127.0.0.1"])
    assert wait_for(lambda: holds_udp_port(srv.pid, base) and holds_udp_port(srv.pid, base + 1), timeout=8), \
        "".join(srv.err)
    return srv


def ready(host, port):
    """Sends probes from `host` until one is answered (the session is serving)."""
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        host.send(tracer(0, KEY, 1), port)
        if host.replies(quiet=0.2):
            return True
    return False


def test_allow_list_answers_only_its_ranges(live, hosts):
    base = free_udp_ports(2)
    srv = start(live, base, "--allow", "127.0.0.2/32", "--allow", "10.0.0.0/8")
    inside, outside = hosts("127.0.0.2"), hosts("127.0.0.3")
    assert ready(inside, base), "".join(srv.err)
    # From outside, neither valid Tracers nor anything else is answered.
    for i in range(20):
        outside.send(tracer(i + 1, KEY, 9), base + i % 2)
    outside.send(b"short", base)
    inside.send(tracer(99, KEY, 9), base + 1)
    assert [TRACER.unpack(r)[0] for r in inside.replies()] == [99]
    assert outside.replies() == []
    assert srv.stop() == 0
    final = json.loads(srv.out[-1])
    assert final["not_allowed"] == 21, final
    assert final["decode_error"] == 0 and final["invalid_key"] == 0, final
    assert_accounted(final)


def test_rate_limit_per_source(live, hosts):
    base = free_udp_ports(2)
    srv = start(live, base, "--max-rate-per-source", "5")
    probe = hosts("127.0.0.1")
    assert ready(probe, base), "".join(srv.err)
    flooder, other = hosts("127.0.0.4"), hosts("127.0.0.5")
    began = time.monotonic()
    # Invalid datagrams first: they must not spend the burst of five.
    for i in range(10):
        flooder.send(tracer(i, KEY ^ 1, 0), base)
    for i in range(40):
        flooder.send(tracer(i + 1, KEY, 0), base + i % 2)  # one bucket across the ports
    for i in range(5):
        other.send(tracer(i + 1, KEY, 0), base)
    got = flooder.replies()
    elapsed = time.monotonic() - began
    assert 5 <= len(got) <= 5 + 5 * elapsed + 1, (len(got), elapsed)
    assert all(len(r) == 32 and TRACER.unpack(r)[1] == KEY for r in got)
    # Another source has its own bucket.
    assert len(other.replies()) == 5
    assert srv.stop() == 0
    final = json.loads(srv.out[-1])
    # Every valid Tracer of the flooder that got no reply was counted as rate limited.
    assert final["rate_limited"] == 40 - len(got), (final, len(got))
    assert final["invalid_key"] == 10, final
    assert_accounted(final)


def assert_accounted(final):
    assert schema.server_unaccounted(final) == 0, final


BASE_KEYS = set(schema.server().record_keys())


@pytest.mark.parametrize("extra, added", [
    ([], set()),
    (["--busy-poll"], set()),
    (["--allow", "127.0.0.0/8"], {"not_allowed"}),
    (["--max-rate-per-source", "100"], {"rate_limited"}),
    (["--allow", "127.0.0.0/8", "--max-rate-per-source", "100"], {"not_allowed", "rate_limited"}),
], ids=["default", "busy-poll", "allow", "rate", "both"])
def test_new_keys_appear_only_with_their_option(live, extra, added):
    base = free_udp_ports(2)
    srv = start(live, base, *extra)
    assert srv.wait_lines(1)
    assert srv.stop() == 0
    for line in srv.out:
        rec = json.loads(line)
        assert set(rec) == BASE_KEYS | added, line
        assert list(rec) == sorted(rec), line


def test_text_lines_show_the_new_counters(live, hosts):
    base = free_udp_ports(2)
    srv = live(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "2", "--interval", "1",
                "--tag", "lab", "--allow", "127.0.0.2", "--allow", "127.0.0.6", "--max-rate-per-source", "1",
                "127.0.0.1"])
    probe, limited, outside = hosts("127.0.0.6"), hosts("127.0.0.2"), hosts("127.0.0.3")
    assert ready(probe, base), "".join(srv.err)
    assert srv.wait_lines(1)
    assert srv.wait_lines(len(srv.out) + 1)
    seen = len(srv.out)
    # Just after a line, so the burst falls inside one interval.
    for i in range(4):
        outside.send(tracer(i, KEY, 0), base)
    for i in range(3):
        limited.send(tracer(i + 1, KEY, 0), base + 1)
    answered = len(limited.replies(quiet=0.2))
    assert srv.wait_lines(seen + 2)
    assert srv.stop() == 0
    limited = schema.server(allow=True, rate_limit=True)
    lines = [re.sub(r"^\d{2}:\d{2}:\d{2}\.\d{3} ", "", line.rstrip("\n")) for line in srv.out[:-1]]
    assert lines[seen] == limited.interval_body({"packets_received": 7, "packets_sent": answered, "not_allowed": 4,
                                                 "rate_limited": 3 - answered}, tag="lab"), lines
    assert lines[seen + 1] == limited.interval_body({}, tag="lab"), lines
    final = re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} final \[lab\]:(.*)", srv.out[-1].rstrip("\n"))
    assert final, srv.out[-1]
    totals = limited.read_final(final[1])
    assert (totals["not_allowed"], totals["rate_limited"]) == (4, 3 - answered), totals
    assert all(v == 0 for k, v in totals.items()
               if k not in ("packets_received", "packets_sent", "not_allowed", "rate_limited")), totals


def test_busy_poll_reflects_and_stops_on_sigint(live, hosts):
    base = free_udp_ports(2)
    srv = start(live, base, "--busy-poll")
    h = hosts("127.0.0.1")
    assert ready(h, base), "".join(srv.err)
    for i in range(50):
        h.send(tracer(i + 1, KEY, 3), base + i % 2)
    assert sorted(TRACER.unpack(r)[0] for r in h.replies()) == list(range(1, 51))
    assert srv.stop(timeout=5) == 0
    final = json.loads(srv.out[-1])
    assert final["event"] == "final" and final["packets_sent"] >= 51, final
    assert final["packets_received"] == final["packets_sent"], final


@pytest.mark.parametrize("args, status, message", [
    (["--allow", "10.0.0.0/33"], 2, "--allow: invalid CIDR '10.0.0.0/33': prefix length must be 0..=32"),
    (["--allow", "example.net"], 2, "--allow: invalid CIDR 'example.net': not an IPv4 or IPv6 address"),
    (["--allow", ""], 2, "--allow: invalid CIDR '': not an IPv4 or IPv6 address"),
    (["--max-rate-per-source", "0"], 1, "Error: --max-rate-per-source must be greater than zero\n"),
    (["--max-rate-per-source", "1000000001"], 1,
     "Error: --max-rate-per-source too high (1000000001), at most 1000000000\n"),
    (["--max-rate-per-source", "-5"], 2, "--max-rate-per-source"),
])
def test_bad_limits_are_refused(args, status, message):
    r = run(["--server", "--key", "1", "--base-port", "47999", "--num-sessions", "1", *args, "127.0.0.1"])
    assert r.returncode == status, r.stderr
    assert message in r.stderr, r.stderr
