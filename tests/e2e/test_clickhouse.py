"""A server and a client publishing to a real ClickHouse over its HTTP interface."""
import json
import os
import re
import socket
from datetime import datetime, timedelta, timezone
from fractions import Fraction

import pytest

import clickhouse_util
from clickhouse_util import CLIENT_DISTRIBUTION_TABLE, CLIENT_TABLE, PASSWORD, SERVER_TABLE, ClickHouse
from conftest import free_udp_ports, holds_udp_port, wait_for
from docs_util import REPO
from fake_collector import json_lines, post_lines, write_config

pytestmark = pytest.mark.skipif(clickhouse_util.clickhouse_binary() is None,
                                reason="clickhouse-server is not installed (scripts/install-deps installs it)")


@pytest.fixture
def clickhouse(tmp_path):
    ch_dir = tmp_path / "clickhouse"
    ch_dir.mkdir()
    ch = ClickHouse(ch_dir)
    try:
        ch.query(SERVER_TABLE)
        ch.query(CLIENT_TABLE)
        yield ch
    finally:
        ch.stop()


def rows(ch, table):
    text = ch.query(f"SELECT * FROM {table} FORMAT JSONEachRow")
    return [json.loads(line) for line in text.splitlines() if line]


def as_row(record, columns):
    """A printed record as ClickHouse returns it: UInt64 columns come back as quoted text, and
    a key the record leaves out (reply_ignored until it is not 0) as its column's default."""
    row = {}
    for name in columns:
        value = record.get(name, "" if name in ("timestamp", "event", "tag") else 0)
        row[name] = str(value) if isinstance(value, int) else value
    return row


def config_for(ch, tmp_path, table, name):
    url = ch.url(f"INSERT INTO {table} FORMAT JSONEachRow") + "&input_format_skip_unknown_fields=1"
    d = tmp_path / name
    d.mkdir()
    return write_config(d, url, auth_secret=PASSWORD, timeout_secs=5)


def test_every_snapshot_and_one_final_record_is_stored(clickhouse, tmp_path, spawn):
    port = free_udp_ports(1)
    server = spawn(["--server", "--key", "7", "--tag", "srv", "--config",
                    config_for(clickhouse, tmp_path, "echovane_server", "s"),
                    "--base-port", str(port), "--num-sessions", "1", "--output", "json", "127.0.0.1"])
    client = spawn(["--key", "7", "--tag", "cli", "--config",
                    config_for(clickhouse, tmp_path, "echovane_client", "c"),
                    "--base-port", str(port), "--num-sessions", "1", "--rate", "20",
                    "--output", "json", "127.0.0.1"])
    assert wait_for(lambda: len(rows(clickhouse, "echovane_client")) >= 2, timeout=10), "no client rows"
    c_rc, c_out, c_err = client.stop()
    s_rc, s_out, s_err = server.stop()
    assert (c_rc, s_rc) == (0, 0), c_err + s_err
    assert post_lines(c_err) == [] and post_lines(s_err) == [], c_err + s_err

    for table, out in (("echovane_client", c_out), ("echovane_server", s_out)):
        stored = rows(clickhouse, table)
        columns = list(stored[0].keys())
        printed = json_lines(out)
        stats = [as_row(r, columns) for r in printed if r["event"] == "stat"]
        final = [as_row(r, columns) for r in printed if r["event"] == "final"]
        assert len(final) == 1, out
        # Every interval snapshot, in order, with the printed values; then exactly one final
        # record with the printed totals (its own timestamp and uptime).
        assert stored[:-1] == stats, (table, stored, out)
        assert stored[-1]["event"] == "final", (table, stored)
        for clock in ("timestamp", "uptime_ms"):
            stored[-1].pop(clock)
            final[0].pop(clock)
        assert stored[-1] == final[0], (table, stored[-1], final[0])
    assert int(rows(clickhouse, "echovane_client")[-1]["received"]) > 0


