"""The fault-injecting middlebox (bench/tools/middlebox) as a process, and what a client must
count given the middlebox's log: the oracle that test_measurement_truth and the client soak
compare the client's final record with."""
import json
import os
import signal
import subprocess
import threading
import time

from harness import BIN, udp_socket_rows, wait_for

MIDDLEBOX = os.path.join(os.path.dirname(os.path.abspath(BIN)), "bench", "middlebox")


def effective_capacity(timeout, rate):
    """The client's window: timeout x rate slots, rounded up to a power of two."""
    c = timeout * rate
    return 1 << (c - 1).bit_length()


class Middlebox:
    def __init__(self, listen_port, server_port, ports, seed, log_path, binary=MIDDLEBOX, **faults):
        args = [binary, "--listen-port", str(listen_port), "--server-port", str(server_port),
                "--ports", str(ports), "--seed", str(seed), "--log", str(log_path)]
        for k, v in faults.items():
            args += ["--" + k.replace("_", "-"), str(v)]
        self.log_path = log_path
        self.popen = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL, text=True)
        self.pid = self.popen.pid
        self.out = []
        threading.Thread(target=lambda: self.out.extend(self.popen.stdout), daemon=True).start()
        if not wait_for(lambda: self.out or self.popen.poll() is not None, timeout=5) or not self.out:
            self.kill()
            raise RuntimeError(f"middlebox did not start: {self.popen.stderr.read()}")

    def wait_reached(self, timeout):
        """Waits for the "reached" line (every session has sent --notify-at); False on time-out."""
        return wait_for(lambda: any(line.strip() == "reached" for line in self.out), timeout=timeout)

    def quiesce(self):
        """From now on no new Tracer goes toward the server; replies still come back."""
        os.kill(self.pid, signal.SIGUSR1)

    def stop(self):
        """Ends the middlebox by its PID and returns its log."""
        if self.popen.poll() is None:
            os.kill(self.pid, signal.SIGINT)
        rc = self.popen.wait(timeout=10)
        assert rc == 0, (rc, self.popen.stderr.read())
        with open(self.log_path) as f:
            return json.load(f)

    def kill(self):
        if self.popen.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            self.popen.wait(timeout=5)


def expected_counters(log, capacity):
    """The client's counters implied by what the middlebox saw and delivered.

    Replies arrive in the order the middlebox sent them (one socket pair on loopback keeps
    order), so duplicates and reordering follow from the delivery order alone. A Tracer is
    lost when no reply came and its slot was reused, i.e. when `capacity` later Tracers of
    its session were sent; unanswered Tracers among the last `capacity` are not counted.
    Forged replies are chosen so that their outcome does not depend on timing: far above
    anything sent (too_high), more than a window below the current sequence or 0 (too_low)."""
    total = dict(sent=0, received=0, lost=0, duplicated=0, reordered=0, too_low=0, too_high=0)
    for s in log["sessions"]:
        sent = s["max_seq"]
        total["sent"] += sent
        arrived = set()
        high = 1
        for seq in s["delivered"]:
            total["received"] += 1
            if seq in arrived:
                total["duplicated"] += 1
            else:
                arrived.add(seq)
                if seq < high:
                    total["reordered"] += 1
            high = max(high, seq + 1)
        total["lost"] += sum(1 for seq in range(1, sent - capacity + 1) if seq not in arrived)
        counts = s["counts"]
        total["too_high"] += counts.get("forge_high", 0)
        total["too_low"] += counts.get("forge_low", 0) + counts.get("forge_zero", 0)
    return total


def udp_socket_table():
    """(local port, remote port) -> kernel drop count, for every IPv4 UDP socket."""
    table = {}
    for local_port, remote_port, cols in udp_socket_rows():
        table[(local_port, remote_port)] = table.get((local_port, remote_port), 0) + int(cols[-1])
    return table


def path_queued(ports, skip_local=frozenset()):
    """Bytes waiting in the kernel queues (send and receive) of IPv4 UDP sockets on `ports`,
    leaving out sockets bound to `skip_local`."""
    queued = 0
    for local_port, remote_port, cols in udp_socket_rows():
        if local_port not in skip_local and (local_port in ports or remote_port in ports):
            tx, rx = cols[4].split(":")
            queued += int(tx, 16) + int(rx, 16)
    return queued


def wait_path_idle(ports, listen_ports, settle, timeout=20.0):
    """After a quiesce: waits `settle` seconds (the middlebox's own delays), then until nothing
    is queued on the path twice in a row, because a loaded machine may still hold replies in
    flight after any fixed pause. The middlebox's `listen_ports` are left out: the client keeps
    sending to them, and the middlebox drops what arrives there. Returns whether the path went
    idle."""
    time.sleep(settle)
    idle = []

    def twice_idle():
        idle.append(path_queued(ports, listen_ports) == 0)
        return idle[-2:] == [True, True]

    return wait_for(twice_idle, timeout=timeout, interval=0.05)


def path_drops(ports):
    """Datagrams the kernel dropped on any IPv4 UDP socket bound or connected to `ports`."""
    return sum(d for (local, remote), d in udp_socket_table().items() if local in ports or remote in ports)
