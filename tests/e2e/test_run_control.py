"""How a run starts and ends, end to end: a probe that says what is wrong and can give up, the
probe over IPv6, the stop signals, and fixed-length runs."""
import json
import re
import signal
import socket
import time

import pytest

from conftest import free_udp_ports, holds_udp_port, wait_for
from fake_collector import FakeCollector, write_config
from fake_reflector import FakeReflector
from outage_util import SilentListener
from server_util import LiveServer

KEY = 0x5EED17
HINT = ("WARN echovane::client: no probe reply from {} after 5 requests; check that a server runs there "
        "with the same --key and --base-port, and that UDP is not filtered")


def free_on_both_families(count):
    """First of `count` consecutive UDP ports free on 127.0.0.1 and on ::, for a server bound
    to either family."""
    for _ in range(50):
        base = free_udp_ports(count)
        held = []
        try:
            for p in range(base, base + count):
                s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
                held.append(s)
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind(("::", p))
            return base
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise RuntimeError(f"no block of {count} UDP ports free on both families")


def start_server(live, base, n, bind, key=KEY, *extra, interval="1"):
    srv = live(["--server", "--key", str(key), "--base-port", str(base), "--num-sessions", str(n),
                "--interval", interval, *extra, bind])
    assert wait_for(lambda: all(holds_udp_port(srv.pid, p) for p in range(base, base + n)), timeout=8), \
        "".join(srv.err)
    return srv


def client_args(base, target, *extra, sessions=2, rate=100, interval="1"):
    return ["--key", str(KEY), "--base-port", str(base), "--num-sessions", str(sessions), "--rate", str(rate),
            "--interval", interval, *extra, target]


def stop_ok(proc, **kw):
    rc = proc.stop(**kw)
    assert rc == 0, f"exit {rc}; stderr: {''.join(proc.err)[-3000:]}"


def records(lines):
    return [json.loads(l) for l in lines]


# --- the probe ----------------------------------------------------------------------------

def test_probe_against_a_server_with_another_key_hints_once_then_gives_up(live):
    base = free_udp_ports(1)
    srv = start_server(live, base, 1, "127.0.0.1", KEY + 1)
    started = time.monotonic()
    c = live(client_args(base, "127.0.0.1", "--probe-timeout", "7"))
    assert c.wait_exit(timeout=30) == 1, "".join(c.err)
    took = time.monotonic() - started
    stop_ok(srv)
    err = "".join(c.err)
    assert err.count(HINT.format(f"127.0.0.1:{base}")) == 1, err
    assert c.err[-1] == f"Error: no valid probe reply from 127.0.0.1:{base} within 7 s\n", err
    # The hint comes after the fifth request has gone unanswered, before the sixth is sent.
    before_hint = err[:err.index("no probe reply from")]
    assert before_hint.count("Probe sent 32 bytes") == 5, err
    assert 6 <= err.count("Probe sent 32 bytes") <= 8, err
    assert took >= 7, took
    assert c.out == []
    assert "Starting session" not in err


@pytest.mark.parametrize("bind,target,addr", [
    ("::", "::1", "[::1]:{}"),
    ("::", "127.0.0.1", "127.0.0.1:{}"),
    ("::1", "::1", "[::1]:{}"),
    ("0.0.0.0", "127.0.0.1", "127.0.0.1:{}"),
])
def test_probe_reaches_the_server_over_the_targets_family(live, bind, target, addr):
    base = free_on_both_families(2)
    srv = start_server(live, base, 2, bind)
    c = live(client_args(base, target, "--output", "json", "--probe-timeout", "10"))
    assert c.wait_lines(2, timeout=15), "".join(c.err)
    stop_ok(c)
    stop_ok(srv)
    err = "".join(c.err)
    assert f"Probe response ports {base} to {base + 1}" in err, err
    assert f'"target_addr":"{addr.format(base)}"' in err, err
    final = records(c.out)[-1]
    assert final["event"] == "final" and final["sent"] > 0 and final["lost"] == 0, final
    assert "no probe reply" not in err


def test_ipv6_probe_of_a_server_bound_to_ipv4_only_names_the_address_it_probes(live):
    base = free_on_both_families(1)
    srv = start_server(live, base, 1, "0.0.0.0")
    c = live(client_args(base, "::1", "--probe-timeout", "6"))
    assert c.wait_exit(timeout=30) == 1, "".join(c.err)
    stop_ok(srv)
    err = "".join(c.err)
    assert err.count(HINT.format(f"[::1]:{base}")) == 1, err
    assert f"target_addr=[::1]:{base}" in err
    assert c.err[-1] == f"Error: no valid probe reply from [::1]:{base} within 6 s\n", err


