"""The network test bed (tests/netlab) against the kernel and the real binary: its routing truth
matches where echovane's flows really went, its faults and its delay hit exactly the flows of
one router, its ICMP sources are the ones it predicts, and nothing of it outlives a test."""
import json
import os
import signal
import socket
import statistics
import subprocess
import sys

import pytest

from harness import BIN, udp_socket_rows, wait_for

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, TESTS)
import netlab  # noqa: E402

UNAVAILABLE = netlab.unavailable_reason()
# The signal method fails a hung test with an exception, so the fixture still removes its
# namespaces; the suite's default (thread) method ends the whole process without any clean-up.
pytestmark = [pytest.mark.skipif(UNAVAILABLE is not None, reason=f"no network test bed: {UNAVAILABLE}"),
              pytest.mark.timeout(60, method="signal")]
HAS_VDE = all(netlab.tool(name) for name in ("vde_switch", "wirefilter"))
needs_vde = pytest.mark.skipif(not HAS_VDE, reason="vde_switch and wirefilter are not installed (Debian vde-switch, vde-wirefilter)")

KEY = 2424
BASE_PORT = 9000


def nothing_left(prefix):
    left = netlab.leftovers(prefix)
    return not any(left.values()), left


@pytest.fixture
def lab():
    """lab(routers, **settings) -> a built netlab.Topology; each is removed at the end, and the
    test fails if anything with its prefix is left."""
    made = []

    def make(routers=2, **settings):
        topo = netlab.Topology(routers, **settings)
        made.append(topo)
        return topo.build()

    yield make
    for topo in made:
        topo.close()
        clean, left = nothing_left(topo.prefix)
        assert clean, f"{topo.prefix} left {left}"


def run_echovane(topo, sessions, rate, duration, extra=(), during=None):
    """An echovane server in the server host and a --per-flow JSON client of `sessions`
    sessions in the client host; `during(server, client)` runs once every flow has crossed its
    router. Returns the client's flow_final records."""
    server = topo.spawn("server", ["--server", "--key", str(KEY), "--base-port", str(BASE_PORT),
                                   "--num-sessions", str(sessions), "--output", "json", netlab.SERVER_ADDR])
    ports = set(range(BASE_PORT, BASE_PORT + sessions))
    # The server host is this test's alone, so any socket on these ports in it is the server's.
    assert wait_for(lambda: ports <= {local for local, _, _ in udp_socket_rows((f"/proc/{server.pid}/net/udp",))},
                    timeout=10), f"server did not bind {sorted(ports)}: {server.stop()}"
    client = topo.spawn("client", [netlab.SERVER_ADDR, "--key", str(KEY), "--base-port", str(BASE_PORT),
                                   "--num-sessions", str(sessions), "--rate", str(rate), "--timeout", "1",
                                   "--duration", str(duration), "--output", "json", "--per-flow", *extra])
    if during is not None:
        crossed = lambda: sum(len(topo.flow_counts(i)[0]) for i in range(topo.router_count)) >= sessions  # noqa: E731
        assert wait_for(crossed, timeout=10), "the client's flows never reached the routers"
        during(server, client)
    rc, out, err = _wait_exit(client, duration + 20)
    assert rc == 0, (rc, err[-2000:])
    assert server.stop()[0] == 0
    flows = [rec for rec in map(json.loads, out.splitlines()) if rec["event"] == "flow_final"]
    assert len(flows) == sessions, out[-2000:]
    return flows


def _wait_exit(proc, timeout):
    """Waits for a process that stops on its own (--duration); a hang fails the test."""
    try:
        proc.popen.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise AssertionError(f"{proc.args} still ran {timeout}s after its --duration")
    return proc.stop()


def by_router(topo, flows):
    """The flows grouped by the router `ip route get` says each crosses."""
    groups = {}
    for f in flows:
        groups.setdefault(topo.route_of(f["local_port"], f["port"]), []).append(f)
    return groups


