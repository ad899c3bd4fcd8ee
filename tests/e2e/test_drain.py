"""An exact end (--drain, and --duration, which implies it): at the stop the sessions stop
sending, wait up to --timeout for the replies still due and count the rest as lost, so the final
record leaves no Tracer in flight: sent = received - duplicated + lost, and lost is exactly what
the middlebox dropped, up to the last Tracer sent. The middlebox drops a fifth of one port's
Tracers from the first to the last, so the last second before the stop is lossy too (a run
without the drain leaves those Tracers counted nowhere). A second stop signal ends the wait at
once, and a third ends the process."""
import json
import os
import signal
import time

import pytest

import schema
from conftest import free_udp_ports, wait_for
from fake_collector import write_config
from outage_util import SilentListener
from truth_util import MIDDLEBOX, Middlebox, path_drops

pytestmark = pytest.mark.skipif(not os.path.exists(MIDDLEBOX), reason=f"{MIDDLEBOX} not built (bench off)")

KEY = 2828
SESSIONS = 4
RATE = 200
WAITING = "Waiting for the replies still due"


class LossyPath:
    """An echovane server behind the middlebox, which drops 20 % of the Tracers sent to its
    second port, and a JSON client through it."""

    def __init__(self, spawn, live, tmp_path, *client_extra, timeout=1):
        server_base = free_udp_ports(SESSIONS)
        self.server = spawn(["--server", "--key", str(KEY), "--base-port", str(server_base),
                             "--num-sessions", str(SESSIONS), "--output", "json", "127.0.0.1"])
        self.mb_base = free_udp_ports(SESSIONS)
        self.ports = set(range(server_base, server_base + SESSIONS)) | set(range(self.mb_base, self.mb_base + SESSIONS))
        self.mb = Middlebox(self.mb_base, server_base, SESSIONS, 3, tmp_path / "mb.json", drop=0.2,
                            only_port=self.mb_base + 1)
        self.client = live(["127.0.0.1", "--key", str(KEY), "--no-probe", "--base-port", str(self.mb_base),
                            "--num-sessions", str(SESSIONS), "--rate", str(RATE), "--timeout", str(timeout),
                            "--output", "json", *client_extra])

    def records(self):
        return [json.loads(line) for line in self.client.out]

    def logged(self, message):
        return any(f'"message":"{message}"' in line for line in self.client.err)

    def finish(self):
        """Stops the middlebox and the server; the middlebox's log."""
        try:
            return self.mb.stop()
        finally:
            self.server.stop()


def dropped(log):
    return sum(len(s["actions"].get("drop", [])) for s in log["sessions"])


@pytest.mark.parametrize("stop", ["sigint", "duration"])
def test_the_final_record_accounts_for_every_tracer(spawn, live, tmp_path, stop):
    # --timeout 3: a drain as long as three intervals, during which no interval record may appear.
    extra = ["--drain"] if stop == "sigint" else ["--duration", "3"]
    path = LossyPath(spawn, live, tmp_path, *extra, timeout=3)
    try:
        if stop == "sigint":
            assert path.client.wait_lines(2, timeout=30), path.client.err[-20:]
            path.client.popen.send_signal(signal.SIGINT)
        assert wait_for(lambda: path.logged(WAITING), timeout=30), path.client.err[-20:]
        stats_at_stop = sum(1 for r in path.records() if r["event"] == "stat")
        rc = path.client.wait_exit(timeout=30)
        drops = path_drops(path.ports)
    finally:
        log = path.finish()
    assert rc == 0, path.client.err[-20:]
    recs = path.records()
    final = recs[-1]
    assert final["event"] == "final", recs[-3:]
    # At most the tick that was already due as the stop came; none during the drain.
    assert sum(1 for r in recs if r["event"] == "stat") <= stats_at_stop + 1, recs
    assert drops == 0, "the kernel dropped datagrams on the path"
    delivered = sum(len(s["delivered"]) for s in log["sessions"])
    sent = sum(s["max_seq"] for s in log["sessions"])
    context = f"final={final} dropped={dropped(log)} delivered={delivered} sent={sent}"
    assert schema.client_in_flight(final) == 0, context
    assert (final["sent"], final["received"], final["lost"]) == (sent, delivered, dropped(log)), context
    assert final["lost"] > 0 and final["duplicated"] == 0, context


@pytest.mark.parametrize("third", [None, signal.SIGTERM])
def test_a_second_signal_ends_the_drain_and_a_third_the_process(spawn, live, tmp_path, third):
    # A 30 s window: the drain would wait for the dropped Tracers for 30 s. With a third signal,
    # a collector that never answers keeps the process in its shutdown after the final record.
    with SilentListener() as collector:
        extra = ["--config", write_config(tmp_path, collector.url, timeout_secs=30), "--tag", "t"] if third else []
        path = LossyPath(spawn, live, tmp_path, "--drain", *extra, timeout=30)
        try:
            assert path.client.wait_lines(2, timeout=30), path.client.err[-20:]
            path.client.popen.send_signal(signal.SIGINT)
            assert wait_for(lambda: path.logged(WAITING), timeout=30), path.client.err[-20:]
            # Not within 200 ms of the first: that would be the first delivered twice.
            time.sleep(0.3)
            path.client.popen.send_signal(signal.SIGINT)
            cut = time.monotonic()
            if third:
                assert wait_for(lambda: any('"event":"final"' in l for l in path.client.out), timeout=10)
                time.sleep(0.3)
                path.client.popen.send_signal(third)
            rc = path.client.wait_exit(timeout=20)
            took = time.monotonic() - cut
        finally:
            path.finish()
    assert rc == (128 + third if third else 0), path.client.err[-20:]
    assert took < 10, f"the drain went on for {took:.1f} s after the second signal"
    final = path.records()[-1]
    assert final["event"] == "final", path.client.out[-3:]
    # What is known: nothing was lost to a reused slot, and the dropped Tracers are in flight,
    # counted neither way.
    assert final["lost"] == 0 and schema.client_in_flight(final) > 0, final
    assert path.logged("Second stop signal received, ending the wait for replies"), path.client.err[-20:]
