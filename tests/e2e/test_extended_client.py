"""The client's --extended figures end to end: loss by direction against the middlebox in front
of a real server (dropping requests only, replies only, or both), the flow-restart rule against
a fake reflector whose counts start again or jump, turnaround and the network's share against a
fake that holds every request 2 ms, the marks of --dscp and --ecn as the server saw them and as
the replies arrived, the hop counts both ways, the one-way delays (--one-way) behind a middlebox
that delays only requests, padded requests (--size), and the fall-back to plain Tracers against
a plain reflector, with and without the probe."""
import ctypes
import json
import os
import re
import subprocess

import pytest

import schema
from conftest import BIN, child_env, free_tcp_port, free_udp_ports, wait_for
from prometheus_util import labelled_samples, scrape
from fake_reflector import FakeReflector, Reply
from truth_util import MIDDLEBOX, Middlebox, effective_capacity, path_drops

KEY = 0xE7C1
PLAIN, EXTENDED = schema.client(), schema.client(extended=True)
NEW_KEYS = sorted(set(EXTENDED.keys) - set(PLAIN.keys))
WARN = re.compile(r'"level":"WARN","fields":\{"message":"server (\S+) answers plain Tracers only; --extended figures are left out"')
# Any figure at or above this is a count or a time that wrapped below zero.
WRAPPED = 1 << 62


def client_args(port, *extra, sessions=1, rate=100):
    return ["127.0.0.1", "--key", str(KEY), "--base-port", str(port), "--num-sessions", str(sessions),
            "--rate", str(rate), "--interval", "1", "--timeout", "1", "--output", "json", *extra]


def records(proc):
    return [json.loads(line) for line in proc.out]


def stopped_records(proc):
    rc = proc.stop()
    assert rc == 0, f"exit {rc}: {''.join(proc.err)[-3000:]}"
    recs = records(proc)
    assert [r["event"] for r in recs].count("final") == 1, proc.out[-3:]
    return recs


def final_of(recs):
    return next(r for r in recs if r["event"] == "final")


def assert_split_within_lost(recs):
    """Every record: no figure wrapped, and the split never exceeds lost."""
    for r in recs:
        assert all(v < WRAPPED for v in r.values() if isinstance(v, int)), r
        assert r["lost_forward"] + r["lost_reverse"] <= r["lost"], r


# --- loss by direction, against the middlebox and a real server --------------------------

SESSIONS = 2
RATE = 200
FAULTS_UNTIL = 400  # each session's sequences with faults; after them a clean stretch
# Sent by every session before the stop: a full window past the last fault, so that every
# dropped Tracer's slot has been reused (counted lost) and a reply has followed it.
NOTIFY_AT = FAULTS_UNTIL + effective_capacity(1, RATE) + 100


@pytest.mark.skipif(not os.path.exists(MIDDLEBOX), reason=f"{MIDDLEBOX} not built (bench off)")
@pytest.mark.parametrize("drop, drop_reply", [(0.05, 0.0), (0.0, 0.05), (0.04, 0.04)],
                         ids=["requests", "replies", "both"])
