#!/usr/bin/env python3
"""What publishing to a collector costs in time at the edges of a run: how long a run takes to
exit after SIGINT with the publisher idle, asleep for an hour or retrying a collector that is
down, and how soon the backlog of an outage is delivered once the collector is back.

    /usr/bin/python3 bench/publisher_bench.py --build build/release [--rounds 3] [--outage 10]

Each figure comes from a publishing `echovane --server` (one port, one snapshot a second) on
127.0.0.1; every scenario runs once per round, interleaved, and the median and the spread
(largest - smallest) over the rounds are printed with the host's steal share of the run.

- idle: the collector answers 200; exit seconds after SIGINT once every snapshot so far is
  delivered. Nothing is left to wait for, so this is the run's own shutdown (tens of ms).
- stuck: the collector answered 503 with Retry-After: +7200, so the publisher sleeps for the
  capped hour; the run gives it 5 s after the final record, then exits. Figure: exit seconds.
- down: nothing listens on the collector's port and the publisher retries every 0.1-0.3 s;
  as stuck, the run gives it 5 s. Figure: exit seconds.
- catch-up: the collector is down for --outage seconds, then started; seconds from its start
  until it holds every snapshot printed so far (the publisher's next retry comes within 1.5 s
  of the one-second back-off cap, then the backlog flows).

The end-to-end tests check what these runs must do (the 5 s are given, a stuck publisher is
left behind, every snapshot arrives once, in order); how close to those bounds a run comes
depends on the machine's load, which is why the figures are here and not in the tests.

Build first: cmake --build build/release --target echovane
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

# bench_util (which also puts tests/e2e on the path) and the test helpers are imported once
# ECHOVANE_BIN names the binary under test, since they read it when first imported.
KEY = 0x0B7A6E
GRACE = 5.0


def stats(proc):
    return sum('"event":"stat"' in line for line in proc.out)


def start_server(cfg):
    from bench_util import free_udp_ports
    from server_util import LiveServer
    port = free_udp_ports(1)
    return LiveServer(["--server", "--key", str(KEY), "--base-port", str(port), "--num-sessions", "1",
                       "--output", "json", "--interval", "1", "--config", cfg, "--tag", "bench", "127.0.0.1"])


def exit_seconds(proc):
    t0 = time.monotonic()
    rc = proc.stop(timeout=GRACE + 30)
    took = time.monotonic() - t0
    if rc != 0:
        raise RuntimeError(f"exit {rc}: {''.join(proc.err)[-2000:]}")
    return took


def config(tmp, url, **fields):
    from fake_collector import write_config
    return write_config(tmp, url, **fields)


def wait(cond, timeout, what):
    from harness import wait_for
    if not wait_for(cond, timeout=timeout, interval=0.01):
        raise RuntimeError(f"timed out waiting for {what}")


def idle(tmp):
    from fake_collector import FakeCollector
    with FakeCollector() as c:
        proc = start_server(config(tmp, c.url))
        try:
            wait(lambda: stats(proc) >= 2 and c.count() >= stats(proc), 15, "two delivered snapshots")
            return exit_seconds(proc)
        finally:
            proc.kill()


def stuck(tmp):
    from fake_collector import FakeCollector, Response
    with FakeCollector([Response(503, {"Retry-After": "+7200"})]) as c:
        proc = start_server(config(tmp, c.url))
        try:
            wait(lambda: any("retrying after 3600s" in line for line in proc.err), 15, "the capped retry")
            return exit_seconds(proc)
        finally:
            proc.kill()


def down(tmp):
    from harness import free_tcp_port
    url = f"http://127.0.0.1:{free_tcp_port()}/collect"
    proc = start_server(config(tmp, url, max_queue_size=1, initial_sleep_ms=100, max_sleep_ms=200))
    try:
        wait(lambda: sum(line.startswith("post error") for line in proc.err) >= 3, 15, "three retries")
        return exit_seconds(proc)
    finally:
        proc.kill()


def catch_up(tmp, outage):
    from harness import free_tcp_port
    from outage_util import RestartableCollector
    port = free_tcp_port()
    with RestartableCollector(port) as c:
        proc = start_server(config(tmp, c.url, initial_sleep_ms=100, max_sleep_ms=1000))
        try:
            wait(lambda: stats(proc) >= outage, outage + 15, f"{outage} snapshots")
            up = time.monotonic()
            c.start()
            wait(lambda: c.count() >= stats(proc) >= outage, 60, "the backlog")
            return time.monotonic() - up
        finally:
            proc.kill()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--outage", type=int, default=10, help="seconds the collector is down in catch-up")
    a = ap.parse_args()
    os.environ["ECHOVANE_BIN"] = os.path.abspath(os.path.join(a.build, "echovane"))
    if not os.access(os.environ["ECHOVANE_BIN"], os.X_OK):
        sys.exit(f"no binary at {os.environ['ECHOVANE_BIN']}: build it first")
    from bench_util import cpu_jiffies, steal_share

    scenarios = [("idle", idle), ("stuck", stuck), ("down", down),
                 ("catch-up", lambda tmp: catch_up(tmp, a.outage))]
    figures = {name: [] for name, _ in scenarios}
    steal = {name: [] for name, _ in scenarios}
    for r in range(a.rounds):
        for name, run in scenarios:
            with tempfile.TemporaryDirectory() as tmp:
                before = cpu_jiffies()
                figures[name].append(run(tmp))
                steal[name].append(steal_share(before, cpu_jiffies()))
            print(f"round {r + 1} {name:9s} {figures[name][-1]:7.3f} s  steal {steal[name][-1]:.1%}", flush=True)
    print(f"\n{'scenario':9s} {'median s':>9s} {'spread s':>9s} {'steal max':>9s}")
    for name, _ in scenarios:
        v = figures[name]
        print(f"{name:9s} {statistics.median(v):9.3f} {max(v) - min(v):9.3f} {max(steal[name]):9.1%}")
    print(f"(stuck and down include the {GRACE:.0f} s the run gives the publisher)")


if __name__ == "__main__":
    main()
