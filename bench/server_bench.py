#!/usr/bin/env python3
"""Server benchmark on loopback: reflected Tracers per second and per server CPU-second for
echovane on 1 and on 32 ports, against a one-thread blocking reflector.

    /usr/bin/python3 bench/server_bench.py --build build/server-release [--seconds 3] [--repeat 3]
        [--threads 2] [--threads32 8] [--window 128] [--reference OLD_ECHOVANE] [--server-cpus 0-7]
        [--extended]

With --extended the 32-port server is also measured answering 64-byte extended Tracers (the
load generator's --extended 1), in the same rounds, and the cost per datagram is compared with
plain Tracers; with --reference as well, plain traffic is compared with the earlier binary.

With --server-cpus the 32-port server is also measured confined to those processors (`taskset`):
it then starts a quarter of the processors it may run on as workers (rounded up), so the load
generator has the other processors; bench/server_workers_bench.py compares worker counts.

Build first (Release):
    cmake -S . -B build/server-release -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build/server-release --target echovane server_loadgen server_baseline_reflector
"""
import argparse
import os
import shlex
import socket
import statistics
import subprocess
import sys
import time

from bench_util import cpu_jiffies, free_udp_ports, steal_share, stop, tick_seconds
from tracer_codec import encode  # on the path through bench_util

KEY = 7


def wait_ready(ports, timeout=10):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    deadline = time.monotonic() + timeout
    pending = set(ports)
    try:
        while pending and time.monotonic() < deadline:
            for p in list(pending):
                s.sendto(encode(0, KEY, 1), ("127.0.0.1", p))
                try:
                    s.recvfrom(64)
                    pending.discard(p)
                except socket.timeout:
                    pass
        return not pending
    finally:
        s.close()