def test_losses_are_split_by_direction_as_the_middlebox_dropped(spawn, live, tmp_path, drop, drop_reply):
    server_base = free_udp_ports(SESSIONS)
    server = spawn(["--server", "--key", str(KEY), "--base-port", str(server_base), "--num-sessions",
                    str(SESSIONS), "--output", "json", "127.0.0.1"])
    mb_base = free_udp_ports(SESSIONS)
    mb = Middlebox(mb_base, server_base, SESSIONS, 7, tmp_path / "mb.json", drop=drop, drop_reply=drop_reply,
                   fault_until=FAULTS_UNTIL, notify_at=NOTIFY_AT)
    try:
        c = live(client_args(mb_base, "--no-probe", "--extended", sessions=SESSIONS, rate=RATE))
        assert mb.wait_reached(timeout=60), "".join(c.err)[-2000:]
        recs = stopped_records(c)
    finally:
        log = mb.stop()
        server.stop()
    ports = set(range(server_base, server_base + SESSIONS)) | set(range(mb_base, mb_base + SESSIONS))
    assert path_drops(ports) == 0, "the kernel dropped datagrams on the path"
    forward = sum(len(s["actions"].get("drop", [])) for s in log["sessions"])
    reverse = sum(len(s["actions"].get("drop_reply", [])) for s in log["sessions"])
    final = final_of(recs)
    context = f"forward={forward} reverse={reverse} final={final}"
    assert not any(WARN.search(line) for line in c.err), context
    assert all(sorted(r) == EXTENDED.record_keys() for r in recs), recs[0]
    assert (final["lost"], final["lost_forward"], final["lost_reverse"]) == (forward + reverse, forward, reverse), context
    assert_split_within_lost(recs)
    # One direction only: every loss is attributed before the window counts it, so each
    # interval's split is its loss.
    if not (drop and drop_reply):
        only = "lost_forward" if drop else "lost_reverse"
        other = "lost_reverse" if drop else "lost_forward"
        assert all(r[only] == r["lost"] and r[other] == 0 for r in recs), [
            (r["lost"], r["lost_forward"], r["lost_reverse"]) for r in recs]


@pytest.mark.skipif(not os.path.exists(MIDDLEBOX), reason=f"{MIDDLEBOX} not built (bench off)")
def test_a_server_restart_mid_run_leaves_the_split_exact_and_nothing_wrapped(spawn, live, tmp_path):
    # Drops both ways early on, then (after every dropped Tracer has been followed by a reply)
    # the server stops and starts again on the same ports: its flow counts start from 1. The
    # Tracers of the outage stay in lost only; nothing goes below zero or wraps.
    server_base = free_udp_ports(SESSIONS)
    server_args = ["--server", "--key", str(KEY), "--base-port", str(server_base), "--num-sessions", str(SESSIONS),
                   "--output", "json", "127.0.0.1"]
    server = spawn(server_args)
    mb_base = free_udp_ports(SESSIONS)
    mb = Middlebox(mb_base, server_base, SESSIONS, 11, tmp_path / "mb.json", drop=0.03, drop_reply=0.03,
                   fault_until=FAULTS_UNTIL, notify_at=NOTIFY_AT)
    try:
        c = live(client_args(mb_base, "--no-probe", "--extended", sessions=SESSIONS, rate=RATE))
        assert mb.wait_reached(timeout=60), "".join(c.err)[-2000:]
        assert server.stop()[0] == 0
        server = spawn(server_args)
        # A full window and more of replies from the new server, so that the outage is counted.
        assert c.wait_lines(len(c.out) + 3, timeout=30), "".join(c.err)[-2000:]
        recs = stopped_records(c)
    finally:
        log = mb.stop()
        server.stop()
    forward = sum(len(s["actions"].get("drop", [])) for s in log["sessions"])
    reverse = sum(len(s["actions"].get("drop_reply", [])) for s in log["sessions"])
    final = final_of(recs)
    context = f"forward={forward} reverse={reverse} final={final}"
    assert forward > 0 and reverse > 0, context
    assert (final["lost_forward"], final["lost_reverse"]) == (forward, reverse), context
    assert final["lost"] > forward + reverse, context  # the outage
    assert_split_within_lost(recs)


# --- the flow-restart rule, against the fake ------------------------------------------------

def drops(forward=(), reverse=()):
    """Requests in `forward` are dropped before they are counted (lost on the way there), those
    in `reverse` counted and not answered (their replies lost on the way back)."""
    def plan(tr, src, fake):
        if tr["sequence"] in forward:
            return Reply()
        if tr["sequence"] in reverse:
            r = Reply()
            r.counted = True
            return r
        return None
    return plan