# No server: every request draws an ICMP port unreachable, read back as a receive error, and
# the client would probe for ever but for a limit. The earlier limit ends it: --duration with
# an ERROR log line (nothing was measured, so no final record), --probe-timeout with its
# "Error: " line.
@pytest.mark.parametrize("limits,logged,last", [
    (["--duration", "2"], True, "no valid probe reply from 127.0.0.1:{} within --duration 2"),
    (["--duration", "2", "--probe-timeout", "5"], True, "no valid probe reply from 127.0.0.1:{} within --duration 2"),
    (["--duration", "5", "--probe-timeout", "2"], False, "Error: no valid probe reply from 127.0.0.1:{} within 2 s"),
])
def test_duration_or_probe_timeout_ends_a_probe_that_gets_no_reply(live, limits, logged, last):
    base = free_udp_ports(1)
    started = time.monotonic()
    c = live(client_args(base, "127.0.0.1", *limits))
    assert c.wait_exit(timeout=30) == 1, "".join(c.err)
    took = time.monotonic() - started
    err = "".join(c.err)
    expected = last.format(base)
    if logged:
        assert re.fullmatch(r"\S+ +ERROR echovane::client: " + re.escape(expected) + "\n", c.err[-1]), err
    else:
        assert c.err[-1] == expected + "\n", err
    assert "Probe receive error" in err and "Probe sent 32 bytes" in err, err
    # The line names the limit that fired; a timer never fires early, so this holds under any load.
    assert took >= 2, took
    assert c.out == [], c.out
    assert "Starting session" not in err


def test_duration_counts_from_the_start_of_statistics_after_a_late_probe_reply(live):
    # The first request goes unanswered, the second (a second later) is answered: the two
    # seconds of --duration are then all measured.
    with FakeReflector(KEY, probe_replies=[lambda req: None, lambda req: fake.reflect(req)]) as fake:
        c = live(client_args(fake.base, "127.0.0.1", "--output", "json", "--duration", "2", sessions=1))
        assert c.wait_exit(timeout=30) == 0, "".join(c.err)
    assert fake.probes == 2, fake.probes
    recs = records(c.out)
    assert [r["event"] for r in recs] == ["stat", "stat", "final"], recs
    assert recs[-1]["received"] > 0, recs[-1]


# --- the stop signals ---------------------------------------------------------------------

def after_the_signal(err):
    """The JSON log lines from the shutdown message on, without their time stamps."""
    lines = [json.loads(l) for l in err]
    for line in lines:
        del line["timestamp"]
    start = next(i for i, l in enumerate(lines) if "Shutdown signal received" in l["fields"]["message"])
    return lines[start:]


def start_mode(live, mode, *extra, interval="1"):
    """A server, or a client against a server of its own; returns (process, its server or None)."""
    base = free_udp_ports(2)
    if mode == "server":
        return start_server(live, base, 2, "127.0.0.1", KEY, "--output", "json", *extra, interval=interval), None
    srv = start_server(live, base, 2, "127.0.0.1")
    return live(client_args(base, "127.0.0.1", "--output", "json", *extra, interval=interval)), srv


@pytest.mark.parametrize("mode", ["server", "client"])
def test_sigterm_and_sighup_end_a_run_as_sigint_does(live, mode):
    shutdown = {}
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        proc, srv = start_mode(live, mode)
        assert proc.wait_lines(1, timeout=10), "".join(proc.err)
        rc = proc.stop(sig=sig)
        assert rc == 0, f"{sig!r}: exit {rc}; stderr: {''.join(proc.err)[-3000:]}"
        if srv:
            stop_ok(srv)
        recs = records(proc.out)
        assert recs[-1]["event"] == "final" and all(r["event"] == "stat" for r in recs[:-1]), (sig, proc.out)
        shutdown[sig] = after_the_signal(proc.err)
    stopping = "stopping server" if mode == "server" else "stopping sessions"
    assert shutdown[signal.SIGINT][0] == {"level": "INFO", "target": f"echovane::{mode}",
                                          "fields": {"message": f"Shutdown signal received, {stopping}"}}
    assert shutdown[signal.SIGTERM] == shutdown[signal.SIGINT] == shutdown[signal.SIGHUP], shutdown


@pytest.mark.parametrize("mode", ["server", "client"])
@pytest.mark.parametrize("second", [signal.SIGINT, signal.SIGTERM])
def test_a_second_signal_during_the_shutdown_ends_the_process_at_once(live, tmp_path, mode, second):
    # A collector that never answers keeps the shutdown waiting for the publisher for seconds.
    with SilentListener() as collector:
        cfg = write_config(tmp_path, collector.url, timeout_secs=30)
        proc, srv = start_mode(live, mode, "--config", cfg, "--tag", "t")
        assert proc.wait_lines(1, timeout=10), "".join(proc.err)
        assert wait_for(lambda: collector.connections() >= 1, timeout=10)
        lines = len(proc.out)
        proc.popen.send_signal(signal.SIGTERM)
        first = time.monotonic()
        # The final line is printed before the wait for the publisher.
        assert wait_for(lambda: any('"event":"final"' in l for l in proc.out[lines:]), timeout=10), proc.err
        # The same signal within 200 ms of the first counts as the first delivered twice.
        time.sleep(max(0.0, first + 0.3 - time.monotonic()))
        rc = proc.stop(sig=second, timeout=10)
        if srv:
            stop_ok(srv)
    assert rc == 128 + second, f"exit {rc}; stderr: {''.join(proc.err)[-3000:]}"
    assert records(proc.out)[-1]["event"] == "final"


