"""The launcher seen from outside: exit statuses, the exact check messages and their order,
the example configuration, and what reaches the selected mode."""
import json
import os
import re
import signal
import socket
import subprocess

import pytest

import tracer_codec
from conftest import BIN, free_udp_ports, holds_udp_port, run, wait_for
from server_util import wait_reflecting

EXAMPLE = (
    "{\n"
    '  "url": "http://localhost:3000/api/v1/collect",\n'
    '  "auth_secret": "swordfishkey",\n'
    '  "headers": {\n'
    '    "X-Echovane-Source": "echovane"\n'
    "  },\n"
    '  "timeout_secs": 5,\n'
    '  "max_queue_size": 86400,\n'
    '  "initial_sleep_ms": 500,\n'
    '  "max_sleep_ms": 64000\n'
    "}\n"
)

DISPATCH_LINE = re.compile(r"^\S+ +INFO echovane: dispatch mode: x86_64/(avx2|scalar)$")
NO_COLOR = {"NO_COLOR": "1"}


def describe(proc):
    return f"rc={proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["-V"], ["--version"]])
def test_help_and_version_exit_zero_on_stdout(args):
    p = run(args)
    assert p.returncode == 0, describe(p)
    assert p.stderr == "", describe(p)
    if args[0] in ("-V", "--version"):
        assert p.stdout == "echovane 2.8.0-3811091\n", describe(p)
    else:
        for piece in ("Server or client launcher", "pretty", "json", "BASE_PORT=9000",
                      "timeout \u00d7 rate", "--no-probe", "--config"):
            assert piece in p.stdout, f"{piece!r} missing\n{describe(p)}"


@pytest.mark.parametrize(
    "args",
    [
        ["-s", "-k", "1", "-p", "70000"],
        ["-s", "-k", "1", "-n", "65536"],
        ["-s", "-k", "1", "-o", "JSON"],
        ["-s", "-k", "-1"],
        ["-s", "-k", "0x10"],
        ["-s", "-k", "1", "-T", "18446744073709551616"],
        ["-s", "-k", "1", "--bogus"],
        ["-s", "-k", "1", "127.0.0.1", "127.0.0.2"],  # a server binds one address
        ["-s", "-k"],
        ["-k", "1", "--probe-timeout", "ten", "127.0.0.1"],
        ["-k", "1", "--probe-timeout", "-1", "127.0.0.1"],
        ["-k", "1", "--probe-timeout", "1.5x", "127.0.0.1"],
        ["-s", "-k", "1", "--duration", "60sec"],
        ["-s", "-k", "1", "-i", "-0.5"],
        ["-s", "-k", "1", "-i", "500us"],  # microseconds are for the timeout only
        ["-k", "1", "-r", "-1", "127.0.0.1"],
        ["-k", "1", "-r", "0.0001", "127.0.0.1"],
        ["-s", "-k", "1", "--duration", "-5"],
        ["-k", "1", "--duration", "18446744073709551616", "127.0.0.1"],
        # a usage error wins over everything, even the example configuration
        ["--config", "-p", "x"],
    ],
)
def test_usage_errors_exit_two(args):
    p = run(args)
    assert p.returncode == 2, describe(p)
    assert p.stdout == "", describe(p)
    assert p.stderr != "", describe(p)


@pytest.mark.parametrize(
    "args",
    [["--config"], ["--config", ""], ["--config="], ["-s", "--config", "-t", "a b", "bad..host"]],
)
def test_config_without_value_prints_example(args):
    p = run(args, env={"ECHOVANE_LOG": "trace"})
    assert p.returncode == 0, describe(p)
    assert p.stdout == EXAMPLE, describe(p)
    assert p.stderr == "", describe(p)