@pytest.mark.parametrize("offset", [0, 10_000], ids=["count-starts-again", "count-jumps"])
def test_a_restarted_flow_count_leaves_no_negative_or_wrapped_figure(live, offset):
    # Five requests of every session lost on the way there; then (well after their slots were
    # reused) the counts start again from 1, or jump far beyond what was sent; then three
    # replies lost on the way back, counted from the restart on.
    plan = drops(forward=range(50, 55), reverse=range(500, 503))
    with FakeReflector(KEY, ports=2, plan=plan, extended=True) as fake:
        c = live(client_args(fake.base, "--no-probe", "--extended", "--per-flow", sessions=2))
        assert wait_for(lambda: len(fake.session_tracers()) >= 2 * 300, timeout=30), "".join(c.err)[-2000:]
        fake.restart_counts(offset)
        # Every session past its last loss by more than its window (128).
        assert wait_for(lambda: len(fake.session_tracers()) >= 2 * 700, timeout=30)
        recs = stopped_records(c)
    final = final_of(recs)
    assert (final["lost"], final["lost_forward"], final["lost_reverse"]) == (16, 10, 6), final
    assert_split_within_lost(recs)
    flows = [r for r in recs if r["event"] == "flow_final"]
    assert [(f["lost_forward"], f["lost_reverse"]) for f in flows] == [(5, 3), (5, 3)], flows


# --- turnaround and the network's share ----------------------------------------------------

def test_turnaround_is_the_servers_hold_and_the_rest_is_the_network(live):
    hold = 0.002
    with FakeReflector(KEY, extended=True, hold=hold) as fake:
        c = live(client_args(fake.base, "--no-probe", "--extended", rate=50))
        assert wait_for(lambda: len(fake.turnarounds) >= 150, timeout=30), "".join(c.err)[-2000:]
        recs = stopped_records(c)
        truth = list(fake.turnarounds)
    final = final_of(recs)
    true_avg = sum(truth) / len(truth)
    assert true_avg >= hold * 1e9, f"the fake held {true_avg} ns on average"
    # The same times averaged: only the last replies, sent after the final record, differ.
    assert abs(final["turnaround_avg_ns"] - true_avg) <= 0.05 * hold * 1e9, (final, true_avg)
    assert final["turnaround_avg_ns"] <= final["turnaround_max_ns"] and final["turnaround_max_ns"] >= max(truth[:100])
    # What is left of each round trip is the loopback and the fake's own handling: well under
    # the hold, and with the turnaround it makes up the round trip.
    assert 0 < final["rtt_net_min_ns"] <= final["rtt_net_avg_ns"] <= final["rtt_net_max_ns"], final
    assert final["rtt_net_avg_ns"] < hold * 1e9 / 2, final
    assert abs(final["rtt_net_avg_ns"] + final["turnaround_avg_ns"] - final["rtt_avg_ns"]) <= 1_000, final
    assert (final["lost"], final["lost_forward"], final["lost_reverse"]) == (0, 0, 0), final


def test_interval_lines_show_the_split_and_the_averages_when_not_zero(live):
    with FakeReflector(KEY, plan=drops(forward=range(20, 23)), extended=True, hold=0.001) as fake:
        c = live([a for a in client_args(fake.base, "--no-probe", "--extended") if a not in ("--output", "json")])
        assert wait_for(lambda: len(fake.session_tracers()) >= 350, timeout=30), "".join(c.err)[-2000:]
        rc = c.stop()
    assert rc == 0, "".join(c.err)[-2000:]
    bodies = [line.split(" ", 1)[1].rstrip("\n") for line in c.out if not line.startswith("20")]
    read = [EXTENDED.read_interval(b) for b in bodies]
    assert read and all("turnaround" in r and "rtt_net" in r for r in read), bodies
    assert sum(r.get("lost_fwd", 0) for r in read) == 3 and not any("lost_rev" in r for r in read), bodies
    final = next(line for line in c.out if line.startswith("20"))
    got = EXTENDED.read_final(final.rstrip("\n").split(" final:", 1)[1])
    assert (got["lost"], got["lost_fwd"], got["lost_rev"]) == (3, 3, 0), final


# --- the marks the server saw ----------------------------------------------------------------

