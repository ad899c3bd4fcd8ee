"""The server's worker threads seen from outside: --workers is taken from 1 to the processors
the process may run on and refused beyond, and without it the server starts a quarter of those
processors (its affinity, as taskset sets it), rounded up, and no more than its ports."""
import math
import os
import signal
import subprocess

import pytest

from conftest import BIN, free_udp_ports, run
from harness import child_env
from server_util import wait_reflecting

KEY = 7


def describe(proc):
    return f"rc={proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"


def on_processors(cpus):
    return lambda: os.sched_setaffinity(0, cpus)


def first_processors(n):
    return set(sorted(os.sched_getaffinity(0))[:n])


def server_threads(extra, ports=4, cpus=None):
    """Threads of a server on `ports` ports once it answers on all of them; stopped by PID."""
    base = free_udp_ports(ports)
    args = [BIN, "--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", str(ports),
            "--interval", "3600", *extra, "127.0.0.1"]
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                         env=child_env({"NO_COLOR": "1"}), preexec_fn=on_processors(cpus) if cpus else None)
    try:
        assert wait_reflecting(p.pid, range(base, base + ports), KEY), f"{args}: not answering on every port"
        return len(os.listdir(f"/proc/{p.pid}/task"))
    finally:
        p.send_signal(signal.SIGINT)
        try:
            assert p.wait(timeout=15) == 0, args
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise


@pytest.mark.timeout(60)
def test_workers_beyond_the_processors_or_zero_are_refused():
    one = first_processors(1)
    for extra, message in [
        (["--workers", "2"], "Error: --workers 2 is more than the 1 processors this process may run on\n"),
        (["--workers", "0"], "Error: --workers must be greater than zero\n"),
    ]:
        p = subprocess.run([BIN, "--server", "--key", "1", *extra], capture_output=True, text=True, timeout=10,
                           env=child_env({"NO_COLOR": "1"}), preexec_fn=on_processors(one))
        assert p.returncode == 1, describe(p)
        assert p.stderr.splitlines(keepends=True)[-1] == message, describe(p)
        assert "Starting server" not in p.stderr, describe(p)
    p = run(["--server", "--key", "1", "--workers", "two"])
    assert p.returncode == 2, describe(p)
    assert "--workers: 'two' is not a decimal integer in 1..=" in p.stderr, describe(p)


@pytest.mark.timeout(120)
def test_worker_threads_follow_the_option_and_the_processors_allowed():
    cpus = first_processors(8)
    one = server_threads(["--workers", "1"], cpus=cpus)
    more = min(3, len(cpus))
    assert server_threads(["--workers", str(more)], cpus=cpus) == one + more - 1
    # Without the option: a quarter of the processors allowed, rounded up, at most the ports.
    assert server_threads([], cpus=cpus) == one + math.ceil(len(cpus) / 4) - 1
    assert server_threads([], ports=1, cpus=cpus) == one