def readme_merge_query(table):
    """The README's query that merges the histograms of many records (on one server)."""
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        blocks = re.findall(r"```sql\n(.*?)```", f.read().split("\n### A fleet's store", 1)[0], re.S)
    merge = [b for b in blocks if "sumMap(rtt_hist_index, rtt_hist_count)" in b]
    assert len(merge) == 1, "README.md has no (or more than one) histogram merge query"
    return merge[0].replace("echovane.client_stats", table).strip().rstrip(";") + " FORMAT JSONEachRow"


def representative(i):
    gamma = Fraction(51, 50)
    return int(2 * gamma ** i / (gamma + 1) + Fraction(1, 2))


def test_readme_query_merges_the_histograms_of_the_stat_records(clickhouse, tmp_path, spawn):
    clickhouse.query(CLIENT_DISTRIBUTION_TABLE)
    port = free_udp_ports(1)
    server = spawn(["--server", "--key", "7", "--base-port", str(port), "--num-sessions", "2",
                    "--interval", "3600", "127.0.0.1"])
    client = spawn(["--key", "7", "--tag", "fleet", "--histogram", "--config",
                    config_for(clickhouse, tmp_path, "echovane_client_dist", "c"),
                    "--base-port", str(port), "--num-sessions", "2", "--rate", "200",
                    "--output", "json", "127.0.0.1"])
    assert wait_for(lambda: len(rows(clickhouse, "echovane_client_dist")) >= 4, timeout=15), "no client rows"
    c_rc, c_out, c_err = client.stop()
    server.stop()
    assert c_rc == 0, c_err
    assert wait_for(lambda: rows(clickhouse, "echovane_client_dist")[-1]["event"] == "final", timeout=10)
    stored = rows(clickhouse, "echovane_client_dist")
    stats = [r for r in stored if r["event"] == "stat"]
    final = stored[-1]

    # The test's own merge of the stored stat records' buckets.
    merged = {}
    for r in stats:
        for i, n in zip(r["rtt_hist_index"], r["rtt_hist_count"]):
            merged[int(i)] = merged.get(int(i), 0) + int(n)
    total = sum(merged.values())
    assert total > 0, stats

    def percentile(per_mille):
        rank = (total * per_mille + 999) // 1000
        seen = 0
        for i in sorted(merged):
            seen += merged[i]
            if seen >= rank:
                return representative(i)

    answer = [json.loads(line) for line in clickhouse.query(readme_merge_query("echovane_client_dist")).splitlines()]
    assert len(answer) == 1 and answer[0]["tag"] == "fleet", answer
    got = {k: int(answer[0][k]) for k in ("total", "p50_ns", "p99_ns", "p999_ns")}
    assert got == {"total": total, "p50_ns": percentile(500), "p99_ns": percentile(990),
                   "p999_ns": percentile(999)}, (got, merged)

    # The final record's histogram covers the whole run: every bucket at least the sum of the
    # intervals' counts.
    run = {int(i): int(n) for i, n in zip(final["rtt_hist_index"], final["rtt_hist_count"])}
    assert all(run.get(i, 0) >= n for i, n in merged.items()), (run, merged)
    assert int(final["rtt_hist_gamma_ppm"]) == 20000


def readme_clickhouse_sql():
    """The statements of the README's ClickHouse section for one server, in order (the fleet's
    cluster that follows is test_cluster's)."""
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        section = f.read().split("## Publishing to ClickHouse", 1)[1].split("\n## ", 1)[0]
    section = section.split("\n### A fleet's store", 1)[0]
    blocks = re.findall(r"```sql\n(.*?)```", section, re.S)
    return [s.strip() for b in blocks for s in b.split(";") if s.strip()]


# What each of the README's queries answers, told by a name it gives a column.
README_QUERIES = {"AS minute": "loss_per_minute", "AS p50_ns": "percentiles", "AS flagged": "worst_flows",
                  "AS refused_1h": "worst_server_ports", "GROUP BY tag, target, port ORDER BY loss_pct": "worst_ports"}


