"""Limits: a 10 000-port server and a 1 000-session client start under a soft descriptor limit
of 1024 (the program raises it to the hard limit), measure, and shut down cleanly; when the hard
limit really is too low, the start ends with the bind error line and exit status 1."""
import json
import os
import re
import resource
import signal
import socket
import subprocess
import time

import pytest

import schema
from conftest import BIN, child_env, file_port_block, free_udp_ports, ports_free, wait_for
from server_util import TracerClient, collect_lines
from tracer_codec import TRACER

KEY = 90210


def limit_nofile(soft, hard):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return apply


def free_block_below_ephemeral(count):
    """A block of free UDP ports below the ephemeral range, so that no other process's
    automatically chosen port lands inside it while the server binds them one by one."""
    if file_port_block() is not None:
        return free_udp_ports(count)
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral_low = int(f.read().split()[0])
    for base in range(ephemeral_low - count - 1, 1024, -997):
        if ports_free(base, count):
            return base
    return free_udp_ports(count)


def hard_nofile():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


class Timed:
    """An echovane process whose output lines are kept with their arrival times."""

    def __init__(self, args, soft, hard, env=None):
        self.args = args
        self.started = time.monotonic()
        self.popen = subprocess.Popen([BIN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL, text=True, env=child_env(env),
                                      preexec_fn=limit_nofile(soft, hard))
        self.pid = self.popen.pid
        self.out, self.err = [], []
        self._readers = collect_lines(self.popen, self.out, self.err, stamped=True)

    def lines(self, stream="out"):
        return [l for _, l in (self.out if stream == "out" else self.err)]

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

    def open_fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def stop(self, timeout=20):
        """SIGINT to the PID; returns (exit status, seconds the shutdown took)."""
        t0 = time.monotonic()
        if self.popen.poll() is None:
            os.kill(self.pid, signal.SIGINT)
        try:
            rc = self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"{self.args[:6]} did not stop after SIGINT")
        for r in self._readers:
            r.join(timeout=5)
        return rc, time.monotonic() - t0

    def kill(self):
        if self.popen.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            self.popen.wait(timeout=5)


@pytest.fixture
def procs():
    started = []
    yield started
    for p in started:
        p.kill()


