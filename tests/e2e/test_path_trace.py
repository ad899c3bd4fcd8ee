"""--trace-paths on the network test bed: every flow's path is the one its packets take (the
router `ip route get` names, then the server), the degraded flows are exactly those through the
faulty router and the one suspect hop is that router, a route change is a path change of the
flows that moved and of no other, a router that sends no Time Exceeded is "*" and never a
suspect, and --max-hops stops the trace. Unreachable counting stays exact with tracing on."""
import json
import os
import re
import signal
import subprocess
import sys

import pytest

from harness import BIN, child_env, udp_socket_rows, wait_for
from server_util import LiveServer, collect_lines

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, TESTS)
import netlab  # noqa: E402
from netlab.run import in_ns, sh  # noqa: E402
from netlab.topology import SERVER_NET  # noqa: E402

UNAVAILABLE = netlab.unavailable_reason()
pytestmark = pytest.mark.timeout(90, method="signal")
needs_lab = pytest.mark.skipif(UNAVAILABLE is not None, reason=f"no network test bed: {UNAVAILABLE}")

KEY = 2626
BASE_PORT = 9000
SUSPECT = re.compile(r"suspect hop (\S+): on the path of (\d+) of (\d+) degraded flows and (\d+) of (\d+) healthy flows")
CLEARED = re.compile(r"suspect hop (\S+) cleared")


class LiveInNetns(LiveServer):
    """An echovane process in a namespace whose output lines are collected as they arrive."""

    def __init__(self, netns, args, env=None):  # noqa: super().__init__ would start it outside the namespace
        self.args = args
        self.popen = subprocess.Popen(in_ns(netns, [BIN, *args]), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL, text=True,
                                      env=child_env({"NO_COLOR": "1", **(env or {})}))
        self.pid = self.popen.pid
        self.out, self.err = [], []
        self._readers = collect_lines(self.popen, self.out, self.err)
        self.returncode = None

    def messages(self):
        return [json.loads(line)["fields"]["message"] for line in list(self.err) if line.startswith("{")]

    def records(self, event):
        return [r for r in map(json.loads, list(self.out)) if r["event"] == event]


@pytest.fixture
def lab():
    made, procs = [], []

    def make(routers=2, **settings):
        topo = netlab.Topology(routers, **settings)
        made.append(topo)
        return topo.build()

    def spawn(topo, host, args, env=None):
        proc = LiveInNetns(topo.ns(host), args, env)
        procs.append(proc)
        return proc

    make.spawn = spawn
    yield make
    for proc in procs:
        proc.kill()
    for topo in made:
        topo.close()
        left = netlab.leftovers(topo.prefix)
        assert not any(left.values()), f"{topo.prefix} left {left}"


def start(lab, topo, sessions, rate, *extra, env=None):
    server = lab.spawn(topo, "server", ["--server", "--key", str(KEY), "--base-port", str(BASE_PORT),
                                        "--num-sessions", str(sessions), netlab.SERVER_ADDR])
    want = set(range(BASE_PORT, BASE_PORT + sessions))
    assert wait_for(lambda: want <= {p for p, _, _ in udp_socket_rows((f"/proc/{server.pid}/net/udp",))},
                    timeout=10), "".join(server.err)
    client = lab.spawn(topo, "client", [netlab.SERVER_ADDR, "--key", str(KEY), "--base-port", str(BASE_PORT),
                                        "--num-sessions", str(sessions), "--rate", str(rate), "--timeout", "1",
                                        "--output", "json", "--trace-paths", *extra], env)
    return server, client


def latest_flows(client):
    """Each session's latest flow record."""
    return {f["session"]: f for f in client.records("flow")}


def all_traced(client, sessions):
    flows = latest_flows(client)
    return len(flows) == sessions and all(f["path"] for f in flows.values())


def expected_path(topo, flow):
    return topo.expected_hops(flow["local_port"], flow["port"])


