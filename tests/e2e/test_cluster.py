"""A fleet's store: the README's two-shard ClickHouse cluster, a Distributed table over a
MergeTree table on each shard, and the operator's queries over it, made and run with the
README's own statements."""
import json
import os
import re
import shutil
import tempfile
from datetime import datetime, timedelta, timezone

import pytest

import clickhouse_util
from clickhouse_util import PASSWORD, Cluster
from conftest import free_udp_ports, holds_udp_port, wait_for
from docs_util import REPO
from fake_collector import write_config
from test_clickhouse import readme_clickhouse_sql

pytestmark = pytest.mark.skipif(clickhouse_util.clickhouse_binary() is None,
                                reason="clickhouse-server is not installed (scripts/install-deps installs it)")


def fleet_section():
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        text = f.read().split("## Publishing to ClickHouse", 1)[1].split("\n## ", 1)[0]
    return text.split("\n### A fleet's store", 1)[1]


def readme_remote_servers(tcp_ports):
    """The README's cluster definition, its example hosts and ports replaced by the shards'."""
    (xml,) = re.findall(r"```xml\n(.*?)```", fleet_section(), re.S)
    hosts = re.findall(r"<host>(.*?)</host>", xml)
    assert len(hosts) == len(tcp_ports) == 2, hosts
    for host, port in zip(hosts, tcp_ports):
        xml = xml.replace(f"<host>{host}</host><port>9000</port>", f"<host>127.0.0.1</host><port>{port}</port>")
    assert "9000" not in xml, xml
    return xml.replace("the echovane user's ClickHouse password", PASSWORD)


# What each of the fleet's queries answers, told by a name it gives a column.
FLEET_QUERIES = {"FROM echovane.pair_loss_1h\nORDER BY loss_pct": "worst_by_loss", "AS p99_ns": "worst_by_p99",
                 "AS loss_pct_to": "loss_matrix"}


def fleet_setup_and_queries():
    statements = [s.strip() for b in re.findall(r"```sql\n(.*?)```", fleet_section(), re.S)
                  for s in b.split(";") if s.strip()]
    queries = {}
    for s in statements:
        if s.startswith("SELECT"):
            (name,) = [name for marker, name in FLEET_QUERIES.items() if marker in s]
            assert name not in queries, s
            queries[name] = s
    assert sorted(queries) == sorted(FLEET_QUERIES.values()), queries
    return [s for s in statements if not s.startswith("SELECT")], queries


@pytest.fixture
def workdir():
    """A temporary folder removed at the end, also after a failure."""
    d = tempfile.mkdtemp(prefix="echovane-cluster-")
    try:
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def cluster(workdir):
    """Two shards made as the README says: the one-server tables on each, then the fleet's."""
    d = os.path.join(workdir, "clickhouse")
    os.mkdir(d)
    c = Cluster(d, 2, readme_remote_servers)
    try:
        single = [s for s in readme_clickhouse_sql() if not s.startswith("SELECT")]
        setup, queries = fleet_setup_and_queries()
        for s in single + setup:
            c.query(s)
        yield c, queries
    finally:
        c.stop()


def answer(ch, sql):
    return [json.loads(line) for line in ch.query(sql + " FORMAT JSONEachRow").splitlines()]


def count(ch, sql):
    return int(ch.query(sql).strip() or 0)


def shard_of(ch, tag):
    """The shard (1 or 2) the Distributed table puts a tag's rows on."""
    return count(ch, f"SELECT cityHash64('{tag}') % 2") + 1


def tags_on_both_shards(ch, n):
    """n host tags whose rows the cluster spreads over both shards."""
    tags = [f"host{i}" for i in range(1, n + 1)]
    assert {shard_of(ch, t) for t in tags} == {1, 2}, "choose other tags: every one hashes to one shard"
    return tags


def rfc3339(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond:06d}000+00:00"


def insert(ch, table, records):
    """Stores records as echovane posts them, refusing any key the table has no column for."""
    ch.query(f"INSERT INTO {table} FORMAT JSONEachRow", data="\n".join(json.dumps(r) for r in records).encode())


def representative(i):
    return round(2 * 1.02 ** i / 2.02)


