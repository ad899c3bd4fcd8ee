"""Client mode end to end: against a fault-injecting fake reflector (the counters must match
exactly what the fake did), the probe exchange, port choice and stagger, ICMP port
unreachable, and against the real server."""
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import time

import pytest

import schema
from conftest import BIN, child_env, free_udp_ports, wait_for
from fake_reflector import FakeReflector, Reply, encode
from server_util import TracerClient, collect_lines, wait_reflecting

KEY = 0xC11E47
CLIENT = schema.client()
COUNTERS = CLIENT.counters
RECORD_KEYS = CLIENT.record_keys()
TIME_OF_DAY = re.compile(r"^\d{2}:\d{2}:\d{2}\.\d{3} ")
DATE_TIME = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} ")
DEBUG_CLIENT = {"ECHOVANE_LOG": "echovane::client=debug,info"}


def client_args(port, *extra, sessions=1, rate=100, target="127.0.0.1"):
    return ["--key", str(KEY), "--base-port", str(port), "--num-sessions", str(sessions), "--rate", str(rate),
            "--interval", "1", *extra, target]


def records(lines):
    out = []
    for line in lines:
        rec = json.loads(line)
        assert list(rec.keys()) == sorted(rec.keys()), line
        out.append(rec)
    return out


def stop_ok(proc):
    rc = proc.stop()
    assert rc == 0, f"exit {rc}; stderr: {''.join(proc.err)[-3000:]}"


def final_record(proc):
    recs = records(proc.out)
    finals = [r for r in recs if r["event"] == "final"]
    assert len(finals) == 1 and recs[-1] is finals[0], proc.out
    return finals[0], [r for r in recs if r["event"] == "stat"]


# --- exact counting against the fake ---------------------------------------------------

class FaultPlan:
    """Per sequence s: 3 mod 10 dropped; 5 duplicated; 7 held back and sent after 8;
    9 followed by a short, a wrong-key, a wrong-payload, a never-sent and a sequence-0 reply."""

    def __init__(self):
        self.held = {}
        self.reordered = 0
        self.duplicates = 0

    def __call__(self, tr, src, fake):
        s = tr["sequence"]
        r = Reply()
        kind = s % 10
        if kind == 3:
            return r
        if kind == 7:
            self.held[src] = tr
            return r
        r.add(fake.reflect(tr))
        r.valid_seqs.append(s)
        if kind == 8 and src in self.held:
            late = self.held.pop(src)
            r.add(fake.reflect(late))
            r.valid_seqs.append(late["sequence"])
            self.reordered += 1
        if kind == 5:
            r.add(fake.reflect(tr))
            r.valid_seqs.append(s)
            self.duplicates += 1
        if kind == 9:
            r.add(fake.reflect(tr)[:31])
            r.add(fake.reflect(tr, key=KEY + 1))
            r.add(fake.reflect(tr, payload=tr["payload"] ^ 1))
            r.add(fake.reflect(tr, sequence=s + 1_000_000))
            r.too_high += 1
            r.add(fake.reflect(tr, sequence=0))
            r.too_low += 1
        return r


