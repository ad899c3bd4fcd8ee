"""Log lines of the real binary: filter variable, text and JSON formats, colour."""
import json
import os
import re
import socket
import sys

import pytest

from conftest import free_udp_ports, holds_udp_port, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import netlab  # noqa: E402
from tracer_codec import encode

KEY = 4242
ANSI = re.compile(r"\x1b\[[0-9;]*m")
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"
PLAIN_DISPATCH = re.compile(rf"^{STAMP}  INFO echovane: dispatch mode: x86_64/(avx2|scalar)$")
TEXT_LINE = re.compile(rf"^{STAMP} (TRACE|DEBUG| INFO| WARN|ERROR) (echovane(?:::\w+)?): ")


def tracer(seq, key, payload):
    return encode(seq, key, payload)


def server_args(port, *extra):
    return ["--server", "--key", str(KEY), "--base-port", str(port), "--num-sessions", "1",
            *extra, "127.0.0.1"]


def run_server(spawn, env=None, extra=()):
    """Starts a one-port server, waits until it holds its port and reflects a Tracer there (its
    session loop runs, so every start-up line is written) or exits, stops it by PID and returns
    its standard error."""
    port = free_udp_ports(1)
    proc = spawn(server_args(port, *extra), env=env)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.1)

    def ready():
        if not proc.alive():
            return True
        if not holds_udp_port(proc.pid, port):
            return False
        try:
            s.sendto(tracer(1, KEY, 7), ("127.0.0.1", port))
            return len(s.recvfrom(64)[0]) == 32
        except OSError:
            return False

    try:
        assert wait_for(ready, timeout=5, interval=0.005), f"server on {port} neither answered nor exited"
    finally:
        s.close()
    _, _, err = proc.stop(timeout=10)
    return err


def dispatch_lines(err):
    return [line for line in err.splitlines() if "dispatch mode: " in line]


@pytest.mark.parametrize(
    "no_color, coloured",
    [(None, True), ("", True), ("1", False), ("yes", False)],
    ids=["unset", "empty", "one", "word"],
)
def test_text_line_colour_follows_no_color(spawn, no_color, coloured):
    env = {} if no_color is None else {"NO_COLOR": no_color}
    err = run_server(spawn, env=env)
    lines = dispatch_lines(err)
    assert len(lines) == 1, f"expected one dispatch line, stderr: {err!r}"
    line = lines[0]
    if coloured:
        assert "\x1b[" in line, f"NO_COLOR={no_color!r} should keep colours: {line!r}"
        assert PLAIN_DISPATCH.match(ANSI.sub("", line)), repr(line)
    else:
        assert "\x1b" not in err, f"NO_COLOR={no_color!r} should drop every escape: {err!r}"
        assert PLAIN_DISPATCH.match(line), repr(line)


def test_json_dispatch_line_has_exact_keys_in_order(spawn):
    err = run_server(spawn, extra=("--output", "json"))
    lines = dispatch_lines(err)
    assert len(lines) == 1, f"stderr: {err!r}"
    raw = lines[0]
    assert "\x1b" not in raw
    pairs = json.loads(raw, object_pairs_hook=lambda kv: kv)
    assert [k for k, _ in pairs] == ["timestamp", "level", "fields", "target"], raw
    record = dict(pairs)
    assert re.fullmatch(STAMP, record["timestamp"]), raw
    assert record["level"] == "INFO"
    assert record["target"] == "echovane"
    fields = record["fields"]
    assert [k for k, _ in fields] == ["message"], raw
    assert re.fullmatch(r"dispatch mode: x86_64/(avx2|scalar)", dict(fields)["message"]), raw
    assert raw.startswith('{"timestamp":"') and ',"level":"INFO","fields":{"message":"dispatch mode: x86_64/' in raw
    assert raw.endswith('"},"target":"echovane"}'), raw
    # Every log line of the run is JSON, not only the first.
    for line in err.splitlines():
        if line.startswith("{"):
            json.loads(line)


