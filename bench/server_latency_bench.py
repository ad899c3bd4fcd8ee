#!/usr/bin/env python3
"""Server round-trip benchmark on loopback at 1 000 Tracers per second (one session): what the
server adds to a round trip, and what it costs per datagram, when datagrams come one at a time.

    /usr/bin/python3 bench/server_latency_bench.py --build build/release [--reference OLD_ECHOVANE]
        [--seconds 6] [--rounds 5] [--server-cpus 2] [--client-cpus 4]

Two parts, each in interleaved rounds (every configuration once per round, so that load from
other processes hits all of them alike); medians and the spread (largest - smallest) over the
rounds are reported, and the host's steal share of every run is printed next to it.

- batch: echovane's client against `echovane --server --num-sessions 1` of this build and,
  with --reference, of an earlier build (for example main before a change, built into another
  directory). Figures: the client's round trip (its per-interval averages weighted by their
  samples, the first interval left out) and the server's CPU time per datagram
  (/proc/<pid>/task/*/schedstat over the client's measuring window).
- busy-poll: echovane's client against `echovane --server --busy-poll --num-sessions 1`,
  against the plain server, and bench/tools/client_pingpong_baseline (blocking, one Tracer at
  a time) against bench/tools/server_baseline_reflector --busy-poll 1. Also the time from
  SIGINT to exit of the busy-polling server.

Build first: cmake --build build/release --target echovane server_baseline_reflector client_pingpong_baseline
"""
import argparse
import os
import shlex
import signal
import statistics
import subprocess
import sys
import time

from bench_util import cpu_jiffies, steal_share, stop
from client_bench import KEY, Server, cpu_seconds, figures, interval_rtt, pinned, run_client

RATE = 1000


def echovane_server(binary, *extra):
    return lambda base: [binary, "--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "1",
                         "--interval", "3600", *extra, "127.0.0.1"]


def client_run(echovane, server_cmd, seconds, server_cpus, client_cpus):
    """One echovane client run against a fresh server; returns its figures."""
    before = cpu_jiffies()
    with Server(server_cmd, 1, server_cpus) as srv:
        r = run_client(echovane, srv.base, 1, RATE, seconds, client_cpus, server_pid=srv.proc.pid)
        stopped = time.monotonic()
        srv.proc.send_signal(signal.SIGINT)
        srv.proc.wait(timeout=10)
        exit_s = time.monotonic() - stopped
    rtt, rtt_min = interval_rtt(r["stats"])
    received = r["stats"][-1]["received"] - r["stats"][0]["received"] if len(r["stats"]) > 1 else 0
    datagrams = received if received > 0 else RATE * r["window"]
    return {"rtt_us": rtt / 1e3, "rtt_min_us": rtt_min / 1e3,
            "server_us_per_datagram": r["server_cpu"] / datagrams * 1e6 if datagrams else float("nan"),
            "lost": r["final"]["lost"] if r["final"] else None, "steal": steal_share(before, cpu_jiffies()),
            "exit_ms": exit_s * 1e3, "cmd": r["cmd"]}


def baseline_run(build, seconds, server_cpus, client_cpus):
    """The C ping-pong client against the busy-polling C reflector."""
    reflector = os.path.join(build, "bench", "server_baseline_reflector")
    pingpong = os.path.join(build, "bench", "client_pingpong_baseline")
    before = cpu_jiffies()
    with Server(lambda base: [reflector, "--port", str(base), "--key", str(KEY), "--busy-poll", "1"], 1,
                server_cpus) as srv:
        cmd = pinned(client_cpus, [pingpong, "--port", str(srv.base), "--key", str(KEY), "--rate", str(RATE),
                                   "--seconds", str(seconds)])
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 30, check=True).stdout
    f = figures(out)
    return {"rtt_us": f["rtt_mean_ns"] / 1e3, "rtt_p50_us": f["rtt_p50_ns"] / 1e3, "rtt_min_us": f["rtt_min_ns"] / 1e3,
            "lost": int(f["lost"]), "steal": steal_share(before, cpu_jiffies()), "cmd": shlex.join(cmd)}