@pytest.mark.parametrize(
    "args, message",
    [
        # a bare command line also says how to go on
        ([], "Error: --key is required\nUsage: echovane [OPTIONS] [TARGET...]\n"
             "Run with --help for more information.\n"),
        (["127.0.0.1"], "Error: --key is required\n"),
        (["-s", "--config", "c.json"], "Error: --key is required\n"),
        # the file is never read: the tag rule comes first
        (["-s", "-k", "1", "--config", "does-not-exist.json"],
         "Error: --tag is required when --config is set\n"),
        (["-k", "0"], "Error: target address is required in client mode\n"),
        (["-k", "1", "[::1]"],
         "Error: target '[::1]' is not a valid IP address or hostname (invalid characters)\n"),
        # a client's target may name the base port, but only once, and as a port
        (["-k", "1", "-p", "9000", "host:9000"],
         "Error: target 'host:9000' gives the base port, and so does --base-port: give it once\n"),
        (["-k", "1", "host:09000"],
         "Error: target 'host:09000': base port '09000' is not a decimal integer in 1..=65535\n"),
        # a server binds an address, with the ports of --base-port
        (["-s", "-k", "1", "host:9000"],
         "Error: target 'host:9000' is not a valid IP address or hostname (invalid characters)\n"),
        (["-s", "-k", "1", "host."],
         "Error: target 'host.' is not a valid IP address or hostname (invalid label)\n"),
        (["-s", "-k", "1", "bad-.example"],
         "Error: target 'bad-.example' is not a valid IP address or hostname "
         "(label cannot start/end with hyphen)\n"),
    ],
)
def test_early_checks_fail_before_any_log_line(args, message):
    # With every log event let through, nothing may precede the message.
    p = run(args, env={"ECHOVANE_LOG": "trace"})
    assert p.returncode == 1, describe(p)
    assert p.stderr == message, describe(p)
    assert p.stdout == "", describe(p)


def late_check_failure(args, env=None):
    p = run(args, env={**NO_COLOR, **(env or {})})
    assert p.returncode == 1, describe(p)
    assert p.stdout == "", describe(p)
    lines = p.stderr.splitlines(keepends=True)
    assert len(lines) == 2, describe(p)
    assert DISPATCH_LINE.match(lines[0].rstrip("\n")), describe(p)
    return lines[1], p


@pytest.mark.parametrize(
    "args, message",
    [
        (["-s", "-k", "1", "-i", "0", "-n", "0", "-p", "0"],
         "Error: --interval must be greater than zero\n"),
        (["-k", "1", "-i", "0", "-r", "0", "127.0.0.1"],
         "Error: --interval must be greater than zero\n"),
        (["-s", "-k", "1", "-n", "0", "-p", "0"], "Error: --num-sessions must be greater than zero\n"),
        (["-s", "-k", "1", "-p", "0"], "Error: --base-port must be greater than zero\n"),
        (["-k", "1", "-r", "0", "-T", "0", "::1"], "Error: --rate must be greater than zero\n"),
        (["-k", "1", "-T", "0", "-n", "0", "::1"], "Error: --timeout must be greater than zero\n"),
        (["-k", "1", "--probe-timeout", "0", "-n", "0", "::1"],
         "Error: --probe-timeout must be greater than zero\n"),
        (["-s", "-k", "1", "--duration", "0", "-n", "0"], "Error: --duration must be greater than zero\n"),
        (["-s", "-k", "1", "-i", "0ms"], "Error: --interval must be greater than zero\n"),
        (["-s", "-k", "1", "-i", "5ms", "-n", "0"], "Error: --interval must be at least 10ms, got 5ms\n"),
        (["-k", "1", "-r", "0.005", "-T", "0", "::1"], "Error: --rate must be at least 0.01, got 0.005\n"),
        (["-k", "1", "-T", "500us", "-n", "0", "::1"], "Error: --timeout must be at least 1ms, got 500us\n"),
        (["-k", "1", "-T", "0.5", "-r", "33554434", "::1"],
         "Error: ringbuffer capacity too large (timeout=0.5 \u00d7 rate=33554434 = 16777217 slots, max 2^24)\n"),
        (["-k", "1", "--duration", "0", "-r", "0", "::1"], "Error: --duration must be greater than zero\n"),
        (["-k", "1", "-n", "0", "-p", "0", "::1"], "Error: --num-sessions must be greater than zero\n"),
        (["-k", "1", "-p", "0", "-r", "1000000001", "::1"],
         "Error: --base-port must be greater than zero\n"),
        (["-k", "1", "-r", "1000000001", "localhost"],
         "Error: --rate too high (1000000001), would produce zero packet interval\n"),
        (["-k", "1", "--source", "198.18.0.1", "-6", "localhost"],
         "Error: --source 198.18.0.1 is an IPv4 address, and -6 asks for IPv6\n"),
        (["-k", "1", "-r", "1000000000", "localhost"],
         "Error: ringbuffer capacity too large (timeout=1 \u00d7 rate=1000000000 = 1000000000 "
         "slots, max 2^24)\n"),
        (["-k", "1", "-T", "18446744073709551615", "-r", "+1000000000", "localhost"],
         "Error: ringbuffer capacity too large (timeout=18446744073709551615 \u00d7 "
         "rate=1000000000 = 18446744073709551615000000000 slots, max 2^24)\n"),
    ],
)
def test_late_checks_follow_the_dispatch_mode_line(args, message):
    line, _ = late_check_failure(args)
    assert line == message


