"""A server and a client publishing to a real ClickHouse over its HTTP interface."""
import json
import os
import re
from fractions import Fraction

import pytest

import clickhouse_util
from clickhouse_util import CLIENT_DISTRIBUTION_TABLE, CLIENT_TABLE, PASSWORD, SERVER_TABLE, ClickHouse
from conftest import free_udp_ports, wait_for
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
    """A printed record as ClickHouse returns it: UInt64 columns come back as quoted text."""
    row = {}
    for name in columns:
        value = record.get(name, "")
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
    """The README's query that merges the histograms of many records."""
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        blocks = re.findall(r"```sql\n(.*?)```", f.read(), re.S)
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
    """The statements of the README's ClickHouse section, in order."""
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        section = f.read().split("## Publishing to ClickHouse", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```sql\n(.*?)```", section, re.S)
    return [s.strip() for b in blocks for s in b.split(";") if s.strip()]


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
        statements = readme_clickhouse_sql()
        setup = [s for s in statements if not s.startswith("SELECT")]
        queries = [s for s in statements if s.startswith("SELECT") and "INTERVAL 1 HOUR" in s
                   and ("event = 'flow'" in s or "event = 'port'" in s)]
        assert len(queries) == 3, statements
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
        # Records are running totals, and the queries take the last minus the first of the hour:
        # the junk must come after the port's first record.
        assert wait_for(lambda: len(server.out) >= 2, timeout=20), server.err[-5:]
        send_junk(junk_port, 10)

        def count(sql):
            return int(ch.query(sql).strip() or 0)

        assert wait_for(lambda: count("SELECT count() FROM echovane.client_stats WHERE event = 'flow' "
                                      f"AND local_port = {lossy} AND lost > 32") > 0, timeout=30)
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