@needs_lab
@pytest.mark.parametrize("routers, faulty", [(2, 1), (4, 2)], ids=["2-routers", "4-routers"])
def test_degraded_flows_name_their_router_as_the_one_suspect(lab, routers, faulty):
    topo = lab(routers)
    sessions = 8 * routers
    server, client = start(lab, topo, sessions, 100)
    # Every flow's path is what the routing says: its router's address towards the client, then
    # the server.
    assert wait_for(lambda: all_traced(client, sessions), timeout=8 * routers + 15), client.messages()[-20:]
    for f in latest_flows(client).values():
        assert f["path"] == expected_path(topo, f), f
        assert f["path_changes"] == 0, f
    router_addr = netlab.client_link(faulty)[1]
    through = {f["session"] for f in latest_flows(client).values() if topo.route_of(f["local_port"], f["port"]) == faulty}
    assert through, "no flow crosses the faulty router"

    topo.set_faults(faulty, netlab.drop(5))
    assert wait_for(lambda: client.records("suspect"), timeout=30), client.messages()[-20:]
    suspects = {r["hop"] for r in client.records("suspect")}
    assert suspects == {router_addr}, (suspects, client.messages()[-20:])
    rec = client.records("suspect")[-1]
    assert (rec["degraded_flows"], rec["healthy_flows"]) == (rec["degraded_total"], 0), rec
    assert rec["degraded_total"] + rec["healthy_total"] == sessions, rec
    assert {"tag", "timestamp", "uptime_ms"} - set(rec) == {"tag"}, rec
    warned = [SUSPECT.fullmatch(m) for m in client.messages() if SUSPECT.fullmatch(m)]
    assert warned and {m[1] for m in warned} == {router_addr}, client.messages()[-20:]

    topo.set_faults(faulty)
    assert wait_for(lambda: any(CLEARED.fullmatch(m) for m in client.messages()), timeout=30), client.messages()[-20:]
    assert [CLEARED.fullmatch(m)[1] for m in client.messages() if CLEARED.fullmatch(m)] == [router_addr]
    assert client.stop() == 0 and server.stop() == 0, "".join(client.err)[-2000:]
    # Exactly the flows through the faulty router were flagged degraded, and no other.
    flagged = {f["session"] for f in client.records("flow") if f["degraded"]}
    assert flagged == through, (flagged, through)


TRACED = re.compile(r"path of flow (\d+) \(\d+->\d+\)(?: changed: (\S+) \(was \S+\)| traced again: \S+)")


@needs_lab
def test_a_route_change_is_a_path_change_of_the_flows_that_moved_only(lab):
    # The routers answer every probe here: the pacing predicts each flow's router by its last
    # trace, and a flow that moved would otherwise meet the other router's limit now and then
    # and show "*" there, which matches any address and is no change.
    topo = lab(2, icmp_ratelimit_ms=0)
    sessions = 12
    # After the change every flow crosses router 0, which takes one probe a second: twelve
    # flows are traced again in twelve seconds or more. A short interval would only make the
    # flows traced last compete with those traced first for that second, and the last of them
    # could wait for minutes on a loaded machine.
    server, client = start(lab, topo, sessions, 20, "--trace-interval", "15s",
                           env={"ECHOVANE_LOG": "echovane::client=debug,info"})
    assert wait_for(lambda: all_traced(client, sessions), timeout=30), client.messages()[-20:]
    before = latest_flows(client)
    moved = {s for s, f in before.items() if topo.route_of(f["local_port"], f["port"]) == 1}
    assert moved and len(moved) < sessions, "the flows need both routers"
    # Every flow to the server through router 0 from here on; a trace may end on the new path
    # before the command returns.
    mark = len(client.messages())
    p = topo.prefix
    topo.run("client", ["ip", "route", "replace", SERVER_NET, "src", netlab.CLIENT_ADDR,
                        "via", netlab.client_link(0)[1], "dev", f"{p}c0"])

    def traced_twice():
        # A trace under way at the change may still end on the old path: a flow's second trace
        # after it began after it.
        done = [int(m[1]) for m in map(TRACED.fullmatch, client.messages()[mark:]) if m]
        return all(done.count(s) >= 2 for s in before)

    assert wait_for(traced_twice, timeout=150), client.messages()[-20:]
    assert client.stop() == 0 and server.stop() == 0, "".join(client.err)[-2000:]
    changed = {int(m[1]): m[2] for m in map(TRACED.fullmatch, client.messages()[mark:]) if m and m[2]}
    router0 = netlab.client_link(0)[1]
    assert changed == {s: f"{router0}>{netlab.SERVER_ADDR}" for s in moved}, (changed, moved)
    after = {f["session"]: f for f in client.records("flow_final")}
    assert {s for s, f in after.items() if f["path_changes"]} == moved, after
    assert all(f["path"] == [router0, netlab.SERVER_ADDR] for f in after.values()), after