@pytest.mark.parametrize("marks, seen, changed, ce", [
    (["--dscp", "46"], 46 << 2, False, False),  # kept
    (["--dscp", "46"], 0x00, True, False),      # remarked to best effort on the way
    (["--ecn"], 0x03, False, True),             # ECT(0) turned into Congestion Experienced
    ([], 10 << 2, True, False),                 # unmarked, remarked to DSCP 10
], ids=["kept", "remarked", "congestion", "unmarked-remarked"])
def test_the_servers_view_of_the_marks_is_counted(live, marks, seen, changed, ce):
    with FakeReflector(KEY, extended=True) as fake:
        fake.report_tos = seen
        c = live(client_args(fake.base, "--no-probe", "--extended", *marks))
        assert wait_for(lambda: len(fake.session_tracers()) >= 150, timeout=30), "".join(c.err)[-2000:]
        recs = stopped_records(c)
    final = final_of(recs)
    answered = final["received"] - final["duplicated"]
    assert answered > 0 and (final["tos_changed_forward"], final["ecn_ce_forward"]) == (
        answered if changed else 0, answered if ce else 0), final


@pytest.mark.parametrize("seen, arrived, changed, ce", [
    (46 << 2, 46 << 2, False, False),        # the reply kept the server's DSCP
    (46 << 2, 0x00, True, False),            # remarked to best effort on the way back
    ((10 << 2) | 2, (10 << 2) | 3, False, True),  # ECT(0) turned into Congestion Experienced
    (0x00, 0x03, False, True),               # CE on a reply the server sent unmarked
], ids=["kept", "remarked", "congestion", "unmarked-congestion"])
def test_the_replies_marks_as_received_are_counted(live, seen, arrived, changed, ce):
    with FakeReflector(KEY, extended=True) as fake:
        fake.report_tos = seen
        fake.mark_replies(tos=arrived)
        c = live(client_args(fake.base, "--no-probe", "--extended", "--dscp", str(seen >> 2)))
        assert wait_for(lambda: len(fake.session_tracers()) >= 150, timeout=30), "".join(c.err)[-2000:]
        recs = stopped_records(c)
    final = final_of(recs)
    answered = final["received"] - final["duplicated"]
    assert answered > 0 and (final["tos_changed_reverse"], final["ecn_ce_reverse"]) == (
        answered if changed else 0, answered if ce else 0), final
    assert (final["tos_changed_forward"], final["ecn_ce_forward"]) == (0, 0), final


@pytest.mark.parametrize("value", ["64", "-1", "4x", ""])
def test_a_dscp_outside_0_to_63_is_a_usage_error(value):
    r = subprocess.run([BIN, "--key", "1", "--dscp", value, "127.0.0.1"], capture_output=True, text=True,
                       timeout=10, env=child_env({"NO_COLOR": "1"}))
    assert r.returncode == 2 and f"--dscp: '{value}' is not a decimal integer in 0..=63" in r.stderr, r


def test_marks_reach_a_real_server(spawn, live):
    # The server reports the DSCP it saw (not the ECN bits it copies as ECT(0)): 34 kept, no
    # congestion on loopback. Without the mark on the wire every reply would count as changed.
    base = free_udp_ports(1)
    server = spawn(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "1", "127.0.0.1"])
    try:
        c = live(client_args(base, "--extended", "--dscp", "34", "--ecn", rate=200))
        assert c.wait_lines(3, timeout=30), "".join(c.err)[-2000:]
        recs = stopped_records(c)
    finally:
        server.stop()
    final = final_of(recs)
    # The first extended request of a port comes back with the TOS byte unknown. The server
    # sends the reply with the DSCP it saw and ECT(0), which loopback keeps.
    assert final["received"] > 400 and final["tos_changed_forward"] == 0 and final["ecn_ce_forward"] == 0, final
    assert final["tos_changed_reverse"] == 0 and final["ecn_ce_reverse"] == 0, final


# --- the hop count towards the server (per flow) -------------------------------------------

HOPS_CHANGED = re.compile(r'"level":"INFO","fields":\{"message":"hop count of flow (\d+) \((\d+)->(\d+)\) changed: '
                          r'(\d+) forward, (\d+) back \(was (\d+), (\d+)\)"')


