"""Publishing through collector outages: a collector that is down for a minute, one restarted
mid-run, and one that never answers. Every snapshot offered while the queue had room arrives
once and in order, and the statistics on standard output go on untouched.

Each test runs a real server and a real client against it, both publishing to the same
collector; their tags tell the two streams apart."""
import json
import os
import re
import signal
import time

import pytest

from conftest import free_tcp_port, free_udp_ports, wait_for
from fake_collector import write_config
from outage_util import RestartableCollector, SilentListener, records
from server_util import LiveServer, wait_reflecting

KEY = 0x0B7A6E
RETRY_LINE = re.compile(r"^post error: (request failed: .*), retrying in (\d+\.\d\d)s$")
QUEUE_FULL = "post queue full, dropping snapshot"
# Quick catch-up after an outage: bases 100, 200, 400, 800, then 1000 ms for every retry.
BACKOFF = {"initial_sleep_ms": 100, "max_sleep_ms": 1000}


@pytest.fixture
def pair():
    """pair(cfg) -> (server, client): a publishing server and a publishing client measuring it."""
    started = []

    def _start(cfg):
        port = free_udp_ports(1)
        common = ["--key", str(KEY), "--base-port", str(port), "--num-sessions", "1", "--output", "json",
                  "--interval", "1", "--config", cfg]
        server = LiveServer(["--server", *common, "--tag", "srv", "127.0.0.1"])
        started.append(server)
        assert wait_for(lambda: any("Starting server" in l for l in server.err), timeout=5), server.err
        assert wait_reflecting(server.pid, port, KEY), server.err
        client = LiveServer([*common, "--tag", "cli", "--rate", "50", "127.0.0.1"])
        started.append(client)
        return server, client

    yield _start
    for p in started:
        p.kill()


def stat_count(proc):
    return sum('"event":"stat"' in line for line in proc.out)


def stop_all(procs):
    """SIGINT to every PID at once; waits for each; returns the seconds each took to exit."""
    t0 = time.monotonic()
    for p in procs:
        os.kill(p.pid, signal.SIGINT)
    took = []
    for p in procs:
        rc = p.wait_exit(timeout=15)
        took.append(time.monotonic() - t0)
        assert rc == 0, f"{p.args} exited {rc}; stderr: {''.join(p.err)[-3000:]}"
    return took


def printed(proc):
    """(stat lines, stat records, final record) from standard output: one final, last."""
    recs = records(proc.out)
    finals = [rec for _, rec in recs if rec["event"] == "final"]
    assert len(finals) == 1 and recs[-1][1]["event"] == "final", proc.out
    stats = recs[:-1]
    assert all(rec["event"] == "stat" for _, rec in stats), proc.out
    return [line for line, _ in stats], [rec for _, rec in stats], finals[0]


def assert_one_record_per_second(stats, who):
    """Interval records fall on the run's one-second grid: the k-th (from 0) never before
    (k + 1) s of uptime, so none came early or twice, and each after the one before. A tick's
    grid starts when the statistics do, at or after the uptime's start. How late a busy
    machine lets a tick run is not bounded here."""
    steps = [b["uptime_ms"] - a["uptime_ms"] for a, b in zip(stats, stats[1:])]
    assert steps and all(s > 0 for s in steps), (who, steps)
    assert all(rec["uptime_ms"] >= 1000 * (k + 1) for k, rec in enumerate(stats)), (who, steps)


def without_clock(rec):
    return {k: v for k, v in rec.items() if k not in ("timestamp", "uptime_ms")}


def figures(bodies, procs_tags):
    """Per stream: snapshots offered (printed intervals + final), delivered, duplicate bodies."""
    out = []
    for proc, tag in procs_tags:
        mine = [b for b in bodies if json.loads(b)["tag"] == tag]
        out.append(f"{tag} offered {stat_count(proc) + 1} delivered {len(mine)} "
                   f"duplicates {len(mine) - len(set(mine))}")
    return "; ".join(out)