def readme_setup_and_queries():
    """The README's set-up statements, and its queries by what they answer; every query is
    one of those known here, each once."""
    statements = readme_clickhouse_sql()
    queries = {}
    for s in statements:
        if s.startswith("SELECT"):
            names = [name for marker, name in README_QUERIES.items() if marker in s]
            assert len(names) == 1 and names[0] not in queries, (names, s)
            queries[names[0]] = s
    assert sorted(queries) == sorted(README_QUERIES.values()), queries
    return [s for s in statements if not s.startswith("SELECT")], queries


def answer(ch, sql):
    return [json.loads(line) for line in ch.query(sql + " FORMAT JSONEachRow").splitlines()]


def insert(ch, table, records):
    """Stores records as echovane posts them, but refusing any key the table has no column
    for (echovane's own URL would drop it without a word)."""
    body = "\n".join(json.dumps(r) for r in records).encode()
    ch.query(f"INSERT INTO {table} FORMAT JSONEachRow", data=body)


@pytest.fixture
def readme_clickhouse(tmp_path):
    """A ClickHouse with the README's database and tables, made by its own statements."""
    ch_dir = tmp_path / "clickhouse"
    ch_dir.mkdir()
    ch = ClickHouse(ch_dir)
    try:
        setup, queries = readme_setup_and_queries()
        for s in setup:
            ch.query(s)
        yield ch, queries
    finally:
        ch.stop()


def test_readme_tables_take_every_key_and_its_queries_add_up_to_the_run_totals(readme_clickhouse, live):
    """A client and a server with every option that adds keys to their records; every record
    goes into the README's tables, which must have a column for each key, and every README
    query runs on them. Each figure of the queries is a sum of intervals, and must come to
    the run totals of the final records: no interval lost, the last partial one included."""
    from test_per_flow import KEY, send_junk
    ch, queries = readme_clickhouse
    sessions = 3
    base = free_udp_ports(sessions)
    server = live(["--server", "--key", str(KEY), "--tag", "srv", "--per-port", "--allow", "127.0.0.0/8",
                   "--max-rate-per-source", "100000", "--base-port", str(base), "--num-sessions", str(sessions),
                   "-o", "json", "127.0.0.1"])
    # Junk, and a datagram that looks like a reflection, before the first record: the first
    # interval must be counted too. A bound socket keeps what arrives until its session reads.
    assert wait_for(lambda: all(holds_udp_port(server.pid, base + i) for i in range(sessions)), timeout=10)
    send_junk(base + 1, 5)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.sendto(b"\x00" * 8 + KEY.to_bytes(8, "big") + b"\x00" * 8 + b"\x01" * 8, ("127.0.0.1", base + 2))
    finally:
        s.close()
    client = live(["127.0.0.1", "--key", str(KEY), "--tag", "cli", "--base-port", str(base),
                   "--num-sessions", str(sessions), "--rate", "50", "--timestamps", "kernel", "--histogram",
                   "--per-flow", "--one-way", "-o", "json"])
    assert wait_for(lambda: sum('"event":"stat"' in line for line in client.out) >= 3, timeout=20), client.err[-5:]
    assert client.stop() == 0 and server.stop() == 0, client.err[-5:] + server.err[-5:]
    client_records = [json.loads(line) for line in client.out]
    server_records = [json.loads(line) for line in server.out]
    insert(ch, "echovane.client_stats", client_records)
    insert(ch, "echovane.server_stats", server_records)

    def finals(records, event):
        return [r for r in records if r["event"] == event]

    (final,) = finals(client_records, "final")
    minutes = answer(ch, queries["loss_per_minute"])
    assert {m["tag"] for m in minutes} == {"cli"}, minutes
    assert (sum(int(m["sent"]) for m in minutes), sum(int(m["lost"]) for m in minutes)) == (
        final["sent"], final["lost"]), (minutes, final)

    flows = {(int(f["session"]), int(f["local_port"])): (int(f["sent_1h"]), int(f["lost_1h"]))
             for f in answer(ch, queries["worst_flows"])}
    flow_finals = finals(client_records, "flow_final")
    assert len(flow_finals) == sessions
    assert flows == {(f["session"], f["local_port"]): (f["sent"], f["lost"]) for f in flow_finals}, flows

    ports = {int(p["port"]): int(p["sent"]) for p in answer(ch, queries["worst_ports"])}
    assert ports == {f["port"]: sum(g["sent"] for g in flow_finals if g["port"] == f["port"])
                     for f in flow_finals}, ports

    server_ports = {int(p["port"]): (int(p["received_1h"]), int(p["refused_1h"]))
                    for p in answer(ch, queries["worst_server_ports"])}
    port_finals = finals(server_records, "port_final")
    assert server_ports == {p["port"]: (p["packets_received"], p["packets_received"] - p["packets_sent"])
                            for p in port_finals}, (server_ports, port_finals)
    assert server_ports[base + 1][1] >= 10, server_ports

    (fleet,) = answer(ch, queries["percentiles"])
    assert fleet["tag"] == "cli" and int(fleet["total"]) > 0, fleet