@pytest.mark.parametrize("routers", [2, 4])
def test_topology_is_confined_and_removed_even_on_failure(routers):
    topo = netlab.Topology(routers)
    with pytest.raises(RuntimeError, match="test failed here"):
        with topo:
            assert set(netlab.leftovers(topo.prefix)["namespaces"]) == {topo.client, topo.server, *topo.routers}
            for host in ("client", "server", *range(routers)):
                for link in json.loads(topo.run(host, ["ip", "-j", "-4", "addr", "show"])):
                    for a in link["addr_info"]:
                        assert a["local"].startswith("127.") or _in_test_range(a["local"]), (host, a)
                routes = topo.run(host, ["ip", "-4", "route", "show"])
                assert "default" not in routes, (host, routes)
            multipath = topo.run("client", ["ip", "route", "show", "198.19.0.0/16"])
            assert multipath.count("nexthop") == routers, multipath
            raise RuntimeError("test failed here")
    clean, left = nothing_left(topo.prefix)
    assert clean, left


def _in_test_range(addr):
    # 198.18.0.0/15: the benchmarking range, the only one these hosts may use.
    first, second = (int(x) for x in addr.split(".")[:2])
    return first == 198 and second in (18, 19)


@pytest.mark.parametrize("sig, by_hand", [(signal.SIGINT, False), (signal.SIGTERM, False),
                                          (signal.SIGHUP, False), (signal.SIGKILL, True)],
                         ids=["SIGINT", "SIGTERM", "SIGHUP", "SIGKILL"])
def test_interrupted_run_leaves_nothing(sig, by_hand, tmp_path):
    """A run stopped by a signal removes its topology (delay processes included) and still dies
    of that signal; one killed outright leaves it for `python3 -m netlab cleanup PREFIX`."""
    prefix = "nt" + os.urandom(3).hex()
    delay = "netlab.Delay(router=0, ms=1)" if HAS_VDE else "None"
    script = ("import sys, time; sys.path.insert(0, sys.argv[1]); import netlab\n"
              f"with netlab.Topology(2, delay={delay}):\n"
              "    print('ready', flush=True)\n"
              "    time.sleep(60)\n")
    child = subprocess.Popen([sys.executable, "-c", script, TESTS], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, text=True, env={**os.environ, "ECHOVANE_NETLAB_PREFIX": prefix})
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        assert netlab.leftovers(prefix)["namespaces"], "the child built nothing"
        os.kill(child.pid, sig)
        assert child.wait(timeout=15) == -sig, child.stderr.read()
        if by_hand:
            assert netlab.leftovers(prefix)["namespaces"], "SIGKILL ran no clean-up, so something must be left"
            done = subprocess.run([sys.executable, "-m", "netlab", "cleanup", prefix], cwd=TESTS,
                                  capture_output=True, text=True, timeout=30)
            assert done.returncode == 0, done.stderr
        clean, left = nothing_left(prefix)
        assert clean, (left, child.stderr.read())
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        netlab.cleanup(prefix)


def test_each_flow_crosses_the_router_ip_route_get_names(lab):
    """32 echovane flows over four routers: each flow's packets, both ways, were counted by
    exactly the router `ip route get ... from CLIENT` names, as many as the client sent and
    received; the processes run in their namespaces under the PIDs the test holds."""
    topo = lab(4)
    checked = []

    def check_pids(*procs):
        for proc in procs:
            assert os.path.realpath(f"/proc/{proc.pid}/exe") == os.path.realpath(BIN), proc.args
            assert os.stat(f"/proc/{proc.pid}/ns/net").st_ino == os.stat(f"/run/netns/{proc.netns}").st_ino
            checked.append(proc.netns)

    flows = run_echovane(topo, sessions=32, rate=10, duration=2, during=check_pids)
    assert checked == [topo.server, topo.client]
    counts = [topo.flow_counts(i) for i in range(4)]
    for f in flows:
        port, route = f["local_port"], topo.route_of(f["local_port"], f["port"])
        crossed = {i: (c[0].get(port, 0), c[1].get(port, 0)) for i, c in enumerate(counts) if port in c[0] or port in c[1]}
        assert crossed == {route: (f["sent"], f["received"])}, (f, route, crossed)
    assert len({topo.route_of(f["local_port"], f["port"]) for f in flows}) > 1, "all 32 flows took one router"