def test_a_flows_hop_count_is_in_its_records_and_a_change_is_logged_once(live):
    # Three routers appear on the way there midway: each flow's records read 0, then 3 from
    # its next reply on, and each flow logs the change once; the run's own records have no
    # hop count (there is no such thing for several flows together).
    with FakeReflector(KEY, ports=2, extended=True) as fake:
        c = live(client_args(fake.base, "--no-probe", "--extended", "--per-flow", sessions=2))
        assert c.wait_lines(4, timeout=30), "".join(c.err)[-2000:]
        fake.report_ttl = 61
        assert wait_for(lambda: len([m for m in map(HOPS_CHANGED.search, list(c.err)) if m]) >= 2, timeout=30)
        # Then two routers appear on the way back.
        fake.mark_replies(ttl=62)
        assert wait_for(lambda: len([m for m in map(HOPS_CHANGED.search, list(c.err)) if m]) >= 4, timeout=30)
        assert c.wait_lines(len(c.out) + 3, timeout=30)  # an interval's records after the change
        recs = stopped_records(c)
    flows = [r for r in recs if r["event"] in ("flow", "flow_final")]
    assert all(r["hops_forward"] in (0, 3) for r in flows) and flows[0]["hops_forward"] == 0, flows
    assert all(r["hops_reverse"] in (0, 2) for r in flows) and flows[0]["hops_reverse"] == 0, flows
    assert [(f["hops_forward"], f["hops_reverse"]) for f in flows if f["event"] == "flow_final"] == [(3, 2)] * 2
    assert not any("hops_forward" in r or "hops_reverse" in r for r in recs if r["event"] in ("stat", "final"))
    changes = sorted(m.groups() for m in map(HOPS_CHANGED.search, c.err) if m)
    ports = {str(f["session"]): (str(f["local_port"]), str(f["port"])) for f in flows}
    assert changes == sorted([(n, *ports[n], "3", "0", "0", "0") for n in ("1", "2")] +
                             [(n, *ports[n], "3", "2", "3", "0") for n in ("1", "2")]), c.err[-20:]


def test_loopback_has_no_router_towards_a_real_server(spawn, live):
    base = free_udp_ports(1)
    server = spawn(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "1", "127.0.0.1"])
    try:
        c = live(client_args(base, "--extended", "--per-flow", rate=200))
        assert c.wait_lines(4, timeout=30), "".join(c.err)[-2000:]
        recs = stopped_records(c)
    finally:
        server.stop()
    flows = [r for r in recs if r["event"] in ("flow", "flow_final")]
    assert flows and all(r["hops_forward"] == 0 and r["hops_reverse"] == 0 for r in flows), flows
    assert not any(map(HOPS_CHANGED.search, c.err)), c.err


# --- one-way delays (--one-way), on one host's shared clock ---------------------------------

ONE_WAY = schema.client(extended=True, one_way=True)
# In either log format (the text one writes the level, then the message).
CLOCK_WARN = re.compile(r'WARN.*--one-way: (this host\'s clock|the clock of server \S+) [^;]*not synchronised')


def host_clock_synchronised():
    """What adjtimex says here: not TIME_ERROR (5). The server's flag repeats it."""
    buf = ctypes.create_string_buffer(256)  # struct timex with modes 0: only reads
    return ctypes.CDLL(None, use_errno=True).adjtimex(buf) not in (-1, 5)