@pytest.mark.parametrize("stamps", [[], ["--timestamps", "kernel"]], ids=["default", "kernel"])
def test_counters_match_what_the_fake_did(live, stamps):
    plan = FaultPlan()
    with FakeReflector(KEY, plan=plan) as fake:
        # rate 100 x timeout 1: the window holds 128 Tracers (rounded up from 100).
        c = live(client_args(fake.base, "--no-probe", "--output", "json", "--timeout", "1", *stamps))
        assert wait_for(lambda: len(fake.session_tracers()) >= 250, timeout=15), "".join(c.err)
        # Muted: everything sent from now on goes unanswered, and after 128 more sends every
        # unanswered Tracer's slot has been reused.
        fake.muted = True
        muted_at = len(fake.session_tracers())
        assert wait_for(lambda: len(fake.session_tracers()) >= muted_at + 160, timeout=15)
        stop_ok(c)
        final, stats = final_record(c)
        assert wait_for(lambda: len(fake.session_tracers()) == final["sent"], timeout=3), \
            (len(fake.session_tracers()), final)

    sent = final["sent"]
    seqs = [t[3]["sequence"] for t in fake.session_tracers()]
    assert seqs == list(range(1, sent + 1)), "sequences must leave as 1, 2, 3, ... without gaps"
    answered = {seq for (_, seq) in fake.valid_replies}
    expected = {
        "sent": sent,
        "received": sum(fake.valid_replies.values()),
        "duplicated": plan.duplicates,
        "reordered": plan.reordered,
        "lost": sum(1 for s in range(1, sent + 1) if s not in answered and s + 128 <= sent),
        "too_high": fake.too_high,
        "too_low": fake.too_low,
    }
    got = {k: final[k] for k in expected}
    assert got == expected, c.err[-20:]
    # The fake provokes nothing else: every other counter stays 0.
    for k in CLIENT.all_counters:
        if k not in expected:
            assert final.get(k, 0) == 0, (k, final)
    assert plan.reordered > 10 and plan.duplicates > 10 and expected["lost"] > 40

    # With --timestamps every record names the source; with kernel stamps it counts fallbacks.
    assert list(final.keys()) == (schema.client(kernel=True).record_keys(labels=[schema.STAMPS_LABEL]) if stamps
                                  else RECORD_KEYS)
    if stamps:
        assert final["timestamps"] == "kernel" and final["stamp_fallback"] == 0, final
    assert 0 < final["rtt_min_ns"] <= final["rtt_avg_ns"] <= final["rtt_max_ns"] < 1_000_000_000
    # Interval records carry cumulative counters.
    assert len(stats) >= 3
    for a, b in zip(stats, stats[1:]):
        assert all(a[k] <= b[k] for k in COUNTERS), (a, b)
    assert all(stats[-1][k] <= final[k] for k in COUNTERS)
    warn = [l for l in c.err if "ringbuffer capacity rounded up" in l]
    assert len(warn) == 1 and '"requested_capacity":100,"effective_capacity":128' in warn[0], c.err


def test_delayed_replies_raise_the_round_trip(live):
    def delayed(tr, src, fake):
        r = Reply().add(fake.reflect(tr), delay=0.030)
        r.valid_seqs.append(tr["sequence"])
        return r

    with FakeReflector(KEY, plan=delayed) as fake:
        c = live(client_args(fake.base, "--no-probe", "--output", "json", rate=50))
        assert wait_for(lambda: len(fake.session_tracers()) >= 60, timeout=15)
        stop_ok(c)
    final, stats = final_record(c)
    assert final["received"] > 0
    assert 30_000_000 <= final["rtt_min_ns"] <= final["rtt_avg_ns"] <= final["rtt_max_ns"] < 1_000_000_000, final
    assert all(s["rtt_min_ns"] >= 30_000_000 for s in stats if s["rtt_min_ns"]), stats


# --- probe, port choice, stagger ---------------------------------------------------------

def ports_in_spawn_order(err_lines, count):
    """Server port of each session in spawn order, from the DEBUG "Starting session" lines: task
    ids are handed out at spawn, so they give the order however the workers interleaved the
    sessions' first steps (arrival times at a reflector do not, on a loaded machine)."""
    started = []
    for line in err_lines:
        m = re.search(r"Starting session target_addr=127\.0\.0\.1:(\d+) task_id=(\d+)", line)
        if m:
            started.append((int(m.group(2)), int(m.group(1))))
    assert len(started) == count, err_lines
    return [port for _, port in sorted(started)]