@pytest.mark.parametrize("fault", [netlab.drop(50), netlab.blackhole("to_client")], ids=["drop-50%", "blackhole-back"])
def test_fault_on_one_router_loses_exactly_its_flows(lab, fault):
    """The fault is set while the client runs; the flows through that router lose Tracers and
    every other flow loses none."""
    topo = lab(3)
    flows = run_echovane(topo, sessions=24, rate=20, duration=3, during=lambda *_: topo.set_faults(1, fault))
    groups = by_router(topo, flows)
    assert groups.get(1), f"no flow crossed router 1: {sorted(groups)}"
    for router, group in groups.items():
        for f in group:
            lost = f["sent"] - f["received"]
            if router == 1:
                assert f["lost"] > 0 and lost > 0, (router, f)
            else:
                assert f["lost"] == 0 and lost == 0, (router, f)


@pytest.mark.parametrize("rules, sent_tos, want_tos", [
    ([netlab.dscp(46)], 0x00, 0xB8),
    ([netlab.ce()], 0x00, 0x03),
    ([netlab.dscp(10), netlab.ce()], 0x01, 0x2B),
    ([netlab.dscp(46, direction="to_client")], 0x04, 0x04),
])
def test_marking_rewrites_the_tos_of_one_routers_flows(lab, rules, sent_tos, want_tos):
    """A datagram through the marking router arrives with the rewritten TOS byte, one through
    another router with the TOS it was sent with."""
    topo = lab(2)
    topo.set_faults(0, *rules)
    receiver = netlab.socket_in(topo.server)
    senders = []
    try:
        receiver.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
        receiver.bind((netlab.SERVER_ADDR, BASE_PORT))
        receiver.settimeout(5)
        routes = {}
        for sport in range(40000, 40100):
            routes.setdefault(topo.route_of(sport, BASE_PORT), sport)
            if len(routes) == 2:
                break
        got = {}
        for router, sport in routes.items():
            s = netlab.socket_in(topo.client)
            senders.append(s)
            s.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, sent_tos)
            s.bind((netlab.CLIENT_ADDR, sport))
            s.sendto(b"tos", (netlab.SERVER_ADDR, BASE_PORT))
            _, anc, _, (_, from_port) = receiver.recvmsg(64, 64)
            got[router] = next(data[0] for level, kind, data in anc if kind == socket.IP_TOS)
            assert from_port == sport
        assert got == {0: want_tos, 1: sent_tos}, {r: hex(t) for r, t in got.items()}
    finally:
        receiver.close()
        for s in senders:
            s.close()


# (rules on router 0, client marks, the key each flow through router 0 counts in). The server
# sends the DSCP it saw back and never CE, so each rewrite shows in one direction's key only.
EXTENDED_MARKS = [
    ([netlab.dscp(46, direction="to_server")], ["--dscp", "10"], "tos_changed_forward"),
    ([netlab.dscp(46, direction="to_client")], ["--dscp", "10"], "tos_changed_reverse"),
    ([netlab.ce(direction="to_server")], ["--ecn"], "ecn_ce_forward"),
    ([netlab.ce(direction="to_client")], ["--ecn"], "ecn_ce_reverse"),
]
MARK_KEYS = ("tos_changed_forward", "ecn_ce_forward", "tos_changed_reverse", "ecn_ce_reverse")


@pytest.mark.parametrize("rules, marks, counted", EXTENDED_MARKS, ids=[c[2] for c in EXTENDED_MARKS])
def test_extended_counts_a_routers_remarking_in_its_direction(lab, rules, marks, counted):
    """With --extended a router that rewrites the DSCP or sets CE on one direction is counted
    in that direction's key for exactly the flows through it, and every flow reads one router
    each way from the TTLs."""
    topo = lab(2)
    topo.set_faults(0, *rules)
    flows = run_echovane(topo, sessions=16, rate=20, duration=3, extra=["--extended", *marks])
    groups = by_router(topo, flows)
    assert groups.get(0) and groups.get(1), f"not both routers crossed: {sorted(groups)}"
    for router, group in groups.items():
        for f in group:
            answered = f["received"] - f["duplicated"]
            assert answered > 30 and (f["hops_forward"], f["hops_reverse"]) == (1, 1), f
            got = {k: f[k] for k in MARK_KEYS}
            if router == 1:
                assert got == dict.fromkeys(MARK_KEYS, 0), (router, f)
                continue
            # A server port's first extended requests come back with the TOS byte unknown (it
            # asks for it then): those are not counted where the server's reading decides.
            exact = counted == "ecn_ce_reverse"
            assert answered - (0 if exact else 3) <= got.pop(counted) <= answered, (router, f)
            assert got == dict.fromkeys(got, 0), (router, f)