def assert_delivered_in_order(proc, bodies, tag, repeated=None):
    """The collector's `tag` stream is the printed interval lines byte for byte, then the
    collector's own final record with the printed totals; `repeated` is the one body allowed
    (and required) to arrive twice in a row."""
    lines, stats, final = printed(proc)
    mine = [b for b in bodies if json.loads(b)["tag"] == tag]
    if repeated is not None:
        i = mine.index(repeated)
        assert mine[i + 1] == repeated and mine.count(repeated) == 2, (tag, repeated, mine)
        del mine[i]
    assert len(mine) == len(set(mine)), f"{tag}: a snapshot arrived twice"
    assert mine[:-1] == lines, f"{tag}: collector stream differs from standard output"
    copy = json.loads(mine[-1])
    assert copy["event"] == "final" and without_clock(copy) == without_clock(final), (copy, final)
    # The collector gets the very record standard output printed, clock readings included.
    assert copy["uptime_ms"] == final["uptime_ms"] and copy["timestamp"] == final["timestamp"], (copy, final)
    return stats, final


def assert_measurement_untouched(server, client):
    _, sstats, sfinal = printed(server)
    _, cstats, cfinal = printed(client)
    assert_one_record_per_second(sstats, "server")
    assert_one_record_per_second(cstats, "client")
    # 50 Tracers/s on loopback: none lost, all reflected, and the sending never stalls while
    # the collector is away. A sender held up by the publisher would send nothing in the
    # outage's seconds, so every interval must have sent some; and missed send ticks are
    # skipped, never sent in a burst, so no interval sends more than its span allows.
    for a, b in zip(cstats, cstats[1:]):
        sent = b["sent"] - a["sent"]
        span_s = (b["uptime_ms"] - a["uptime_ms"]) / 1000
        assert 0 < sent <= 50 * span_s + 2, (a, b)
    assert all(r["lost"] == 0 for r in cstats) and cfinal["lost"] == 0, cfinal
    assert 0 <= cfinal["sent"] - cfinal["received"] <= 3, cfinal
    assert sfinal["packets_sent"] == sfinal["packets_received"] >= cfinal["received"], (sfinal, cfinal)


def retries(proc):
    """(message, delay) of every retry line; no other publisher line but a full queue may appear."""
    lines = [l.rstrip("\n") for l in proc.err if l.startswith("post ") and l.rstrip("\n") != QUEUE_FULL]
    matched = [RETRY_LINE.match(l) for l in lines]
    assert all(matched), lines
    return [(m.group(1), float(m.group(2))) for m in matched]


def wait_caught_up(collector, procs, tags, timeout=15.0):
    """Waits until the collector holds every interval snapshot printed so far by each process."""
    def done():
        bodies = [json.loads(b) for b in collector.bodies()]
        return all(sum(b["tag"] == t for b in bodies) >= stat_count(p) for p, t in zip(procs, tags))
    assert wait_for(done, timeout=timeout, interval=0.05), (
        f"not caught up after {timeout}s: collector {collector.count()}, printed "
        f"{[stat_count(p) for p in procs]}")


def finish(collector, server, client):
    """Stops both processes; waits for both final records; returns the exit times."""
    took = stop_all([client, server])
    wait_caught_up(collector, [server, client], ["srv", "cli"], timeout=1)
    assert wait_for(lambda: sum('"event":"final"' in b for b in collector.bodies()) == 2, timeout=5), \
        collector.bodies()[-4:]
    return took