def test_readme_queries_find_the_worst_flow_and_server_port(tmp_path, live):
    """A --per-flow client through the middlebox, one flow dropping everything, and a --per-port
    server with junk sent to one port, both publishing to the README's tables: the README's
    worst-flow and worst-port queries must put those first."""
    from test_per_flow import KEY, send_junk
    from truth_util import MIDDLEBOX, Middlebox
    if not os.path.exists(MIDDLEBOX):
        pytest.skip("middlebox not built")
    ch_dir = tmp_path / "clickhouse"
    ch_dir.mkdir()
    ch = ClickHouse(ch_dir)
    mb = None
    try:
        setup, by_name = readme_setup_and_queries()
        queries = [by_name[name] for name in ("worst_flows", "worst_ports", "worst_server_ports")]
        for s in setup:
            ch.query(s)
        sessions = 6
        server_base = free_udp_ports(sessions)
        server = live(["--server", "--key", str(KEY), "--tag", "srv", "--per-port", "--base-port", str(server_base),
                       "--num-sessions", str(sessions), "--config",
                       config_for(ch, tmp_path, "echovane.server_stats", "s"), "127.0.0.1"])
        mb_base = free_udp_ports(sessions)
        mb = Middlebox(mb_base, server_base, sessions, 1, tmp_path / "mb.json", only_flow=2, drop=1)
        client = live(["127.0.0.1", "--key", str(KEY), "--tag", "cli", "--no-probe", "--base-port", str(mb_base),
                       "--num-sessions", str(sessions), "--rate", "50", "--per-flow", "--config",
                       config_for(ch, tmp_path, "echovane.client_stats", "c")])
        assert wait_for(lambda: any(line.startswith("flow ") for line in mb.out), timeout=20), mb.out
        lossy, front = map(int, next(line for line in mb.out if line.startswith("flow ")).split()[2].split("->"))
        # Junk goes to a server port that the other flows keep busy (the lossy flow's gets nothing).
        junk_port = server_base + (front - mb_base + 1) % sessions
        send_junk(junk_port, 10)

        def count(sql):
            return int(ch.query(sql).strip() or 0)

        assert wait_for(lambda: count("SELECT count() FROM echovane.client_stats WHERE event = 'flow' "
                                      f"AND local_port = {lossy} AND lost > 100") > 0, timeout=30)
        assert wait_for(lambda: count("SELECT count() FROM echovane.server_stats WHERE event = 'port' "
                                      "AND invalid_key > 0") > 0, timeout=30)
        assert client.stop() == 0 and server.stop() == 0, client.err[-5:] + server.err[-5:]
        worst_flow, worst_port, worst_server_port = (
            [json.loads(line) for line in ch.query(q + " FORMAT JSONEachRow").splitlines()] for q in queries)
        assert int(worst_flow[0]["local_port"]) == lossy and float(worst_flow[0]["loss_pct"]) > 50, worst_flow
        assert float(worst_flow[1]["loss_pct"]) == 0, worst_flow
        assert int(worst_port[0]["port"]) == int(worst_flow[0]["port"]), (worst_port, worst_flow)
        assert int(worst_server_port[0]["port"]) == junk_port, worst_server_port
        assert int(worst_server_port[0]["refused_1h"]) == 20, worst_server_port
    finally:
        if mb:
            mb.stop()
        ch.stop()


