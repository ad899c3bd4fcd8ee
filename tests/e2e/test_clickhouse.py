"""A server and a client publishing to a real ClickHouse over its HTTP interface."""
import json

import pytest

import clickhouse_util
from clickhouse_util import CLIENT_TABLE, PASSWORD, SERVER_TABLE, ClickHouse
from conftest import free_udp_ports, wait_for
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
