"""Per-flow verdict against the middlebox: one flow of many, or the flows of a bad path that
carries most of them, loses or is delayed, and the client must name those flows, within the
stated number of ticks, and no other.

Every deadline is counted in the client's own ticks, from the flow's own sent count: the
middlebox faults a range of the flow's sequences, so the tick at which the flow has sent one
window past the first (or last) faulted sequence is the first tick at which the loss can show.
A loaded machine that starts or paces the client late moves these ticks but not the count."""
import json
import os
import re

import pytest

import schema
from conftest import free_udp_ports, holds_udp_port, wait_for
from truth_util import MIDDLEBOX, Middlebox, effective_capacity

needs_middlebox = pytest.mark.skipif(not os.path.exists(MIDDLEBOX), reason=f"{MIDDLEBOX} not built (bench off)")

KEY = 1414
TIMEOUT = 1


class Path:
    """An echovane server behind the middlebox, and a --per-flow client in JSON through it."""

    def __init__(self, spawn, live, tmp_path, sessions, rate, fault_ports=0, **faults):
        """`fault_ports` > 0 keeps the faults to the flows sent to the middlebox's first that
        many ports (self.fault_ports), one flow each, as if they crossed one bad path."""
        self.sessions, self.rate = sessions, rate
        self.capacity = effective_capacity(TIMEOUT, rate)
        server_base = free_udp_ports(sessions)
        self.server = spawn(["--server", "--key", str(KEY), "--base-port", str(server_base),
                             "--num-sessions", str(sessions), "--output", "json", "127.0.0.1"])
        mb_base = free_udp_ports(sessions)
        self.fault_ports = set(range(mb_base, mb_base + fault_ports))
        if fault_ports:
            faults["only_port"] = ",".join(str(p) for p in sorted(self.fault_ports))
        self.mb = Middlebox(mb_base, server_base, sessions, 1, tmp_path / "mb.json", **faults)
        self.client = live(["127.0.0.1", "--key", str(KEY), "--no-probe", "--base-port", str(mb_base),
                            "--num-sessions", str(sessions), "--rate", str(rate), "--timeout", str(TIMEOUT),
                            "--output", "json", "--per-flow"])

    def target_session(self, timeout=30):
        """The session number of the flow the middlebox faults, from the client port it names."""
        assert wait_for(lambda: any(line.startswith("flow ") for line in self.mb.out), timeout=timeout), self.mb.out
        line = next(line for line in self.mb.out if line.startswith("flow "))
        client_port = int(line.split()[2].split("->")[0])
        assert wait_for(lambda: self.ticks(), timeout=timeout), self.client.err[-20:]
        sessions = {f["local_port"]: s for s, f in self.ticks()[0].items()}
        assert client_port in sessions, (line, sessions)
        return sessions[client_port]

    def ticks(self):
        """Each complete tick's flow records, by session number."""
        ticks = []
        for line in list(self.client.out):
            rec = json.loads(line)
            if rec["event"] == "stat":
                ticks.append({})
            elif rec["event"] == "flow" and ticks:
                ticks[-1][rec["session"]] = rec
        return [t for t in ticks if len(t) == self.sessions]

    def wait_ticks(self, done, timeout=60):
        """Waits until done(ticks) holds; returns the ticks."""
        assert wait_for(lambda: done(self.ticks()), timeout=timeout, interval=0.1), (
            f"gave up waiting; ticks={len(self.ticks())} stderr={self.client.err[-10:]}")
        return self.ticks()

    def first_tick_sent(self, ticks, session, count):
        """Index of the first tick at which `session` has sent at least `count`."""
        return next(i for i, t in enumerate(ticks) if t[session]["sent"] >= count)

    def verdicts(self):
        """(level, message) of every verdict line the client logged."""
        out = []
        for line in list(self.client.err):
            if line.startswith("{"):
                rec = json.loads(line)
                message = rec.get("fields", {}).get("message", "")
                if message.startswith(("path of flow", "per-flow verdict", "every flow is degraded")):
                    out.append((rec["level"], message))
        return out

    def stop(self):
        rc = self.client.stop()
        self.mb.stop()
        self.server.stop()
        assert rc == 0, self.client.err[-20:]

    def assert_only(self, ticks, session):
        flagged = {s for t in ticks for s, f in t.items() if f["degraded"] and s != session}
        assert not flagged, f"flows {flagged} flagged as well; verdicts={self.verdicts()}"
        others = [m for _, m in self.verdicts() if m.startswith("path of flow") and
                  not m.startswith(f"path of flow {session} (")]
        assert not others, others


