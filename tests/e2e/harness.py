"""What the end-to-end tests, the soak runs and the benchmarks share: the binary, free ports,
the kernel's socket table, and processes that are always stopped by their PID. conftest.py
turns these into fixtures."""
import os
import signal
import socket
import subprocess
import time

BIN = os.environ.get(
    "ECHOVANE_BIN",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "release", "echovane"),
)


def ports_free(base, count, host="127.0.0.1", kind=socket.SOCK_DGRAM):
    """Whether the `count` consecutive ports from `base` can all be bound on `host` right now
    (UDP ports, or TCP ones with kind=SOCK_STREAM)."""
    held = []
    try:
        for p in range(base, base + count):
            s = socket.socket(socket.AF_INET, kind)
            held.append(s)
            s.bind((host, p))
        return True
    except OSError:
        return False
    finally:
        for s in held:
            s.close()


def file_port_block():
    """(first, last) port this test file may use, when the suite runner handed it a block."""
    lo, _, hi = os.environ.get("ECHOVANE_E2E_PORTS", "").partition("-")
    return (int(lo), int(hi)) if lo.isdigit() and hi.isdigit() else None


_next_port = None


def _take_from_block(count, is_free):
    """Next `count` consecutive ports of this file's block that `is_free`; None without a block.

    Under ctest every test file has its own block below the kernel's automatic port range, so
    neither another file running beside this one nor a socket the kernel numbers (every
    client's) can take a port between the moment it is found free here and the moment the
    process under test binds it. Successive calls move on through the block, so a test never
    gets the ports of a process that the test before it has only just stopped."""
    global _next_port
    block = file_port_block()
    if block is None:
        return None
    lo, hi = block
    if _next_port is None:
        _next_port = lo
    for _ in range(hi - lo + 1):
        base = _next_port if _next_port + count - 1 <= hi else lo
        _next_port = base + 1
        if is_free(base):
            _next_port = base + count
            return base
    raise RuntimeError(f"no block of {count} free ports in {lo}-{hi}")


def free_udp_ports(count=1, host="127.0.0.1"):
    """First port of `count` consecutive UDP ports that are free on `host` right now."""
    base = _take_from_block(count, lambda b: ports_free(b, count, host))
    if base is not None:
        return base
    for _ in range(200):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind((host, 0))
        base = probe.getsockname()[1]
        probe.close()
        if base + count <= 65535 and ports_free(base, count, host):
            return base
    raise RuntimeError(f"no block of {count} free UDP ports")


def udp_socket_rows(tables=("/proc/net/udp",)):
    """(local port, remote port, columns) of every UDP socket in the kernel's socket `tables`
    (/proc/net/udp for IPv4, /proc/net/udp6 for IPv6); a table that is missing is skipped."""
    for table in tables:
        try:
            f = open(table)
        except FileNotFoundError:
            continue
        with f:
            next(f)
            for row in f:
                cols = row.split()
                yield int(cols[1].rsplit(":", 1)[1], 16), int(cols[2].rsplit(":", 1)[1], 16), cols


def holds_udp_port(pid, port):
    """Whether process `pid` has a UDP socket (IPv4 or IPv6) bound to local `port` right now.

    A port found free is only free at that moment: a test running beside this one may bind it
    before our process does, and then a reply on it proves nothing about our process. Reads
    the socket table and the process's descriptors from /proc."""
    inodes = {f"socket:[{cols[9]}]" for local, _, cols in udp_socket_rows(("/proc/net/udp", "/proc/net/udp6"))
              if local == port}
    if not inodes:
        return False
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                return True
        except OSError:
            continue
    return False


def free_tcp_port(host="127.0.0.1"):
    port = _take_from_block(1, lambda p: ports_free(p, 1, host, socket.SOCK_STREAM))
    if port is not None:
        return port
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def child_env(env=None):
    """The environment for an echovane process: ours without ECHOVANE_LOG and NO_COLOR, then `env`."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("ECHOVANE_LOG", "NO_COLOR")}
    full_env.update(env or {})
    return full_env


def run(args, timeout=10, env=None, input=None):
    """Runs the binary to completion; returns CompletedProcess with text output."""
    return subprocess.run(
        [BIN, *args], capture_output=True, text=True, timeout=timeout, env=child_env(env), input=input
    )


class Proc:
    """A running echovane process; stop() sends a signal to its PID and collects its output."""

    def __init__(self, args, env=None):
        self.args = args
        self.popen = subprocess.Popen(
            [BIN, *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL,
            text=True,
            env=child_env(env),
        )
        self.pid = self.popen.pid
        self.returncode = None
        self.stdout = ""
        self.stderr = ""

    def alive(self):
        return self.popen.poll() is None

    def stop(self, sig=signal.SIGINT, timeout=15):
        """Sends `sig` to the PID, waits up to `timeout` seconds, kills it after that."""
        if self.returncode is None:
            if self.alive():
                os.kill(self.pid, sig)
            try:
                self.stdout, self.stderr = self.popen.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.stdout, self.stderr = self.popen.communicate(timeout=5)
                self.returncode = self.popen.returncode
                raise AssertionError(
                    f"{self.args} did not stop within {timeout}s after signal {sig}; "
                    f"stderr: {self.stderr[-2000:]}"
                )
            self.returncode = self.popen.returncode
        return self.returncode, self.stdout, self.stderr

    def kill(self):
        if self.returncode is None and self.alive():
            os.kill(self.pid, signal.SIGKILL)
            self.stdout, self.stderr = self.popen.communicate(timeout=5)
            self.returncode = self.popen.returncode


def wait_for(predicate, timeout=5.0, interval=0.02):
    """Polls `predicate` until it is true or `timeout` seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    value = predicate()
    while not value and time.monotonic() < deadline:
        time.sleep(interval)
        value = predicate()
    return value


def terminate(popen, timeout=15):
    """Stops a helper server (not echovane) by its PID: SIGTERM, then SIGKILL after `timeout`."""
    if popen.poll() is None:
        os.kill(popen.pid, signal.SIGTERM)
        try:
            popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(popen.pid, signal.SIGKILL)
            popen.wait(timeout=5)
