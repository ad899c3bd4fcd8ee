"""-4 and -6: the client takes only the target's addresses of that family, for the probe and for
the sessions, where by default it takes the resolver's first address. A name with addresses of
both families reaches a server bound to 127.0.0.1 with -4 and one bound to ::1 with -6."""
import json
import socket

import pytest

import schema

from conftest import free_udp_ports, holds_udp_port, run, wait_for
from test_run_control import free_on_both_families

KEY = 4646
# Names that hosts files commonly give both loopback addresses.
CANDIDATES = ("localhost", "ip6-localhost", "localhost6", "ip6-loopback")


def name_with_both_families():
    for name in CANDIDATES:
        try:
            addrs = {info[4][0] for info in socket.getaddrinfo(name, 0, type=socket.SOCK_DGRAM)}
        except OSError:
            continue
        if "127.0.0.1" in addrs and "::1" in addrs:
            return name
    return None


def start_server(live, base, bind):
    srv = live(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "1", "--output", "json",
                bind])
    assert wait_for(lambda: holds_udp_port(srv.pid, base), timeout=8), "".join(srv.err)
    return srv


@pytest.mark.parametrize("flag,reached,idle", [("-4", "127.0.0.1", "::1"), ("-6", "::1", "127.0.0.1")])
def test_the_flag_chooses_the_family_of_a_name_that_has_both(live, flag, reached, idle):
    name = name_with_both_families()
    if name is None:
        pytest.skip(f"none of {CANDIDATES} resolves to both 127.0.0.1 and ::1 here")
    base = free_on_both_families(1)
    servers = {bind: start_server(live, base, bind) for bind in ("127.0.0.1", "::1")}
    client = live([flag, "--key", str(KEY), "--base-port", str(base), "--num-sessions", "1", "--rate", "50",
                   "--output", "json", name])
    assert client.wait_lines(1, timeout=15), "".join(client.err)
    assert client.stop() == 0, "".join(client.err)
    finals = {}
    for bind, srv in servers.items():
        assert srv.stop() == 0, "".join(srv.err)
        finals[bind] = json.loads(srv.out[-1])
    resolved = [json.loads(l)["fields"] for l in client.err if "Resolved target address" in l]
    assert [f["resolved_ip"] for f in resolved] == [reached], client.err
    final = json.loads(client.out[-1])
    assert final["received"] > 0, final
    # The probe and every Tracer went to the server of the chosen family, none to the other.
    got = {bind: f[schema.SERVER_RECEIVED] for bind, f in finals.items()}
    assert got[reached] > 0 and got[idle] == 0, finals


@pytest.mark.parametrize("args,status,error", [
    (["-6", "127.0.0.1"], 1, "Error: target '127.0.0.1' resolved to no IPv6 addresses\n"),
    (["-4", "::1"], 1, "Error: target '::1' resolved to no IPv4 addresses\n"),
])
def test_a_target_without_an_address_of_the_family_is_refused(args, status, error):
    base = free_udp_ports(1)
    r = run(["--key", str(KEY), "--base-port", str(base), "--num-sessions", "1", *args])
    assert r.returncode == status, r.stderr
    assert r.stdout == ""
    assert r.stderr.endswith(error), r.stderr


def test_the_two_flags_exclude_each_other():
    r = run(["--key", "1", "-4", "-6", "127.0.0.1"])
    assert r.returncode == 2, r.stderr
    assert "-4 and -6 exclude each other" in r.stderr, r.stderr


def test_flow_records_name_both_ends_of_an_ipv6_flow(live):
    base = free_on_both_families(1)
    srv = start_server(live, base, "::1")
    client = live(["--key", str(KEY), "--base-port", str(base), "--num-sessions", "1", "--rate", "50", "--per-flow",
                   "--output", "json", "::1"])
    assert client.wait_lines(2, timeout=15), "".join(client.err)
    assert client.stop() == 0 and srv.stop() == 0, "".join(client.err)
    (final,) = [r for r in map(json.loads, client.out) if r["event"] == "flow_final"]
    assert (final["local_addr"], final["remote_addr"]) == (f"[::1]:{final['local_port']}", f"[::1]:{base}"), final