def ask(port, seq):
    """One Tracer to `port`; returns the decoded reply or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2.0)
    try:
        s.sendto(TRACER.pack(seq, KEY, seq * 7, 0, 0, 0), ("127.0.0.1", port))
        data, src = s.recvfrom(64)
        assert src[1] == port, (src, port)
        return TRACER.unpack(data)
    except socket.timeout:
        return None
    finally:
        s.close()


def first_stat_after(proc, interval):
    """Start-up time: the first statistics line comes one interval after the run started serving."""
    assert wait_for(lambda: proc.out or proc.popen.poll() is not None, timeout=30)
    assert proc.out, proc.lines("err")[-3:]
    return proc.out[0][0] - interval - proc.started


@pytest.mark.skipif(hard_nofile() < 10_000 + 512, reason="hard descriptor limit below 10 000 ports")
def test_server_with_10000_ports_raises_soft_limit_serves_and_stops(procs):
    base = free_block_below_ephemeral(10_000)
    last = base + 9_999
    srv = Timed(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "10000",
                 "--output", "json", "--interval", "1", "127.0.0.1"], soft=1024, hard=hard_nofile())
    procs.append(srv)
    startup = first_stat_after(srv, 1.0)
    sampled = list(range(base, last + 1, 499)) + [last]
    replies = {p: ask(p, i + 1) for i, p in enumerate(sampled)}
    rss = srv.rss_kib()
    fds = srv.open_fds()
    rc, shutdown = srv.stop()
    print(f"server 10000 ports: start-up {startup * 1000:.0f} ms, VmRSS {rss} KiB, "
          f"{fds} descriptors, shutdown {shutdown * 1000:.0f} ms")
    for i, (p, r) in enumerate(replies.items()):
        assert r == (i + 1, KEY, (i + 1) * 7, base, last, 0), (p, r)
    assert fds >= 10_000, fds
    assert rc == 0, srv.lines("err")[-5:]
    final = json.loads(srv.lines()[-1])
    assert final["event"] == "final" and final["packets_received"] == len(sampled), final
    assert final["packets_sent"] == len(sampled), final


@pytest.mark.skipif(hard_nofile() < 1_000 + 512, reason="hard descriptor limit below 1 000 sessions")
def test_client_with_1000_sessions_raises_soft_limit_measures_and_stops(procs):
    base = free_udp_ports(8)
    srv = Timed(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "8",
                 "--output", "json", "--recv-buffer", "4194304", "127.0.0.1"], soft=1024, hard=1024)
    procs.append(srv)
    assert wait_for(lambda: ask(base, 1) is not None, timeout=5)
    cli = Timed(["127.0.0.1", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "1000",
                 "--rate", "20", "--output", "json", "--interval", "1"], soft=1024, hard=hard_nofile())
    procs.append(cli)
    startup = first_stat_after(cli, 1.0)
    assert wait_for(lambda: len(cli.out) >= 3, timeout=10), cli.lines("err")[-5:]
    rss = cli.rss_kib()
    fds = cli.open_fds()
    rc, shutdown = cli.stop()
    print(f"client 1000 sessions: start-up {startup * 1000:.0f} ms, VmRSS {rss} KiB, "
          f"{fds} descriptors, shutdown {shutdown * 1000:.0f} ms")
    assert rc == 0, cli.lines("err")[-5:]
    assert fds >= 1_000, fds
    final = json.loads(cli.lines()[-1])
    assert final["event"] == "final", final
    # Three intervals at 20/s on 1000 sessions (a loaded machine skips some sends, so at least
    # one second's worth); only the Tracers in flight at the stop (at most one or two per
    # session) may be unanswered, and nothing is lost or misfiled.
    assert final["sent"] >= 1000 * 20, final
    schema.assert_client_accounted(final, in_flight_at_most=2000)
    for k in schema.client().all_counters:
        if k not in ("sent", "received", "reordered"):
            assert final.get(k, 0) == 0, (k, final)
    srv.stop()


@pytest.mark.parametrize("mode", ["server", "client"])
def test_descriptors_running_out_end_the_start_with_the_bind_error(mode, procs):
    base = free_block_below_ephemeral(2000)
    if mode == "server":
        args = ["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "2000",
                "127.0.0.1"]
    else:
        args = ["127.0.0.1", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "2000",
                "--no-probe"]
    p = Timed(args, soft=300, hard=300)
    procs.append(p)
    rc = p.popen.wait(timeout=20)
    for r in p._readers:
        r.join(timeout=5)
    err = p.lines("err")
    assert rc == 1, (rc, err[-3:])
    assert p.lines() == [], "nothing may reach standard output before measuring starts"
    last = err[-1]
    if mode == "server":
        prefix = "Error: Failed to create socket for 127.0.0.1:"
        port = int(last[len(prefix):].split(":")[0])
        assert base < port < base + 300, last
        assert last == f"{prefix}{port}: Too many open files (os error 24)\n", last
    else:
        head, _, rest = last.partition(" failed to bind socket: ")
        session = int(head.removeprefix("Error: session "))
        assert 1 < session < 300, last
        assert rest == "Failed to create socket for 0.0.0.0:0: Too many open files (os error 24)\n", last
    assert sum(l.startswith("Error: ") for l in err) == 1, err[-3:]


@pytest.mark.parametrize("mode", ["server", "client"])
def test_every_descriptor_shortage_ends_the_start_with_one_clean_line(mode):
    # The runtime's own descriptors (a poller per worker, the signal pipe) come first; every limit
    # from "not even those fit" to "a few sockets fit" must end in exactly one of two lines, never
    # in an exception from deep inside the set-up or a crash.
    workers = len(os.sched_getaffinity(0))
    base = free_block_below_ephemeral(64)
    if mode == "server":
        args = ["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "64", "127.0.0.1"]
        bind_error = re.compile(r"Error: Failed to create socket for 127\.0\.0\.1:\d+: Too many open files "
                                r"\(os error 24\)")
    else:
        args = ["127.0.0.1", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "64", "--no-probe"]
        bind_error = re.compile(r"Error: session \d+ failed to bind socket: Failed to create socket for "
                                r"0\.0\.0\.0:0: Too many open files \(os error 24\)")
    runtime_error = re.compile(r"Failed building the Runtime: .*Too many open files")
    seen = set()
    for limit in range(6, 3 * (workers + 1) + 24):
        r = subprocess.run([BIN, *args], capture_output=True, text=True, timeout=20, env=child_env(),
                           stdin=subprocess.DEVNULL, preexec_fn=limit_nofile(limit, limit))
        err = r.stderr.splitlines()
        assert (r.returncode, r.stdout) == (1, ""), (limit, r.returncode, err[-3:])
        last = err[-1] if err else ""
        kind = "runtime" if runtime_error.fullmatch(last) else "bind" if bind_error.fullmatch(last) else None
        assert kind, (limit, err[-3:])
        assert sum(l.startswith(("Error: ", "Failed ")) for l in err) == 1, (limit, err[-3:])
        seen.add(kind)
    assert seen == {"runtime", "bind"}, seen


# From about 2^63 / 10^9 seconds a clock's nanosecond count overflows, and from 2^63 a signed
# second count wraps negative; the largest accepted value is 2^64 - 1.
HUGE_INTERVALS = ["9223372036", "9223372037", "9223372036854775808", "18446744073709551615"]
FINAL_TEXT = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} final: ")


@pytest.mark.parametrize("interval", HUGE_INTERVALS)
@pytest.mark.parametrize("mode", ["server", "client"])
def test_huge_interval_prints_nothing_until_the_interrupt(mode, interval, live):
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.settimeout(5)
    try:
        if mode == "server":
            port = free_udp_ports(1)
            proc = live(["--server", "--key", str(KEY), "--base-port", str(port), "--num-sessions", "1",
                         "--interval", interval, "127.0.0.1"])
            tracers = TracerClient()
            assert tracers.wait_ready(port, KEY, proc.pid), "".join(proc.err)
            tracers.close()
        else:
            sink.bind(("127.0.0.1", 0))
            proc = live(["--key", str(KEY), "--base-port", str(sink.getsockname()[1]), "--num-sessions", "1",
                         "--rate", "100", "--no-probe", "--interval", interval, "127.0.0.1"])
            assert len(sink.recvfrom(64)[0]) == 32, "".join(proc.err)
        # A timer whose deadline has wrapped into the past prints line after line at once.
        assert not wait_for(lambda: proc.out, timeout=0.5), proc.out[:3]
        assert proc.stop(timeout=10) == 0, "".join(proc.err)[-2000:]
    finally:
        sink.close()
    assert len(proc.out) == 1 and FINAL_TEXT.match(proc.out[0]), proc.out[:3]