def rfc3339(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond:06d}000+00:00"


def test_readme_queries_count_each_run_from_zero_and_the_hour_from_the_record_before_it(readme_clickhouse):
    """Hand-made series of one tag, each with a restart (uptime_ms back to 1 s): a run's first
    record counts from 0, a final record adds the tail of its run, and the last hour starts
    from the last record before it."""
    ch, queries = readme_clickhouse

    def rec(event, t, uptime_ms, **figures):
        return {"timestamp": rfc3339(t), "event": event, "tag": "a", "uptime_ms": uptime_ms, **figures}

    s, m = timedelta(seconds=1), timedelta(minutes=1)
    t0 = datetime(2026, 12, 19, 12, 0, 30, tzinfo=timezone.utc)
    insert(ch, "echovane.client_stats", [
        rec("stat", t0, 1000, sent=10, lost=0), rec("stat", t0 + 60 * s, 61000, sent=70, lost=5),
        rec("final", t0 + 65 * s, 66000, sent=75, lost=5),
        rec("stat", t0 + 70 * s, 1000, sent=10, lost=2), rec("stat", t0 + 130 * s, 61000, sent=70, lost=2),
        # A target of a targets file, removed (its final record) and added again while the
        # client's uptime goes on: its own series, counting from 0 again after the final.
        rec("stat", t0, 1000, sent=10, lost=1, target="b:9000"),
        rec("final", t0 + 65 * s, 66000, sent=30, lost=3, target="b:9000"),
        rec("stat", t0 + 70 * s, 71000, sent=5, lost=0, target="b:9000")])
    assert [(r["target"], r["minute"], int(r["sent"]), int(r["lost"]))
            for r in answer(ch, queries["loss_per_minute"])] == [
        ("", "2026-12-19T12:00", 10, 0), ("", "2026-12-19T12:01", 75, 7), ("", "2026-12-19T12:02", 60, 0),
        ("b:9000", "2026-12-19T12:00", 10, 1), ("b:9000", "2026-12-19T12:01", 25, 2)]

    now = datetime.now(timezone.utc)
    flow = {"session": 1, "local_port": 40000, "port": 9000}
    insert(ch, "echovane.client_stats", [
        rec("flow", now - 90 * m, 1000, sent=100, lost=0, rtt_avg_ns=5_000_000, degraded=0, **flow),
        rec("flow", now - 50 * m, 2_401_000, sent=400, lost=30, rtt_avg_ns=2_000_000, degraded=0, **flow),
        rec("flow_final", now - 10 * m, 4_801_000, sent=450, lost=30, rtt_avg_ns=9_000_000, degraded=0, **flow),
        rec("flow", now - 5 * m, 1000, sent=20, lost=20, rtt_avg_ns=0, degraded=1, **flow)])
    (worst,) = answer(ch, queries["worst_flows"])
    assert {k: float(worst[k]) for k in ("sent_1h", "lost_1h", "rtt_avg_us", "flagged")} == {
        "sent_1h": 370, "lost_1h": 50, "rtt_avg_us": 2000, "flagged": 1}, worst
    (port,) = answer(ch, queries["worst_ports"])
    assert (int(port["port"]), int(port["sent"]), int(port["lost"])) == (9000, 370, 50), port

    insert(ch, "echovane.server_stats", [
        rec("port", now - 90 * m, 5000, port=9000, packets_received=100, packets_sent=100),
        rec("port", now - 30 * m, 3_605_000, port=9000, packets_received=200, packets_sent=190),
        rec("port_final", now - 25 * m, 3_905_000, port=9000, packets_received=210, packets_sent=195),
        rec("port", now - 20 * m, 1000, port=9000, packets_received=50, packets_sent=50)])
    (server_port,) = answer(ch, queries["worst_server_ports"])
    assert (int(server_port["received_1h"]), int(server_port["refused_1h"])) == (160, 15), server_port
