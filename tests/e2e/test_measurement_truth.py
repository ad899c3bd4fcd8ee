"""Measurement truth: a client measures through the fault-injecting middlebox, and its final
counters must equal, to the packet, what the middlebox did (drops, lost replies, duplicates,
reordering, delays, forged sequences, garbage); its round-trip figures must rise by an injected
delay.

Draining: the client does not count Tracers still unanswered at shutdown as lost (only a reused
slot decides a loss). So faults are confined to the first FAULT_UNTIL sequences, the client runs
until every faulted sequence's slot has been reused, then the middlebox stops forwarding
(quiesce) and everything in flight comes back before the client gets SIGINT. Tracers sent after
the quiesce get no reply, but they are fewer than a window, so none of them is counted lost,
and none of them was faulted."""
import json
import math
import os
import time

import pytest

import schema
from conftest import free_udp_ports, spawn  # noqa: F401  (spawn is a fixture)
from server_util import wait_reflecting
from truth_util import (MIDDLEBOX, Middlebox, effective_capacity, expected_counters, path_drops,
                        wait_path_idle)

pytestmark = pytest.mark.skipif(not os.path.exists(MIDDLEBOX), reason=f"{MIDDLEBOX} not built (bench off)")

KEY = 31337
SESSIONS = 4
RATE = 200
TIMEOUT = 1
CAPACITY = effective_capacity(TIMEOUT, RATE)  # 256
FAULT_UNTIL = 400
DRAIN_S = 0.3


def start_path(spawn, tmp_path, seed, **faults):
    server_base = free_udp_ports(SESSIONS)
    server = spawn(["--server", "--key", str(KEY), "--base-port", str(server_base),
                    "--num-sessions", str(SESSIONS), "--output", "json", "127.0.0.1"])
    assert wait_reflecting(server.pid, range(server_base, server_base + SESSIONS), KEY), "server not serving"
    mb_base = free_udp_ports(SESSIONS)
    mb = Middlebox(mb_base, server_base, SESSIONS, seed, tmp_path / f"mb-{seed}.json", **faults)
    ports = set(range(server_base, server_base + SESSIONS)) | set(range(mb_base, mb_base + SESSIONS))
    return server, mb, mb_base, ports


# Round trips timed by the session clock (the default) and by the kernel's stamps.
STAMPS = pytest.mark.parametrize("stamps", [[], ["--timestamps", "kernel"]], ids=["default", "kernel"])


def client_args(mb_base, stamps=()):
    return ["127.0.0.1", "--key", str(KEY), "--no-probe", "--base-port", str(mb_base),
            "--num-sessions", str(SESSIONS), "--rate", str(RATE), "--timeout", str(TIMEOUT),
            "--output", "json", "--interval", "1", *stamps]


def final_of(stdout):
    final = json.loads(stdout.strip().splitlines()[-1])
    assert final["event"] == "final", stdout[-500:]
    return final


