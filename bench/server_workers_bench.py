#!/usr/bin/env python3
"""What the server's worker count costs on a shared host: reflected Tracers per second and per
server processor-second on 32 ports under a load generator with ceil(P/2) threads, for echovane
with its default worker count and with --workers ceil(P/2), each against the reference reflector
(bench/tools/server_threaded_reflector: epoll, recvmmsg/sendmmsg) with as many threads; plus
the server's turnaround (receive stamp to send, from extended Tracers) at 1 000/s on one port
and on 32 ports beside the load, and the round trip beside it.

    /usr/bin/python3 bench/server_workers_bench.py --build build/release [--seconds 3]
        [--repeat 3] [--candidates 15,2] [--load-threads N] [--no-turnaround]

P is the processors this process may run on. --candidates adds echovane with those --workers
counts (P, the one-worker-per-processor layout, is a useful one); --load-threads sets a
lighter or heavier load than ceil(P/2) generator threads for the throughput runs. Every round measures every
variant, in an order rotated from round to round so that load from elsewhere on the machine
hits them alike; medians are reported. Each run prints the host's steal share and the load
average; a run above 5% steal is not comparable and is left out of the medians.

Build first (Release):
    cmake --build build/release --target echovane server_loadgen server_threaded_reflector turnaround_probe
"""
import argparse
import math
import os
import shlex
import statistics
import subprocess
import sys

from bench_util import cpu_jiffies, free_udp_ports, steal_share, stop, tick_seconds
from server_bench import KEY, wait_ready

PORTS = 32
STEAL_LIMIT = 0.05


