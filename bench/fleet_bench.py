#!/usr/bin/env python3
"""Fleet benchmark on loopback: one client measuring many targets (--targets FILE) against a few
local servers with many ports each, and a soak that adds and removes targets by editing the
file.

    /usr/bin/python3 bench/fleet_bench.py --build build/rel [--targets 1000] [--sessions 4]
        [--rate 10] [--servers 4] [--seconds 20] [--cycles 10] [--part all|fleet|soak]

The servers are `echovane --server` on 127.0.0.1 to 127.0.0.S (S = --servers), each on
targets/S ports; the targets file names every one of those ports as a target
("127.0.0.s:PORT"), so each target is probed on its own port and its sessions are spread
over its server's ports.

Figures, and the targets they are held to:
- probes: time from the client's start until every target's probe was answered (its
  "Probe response" line; each target logs one), target <= 5 s.
- ticks: each interval's records, one per target; per tick, when its last record was read
  from the client's standard output against the tick's grid point (the run's start, from the
  records' timestamp - uptime_ms, plus k x interval), target <= 50 ms; and the tick's own
  reading (uptime_ms - k x interval).
- CPU per Tracer: the client's utime + stime over a window that starts when every target
  measures, over the Tracers sent in it (from the records), against one target at the same
  total rate: 1 target x targets*sessions sessions at --rate (the same timers and sockets in
  one target; the one the 1.2x target is taken against), and 1 target x --sessions sessions
  at targets x --rate (the same Tracers on few sockets); target <= 1.2x.
- RSS: the client's resident memory at the end of the window, and its peak; target <= 128 MiB.
- lost that the servers answered: the client's lost count minus the Tracers that no server
  answered (Tracers sent - the servers' packets_sent, the probes' replies left out); target 0.
- soak (--targets file edits): the client starts with one target; then --cycles times the
  file gains --targets targets (waiting until each has a record) and loses them again
  (waiting for the reload's INFO line and the next tick); the resident memory (RSS) and its
  anonymous part (RssAnon: the heap and stacks the client holds, without the pages of its
  binary and libraries, which stay resident once the targets' code has run) before the first
  cycle, after the first and after the last; target: RssAnon at the end within 1 MiB of the
  start;
  with gdb installed also the allocator's figures at those points (glibc's malloc_stats():
  what it holds from the system, and what of that the program has not freed).
The host's steal share over each part is printed: above about 5% the figures are not
comparable with another run.
"""
import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime

from bench_util import cpu_jiffies, free_udp_ports, steal_share, stop, tick_seconds

KEY = "4242"
MIB = 1 << 20