def test_probe_ignores_invalid_replies_then_spreads_sessions_over_the_range(live):
    # Two ports; the probe (sent to the base port) gets a wrong key, then a range whose last
    # port is below its first, then ranges holding port 0 (sessions would send to port 0),
    # then the real range.
    fake_ports = {}

    def wrong_key(req):
        return encode(0, KEY ^ 0xFF, req["payload"], fake_ports["first"], fake_ports["last"])

    def inverted(req):
        return encode(0, KEY, req["payload"], fake_ports["last"], fake_ports["first"])

    def port_zero(req):
        return encode(0, KEY, req["payload"], 0, 0)

    def from_zero(req):
        return encode(0, KEY, req["payload"], 0, fake_ports["last"])

    def valid(req):
        return encode(0, KEY, req["payload"], fake_ports["first"], fake_ports["last"])

    with FakeReflector(KEY, ports=2, probe_replies=[wrong_key, inverted, port_zero, from_zero, valid]) as fake:
        fake_ports.update(first=fake.ports[0], last=fake.ports[1])
        c = live(client_args(fake.base, sessions=5, rate=20), env=DEBUG_CLIENT)
        assert wait_for(lambda: len(fake.sessions()) >= 5, timeout=15), "".join(c.err)
        stop_ok(c)
        probes = [t for t in fake.received if t[3]["sequence"] == 0]
    err = "".join(c.err)
    first, last = fake.ports
    assert len(probes) == 5, probes
    assert all(p[1] == first and p[3]["key"] == KEY for p in probes)
    assert len({p[3]["payload"] for p in probes}) == 1, "every re-sent probe carries the same payload"
    assert "ERROR echovane::client: Invalid key in probe response" in err
    for lo, hi in ((last, first), (0, 0), (0, last)):
        assert f"ERROR echovane::client: Invalid port range in probe response: {lo} to {hi}" in err, err
    assert f"INFO echovane::client: Probe response ports {first} to {last}" in err
    assert err.count("Probe sent 32 bytes") == 5 and f"target_addr=127.0.0.1:{first}" in err
    # Sessions in spawn order alternate between the two ports from the drawn one.
    assert {p for _, p in fake.sessions()} == {first, last}
    ports = ports_in_spawn_order(c.err, 5)
    assert ports[0] in (first, last)
    other = last if ports[0] == first else first
    assert ports == [ports[0], other, ports[0], other, ports[0]], ports


def test_no_probe_rotates_from_a_random_start_port(live):
    starts = set()
    for _ in range(8):
        with FakeReflector(KEY, ports=4) as fake:
            c = live(client_args(fake.base, "--no-probe", sessions=4, rate=50), env=DEBUG_CLIENT)
            assert wait_for(lambda: len(fake.sessions()) == 4, timeout=10), "".join(c.err)
            stop_ok(c)
            assert sorted(p for _, p in fake.sessions()) == fake.ports
            ports = ports_in_spawn_order(c.err, 4)
        assert not any(t[3]["sequence"] == 0 for t in fake.received), "--no-probe sent a probe"
        i = ports[0] - fake.base
        assert ports == [fake.base + (i + k) % 4 for k in range(4)], ports
        starts.add(ports[0])
        if len(starts) >= 2:
            break
    assert len(starts) >= 2, f"8 runs all started at port {starts}"


def test_sessions_start_evenly_staggered(live):
    # 4 sessions at 100/s: send grids 2.5 ms apart. A Tracer of sequence s leaves on a tick of
    # its session's 10 ms grid no earlier than start + (s - 1) * 10 ms (a busy worker delays a
    # send, and a missed tick moves the rest of the sequences one period later), so the
    # smallest arrival minus (s - 1) * 10 ms over a session's Tracers lies on its grid plus the
    # least delay: a figure that load cannot pull earlier, unlike a median of arrival offsets.
    with FakeReflector(KEY, ports=4) as fake:
        c = live(client_args(fake.base, "--no-probe", sessions=4, rate=100))
        assert wait_for(lambda: len(fake.session_tracers()) >= 400, timeout=15)
        stop_ok(c)
        tracers = fake.session_tracers()
    by_src = {}
    for t, _, src, tr in tracers:
        by_src.setdefault(src, []).append((tr["sequence"], t))
    grid = [min(t - (seq - 1) * 0.010 for seq, t in by_src[src]) for src, _ in fake.sessions()]
    # Four grids 2.5 ms apart fill the 10 ms period evenly, so the circular gaps between the
    # sorted offsets are all 2.5 ms (which session holds which slot depends on when each
    # task first ran, not on the grid).
    offsets = sorted((g - min(grid)) % 0.010 for g in grid)
    gaps = [b - a for a, b in zip(offsets, offsets[1:])] + [offsets[0] + 0.010 - offsets[-1]]
    # Within half a slot: a client without the stagger, or with half of it, fails this.
    assert all(abs(g - 0.0025) < 0.0012 for g in gaps), (offsets, gaps)


