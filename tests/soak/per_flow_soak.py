#!/usr/bin/python3
"""Per-flow verdict soak: does the verdict cry wolf on a clean network?

One `echovane --server` on SESSIONS ports and one `echovane --per-flow` client with SESSIONS
sessions (one per port) at RATE Tracers per second, on loopback with nothing in between. The
clean phase runs --clean-seconds; then busy loops start on every processor for --busy-seconds.
Every "degraded" warning is a false verdict. The report counts them per phase, with the flow
ticks flagged degraded, the Tracers lost and the steal share of the host, and the tool exits 1
when the clean phase had any.

    tests/soak/per_flow_soak.py --bin build/release/echovane [--clean-seconds 600]
        [--busy-seconds 60] [--sessions 32] [--rate 100] [--save PATH]

--save writes the client's records and log lines, each after its arrival time, to PATH for a
closer look at what the verdict saw.
"""
import argparse
import json
import multiprocessing
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from conftest import free_udp_ports  # noqa: E402
from soak import RECV_BUFFER, Echovane, wait_listening  # noqa: E402

KEY = 1414


def cpu_times():
    """(busy + idle, steal) jiffies of all processors, from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return sum(fields), fields[7] if len(fields) > 7 else 0


def spin():
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    while True:
        pass


class Phase:
    def __init__(self, name):
        self.name = name
        self.start = time.monotonic()
        self.cpu = cpu_times()
        self.end = None

    def close(self):
        self.end = time.monotonic()
        total, steal = cpu_times()
        self.steal = (steal - self.cpu[1]) / max(1, total - self.cpu[0])


def in_phase(phases, t):
    for p in phases:
        if p.start <= t and (p.end is None or t < p.end):
            return p.name
    return None


def summarise(client, phases):
    """Counts per phase from the client's stamped output lines."""
    report = {p.name: {"seconds": round(p.end - p.start, 1), "steal": round(p.steal, 3), "ticks": 0,
                       "false_verdicts": 0, "recoveries": 0, "degraded_flow_ticks": 0, "lost": 0,
                       "warnings": []} for p in phases}
    for t, line in client.err:
        name = in_phase(phases, t)
        if name is None or not line.startswith("{"):
            continue
        rec = json.loads(line)
        message = rec.get("fields", {}).get("message", "")
        if message.startswith("path of flow") and message.endswith("recovered"):
            report[name]["recoveries"] += 1
        elif message.startswith("path of flow"):
            report[name]["false_verdicts"] += 1
            report[name]["warnings"].append(message)
    for t, line in client.out:
        name = in_phase(phases, t)
        if name is None or not line.startswith("{"):
            continue
        rec = json.loads(line)
        if rec["event"] == "stat":
            report[name]["ticks"] += 1
        elif rec["event"] == "flow":
            report[name]["degraded_flow_ticks"] += rec["degraded"]
    # Loss per phase: the cumulative count at the phase's last tick minus its first.
    for p in phases:
        lost = [json.loads(line)["lost"] for t, line in client.out
                if p.start <= t < p.end and '"event":"stat"' in line]
        report[p.name]["lost"] = lost[-1] - lost[0] if lost else 0
    return report


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--clean-seconds", type=float, default=600)
    ap.add_argument("--busy-seconds", type=float, default=60)
    ap.add_argument("--sessions", type=int, default=32)
    ap.add_argument("--rate", type=int, default=100)
    ap.add_argument("--save")
    a = ap.parse_args()

    base = free_udp_ports(a.sessions)
    server = Echovane([a.bin, "--server", "-k", str(KEY), "-p", str(base), "-n", str(a.sessions),
                       "--recv-buffer", str(RECV_BUFFER), "-o", "json", "127.0.0.1"])
    spinners = []
    client = None
    try:
        if not wait_listening(range(base, base + a.sessions), server.pid):
            sys.exit("server did not start")
        client = Echovane([a.bin, "-k", str(KEY), "-p", str(base), "-n", str(a.sessions), "-r", str(a.rate),
                           "--recv-buffer", str(RECV_BUFFER), "--per-flow", "-o", "json", "127.0.0.1"],
                          stamped=True)
        # The first interval holds the start-up; the phases begin with the second.
        time.sleep(2.5)
        clean = Phase("clean")
        phases = [clean]
        time.sleep(a.clean_seconds)
        clean.close()
        busy = Phase("busy")
        phases.append(busy)
        for _ in range(os.cpu_count() or 1):
            p = multiprocessing.Process(target=spin, daemon=True)
            p.start()
            spinners.append(p)
        time.sleep(a.busy_seconds)
        busy.close()
    finally:
        for p in spinners:
            os.kill(p.pid, signal.SIGTERM)
            p.join(timeout=5)
        rc = client.stop() if client else None
        server.stop()
    if a.save:
        with open(a.save, "w") as f:
            for t, line in sorted(client.out + client.err):
                f.write(f"{t:.3f} {line}")
    report = {"sessions": a.sessions, "rate": a.rate, "client_exit": rc, **summarise(client, phases)}
    print(json.dumps(report, indent=1))
    sys.exit(0 if report["clean"]["false_verdicts"] == 0 and rc == 0 else 1)


if __name__ == "__main__":
    main()