@pytest.mark.skipif(not os.path.exists(MIDDLEBOX), reason=f"{MIDDLEBOX} not built (bench off)")
def test_one_way_delays_show_a_delay_on_the_way_there_only(spawn, live, tmp_path):
    # The middlebox holds every request 1 ms and forwards the replies at once: the way there
    # takes the millisecond, the way back only the middlebox's own hop.
    delay_ns = 1_000_000
    server_base = free_udp_ports(1)
    server = spawn(["--server", "--key", str(KEY), "--base-port", str(server_base), "--num-sessions", "1",
                    "127.0.0.1"])
    mb_base = free_udp_ports(1)
    mb = Middlebox(mb_base, server_base, 1, 7, tmp_path / "mb.json", delay_all_us=delay_ns // 1000)
    try:
        c = live(client_args(mb_base, "--no-probe", "--one-way", rate=100))
        assert c.wait_lines(4, timeout=30), "".join(c.err)[-2000:]
        recs = stopped_records(c)
    finally:
        mb.stop()
        server.stop()
    final = final_of(recs)
    assert sorted(final) == ONE_WAY.record_keys(), sorted(set(final) ^ set(ONE_WAY.record_keys()))
    assert abs(final["owd_forward_avg_ns"] - delay_ns) <= 0.1 * delay_ns + 50_000, final
    # The way back holds no delay, only the wake-ups of the middlebox and the client, which a
    # loaded machine stretches to a few hundred microseconds (seen: 180 µs beside a busy loop on
    # every processor): well short of the delay, which shows which way it was taken.
    assert abs(final["owd_reverse_avg_ns"]) <= 0.5 * delay_ns, final
    # The two ways and the server's hold make up the round trip (a few µs of reading apart).
    parts = final["owd_forward_avg_ns"] + final["owd_reverse_avg_ns"] + final["turnaround_avg_ns"]
    assert abs(parts - final["rtt_avg_ns"]) <= 50_000, final
    # The one WARN when this host's clock, which the server shares, is not synchronised.
    assert len([m for m in map(CLOCK_WARN.search, c.err) if m]) == (0 if host_clock_synchronised() else 1), c.err


def test_one_way_warns_once_when_the_servers_clock_is_not_synchronised(live):
    # The fake's replies never say that its clock is synchronised: one WARN for the run (or the
    # one of this host's clock), and the figures all the same, in records and text lines.
    with FakeReflector(KEY, ports=2, extended=True) as fake:
        c = live([a for a in client_args(fake.base, "--no-probe", "--one-way", sessions=2) if a not in ("--output", "json")])
        assert wait_for(lambda: len(fake.session_tracers()) >= 400, timeout=30), "".join(c.err)[-2000:]
        rc = c.stop()
    assert rc == 0, "".join(c.err)[-2000:]
    warns = [m for m in map(CLOCK_WARN.search, c.err) if m]
    assert len(warns) == 1, c.err
    if host_clock_synchronised():
        assert warns[0][1] == f"the clock of server 127.0.0.1:{fake.base}", warns[0][0]
    final = next(line for line in c.out if line.startswith("20"))
    got = ONE_WAY.read_final(final.rstrip("\n").split(" final:", 1)[1])
    assert got["owd_fwd"] != "0" and got["owd_rev"] != "0", final


def test_metrics_serve_the_hop_counts_per_flow_and_the_one_way_delays(live):
    # Two routers on the way there and three on the way back: each flow's two gauges say so;
    # the one-way delays are the run's gauges in seconds.
    metrics_port = free_tcp_port()
    with FakeReflector(KEY, ports=2, extended=True) as fake:
        fake.report_ttl = 62
        fake.mark_replies(ttl=61)
        c = live(client_args(fake.base, "--no-probe", "--one-way", "--per-flow", "--metrics",
                             f"127.0.0.1:{metrics_port}", sessions=2))
        assert c.wait_lines(6, timeout=30), "".join(c.err)[-2000:]
        status, _, text = scrape(metrics_port)
        stopped_records(c)
    assert status == 200, text
    got = {(name, labels.get("session")): value for name, labels, value in labelled_samples(text)}
    for session in ("1", "2"):
        assert got[("echovane_client_flow_hops_forward", session)] == 2, text
        assert got[("echovane_client_flow_hops_reverse", session)] == 3, text
    # On one host's clock, a loopback hop: well under a millisecond each way, not below zero.
    for way in ("forward", "reverse"):
        assert 0 < got[(f"echovane_client_owd_{way}_avg_seconds", None)] < 1e-3, text


# --- padded requests (--size) ----------------------------------------------------------------

UNPADDED = re.compile(r"server (\S+) does not pad its replies; --size applies to requests only")


def test_size_pads_requests_and_a_real_server_answers_at_their_length(spawn, live):
    # The client checks every reply's length against its request's: no WARN means the server
    # answered each Tracer at 1000 bytes.
    base = free_udp_ports(2)
    server = spawn(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "2", "127.0.0.1"])
    try:
        c = live(client_args(base, "--size", "1000", sessions=2, rate=100))
        assert c.wait_lines(3, timeout=30), "".join(c.err)[-2000:]
        recs = stopped_records(c)
    finally:
        server.stop()
    final = final_of(recs)
    assert sorted(final) == EXTENDED.record_keys() and final["received"] > 200, final
    assert final["turnaround_avg_ns"] > 0 and not any(map(UNPADDED.search, c.err)), c.err


