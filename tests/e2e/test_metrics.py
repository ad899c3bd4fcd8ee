"""The Prometheus endpoint (--metrics) of both modes: a real Prometheus server scrapes it, and
what its query API holds equals the records echovane printed; the final totals stay served
until the run returns; bad addresses and a taken port are refused."""
import json
import math
import os
import resource
import signal
import socket
import subprocess

import pytest

import prometheus_util
import schema
from harness import free_tcp_port, free_udp_ports, run, wait_for
from fake_collector import write_config
from prometheus_util import Prometheus, labelled_samples, samples, scrape

# The counters every record of a plain run has.
COUNTERS = {"server": schema.server().counters, "client": schema.client().counters}



def expected_values(mode, record, served=()):
    """The metric values a record stands for, by metric name: its counters, its figures in
    nanoseconds (round trips, and percentiles when the run has them) in seconds, its uptime.
    A counter of a rare event is left out of records until it counts one, but served from the
    start: each other counter among the `served` names stands for the record's figure or 0."""
    values = {f"echovane_{mode}_{key}_total": record[key] for key in COUNTERS[mode]}
    prefix = f"echovane_{mode}_"
    for name in served:
        if name.startswith(prefix) and name.endswith("_total") and name not in values:
            values[name] = record.get(name[len(prefix):-len("_total")], 0)
    values.update({f"echovane_{mode}_{key[:-3]}_seconds": value / 1e9
                   for key, value in record.items() if key.endswith("_ns")})
    values["echovane_uptime_seconds"] = record["uptime_ms"] / 1000
    return values


def significant_digits(number_text):
    """The significant digits of a decimal number's text: "0.000967652" and "9.67652e-04" give "967652"."""
    return number_text.lower().split("e")[0].replace(".", "").replace("-", "").strip("0")


def check_histogram(text, final):
    """The run's histogram served beside a final record that carries its buckets: every "le"
    is a bucket edge of the record's histogram (floor(1.02^j) ns), and its cumulative count is
    exactly that of the record's buckets up to j."""
    bounds = [line.split('le="')[1].split('"')[0]
              for line in text.splitlines() if line.startswith("echovane_client_rtt_seconds_bucket")]
    # Each bound in the shortest form that reads back as the same double ("0.000967652", never
    # "0.0009676520000000001"): as many significant digits as Python's repr needs.
    assert all(significant_digits(b) == significant_digits(repr(float(b))) for b in bounds[:-1]), bounds
    buckets = [(float(line.split('le="')[1].split('"')[0]), int(line.rsplit(" ", 1)[1]))
               for line in text.splitlines() if line.startswith("echovane_client_rtt_seconds_bucket")]
    assert buckets[-1][0] == float("inf") and len(buckets) == 206, buckets
    pairs = list(zip(final["rtt_hist_index"], final["rtt_hist_count"]))
    assert buckets[-1][1] == sum(c for _, c in pairs) == samples(text)["echovane_client_rtt_seconds_count"][1]
    for le, cumulative in buckets[:-1]:
        j = round(math.log(round(le * 1e9)) / math.log(1.02))
        assert math.floor(1.02 ** j) == round(le * 1e9) and j % 4 == 0, le
        assert cumulative == sum(c for i, c in pairs if i <= j), (le, j, pairs)
    # Every fourth edge, 1.02^4 apart, from the last at or below 1 µs to the first at or above 10 s.
    ratios = [b[0] / a[0] for a, b in zip(buckets[:-2], buckets[1:-1])]
    assert all(abs(r - 1.02 ** 4) < 2e-3 for r in ratios), buckets
    assert buckets[0][0] <= 1e-6 < buckets[1][0] and buckets[-3][0] < 10 <= buckets[-2][0], buckets


def records(lines):
    return [json.loads(line) for line in lines if line.startswith("{")]


def start_pair(live, mode, metrics_port, tag, extra=()):
    """A server and a client on loopback, `--metrics` on the one of `mode`."""
    port = free_udp_ports(2)
    metrics = ["--metrics", f"127.0.0.1:{metrics_port}"]
    tagged = ["--tag", tag] if tag else []
    server = live(["--server", "--key", "5", "--base-port", str(port), "--num-sessions", "2", "--output", "json",
                   *(metrics + tagged + list(extra) if mode == "server" else []), "127.0.0.1"])
    assert wait_for(lambda: any("Resolved target address" in line for line in server.err), timeout=10), server.err
    client = live(["--key", "5", "--base-port", str(port), "--num-sessions", "2", "--rate", "50", "--output", "json",
                   *(metrics + tagged + list(extra) if mode == "client" else []), "127.0.0.1"])
    return server, client