def test_probe_without_answer_resends_each_second_and_starts_no_session(live):
    with FakeReflector(KEY, probe_replies=None) as fake:
        c = live(client_args(fake.base, rate=100))
        assert wait_for(lambda: fake.probes >= 0 and len(fake.received) >= 3, timeout=6)
        c.kill()
        assert fake.session_tracers() == []
        times = [t for t, _, _, tr in fake.received if tr["sequence"] == 0]
    assert all(0.8 < b - a < 1.2 for a, b in zip(times, times[1:])), times
    assert "".join(c.err).count("Probe sent 32 bytes") >= 3


# --- failures ----------------------------------------------------------------------------

def test_closed_port_counts_icmp_port_unreachable(live):
    port = free_udp_ports(1)
    c = live(client_args(port, "--no-probe", rate=50), env=DEBUG_CLIENT)
    assert c.wait_lines(2, timeout=10), c.err
    stop_ok(c)
    lines = [l.rstrip("\n") for l in c.out]
    interval = [TIME_OF_DAY.sub("", l) for l in lines[:-1]]
    assert any(re.search(r" \(icmp_port_unreachable=\d+\)$", b) for b in interval), interval
    final = DATE_TIME.sub("", lines[-1])
    fields = dict(kv.split("=") for kv in final.split(" ")[1:])
    assert int(fields["icmp_port_unreachable"]) >= 1 and fields["received"] == "0", final
    assert int(fields["sent"]) >= 40, "the session must keep sending after the errors"
    assert re.search(r"DEBUG echovane::client: Session \d+ port unreachable on (recv|send): "
                     r"Connection refused \(os error 111\)", "".join(c.err)), c.err[-10:]


@pytest.mark.parametrize("stamps", [[], ["--timestamps", "user"], ["--timestamps", "kernel"],
                                    ["--trace-paths"], ["--trace-paths", "--timestamps", "kernel"]],
                         ids=["default", "user", "kernel", "traced-user", "traced-kernel"])
def test_closed_port_counts_one_icmp_port_unreachable_per_tracer(live, stamps):
    # Each Tracer draws one report, counted either by the receive that sees it or by the next
    # send, which then fails and is retried: never both, never neither (the report of the
    # last Tracer may still be on its way at the interrupt). Kernel stamps share the error
    # queue with those reports, so reading stamps must not swallow or double them. Tracing
    # queues every report there and leaves each one pending on the socket as well, and its hop
    # probes draw reports of their own, which count nowhere.
    port = free_udp_ports(1)
    c = live(client_args(port, "--no-probe", "--output", "json", *stamps, rate=50))
    assert c.wait_lines(3, timeout=15), c.err
    stop_ok(c)
    if "--trace-paths" in stamps:
        # The flow's record follows the final one; its hop probes found the port closed too.
        recs = records(c.out)
        final, flow = recs[-2], recs[-1]
        assert (final["event"], flow["event"], flow["path"]) == ("final", "flow_final", ["127.0.0.1"]), recs[-2:]
    else:
        final, _ = final_record(c)
    assert final["sent"] >= 40 and final["received"] == 0, final
    assert final["sent"] - 1 <= final["icmp_port_unreachable"] <= final["sent"], final
    assert final["send_error"] == 0 and final["recv_error"] == 0, final
    assert final["icmp_host_unreachable"] == 0 and final["icmp_network_unreachable"] == 0, final


NO_STAMPS_SHIM = os.path.join(os.path.dirname(os.path.abspath(BIN)), "tests", "libno_timestamping.so")


def starting_client_fields(err):
    line = next(l for l in err if '"Starting client"' in l)
    return json.loads(line)["fields"]


