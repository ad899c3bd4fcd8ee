"""Client half of the soak: an echovane client measures through bench/tools/middlebox in front
of a real server, and the middlebox floods every session with garbage (short datagrams, keys one
bit off, foreign payloads), replayed replies and forged sequences (0, far above, far below the
window). The client must keep sending at its rate, count exactly what the middlebox delivered,
and keep a flat resident set."""
import os
import tempfile
import time

import soak  # puts tests/e2e on the import path
import truth_util
from harness import free_udp_ports


def client_soak(bin_path, seconds=20.0, seed=1, sessions=32, rate=500, garbage=4, key=5150,
                rate_tolerance=0.02):
    """rate_tolerance: how far (a fraction) an interval's sends may stray from the configured rate.
    Run alone, the client holds its rate to 2 %; beside other CPU-hungry work (a parallel test
    run on two cores) only a stall is a fault, so callers there pass a wide tolerance."""
    capacity = truth_util.effective_capacity(1, rate)
    server_base = free_udp_ports(sessions)
    mb_base = free_udp_ports(sessions)
    ports = set(range(server_base, server_base + sessions)) | set(range(mb_base, mb_base + sessions))
    failures = []
    log_path = os.path.join(tempfile.mkdtemp(prefix="echovane-soak-"), "middlebox.json")
    server = soak.Echovane([bin_path, "--server", "--key", str(key), "--base-port", str(server_base),
                            "--num-sessions", str(sessions), "--output", "json",
                            "--recv-buffer", str(soak.RECV_BUFFER), "127.0.0.1"])
    # The middlebox next to `bin_path`, not the one next to conftest's BIN: run as a script, the
    # soak has imported conftest before it was told which build to use.
    mb = truth_util.Middlebox(mb_base, server_base, sessions, seed, log_path,
                              binary=soak.tool_path(bin_path, "middlebox"), garbage=garbage,
                              replay=0.2, forge_high=0.02, forge_low=0.02, forge_low_gap=capacity + 16,
                              forge_zero=0.02)
    client = None
    try:
        soak.wait_listening(set(range(server_base, server_base + sessions)), server.pid)
        client = soak.Echovane([bin_path, "127.0.0.1", "--key", str(key), "--no-probe",
                                "--base-port", str(mb_base), "--num-sessions", str(sessions),
                                "--rate", str(rate), "--timeout", "1", "--output", "json",
                                "--interval", "1", "--recv-buffer", str(soak.RECV_BUFFER)])
        sampler = soak.RssSampler(client.pid)
        started = time.monotonic()
        time.sleep(seconds)
        mb.quiesce()
        if not truth_util.wait_path_idle(ports, range(mb_base, mb_base + sessions), 0.3):
            failures.append("replies still queued on the path 20 s after the quiesce")
        rss = sampler.stop()
        drops = truth_util.path_drops(ports)
        ran = time.monotonic() - started
        rc = client.stop()
    finally:
        if client is not None and client.alive():
            client.stop()
        log = mb.stop()
        server.stop()
    final = client.final_record()
    expected = truth_util.expected_counters(log, capacity)
    stats = [__import__("json").loads(l) for l in client.out if '"event":"stat"' in l]
    per_interval = [b["sent"] - a["sent"] for a, b in zip(stats, stats[1:])]
    counts = {}
    for s in log["sessions"]:
        for k, v in s["counts"].items():
            counts[k] = counts.get(k, 0) + v
    report = {"mode": "client", "seconds": round(ran, 3), "sessions": sessions, "rate": rate,
              "client_final": final, "expected": expected, "middlebox_counts": counts,
              "path_kernel_drops": drops, "client_exit": rc, "sent_per_interval": per_interval,
              "rss_kib": {"first": rss[0] if rss else 0, "max": max(rss) if rss else 0,
                          "growth": soak.rss_growth_kib(rss), "samples": len(rss)}}
    if rc != 0 or final is None:
        failures.append(f"client exit {rc}, final record {final}")
        return report, failures
    if drops:
        failures.append(f"the kernel dropped {drops} datagrams on the path")
    for k, v in expected.items():
        if final[k] != v:
            failures.append(f"{k}: client {final[k]}, middlebox {v}")
    # The flood must not slow the sending: every full interval carries the configured rate.
    want = sessions * rate
    slow = [n for n in per_interval[:-1] if abs(n - want) > want * rate_tolerance]
    if slow:
        failures.append(f"intervals off the rate {want}/s: {slow}")
    if final["sent"] < want * seconds * (1 - max(rate_tolerance, 0.03)):
        failures.append(f"sent {final['sent']} in {seconds}s, expected about {want * seconds:.0f}")
    if report["rss_kib"]["growth"] > 1024:
        failures.append(f"client resident set grew by {report['rss_kib']['growth']} KiB")
    return report, failures