def test_pair_queries_take_each_series_and_merge_histograms_across_shards(cluster):
    """Hand-made series through one shard's Distributed table: a pair's loss of the last hour
    starts from the record before the hour and a target added again after its final record
    starts from 0; a pair whose histograms lie on both shards has the percentile of their sum."""
    c, queries = cluster
    a, b = c.shards
    tags = tags_on_both_shards(a, 4)
    far = next(t for t in tags if shard_of(a, t) == 2)
    near = next(t for t in tags if shard_of(a, t) == 1)
    now = datetime.now(timezone.utc)
    m = timedelta(minutes=1)

    def rec(tag, target, event, age, uptime_ms, **figures):
        return {"timestamp": rfc3339(now - age), "event": event, "tag": tag, "uptime_ms": uptime_ms,
                "source": "192.0.2.1", "target": target, **figures}

    insert(a, "echovane.client_stats", [
        # Before the hour, then into it: 90 sent and 9 lost in the hour.
        rec(far, "t1:9000", "stat", 90 * m, 1000, sent=10, lost=1),
        rec(far, "t1:9000", "stat", 30 * m, 3_601_000, sent=60, lost=5),
        rec(far, "t1:9000", "final", 20 * m, 4_201_000, sent=100, lost=10),
        # Removed (its final above) and added again: counts from 0 while the uptime goes on.
        rec(far, "t1:9000", "stat", 10 * m, 4_801_000, sent=40, lost=0),
        rec(far, "t2:9000", "stat", 10 * m, 4_801_000, sent=50, lost=0),
        rec(near, "t1:9000", "stat", 10 * m, 5000, sent=20, lost=10),
    ])
    # The Distributed table hands the other shard's rows on in the background.
    assert wait_for(lambda: count(b, "SELECT count() FROM echovane.client_stats_local") == 5, timeout=20)
    assert count(a, "SELECT count() FROM echovane.client_stats_local") == 1

    by_loss = [(r["tag"], r["target"], int(r["sent_1h"]), int(r["lost_1h"])) for r in answer(a, queries["worst_by_loss"])]
    assert by_loss == [(near, "t1:9000", 20, 10), (far, "t1:9000", 130, 9), (far, "t2:9000", 50, 0)], by_loss
    matrix = {r["tag"]: r["loss_pct_to"] for r in answer(b, queries["loss_matrix"])}
    assert matrix == {far: [["t1:9000", 6.92], ["t2:9000", 0]], near: [["t1:9000", 50]]}, matrix

    # One pair's histograms on both shards (a tag that moved), summed before the percentile.
    hist = {"a": ([700, 710], [60, 30]), "b": ([710, 900], [5, 5])}
    for ch, (index, counts) in zip(c.shards, hist.values()):
        insert(ch, "echovane.client_stats_local",
               [rec("moved", "t3:9000", "stat", 5 * m, 1000, rtt_hist_index=index, rtt_hist_count=counts)])
    worst = answer(b, queries["worst_by_p99"])
    assert [(r["tag"], r["target"], int(r["total"]), int(r["p99_ns"])) for r in worst] == [
        ("moved", "t3:9000", 100, representative(900))], worst