def summary(name, runs, key, unit):
    values = [r[key] for r in runs]
    steal = max(r["steal"] for r in runs)
    print(f"  {name:44} median {statistics.median(values):9.2f} {unit}  spread {max(values) - min(values):8.2f}"
          f"  runs {' '.join(f'{v:.2f}' for v in values)}  (max steal {steal:.1%})")
    return statistics.median(values), max(values) - min(values)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--reference", help="an earlier echovane binary to compare the batch path with")
    ap.add_argument("--seconds", type=float, default=6)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--server-cpus", default="", help="taskset list for the servers, e.g. 2")
    ap.add_argument("--client-cpus", default="", help="taskset list for the clients, e.g. 4")
    ap.add_argument("--part", choices=["batch", "busy-poll", "both"], default="both")
    a = ap.parse_args()
    echovane = os.path.join(a.build, "echovane")

    configs = []
    if a.part in ("batch", "both"):
        configs.append(("batch path (this build)", lambda: client_run(
            echovane, echovane_server(echovane), a.seconds, a.server_cpus, a.client_cpus)))
        if a.reference:
            configs.append(("one datagram per call (reference)", lambda: client_run(
                echovane, echovane_server(a.reference), a.seconds, a.server_cpus, a.client_cpus)))
    if a.part in ("busy-poll", "both"):
        configs.append(("echovane client, --busy-poll server", lambda: client_run(
            echovane, echovane_server(echovane, "--busy-poll"), a.seconds, a.server_cpus, a.client_cpus)))
        configs.append(("C blocking client, C busy-poll reflector", lambda: baseline_run(
            a.build, a.seconds, a.server_cpus, a.client_cpus)))
        if a.part == "busy-poll":
            configs.append(("echovane client, plain server", lambda: client_run(
                echovane, echovane_server(echovane), a.seconds, a.server_cpus, a.client_cpus)))

    results = {name: [] for name, _ in configs}
    for rnd in range(a.rounds):
        for name, fn in configs:
            r = fn()
            results[name].append(r)
            print(f"round {rnd + 1}: {name:44} rtt {r['rtt_us']:8.2f} us  steal {r['steal']:.1%}"
                  + (f"  server {r['server_us_per_datagram']:.2f} us/datagram" if "server_us_per_datagram" in r else "")
                  + (f"  exit {r['exit_ms']:.0f} ms" if "exit_ms" in r else ""), flush=True)

    print(f"at {RATE} Tracers/s, {a.seconds:g} s per run, {a.rounds} interleaved rounds:")
    med = {}
    for name, runs in results.items():
        med[name] = summary(name + " round trip", runs, "rtt_us", "us")
        if "server_us_per_datagram" in runs[0]:
            med[name + " cpu"] = summary(name + " server CPU", runs, "server_us_per_datagram", "us/dg")
        if "exit_ms" in runs[0]:
            print(f"  {name:44} SIGINT to exit: max {max(r['exit_ms'] for r in runs):.0f} ms")
    if "one datagram per call (reference)" in med:
        (b, bs), (r, rs) = med["batch path (this build)"], med["one datagram per call (reference)"]
        (bc, _), (rc, _) = med["batch path (this build) cpu"], med["one datagram per call (reference) cpu"]
        print(f"batch / reference round trip: {b / r:.3f} (allowed: +2% or the spread, {max(0.02 * r, bs, rs):.2f} us)")
        print(f"batch / reference server CPU per datagram: {bc / rc:.3f} (target <= 1.03)")
    if "C blocking client, C busy-poll reflector" in med:
        (e, _), (c, _) = med["echovane client, --busy-poll server"], med["C blocking client, C busy-poll reflector"]
        print(f"busy-poll round trip, echovane / C: {e / c:.3f} (target <= 1.1)")
    print(f"nproc: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f}")
    print("reproduce: /usr/bin/python3 " + " ".join(shlex.quote(x) for x in sys.argv))
    for name, runs in results.items():
        print(f"  {name}: {runs[-1]['cmd']}")


if __name__ == "__main__":
    main()
