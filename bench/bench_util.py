"""What the loopback benchmarks share: a block of free UDP ports (the search the end-to-end
tests use), a process's CPU time in clock ticks, and stopping a process by its PID."""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import free_udp_ports  # noqa: E402

__all__ = ["TICKS", "cpu_jiffies", "free_udp_ports", "steal_share", "stop", "tick_seconds"]

TICKS = os.sysconf("SC_CLK_TCK")


def tick_seconds(pid):
    """utime + stime of the whole process (all threads), in seconds (clock ticks, 10 ms)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def stop(proc, timeout=10):
    """SIGINT, then wait, SIGKILL after `timeout` seconds; returns (stdout, stderr)."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    return out, err


def cpu_jiffies():
    """(steal, total) jiffies of the whole machine from the first line of /proc/stat."""
    with open("/proc/stat") as f:
        values = [int(x) for x in f.readline().split()[1:]]
    # guest and guest_nice are already inside user and nice.
    return values[7], sum(values[:8])


def steal_share(before, after):
    """The share of the machine's time the host took (steal) between two cpu_jiffies()
    readings. Above about 5% a benchmark's figures are not comparable with a quiet run."""
    total = after[1] - before[1]
    return (after[0] - before[0]) / total if total > 0 else 0.0


class BusyLoops:
    """`n` busy shell loops (one per processor by default), stopped by PID on exit."""

    def __init__(self, n=None):
        self.n = os.cpu_count() if n is None else n

    def __enter__(self):
        self.procs = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(self.n)]
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()