@pytest.mark.parametrize("stamps,shim,source", [
    (["--timestamps", "kernel"], False, "kernel"),
    (["--timestamps", "user"], False, "user"),
    (["--timestamps", "kernel"], True, "user"),
    ([], False, None),
], ids=["kernel", "user", "kernel-unavailable", "not-given"])
def test_timestamps_source_is_named_only_when_asked_for(live, stamps, shim, source):
    if shim and not os.path.exists(NO_STAMPS_SHIM):
        pytest.skip(f"{NO_STAMPS_SHIM} not built")
    # The shim makes every SO_TIMESTAMPING request fail, as on a system without the option.
    env = {"LD_PRELOAD": NO_STAMPS_SHIM, "ASAN_OPTIONS": "verify_asan_link_order=0"} if shim else None
    with FakeReflector(KEY) as fake:
        c = live(client_args(fake.base, "--no-probe", "--output", "json", *stamps, sessions=2), env=env)
        assert c.wait_lines(2, timeout=15), c.err
        stop_ok(c)
    warning = ("Warning: kernel time stamps are not available on this system (SO_TIMESTAMPING: Protocol not "
               "available (os error 92)); using user time stamps\n")
    assert c.err.count(warning) == (1 if shim else 0), c.err[:5]
    assert not any(l.startswith("Warning:") and l != warning for l in c.err), c.err[:5]
    assert starting_client_fields(c.err).get("timestamps") == source, c.err[:3]
    final, stats = final_record(c)
    assert final["received"] > 0, final
    for rec in stats + [final]:
        assert rec.get("timestamps") == source, rec
        assert ("stamp_fallback" in rec) == (source == "kernel"), rec


def test_kernel_stamps_over_ipv6_against_the_real_server(live):
    # Both families' stamp reports, and the text lines: the final line ends with stamp_fallback.
    try:
        probe = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        probe.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback")
    base = probe.getsockname()[1]
    probe.close()
    server = live(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "1", "::1"])
    ready = TracerClient(socket.AF_INET6, "::1")
    try:
        assert ready.wait_ready(base, KEY, server.pid), "".join(server.err)
    finally:
        ready.close()
    c = live(client_args(base, "--no-probe", "--timestamps", "kernel", target="::1", rate=200))
    assert c.wait_lines(2, timeout=15), c.err
    stop_ok(c)
    server.stop()
    lines = [l.rstrip("\n") for l in c.out]
    final = DATE_TIME.sub("", lines[-1])
    assert final.startswith("final:"), final
    fields = schema.client(kernel=True).read_final(final[len("final:"):])
    assert list(fields)[-1] == "stamp_fallback" and fields["stamp_fallback"] == 0, final
    assert fields["received"] > 0 and fields["lost"] == 0, final
    assert not any("stamp_fallback" in l for l in lines[:-1]), "no fallback, so no interval piece"


def test_interrupt_before_the_first_send_prints_an_all_zero_final(live):
    # Rate 1: the first Tracer leaves 0.5 s after the session starts.
    with FakeReflector(KEY) as fake:
        c = live(client_args(fake.base, "--no-probe", "--output", "json", rate=1), env=DEBUG_CLIENT)
        assert wait_for(lambda: any("Starting session" in l for l in c.err), timeout=5), c.err
        stop_ok(c)
    final, _ = final_record(c)
    assert all(final.get(k, 0) == 0 for k in CLIENT.all_counters + ["rtt_avg_ns", "rtt_min_ns", "rtt_max_ns"]), final
    assert any("Session task was cancelled" in l for l in c.err)


@pytest.mark.parametrize("args,message", [
    (["--no-probe", "--base-port", "65535"], "Error: port range overflow: base_port 65535 + num_sessions 1 "
                                             "exceeds u16::MAX (65535)\n"),
    (["no-such-host.invalid"], "Error: failed to resolve target 'no-such-host.invalid': "),
])
def test_start_up_failures_exit_1(live, args, message):
    base = ["--key", "1", "--rate", "10", "--num-sessions", "1"]
    target = [] if any(not a.startswith("-") and not a.isdigit() for a in args) else ["127.0.0.1"]
    c = live(base + args + target)
    assert c.wait_exit(timeout=30) == 1
    assert any(l.startswith(message) or l == message for l in c.err), c.err
    assert c.out == []


# --- against the real server -------------------------------------------------------------