def test_dispatch_mode_line_hidden_by_a_warn_filter():
    p = run(["-s", "-k", "1", "-i", "0"], env={"ECHOVANE_LOG": "warn"})
    assert p.returncode == 1, describe(p)
    assert p.stderr == "Error: --interval must be greater than zero\n", describe(p)


def test_dispatch_mode_line_in_json():
    p = run(["-s", "-k", "1", "-i", "0", "-o", "json"])
    assert p.returncode == 1, describe(p)
    first, second = p.stderr.splitlines()
    event = json.loads(first)
    assert list(event) == ["timestamp", "level", "fields", "target"], describe(p)
    assert event["level"] == "INFO" and event["target"] == "echovane", describe(p)
    assert list(event["fields"]) == ["message"], describe(p)
    assert re.fullmatch(r"dispatch mode: x86_64/(avx2|scalar)", event["fields"]["message"])
    assert second == "Error: --interval must be greater than zero"


@pytest.fixture
def config_file(tmp_path):
    def write(content):
        path = tmp_path / "collector.json"
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        return str(path)

    return write


def test_missing_config_is_a_read_failure_before_the_interval_check(tmp_path):
    path = str(tmp_path / "missing.json")
    line, p = late_check_failure(["-s", "-k", "1", "-t", "lab", "--config", path, "-i", "0"])
    assert line.startswith(f"Error: failed to read config '{path}': "), describe(p)
    assert "No such file or directory" in line, describe(p)


@pytest.mark.parametrize(
    "content, message",
    [
        ('{\n  "timeout_secs": 5\n}\n', "missing field `url` at line 3 column 1"),
        ("[]", None),
        ("\ufeff{}", None),
    ],
)
def test_invalid_config_is_a_parse_failure(config_file, content, message):
    path = config_file(content)
    line, p = late_check_failure(["-k", "1", "-t", "lab", "--config", path, "-i", "0", "::1"])
    prefix = f"Error: failed to parse config '{path}': "
    assert line.startswith(prefix), describe(p)
    if message is not None:
        assert line == prefix + message + "\n", describe(p)


def test_non_utf8_config_is_a_read_failure(config_file):
    path = config_file(b'{"url": "http://127.0.0.1:1/\xff"}')
    line, p = late_check_failure(["-k", "1", "-t", "lab", "--config", path, "::1"])
    assert line.startswith(f"Error: failed to read config '{path}': "), describe(p)


@pytest.mark.parametrize(
    "extra, message",
    [
        (["-i", "0"], "Error: --interval must be greater than zero\n"),
        # with a collector the tag rules are errors, and they come after the mode's checks
        (["-t", "a b"],
         "Error: --tag validation failed: tag contains invalid character ' '; "
         "only [a-zA-Z0-9_-] allowed\n"),
        (["-t", "a b", "-r", "0"], "Error: --rate must be greater than zero\n"),
        (["-t", "x" * 65], "Error: --tag validation failed: tag exceeds 64 characters (got 65)\n"),
    ],
)
def test_loaded_config_then_late_checks(config_file, extra, message):
    path = config_file('{"url": "http://127.0.0.1:1/collect"}')
    args = ["-k", "1", "--config", path, *extra, "127.0.0.1"]
    if "-t" not in extra:
        args += ["-t", "lab"]
    line, _ = late_check_failure(args)
    assert line == message