@needs_vde
@pytest.mark.parametrize("delay", [netlab.Delay(router=0, ms=5), netlab.Delay(router=1, ms=4, jitter_ms=2)],
                         ids=["5ms", "4+2ms"])
def test_delay_link_adds_its_delay_to_the_median_round_trip(lab, delay):
    """Flows through the delayed router take the delay's round-trip share longer, median
    against median (wirefilter adds a few tenths of a millisecond of its own), and all their
    traffic went through the delay link's taps."""
    topo = lab(2, delay=delay)
    before = topo.delay_tap_packets()
    flows = run_echovane(topo, sessions=16, rate=20, duration=2, extra=["--percentiles"])
    groups = by_router(topo, flows)
    assert set(groups) == {0, 1}, f"both routers need flows: {sorted(groups)}"
    median = {r: statistics.median(f["rtt_p50_ns"] for f in g) / 1e6 for r, g in groups.items()}
    added = median[delay.router] - median[1 - delay.router]
    want = delay.added_round_trip_ms()
    # Wirefilter times its queue in whole milliseconds and may hand a frame on up to about half a
    # tick early each way, which a loaded machine shows: hence a full millisecond below.
    assert want - 1.0 <= added <= want + 1.5, (median, added, want)
    # The delay link's bridges hand frames on inside the router: its forward path must still
    # see each packet once, or its counters and faults would count twice.
    to_server, _ = topo.flow_counts(delay.router)
    miscounted = [(f["local_port"], f["sent"], to_server.get(f["local_port"]))
                  for f in groups[delay.router] if to_server.get(f["local_port"]) != f["sent"]]
    assert not miscounted, ("(port, sent, counted by the router)", miscounted)
    after = topo.delay_tap_packets()
    carried = sum(f["sent"] for f in groups[delay.router])
    for tap in after:
        assert min(after[tap][i] - before[tap][i] for i in (0, 1)) >= carried, (carried, before, after)


@pytest.mark.parametrize("settings, answers_from", [
    ({}, "link"),
    ({"router_loopback_src": True}, "loopback"),
    ({"router_loopback_src": True, "icmp_inbound_ifaddr": True}, "link"),
])
def test_time_exceeded_comes_from_the_predicted_address(lab, settings, answers_from):
    """TTL 1 draws the flow's router's Time Exceeded, TTL 2 the server's Port Unreachable, each
    from the address the test bed predicts; the ICMP rate limit is Linux's default."""
    topo = lab(2, **settings)
    covered = set()
    for sport in range(41000, 41100):
        router = topo.route_of(sport, 33434)
        if router in covered:
            continue
        covered.add(router)
        expected = topo.expected_hops(sport, 33434)
        want = netlab.client_link(router)[1] if answers_from == "link" else netlab.router_address(router)
        assert expected == [want, netlab.SERVER_ADDR], (router, expected)
        for ttl, icmp_type in ((1, 11), (2, 3)):
            _, report = topo.probe(ttl, 33434, sport=sport)
            assert report is not None, f"no ICMP report for TTL {ttl} via router {router}"
            assert (report.type, report.offender) == (icmp_type, expected[ttl - 1]), (ttl, router, report)
        if len(covered) == 2:
            break
    assert covered == {0, 1}


@pytest.mark.parametrize("ratelimit_ms, all_answered", [(None, False), (0, True)])
def test_icmp_rate_limit_is_linux_default_unless_set(lab, ratelimit_ms, all_answered):
    """Ten quick TTL-1 probes through one router: Linux's default limit answers a burst of
    about six; a limit of 0 answers all."""
    topo = lab(2, icmp_ratelimit_ms=ratelimit_ms)
    sock = netlab.socket_in(topo.client)
    try:
        sock.setsockopt(socket.IPPROTO_IP, netlab.IP_RECVERR, 1)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 1)
        sock.bind((netlab.CLIENT_ADDR, 0))
        for _ in range(10):
            # Reading SO_ERROR clears the error a report already in left pending, which the
            # next send would otherwise fail with.
            sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            sock.sendto(b"probe", (netlab.SERVER_ADDR, 33434))
        answered = 0
        while netlab.read_icmp_report(sock, timeout=0.5) is not None:
            answered += 1
    finally:
        sock.close()
    assert (answered == 10) == all_answered and answered > 0, answered