@pytest.mark.parametrize("output", ["json", "pretty"])
def test_against_the_real_server(live, output):
    base = free_udp_ports(2)
    server = live(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "2",
                    "--interval", "1", "127.0.0.1"])
    assert wait_for(lambda: any("Starting server" in l for l in server.err), timeout=5)
    assert wait_reflecting(server.pid, range(base, base + 2), KEY), server.err
    c = live(client_args(base, "--output", output, "--tag", "lab", sessions=3, rate=200))
    assert c.wait_lines(3, timeout=15), c.err
    stop_ok(c)
    stop_ok(server)
    err = "".join(c.err)
    assert f"Probe response ports {base} to {base + 1}" in err
    assert "Shutdown signal received, stopping sessions" in err
    if output == "json":
        final, stats = final_record(c)
        assert final["tag"] == "lab"
        # A Tracer still in flight when a session stops is neither received nor lost.
        assert final["sent"] > 0 and 0 <= final["sent"] - final["received"] <= 3 and final["lost"] == 0, final
        assert 0 < final["rtt_min_ns"] <= final["rtt_avg_ns"] <= final["rtt_max_ns"] < 1_000_000_000
        assert all(final.get(k, 0) == 0 for k in CLIENT.all_counters if k not in ("sent", "received")), final
        assert len(stats) >= 3 and all(s["tag"] == "lab" for s in stats)
    else:
        *interval, last = [l.rstrip("\n") for l in c.out]
        for line in interval:
            got = CLIENT.read_interval(TIME_OF_DAY.sub("", line), tag="lab")
            # Nothing lost, duplicated or failed: only the pieces every line has.
            assert list(got) == CLIENT.shown_always and (got["lost"], got["duplicated"]) == (0, 0), line
        assert DATE_TIME.match(last) and DATE_TIME.sub("", last).startswith("final [lab]:"), last
        got = CLIENT.read_final(DATE_TIME.sub("", last)[len("final [lab]:"):])
        assert all(v == 0 for k, v in got.items()
                   if CLIENT.by_name[k].kind == "counter" and k not in ("sent", "received", "reordered")), last
        assert 0 <= got["sent"] - got["received"] <= 3 and got["sent"] > 0, last


def test_every_record_is_json_for_a_tag_with_invalid_bytes():
    # \xff is no UTF-8 at all and \xe2\x82 a character cut short: each becomes one U+FFFD.
    tag = b"x\xff\xe2\x82"
    base = free_udp_ports(1)
    common = ["--key", str(KEY), "--base-port", str(base), "--num-sessions", "1", "--interval", "1",
              "--tag", tag, "--output", "json"]
    procs, outs, errs = [], [], []
    try:
        for args in (["--server", *common, "127.0.0.1"], [*common, "--rate", "50", "127.0.0.1"]):
            p = subprocess.Popen([BIN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL, env=child_env())
            procs.append(p)
            outs.append([])
            errs.append([])
            readers = collect_lines(p, outs[-1], errs[-1])
            p.readers = readers
            if len(procs) == 1:
                assert wait_reflecting(p.pid, base, KEY), errs[0]
        assert wait_for(lambda: all(outs), timeout=15), errs
        for p in reversed(procs):
            p.send_signal(signal.SIGINT)
            assert p.wait(timeout=15) == 0, errs
            for r in p.readers:
                r.join(timeout=5)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=5)
    for mode, out, err in zip(("server", "client"), outs, errs):
        recs = [json.loads(line) for line in out]
        assert [r["event"] for r in recs][-1] == "final" and len(recs) >= 2, (mode, out)
        assert all(r["tag"] == "x\ufffd\ufffd" for r in recs), (mode, out)
        logs = [json.loads(line) for line in err if line.startswith(b"{")]
        assert logs, (mode, err)
    starting = [l["fields"] for l in logs if l["fields"]["message"] == "Starting client"]
    assert [f["tag"] for f in starting] == ["x\ufffd\ufffd"], err


# --- a session asked for more than it can send -------------------------------------------

BEHIND = re.compile(r"session (\d+) cannot keep up with --rate (\d+): sent (\d+) of (\d+) in the last second")