def silence_time_exceeded(topo, router):
    """Router `router` sends no Time Exceeded any more (it still forwards)."""
    sh(in_ns(topo.ns(router), ["nft", "-f", "-"]), input=(
        "add chain inet netlab silent { type filter hook output priority filter; policy accept; }\n"
        "add rule inet netlab silent icmp type time-exceeded drop\n"))


@needs_lab
def test_a_router_without_time_exceeded_is_a_silent_hop_and_never_a_suspect(lab):
    topo = lab(2)
    silence_time_exceeded(topo, 1)
    # Twelve flows, so that hashing leaves none of them to the silent router once in 4 096 runs
    # (eight: once in 256). Every try of a silent hop takes the TTL's probe second: up to ~35 s.
    sessions = 12
    server, client = start(lab, topo, sessions, 100)
    assert wait_for(lambda: all_traced(client, sessions), timeout=90), client.messages()[-20:]
    flows = latest_flows(client)
    silent = {s for s, f in flows.items() if topo.route_of(f["local_port"], f["port"]) == 1}
    assert silent, "no flow crosses the silent router"
    for s, f in flows.items():
        want = ["*", netlab.SERVER_ADDR] if s in silent else [netlab.client_link(0)[1], netlab.SERVER_ADDR]
        assert f["path"] == want, f
    # Its flows lose, and nothing names a hop: "*" is no address to suspect.
    topo.set_faults(1, netlab.drop(5))
    degraded = lambda: {f["session"] for f in client.records("flow") if f["degraded"]}  # noqa: E731
    assert wait_for(lambda: degraded() == silent, timeout=30), (degraded(), silent)
    ticks = len(client.records("stat"))
    assert wait_for(lambda: len(client.records("stat")) >= ticks + 3, timeout=10)
    assert client.stop() == 0 and server.stop() == 0, "".join(client.err)[-2000:]
    assert not client.records("suspect") and not [m for m in client.messages() if SUSPECT.fullmatch(m)]


@needs_lab
def test_max_hops_ends_a_trace_that_never_reaches_the_server(lab):
    topo = lab(2)
    for router in (0, 1):
        topo.set_faults(router, netlab.blackhole())
    client = lab.spawn(topo, "client", [netlab.SERVER_ADDR, "--key", str(KEY), "--base-port", str(BASE_PORT),
                                        "--num-sessions", "4", "--rate", "10", "--no-probe", "--output", "json",
                                        "--trace-paths", "--max-hops", "2"])
    # Each router still answers TTL 1; TTL 2 dies in the black hole, three tries, then "*".
    assert wait_for(lambda: all_traced(client, 4), timeout=30), client.messages()[-20:]
    assert client.stop() == 0, "".join(client.err)[-2000:]
    for f in latest_flows(client).values():
        router = topo.route_of(f["local_port"], f["port"])
        assert f["path"] == [netlab.client_link(router)[1], "*"], f
        # The hop probes' reports and losses count nowhere.
        assert f["icmp_host_unreachable"] == 0 and f["received"] == 0, f


@needs_lab
@pytest.mark.skipif(not all(netlab.tool(n) for n in ("vde_switch", "wirefilter")),
                    reason="vde_switch and wirefilter are not installed (Debian vde-switch, vde-wirefilter)")
def test_a_delay_on_one_routers_link_flags_its_flows_and_names_it(lab):
    topo = lab(2, delay=netlab.Delay(router=1, ms=1))
    sessions = 12
    server, client = start(lab, topo, sessions, 50)
    assert wait_for(lambda: client.records("suspect"), timeout=45), client.messages()[-20:]
    assert client.stop() == 0 and server.stop() == 0, "".join(client.err)[-2000:]
    flows = latest_flows(client)
    through = {s for s, f in flows.items() if topo.route_of(f["local_port"], f["port"]) == 1}
    assert through and len(through) < sessions, "the flows need both routers"
    hop = expected_path(topo, flows[min(through)])[0]
    assert {r["hop"] for r in client.records("suspect")} == {hop}, client.records("suspect")
    assert {f["session"] for f in client.records("flow") if f["degraded"]} == through
    assert any("degraded: rtt" in m for m in client.messages()), client.messages()[-20:]
