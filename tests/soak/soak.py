#!/usr/bin/python3
"""Hostile traffic soak for echovane.

server: one `echovane --server` on 32 ports takes COUNT datagrams from bench/tools/hostile_sender
(valid Tracers, wrong keys, keys one bit off, 0-31 and 33-1500 bytes, random bytes) from many
source ports. Afterwards its final JSON record must account for every datagram, per class, and
the kernel's per-socket drop counters (/proc/net/udp) must cover any difference; only valid
Tracers may have been answered, each once; the resident set must not grow.

client: one `echovane` client faces bench/tools/middlebox in front of a real server; the
middlebox floods every session with garbage, foreign payloads and replayed sequences. The client
must keep sending at its rate and its final counters must equal what the middlebox delivered.

flood: a server with --max-rate-per-source LIMIT; one source (127.0.0.2) floods valid Tracers at
ten times LIMIT while an echovane client (from 127.0.0.1) measures at 1 000 per second. The
flooder's replies per second (after the first second's burst) must stay within 5% of LIMIT,
the client must lose under 0.1%, and the server's resident set after COUNT datagrams must stay
within 256 KiB of its size after the first second.

sources: the server soak's hostile mix from SOURCES distinct source addresses spread over 127/8
(a few datagrams each) against a server with --max-rate-per-source and --allow 127.0.0.0/8:
every counter exact, nothing limited, the resident set flat.

    tests/soak/soak.py server --bin build/soak/echovane [--count 10000000] [--rate 0] [--short]
    tests/soak/soak.py client --bin build/soak/echovane [--seconds 20] [--short]
    tests/soak/soak.py flood --bin build/soak/echovane [--count 10000000] [--limit 10000] [--short]
    tests/soak/soak.py sources --bin build/soak/echovane [--sources 100000] [--short]

Prints one JSON report and exits 1 when a check fails.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import child_env, free_udp_ports  # noqa: E402
from schema import server_unaccounted  # noqa: E402
from server_util import collect_lines  # noqa: E402
from truth_util import udp_socket_table  # noqa: E402

SERVER_PORTS = 32
# Without this the kernel drops at the server long before its sessions fall behind.
RECV_BUFFER = 4 << 20


def tool_path(bin_path, name):
    """bench tools are built next to the binary: build/x/echovane -> build/x/bench/NAME."""
    return os.path.join(os.path.dirname(os.path.abspath(bin_path)), "bench", name)


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RssSampler:
    """Samples VmRSS of a PID every `period` seconds on a thread until stop()."""

    def __init__(self, pid, period=0.1):
        self.pid, self.period, self.samples = pid, period, []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.samples.append(vm_rss_kib(self.pid))
            except OSError:
                return
            self._stop.wait(self.period)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.samples


def rss_growth_kib(samples):
    """Growth of the resident set over a run: the largest sample of the last half against the
    largest of the first quarter (after warm-up the sessions own all they will ever own)."""
    if len(samples) < 8:
        return 0
    first = max(samples[: len(samples) // 4])
    last = max(samples[len(samples) // 2:])
    return last - first


def drops_on_local_ports(ports):
    return sum(d for (lp, _), d in udp_socket_table().items() if lp in ports)


class Echovane:
    """An echovane process whose output is collected on threads (as (arrival time, line) when
    `stamped`); stopped by its PID."""

    def __init__(self, args, stamped=False, **popen):
        self.popen = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL, text=True, env=child_env({"NO_COLOR": "1"}),
                                      **popen)
        self.pid = self.popen.pid
        self.out, self.err = [], []
        self._readers = collect_lines(self.popen, self.out, self.err, stamped=stamped)

    def alive(self):
        return self.popen.poll() is None

    def stop(self, timeout=15):
        if self.alive():
            os.kill(self.pid, signal.SIGINT)
        try:
            rc = self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(self.pid, signal.SIGKILL)
            self.popen.wait(timeout=5)
            raise
        for r in self._readers:
            r.join(timeout=5)
        return rc

    def final_record(self):
        for line in reversed(self.out):
            if line.startswith("{") and '"event":"final"' in line:
                return json.loads(line)
        return None


def wait_listening(ports, pid, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if set(ports) <= {lp for (lp, _) in udp_socket_table()}:
            return True
        time.sleep(0.02)
    return False


SERVER_CLASSES_ANSWERED = ("valid", "long_valid")
SERVER_CLASSES_DECODE = ("short", "random_short")
SERVER_CLASSES_KEY = ("wrong_key", "one_bit_key", "long_wrong", "random_long")
SERVER_CLASSES_IGNORED = ("reply",)


def server_soak(bin_path, count, rate=0.0, threads=6, sockets=16, seed=1, key=4242, base=None,
                rss_limit_kib=1024, server_extra=(), sender_extra=()):
    """Runs the server soak; returns (report, failures)."""
    base = base or free_udp_ports(SERVER_PORTS)
    ports = set(range(base, base + SERVER_PORTS))
    server = Echovane([bin_path, "--server", "--key", str(key), "--base-port", str(base),
                       "--num-sessions", str(SERVER_PORTS), "--output", "json",
                       "--recv-buffer", str(RECV_BUFFER), "--interval", "1", *server_extra, "127.0.0.1"])
    failures = []
    try:
        if not wait_listening(ports, server.pid):
            raise RuntimeError(f"server did not bind its ports; stderr: {''.join(server.err)[-2000:]}")
        drops_before = drops_on_local_ports(ports)
        sampler = RssSampler(server.pid)
        started = time.monotonic()
        sender = subprocess.run(
            [tool_path(bin_path, "hostile_sender"), "--port", str(base), "--ports", str(SERVER_PORTS),
             "--key", str(key), "--count", str(count), "--rate", str(rate), "--threads", str(threads),
             "--sockets", str(sockets), "--seed", str(seed), *sender_extra],
            capture_output=True, text=True, timeout=600)
        elapsed = time.monotonic() - started
        rss = sampler.stop()
        if sender.returncode != 0:
            raise RuntimeError(f"hostile_sender failed: {sender.stderr}")
        traffic = json.loads(sender.stdout)
        if not server.alive():
            failures.append("server died under the traffic")
        kernel_drops = drops_on_local_ports(ports) - drops_before
    finally:
        rc = server.stop()
    final = server.final_record()
    report = {"mode": "server", "count": count, "rate_requested": rate, "seconds": round(elapsed, 3),
              "rate_achieved": traffic["rate"], "traffic": traffic, "server_final": final,
              "server_kernel_drops": kernel_drops, "server_exit": rc,
              "rss_kib": {"first": rss[0] if rss else 0, "max": max(rss) if rss else 0,
                          "last": rss[-1] if rss else 0, "growth": rss_growth_kib(rss),
                          "samples": len(rss)}}
    if rc != 0:
        failures.append(f"server exit status {rc}")
    if final is None:
        failures.append("no final record on the server's standard output")
        return report, failures
    sent = traffic["sent"]
    datagrams = sum(sent.values())
    if server_unaccounted(final) != 0:
        failures.append(f"server counters do not add up: {final}")
    if final["packets_received"] + kernel_drops != datagrams:
        failures.append(f"received {final['packets_received']} + kernel drops {kernel_drops} "
                        f"!= datagrams sent {datagrams}")
    expected = {"packets_sent": sum(sent[c] for c in SERVER_CLASSES_ANSWERED),
                "decode_error": sum(sent[c] for c in SERVER_CLASSES_DECODE),
                "invalid_key": sum(sent[c] for c in SERVER_CLASSES_KEY),
                "reply_ignored": sum(sent[c] for c in SERVER_CLASSES_IGNORED)}
    report["expected_if_no_drops"] = expected
    if kernel_drops == 0:
        for name, value in expected.items():
            if final.get(name, 0) != value:
                failures.append(f"{name} = {final.get(name, 0)}, sent {value} of that class")
    else:
        # Dropped datagrams can be of any class: each class may only fall short, and the
        # shortfalls together are exactly the drops.
        shortfall = 0
        for name, value in expected.items():
            if final.get(name, 0) > value:
                failures.append(f"{name} = {final.get(name, 0)} exceeds the {value} sent of that class")
            shortfall += value - final.get(name, 0)
        if shortfall != kernel_drops + final["send_error"]:
            failures.append(f"class shortfalls {shortfall} != kernel drops {kernel_drops}")
    if final["send_error"] or final["recv_error"]:
        failures.append(f"server reported send/recv errors on loopback: {final}")
    for name in SERVER_CLASSES_DECODE + SERVER_CLASSES_KEY + SERVER_CLASSES_IGNORED:
        if traffic["replied"][name]:
            failures.append(f"{traffic['replied'][name]} replies to {name} datagrams")
    for name in ("duplicate_replies", "foreign_replies", "bad_size_replies", "bad_content_replies",
                 "send_failures"):
        if traffic[name]:
            failures.append(f"{name} = {traffic[name]}")
    if traffic["replies"] + traffic["reply_drops"] != final["packets_sent"]:
        failures.append(f"replies seen {traffic['replies']} + dropped {traffic['reply_drops']} "
                        f"!= server packets_sent {final['packets_sent']}")
    if report["rss_kib"]["growth"] > rss_limit_kib:
        failures.append(f"resident set grew by {report['rss_kib']['growth']} KiB")
    return report, failures


def vm_rss_after(pid, seconds):
    time.sleep(seconds)
    return vm_rss_kib(pid)


def flood_soak(bin_path, count, limit, key=4242):
    """One source floods at ten times `limit` while a client measures; returns (report, failures)."""
    base = free_udp_ports(2)
    server = Echovane([bin_path, "--server", "--key", str(key), "--base-port", str(base), "--num-sessions", "2",
                       "--output", "json", "--recv-buffer", str(RECV_BUFFER), "--interval", "1",
                       "--max-rate-per-source", str(limit), "127.0.0.1"])
    failures = []
    client = None
    try:
        if not wait_listening({base, base + 1}, server.pid):
            raise RuntimeError(f"server did not bind its ports; stderr: {''.join(server.err)[-2000:]}")
        client = Echovane([bin_path, "--key", str(key), "--base-port", str(base), "--num-sessions", "1",
                           "--rate", "1000", "--interval", "1", "--output", "json", "127.0.0.1"])
        if not wait_for_lines(client, 2):
            raise RuntimeError(f"client did not start measuring: {''.join(client.err)[-2000:]}")
        linger_ms = 500
        flooder = subprocess.Popen(
            [tool_path(bin_path, "hostile_sender"), "--port", str(base), "--ports", "2", "--key", str(key),
             "--count", str(count), "--rate", str(10 * limit), "--threads", "2", "--sockets", "4",
             "--mix", "valid", "--source", "127.0.0.2", "--linger-ms", str(linger_ms)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        rss_first = vm_rss_after(server.pid, 1.0)
        out, err = flooder.communicate(timeout=count / limit + 120)
        rss_last = vm_rss_kib(server.pid)
        if flooder.returncode != 0:
            raise RuntimeError(f"hostile_sender failed: {err}")
        traffic = json.loads(out)
    finally:
        client_rc = client.stop() if client else None
        rc = server.stop()
    flood_seconds = traffic["seconds"] - linger_ms / 1000
    # A fresh bucket starts full: the first second's burst comes on top of the rate.
    flood_rate = (traffic["replies"] - limit) / flood_seconds
    final = client.final_record() if client else None
    loss = final["lost"] / final["sent"] if final and final["sent"] else None
    report = {"mode": "flood", "limit": limit, "flood": traffic, "flood_reply_rate": round(flood_rate, 1),
              "flood_reply_rate_over_limit": round(flood_rate / limit, 4), "client_final": final,
              "client_loss": loss, "server_final": server.final_record(), "server_exit": rc,
              "client_exit": client_rc, "rss_kib": {"after_first_second": rss_first, "last": rss_last,
                                                    "growth": rss_last - rss_first}}
    if abs(flood_rate / limit - 1) > 0.05:
        failures.append(f"flooder answered at {flood_rate:.0f}/s against a limit of {limit}/s")
    if loss is None or loss >= 0.001:
        failures.append(f"the normal client lost {loss} of its Tracers")
    if rss_last - rss_first > 256:
        failures.append(f"resident set grew by {rss_last - rss_first} KiB")
    if rc != 0 or client_rc != 0:
        failures.append(f"exit statuses server {rc}, client {client_rc}")
    return report, failures


def wait_for_lines(proc, count, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and len(proc.out) < count:
        time.sleep(0.05)
    return len(proc.out) >= count


def sources_soak(bin_path, sources, per_source=4, seed=1, rss_limit_kib=256):
    """The hostile mix from `sources` distinct 127/8 addresses against a limited server."""
    report, failures = server_soak(
        bin_path, sources * per_source, rate=200_000, threads=4, sockets=8, seed=seed, rss_limit_kib=rss_limit_kib,
        server_extra=("--max-rate-per-source", "1000", "--allow", "127.0.0.0/8"),
        sender_extra=("--sources", str(sources)))
    report["mode"] = "sources"
    report["sources"] = sources
    final = report.get("server_final") or {}
    for name in ("not_allowed", "rate_limited"):
        if final.get(name, 0) != 0:
            failures.append(f"{name} = {final[name]} with every source allowed and under its limit")
    return report, failures


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["server", "client", "flood", "sources"])
    ap.add_argument("--bin", required=True, help="path of the echovane binary")
    ap.add_argument("--count", type=int, default=10_000_000, help="server: datagrams to send")
    ap.add_argument("--rate", type=float, default=0, help="server: datagrams/s in total, 0 = unpaced")
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--sockets", type=int, default=16, help="sender sockets (source ports) per thread")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=20, help="client: run time")
    ap.add_argument("--limit", type=int, default=10_000, help="flood: --max-rate-per-source of the server")
    ap.add_argument("--sources", type=int, default=100_000, help="sources: distinct source addresses")
    ap.add_argument("--short", action="store_true", help="the CI variant: 200 000 datagrams / 3 s")
    a = ap.parse_args()
    if a.mode == "server":
        count = 200_000 if a.short else a.count
        report, failures = server_soak(a.bin, count, a.rate, a.threads, a.sockets, a.seed)
    elif a.mode == "flood":
        count = 200_000 if a.short else a.count
        report, failures = flood_soak(a.bin, count, a.limit)
    elif a.mode == "sources":
        report, failures = sources_soak(a.bin, 10_000 if a.short else a.sources, seed=a.seed)
    else:
        import client_soak
        seconds = 3 if a.short else a.seconds
        report, failures = client_soak.client_soak(a.bin, seconds=seconds, seed=a.seed)
    report["failures"] = failures
    print(json.dumps(report, indent=1))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