@pytest.mark.timeout(150)
def test_collector_down_for_a_minute_gets_every_snapshot_once_in_order(tmp_path, pair):
    port = free_tcp_port()
    cfg = write_config(tmp_path, f"http://127.0.0.1:{port}/collect", **BACKOFF)
    with RestartableCollector(port) as c:
        server, client = pair(cfg)
        time.sleep(60)
        backlog = (stat_count(server), stat_count(client))
        up = time.monotonic()
        c.start()
        wait_caught_up(c, [server, client], ["srv", "cli"])
        caught_up = time.monotonic() - up
        time.sleep(3)
        took = finish(c, server, client)
        bodies = c.bodies()
    print(f"\noutage 60s: backlog server {backlog[0]} client {backlog[1]}, caught up in {caught_up:.2f}s, "
          f"{figures(bodies, [(server, 'srv'), (client, 'cli')])}, exits {took[0]:.2f}s / {took[1]:.2f}s")
    assert min(backlog) >= 58, backlog
    # The next retry comes at most 1.5 s after the collector is back (the delays below), then
    # the backlog flows (wait_caught_up waited for it); how long that takes depends on the
    # machine's load and is measured in bench/publisher_bench.py.
    for proc, tag in [(server, "srv"), (client, "cli")]:
        assert_delivered_in_order(proc, bodies, tag)
        tries = retries(proc)
        assert len(tries) >= 40, (tag, len(tries))
        assert not any(QUEUE_FULL in l for l in proc.err), tag
        assert all(f"connect to 127.0.0.1 port {port}" in m for m, _ in tries), tries[:3]
        bases = [min(100 * 2 ** k, 1000) / 1000 for k in range(len(tries))]
        assert all(0.5 * b - 0.01 <= d <= 1.5 * b + 0.01 for (_, d), b in zip(tries, bases)), (tag, tries[:8])
    assert_measurement_untouched(server, client)
    # With everything delivered nothing holds the exit; a run that waited for the idle
    # publisher anyway would take its whole 5 s, on any machine.
    assert all(t < 5 for t in took), took


@pytest.mark.parametrize("cut", [False, True], ids=["between-requests", "stored-then-cut"])
def test_collector_restarted_mid_run(tmp_path, pair, cut):
    # Stopped between requests, the collector never holds a snapshot it did not answer: each
    # arrives exactly once. Cut after storing one, it holds a snapshot the publisher saw fail:
    # exactly that one arrives again, right after itself.
    port = free_tcp_port()
    cfg = write_config(tmp_path, f"http://127.0.0.1:{port}/collect", **BACKOFF)
    with RestartableCollector(port) as c:
        c.start()
        server, client = pair(cfg)
        assert wait_for(lambda: c.count() >= 6, timeout=10), c.bodies()
        if cut:
            c.cut_next()
            c.wait_cut()
        else:
            c.stop()
        time.sleep(3)
        up = time.monotonic()
        c.start()
        wait_caught_up(c, [server, client], ["srv", "cli"])
        caught_up = time.monotonic() - up
        time.sleep(2)
        finish(c, server, client)
        bodies = c.bodies()
        repeated = bodies[c.cut_at] if cut else None
    print(f"\nrestart ({'cut' if cut else 'clean'}): {figures(bodies, [(server, 'srv'), (client, 'cli')])}, "
          f"caught up in {caught_up:.2f}s")
    for proc, tag in [(server, "srv"), (client, "cli")]:
        mine = repeated if repeated and f'"tag":"{tag}"' in repeated else None
        assert_delivered_in_order(proc, bodies, tag, mine)
        assert retries(proc), f"{tag}: no retry during the outage"
        assert not any(QUEUE_FULL in l for l in proc.err), tag
    assert_measurement_untouched(server, client)


def test_collector_that_never_answers_fills_the_queue_and_shutdown_stays_bounded(tmp_path, pair):
    queue = 3
    with SilentListener() as listener:
        cfg = write_config(tmp_path, listener.url, timeout_secs=1, max_queue_size=queue, **BACKOFF)
        server, client = pair(cfg)
        assert wait_for(lambda: min(stat_count(server), stat_count(client)) >= queue + 5, timeout=15)
        took = stop_all([client, server])
        connections = listener.connections()
    print(f"\nsilent collector: {connections} connections, exits {took[0]:.2f}s / {took[1]:.2f}s")
    assert connections >= 2 and listener.received > 0
    for proc, tag in [(server, "srv"), (client, "cli")]:
        tries = retries(proc)
        assert len(tries) >= 2 and all("timed out" in m for m, _ in tries), (tag, tries)
        # One snapshot in flight for ever, `queue` waiting: every later tick is refused once.
        full = [l for l in proc.err if l.rstrip("\n") == QUEUE_FULL]
        assert len(full) == stat_count(proc) - 1 - queue, (tag, len(full), stat_count(proc))
    assert_measurement_untouched(server, client)
    # The run gives the stuck publisher its 5 s, then leaves it; a run that waited on would
    # fail stop_all's own time limit.
    assert all(t >= 5 for t in took), took