def flags(ticks, session):
    return [t[session]["degraded"] for t in ticks]


@needs_middlebox
def test_a_flow_dropping_everything_is_flagged_and_recovers_in_time(spawn, live, tmp_path):
    rate, capacity = 64, effective_capacity(TIMEOUT, 64)
    first, last = 3 * rate, 7 * rate  # four seconds of the flow's Tracers dropped
    path = Path(spawn, live, tmp_path, 16, rate, only_flow=5, drop=1, fault_from=first, fault_until=last)
    try:
        session = path.target_session()
        # Three ticks past one window beyond the last dropped Tracer, the flow must be clean.
        ticks = path.wait_ticks(lambda ts: ts and ts[-1][session]["sent"] >= last + capacity
                                and len(ts) >= path.first_tick_sent(ts, session, last + capacity) + 3)
    finally:
        path.stop()
    start = path.first_tick_sent(ticks, session, first + capacity)
    end = path.first_tick_sent(ticks, session, last + capacity)
    seen = flags(ticks, session)
    context = f"flags={seen} start={start} end={end} verdicts={path.verdicts()}"
    assert seen[:start] == [0] * start, context
    flagged = seen.index(1, start) if 1 in seen[start:] else None
    assert flagged is not None and flagged <= start + 2, context
    recovered = seen.index(0, flagged)
    assert end <= recovered <= end + 2, context
    assert seen[flagged:recovered] == [1] * (recovered - flagged), context
    path.assert_only(ticks, session)
    local, port = ticks[0][session]["local_port"], ticks[0][session]["port"]
    verdicts = [v for v in path.verdicts() if v[1].startswith("path of flow")]
    assert len(verdicts) == 2, verdicts
    assert verdicts[0][0] == "WARN" and re.fullmatch(
        rf"path of flow {session} \({local}->{port}\) degraded: loss \d+\.\d% against 0\.0% for the healthy flows",
        verdicts[0][1]), verdicts
    assert verdicts[1] == ("INFO", f"path of flow {session} ({local}->{port}) recovered"), verdicts


