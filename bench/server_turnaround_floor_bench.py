#!/usr/bin/env python3
"""Where the server's turnaround goes at 1 000 Tracers/s on one port: echovane against the
floor of this machine, a bare one-thread loop (bench/tools/turnaround_floor) with the same
receive stamps and extended reply and nothing else, under the same probe
(bench/tools/turnaround_probe: turnaround = the reply's send time - the kernel's receive stamp).

    /usr/bin/python3 bench/server_turnaround_floor_bench.py --build build/release [--rounds 5]
        [--seconds 3] [--cpus 2,4]

Two layouts:
- unpinned: every process where the scheduler puts it, as in server_workers_bench.py. The
  sleeping server is woken on another processor, which on a virtual machine is an
  inter-processor interrupt into a sleeping virtual processor;
- one processor: server and probe both on the first of --cpus. No other processor is woken:
  what remains is the system's receive path and the server's own dispatch, so the difference
  between echovane and the bare loop here is echovane's own cost;
- beside a spinner: the server on the first of --cpus next to a SCHED_IDLE busy loop, the probe
  on the second: the wake-up crosses processors but the server's processor never sleeps.
The bare loop's figures are the least any design that sleeps between datagrams takes here; the
spinning loop (--wait spin) and echovane --busy-poll show what not sleeping buys.
Every round runs every variant, in an order rotated from round to round; each run prints the
host's steal share; medians over the runs with steal <= 5% close the run.

Build first (Release):
    cmake --build build/release --target echovane turnaround_floor turnaround_probe
"""
import argparse
import os
import shlex
import statistics
import subprocess
import sys
import time

from bench_util import cpu_jiffies, free_udp_ports, steal_share, stop
from server_bench import KEY, wait_ready

STEAL_LIMIT = 0.05


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--cpus", default="2,4", help="two processors: the server's and the probe's")
    a = ap.parse_args()
    echovane = os.path.join(a.build, "echovane")
    floor = os.path.join(a.build, "bench", "turnaround_floor")
    probe = os.path.join(a.build, "bench", "turnaround_probe")
    server_cpu, probe_cpu = a.cpus.split(",")[:2]

    def ev(*extra):
        return lambda base: [echovane, "--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions",
                             "1", "--interval", "3600", *extra, "127.0.0.1"]

    def bare(wait):
        return lambda base: [floor, "--port", str(base), "--wait", wait]

    def on(cpu, make):
        return lambda base: ["taskset", "-c", cpu, *make(base)]

    # (name, server command, probe prefix, SCHED_IDLE spinner beside the server)
    variants = [
        ("bare loop, epoll_wait, unpinned", bare("epoll"), [], False),
        ("bare loop, blocking recvmmsg, unpinned", bare("block"), [], False),
        ("echovane, defaults, unpinned", ev(), [], False),
        ("bare loop, epoll_wait, one processor", on(server_cpu, bare("epoll")), ["taskset", "-c", server_cpu], False),
        ("echovane, defaults, one processor", on(server_cpu, ev()), ["taskset", "-c", server_cpu], False),
        ("bare loop, epoll_wait, beside a spinner", on(server_cpu, bare("epoll")), ["taskset", "-c", probe_cpu], True),
        ("echovane, defaults, beside a spinner", on(server_cpu, ev()), ["taskset", "-c", probe_cpu], True),
        ("bare loop, spinning, unpinned", bare("spin"), [], False),
        ("echovane --busy-poll, unpinned", ev("--busy-poll"), [], False),
    ]
    results = {name: [] for name, *_ in variants}
    commands = {}
    print(f"1 port, 1000 Tracers/s, {a.rounds} rounds of {a.seconds:g} s; server processor {server_cpu}, "
          f"probe processor {probe_cpu} where pinned")
    print(f"{'run':42} {'turnaround p50':>14} {'p99 us':>7} {'rtt p50':>8} {'p99 us':>7} {'steal':>6}")
    for rnd in range(a.rounds):
        shift = rnd % len(variants)
        for name, cmd, prefix, spinner in variants[shift:] + variants[:shift]:
            base = free_udp_ports(1)
            srv_cmd = cmd(base)
            srv = subprocess.Popen(srv_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            spin = None
            try:
                if not wait_ready([base]):
                    raise RuntimeError(f"{shlex.join(srv_cmd)}: did not answer")
                if spinner:
                    spin = subprocess.Popen(["chrt", "--idle", "0", "taskset", "-c", server_cpu, "/bin/sh", "-c",
                                             "while :; do :; done"])
                time.sleep(0.2)
                probe_cmd = [*prefix, probe, "--port", str(base), "--ports", "1", "--rate", "1000", "--seconds",
                             f"{a.seconds:g}", "--key", str(KEY)]
                before = cpu_jiffies()
                out = subprocess.run(probe_cmd, stdout=subprocess.PIPE, text=True, timeout=a.seconds + 30).stdout
                steal = steal_share(before, cpu_jiffies())
            finally:
                if spin:
                    spin.kill()
                    spin.wait()
                stop(srv)
            f = {k: int(v) / 1000 for k, v in (kv.split("=") for kv in out.split()) if k.endswith("_ns")}
            f["steal"] = steal
            results[name].append(f)
            commands.setdefault(name, f"{shlex.join(srv_cmd)} & {shlex.join(probe_cmd)}")
            flag = "  (steal > 5%: left out)" if steal > STEAL_LIMIT else ""
            print(f"{name:42} {f['turnaround_p50_ns']:14.1f} {f['turnaround_p99_ns']:7.1f} {f['rtt_p50_ns']:8.1f} "
                  f"{f['rtt_p99_ns']:7.1f} {steal:6.1%}  (round {rnd + 1}){flag}", flush=True)

    def median(name, key):
        good = [r[key] for r in results[name] if r["steal"] <= STEAL_LIMIT]
        return statistics.median(good) if good else float("nan")

    print("medians over the runs with steal <= 5% (target: turnaround p50 <= 10 us, p99 <= 50 us):")
    for name, *_ in variants:
        print(f"  {name:42} turnaround p50 {median(name, 'turnaround_p50_ns'):6.1f} us, "
              f"p99 {median(name, 'turnaround_p99_ns'):6.1f} us; rtt p50 {median(name, 'rtt_p50_ns'):6.1f} us")
    for layout in ("unpinned", "one processor", "beside a spinner"):
        own = median(f"echovane, defaults, {layout}", "turnaround_p50_ns") - median(
            f"bare loop, epoll_wait, {layout}", "turnaround_p50_ns")
        print(f"  echovane - bare loop, {layout}: p50 {own:+.1f} us")
    steals = [r["steal"] for rs in results.values() for r in rs]
    print(f"host steal: median {statistics.median(steals):.1%}, worst {max(steals):.1%}")
    for name, cmd in commands.items():
        print(f"  {name}: {cmd}")
    print("reproduce: /usr/bin/python3 " + " ".join(shlex.quote(x) for x in sys.argv))


if __name__ == "__main__":
    main()
