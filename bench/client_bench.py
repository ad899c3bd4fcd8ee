#!/usr/bin/env python3
"""Client benchmark on loopback, compared with irtt: pacing (achieved rate and how late sends
ran behind their grid), round-trip time against a blocking ping-pong baseline, CPU per million
Tracers and resident memory.

    /usr/bin/python3 bench/client_bench.py --build build/clientbench [--seconds 5] [--rounds 3]
        [--server-cpus 2,3] [--client-cpus 4,5] [--compare OPTION] [--suite all|stamps]

With --compare OPTION (for example --compare=--percentiles) only the cost of that option is
measured: the client with and without it, in interleaved rounds (take --rounds 5), against
the same server; achieved rate, CPU per million Tracers and round trip, medians with their
run-to-run spread (min..max over rounds), and the resident memory of 1 000 sessions.

Build first (Release):
    cmake -S . -B build/clientbench -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build/clientbench --target echovane client_timestamp_reflector client_pingpong_baseline \
        server_baseline_reflector
irtt comes from scripts/install-deps.

How the figures are taken:
- rate: the client's JSON "stat" records, sent per interval over rate x sessions, the first
  interval left out; against `echovane --server`, and once more against the time-stamping
  reflector in the lateness run.
- lateness: bench/tools/client_timestamp_reflector reads the kernel's arrival time of every
  Tracer; per session, arrival - (anchor + k x period), the session's minimum subtracted.
- RTT: the client reports per interval only the minimum, average and maximum, so its average
  stands in for its median; the baseline (bench/tools/client_pingpong_baseline) gives true
  percentiles. Both run against the same server, pinned to the same processors, in
  interleaved rounds; medians over rounds are reported.
- CPU: run time of all threads (/proc/<pid>/task/*/schedstat) over a window that starts
  after one second; utime + stime from /proc/<pid>/stat over the same window are printed
  next to it as a check.
- Time stamps (--suite stamps, also part of all), every process unpinned: `--timestamps
  user` and `kernel` at 1 000/s against echovane's own server, next to the blocking C
  ping-pong (client_pingpong_baseline against server_baseline_reflector); the same two
  settings idle and with a busy loop on every processor, against server_baseline_reflector
  --busy-poll 1 (raised
  priority when allowed, so that the load seldom delays its replies) and against
  echovane's server; and 100 000/s on one session for 10 s with kernel stamps (pacing and
  stamp_fallback). The host's steal share over the run is printed: above about 5 % the
  figures are not comparable with another run.
"""
import argparse
import json
import os
import shlex
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from bench_util import BusyLoops, TICKS, free_udp_ports, stop, tick_seconds
from tracer_codec import encode  # on the path through bench_util

KEY = 7
PAGE = os.sysconf("SC_PAGE_SIZE")


def cpu_seconds(pid):
    """CPU time of the whole process so far, in seconds: the sum over its threads of the
    nanosecond run time in /proc/<pid>/task/*/schedstat. utime + stime in /proc/<pid>/stat
    count 10 ms ticks, too coarse for a client that uses 0.1 s in a run at 1 000/s."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


def memory_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM"):
                out[k] = int(v.split()[0])
    return out


def steal_share():
    """(steal, total) jiffies of all processors so far, from the "cpu" line of /proc/stat."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return v[7], sum(v[:8])


def steal_since(before):
    now = steal_share()
    total = now[1] - before[1]
    return (now[0] - before[0]) / total if total else 0.0


