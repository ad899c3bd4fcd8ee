"""--source: the client's probe and session sockets send from the address it names, and an
address that is not this host's stops the client before anything is sent. A TARGET written
HOST:PORT names the base port, as --base-port does."""
import json

import pytest

from conftest import free_udp_ports, holds_udp_port, run, wait_for
from fake_reflector import FakeReflector, encode

KEY = 0x50C3


def answering(fake):
    fake.probe_replies = [lambda req: encode(0, KEY, req["payload"], fake.first_port, fake.last_port)]
    return fake


def client(*args):
    return run(["--key", str(KEY), "--num-sessions", "2", "--rate", "50", "--duration", "1", "--output", "json",
                *args], timeout=30)


def test_the_probe_and_every_session_send_from_the_source():
    with answering(FakeReflector(KEY, ports=2)) as fake:
        c = client("--source", "127.0.0.2", "--base-port", str(fake.base), "127.0.0.1")
        received = list(fake.received)
    assert c.returncode == 0, c.stderr
    probes = [r for r in received if r[3]["sequence"] == 0]
    sessions = {r[2] for r in received if r[3]["sequence"] != 0}
    assert probes and len(sessions) == 2, received[:4]
    assert {src[0] for _, _, src, _ in received} == {"127.0.0.2"}
    assert json.loads(c.stdout.splitlines()[-1])["received"] > 0, c.stdout


def test_a_server_that_answers_only_the_source_is_measured(live):
    # The server's allow-list sees the sender's address: 127.0.0.2 is answered; the default
    # source, 127.0.0.1, would not be.
    base = free_udp_ports(1)
    srv = live(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "1",
                "--allow", "127.0.0.2/32", "127.0.0.1"])
    assert wait_for(lambda: holds_udp_port(srv.pid, base), timeout=8), "".join(srv.err)
    c = client("--source", "127.0.0.2", "--probe-timeout", "5", f"127.0.0.1:{base}")
    assert c.returncode == 0, c.stderr
    final = json.loads(c.stdout.splitlines()[-1])
    assert final["received"] > 0 and final["received"] == final["sent"] - final["lost"], final


@pytest.mark.parametrize("probe", [[], ["--no-probe"]])
def test_a_target_with_a_port_is_measured_at_that_port(probe):
    with answering(FakeReflector(KEY, ports=2)) as fake:
        c = client(*probe, f"127.0.0.1:{fake.base}")
        received = list(fake.received)
    assert c.returncode == 0, c.stderr
    probes = [port for _, port, _, tr in received if tr["sequence"] == 0]
    # The probe asks the port the target names; the sessions use the range it answers (or,
    # without a probe, the range from that port).
    if probe:
        assert probes == []
    else:
        assert probes and set(probes) == {fake.base}, probes
    assert {port for _, port, _, tr in received if tr["sequence"] != 0} == set(fake.ports)


@pytest.mark.parametrize("source", ["198.18.0.1", "2001:db8::1"])
@pytest.mark.parametrize("probe", [[], ["--no-probe"]])
def test_a_source_that_is_not_this_hosts_is_refused_before_anything_is_sent(source, probe):
    with answering(FakeReflector(KEY, ports=2)) as fake:
        c = client(*probe, "--source", source, "--base-port", str(fake.base), "localhost")
        received = list(fake.received)
    assert c.returncode == 1, c.stderr
    assert c.stdout == ""
    assert c.stderr.endswith(f"Error: --source {source}: Cannot assign requested address (os error 99)\n"), c.stderr
    assert received == []