def measure(name, server_cmd, base, ports, threads, seconds, loadgen, window, gen_extra=()):
    srv = subprocess.Popen(server_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_ready(range(base, base + ports)):
            raise RuntimeError(f"{name}: server did not answer on all ports")
        before = tick_seconds(srv.pid)
        jiffies = cpu_jiffies()
        gen_cmd = [loadgen, "--port", str(base), "--ports", str(ports), "--threads", str(threads),
                   "--seconds", str(seconds), "--key", str(KEY), "--window", str(window), *gen_extra]
        out = subprocess.run(gen_cmd, capture_output=True, text=True, timeout=seconds + 30, check=True).stdout
        after = tick_seconds(srv.pid)
        steal = steal_share(jiffies, cpu_jiffies())
    finally:
        stop(srv)
    figures = dict(kv.split("=") for kv in out.split())
    cpu = after - before
    received = int(figures["received"])
    return {
        "name": name,
        "rate": received / seconds,
        "loss": float(figures["loss"]),
        "cpu": cpu,
        "per_cpu": received / cpu if cpu > 0 else float("inf"),
        "steal": steal,
        "gen": " ".join(shlex.quote(a) for a in gen_cmd),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/server-release")
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--threads", type=int, default=2, help="load generator threads for 1 port")
    ap.add_argument("--threads32", type=int, default=8, help="load generator threads for 32 ports")
    ap.add_argument("--window", type=int, default=128, help="Tracers in flight per generator thread")
    ap.add_argument("--repeat", type=int, default=3, help="rounds; medians are reported")
    ap.add_argument("--echovane", help="echovane binary to measure (default: the one in --build)")
    ap.add_argument("--reference", help="an earlier echovane binary measured on 32 ports in the same rounds")
    ap.add_argument("--server-cpus", help="also measure the 32-port server under `taskset -c` with this list")
    ap.add_argument("--extended", action="store_true", help="also measure 32 ports answering extended Tracers")
    a = ap.parse_args()
    echovane = a.echovane or os.path.join(a.build, "echovane")
    loadgen = os.path.join(a.build, "bench", "server_loadgen")
    baseline = os.path.join(a.build, "bench", "server_baseline_reflector")

    # Rounds interleave the three configurations, and medians are reported, so that load
    # from other processes on the machine hits all of them alike.
    rounds = []
    for _ in range(a.repeat):
        results = []
        base = free_udp_ports(1)
        results.append(measure("baseline, 1 thread, 1 port",
                               [baseline, "--port", str(base), "--key", str(KEY)],
                               base, 1, a.threads, a.seconds, loadgen, a.window))
        runs = [("echovane", echovane, 1, a.threads, [], ()), ("echovane", echovane, 32, a.threads32, [], ())]
        if a.reference:
            runs.append(("reference", a.reference, 32, a.threads32, [], ()))
            runs.append(("reference", a.reference, 1, a.threads, [], ()))
        if a.server_cpus:
            runs.append((f"taskset {a.server_cpus}", echovane, 32, a.threads32, ["taskset", "-c", a.server_cpus], ()))
        if a.extended:
            runs.append(("extended", echovane, 32, a.threads32, [], ("--extended", "1")))
            runs.append(("extended", echovane, 1, a.threads, [], ("--extended", "1")))
        for label, binary, ports, threads, prefix, gen_extra in runs:
            base = free_udp_ports(ports)
            cmd = prefix + [binary, "--server", "--key", str(KEY), "--base-port", str(base),
                            "--num-sessions", str(ports), "--interval", "3600", "127.0.0.1"]
            results.append(measure(f"{label}, {ports} port(s)", cmd, base, ports, threads, a.seconds,
                                   loadgen, a.window, gen_extra))
        rounds.append(results)

    print(f"{'configuration':28} {'reflected/s':>12} {'loss':>9} {'server CPU s':>13} {'per CPU-s':>11} {'steal':>6}")
    for rnd, results in enumerate(rounds, 1):
        for r in results:
            print(f"{r['name']:28} {r['rate']:12.0f} {r['loss']:9.5f} {r['cpu']:13.2f} {r['per_cpu']:11.0f}"
                  f" {r['steal']:6.1%}   (round {rnd})")
    med = [{k: statistics.median(rnd[i][k] for rnd in rounds) for k in ("rate", "per_cpu", "loss", "steal")}
           for i in range(len(rounds[0]))]
    b, e1, e32 = med[:3]
    print(f"median reflected/s: baseline {b['rate']:.0f}, echovane 1 port {e1['rate']:.0f}, "
          f"echovane 32 ports {e32['rate']:.0f}; median loss {b['loss']:.5f} / {e1['loss']:.5f} / {e32['loss']:.5f}")
    print(f"median per CPU-second: baseline {b['per_cpu']:.0f}, echovane 1 port {e1['per_cpu']:.0f}, "
          f"echovane 32 ports {e32['per_cpu']:.0f}")
    print(f"per CPU-second, echovane 1 port / baseline: {e1['per_cpu'] / b['per_cpu']:.2f} (target >= 0.8)")
    print(f"per CPU-second, echovane 32 ports / baseline: {e32['per_cpu'] / b['per_cpu']:.2f} (target >= 1.0)")
    print(f"reflected/s, echovane 32 ports / baseline:  {e32['rate'] / b['rate']:.2f} (target >= 6)")
    for i, r in enumerate(rounds[0][3:], 3):
        m = med[i]
        print(f"{r['name']}: reflected/s {m['rate']:.0f} ({m['rate'] / b['rate']:.2f} x baseline), "
              f"per CPU-second {m['per_cpu']:.0f} ({m['per_cpu'] / b['per_cpu']:.2f} x baseline)")
    by_name = {r["name"]: i for i, r in enumerate(rounds[0])}

    def compare(title, new, old, target):
        """CPU per datagram of configuration `new` over that of `old`: the median of the per-round
        ratios, each pair measured in one round, so that load from elsewhere hits both alike."""
        paired = [rnd[by_name[old]]["per_cpu"] / rnd[by_name[new]]["per_cpu"] for rnd in rounds]
        print(f"{title}: CPU per datagram {statistics.median(paired) - 1:+.1%} ({target}); per round "
              + " ".join(f"{p - 1:+.1%}" for p in paired))

    for ports in (32, 1):
        if a.reference:
            compare(f"plain, {ports} port(s), echovane against reference", f"echovane, {ports} port(s)",
                    f"reference, {ports} port(s)", "target within 3%")
        if a.extended:
            compare(f"extended against plain, {ports} port(s)", f"extended, {ports} port(s)",
                    f"echovane, {ports} port(s)", "target at most +10%")
    worst = max(r["steal"] for rnd in rounds for r in rnd)
    print(f"host steal share: median {statistics.median(r['steal'] for rnd in rounds for r in rnd):.1%}, "
          f"worst run {worst:.1%}" + ("  (above 5%: not comparable with a quiet machine)" if worst > 0.05 else ""))
    print(f"nproc: {os.cpu_count()}, load average before: {os.getloadavg()[0]:.1f}")
    print("reproduce: /usr/bin/python3 " + " ".join(shlex.quote(x) for x in sys.argv))
    for r in rounds[-1]:
        print(f"  load ({r['name']}): {r['gen']}")


if __name__ == "__main__":
    main()