@pytest.mark.skipif(prometheus_util.prometheus_binary() is None,
                    reason="prometheus is not installed (scripts/install-deps installs it)")
@pytest.mark.parametrize("mode,tag", [("server", "lab"), ("client", None)])
def test_prometheus_holds_the_printed_records(tmp_path, live, mode, tag):
    metrics_port = free_tcp_port()
    server, client = start_pair(live, mode, metrics_port, tag)
    measured = server if mode == "server" else client
    prom = Prometheus(tmp_path, [f"127.0.0.1:{metrics_port}"])
    try:
        # Samples of at least three different records.
        assert wait_for(lambda: len({v["echovane_uptime_seconds"][1] for v in
                                     prom.scrapes("echovane_.+").values()}) >= 3, timeout=30), prom.scrapes(".+")
        scraped = prom.scrapes("echovane_.+")
    finally:
        prom.stop()
        assert client.stop() == 0, client.err
        assert server.stop() == 0, server.err
    printed = {r["uptime_ms"]: r for r in records(measured.out)}
    for t, values in sorted(scraped.items()):
        uptime_ms = round(values["echovane_uptime_seconds"][1] * 1000)
        assert uptime_ms in printed, (t, values, sorted(printed))
        expected = expected_values(mode, printed[uptime_ms], values)
        assert {name: value for name, (_, value) in values.items()} == pytest.approx(expected, rel=1e-12), t
        for name, (labels, _) in values.items():
            assert labels == {"job": "echovane", "instance": f"127.0.0.1:{metrics_port}",
                              **({"tag": tag} if tag else {})}, (name, labels)


@pytest.mark.skipif(prometheus_util.promtool_binary() is None,
                    reason="promtool is not installed (scripts/install-deps installs it)")
@pytest.mark.parametrize("mode,options", [("server", []), ("client", []), ("client", ["--percentiles", "--histogram"])],
                         ids=["server", "client", "client-histogram"])
def test_final_totals_are_served_until_the_run_returns(tmp_path, live, mode, options):
    metrics_port = free_tcp_port()
    # A collector that is down keeps the shutdown waiting for the post actor for 5 s.
    down = write_config(tmp_path, f"http://127.0.0.1:{free_tcp_port()}/c")
    server, client = start_pair(live, mode, metrics_port, "lab", extra=["--config", down, *options])
    measured = server if mode == "server" else client
    assert wait_for(lambda: len(records(measured.out)) >= 2, timeout=10), measured.err
    status, content_type, text = scrape(metrics_port)
    assert status == 200 and content_type == "text/plain; version=0.0.4; charset=utf-8", (status, content_type)
    lint = subprocess.run([prometheus_util.promtool_binary(), "check", "metrics"], input=text,
                          capture_output=True, text=True, timeout=30)
    assert lint.returncode == 0 and lint.stdout + lint.stderr == "", (lint.stdout, lint.stderr, text)

    other = client if mode == "server" else server
    assert other.stop() == 0, other.err
    os.kill(measured.pid, signal.SIGINT)
    assert wait_for(lambda: any(r["event"] == "final" for r in records(measured.out)), timeout=10), measured.out
    final = [r for r in records(measured.out) if r["event"] == "final"][0]
    status, _, text = scrape(metrics_port)
    assert measured.popen.poll() is None, "the run had returned before the scrape: the test proves nothing"
    assert status == 200
    got = {name: value for name, (_, value) in samples(text).items() if not name.startswith("echovane_client_rtt_seconds")}
    assert got == pytest.approx(expected_values(mode, final, got), rel=1e-12), text
    if options:
        check_histogram(text, final)
    # A second signal would end the shutdown at once: let it finish on its own.
    assert measured.wait_exit(timeout=15) == 0, measured.err


@pytest.mark.skipif(prometheus_util.prometheus_binary() is None,
                    reason="prometheus is not installed (scripts/install-deps installs it)")