def test_mesh_of_four_hosts_posting_to_the_cluster(cluster, workdir, live):
    """Four hosts on 127.0.0.1 to 127.0.0.4, each a server and a client of the other three
    with one targets file, posting to the cluster; the path from one host to another goes
    through the middlebox, which drops and delays it. The worst-pairs queries over the
    Distributed table name that pair, every pair is in the loss matrix, and the rows are on
    both shards."""
    from truth_util import Middlebox
    c, queries = cluster
    a, b = c.shards
    hosts = [f"127.0.0.{i}" for i in range(1, 5)]
    tags = tags_on_both_shards(a, 4)
    sessions = 2
    port = free_udp_ports(sessions)
    key = "4242"

    def config(host, ch, table):
        d = os.path.join(workdir, f"{host}-{table}")
        os.mkdir(d)
        url = ch.url(f"INSERT INTO echovane.{table} FORMAT JSONEachRow") + "&input_format_skip_unknown_fields=1"
        return write_config(d, url, auth_secret=PASSWORD, timeout_secs=5)

    mesh = os.path.join(workdir, "hosts.txt")
    with open(mesh, "w") as f:
        f.write("# the mesh: every host's server\n" + "".join(f"{h}:{port} {t}\n" for h, t in zip(hosts, tags)))
    # The lossy path, from the third host to the first: the middlebox stands in front of the
    # first host's server, and the third host's file names it in that host's place. A probe's
    # answer would name the server's own ports, past the middlebox, so this host does not probe.
    mb_port = free_udp_ports(sessions)
    mb = Middlebox(mb_port, port, sessions, 1, os.path.join(workdir, "mb.json"), drop=0.3, delay_all_us=100000)
    lossy = os.path.join(workdir, "hosts-lossy.txt")
    with open(lossy, "w") as f:
        f.write(f"127.0.0.1:{mb_port} {tags[0]}\n" + "".join(f"{h}:{port} {t}\n" for h, t in zip(hosts[1:], tags[1:])))
    lossy_pair = (tags[2], hosts[2], f"127.0.0.1:{mb_port}")

    procs = []
    try:
        for i, (host, tag) in enumerate(zip(hosts, tags)):
            ch = c.shards[i // 2]
            procs.append(live(["--server", "--key", key, "--tag", tag, "--base-port", str(port),
                               "--num-sessions", str(sessions), "--config", config(host, ch, "server_stats"), host]))
        assert wait_for(lambda: all(holds_udp_port(p.pid, port + s) for p in procs for s in range(sessions)),
                        timeout=10), [p.err[-3:] for p in procs]
        for i, (host, tag) in enumerate(zip(hosts, tags)):
            ch = c.shards[i // 2]
            extra = ["--no-probe", "--targets", lossy] if i == 2 else ["--targets", mesh]
            procs.append(live(["--key", key, "--tag", tag, "--source", host, *extra,
                               "--num-sessions", str(sessions), "--rate", "50", "--histogram", "--drain", "-o", "json",
                               "--config", config(host, ch, "client_stats")]))

        def pairs_seen():
            return count(a, "SELECT uniqExact(tag, target) FROM echovane.client_stats WHERE event = 'stat' "
                            "AND sent >= 300")

        def ended():
            return [p.args for p in procs if p.popen.poll() is not None]

        assert wait_for(lambda: pairs_seen() == 12 or ended(), timeout=60) and not ended(), (
            pairs_seen(), ended(), [p.err[-3:] for p in procs])
        # --drain: a stop waits for the replies still due, so every Tracer is counted.
        for p in procs[4:]:
            assert p.stop() == 0, p.err[-5:]
        for p in procs[:4]:
            assert p.stop() == 0, p.err[-5:]
        mb.stop()
        assert wait_for(lambda: count(a, "SELECT count() FROM echovane.client_stats WHERE event = 'final'") == 12
                        and count(a, "SELECT count() FROM echovane.server_stats WHERE event = 'final'") == 4,
                        timeout=30)
    finally:
        for p in procs:
            p.kill()
        mb.kill()

    by_loss = answer(b, queries["worst_by_loss"])
    assert len(by_loss) == 10 and (by_loss[0]["tag"], by_loss[0]["source"], by_loss[0]["target"]) == lossy_pair, by_loss
    assert float(by_loss[0]["loss_pct"]) > 15 and float(by_loss[1]["loss_pct"]) < 5, by_loss
    by_p99 = answer(a, queries["worst_by_p99"])
    assert (by_p99[0]["tag"], by_p99[0]["source"], by_p99[0]["target"]) == lossy_pair, by_p99
    assert int(by_p99[0]["p99_ns"]) >= 100_000_000 > int(by_p99[1]["p99_ns"]), by_p99
    matrix = {r["tag"]: dict(r["loss_pct_to"]) for r in answer(a, queries["loss_matrix"])}
    assert sorted(matrix) == sorted(tags) and all(len(row) == 3 for row in matrix.values()), matrix
    assert matrix[tags[2]][lossy_pair[2]] == float(by_loss[0]["loss_pct"]), matrix

    # Each host's rows on the shard of its tag, and both shards hold some.
    for table in ("client_stats_local", "server_stats_local"):
        for i, ch in enumerate(c.shards, 1):
            stored = {r["tag"] for r in answer(ch, f"SELECT DISTINCT tag FROM echovane.{table}")}
            assert stored == {t for t in tags if shard_of(a, t) == i} and stored, (table, i, stored)