@pytest.mark.parametrize(
    "value, shown",
    [
        ("info", True),
        ("warn", False),
        ("off", False),
        ("ERROR", False),
        ("echovane=info", True),
        # The launcher's target "echovane" is not under "echovane::server", so nothing matches it.
        ("echovane::server=info", False),
        ("echovane::client=debug,info", True),
        # A malformed piece next to a valid one discards the whole value: back to "info".
        ("warn,nonsense", True),
        ("off,echovane=", True),
        ("", True),
    ],
)
def test_filter_decides_whether_dispatch_line_is_shown(spawn, value, shown):
    err = run_server(spawn, env={"ECHOVANE_LOG": value, "NO_COLOR": "1"})
    lines = dispatch_lines(err)
    assert len(lines) == (1 if shown else 0), f"ECHOVANE_LOG={value!r}, stderr: {err!r}"


def normalised(err):
    """Log lines without their time stamps, other standard-error lines as they are."""
    return [re.sub(rf"^{STAMP} ", "", line) for line in err.splitlines()]


def test_malformed_value_behaves_exactly_as_unset(spawn):
    base = {"NO_COLOR": "1"}
    unset = normalised(run_server(spawn, env=base))
    bad = normalised(run_server(spawn, env={**base, "ECHOVANE_LOG": "echovane::server=debug,=warn"}))
    # Port numbers differ between the two runs.
    strip_ports = lambda lines: [re.sub(r"\b\d{4,5}\b", "PORT", line) for line in lines]
    assert strip_ports(bad) == strip_ports(unset)
    assert not any(line.startswith("DEBUG") for line in bad), bad


def test_server_target_debug_shows_its_debug_lines(spawn):
    err = run_server(spawn, env={"ECHOVANE_LOG": "echovane::server=debug,info", "NO_COLOR": "1"})
    debug = [line for line in err.splitlines() if " DEBUG " in line]
    assert any("echovane::server: Starting server loop" in line for line in debug), err
    assert all(" DEBUG echovane::server: " in line for line in debug), err


def run_client_until_sending(spawn, env, extra=()):
    """Starts a client without probing at a socket held here; stops it once Tracers arrive."""
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 0))
    sink.settimeout(0.1)
    port = sink.getsockname()[1]
    try:
        proc = spawn(["--key", str(KEY), "--base-port", str(port), "--num-sessions", "2",
                      "--rate", "50", "--no-probe", *extra, "127.0.0.1"], env=env)

        def sending():
            try:
                return len(sink.recvfrom(64)[0]) == 32 or not proc.alive()
            except OSError:
                return not proc.alive()

        assert wait_for(sending, timeout=5, interval=0), "client sent nothing"
        # A session's DEBUG start line precedes its first send; both sessions have sent once
        # two datagrams have arrived from two source ports.
        sources = set()

        def both_sessions():
            try:
                _, src = sink.recvfrom(64)
                sources.add(src)
            except OSError:
                pass
            return len(sources) >= 2 or not proc.alive()

        wait_for(both_sessions, timeout=5, interval=0)
        _, _, err = proc.stop(timeout=10)
        return err
    finally:
        sink.close()


def test_client_debug_directive_shows_only_client_debug_lines(spawn):
    err = run_client_until_sending(spawn, {"ECHOVANE_LOG": "echovane::client=debug,info",
                                           "NO_COLOR": "1"})
    parsed = [m.groups() for m in map(TEXT_LINE.match, err.splitlines()) if m]
    assert ("INFO", "echovane") in [(lvl.strip(), tgt) for lvl, tgt in parsed], err
    debug_targets = {tgt for lvl, tgt in parsed if lvl == "DEBUG"}
    assert debug_targets == {"echovane::client"}, err


def test_client_without_filter_hides_debug_lines(spawn):
    err = run_client_until_sending(spawn, {"NO_COLOR": "1"})
    assert len(dispatch_lines(err)) == 1, err
    assert " DEBUG " not in err, err


@pytest.mark.parametrize("output", ["pretty", "json"])
def test_starting_client_line_shows_an_unset_tag(spawn, output):
    err = run_client_until_sending(spawn, {"NO_COLOR": "1"}, extra=("--output", output))
    starting = [line for line in err.splitlines() if "Starting client" in line]
    assert len(starting) == 1, err
    if output == "pretty":
        # rate is per session, total_rate that of the run's two sessions together
        assert starting[0].endswith(" rate=50 total_rate=100 no_probe=true tag=-"), starting
    else:
        fields = json.loads(starting[0])["fields"]
        assert list(fields)[-1] == "tag" and fields["tag"] is None, starting