def tracer(sequence, key, payload):
    return tracer_codec.encode(sequence, key, payload)


class Server:
    """A server started through the launcher; stopped by its PID."""

    def __init__(self, args, env=None, stdout=subprocess.PIPE):
        full_env = {k: v for k, v in os.environ.items() if k not in ("ECHOVANE_LOG", "NO_COLOR")}
        full_env.update(NO_COLOR)
        full_env.update(env or {})
        self.popen = subprocess.Popen([BIN, *args], stdout=stdout, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL, text=True, env=full_env)

    def stop(self):
        if self.popen.poll() is None:
            os.kill(self.popen.pid, signal.SIGINT)
        try:
            out, err = self.popen.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            os.kill(self.popen.pid, signal.SIGKILL)
            out, err = self.popen.communicate(timeout=5)
        return self.popen.returncode, out, err

    def kill(self):
        if self.popen.poll() is None:
            os.kill(self.popen.pid, signal.SIGKILL)
            self.popen.communicate(timeout=5)


def reflects(pid, port, key, timeout=5.0):
    """True once process `pid` holds `port` and reflects a Tracer carrying `key` on it."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(0.1)
    try:
        def answered():
            if not holds_udp_port(pid, port):
                return False
            sock.sendto(tracer(0, key, 77), ("127.0.0.1", port))
            try:
                data, _ = sock.recvfrom(64)
            except (socket.timeout, ConnectionRefusedError):
                return False
            return len(data) == 32 and tracer_codec.TRACER.unpack(data)[1:3] == (key, 77)

        return wait_for(answered, timeout=timeout, interval=0.05)
    finally:
        sock.close()


@pytest.mark.parametrize(
    "extra, warning",
    [
        # server mode never looks at rate, timeout or probing
        (["-r", "0", "-T", "0", "--no-probe"], None),
        (["-t", ""], "Warning: --tag may be rejected by collector: tag must not be empty\n"),
        (["-t", "lab east"],
         "Warning: --tag may be rejected by collector: tag contains invalid character ' '; "
         "only [a-zA-Z0-9_-] allowed\n"),
    ],
)
def test_server_starts_with_the_given_key_and_port(extra, warning):
    port = free_udp_ports(2)
    key = 18446744073709551615
    server = Server(["-s", "-k", str(key), "-p", str(port), "-n", "2", *extra, "127.0.0.1"])
    try:
        assert reflects(server.popen.pid, port + 1, key), "server did not reflect a Tracer with its key"
        rc, out, err = server.stop()
    finally:
        server.kill()
    assert rc == 0, f"rc={rc}\nstderr:\n{err}"
    assert "Error:" not in err, err
    if warning is not None:
        assert warning in err.splitlines(keepends=True), err
    else:
        assert "Warning:" not in err, err


def test_closed_stdout_does_not_kill_a_running_server():
    port = free_udp_ports(1)
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        server = Server(["-s", "-k", "5", "-p", str(port), "-n", "1", "-i", "1", "127.0.0.1"],
                        stdout=write_end)
    finally:
        os.close(write_end)
    try:
        assert reflects(server.popen.pid, port, 5)
        # A statistics line is written every second; the second one must not end the process.
        assert not wait_for(lambda: server.popen.poll() is not None, timeout=2.5), (
            f"server ended by itself with {server.popen.returncode}")
        rc, _, err = server.stop()
    finally:
        server.kill()
    assert rc != -signal.SIGPIPE, err


def run_with_stdout(args, stdout):
    """Runs the binary with standard output a pipe whose reader is gone ("pipe"), closed
    ("closed", as `>&-` does) or /dev/full ("full"); returns the CompletedProcess."""
    if stdout == "full":
        with open("/dev/full", "w") as full:
            return subprocess.run([BIN, *args], stdout=full, stderr=subprocess.PIPE, text=True, timeout=10)
    if stdout == "closed":
        return subprocess.run([BIN, *args], stderr=subprocess.PIPE, text=True, timeout=10,
                              preexec_fn=lambda: os.close(1))
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        return subprocess.run([BIN, *args], stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=10)
    finally:
        os.close(write_end)


@pytest.mark.parametrize("stdout, error", [
    ("pipe", "Broken pipe (os error 32)"),
    ("closed", "Bad file descriptor (os error 9)"),
    ("full", "No space left on device (os error 28)"),
])
@pytest.mark.parametrize("args", [["--config"], ["--help"], ["--version"]])
def test_unwritable_stdout_is_not_success(args, stdout, error):
    p = run_with_stdout(args, stdout)
    assert p.returncode == 1, p.stderr
    assert p.stderr == f"Error: failed to write to standard output: {error}\n", p.stderr


# --- time values with units and decimal rates, seen in a real run -------------------------

def reflecting_server(live, sessions, key=7):
    base = free_udp_ports(sessions)
    server = live(["-s", "-k", str(key), "-p", str(base), "-n", str(sessions), "127.0.0.1"])
    assert wait_reflecting(server.pid, range(base, base + sessions), key), "server did not reflect"
    return server, base


def client_run(live, base, sessions, *extra):
    """A client of `sessions` sessions against the server at `base`, run to its --duration; its
    JSON records and its JSON log events."""
    client = live(["-k", "7", "--no-probe", "-p", str(base), "-n", str(sessions), "-o", "json", *extra,
                   "127.0.0.1"])
    assert client.wait_exit(timeout=30) == 0, "".join(client.err)[-2000:]
    records = [json.loads(line) for line in client.out]
    logs = [json.loads(line) for line in client.err if line.startswith("{")]
    return records, logs


def test_half_second_interval_gives_records_500_ms_apart(live):
    server, base = reflecting_server(live, 1)
    records, _ = client_run(live, base, 1, "-r", "20", "-i", "0.5", "--duration", "2.5s")
    server.stop()
    uptimes = [r["uptime_ms"] for r in records if r["event"] == "stat"]
    assert len(uptimes) >= 4, records
    steps = sorted(b - a for a, b in zip(uptimes, uptimes[1:]))
    # The ticks are on a fixed grid; one late tick moves two steps, not the median.
    assert 450 <= steps[len(steps) // 2] <= 550, uptimes


def test_rate_below_one_sends_one_tracer_per_period_per_session(live):
    # -r 0.5: a session's send grid has a point every 2 s from its start; it waits its initial
    # delay (2/1.5 = 1.33 s), sends, and then sends at every grid point. The second session
    # starts one stagger (10^9 / (2 x 0.5) ns = 1 s) after the first, the statistics two
    # staggers after it, so --duration 4.5 stops the run 6.5 s after the first session started:
    # session one has sent at 1.33, 2, 4 and 6 s, session two at 2.33, 3 and 5 s; the next
    # sends are half a second away either side of the stop.
    server, base = reflecting_server(live, 2)
    records, logs = client_run(live, base, 2, "-r", "0.5", "--duration", "4.5")
    server.stop()
    final = records[-1]
    assert final["event"] == "final", records
    assert final["sent"] == 7 and final["received"] == 7, final
    starting = next(e["fields"] for e in logs if e["fields"]["message"] == "Starting client")
    assert starting["rate"] == 0.5 and starting["total_rate"] == 1, starting


def test_timeout_with_a_unit_sizes_the_window(live):
    # 250 ms x 1000/s = 250 slots, rounded up to 256.
    server, base = reflecting_server(live, 1)
    _, logs = client_run(live, base, 1, "-T", "250ms", "-r", "1000", "--duration", "0.5")
    server.stop()
    messages = [e["fields"]["message"] for e in logs]
    assert "ringbuffer mode: modulo (capacity=250)" in messages, messages
    rounded = [e["fields"] for e in logs if e["fields"]["message"].startswith("ringbuffer capacity rounded up")]
    assert [(f["requested_capacity"], f["effective_capacity"]) for f in rounded] == [(250, 256)], rounded