@needs_middlebox
def test_a_flow_delayed_by_a_millisecond_is_flagged_within_three_ticks(spawn, live, tmp_path):
    path = Path(spawn, live, tmp_path, 16, 64, only_flow=3, delay_all_us=1000)
    try:
        session = path.target_session()
        ticks = path.wait_ticks(lambda ts: len(ts) >= 3)
    finally:
        path.stop()
    seen = flags(ticks, session)
    # What the verdict saw: the flow's average and fastest round trip, and the medians, in µs.
    saw = [(t[session]["rtt_avg_ns"] // 1000, t[session]["rtt_min_ns"] // 1000,
            sorted(f["rtt_avg_ns"] for f in t.values())[8] // 1000,
            sorted(f["rtt_min_ns"] for f in t.values())[8] // 1000) for t in ticks]
    assert 1 in seen[:3], f"flags={seen} (avg, min, median avg, median min)={saw} verdicts={path.verdicts()}"
    path.assert_only(ticks, session)
    warn = [m for level, m in path.verdicts() if level == "WARN"]
    # The delay adds to whatever the loaded machine costs every flow, so only the form is fixed.
    assert warn and re.fullmatch(rf"path of flow {session} \(\d+->\d+\) degraded: rtt \S+ against \S+ for the healthy flows",
                                 warn[0]), warn


# 256 a second, so that one lost Tracer in an interval is under the 1 % floor: a flow that loses
# 0.1 % must never reach it, one that loses 5 % reaches it in every interval.
@needs_middlebox
@pytest.mark.parametrize("drop,flagged", [(0.05, True), (0.001, False)])
def test_loss_share_against_the_floor(spawn, live, tmp_path, drop, flagged):
    rate = 256
    path = Path(spawn, live, tmp_path, 8, rate, only_flow=2, drop=drop)
    try:
        session = path.target_session()
        watch = path.capacity + 10 * rate  # ten intervals of counted losses

        def done(ts):
            return ts and (any(flags(ts, session)) or ts[-1][session]["sent"] >= watch)

        ticks = path.wait_ticks(done)
    finally:
        path.stop()
    seen = flags(ticks, session)
    lost = ticks[-1][session]["lost"]
    assert (1 in seen) == flagged, f"drop {drop}: flags={seen} lost={lost} verdicts={path.verdicts()}"
    assert lost > 0, "the middlebox dropped nothing"
    path.assert_only(ticks, session)


# A lossy path that becomes a black hole for five seconds and then lossy again: the flow is
# degraded once, and its reason changes twice, each said once.
@needs_middlebox
def test_a_degraded_flow_whose_fault_changes_says_so_once_per_change(spawn, live, tmp_path):
    rate = 64
    hole_from, hole_until = 4 * rate, 9 * rate
    path = Path(spawn, live, tmp_path, 16, rate, only_flow=4, drop=0.2,
                outage_from=hole_from, outage_until=hole_until)
    try:
        session = path.target_session()
        watch = hole_until + path.capacity + 4 * rate
        ticks = path.wait_ticks(lambda ts: ts and ts[-1][session]["sent"] >= watch)
    finally:
        path.stop()
    path.assert_only(ticks, session)
    verdicts = path.verdicts()
    local, port = ticks[0][session]["local_port"], ticks[0][session]["port"]
    pattern = re.compile(rf"path of flow {session} \({local}->{port}\) (degraded|still degraded): "
                         r"loss (\d+\.\d)% against 0\.0% for the healthy flows")
    seen = [(level, pattern.fullmatch(m)) for level, m in verdicts]
    assert all(level == "WARN" and m for level, m in seen) and len(seen) == 3, verdicts
    assert [m[1] for _, m in seen] == ["degraded", "still degraded", "still degraded"], verdicts
    losses = [float(m[2]) for _, m in seen]
    assert losses[0] < 90 <= losses[1] and losses[2] < 90, verdicts


# Two paths, the bad one carrying half the flows or more: the middlebox black-holes every
# Tracer sent to `bad` of its 32 ports, one flow each. A verdict that compares with the median
# flow finds nothing once the median flow is itself lossy. With all 32 bad no path can be
# singled out: one line says every flow is degraded, and no flow is flagged.
@needs_middlebox
@pytest.mark.parametrize("bad", [16, 20, 28, 32])
def test_a_bad_path_carrying_most_flows_flags_exactly_its_flows(spawn, live, tmp_path, bad):
    rate = 64
    path = Path(spawn, live, tmp_path, 32, rate, fault_ports=bad, drop=1)
    try:
        # Six intervals of counted loss: four more than it takes to be degraded, and time for
        # a wrong flag to show.
        watch = path.capacity + 6 * rate
        ticks = path.wait_ticks(lambda ts: ts and min(f["sent"] for f in ts[-1].values()) >= watch)
    finally:
        path.stop()
    last = ticks[-1]
    on_bad_path = {s for s, f in last.items() if f["port"] in path.fault_ports}
    assert len(on_bad_path) == bad, last
    expected = on_bad_path if bad < 32 else set()
    flagged = {s for s, f in last.items() if f["degraded"]}
    ever = {s for t in ticks for s, f in t.items() if f["degraded"]}
    context = f"flagged={sorted(flagged)} ever={sorted(ever)} verdicts={path.verdicts()}"
    assert flagged == expected and ever == expected, context
    degraded = [re.match(r"path of flow (\d+) \(\d+->\d+\) degraded: loss \d+\.\d% against 0\.0% for the healthy flows$", m)
                for level, m in path.verdicts() if level == "WARN" and m.startswith("path of flow")]
    assert all(degraded) and sorted(int(d[1]) for d in degraded) == sorted(expected), context
    every = [(level, m) for level, m in path.verdicts() if m.startswith("every flow")]
    if bad < 32:
        assert not every, context
    else:
        assert len(every) == 1 and every[0][0] == "WARN", context
        # The healthy flows' loss over their window, which at the start of the outage still
        # holds the Tracers sent before the first loss was counted: about half of it.
        m = re.fullmatch(r"every flow is degraded: loss (\d+\.\d)%", every[0][1])
        assert m and float(m[1]) >= 25, context


# Loss spread evenly over every path, as when every flow crosses one congested uplink: 2 % of
# 128 a second is two or three Tracers an interval, and a tenth of 32 flows lose none in many
# intervals by luck alone. Against the healthy flows' last thousand Tracers that is every flow
# degraded, the one WARN, and no flow is named.
@needs_middlebox
def test_loss_spread_evenly_over_every_path_names_no_flow(spawn, live, tmp_path):
    rate = 128
    path = Path(spawn, live, tmp_path, 32, rate, drop=0.02)
    try:
        watch = path.capacity + 12 * rate  # twelve intervals of counted losses
        ticks = path.wait_ticks(lambda ts: ts and min(f["sent"] for f in ts[-1].values()) >= watch)
    finally:
        path.stop()
    ever = {s for t in ticks for s, f in t.items() if f["degraded"]}
    verdicts = path.verdicts()
    assert not ever and not [m for _, m in verdicts if m.startswith("path of flow")], (sorted(ever), verdicts)
    every = [(level, m) for level, m in verdicts if m.startswith("every flow")]
    assert len(every) == 1 and every[0][0] == "WARN", verdicts
    m = re.fullmatch(r"every flow is degraded: loss (\d+\.\d)%", every[0][1])
    assert m and 1 <= float(m[1]) < 4, verdicts


# ---- The records and lines themselves, in both modes, both formats, with and without a collector.

from fake_collector import FakeCollector, json_lines, write_config  # noqa: E402
import socket  # noqa: E402

CLIENT, SERVER = schema.client(), schema.server()
# Every counter, the once-counted ones too: they are absent from a record while they are 0.
COUNTERS = CLIENT.all_counters
FLOW_KEYS = CLIENT.record_keys(tag=True, labels=schema.FLOW_LABELS)
TEXT_MEMBERS = ("event", "tag", "timestamp", "local_addr", "remote_addr")
SERVER_COUNTERS = SERVER.all_counters
PORT_KEYS = SERVER.record_keys(tag=True, labels=schema.PORT_LABELS)
# A flow's lines: its number, its local port and its server port, then the client's interval
# body (group 4) or final pieces (group 4), which CLIENT reads.
FLOW_LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3}  flow (\d+) (\d+)->(\d+): (.*)$")
FINAL_FLOW_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} final flow (\d+) (\d+)->(\d+):( .*)$")