def run_load(cmd, base, seconds, loadgen, threads, window, probe=None, probe_ports=1):
    """Starts `cmd`, loads it for `seconds`, and returns its figures; with `probe`, the
    turnaround probe runs beside the load (or alone when threads is 0)."""
    srv = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_ready(range(base, base + PORTS)):
            raise RuntimeError(f"{cmd[0]}: did not answer on all ports")
        load1 = os.getloadavg()[0]
        before = tick_seconds(srv.pid)
        jiffies = cpu_jiffies()
        procs = []
        if threads:
            procs.append(subprocess.Popen(
                [loadgen, "--port", str(base), "--ports", str(PORTS), "--threads", str(threads),
                 "--seconds", str(seconds), "--key", str(KEY), "--window", str(window)],
                stdout=subprocess.PIPE, text=True))
        if probe:
            procs.append(subprocess.Popen(
                [probe, "--port", str(base), "--ports", str(probe_ports), "--rate", "1000",
                 "--seconds", str(seconds), "--key", str(KEY)], stdout=subprocess.PIPE, text=True))
        outs = [p.communicate(timeout=seconds + 30)[0] for p in procs]
        after = tick_seconds(srv.pid)
        steal = steal_share(jiffies, cpu_jiffies())
    finally:
        stop(srv)
    # The load generator's line first; of the probe's only its times.
    figures = dict(kv.split("=") for kv in outs[0].split()) if threads else {}
    if probe:
        figures.update({k: v for k, v in (kv.split("=") for kv in outs[-1].split()) if k.endswith("_ns")})
    cpu = after - before
    received = int(figures.get("received", 0))
    return {"rate": received / seconds, "cpu": cpu, "per_cpu": received / cpu if cpu > 0 else 0.0,
            "steal": steal, "load": load1,
            **{k: int(v) / 1000 for k, v in figures.items() if k.endswith("_ns")}}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--window", type=int, default=128, help="Tracers in flight per generator thread")
    ap.add_argument("--candidates", default="", help="comma-separated --workers counts also measured")
    ap.add_argument("--no-turnaround", action="store_true")
    ap.add_argument("--load-threads", type=int, help="load generator threads (default: ceil(P/2))")
    a = ap.parse_args()
    echovane = os.path.join(a.build, "echovane")
    tools = os.path.join(a.build, "bench")
    loadgen = os.path.join(tools, "server_loadgen")
    reference = os.path.join(tools, "server_threaded_reflector")
    probe = os.path.join(tools, "turnaround_probe")
    p = len(os.sched_getaffinity(0))
    quarter, half = math.ceil(p / 4), math.ceil(p / 2)
    load_threads = a.load_threads or half

    def echovane_cmd(workers):
        def cmd(base):
            extra = ["--workers", str(workers)] if workers else []
            return [echovane, "--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions",
                    str(PORTS), "--interval", "3600", *extra, "127.0.0.1"]
        return cmd

    def reference_cmd(threads):
        return lambda base: [reference, "--port", str(base), "--ports", str(PORTS), "--threads", str(threads),
                             "--key", str(KEY)]

    variants = [(f"reference, {quarter} threads", reference_cmd(quarter)), ("echovane, defaults", echovane_cmd(0)),
                (f"reference, {half} threads", reference_cmd(half)), (f"echovane --workers {half}", echovane_cmd(half))]
    for c in filter(None, a.candidates.split(",")):
        variants.append((f"echovane --workers {c}", echovane_cmd(int(c))))
    probes = []
    if not a.no_turnaround:
        # (name, server command, load generator threads, probe ports)
        probes = [("turnaround, defaults, 1 port, quiet", echovane_cmd(0), 0, 1),
                  (f"turnaround, --workers {p}, 1 port, quiet", echovane_cmd(p), 0, 1),
                  ("turnaround, defaults, 32 ports, loaded", echovane_cmd(0), half, PORTS),
                  (f"turnaround, --workers {half}, 32 ports, loaded", echovane_cmd(half), half, PORTS)]

    results = {name: [] for name, _ in variants}
    results.update({name: [] for name, *_ in probes})
    print(f"P={p}; load generator {load_threads} threads on {PORTS} ports; {a.repeat} rounds of {a.seconds:g} s")
    print(f"{'run':44} {'reflected/s':>11} {'CPU s':>6} {'per CPU-s':>10} {'ns CPU/dgram':>12} "
          f"{'steal':>6} {'load1':>6}  turnaround p50/p99 us, rtt p50/p99 us")
    for rnd in range(a.repeat):
        jobs = [(name, cmd, load_threads, None, 1) for name, cmd in variants]
        jobs += [(name, cmd, threads, probe, ports) for name, cmd, threads, ports in probes]
        shift = rnd % len(jobs)
        for name, cmd, threads, probe_tool, probe_ports in jobs[shift:] + jobs[:shift]:
            base = free_udp_ports(PORTS)
            r = run_load(cmd(base), base, a.seconds, loadgen, threads, a.window, probe_tool, probe_ports)
            results[name].append(r)
            per_dgram = 1e9 / r["per_cpu"] if r["per_cpu"] else 0
            extra = ""
            if "turnaround_p50_ns" in r:
                extra = (f"  {r['turnaround_p50_ns']:.1f}/{r['turnaround_p99_ns']:.1f}, "
                         f"{r['rtt_p50_ns']:.1f}/{r['rtt_p99_ns']:.1f}")
            flag = "  (steal > 5%: left out)" if r["steal"] > STEAL_LIMIT else ""
            print(f"{name:44} {r['rate']:11.0f} {r['cpu']:6.2f} {r['per_cpu']:10.0f} {per_dgram:12.0f} "
                  f"{r['steal']:6.1%} {r['load']:6.1f}{extra}  (round {rnd + 1}){flag}", flush=True)

    def median(name, key):
        good = [r[key] for r in results[name] if r["steal"] <= STEAL_LIMIT]
        return statistics.median(good) if good else float("nan")

    print("medians over the runs with steal <= 5%:")
    for name, _ in variants:
        print(f"  {name:42} reflected/s {median(name, 'rate'):10.0f}  per CPU-s {median(name, 'per_cpu'):8.0f}")
    for new, ref in (("echovane, defaults", f"reference, {quarter} threads"),
                     (f"echovane --workers {half}", f"reference, {half} threads")):
        print(f"  {new} / {ref}: rate {median(new, 'rate') / median(ref, 'rate'):.2f}, "
              f"per CPU-s {median(new, 'per_cpu') / median(ref, 'per_cpu'):.2f} (target >= 0.97 each)")
    for name, *_ in probes:
        print(f"  {name:42} turnaround p50 {median(name, 'turnaround_p50_ns'):.1f} us, "
              f"p99 {median(name, 'turnaround_p99_ns'):.1f} us; rtt p50 {median(name, 'rtt_p50_ns'):.1f} us, "
              f"p99 {median(name, 'rtt_p99_ns'):.1f} us")
    steals = [r["steal"] for rs in results.values() for r in rs]
    print(f"host steal: median {statistics.median(steals):.1%}, worst {max(steals):.1%}; "
          f"load average now {os.getloadavg()[0]:.1f}")
    print("reproduce: /usr/bin/python3 " + " ".join(shlex.quote(x) for x in sys.argv))


if __name__ == "__main__":
    main()