ROUNDED = "ringbuffer capacity rounded up to next power of two for optimal performance"


@pytest.mark.parametrize("output", ["pretty", "json"])
def test_window_rounding_is_warned_once_for_all_sessions(spawn, output):
    # Two sessions at --rate 50 each round a window of 50 slots up to 64: one line says so.
    err = run_client_until_sending(spawn, {"NO_COLOR": "1"}, extra=("--output", output))
    warn = [line for line in err.splitlines() if ROUNDED in line]
    assert len(warn) == 1, err
    if output == "pretty":
        assert warn[0].endswith(f" WARN echovane::ringbuffer: {ROUNDED} requested_capacity=50 "
                                "effective_capacity=64 sessions=2"), warn
    else:
        line = json.loads(warn[0])
        assert (line["level"], line["target"]) == ("WARN", "echovane::ringbuffer"), line
        assert list(line["fields"].items()) == [("message", ROUNDED), ("requested_capacity", 50),
                                                ("effective_capacity", 64), ("sessions", 2)], line


MORE = re.compile(r"; (\d+) more like it in the last second$")


@pytest.fixture
def refusing_namespace():
    """A network namespace of this test's own whose loopback refuses every UDP datagram to port
    9 on the way out (nftables drops it in the output hook), so each send fails with EPERM: a
    path that fails at every Tracer and gives no ICMP report. Removed afterwards, also when the
    test fails."""
    reason = netlab.unavailable_reason()
    if reason is not None:
        pytest.skip(f"no network namespace: {reason}")
    prefix = netlab.run.next_prefix()
    ns = f"{prefix}lg"
    try:
        netlab.run.sh(["ip", "netns", "add", ns])
        netlab.run.sh(netlab.run.in_ns(ns, ["ip", "link", "set", "lo", "up"]))
        netlab.run.sh(netlab.run.in_ns(ns, ["nft", "-f", "-"]),
                      input="table inet refuse {\n chain out {\n  type filter hook output priority 0;\n"
                            "  udp dport 9 drop\n }\n}\n")
        yield ns
    finally:
        netlab.cleanup(prefix)


@pytest.mark.timeout(60, method="signal")
def test_a_dead_path_logs_a_line_a_second_and_counts_every_failure(refusing_namespace):
    # One session failing 1000 sends a second for 3 s.
    proc = netlab.NetnsProc(refusing_namespace, [
        "--key", str(KEY), "--base-port", "9", "--num-sessions", "1", "--rate", "1000", "--no-probe",
        "--duration", "3", "--output", "json", "127.0.0.1"])
    try:
        proc.popen.wait(timeout=30)
    finally:
        rc, out, err = proc.stop(timeout=10)
    assert rc == 0, err[-2000:]
    final = [rec for rec in map(json.loads, out.splitlines()) if rec["event"] == "final"]
    assert len(final) == 1, out[-2000:]
    final = final[0]
    failures = final["send_error"]
    assert final["sent"] == 0 and failures >= 1500, final

    lines = [json.loads(line) for line in err.splitlines() if " send error: " in line]
    assert 2 <= len(lines) <= 5, err[-4000:]
    first = lines[0]["fields"]["message"]
    assert lines[0]["level"] == "ERROR", lines[0]
    assert re.fullmatch(r"Session \d+ send error: Operation not permitted \(os error 1\)", first), lines[0]
    told = 0
    for line in lines[1:]:
        message = line["fields"]["message"]
        assert line["level"] == "ERROR" and message.startswith(first + "; "), line
        told += int(MORE.search(message).group(1))
    # What the lines say never exceeds the counter, and falls short of it by no more than the
    # failures of the one second after the last line, which only the counter holds.
    assert len(lines) + told <= failures, (len(lines), told, final)
    assert failures - (len(lines) + told) <= 1100, (len(lines), told, final)