def start_server(live, ports, *extra):
    base = free_udp_ports(ports)
    server = live(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", str(ports),
                   "--tag", "lab", *extra, "127.0.0.1"])
    assert wait_for(lambda: all(holds_udp_port(server.pid, p) for p in range(base, base + ports)), timeout=10), server.err
    return server, base


def client_of(live, base, sessions, *extra):
    return live(["127.0.0.1", "--key", str(KEY), "--base-port", str(base), "--num-sessions", str(sessions),
                 "--rate", "50", "--tag", "lab", *extra])


def records_by_tick(out, event, member):
    """[(stat record, [following `member` records])...] and the records after the final one."""
    ticks, after_final = [], None
    for rec in json_lines("".join(out)):
        if rec["event"] == event:
            ticks.append((rec, []))
        elif rec["event"] == "final":
            after_final = []
        elif after_final is not None:
            after_final.append(rec)
        elif rec["event"] == member and ticks:
            ticks[-1][1].append(rec)
    return ticks, after_final


def test_flow_records_follow_every_interval_and_final_record(live):
    server, base = start_server(live, 3)
    client = client_of(live, base, 4, "--per-flow", "-o", "json")
    assert wait_for(lambda: sum('"event":"stat"' in line for line in client.out) >= 3, timeout=20), client.err
    assert client.stop() == 0 and server.stop() == 0, client.err
    ticks, finals = records_by_tick(client.out, "stat", "flow")
    assert len(ticks) >= 3
    for stat, flows in ticks:
        assert [f["session"] for f in flows] == [1, 2, 3, 4], flows
        for f in flows:
            assert list(f) == FLOW_KEYS, f
            assert all(isinstance(f[k], int) and f[k] >= 0 for k in f if k not in TEXT_MEMBERS), f
            # The whole five-tuple: the address the socket was given and the server's.
            assert (f["local_addr"], f["remote_addr"]) == (f"127.0.0.1:{f['local_port']}", f"127.0.0.1:{f['port']}"), f
            assert (f["event"], f["tag"], f["timestamp"], f["uptime_ms"], f["degraded"]) == (
                "flow", "lab", stat["timestamp"], stat["uptime_ms"], 0), (f, stat)
        for k in COUNTERS:
            assert sum(f.get(k, 0) for f in flows) == stat.get(k, 0), (k, stat, flows)
        # Four sessions over three ports: each its own local port, the ports round-robin.
        assert len({f["local_port"] for f in flows}) == 4
        assert {f["port"] for f in flows} == set(range(base, base + 3))
    final = json_lines("".join(client.out))[-5]
    assert final["event"] == "final"
    assert [f["event"] for f in finals] == ["flow_final"] * 4 and [f["session"] for f in finals] == [1, 2, 3, 4]
    for k in COUNTERS:
        assert sum(f.get(k, 0) for f in finals) == final.get(k, 0), (k, final, finals)
    assert [(f["local_port"], f["port"]) for f in finals] == [(f["local_port"], f["port"]) for f in ticks[0][1]]
    assert not [line for line in client.err if "path of flow" in line or "verdict off" in line], client.err