# The largest rate the launcher accepts (2^24/s with --timeout 1), on one session, on 64 and with
# kernel stamps, and the largest window (2^24 Tracers) at a lower rate. No session sends that
# fast: each must still read its replies, say once that it cannot keep up, and stop at the first
# SIGINT. The 16 s window is not outrun within the test, so that case does not warn.
@pytest.mark.timeout(120)
@pytest.mark.parametrize("sessions, rate, timeout, extra, warns", [
    (1, 2**24, 1, (), True),
    (64, 2**24, 1, (), True),
    (1, 2**24, 1, ("--timestamps", "kernel"), True),
    (1, 2**20, 16, (), False),
], ids=["1x2^24", "64x2^24", "1x2^24-kernel", "1x2^20-window-2^24"])
def test_a_session_behind_its_rate_reads_replies_and_stops_at_the_first_signal(live, sessions, rate, timeout,
                                                                              extra, warns):
    ports = min(sessions, 8)
    base = free_udp_ports(ports)
    server = live(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", str(ports),
                   "--interval", "3600", "127.0.0.1"])
    assert wait_reflecting(server.pid, range(base, base + ports), KEY), server.err
    c = live(client_args(base, "--output", "json", "--timeout", str(timeout), *extra, sessions=sessions, rate=rate))

    def warned():
        logs = [json.loads(l) for l in list(c.err) if l.startswith("{")]
        return [m for m in (BEHIND.fullmatch(l["fields"]["message"]) for l in logs
                            if l["level"] == "WARN" and l["target"] == "echovane::client") if m]

    def stats():
        return [r for r in records(list(c.out)) if r["event"] == "stat"]

    assert wait_for(lambda: len(stats()) >= 3 and (not warns or len(warned()) >= sessions), timeout=30), \
        "".join(c.err[-20:])
    *_, before, last = stats()
    assert last["received"] > before["received"], "no reply read in the last interval"
    t0 = time.monotonic()
    rc = c.stop(timeout=5)
    took = time.monotonic() - t0
    stop_ok(server)
    assert rc == 0, f"exit {rc} after {took:.1f} s; stderr: {''.join(c.err)[-3000:]}"
    final, _ = final_record(c)
    assert 0 < final["received"] <= final["sent"], final
    if extra:
        assert final["timestamps"] == "kernel", final
    err = "".join(c.err)
    assert err.count("Shutdown signal received, stopping sessions") == 1, err[-3000:]
    got = warned()
    if warns:
        # One line per session, each naming the grid it could not keep, as of the second it fell
        # behind by more than its window.
        assert len({m.group(1) for m in got}) == len(got) == sessions, [m.group(0) for m in got]
        grid_points = 10**9 / (10**9 // rate)  # a second of the grid, whose period is whole nanoseconds
        for m in got:
            sent, due = int(m.group(3)), int(m.group(4))
            assert int(m.group(2)) == rate and sent < due and abs(due - grid_points) < 1, m.group(0)
    else:
        assert got == [], [m.group(0) for m in got]
    assert "keeps up with --rate" not in err


def test_a_session_stalled_for_longer_than_its_window_warns_once_then_keeps_up_again(live):
    base = free_udp_ports(1)
    server = live(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "1",
                   "--interval", "3600", "127.0.0.1"])
    assert wait_reflecting(server.pid, base, KEY), server.err
    c = live(client_args(base, rate=1000))
    assert c.wait_lines(1, timeout=15), c.err
    # The stall is the fault put in: three seconds of a one-second window go unsent.
    os.kill(c.pid, signal.SIGSTOP)
    time.sleep(3)
    os.kill(c.pid, signal.SIGCONT)
    assert wait_for(lambda: any("keeps up with --rate 1000 again" in l for l in c.err), timeout=10), c.err
    stop_ok(c)
    stop_ok(server)
    lines = [l.rstrip("\n") for l in c.err if "keep" in l]
    assert len(lines) == 2, lines
    warn = re.search(r"WARN echovane::client: session (\d+) cannot keep up with --rate 1000: sent \d+ of 1000 "
                     r"in the last second$", lines[0])
    info = re.search(r"INFO echovane::client: session (\d+) keeps up with --rate 1000 again$", lines[1])
    assert warn and info and warn.group(1) == info.group(1), lines