def test_histogram_quantile_reads_the_clients_own_p99(tmp_path, live):
    metrics_port = free_tcp_port()
    prom = Prometheus(tmp_path, [f"127.0.0.1:{metrics_port}"])
    try:
        # A collector that is down keeps the shutdown waiting for the post actor for 5 s, so
        # that Prometheus scrapes the final totals while they are served.
        down = write_config(tmp_path, f"http://127.0.0.1:{free_tcp_port()}/c")
        server, client = start_pair(live, "client", metrics_port, "lab", extra=["--percentiles", "--config", down])
        assert wait_for(lambda: len(records(client.out)) >= 3, timeout=15), client.err
        os.kill(client.pid, signal.SIGINT)
        assert wait_for(lambda: any(r["event"] == "final" for r in records(client.out)), timeout=10), client.out
        final = [r for r in records(client.out) if r["event"] == "final"][0]

        def final_scrape():
            return next((t for t, values in prom.scrapes("echovane_uptime_seconds").items()
                         if values["echovane_uptime_seconds"][1] == final["uptime_ms"] / 1000), None)
        t = wait_for(final_scrape, timeout=10, interval=0.2)
        assert t is not None, (final, prom.scrapes("echovane_uptime_seconds"))
        answer = prom.query("histogram_quantile(0.99, echovane_client_rtt_seconds_bucket)", time=t)
        count = prom.query("echovane_client_rtt_seconds_count", time=t)
    finally:
        prom.stop()
    assert client.wait_exit(timeout=15) == 0, client.err
    assert server.stop() == 0, server.err
    assert float(count[0]["value"][1]) == final["received"] >= 250, (count, final)
    p99 = float(answer[0]["value"][1])
    assert p99 == pytest.approx(final["rtt_p99_ns"] / 1e9, rel=0.10), (p99, final)


@pytest.mark.parametrize("address", ["[::1]:0", "127.0.0.1:0"])
def test_the_bound_address_is_logged_and_served(live, address):
    if address.startswith("[") and not socket.has_ipv6:
        pytest.skip("no IPv6")
    server = live(["--server", "--key", "1", "--base-port", str(free_udp_ports(1)), "--num-sessions", "1",
                   "--output", "json", "--metrics", address, "127.0.0.1"])
    try:
        assert wait_for(lambda: any("Metrics endpoint listening" in line for line in server.err), timeout=10), server.err
        logged = json.loads(next(line for line in server.err if "Metrics endpoint listening" in line))
        bound = logged["fields"]["addr"]
        host, port = bound.rsplit(":", 1)
        assert host == address.rsplit(":", 1)[0] and int(port) > 0, logged
        status, content_type, text = scrape(int(port), host=host)
        assert status == 200 and content_type == "text/plain; version=0.0.4; charset=utf-8", (status, text)
        assert scrape(int(port), "/", host=host)[0] == 404
    finally:
        assert server.stop() == 0, server.err


@pytest.mark.parametrize("mode", [[], ["--server"]], ids=["client", "server"])
@pytest.mark.parametrize("address", ["localhost:9464", "127.0.0.1", "127.0.0.1:", "127.0.0.1:port", "127.0.0.1:65536",
                                     "::1:9464", "[::1]", "[127.0.0.1]:9464", "127.0.0.1:-1"])
def test_a_malformed_address_is_a_usage_error(mode, address):
    r = run([*mode, "--key", "1", "--metrics", address, "127.0.0.1"])
    assert r.returncode == 2, (r.returncode, r.stderr)
    assert r.stderr.startswith(f"--metrics: '{address}' is not IPv4:PORT or [IPv6]:PORT\n"), r.stderr
    assert r.stdout == ""


@pytest.mark.parametrize("mode", [[], ["--server"]], ids=["client", "server"])
def test_a_taken_port_stops_the_run_before_it_measures(mode):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    udp = free_udp_ports(1)
    try:
        # The client would probe a silent port for ever: only an early refusal returns at all.
        r = run([*mode, "--key", "1", "--base-port", str(udp), "--num-sessions", "1", "--metrics",
                 f"127.0.0.1:{port}", "127.0.0.1"])
    finally:
        holder.close()
    assert r.returncode == 1, (r.returncode, r.stderr)
    assert r.stderr.splitlines()[-1] == (f"Error: failed to bind metrics endpoint 127.0.0.1:{port}: "
                                         "Address already in use (os error 98)"), r.stderr
    assert r.stdout == ""
    assert "Starting" not in r.stderr, r.stderr