PERCENTILE_KEYS = [k for k in schema.client(percentiles=True).keys if k not in CLIENT.keys]


def test_with_percentiles_each_flow_record_carries_its_own_distribution(live):
    server, base = start_server(live, 3)
    client = client_of(live, base, 3, "--per-flow", "--percentiles", "-o", "json")
    assert wait_for(lambda: sum('"event":"stat"' in line for line in client.out) >= 3, timeout=20), client.err
    assert client.stop() == 0 and server.stop() == 0, client.err
    ticks, finals = records_by_tick(client.out, "stat", "flow")
    assert len(ticks) >= 3
    for stat, flows in ticks:
        assert len(flows) == 3
        for f in flows:
            assert list(f) == sorted(FLOW_KEYS + PERCENTILE_KEYS), f
        # The interval's histogram is the sum of the sessions', so each percentile of it lies
        # between the smallest and the largest of the flows' own.
        if all(f["rtt_p50_ns"] for f in flows):
            for k in PERCENTILE_KEYS[:4]:
                assert min(f[k] for f in flows) <= stat[k] <= max(f[k] for f in flows), (k, stat, flows)
    assert len(finals) == 3
    for f in finals:
        assert list(f) == sorted(FLOW_KEYS + PERCENTILE_KEYS) and f["event"] == "flow_final", f
        assert f["rtt_min_ns"] * 99 // 100 <= f["rtt_p50_ns"] <= f["rtt_max_ns"] * 101 // 100, f


def test_text_lines_name_only_the_flows_worth_a_look(live):
    # Two server ports, three sessions without probing: the session sent to the third port,
    # where nothing listens, gets ICMP port unreachable reports; the other two are clean.
    server, base = start_server(live, 2)
    client = client_of(live, base, 3, "--per-flow", "--no-probe")
    interval = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} \[lab\] rtt_avg=")
    assert wait_for(lambda: sum(bool(interval.match(line)) for line in client.out) >= 3, timeout=20), client.out
    assert client.stop() == 0 and server.stop() == 0, client.err
    flow_lines = [line.rstrip("\n") for line in client.out if "  flow " in line]
    assert flow_lines, client.out
    for line in flow_lines:
        m = FLOW_LINE.match(line)
        assert m and "[lab]" not in line, line
        assert CLIENT.read_interval(m[4])["icmp_port_unreachable"] > 0, line
        assert int(m[3]) == base + 2, line
        # Each follows an interval line with the same time text.
    lines = [line.rstrip("\n") for line in client.out]
    for i, line in enumerate(lines):
        if "  flow " in line:
            j = max(k for k in range(i) if interval.match(lines[k]))
            assert lines[j][:12] == line[:12], (lines[j], line)
    # The final line, then one line per session with its date and time.
    assert " final [lab]: " in lines[-4], lines[-5:]
    finals = [FINAL_FLOW_LINE.match(line) for line in lines[-3:]]
    assert all(finals) and [int(m[1]) for m in finals] == [1, 2, 3], lines[-5:]
    for m in finals:
        CLIENT.read_final(m[4])
    assert all(line[:23] == lines[-4][:23] for line in lines[-3:]), lines[-4:]


def test_two_flows_turn_the_verdict_off_once(live):
    server, base = start_server(live, 2)
    client = client_of(live, base, 2, "--per-flow", "-o", "json")
    assert wait_for(lambda: sum('"event":"stat"' in line for line in client.out) >= 3, timeout=20), client.err
    assert client.stop() == 0 and server.stop() == 0
    off = [line for line in client.err if "per-flow verdict off" in line]
    assert len(off) == 1 and json.loads(off[0])["fields"]["message"] == "per-flow verdict off: 2 flows, 3 needed", off


