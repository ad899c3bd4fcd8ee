#!/usr/bin/env python3
"""What --trace-paths costs the client on the network test bed (tests/netlab: a client and a
server host with two ECMP routers in network namespaces, Linux's default ICMP rate limit on the
routers): 32 sessions at the default rate, once with --per-flow and once with --trace-paths at
its defaults (--trace-rate 10, --trace-interval 300 s). Each run is measured in two windows:
while the first traces run (from the start until every flow's path is known, which Linux's
limit bounds at about the busier router's flows + 10 seconds; the plain run gets the same
span), and then --seconds (default 30) of steady state. Per window: the client's
CPU time per second (utime + stime of the whole process) and the datagrams per second the
client host sent and received (its router links' counters), with the host's steal share.
The traced run's figures minus the plain run's are tracing's cost: its hop probes, their ICMP
answers and its wake-ups.

Needs root (network namespaces, nftables):
    sudo /usr/bin/python3 bench/path_trace_cost.py --build build/release [--seconds 30] [--sessions 32]
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from bench_util import cpu_jiffies, steal_share, tick_seconds  # noqa: E402

KEY = 2727
BASE_PORT = 9000


def link_packets(topo):
    """(sent, received) packets over the client's router links."""
    links = json.loads(topo.run("client", ["ip", "-j", "-s", "link", "show"]))
    devs = set(topo.client_devs)
    tx = sum(link["stats64"]["tx"]["packets"] for link in links if link["ifname"] in devs)
    rx = sum(link["stats64"]["rx"]["packets"] for link in links if link["ifname"] in devs)
    return tx, rx


def reading(topo, pid):
    return time.monotonic(), tick_seconds(pid), link_packets(topo), cpu_jiffies()


def figures(a, b):
    secs = b[0] - a[0]
    return {"seconds": round(secs, 1), "cpu_ms_per_s": round((b[1] - a[1]) * 1000 / secs, 1),
            "tx_per_s": round((b[2][0] - a[2][0]) / secs, 1), "rx_per_s": round((b[2][1] - a[2][1]) / secs, 1),
            "steal": f"{steal_share(a[3], b[3]):.1%}"}


def run(netlab, binary, sessions, seconds, traced, first_window):
    from server_util import collect_lines
    with netlab.Topology(2) as topo:
        server = topo.spawn("server", ["--server", "--key", str(KEY), "--base-port", str(BASE_PORT),
                                       "--num-sessions", str(sessions), netlab.SERVER_ADDR])
        time.sleep(0.5)
        args = [netlab.SERVER_ADDR, "--key", str(KEY), "--base-port", str(BASE_PORT), "--num-sessions",
                str(sessions), "--output", "json", "--per-flow"] + (["--trace-paths"] if traced else [])
        client = subprocess.Popen(netlab.run.in_ns(topo.client, [binary, *args]), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        err, out = [], []
        readers = collect_lines(client, out, err)
        start = reading(topo, client.pid)
        if traced:
            deadline = time.monotonic() + 120
            while sum('"path of flow' in line for line in list(err)) < sessions and time.monotonic() < deadline:
                time.sleep(0.1)
        else:
            time.sleep(first_window)
        first = reading(topo, client.pid)
        busiest = None
        if traced:
            # The Time Exceeded that the busier router sends one a second bound the first trace.
            flows = {}
            for line in list(out):
                rec = json.loads(line)
                if rec["event"] == "flow":
                    flows[rec["session"]] = topo.route_of(rec["local_port"], rec["port"])
            busiest = max(list(flows.values()).count(r) for r in set(flows.values()))
        time.sleep(seconds)
        steady = reading(topo, client.pid)
        client.send_signal(signal.SIGINT)
        client.wait(timeout=15)
        for r in readers:
            r.join(timeout=5)
        server.stop()
        return figures(start, first), figures(first, steady), busiest


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--sessions", type=int, default=32)
    a = ap.parse_args()
    binary = os.path.abspath(os.path.join(a.build, "echovane"))
    import netlab
    import netlab.run  # noqa: F401
    import netlab.topology
    netlab.topology.BIN = binary  # the server the test bed starts
    print("command:", " ".join(["/usr/bin/python3", *sys.argv]), flush=True)
    first_traced, steady_traced, busiest = run(netlab, binary, a.sessions, a.seconds, True, 0)
    first_plain, steady_plain, _ = run(netlab, binary, a.sessions, a.seconds, False, first_traced["seconds"])
    print(f"first traces of {a.sessions} flows: {first_traced['seconds']} s; the busier router carries {busiest} "
          f"flows (bound: {busiest} + 10 s)", flush=True)
    for name, traced, plain in (("first traces", first_traced, first_plain), ("steady", steady_traced, steady_plain)):
        print(f"{name}: --trace-paths {traced}", flush=True)
        print(f"{name}: --per-flow     {plain}", flush=True)
        extra = {k: round(traced[k] - plain[k], 1) for k in ("cpu_ms_per_s", "tx_per_s", "rx_per_s")}
        print(f"{name}: tracing's cost  {extra}", flush=True)


if __name__ == "__main__":
    main()