@pytest.mark.parametrize("extended", [True, False], ids=["64-byte-server", "plain-server"])
def test_size_against_a_server_that_does_not_pad(live, extended):
    # An extended server that answers 64 bytes: one WARN, padded requests and the report all
    # the same. A plain server: the plain fall-back, and plain Tracers from then on.
    with FakeReflector(KEY, ports=2, extended=extended) as fake:
        c = live(client_args(fake.base, "--no-probe", "--size", "300", sessions=2))
        assert wait_for(lambda: len(fake.session_tracers()) >= 300, timeout=30), "".join(c.err)[-2000:]
        recs = stopped_records(c)
        sizes = list(fake.sizes)
    unpadded = [m for m in map(UNPADDED.search, c.err) if m]
    plain = [m for m in map(WARN.search, c.err) if m]
    final = final_of(recs)
    if extended:
        assert len(unpadded) == 1 and unpadded[0][1] == f"127.0.0.1:{fake.base}" and not plain, c.err
        assert set(sizes) == {300} and sorted(final) == EXTENDED.record_keys(), (set(sizes), final)
    else:
        assert len(plain) == 1 and not unpadded, c.err
        assert sizes.count(300) <= 4 and sizes[-100:] == [32] * 100, sizes[:10]
        assert sorted(final) == PLAIN.record_keys(), final


@pytest.mark.parametrize("args, status, message", [
    (["--size", "63", "127.0.0.1"], 2, "--size: '63' is not a decimal integer in 64..=1472"),
    (["--size", "1473", "127.0.0.1"], 2, "--size: '1473' is not a decimal integer in 64..=1472"),
    (["--size", "1k", "127.0.0.1"], 2, "--size: '1k' is not a decimal integer in 64..=1472"),
    (["--size", "1453", "--no-probe", "::1"], 1, "--size 1453 is more than 1452 bytes, the most over IPv6 (::1)"),
], ids=["below", "above", "not-a-number", "ipv6"])
def test_size_outside_its_range_is_refused(args, status, message):
    r = subprocess.run([BIN, "--key", "1", *args], capture_output=True, text=True, timeout=10,
                       env=child_env({"NO_COLOR": "1"}))
    assert r.returncode == status and message in r.stderr, r


# --- the fall-back against a plain reflector ------------------------------------------------

@pytest.mark.parametrize("probe", [True, False], ids=["probe", "no-probe"])
def test_a_plain_server_gets_plain_tracers_and_records_without_the_new_keys(live, probe):
    replies = [None]
    with FakeReflector(KEY, ports=2, probe_replies=replies) as fake:
        replies[0] = fake.reflect
        extra = [] if probe else ["--no-probe"]
        c = live(client_args(fake.base, "--extended", *extra, sessions=2))
        assert wait_for(lambda: len(fake.session_tracers()) >= 300, timeout=30), "".join(c.err)[-2000:]
        recs = stopped_records(c)
        sizes = list(fake.sizes)
        probes = [t for t in fake.received if t[3]["sequence"] == 0]
    warns = [m for m in map(WARN.search, c.err) if m]
    assert len(warns) == 1 and warns[0][1] == f"127.0.0.1:{fake.base}", c.err
    assert all(sorted(r) == PLAIN.record_keys() for r in recs), [k for k in NEW_KEYS if k in recs[-1]]
    final = final_of(recs)
    assert final["received"] == final["sent"] - schema.client_in_flight(final) and final["lost"] == 0, final
    if probe:
        assert probes and all(s == 32 for s in sizes), sizes[:10]
    else:
        # Each session's first Tracer is extended; once a plain reply has come, plain ones.
        assert sizes.count(64) <= 4 and sizes[-100:] == [32] * 100, sizes[:10]
