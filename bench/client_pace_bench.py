#!/usr/bin/env python3
"""How close one client session comes to a high send rate, quiet and beside other load: the
achieved fraction of --rate (default 10 000/s) per round of --seconds (default 5), on a quiet
machine and beside ceil(P/2) busy loops, against echovane's server on loopback, every process
unpinned; plus the round trip at 1 000/s in the same rounds, which the pacing must not cost,
with the server and the client pinned (--server-cpus, --client-cpus: where the scheduler puts
them unpinned, the round trip differs by half from run to run with the placement alone).
Each round prints its figures with the host's steal share over it; medians over the rounds
with steal <= 5% close the run.

    /usr/bin/python3 bench/client_pace_bench.py --build build/release [--rounds 5] [--seconds 5]
        [--rate 10000] [--compare OTHER_ECHOVANE] [--server-cpus 2,3] [--client-cpus 4,5]
        [--only pace|rtt]

--compare measures a second binary (the main branch's, say) in the same rounds, interleaved,
so that the two can be told apart on a noisy host.

Achieved fraction: the JSON "stat" records' sent counts, from the first record (one interval
in, past the start-up) to the last, over rate x the time between them (their uptime_ms).

Build first (Release):
    cmake --build build/release --target echovane
"""
import argparse
import json
import math
import os
import shlex
import statistics
import subprocess
import sys
import time

from bench_util import BusyLoops, cpu_jiffies, free_udp_ports, steal_share, stop
from server_bench import KEY, wait_ready

STEAL_LIMIT = 0.05


def pinned(cpus, cmd):
    return ["taskset", "-c", cpus, *cmd] if cpus else cmd


def client_run(echovane, rate, seconds, server_cpus="", client_cpus=""):
    """One client session at `rate` for `seconds` against a fresh echovane server; returns
    (achieved fraction, average round trip in us, steal share, command)."""
    base = free_udp_ports(1)
    server = [echovane, "--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "1", "--interval",
              "3600", "127.0.0.1"]
    srv = subprocess.Popen(pinned(server_cpus, server), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_ready([base]):
            raise RuntimeError("server did not answer")
        cmd = pinned(client_cpus, [echovane, "--key", str(KEY), "--base-port", str(base), "--num-sessions", "1",
                                   "--rate", str(rate), "--duration", f"{seconds:g}", "--interval", "1", "--output",
                                   "json", "127.0.0.1"])
        before = cpu_jiffies()
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             timeout=seconds + 30).stdout
        steal = steal_share(before, cpu_jiffies())
    finally:
        stop(srv)
    stats = [json.loads(line) for line in out.splitlines() if line.startswith('{"') and '"event":"stat"' in line]
    if len(stats) < 2:
        return float("nan"), float("nan"), steal, shlex.join(cmd)
    first, last = stats[0], stats[-1]
    span = (last["uptime_ms"] - first["uptime_ms"]) / 1000
    fraction = (last["sent"] - first["sent"]) / (rate * span)
    rtts = [(r["rtt_avg_ns"], r["received"] - p["received"]) for p, r in zip(stats, stats[1:]) if r["rtt_avg_ns"]]
    got = sum(n for _, n in rtts)
    rtt = sum(a * n for a, n in rtts) / got / 1000 if got else float("nan")
    return fraction, rtt, steal, shlex.join(cmd)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--rate", type=int, default=10000)
    ap.add_argument("--compare", help="a second echovane binary measured in the same rounds")
    ap.add_argument("--server-cpus", default="2,3", help="taskset list for the round trip's server ('' = none)")
    ap.add_argument("--client-cpus", default="4,5", help="taskset list for the round trip's client ('' = none)")
    ap.add_argument("--only", choices=("pace", "rtt"), help="measure only the pacing cases, or only the round trip")
    a = ap.parse_args()
    p = len(os.sched_getaffinity(0))
    half = math.ceil(p / 2)
    binaries = [("this build", os.path.join(a.build, "echovane"))]
    if a.compare:
        binaries.append(("compared", a.compare))
    # (name, rate, busy loops, pinned)
    cases = [(f"{a.rate}/s quiet", a.rate, 0, False), (f"{a.rate}/s beside {half} busy loops", a.rate, half, False),
             ("1000/s quiet, pinned (round trip)", 1000, 0, True)]
    if a.only:
        cases = [c for c in cases if (c[3] if a.only == "rtt" else not c[3])]
    results = {}
    commands = {}
    print(f"P={p}; {a.rounds} rounds of {a.seconds:g} s; one session, server and client unpinned")
    print(f"{'binary':11} {'case':34} {'achieved':>9} {'rtt avg us':>10} {'steal':>6}")
    for rnd in range(a.rounds):
        jobs = [(b, c) for b in binaries for c in cases]
        shift = rnd % len(jobs)
        for (bname, binary), (cname, rate, loops, pin) in jobs[shift:] + jobs[:shift]:
            with BusyLoops(loops):
                fraction, rtt, steal, cmd = client_run(binary, rate, a.seconds, a.server_cpus if pin else "",
                                                       a.client_cpus if pin else "")
            results.setdefault((bname, cname), []).append((fraction, rtt, steal))
            commands.setdefault(cname, cmd)
            flag = "  (steal > 5%: left out)" if steal > STEAL_LIMIT else ""
            print(f"{bname:11} {cname:34} {fraction:9.4f} {rtt:10.1f} {steal:6.1%}  (round {rnd + 1}){flag}",
                  flush=True)
    print(f"medians over the rounds with steal <= 5% (targets: >= 0.995 quiet, >= 0.98 beside {half} busy loops):")
    for (bname, cname), rs in results.items():
        good = [r for r in rs if r[2] <= STEAL_LIMIT]
        if not good:
            print(f"  {bname:11} {cname:34} no round with steal <= 5%")
            continue
        print(f"  {bname:11} {cname:34} achieved {statistics.median(r[0] for r in good):.4f} "
              f"(worst {min(r[0] for r in good):.4f}), rtt avg {statistics.median(r[1] for r in good):.1f} us, "
              f"steal median {statistics.median(r[2] for r in rs):.1%}")
    for cname, cmd in commands.items():
        print(f"  {cname}: {cmd}")
    print("reproduce: /usr/bin/python3 " + " ".join(shlex.quote(x) for x in sys.argv))


if __name__ == "__main__":
    main()