@pytest.mark.skipif(prometheus_util.promtool_binary() is None,
                    reason="promtool is not installed (scripts/install-deps installs it)")
@pytest.mark.parametrize("mode,option,event,scope,keys", [
    ("client", "--per-flow", "flow_final", "flow", ("session", "port")),
    ("server", "--per-port", "port_final", "port", ("port",)),
])
def test_per_flow_and_per_port_figures_are_series_of_their_own(tmp_path, live, mode, option, event, scope, keys):
    metrics_port = free_tcp_port()
    # A collector that is down keeps the shutdown waiting, so the final figures can be scraped.
    down = write_config(tmp_path, f"http://127.0.0.1:{free_tcp_port()}/c")
    server, client = start_pair(live, mode, metrics_port, "lab", extra=["--config", down, option])
    measured = server if mode == "server" else client
    assert wait_for(lambda: len(records(measured.out)) >= 2, timeout=10), measured.err
    other = client if mode == "server" else server
    assert other.stop() == 0, other.err
    os.kill(measured.pid, signal.SIGINT)
    assert wait_for(lambda: any(r["event"] == event for r in records(measured.out)), timeout=10), measured.out
    final = [r for r in records(measured.out) if r["event"] == "final"][0]
    wanted = [r for r in records(measured.out) if r["event"] == event]
    status, _, text = scrape(metrics_port)
    assert measured.popen.poll() is None, "the run had returned before the scrape: the test proves nothing"
    assert status == 200
    lint = subprocess.run([prometheus_util.promtool_binary(), "check", "metrics"], input=text,
                          capture_output=True, text=True, timeout=30)
    assert lint.returncode == 0 and lint.stdout + lint.stderr == "", (lint.stdout, lint.stderr, text)
    got = {(name, tuple(sorted(labels.items()))): value for name, labels, value in labelled_samples(text)}
    # The local port stays in the records only: it changes with every run.
    for record in wanted:
        labels = tuple(sorted([("tag", "lab")] + [(k, str(record[k])) for k in keys]))
        for key in COUNTERS[mode]:
            assert got[(f"echovane_{mode}_{scope}_{key}_total", labels)] == record[key], (key, record, text)
        if scope == "flow":
            assert got[("echovane_client_flow_degraded", labels)] == record["degraded"], (record, text)
    # A sum over one name counts every datagram once: the run's total is alone under its name,
    # and the series under theirs add up to it.
    for key in COUNTERS[mode]:
        plain = [v for (name, _), v in got.items() if name == f"echovane_{mode}_{key}_total"]
        parts = [v for (name, _), v in got.items() if name == f"echovane_{mode}_{scope}_{key}_total"]
        assert plain == [final[key]] and sum(parts) == final[key], (key, plain, parts, final)
    assert measured.wait_exit(timeout=15) == 0, measured.err


def test_idle_connections_cannot_lock_scrapes_out(live):
    """200 connections that never send a request, to a run allowed 128 descriptors: the endpoint
    keeps at most its cap of them, closing the oldest idle one for each newcomer, so a scrape
    made after them all is answered at once instead of waiting for descriptors to come free."""
    metrics_port = free_tcp_port()
    server = live(["--server", "--key", "1", "--base-port", str(free_udp_ports(1)), "--num-sessions", "1",
                   "--output", "json", "--metrics", f"127.0.0.1:{metrics_port}", "127.0.0.1"])
    idle = []
    try:
        assert wait_for(lambda: records(server.out), timeout=10), server.err
        # After start-up, which raises the soft limit to the hard one.
        resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (128, 128))
        idle = [socket.create_connection(("127.0.0.1", metrics_port), timeout=5) for _ in range(200)]
        status, _, text = scrape(metrics_port)  # gives up after 5 s
        assert status == 200 and "echovane_server_packets_received_total" in text, (status, text)
    finally:
        for s in idle:
            s.close()
        assert server.stop() == 0, server.err