def rss_bytes(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def wall(timestamp):
    """Seconds since the epoch of a record's RFC 3339 timestamp with nine fractional digits."""
    whole, frac = timestamp[:19], timestamp[20:29]
    return datetime.fromisoformat(whole + "+00:00").timestamp() + int(frac) / 1e9


class Client:
    """The client under test, its standard output and error read as they arrive, each line
    with the wall-clock time it was read."""

    def __init__(self, binary, args):
        self.args = [binary, *args]
        self.popen = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL, text=True, env={**os.environ, "NO_COLOR": "1"})
        self.started = time.time()
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self._read, args=(s, lines), daemon=True)
                        for s, lines in ((self.popen.stdout, self.out), (self.popen.stderr, self.err))]
        for r in self.readers:
            r.start()

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.append((time.time(), line))

    def wait_err(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(predicate(line) for _, line in list(self.err)):
                return True
            if self.popen.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def finish(self, timeout=60):
        self.popen.wait(timeout=timeout)
        for r in self.readers:
            r.join(timeout=10)


def parse_records(lines):
    records = []
    for t, line in lines:
        if line.startswith("{"):
            r = json.loads(line)
            r["_read"] = t
            records.append(r)
    return records


def start_servers(binary, count, ports):
    base = free_udp_ports(ports)
    servers = []
    for i in range(1, count + 1):
        servers.append(subprocess.Popen(
            [binary, "--server", "--key", KEY, "--base-port", str(base), "--num-sessions", str(ports),
             "--interval", "1h", "-o", "json", f"127.0.0.{i}"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True))
    time.sleep(1.0)
    for s in servers:
        if s.poll() is not None:
            raise SystemExit(f"a server ended: {s.communicate()[1][-2000:]}")
    return base, servers


def stop_servers(servers):
    """Stops the servers by PID; the sum of their final packets_sent and packets_received."""
    sent = received = 0
    for s in servers:
        out, _ = stop(s)
        for line in out.splitlines():
            if line.startswith("{") and '"event":"final"' in line:
                r = json.loads(line)
                sent += r["packets_sent"]
                received += r["packets_received"]
    return sent, received


def target_lines(servers, base, ports, count):
    lines = [f"127.0.0.{1 + i % servers}:{base + i // servers}" for i in range(count)]
    assert len(set(lines)) == count and count <= servers * ports
    return lines


def malloc_in_use(client):
    """(system, in use) bytes of the client's allocator, from glibc's malloc_stats() called in it
    through gdb, when gdb is installed (it tells memory the program still holds from memory it
    freed that the allocator keeps); None without gdb."""
    if not shutil.which("gdb"):
        return None
    seen = len(client.err)
    subprocess.run(["gdb", "-p", str(client.popen.pid), "-batch", "-ex", "call (void)malloc_stats()"],
                   capture_output=True, timeout=60)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        lines = [line for _, line in client.err[seen:]]
        for i, line in enumerate(lines):
            if line.startswith("Total (incl. mmap):") and i + 2 < len(lines):
                return tuple(int(x.split("=")[1]) for x in lines[i + 1:i + 3])
        time.sleep(0.05)
    return None


def write_atomically(path, text):
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def measure_run(binary, args, seconds):
    """Runs a client for `seconds` (--duration), sampling its CPU time, RSS and peak RSS four
    times a second. Returns (client, records, samples)."""
    c = Client(binary, [*args, "--duration", f"{seconds}s"])
    samples = []  # (wall time, cpu seconds, rss)
    while c.popen.poll() is None:
        try:
            samples.append((time.time(), tick_seconds(c.popen.pid), rss_bytes(c.popen.pid),
                            rss_bytes(c.popen.pid, "VmHWM")))
        except (OSError, IndexError):
            break
        time.sleep(0.25)
    c.finish()
    return c, parse_records(c.out), samples


def sent_between(records, t0, t1):
    """Tracers sent (summed over targets) between the first stat records read at or after t0
    and at or after t1: per target, the difference of its running totals."""
    def reading(t):
        by_target = {}
        for r in records:
            if r["event"] == "stat" and r["_read"] >= t:
                by_target.setdefault(r.get("target", ""), r["sent"])
        return by_target
    a, b = reading(t0), reading(t1)
    return sum(b[k] - a.get(k, 0) for k in b), min(len(a), len(b))


def cpu_per_tracer(records, samples, start, end):
    """Nanoseconds of client CPU per Tracer sent between two sample times."""
    inside = [s for s in samples if start <= s[0] <= end]
    if len(inside) < 2:
        return None, 0
    (t0, c0, _, _), (t1, c1, _, _) = inside[0], inside[-1]
    sent, _ = sent_between(records, t0, t1)
    return ((c1 - c0) * 1e9 / sent if sent else None), sent


def fleet_part(a):
    ports = -(-a.targets // a.servers)
    base, servers = start_servers(a.binary, a.servers, ports)
    tmp = tempfile.mkdtemp(prefix="echovane-fleet-bench-")
    try:
        targets = target_lines(a.servers, base, ports, a.targets)
        path = os.path.join(tmp, "targets.txt")
        with open(path, "w") as f:
            f.write("".join(t + "\n" for t in targets))
        common = ["--key", KEY, "--rate", str(a.rate), "-o", "json", "--interval", "1s"]
        args = ["--targets", path, "--num-sessions", str(a.sessions), *common]
        print("client:", shlex.join([a.binary, *args, "--duration", f"{a.seconds}s"]))
        steal0 = cpu_jiffies()
        c, records, samples = measure_run(a.binary, args, a.seconds)
        steal1 = cpu_jiffies()
        answered, received = stop_servers(servers)
        servers = []
        if c.popen.returncode != 0:
            print("client exit", c.popen.returncode, "".join(l for _, l in c.err[-20:]))
        errors = [l for _, l in c.err if "ERROR" in l or "WARN" in l]
        print(f"log lines at WARN or ERROR: {len(errors)}", *errors[:5], sep="\n  ")

        # Probes.
        probe_times = [t for t, l in c.err if "Probe response" in l]
        if probe_times:
            print(f"probes answered: {len(probe_times)} of {a.targets}, the last "
                  f"{max(probe_times) - c.started:.2f} s after the start (target <= 5 s)")
        first = {}
        for r in records:
            if r["event"] == "stat":
                first.setdefault(r.get("target"), r["_read"])
        print(f"targets with records: {len(first)} of {a.targets}; the last one's first record read "
              f"{max(first.values()) - c.started:.2f} s after the start" if first else "no records")

        # Ticks.
        stats = [r for r in records if r["event"] == "stat"]
        start = min(wall(r["timestamp"]) - r["uptime_ms"] / 1000 for r in stats)
        ticks = {}
        for r in stats:
            k = round(r["uptime_ms"] / 1000)
            ticks.setdefault(k, []).append(r)
        full = {k: rs for k, rs in ticks.items() if len(rs) == a.targets}
        if full:
            # The ticker's grid: k x interval from its first point, which may lie a little after
            # the run's start (uptime 0); a tick is late by how far it lies beyond its point.
            reading = {k: min(r["uptime_ms"] for r in rs) / 1000 - k for k, rs in full.items()}
            anchor = min(reading.values())
            late_tick = sorted(v - anchor for v in reading.values())
            late_print = sorted(max(r["_read"] for r in rs) - (start + anchor + k) for k, rs in full.items())
            print(f"ticks with a record of every target: {len(full)} of {len(ticks)}; the grid starts "
                  f"{anchor * 1000:.0f} ms after the run's start; each tick's reading after its grid point: "
                  f"max {late_tick[-1] * 1000:.0f} ms; the tick's last record read after its grid point: median "
                  f"{late_print[len(late_print) // 2] * 1000:.1f} ms, max {late_print[-1] * 1000:.1f} ms "
                  f"(target <= 50 ms)")
        sizes = sorted({len(rs) for rs in ticks.values()})
        print(f"records per tick seen: {sizes[:5]}{' ...' if len(sizes) > 5 else ''}")

        # CPU and memory over the steady window: from one second after every target measures.
        steady = max(first.values()) + 1.0 if len(first) == a.targets else c.started + 5
        end = c.started + a.seconds - 1.0
        ns, sent = cpu_per_tracer(records, samples, steady, end)
        inside = [s for s in samples if steady <= s[0] <= end]
        rss = inside[-1][2] if inside else 0
        hwm = max(s[3] for s in samples) if samples else 0
        print(f"CPU per Tracer: {ns:.0f} ns over {sent} Tracers" if ns else "CPU per Tracer: no window")
        print(f"RSS: {rss / MIB:.1f} MiB at the end of the window, peak {hwm / MIB:.1f} MiB (target <= 128 MiB)")

        finals = [r for r in records if r["event"] == "final"]
        sent_total = sum(r["sent"] for r in finals)
        lost_total = sum(r["lost"] for r in finals)
        got_total = sum(r["received"] for r in finals)
        unanswered = sent_total - (answered - len(probe_times or first))
        print(f"finals: {len(finals)}; sent {sent_total}, received {got_total}, lost {lost_total}; the servers "
              f"received {received} and answered {answered} (probes included); lost that the servers answered: "
              f"{max(0, lost_total - max(0, unanswered))} (target 0)")
        print(f"steal over the run: {steal_share(steal0, steal1):.1%}")

        # One target at the same total rate, against the same kind of servers.
        baselines = [("1 target x %d sessions at %g/s" % (a.targets * a.sessions, a.rate),
                      a.targets * a.sessions, a.rate),
                     ("1 target x %d sessions at %g/s" % (a.sessions, a.rate * a.targets), a.sessions,
                      a.rate * a.targets)]
        results = {}
        for name, n, rate in baselines:
            base1, servers = start_servers(a.binary, 1, ports)
            bargs = ["--key", KEY, "--rate", str(rate), "-o", "json", "--interval", "1s", "--num-sessions", str(n),
                     f"127.0.0.1:{base1}"]
            print("baseline:", shlex.join([a.binary, *bargs, "--duration", f"{a.seconds}s"]))
            s0 = cpu_jiffies()
            bc, brecords, bsamples = measure_run(a.binary, bargs, a.seconds)
            s1 = cpu_jiffies()
            stop_servers(servers)
            servers = []
            bfirst = min((r["_read"] for r in brecords if r["event"] == "stat"), default=bc.started + 5)
            bns, bsent = cpu_per_tracer(brecords, bsamples, bfirst + 1.0, bc.started + a.seconds - 1.0)
            brss = max((s[2] for s in bsamples), default=0)
            results[name] = bns
            print(f"  {name}: CPU per Tracer {bns:.0f} ns over {bsent} Tracers, RSS {brss / MIB:.1f} MiB, "
                  f"steal {steal_share(s0, s1):.1%}" if bns else f"  {name}: no window")
        for name, bns in results.items():
            if ns and bns:
                print(f"CPU per Tracer, {a.targets} targets against {name}: {ns / bns:.2f}x (target <= 1.2x)")
    finally:
        stop_servers(servers)
        for f in os.listdir(tmp):
            os.unlink(os.path.join(tmp, f))
        os.rmdir(tmp)


def soak_part(a):
    ports = -(-a.targets // a.servers) + 1
    base, servers = start_servers(a.binary, a.servers, ports)
    tmp = tempfile.mkdtemp(prefix="echovane-fleet-soak-")
    c = None
    try:
        lines = target_lines(a.servers, base, ports, a.targets + 1)
        keep, churn = lines[:1], lines[1:]
        path = os.path.join(tmp, "targets.txt")
        write_atomically(path, keep[0] + "\n")
        args = ["--targets", path, "--num-sessions", str(a.sessions), "--key", KEY, "--rate", str(a.rate),
                "-o", "json", "--interval", "1s"]
        print("soak client:", shlex.join([a.binary, *args]), f"; the file gains and loses {a.targets} targets "
              f"{a.cycles} times")
        steal0 = cpu_jiffies()
        c = Client(a.binary, args)

        def wait_targets_reporting(want, since, timeout=30):
            """Until one tick read after `since` carries stat records of `want` targets."""
            deadline = time.monotonic() + timeout
            seen = 0
            by_tick = {}
            while time.monotonic() < deadline:
                lines = c.out[seen:]
                seen += len(lines)
                for t, line in lines:
                    if t >= since and line.startswith("{") and '"event":"stat"' in line:
                        r = json.loads(line)
                        by_tick.setdefault(round(r["uptime_ms"] / 1000), set()).add(r["target"])
                if any(len(v) == want for v in by_tick.values()):
                    return True
                time.sleep(0.1)
            return False

        if not wait_targets_reporting(1, c.started):
            raise SystemExit("the soak client never measured its first target: "
                             + "".join(l for _, l in c.err[-10:]))
        time.sleep(1.5)
        rss = [rss_bytes(c.popen.pid)]
        anon = [rss_bytes(c.popen.pid, "RssAnon")]
        heap = [malloc_in_use(c)]
        for cycle in range(a.cycles):
            t = time.time()
            n_err = len(c.err)
            write_atomically(path, "".join(x + "\n" for x in keep + churn))
            if not c.wait_err(lambda l: f"{a.targets} added, 0 removed" in l, 20):
                raise SystemExit(f"cycle {cycle + 1}: no reload line for the added targets: "
                                 + "".join(l for _, l in c.err[n_err:][-10:]))
            if not wait_targets_reporting(a.targets + 1, t):
                raise SystemExit(f"cycle {cycle + 1}: the added targets did not all report")
            t = time.time()
            write_atomically(path, keep[0] + "\n")
            if not c.wait_err(lambda l: f"0 added, {a.targets} removed" in l, 20):
                raise SystemExit(f"cycle {cycle + 1}: no reload line for the removed targets")
            if not wait_targets_reporting(1, time.time() + 1.0):
                raise SystemExit(f"cycle {cycle + 1}: the remaining target stopped reporting")
            rss.append(rss_bytes(c.popen.pid))
            anon.append(rss_bytes(c.popen.pid, "RssAnon"))
            if cycle in (0, a.cycles - 1):
                heap.append(malloc_in_use(c))
            print(f"  cycle {cycle + 1}: RSS {rss[-1] / MIB:.2f} MiB, RssAnon {anon[-1] / MIB:.2f} MiB, "
                  f"peak {rss_bytes(c.popen.pid, 'VmHWM') / MIB:.1f} MiB")
        stop(c.popen)

        def three(values):
            return (f"start {values[0] / MIB:.2f} MiB, after cycle 1 {values[1] / MIB:.2f} MiB, after cycle "
                    f"{a.cycles} {values[-1] / MIB:.2f} MiB: end - start {(values[-1] - values[0]) / MIB:+.2f} MiB, "
                    f"end - cycle 1 {(values[-1] - values[1]) / MIB:+.2f} MiB")

        print(f"soak RSS: {three(rss)} (with the binary's and libraries' pages)")
        grown = anon[-1] - anon[0]
        print(f"soak RssAnon: {three(anon)}; target: end within 1 MiB of the start, judged on RssAnon (what "
              f"the client holds): {'met' if grown <= MIB else 'missed'}")
        if all(heap):
            print("soak heap (glibc malloc_stats: held by the allocator / in use by the program): "
                  + ", ".join(f"{name} {sys_b / MIB:.2f} / {used / MIB:.2f} MiB"
                              for name, (sys_b, used) in zip(("start", "after cycle 1", f"after cycle {a.cycles}"),
                                                             heap)))
        print(f"steal over the soak: {steal_share(steal0, cpu_jiffies()):.1%}")
    finally:
        if c and c.popen.poll() is None:
            stop(c.popen)
        stop_servers(servers)
        for f in os.listdir(tmp):
            os.unlink(os.path.join(tmp, f))
        os.rmdir(tmp)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/rel", help="build folder with the echovane binary")
    p.add_argument("--targets", type=int, default=1000)
    p.add_argument("--sessions", type=int, default=4)
    p.add_argument("--rate", type=float, default=10)
    p.add_argument("--servers", type=int, default=4)
    p.add_argument("--seconds", type=int, default=20)
    p.add_argument("--cycles", type=int, default=10)
    p.add_argument("--part", choices=("all", "fleet", "soak"), default="all")
    a = p.parse_args()
    a.binary = os.path.abspath(os.path.join(a.build, "echovane"))
    print("reproduce:", shlex.join([sys.executable, *sys.argv]))
    if a.part in ("all", "fleet"):
        fleet_part(a)
    if a.part in ("all", "soak"):
        soak_part(a)


if __name__ == "__main__":
    main()
