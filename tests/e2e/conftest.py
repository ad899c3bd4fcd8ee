"""Fixtures for the end-to-end tests: processes that are always stopped by their PID. The
helpers they use live in harness.py and server_util.py; their names are also importable from
here."""
import pytest

from harness import (BIN, Proc, child_env, file_port_block, free_tcp_port, free_udp_ports,  # noqa: F401
                     holds_udp_port, ports_free, run, udp_socket_rows, wait_for)
from server_util import LiveServer


def _started_then_killed(make):
    """Body of a process fixture: yields start(args, env=None), which makes a process with
    `make`; every process still running at the end is killed."""
    procs = []

    def start(args, env=None):
        p = make(args, env)
        procs.append(p)
        return p

    yield start
    for p in procs:
        p.kill()


@pytest.fixture
def spawn():
    """spawn(args, env=None) -> Proc; every process still running at the end is killed."""
    yield from _started_then_killed(Proc)


@pytest.fixture
def live():
    """live(args, env=None) -> server_util.LiveServer, whose output is read as it runs; every
    process still running at the end is killed."""
    yield from _started_then_killed(LiveServer)