@pytest.mark.parametrize("mode", ["server", "client"])
def test_the_same_signal_twice_at_once_is_one_request(live, tmp_path, mode):
    # `timeout` sends its signal to the child and then to the child's process group, so the
    # child gets it twice within microseconds; that must still be an orderly stop.
    with SilentListener() as collector:
        cfg = write_config(tmp_path, collector.url, timeout_secs=30)
        proc, srv = start_mode(live, mode, "--config", cfg, "--tag", "t")
        assert proc.wait_lines(1, timeout=10), "".join(proc.err)
        proc.popen.send_signal(signal.SIGTERM)
        first = time.monotonic()
        # Only once the first is being acted on can the repeat not merge with it.
        assert wait_for(lambda: any("Shutdown signal received" in l for l in proc.err), timeout=10), proc.err
        proc.popen.send_signal(signal.SIGTERM)
        if time.monotonic() - first > 0.15:
            proc.kill()
            if srv:
                stop_ok(srv)
            pytest.skip("too loaded to send the repeat within the window")
        rc = proc.wait_exit(timeout=15)
        if srv:
            stop_ok(srv)
    assert rc == 0, f"exit {rc}; stderr: {''.join(proc.err)[-3000:]}"
    assert records(proc.out)[-1]["event"] == "final"


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
@pytest.mark.parametrize("phase", ["probing", "measuring"])
def test_a_stop_signal_ignored_at_start_still_stops_the_client(live, sig, phase):
    # A script's background job starts with SIGINT ignored, and `kill -INT` must still stop
    # it, as it does SIGTERM. While probing a stop signal ends the process at once, by the
    # signal; once measuring, it gives the final record and status 0.
    base = free_udp_ports(2)
    srv = start_server(live, base, 2, "127.0.0.1") if phase == "measuring" else None
    c = LiveServer(client_args(base, "127.0.0.1", "--output", "json"), ignored=(sig,))
    try:
        if srv:
            assert c.wait_lines(1, timeout=10), "".join(c.err)
        else:
            assert wait_for(lambda: sum("Probe sent 32 bytes" in l for l in c.err) >= 2, timeout=10), "".join(c.err)
        rc = c.stop(sig=sig, timeout=5)
    finally:
        c.kill()
    if srv:
        stop_ok(srv)
        assert rc == 0, f"exit {rc}; stderr: {''.join(c.err)[-3000:]}"
        assert records(c.out)[-1]["event"] == "final", c.out
    else:
        assert rc == -sig, f"exit {rc}; stderr: {''.join(c.err)[-3000:]}"
        assert c.out == [], c.out


# --- fixed-length runs --------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["server", "client"])
@pytest.mark.parametrize("interval,duration,stats", [("1", "3", 3), ("2", "5", 2)])
def test_duration_prints_its_intervals_then_stops_as_an_interrupt_does(live, tmp_path, mode, interval, duration,
                                                                        stats):
    with FakeCollector() as collector:
        cfg = write_config(tmp_path, collector.url)
        proc, srv = start_mode(live, mode, "--duration", duration, "--config", cfg, "--tag", "t",
                               interval=interval)
        assert proc.wait_exit(timeout=30) == 0, "".join(proc.err)
        if srv:
            stop_ok(srv)
        # The final record reaches the collector before the process ends.
        posted = [json.loads(r.body) for r in collector.requests]
    recs = records(proc.out)
    assert [r["event"] for r in recs] == ["stat"] * stats + ["final"], recs
    assert recs[-1]["uptime_ms"] >= int(duration) * 1000, recs[-1]
    assert [p["event"] for p in posted] == ["stat"] * stats + ["final"], posted
    stopping = "stopping server" if mode == "server" else "stopping sessions"
    logged = [json.loads(l) for l in proc.err]
    reached = [l for l in logged if l["fields"]["message"].startswith("Duration reached")]
    assert [(l["level"], l["target"], l["fields"]["message"]) for l in reached] == [
        ("INFO", f"echovane::{mode}", f"Duration reached, {stopping}")], reached
    assert not any("Shutdown signal received" in l["fields"]["message"] for l in logged)