def cpu_times():
    """Per-processor (busy, steal) jiffies from /proc/stat."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            name, *v = line.split()
            if name.startswith("cpu") and name != "cpu":
                v = [int(x) for x in v]
                out[int(name[3:])] = (v[0] + v[1] + v[2] + v[5] + v[6], v[7])
    return out


def cpu_list(text):
    cpus = set()
    for part in filter(None, text.split(",")):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def pinned(cpus, cmd):
    return (["taskset", "-c", cpus] if cpus else []) + cmd


def wait_ready(port, timeout=10):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.1)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            s.sendto(encode(0, KEY, 1), ("127.0.0.1", port))
            try:
                s.recvfrom(64)
                return True
            except socket.timeout:
                pass
        return False
    finally:
        s.close()


class Server:
    """A reflector process on a fresh port block, stopped by PID on exit."""

    def __init__(self, cmd_for_base, ports, cpus):
        self.base = free_udp_ports(ports)
        self.cmd = pinned(cpus, cmd_for_base(self.base))
        self.proc = subprocess.Popen(self.cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if not wait_ready(self.base):
            stop(self.proc)
            raise RuntimeError(f"reflector did not answer: {shlex.join(self.cmd)}")
        self.out = ""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.out, _ = stop(self.proc)


def echovane_server(echovane, ports=32):
    return lambda base: [echovane, "--server", "--key", str(KEY), "--base-port", str(base),
                         "--num-sessions", str(ports), "--interval", "3600", "127.0.0.1"]


def timestamp_reflector(tool, ports, period_ns):
    return lambda base: [tool, "--port", str(base), "--ports", str(ports), "--key", str(KEY),
                         "--period-ns", str(period_ns), "--skip-ms", "1000"]


def run_client(echovane, base, sessions, rate, seconds, cpus, server_pid=None, extra=()):
    """Runs the client for `seconds`; returns its JSON records and CPU/memory readings."""
    cmd = pinned(cpus, [echovane, "--key", str(KEY), "--base-port", str(base), "--num-sessions", str(sessions),
                        "--rate", str(rate), "--interval", "1", "--output", "json", *extra, "127.0.0.1"])
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    reading = {}
    try:
        time.sleep(1.0)
        c0, t0 = cpu_seconds(proc.pid), tick_seconds(proc.pid)
        s0 = cpu_seconds(server_pid) if server_pid else 0.0
        time.sleep(seconds - 1.0)
        reading["client_cpu"] = cpu_seconds(proc.pid) - c0
        reading["client_ticks"] = tick_seconds(proc.pid) - t0
        reading["server_cpu"] = (cpu_seconds(server_pid) - s0) if server_pid else 0.0
        reading["window"] = seconds - 1.0
        reading.update(memory_kib(proc.pid))
    finally:
        out, _ = stop(proc)
    records = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    reading["stats"] = [r for r in records if r["event"] == "stat"]
    reading["final"] = next((r for r in records if r["event"] == "final"), None)
    reading["cmd"] = shlex.join(cmd)
    return reading


def achieved(stats, rate, sessions):
    """Sent per interval over rate x sessions, the first interval left out: (mean, minimum)."""
    sent = [r["sent"] for r in stats]
    deltas = [b - a for a, b in zip(sent, sent[1:])]
    if not deltas:
        return float("nan"), float("nan")
    want = rate * sessions
    return sum(deltas) / (len(deltas) * want), min(deltas) / want


def interval_rtt(stats):
    """Mean of the per-interval averages weighted by their samples, and the smallest minimum,
    the first interval left out."""
    rec = [r for r in stats[1:] if r["rtt_avg_ns"] > 0]
    recv = [b["received"] - a["received"] for a, b in zip(stats, stats[1:])]
    recv = [n for n, r in zip(recv, stats[1:]) if r["rtt_avg_ns"] > 0]
    if not rec or sum(recv) == 0:
        return 0, 0
    avg = sum(r["rtt_avg_ns"] * n for r, n in zip(rec, recv)) / sum(recv)
    return avg, min(r["rtt_min_ns"] for r in rec)


def figures(text):
    return {k: float(v) for k, v in (kv.split("=") for kv in text.split())}


def run_irtt(seconds, server_cpus, client_cpus):
    """irtt at a 1 ms interval; its server must be told to allow intervals below 10 ms."""
    port = free_udp_ports(1)
    srv_cmd = pinned(server_cpus, ["irtt", "server", "-i", "0", "-b", f"127.0.0.1:{port}"])
    srv = subprocess.Popen(srv_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "irtt.json")
        cli_cmd = pinned(client_cpus, ["irtt", "client", "-i", "1ms", "-d", f"{seconds}s", "-Q", "-o", path,
                                       f"127.0.0.1:{port}"])
        try:
            time.sleep(0.3)
            cli = subprocess.Popen(cli_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
            c0, s0 = cpu_seconds(cli.pid), cpu_seconds(srv.pid)
            time.sleep(seconds - 2.0)
            c1, s1 = cpu_seconds(cli.pid), cpu_seconds(srv.pid)
            cli.wait(timeout=seconds + 20)
        finally:
            stop(srv)
        with open(path) as f:
            d = json.load(f)
    st = d["stats"]
    duration_s = d["config"]["params"]["duration"] / 1e9
    sent = st["packets_sent"]
    window = seconds - 2.0
    tracers = sent / duration_s * window
    return {
        "ratio": sent / (duration_s * 1000),
        "rtt_median": st["rtt"]["median"], "rtt_mean": st["rtt"]["mean"], "rtt_min": st["rtt"]["min"],
        "client_cpu": c1 - c0, "server_cpu": s1 - s0, "tracers": tracers, "window": window,
        "cmd": f"{shlex.join(srv_cmd)} & {shlex.join(cli_cmd)}",
    }


def per_million(cpu, tracers):
    return cpu / tracers * 1e6 if tracers else float("nan")


def cost_per_million(reading, rate, prefix):
    """CPU seconds per million Tracers of a one-session run_client reading at `rate`: the
    client's, the server's, and the client's from /proc/<pid>/stat, keyed `prefix`_client,
    `prefix`_server and `prefix`_client_ticks."""
    ratio, _ = achieved(reading["stats"], rate, 1)
    tracers = rate * ratio * reading["window"]
    return {f"{prefix}_client": per_million(reading["client_cpu"], tracers),
            f"{prefix}_server": per_million(reading["server_cpu"], tracers),
            f"{prefix}_client_ticks": per_million(reading["client_ticks"], tracers)}


def spread(values):
    return f"{statistics.median(values):.4g} ({min(values):.4g}..{max(values):.4g})"


def compare_option(echovane, option, rounds, seconds, sc, cc):
    """Rate, CPU per Tracer and round trip with and without `option`, interleaved rounds."""
    cases = ((1, 10_000), (32, 1000))
    got = {(case, w): [] for case in cases for w in (False, True)}
    commands = []
    for rnd in range(rounds):
        for sessions, rate in cases:
            with Server(echovane_server(echovane), 32, sc) as srv:
                for with_option in ((False, True) if rnd % 2 == 0 else (True, False)):
                    extra = (option,) if with_option else ()
                    r = run_client(echovane, srv.base, sessions, rate, seconds, cc, server_pid=srv.proc.pid,
                                   extra=extra)
                    ratio, _ = achieved(r["stats"], rate, sessions)
                    tracers = rate * sessions * ratio * r["window"]
                    avg, _ = interval_rtt(r["stats"])
                    got[((sessions, rate), with_option)].append(
                        dict(ratio=ratio, cpu=per_million(r["client_cpu"], tracers), rtt=avg))
                    if rnd == 0:
                        commands.append(f"  {sessions}x{rate} {'with' if with_option else 'without'}: "
                                        f"{shlex.join(srv.cmd)} & {r['cmd']}")
    print(f"Cost of {option}: medians of {rounds} interleaved rounds (min..max over rounds)")
    print(f"{'case':22} {'':8} {'rate/req':>24} {'client CPU s/M Tracers':>26} {'rtt avg µs':>26}")
    for sessions, rate in cases:
        for w in (False, True):
            rs = got[((sessions, rate), w)]
            print(f"{f'{sessions} x {rate}/s':22} {'with' if w else 'without':8}"
                  f" {spread([x['ratio'] for x in rs]):>24} {spread([x['cpu'] for x in rs]):>26}"
                  f" {spread([x['rtt'] / 1e3 for x in rs]):>26}")
        without = got[((sessions, rate), False)]
        with_ = got[((sessions, rate), True)]
        for k, name in (("ratio", "rate"), ("cpu", "CPU per Tracer")):
            a = statistics.median(x[k] for x in without)
            b = statistics.median(x[k] for x in with_)
            print(f"  {sessions} x {rate}/s {name}: with / without = {b / a:.4f} (target within 2%)")
    # What the option costs in memory: 1 000 sessions at rate 32, resident set with and without.
    with Server(echovane_server(echovane), 32, sc) as srv:
        rss = {}
        for with_option in (False, True):
            r = run_client(echovane, srv.base, 1000, 32, 3, cc, extra=(option,) if with_option else ())
            rss[with_option] = r["VmRSS"]
            commands.append(f"  memory 1000 {'with' if with_option else 'without'}: {r['cmd']}")
    print(f"1 000 sessions: VmRSS {rss[False] / 1024:.1f} MiB without, {rss[True] / 1024:.1f} MiB with "
          f"({(rss[True] - rss[False]) / 1000:.1f} KiB per session)")
    return commands


def blocking_reflector(tool):
    return lambda base: [tool, "--port", str(base), "--key", str(KEY)]


def priority_prefix():
    """nice -n -20 when this process may raise priority, else nothing. Not a real-time class:
    real-time throttling would stop a busy poller for 50 ms of every second."""
    try:
        ok = subprocess.run(["nice", "-n", "-20", "true"], capture_output=True, timeout=5).returncode == 0
        ok = ok and os.geteuid() == 0
    except (FileNotFoundError, subprocess.TimeoutExpired):
        ok = False
    return ["nice", "-n", "-20"] if ok else []


def stamps_rtt(echovane, base, seconds, stamps, extra=()):
    """One session at 1 000/s, unpinned: (interval-weighted average, minimum, run)."""
    r = run_client(echovane, base, 1, 1000, seconds, "", extra=("--timestamps", stamps, *extra))
    avg, low = interval_rtt(r["stats"])
    return avg, low, r


def interval_p50(stats):
    """The median of the per-interval p50 round trips (records of runs with --percentiles), the
    first interval left out."""
    p50 = [r["rtt_p50_ns"] for r in stats[1:] if r.get("rtt_p50_ns", 0) > 0]
    return statistics.median(p50) if p50 else 0


def truth_min(echovane, build, server_cmd, stamps, delay_us, seconds, commands):
    """The minimum round trip of one session at 1 000/s through the middlebox holding every
    Tracer `delay_us`, against echovane's server."""
    from truth_util import Middlebox
    with Server(server_cmd, 1, "") as srv, tempfile.TemporaryDirectory() as tmp:
        mb_base = free_udp_ports(1)
        mb = Middlebox(mb_base, srv.base, 1, 7, os.path.join(tmp, "mb.json"),
                       binary=os.path.join(build, "bench", "middlebox"), delay_all_us=delay_us)
        try:
            r = run_client(echovane, mb_base, 1, 1000, seconds, "", extra=("--no-probe", "--timestamps", stamps))
        finally:
            mb.stop()
    if commands is not None:
        commands.append(f"  truth {stamps} delay {delay_us}: {shlex.join(srv.cmd)} & {shlex.join(mb.popen.args)} & "
                        f"{r['cmd']}")
    return r["final"]["rtt_min_ns"]