@STAMPS
@pytest.mark.parametrize("seed", [1, 2])
def test_client_counts_exactly_what_the_middlebox_did(spawn, tmp_path, seed, stamps):
    faults = dict(drop=0.04, drop_reply=0.03, dup=0.04, reorder=0.04, delay=0.03, delay_us=20000,
                  forge_high=0.01, forge_low=0.01, forge_low_gap=CAPACITY + 16, forge_zero=0.01,
                  replay=0.02, garbage=2, fault_until=FAULT_UNTIL, notify_at=FAULT_UNTIL + CAPACITY)
    server, mb, mb_base, ports = start_path(spawn, tmp_path, seed, **faults)
    try:
        client = spawn(client_args(mb_base, stamps))
        # Every faulted sequence must have had its slot reused before the stop. The middlebox
        # says when; a loaded machine can start the client seconds late, so no clock guess.
        assert mb.wait_reached(timeout=60), "the client did not reach the last deciding sequence"
        mb.quiesce()
        assert wait_path_idle(ports, range(mb_base, mb_base + SESSIONS), DRAIN_S), "replies still queued on the path 20 s after the quiesce"
        drops = path_drops(ports)
        rc, out, err = client.stop()
    finally:
        log = mb.stop()
        server.stop()
    assert rc == 0, err[-1000:]
    final = final_of(out)
    expected = expected_counters(log, CAPACITY)
    actions = {k: sum(len(s["actions"].get(k, [])) for s in log["sessions"])
               for k in ("drop", "drop_reply", "dup", "reorder", "delay")}
    counts = {k: sum(s["counts"].get(k, 0) for s in log["sessions"])
              for k in ("forge_high", "forge_low", "forge_zero", "replay", "garbage")}
    context = f"final={final}\nexpected={expected}\nactions={actions}\ncounts={counts}"
    print(f"seed {seed}: {context}")
    assert drops == 0, f"the kernel dropped {drops} datagrams on the path; {context}"
    assert len(log["sessions"]) == SESSIONS, log["sessions"]
    assert log["pending_at_exit"] == 0 and log["upstream_errors"] == 0, context
    for s in log["sessions"]:
        # Every sequence the client sent reached the middlebox, each once.
        assert s["seen"] == s["max_seq"], s
        assert s["max_seq"] >= FAULT_UNTIL + CAPACITY, f"too few Tracers to decide every fault: {s['max_seq']}"
        assert 0 < s["held"] < CAPACITY, f"held {s['held']} after the quiesce"
    # Every kind of fault really happened in this run, so each counter was put to the test.
    assert all(actions.values()) and all(counts.values()), context
    assert expected["lost"] == actions["drop"] + actions["drop_reply"], context
    for k, v in expected.items():
        assert final[k] == v, f"{k}: client {final[k]}, middlebox {v}\n{context}"
    # The middlebox provokes nothing else: every other counter stays 0.
    for k in schema.client().all_counters:
        if k not in expected:
            assert final.get(k, 0) == 0, f"{k}: {context}"


def run_rtt(spawn, tmp_path, delay_us, stamps):
    server, mb, mb_base, ports = start_path(spawn, tmp_path, 7, delay_all_us=delay_us)
    try:
        client = spawn(client_args(mb_base, stamps))
        time.sleep(2.0)
        rc, out, err = client.stop()
    finally:
        mb.stop()
        server.stop()
    assert rc == 0, err[-1000:]
    final = final_of(out)
    # Whatever was sent in the last stretch before the stop may still be on its way back: the
    # delay itself, plus what a loaded machine holds in its queues (allow 100 ms of sending).
    in_flight = 2 * SESSIONS + math.ceil(final["sent"] / 2.0 * (delay_us / 1e6 + 0.1))
    assert final["received"] >= final["sent"] - in_flight and final["lost"] == 0, final
    return final


@STAMPS
@pytest.mark.parametrize("delay_us", [1000, 5000])
def test_round_trip_rises_by_the_injected_delay(spawn, tmp_path, delay_us, stamps):
    # The rest of the path (client, middlebox, server threads) costs tens of microseconds on an
    # idle machine but can cost far more while other jobs load it, so each attempt measures its
    # own baseline right before the delayed run. The minimum is what scheduling noise leaves
    # alone (some Tracer always gets through promptly), so it must rise by the delay to within
    # 10 %. Every round trip carries the whole delay, so the delayed average must be at least
    # the delay; a load spike stretches an average by any amount, in the baseline run as well,
    # so it gets no tighter bound here (the averaging itself is unit-tested). A systematic error
    # fails every attempt. Kernel stamps take the client's wake-ups out of the samples but not
    # the middlebox's or the server's, so the same bound holds for them (the benchmark reports
    # how close their rise comes).
    delay_ns = delay_us * 1000
    slack_ns = max(delay_ns // 10, 50_000)  # 10 % of the delay, at least 50 µs
    seen = []
    for _ in range(3):
        base = run_rtt(spawn, tmp_path, 0, stamps)
        delayed = run_rtt(spawn, tmp_path, delay_us, stamps)
        rises = {k: delayed[k] - base[k] for k in ("rtt_min_ns", "rtt_avg_ns")}
        seen.append((base["rtt_min_ns"], base["rtt_avg_ns"], rises))
        print(f"delay {delay_us} µs: baseline min/avg {base['rtt_min_ns']}/{base['rtt_avg_ns']} ns, rise {rises}")
        if (abs(rises["rtt_min_ns"] - delay_ns) <= slack_ns
                and delayed["rtt_avg_ns"] >= delay_ns):
            return
    pytest.fail(f"round-trip rise off the injected {delay_us} µs (minimum within {slack_ns} ns, "
                f"average at least the delay): {seen}")
