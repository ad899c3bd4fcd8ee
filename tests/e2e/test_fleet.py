"""Runs of many targets (several TARGETs, or --targets FILE): the file's forms and its refusals,
one record per target per interval that names its target, in both formats and at the collector,
a target that never answers dropped alone, --source's own address left out, and the file read
again while the run goes on."""
import json
import os
import re
import subprocess

import pytest

import prometheus_util
import schema
from conftest import free_tcp_port, free_udp_ports, holds_udp_port, run, wait_for
from fake_collector import FakeCollector, write_config
from fake_reflector import FakeReflector, encode

KEY = 0x7A11
INTERVAL_LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} target=(\S+) (.*)$")
FINAL_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} target=(\S+) final(?: \[mesh\])?:(.*)$")


def start_servers(live, hosts, sessions=2):
    """One echovane server per host (an address to bind), each on free ports; their bases."""
    bases = []
    for host in hosts:
        base = free_udp_ports(sessions)
        srv = live(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", str(sessions), host])
        assert wait_for(lambda: holds_udp_port(srv.pid, base), timeout=8), "".join(srv.err)
        bases.append(base)
    return bases


def client(*args, timeout=60):
    return run(["--key", str(KEY), "--num-sessions", "2", "--rate", "40", "--interval", "0.5", *args],
               timeout=timeout)


def json_log(stderr):
    return [json.loads(line) for line in stderr.splitlines() if line.startswith("{")]


def about(lines, target):
    """The JSON log lines whose "target" field names `target`."""
    return [line for line in lines if line["fields"].get("target") == target]


@pytest.mark.parametrize("text, line, reason", [
    ("# the mesh\n\n127.0.0.1 lo\n  # indented comment\n::1\nbad..host\n", 6,
     "target 'bad..host' is not a valid IP address or hostname (invalid label)"),
    ("127.0.0.1\n[::1]:{base} six\n127.0.0.1:{base}\n", 3, "duplicate of line 1"),
    ("[::1]:{base}\n[0::1]:{base}\n", 2, "duplicate of line 1"),
    ("127.0.0.1 a\n127.0.0.2 A\n", 2, "name 'A' is already used on line 1"),
    ("127.0.0.1:0\n", 1, "target '127.0.0.1:0': base port '0' is not a decimal integer in 1..=65535"),
])
def test_a_bad_line_is_refused_with_its_number_before_anything_is_sent(tmp_path, text, line, reason):
    with FakeReflector(KEY, ports=2) as fake:
        fake.probe_replies = [lambda req: encode(0, KEY, req["payload"], fake.first_port, fake.last_port)]
        path = tmp_path / "hosts.txt"
        path.write_text(text.format(base=fake.base))
        c = client("--base-port", str(fake.base), "--duration", "1", "--targets", str(path))
        received = list(fake.received)
    assert c.returncode == 1, c.stderr
    assert c.stdout == ""
    assert c.stderr.endswith(f"Error: {path}:{line}: {reason}\n"), c.stderr
    assert received == []


def test_positional_targets_are_refused_like_the_file_refuses_its_lines():
    c = client("127.0.0.1:9000", "localhost", "127.0.0.1")
    assert (c.returncode, c.stderr) == (1, "Error: target '127.0.0.1' is given twice\n")
    c = client("127.0.0.1", "[::1]")
    assert c.returncode == 1 and c.stderr.startswith("Error: target '[::1]'"), c.stderr


def stat_records(records):
    return [r for r in records if r["event"] == "stat"]


@pytest.mark.parametrize("output", ["json", "pretty"])
@pytest.mark.parametrize("collector", [False, True], ids=["stdout", "collector"])
def test_every_target_has_its_records(live, tmp_path, output, collector):
    v4, v6 = start_servers(live, ["127.0.0.1", "::1"])
    hosts = tmp_path / "hosts.txt"
    # Comments, blank lines, an IPv6 target with a name and one without a port (--base-port).
    hosts.write_text(f"# two servers\n\n[::1]:{v6}   six\n   \n127.0.0.1\n")
    targets = {f"127.0.0.1:{v4}": ("127.0.0.1", None), f"[::1]:{v6}": ("::1", "six")}
    args = ["--duration", "2", "--output", output, "--base-port", str(v4), "--targets", str(hosts), "--tag", "mesh"]
    with FakeCollector() as col:
        if collector:
            args += ["--config", write_config(tmp_path, col.url)]
        c = client(*args)
        posted = [json.loads(line) for req in col.requests for line in req.body.decode().splitlines()]
    assert c.returncode == 0, c.stderr
    table = schema.client()
    if output == "json":
        records = [json.loads(line) for line in c.stdout.splitlines()]
    else:
        records = []
        interval = [INTERVAL_LINE.match(line) for line in c.stdout.splitlines() if not FINAL_LINE.match(line)]
        finals = [FINAL_LINE.match(line) for line in c.stdout.splitlines() if FINAL_LINE.match(line)]
        assert all(interval), c.stdout
        for m in interval:
            assert m.group(2).startswith("[mesh] "), m.group(0)
            table.read_interval(m.group(2)[len("[mesh] "):])
        assert sorted(m.group(1) for m in finals) == sorted(targets), c.stdout
        for m in finals:
            final = table.read_final(m.group(2))
            assert final["received"] > 0, m.group(0)
        # Every tick prints one line per target, the targets in the same order every time.
        names = [m.group(1) for m in interval]
        assert len(names) >= 4 and len(names) % 2 == 0, c.stdout
        assert set(names[0::2]) | set(names[1::2]) == set(targets) and names[0] != names[1], names
    for recs, where in ((records, "stdout"), (posted if collector else [], "collector")):
        if not recs:
            continue
        for r in recs:
            source, name = targets[r["target"]]
            labels = (*schema.TARGET_LABELS, *([schema.TARGET_NAME] if name else []))
            assert sorted(r) == table.record_keys(tag=True, labels=labels), (where, r)
            assert r["source"] == source and r.get("target_name") == name, (where, r)
        by_tick = {}
        for r in stat_records(recs):
            by_tick.setdefault(r["uptime_ms"], []).append(r["target"])
        assert len(by_tick) >= 2 and all(sorted(t) == sorted(targets) for t in by_tick.values()), (where, by_tick)
        finals = [r for r in recs if r["event"] == "final"]
        assert sorted(r["target"] for r in finals) == sorted(targets), (where, finals)
        assert all(r["received"] > 0 and r["lost"] == 0 for r in finals), (where, finals)
    if collector:
        # One request per target's record, as a run of one target posts its own.
        assert all(len(req.body.decode().splitlines()) == 1 for req in col.requests), col.requests


def test_a_target_that_never_answers_is_dropped_alone(live):
    a, b = start_servers(live, ["127.0.0.1", "127.0.0.1"])
    dead = free_udp_ports(1)
    silent = f"127.0.0.1:{dead}"
    c = client("--output", "json", "--probe-timeout", "6.5", "--duration", "8", f"127.0.0.1:{a}", silent,
               f"127.0.0.1:{b}")
    assert c.returncode == 0, c.stderr
    log = json_log(c.stderr)
    warns = [line for line in log if line["level"] == "WARN" and "no probe reply" in line["fields"]["message"]]
    assert [about(warns, silent)] == [warns] and len(warns) == 1, warns
    errors = [line for line in about(log, silent) if line["level"] == "ERROR"
              and "no valid probe reply" in line["fields"]["message"]]
    assert len(errors) == 1 and "within 6.5 s" in errors[0]["fields"]["message"], errors
    records = [json.loads(line) for line in c.stdout.splitlines()]
    assert {r["target"] for r in records} == {f"127.0.0.1:{a}", f"127.0.0.1:{b}"}, records[-3:]
    finals = [r for r in records if r["event"] == "final"]
    assert len(finals) == 2 and all(r["received"] > 0 for r in finals), finals
    # The probes' lines name their targets.
    for port in (a, b):
        answered = [line for line in about(log, f"127.0.0.1:{port}")
                    if line["fields"]["message"].startswith("Probe response ports")]
        assert len(answered) == 1, log


@pytest.mark.parametrize("stop", [["--probe-timeout", "1"], ["--duration", "1.5"]], ids=["probe-timeout", "duration"])
def test_a_run_whose_every_target_is_dropped_fails(stop):
    dead = free_udp_ports(2)
    c = client("--output", "json", *stop, f"127.0.0.1:{dead}", f"127.0.0.1:{dead + 1}")
    assert c.returncode == 1, c.stderr
    assert c.stdout == ""
    errors = [line for line in json_log(c.stderr) if line["level"] == "ERROR"
              and "no valid probe reply" in line["fields"]["message"]]
    assert sorted(line["fields"]["target"] for line in errors) == [f"127.0.0.1:{dead}", f"127.0.0.1:{dead + 1}"], errors


def test_the_source_address_is_left_out_of_the_targets(live, tmp_path):
    # Every host of a mesh runs with one file: its own address is skipped, once.
    base, = start_servers(live, ["127.0.0.2"])
    hosts = tmp_path / "hosts.txt"
    hosts.write_text(f"127.0.0.1:{base}\n127.0.0.2:{base}\n")
    c = client("--output", "json", "--duration", "1.5", "--source", "127.0.0.1", "--targets", str(hosts))
    assert c.returncode == 0, c.stderr
    skipped = [line for line in json_log(c.stderr) if line["fields"]["message"].startswith("Skipping target")]
    assert len(skipped) == 1 and skipped[0]["fields"]["target"] == f"127.0.0.1:{base}", skipped
    records = [json.loads(line) for line in c.stdout.splitlines()]
    assert records and {(r["target"], r["source"]) for r in records} == {(f"127.0.0.2:{base}", "127.0.0.1")}


def test_a_host_whose_file_names_only_itself_waits_for_the_file(live, tmp_path):
    # A mesh's first host, or one whose peers have all been taken out of the file: it stays up
    # and measures the peers the file gains, instead of ending (and leaving the mesh for good).
    base, = start_servers(live, ["127.0.0.1"])
    me, peer = f"127.0.0.2:{base}", f"127.0.0.1:{base}"
    hosts = tmp_path / "hosts.txt"
    hosts.write_text(f"{me} me\n")
    run_ = live(["--key", str(KEY), "--num-sessions", "2", "--rate", "40", "--interval", "0.5", "--output", "json",
                 "--source", "127.0.0.2", "--targets", str(hosts)])

    def waits():
        return [line for line in json_log("".join(run_.err)) if line["fields"]["message"] ==
                f"no target left to measure; waiting for {hosts} to change"]

    def measuring(target):
        return any(json.loads(line)["target"] == target for line in list(run_.out)[-4:])

    assert wait_for(lambda: waits(), timeout=10), "".join(run_.err)
    hosts.write_text(f"{me} me\n{peer} peer\n")
    assert wait_for(lambda: measuring(peer), timeout=15), "".join(run_.err)
    assert run_.popen.poll() is None and len(waits()) == 1
    hosts.write_text(f"{me} me\n")
    assert wait_for(lambda: len(waits()) == 2, timeout=10), "".join(run_.err)

    def finals():
        return [json.loads(line)["target"] for line in list(run_.out) if '"event":"final"' in line]

    # The removed peer's final record goes out with the next tick.
    assert wait_for(lambda: finals(), timeout=10) and finals() == [peer], finals()
    assert run_.popen.poll() is None
    assert run_.stop() == 0, "".join(run_.err)


@pytest.mark.skipif(prometheus_util.promtool_binary() is None,
                    reason="promtool is not installed (scripts/install-deps installs it)")
def test_every_client_series_names_its_target(live):
    a, b = start_servers(live, ["127.0.0.1", "127.0.0.1"])
    targets = {f"127.0.0.1:{a}", f"127.0.0.1:{b}"}
    port = free_tcp_port()
    c = live(["--key", str(KEY), "--num-sessions", "2", "--rate", "40", "--interval", "0.5", "--output", "json",
              "--per-flow", "--percentiles", "--metrics", f"127.0.0.1:{port}", *sorted(targets)])
    # Two ticks of both targets' records: the endpoint has published a tick of both.
    assert wait_for(lambda: sum('"event":"stat"' in line for line in c.out) >= 4, timeout=15), c.err
    status, _, text = prometheus_util.scrape(port)
    assert status == 200, text
    lint = subprocess.run([prometheus_util.promtool_binary(), "check", "metrics"], input=text,
                          capture_output=True, text=True, timeout=30)
    assert lint.returncode == 0 and lint.stdout + lint.stderr == "", (lint.stdout, lint.stderr, text)
    client_samples = [(n, labels) for n, labels, _ in prometheus_util.labelled_samples(text)
                      if n.startswith("echovane_client_")]
    assert client_samples and all(labels.get("target") in targets for _, labels in client_samples), text
    # One sample per target of each of the run's own series, the histogram's too.
    for name in ("echovane_client_sent_total", "echovane_client_rtt_avg_seconds", "echovane_client_rtt_seconds_count"):
        assert sorted(labels["target"] for n, labels in client_samples if n == name) == sorted(targets), (name, text)
    # A flow's series keep the labels that stay the same from run to run: its session, its
    # server port, its target; never the ephemeral local port.
    flows = [labels for n, labels in client_samples if n == "echovane_client_flow_sent_total"]
    assert len(flows) == 4 and all(set(labels) == {"session", "port", "target"} for labels in flows), flows
    assert c.stop() == 0, c.err


def test_the_targets_file_is_read_again_when_it_changes(live, tmp_path):
    a, b, c = start_servers(live, ["127.0.0.1"] * 3)
    ta, tb, tc = (f"127.0.0.1:{p}" for p in (a, b, c))
    hosts = tmp_path / "hosts.txt"
    hosts.write_text(f"{ta}\n{tb} b\n")
    run_ = live(["--key", str(KEY), "--num-sessions", "2", "--rate", "40", "--interval", "0.5", "--output", "json",
                 "--summary", "--targets", str(hosts)], env={"ECHOVANE_LOG": "echovane::client=debug,info"})

    def records():
        return [json.loads(line) for line in list(run_.out)]

    def logged(level, start):
        return [line for line in json_log("".join(run_.err))
                if line["level"] == level and line["fields"]["message"].startswith(start)]

    def stats_of(target):
        return [r for r in records() if r["target"] == target and r["event"] == "stat"]

    assert wait_for(lambda: stats_of(ta) and stats_of(tb), timeout=15), "".join(run_.err)
    # B and C, C renamed: A's sessions stop and its final record is printed; C is probed and started.
    hosts.write_text(f"# A has gone\n{tb} b\n{tc} c\n")
    assert wait_for(lambda: logged("INFO", "targets from"), timeout=10), "".join(run_.err)
    assert [line["fields"]["message"] for line in logged("INFO", "targets from")] == [
        f"targets from {hosts}: 1 added, 1 removed"]
    assert wait_for(lambda: len(stats_of(tc)) >= 2, timeout=15), "".join(run_.err)
    finals_of_a = [r for r in records() if r["target"] == ta and r["event"] == "final"]
    assert len(finals_of_a) == 1 and finals_of_a[0]["received"] > 0, finals_of_a
    after_a = records().index(finals_of_a[0])
    assert all(r["target"] != ta for r in records()[after_a + 1:]), records()[after_a:]
    assert stats_of(tc)[-1]["target_name"] == "c" and stats_of(tb)[-1]["target_name"] == "b"

    # An invalid edit is kept out: one ERROR, the running targets go on as they were.
    hosts.write_text(f"{ta}\n{tb} b\n{tc} c\nbad..host\n")
    assert wait_for(lambda: logged("ERROR", str(hosts)), timeout=10), "".join(run_.err)
    seen = len(records())
    assert wait_for(lambda: len([r for r in records()[seen:] if r["event"] == "stat"]) >= 4, timeout=15)
    assert {r["target"] for r in records()[seen:]} == {tb, tc}, records()[seen:]
    assert [line["fields"]["message"] for line in logged("ERROR", str(hosts))] == [
        f"{hosts}:4: target 'bad..host' is not a valid IP address or hostname (invalid label)"]
    assert len(logged("INFO", "targets from")) == 1

    assert run_.stop() == 0, "".join(run_.err)
    finals = [r for r in records() if r["event"] == "final"]
    assert sorted(r["target"] for r in finals) == sorted([ta, tb, tc]), finals
    # The summary has a block for every target the run measured, the removed one too, then
    # one line for all whose figures are the final records' sums.
    err = "".join(run_.err)
    # Each session's end names its target: A's two at its removal, the others' at the stop.
    ends = [line["fields"].get("target") for line in json_log(err)
            if line["fields"]["message"] == "Session task was cancelled"]
    assert sorted(ends) == sorted([ta, ta, tb, tb, tc, tc]) and ends[:2] == [ta, ta], ends
    headings = re.findall(r"^--- echovane (\S+)(?: \((\w+)\))? ---$", err, re.M)
    assert headings == [(ta, ""), (tb, "b"), (tc, "c")], err[-2000:]
    total = {k: sum(r[k] for r in finals) for k in ("sent", "received", "lost")}
    assert (f"all 3 targets: tracers {total['sent']} sent, {total['received']} received, {total['lost']} lost "
            in err), err[-1000:]


def test_the_workers_a_reload_starts_end_with_the_targets_it_added(live, tmp_path):
    """Targets that reloads add share workers of their own, which end when the last of them has
    left: a file that grows and shrinks again leaves the process with the threads it had."""
    a, b, c = start_servers(live, ["127.0.0.1"] * 3)
    ta, tb, tc = (f"127.0.0.1:{p}" for p in (a, b, c))
    hosts = tmp_path / "hosts.txt"
    hosts.write_text(f"{ta}\n")
    run_ = live(["--key", str(KEY), "--num-sessions", "2", "--rate", "40", "--interval", "0.5", "--output", "json",
                 "--targets", str(hosts)])

    def threads():
        return len(os.listdir(f"/proc/{run_.pid}/task"))

    def reloads():
        return [line["fields"]["message"] for line in json_log("".join(run_.err))
                if line["fields"]["message"].startswith("targets from")]

    def measuring(*targets):
        seen = {json.loads(line)["target"] for line in list(run_.out)[-20:]}
        return set(targets) <= seen

    assert wait_for(lambda: measuring(ta), timeout=15), "".join(run_.err)
    alone = threads()
    # A set has as many workers as the runtime: one per processor the process may run on. (A
    # thread that hands freed memory back lives for a moment after each removal: waited out.)
    grown = alone + len(os.sched_getaffinity(run_.pid))
    # (file, the reload line, the targets then measured, whether the added workers run)
    steps = [
        (f"{ta}\n{tb}\n", "1 added, 0 removed", (ta, tb), True),
        (f"{ta}\n{tb}\n{tc}\n", "1 added, 0 removed", (ta, tb, tc), True),  # C joins B's workers
        (f"{ta}\n{tc}\n", "0 added, 1 removed", (ta, tc), True),  # C still runs there
        (f"{ta}\n", "0 added, 1 removed", (ta,), False),
        (f"{ta}\n{tb}\n", "1 added, 0 removed", (ta, tb), True),  # a new set
        (f"{ta}\n", "0 added, 1 removed", (ta,), False),
    ]
    for i, (text, reload, targets, added_workers) in enumerate(steps):
        hosts.write_text(text)
        assert wait_for(lambda: len(reloads()) == i + 1, timeout=10), "".join(run_.err)
        assert reloads()[-1] == f"targets from {hosts}: {reload}", reloads()
        assert wait_for(lambda: measuring(*targets), timeout=15), (i, "".join(run_.err))
        want = grown if added_workers else alone
        assert wait_for(lambda: threads() == want, timeout=5), (i, alone, want, threads())
    assert run_.stop() == 0, "".join(run_.err)
