"""The runner every end-to-end file goes through under ctest (isolated.sh): as root each file
gets a network namespace of its own, so suites side by side on one host never share a port;
elsewhere the file runs in the host's namespace and keeps to its port block."""
import os
import socket
import subprocess
import sys

import pytest

WRAPPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "isolated.sh")
ROOT = os.geteuid() == 0
UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

# The child prints its network namespace and whether the UDP port the test holds on 127.0.0.1
# and on ::1 is free for it on each, then exits with status 3.
PROBE = r"""
import errno, os, socket, sys
def bind(family, host):
    s = socket.socket(family, socket.SOCK_DGRAM)
    try:
        s.bind((host, int(sys.argv[1])))
        return "free"
    except OSError as e:
        return "taken" if e.errno == errno.EADDRINUSE else f"error {e}"
    finally:
        s.close()
print(os.readlink("/proc/self/ns/net"), bind(socket.AF_INET, "127.0.0.1"), bind(socket.AF_INET6, "::1"))
sys.exit(3)
"""


@pytest.fixture
def held_port():
    """A UDP port this test binds on both 127.0.0.1 and ::1 for as long as it runs."""
    for _ in range(50):
        v4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        v4.bind(("127.0.0.1", 0))
        port = v4.getsockname()[1]
        v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        try:
            v6.bind(("::1", port))
        except OSError:
            v4.close()
            v6.close()
            continue
        yield port
        v4.close()
        v6.close()
        return
    pytest.fail("no UDP port free on both 127.0.0.1 and ::1")


@pytest.mark.parametrize("prefix,isolated", [
    pytest.param([], ROOT, id="as-is"),
    pytest.param(UNPRIVILEGED, False, id="unprivileged",
                 marks=pytest.mark.skipif(not ROOT, reason="dropping to another user needs root")),
])
def test_the_runner_isolates_exactly_when_it_can_and_passes_the_exit_status(held_port, prefix, isolated):
    done = subprocess.run([*prefix, "/bin/sh", WRAPPER, sys.executable, "-c", PROBE, str(held_port)],
                          capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert done.returncode == 3, (done.returncode, done.stdout, done.stderr)
    netns, v4, v6 = done.stdout.split()
    # A namespace of its own has both loopback addresses up and none of the host's sockets.
    expected = "free" if isolated else "taken"
    assert (netns != os.readlink("/proc/self/ns/net"), v4, v6) == (isolated, expected, expected), done.stdout


def test_ctest_runs_this_file_in_a_namespace_of_its_own():
    # Run by hand, pytest's parent is a shell; under ctest the runner execs pytest in place,
    # so the parent is ctest itself, in the namespace the suite was started in.
    parent = os.getppid()
    with open(f"/proc/{parent}/comm") as f:
        if f.read().strip() != "ctest" or not ROOT:
            pytest.skip("only a run as root under ctest is isolated")
    assert os.readlink("/proc/self/ns/net") != os.readlink(f"/proc/{parent}/ns/net")