def send_junk(port, count):
    """`count` datagrams with a wrong key and `count` too short, to one server port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        for _ in range(count):
            s.sendto(b"\x00" * 8 + (KEY + 1).to_bytes(8, "big") + b"\x00" * 16, ("127.0.0.1", port))
            s.sendto(b"\x01\x02", ("127.0.0.1", port))
    finally:
        s.close()


@pytest.mark.parametrize("output", ["json", "pretty"])
def test_port_records_and_lines(live, output):
    server, base = start_server(live, 3, "--per-port", "-o", output)
    # Sessions on the first two ports only; junk to the second.
    client = client_of(live, base, 2, "--no-probe")
    stat = (lambda line: '"event":"stat"' in line) if output == "json" else (
        lambda line: re.match(r"^\d\d:\d\d:\d\d\.\d{3} \[lab\] packets_received=", line))
    assert wait_for(lambda: sum(bool(stat(line)) for line in server.out) >= 2, timeout=20), server.err
    send_junk(base + 1, 5)
    count = sum(bool(stat(line)) for line in server.out)
    assert wait_for(lambda: sum(bool(stat(line)) for line in server.out) >= count + 2, timeout=20)
    assert client.stop() == 0 and server.stop() == 0, server.err
    if output == "pretty":
        lines = [line.rstrip("\n") for line in server.out if "  port " in line]
        assert lines, server.out
        junk = []
        for line in lines:
            m = re.match(rf"^\d\d:\d\d:\d\d\.\d{{3}}  port {base + 1}: (.*)$", line)
            assert m, line
            junk.append(SERVER.read_interval(m[1]))
            assert set(junk[-1]) <= {"packets_received", "packets_sent", "invalid_key", "decode_error"}, line
        assert sum(got.get("invalid_key", 0) for got in junk) == 5, lines
        return
    ticks, finals = records_by_tick(server.out, "stat", "port")
    for stat_rec, ports in ticks:
        assert {p["port"] for p in ports} <= {base, base + 1}, ports
        for p in ports:
            assert list(p) == PORT_KEYS and p["event"] == "port", p
            assert (p["tag"], p["timestamp"], p["uptime_ms"]) == ("lab", stat_rec["timestamp"], stat_rec["uptime_ms"])
        if len(ports) == 3:
            for k in SERVER_COUNTERS:
                assert sum(p.get(k, 0) for p in ports) == stat_rec.get(k, 0), (k, stat_rec, ports)
    assert [p["port"] for p in finals] == [base, base + 1], finals
    assert all(p["event"] == "port_final" for p in finals)
    assert (finals[1]["invalid_key"], finals[1]["decode_error"], finals[0]["invalid_key"]) == (5, 5, 0), finals
    final = json_lines("".join(server.out))[-3]
    for k in SERVER_COUNTERS:
        assert sum(p.get(k, 0) for p in finals) == final.get(k, 0), (k, final, finals)


def test_a_ticks_flow_and_port_records_reach_the_collector_as_one_request(live, tmp_path):
    with FakeCollector() as c_col, FakeCollector() as s_col:
        (tmp_path / "c").mkdir()
        (tmp_path / "s").mkdir()
        server, base = start_server(live, 3, "--per-port", "-o", "json", "--config",
                                    write_config(tmp_path / "s", s_col.url))
        client = client_of(live, base, 3, "--per-flow", "--config", write_config(tmp_path / "c", c_col.url))
        c_col.wait_requests(6, timeout=20)
        s_col.wait_requests(6, timeout=20)
        assert client.stop() == 0 and server.stop() == 0, client.err + server.err
        for col, member, n in ((c_col, "flow", 3), (s_col, "port", 3)):
            bodies = [r.body.decode() for r in col.wait_requests(6)]
            i = next(k for k, b in enumerate(bodies) if '"event":"stat"' in b)
            # A stat record alone, then its tick's records as one body joined by line feeds.
            stat, joined = json.loads(bodies[i]), bodies[i + 1]
            assert not joined.endswith("\n") and "\n\n" not in joined, joined
            recs = [json.loads(line) for line in joined.split("\n")]
            assert [r["event"] for r in recs] == [member] * n, (member, joined)
            assert all(r["timestamp"] == stat["timestamp"] for r in recs)
    assert not [line for line in client.err + server.err if "post queue full" in line]
