"""Server limits and modes end to end: --allow, --max-rate-per-source and --busy-poll, with
loopback addresses (127.0.0.2, 127.0.0.3, ...) standing in for separate hosts."""
import json
import socket
import time

import pytest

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