def stamps_suite(a, echovane, tools, commands):
    """The time-stamp figures: returns the lines to print."""
    T = a.seconds
    ev_server = echovane_server(echovane, 1)
    # 1. Idle, 1 000/s, unpinned: kernel and user against echovane's server, and the baseline.
    idle = []
    for rnd in range(a.rounds):
        row = {}
        with Server(blocking_reflector(tools["server_baseline_reflector"]), 1, "") as bl:
            bcmd = [tools["client_pingpong_baseline"], "--port", str(bl.base), "--key", str(KEY), "--rate", "1000",
                    "--seconds", str(T)]
            b = figures(subprocess.run(bcmd, capture_output=True, text=True, timeout=T + 30).stdout)
            row.update(bl_mean=b["rtt_mean_ns"], bl_p50=b["rtt_p50_ns"], bl_min=b["rtt_min_ns"])
            if rnd == 0:
                commands.append(f"  stamps baseline: {shlex.join(bl.cmd)} & {shlex.join(bcmd)}")
        with Server(ev_server, 1, "") as srv:
            for stamps in ("user", "kernel"):
                avg, low, r = stamps_rtt(echovane, srv.base, T, stamps)
                row[f"{stamps}_avg"], row[f"{stamps}_min"] = avg, low
                if rnd == 0:
                    commands.append(f"  stamps {stamps} idle: {shlex.join(srv.cmd)} & {r['cmd']}")
        idle.append(row)
    im = {k: statistics.median(r[k] for r in idle) for k in idle[0]}

    # 2. Idle against loaded, against the busy-polling reflector and against echovane's server.
    rt = priority_prefix()
    poller = lambda base: rt + [tools["server_baseline_reflector"], "--port", str(base), "--key", str(KEY),  # noqa: E731
                                "--busy-poll", "1"]
    targets = (("busy-polling reflector", poller, ("--no-probe", "--percentiles")),
               ("echovane --server", ev_server, ("--percentiles",)))
    load = {name: [] for name, _, _ in targets}
    for rnd in range(a.rounds):
        for name, cmd_for_base, extra in targets:
            row = {}
            with Server(cmd_for_base, 1, "") as srv:
                for phase in ("idle", "loaded"):
                    ctx = BusyLoops() if phase == "loaded" else None
                    if ctx:
                        ctx.__enter__()
                    try:
                        for stamps in ("user", "kernel"):
                            avg, _, r = stamps_rtt(echovane, srv.base, T, stamps, extra)
                            row[f"{stamps}_{phase}"] = avg
                            row[f"{stamps}_{phase}_p50"] = interval_p50(r["stats"])
                            if rnd == 0:
                                commands.append(f"  stamps {stamps} {phase} vs {name}: {shlex.join(srv.cmd)} & "
                                                f"{r['cmd']}" + ("  (with one `sh -c 'while :; do :; done'` per "
                                                                 "processor)" if ctx else ""))
                    finally:
                        if ctx:
                            ctx.__exit__(None, None, None)
            load[name].append(row)

    # 3. 100 000/s on one session for 10 s with kernel stamps.
    fast = []
    for rnd in range(a.rounds):
        with Server(ev_server, 1, "") as srv:
            r = run_client(echovane, srv.base, 1, 100_000, 11, "", extra=("--timestamps", "kernel"))
        ratio, worst = achieved(r["stats"], 100_000, 1)
        fin = r["final"] or {}
        fast.append(dict(ratio=ratio, worst=worst, fallback=fin.get("stamp_fallback", float("nan")),
                         sent=fin.get("sent", 0), received=fin.get("received", 0)))
        if rnd == 0:
            commands.append(f"  stamps 100k kernel: {shlex.join(srv.cmd)} & {r['cmd']}")

    # 4. Through the middlebox: the rise of the minimum over a fixed added delay.
    truth = {st: [] for st in ("user", "kernel")}
    for rnd in range(a.rounds):
        for st in ("user", "kernel"):
            mins = [truth_min(echovane, a.build, ev_server, st, d, T, commands if rnd == 0 else None)
                    for d in (0, 1000)]
            truth[st].append(mins[1] - mins[0] - 1_000_000)

    out = [f"Time stamps, one session at 1 000/s, unpinned, medians of {a.rounds} rounds"]
    out.append(f"  baseline (blocking C ping-pong)  mean {im['bl_mean'] / 1e3:7.1f}µs  p50 {im['bl_p50'] / 1e3:7.1f}µs"
               f"  min {im['bl_min'] / 1e3:7.1f}µs")
    for stamps in ("user", "kernel"):
        out.append(f"  echovane --timestamps {stamps:6}   avg  {im[f'{stamps}_avg'] / 1e3:7.1f}µs"
                   f"  min {im[f'{stamps}_min'] / 1e3:7.1f}µs")
    out.append(f"  kernel / baseline mean: {im['kernel_avg'] / im['bl_mean']:.2f} (target <= 1.0); "
               f"kernel / user: {im['kernel_avg'] / im['user_avg']:.2f} (target <= 0.75)")
    out.append("")
    out.append(f"Under load (one busy loop per processor, {os.cpu_count()}), average and p50 round trip "
               f"(--percentiles), medians of {a.rounds} rounds" + (" (busy-polling reflector at nice -20)" if rt else ""))
    for name, rows in load.items():
        m = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
        for fig, suffix in (("avg", ""), ("p50", "_p50")):
            rise = {st: m[f"{st}_loaded{suffix}"] - m[f"{st}_idle{suffix}"] for st in ("user", "kernel")}
            for st in ("user", "kernel"):
                out.append(f"  vs {name:20} {st:6} {fig}  idle {m[f'{st}_idle{suffix}'] / 1e3:7.1f}µs  loaded "
                           f"{m[f'{st}_loaded{suffix}'] / 1e3:7.1f}µs  rise {rise[st] / 1e3:7.1f}µs")
            ratio = rise["kernel"] / rise["user"] if rise["user"] > 0 else float("nan")
            out.append(f"  vs {name:20} {fig} rise kernel / rise user: {ratio:.2f}"
                       + (" (target <= 0.25)" if name == "busy-polling reflector" else ""))
    out.append("")
    out.append("Through bench/tools/middlebox adding 1 000 µs: minimum round trip minus (idle minimum + delay), per round")
    for st, errs in truth.items():
        out.append(f"  {st:6}  " + "  ".join(f"{e / 1e3:+.1f}µs" for e in errs) + ("  (target within ±5 µs)" if st == "kernel" else ""))
    out.append("")
    out.append("100 000/s on one session for 10 s, --timestamps kernel, per round")
    for f in fast:
        out.append(f"  rate/req {f['ratio']:.4f} (worst second {f['worst']:.4f}, target >= 0.9)  stamp_fallback "
                   f"{f['fallback']} (target 0)  sent {f['sent']} received {f['received']}")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/clientbench")
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--rounds", type=int, default=3, help="interleaved round-trip rounds (medians)")
    ap.add_argument("--server-cpus", default="2,3", help="taskset list for every reflector ('' = none)")
    ap.add_argument("--client-cpus", default="4,5", help="taskset list for every client ('' = none)")
    ap.add_argument("--echovane", help="echovane binary to measure (default: the one in --build)")
    ap.add_argument("--compare", metavar="OPTION", help="measure only the cost of this client option")
    ap.add_argument("--suite", choices=("all", "stamps"), default="all",
                    help="all figures, or only the time-stamp ones")
    a = ap.parse_args()
    echovane = a.echovane or os.path.join(a.build, "echovane")
    stamper = os.path.join(a.build, "bench", "client_timestamp_reflector")
    baseline = os.path.join(a.build, "bench", "client_pingpong_baseline")
    sc, cc = a.server_cpus, a.client_cpus
    T = a.seconds
    commands = []
    times_before, started, steal_share_at_start = cpu_times(), time.monotonic(), steal_share()
    if a.compare:
        commands = compare_option(echovane, a.compare, a.rounds, T, sc, cc)
        print_load(times_before, started, sc, cc, T, commands, steal_share_at_start)
        return

    times_before, started, steal_before = cpu_times(), time.monotonic(), steal_share()
    tools = {t: os.path.join(a.build, "bench", t)
             for t in ("server_baseline_reflector", "client_pingpong_baseline")}
    if a.suite == "stamps":
        lines = stamps_suite(a, echovane, tools, commands)
        print("\n".join(lines))
        print()
        print(f"host steal: {steal_since(steal_before) * 100:.1f}% of all processors' time over the run "
              "(above ~5%: not comparable)")
        print(f"nproc: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f}, {T:g} s per run")
        print("reproduce: /usr/bin/python3 " + shlex.join(sys.argv))
        print("single runs (ports differ per run):")
        for c in commands:
            print(c)
        return

    # 1. Pacing, in interleaved rounds; medians are reported, with the worst round's rate.
    cases = ((1, 1000), (1, 10_000), (1, 100_000), (32, 1000))
    runs = {c: [] for c in cases}
    for rnd in range(a.rounds):
        for sessions, rate in cases:
            with Server(echovane_server(echovane), 32, sc) as srv:
                r = run_client(echovane, srv.base, sessions, rate, T, cc)
            ratio, worst = achieved(r["stats"], rate, sessions)
            period = 1_000_000_000 // rate
            with Server(timestamp_reflector(stamper, 32, period), 32, sc) as ts:
                r2 = run_client(echovane, ts.base, sessions, rate, T, cc)
            ratio2, _ = achieved(r2["stats"], rate, sessions)
            late = figures(ts.out)
            late["skipped_per_s"] = late["skipped"] / (late["tracers"] / (rate * sessions))
            runs[(sessions, rate)].append(dict(ratio=ratio, worst=worst, ratio2=ratio2, **late))
            if rnd == 0:
                commands.append(f"  rate {sessions}x{rate}: {shlex.join(srv.cmd)} & {r['cmd']}")
                commands.append(f"  lateness {sessions}x{rate}: {shlex.join(ts.cmd)} & {r2['cmd']}")
    pacing = []
    for (sessions, rate), rs in runs.items():
        p = {k: statistics.median(x[k] for x in rs) for k in rs[0]}
        p["worst_round"] = min(x["ratio"] for x in rs)
        p["name"] = f"echovane {sessions} x {rate}/s"
        pacing.append(p)

    # 2 and 3. Round trips and cost: echovane, the baseline and irtt in interleaved rounds.
    rounds = []
    for _ in range(a.rounds):
        rnd = {}
        with Server(echovane_server(echovane), 32, sc) as srv:
            r = run_client(echovane, srv.base, 1, 1000, T, cc, server_pid=srv.proc.pid)
            rnd["ev_rtt_avg"], rnd["ev_rtt_min"] = interval_rtt(r["stats"])
            rnd.update(cost_per_million(r, 1000, "ev1k"))
            if not rounds:
                commands.append(f"  rtt echovane: {shlex.join(srv.cmd)} & {r['cmd']}")
            bcmd = pinned(cc, [baseline, "--port", str(srv.base), "--key", str(KEY), "--rate", "1000",
                               "--seconds", str(T)])
            bp = subprocess.Popen(bcmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            time.sleep(1.0)
            b0 = cpu_seconds(bp.pid)
            time.sleep(T - 2.0)
            rnd["bl_client"] = per_million(cpu_seconds(bp.pid) - b0, 1000 * (T - 2.0))
            b = figures(bp.communicate(timeout=T + 30)[0])
            rnd.update(bl_p50=b["rtt_p50_ns"], bl_mean=b["rtt_mean_ns"], bl_min=b["rtt_min_ns"],
                       bl_p99=b["rtt_p99_ns"])
            if not rounds:
                commands.append(f"  rtt baseline: {shlex.join(bcmd)}")
            r = run_client(echovane, srv.base, 1, 10_000, T, cc, server_pid=srv.proc.pid)
            rnd.update(cost_per_million(r, 10_000, "ev10k"))
            if not rounds:
                commands.append(f"  cpu echovane 10k: {r['cmd']}")
        ir = run_irtt(T, sc, cc)
        rnd.update(ir_ratio=ir["ratio"], ir_rtt_median=ir["rtt_median"], ir_rtt_mean=ir["rtt_mean"],
                   ir_client=per_million(ir["client_cpu"], ir["tracers"]),
                   ir_server=per_million(ir["server_cpu"], ir["tracers"]),
                   ir_client_core=ir["client_cpu"] / ir["window"], ir_server_core=ir["server_cpu"] / ir["window"])
        if not rounds:
            commands.append(f"  irtt: {ir['cmd']}")
        rounds.append(rnd)
    med = {k: statistics.median(r[k] for r in rounds) for k in rounds[0]}

    stamp_lines = stamps_suite(a, echovane, tools, commands)

    # 3. Memory with the defaults (32 sessions, rate 32, window 32) and with 1 000 sessions.
    memory = []
    for sessions in (32, 1000):
        with Server(echovane_server(echovane), 32, sc) as srv:
            r = run_client(echovane, srv.base, sessions, 32, 3, cc)
        memory.append((sessions, r["VmRSS"], r["VmHWM"]))
        commands.append(f"  memory {sessions}: {r['cmd']}")

    print(f"Pacing, medians of {a.rounds} rounds (rate: against echovane --server; "
          "lateness: against client_timestamp_reflector)")
    print(f"{'case':26} {'rate/req':>9} {'worst rnd':>9} {'worst s':>8} {'rate/req*':>10} {'late p50':>10}"
          f" {'late p99':>10} {'late max':>10} {'skipped/s':>9}")
    for p in pacing:
        print(f"{p['name']:26} {p['ratio']:9.4f} {p['worst_round']:9.4f} {p['worst']:8.4f} {p['ratio2']:10.4f} "
              f"{p['late_p50_ns'] / 1e3:8.1f}µs {p['late_p99_ns'] / 1e3:8.1f}µs {p['late_max_ns'] / 1e3:8.1f}µs"
              f" {p['skipped_per_s']:9.1f}")
    print(f"{'irtt -i 1ms (median)':26} {med['ir_ratio']:9.4f}")
    print("  rate/req*: the same ratio in the lateness run; worst rnd: the worst round's rate/req;")
    print("  worst s: the worst one-second interval; skipped/s: grid points the client skipped after")
    print("  falling behind by more than a period (lateness run)")
    print()
    print(f"Round trip at 1 000/s, 1 session, medians of {a.rounds} rounds (echovane: average stands in for p50)")
    print(f"  echovane avg {med['ev_rtt_avg'] / 1e3:.1f}µs  min {med['ev_rtt_min'] / 1e3:.1f}µs")
    print(f"  baseline p50 {med['bl_p50'] / 1e3:.1f}µs  mean {med['bl_mean'] / 1e3:.1f}µs  min {med['bl_min'] / 1e3:.1f}µs"
          f"  p99 {med['bl_p99'] / 1e3:.1f}µs")
    print(f"  irtt     median {med['ir_rtt_median'] / 1e3:.1f}µs  mean {med['ir_rtt_mean'] / 1e3:.1f}µs (its own server)")
    print(f"  echovane avg / baseline p50: {med['ev_rtt_avg'] / med['bl_p50']:.2f}  "
          f"/ baseline mean: {med['ev_rtt_avg'] / med['bl_mean']:.2f} (target <= 1.3)")
    print()
    print(f"CPU seconds per million Tracers (medians of {a.rounds} rounds)")
    print(f"{'case':26} {'client':>8} {'server':>8} {'client from /proc/<pid>/stat':>30}")
    print(f"{'echovane 10 000/s':26} {med['ev10k_client']:8.2f} {med['ev10k_server']:8.2f}"
          f" {med['ev10k_client_ticks']:30.2f}")
    print(f"{'echovane 1 000/s':26} {med['ev1k_client']:8.2f} {med['ev1k_server']:8.2f}"
          f" {med['ev1k_client_ticks']:30.2f}")
    print(f"{'ping-pong baseline 1 000/s':26} {med['bl_client']:8.2f}")
    print(f"{'irtt -i 1ms (1 000/s)':26} {med['ir_client']:8.2f} {med['ir_server']:8.2f}"
          f"   (irtt: {med['ir_client_core'] * 100:.0f}% / {med['ir_server_core'] * 100:.0f}% of a core)")
    print(f"  client per Tracer, echovane / irtt: 10 000/s {med['ev10k_client'] / med['ir_client']:.3f}, "
          f"1 000/s {med['ev1k_client'] / med['ir_client']:.3f} (target <= 0.25)")
    print(f"  server per Tracer, echovane / irtt: 10 000/s {med['ev10k_server'] / med['ir_server']:.3f}, "
          f"1 000/s {med['ev1k_server'] / med['ir_server']:.3f}")
    print()
    print("\n".join(stamp_lines))
    print()
    print("Client memory (rate 32, timeout 1)")
    for sessions, rss, hwm in memory:
        print(f"  {sessions:5d} sessions: VmRSS {rss / 1024:.1f} MiB  VmHWM {hwm / 1024:.1f} MiB"
              + ("  (target < 16 MiB)" if sessions == 32 else ""))
    print()
    print_load(times_before, started, sc, cc, T, commands, steal_before)


def print_load(times_before, started, sc, cc, T, commands, steal_before=None):
    # Load from elsewhere on the pinned processors, and time the hypervisor took from them,
    # make the pacing figures worse; both are printed so that a noisy run can be told apart.
    times_after, elapsed = cpu_times(), time.monotonic() - started
    for label, cpus in (("server", sc), ("client", cc)):
        for c in sorted(cpu_list(cpus)):
            busy = (times_after[c][0] - times_before[c][0]) / TICKS / elapsed
            steal = (times_after[c][1] - times_before[c][1]) / TICKS / elapsed
            print(f"cpu{c} ({label}): busy {busy * 100:.1f}%, steal {steal * 100:.2f}% over the run")
    if steal_before is not None:
        print(f"host steal: {steal_since(steal_before) * 100:.1f}% of all processors' time over the run "
              "(above ~5%: not comparable)")
    print(f"nproc: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f}, "
          f"server cpus '{sc}', client cpus '{cc}', {T:g} s per run")
    print("reproduce: /usr/bin/python3 " + shlex.join(sys.argv))
    print("single runs (ports differ per run):")
    for c in commands:
        print(c)


if __name__ == "__main__":
    main()
