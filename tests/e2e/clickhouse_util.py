"""A throw-away ClickHouse server for the end-to-end tests: its own directory, a free
127.0.0.1 port, one user `echovane` with a password, stopped by its PID."""
import base64
import os
import shutil
import signal
import subprocess
import urllib.error
import urllib.parse
import urllib.request

from harness import free_tcp_port, terminate, wait_for

USER = "echovane"
PASSWORD = "ch-s3cret"

SERVER_TABLE = """CREATE TABLE echovane_server (
    timestamp String, event String, tag String, uptime_ms UInt64,
    packets_received UInt64, packets_sent UInt64, invalid_key UInt64, reply_ignored UInt64,
    decode_error UInt64, recv_error UInt64, send_error UInt64
) ENGINE = Log"""

CLIENT_TABLE = """CREATE TABLE echovane_client (
    timestamp String, event String, tag String, uptime_ms UInt64,
    sent UInt64, received UInt64, lost UInt64, duplicated UInt64, reordered UInt64,
    too_low UInt64, too_high UInt64, rtt_min_ns UInt64, rtt_avg_ns UInt64, rtt_max_ns UInt64,
    send_error UInt64, recv_error UInt64,
    icmp_port_unreachable UInt64, icmp_host_unreachable UInt64, icmp_network_unreachable UInt64
) ENGINE = Log"""

# The client table with the README's columns for --percentiles and --histogram.
CLIENT_DISTRIBUTION_TABLE = CLIENT_TABLE.replace("echovane_client (", "echovane_client_dist (").replace(
    "icmp_network_unreachable UInt64\n", """icmp_network_unreachable UInt64,
    rtt_p50_ns UInt64, rtt_p90_ns UInt64, rtt_p99_ns UInt64, rtt_p999_ns UInt64,
    ipdv_p50_ns UInt64, ipdv_p99_ns UInt64, jitter_ns UInt64,
    rtt_hist_gamma_ppm UInt32, rtt_hist_index Array(UInt16), rtt_hist_count Array(UInt64)
""")

CONFIG_XML = """<?xml version="1.0"?>
<yandex>
    <logger>
        <level>warning</level>
        <log>{dir}/server.log</log>
        <errorlog>{dir}/error.log</errorlog>
        <console>0</console>
    </logger>
    <listen_host>127.0.0.1</listen_host>
    <http_port>{http_port}</http_port>
    <tcp_port>{tcp_port}</tcp_port>
    <path>{dir}/data/</path>
    <tmp_path>{dir}/tmp/</tmp_path>
    <user_files_path>{dir}/user_files/</user_files_path>
    <format_schema_path>{dir}/format_schemas/</format_schema_path>
    <users_config>{dir}/users.xml</users_config>
    <default_profile>default</default_profile>
    <default_database>default</default_database>
    <mark_cache_size>268435456</mark_cache_size>
{extra}
</yandex>
"""

USERS_XML = """<?xml version="1.0"?>
<yandex>
    <profiles><default>{profile}</default></profiles>
    <users>
        <{user}>
            <password>{password}</password>
            <networks><ip>127.0.0.1</ip></networks>
            <profile>default</profile>
            <quota>default</quota>
        </{user}>
    </users>
    <quotas><default></default></quotas>
</yandex>
"""


class QueryError(Exception):
    pass


def clickhouse_binary():
    return shutil.which("clickhouse-server") or shutil.which("clickhouse-server", path="/usr/sbin:/usr/bin")


class ClickHouse:
    """One server. `extra` is more of its configuration (XML inside the root element), and the
    ports may be chosen beforehand, so that servers of a cluster can name each other."""

    def __init__(self, directory, http_port=None, tcp_port=None, extra="", profile=""):
        self.dir = str(directory)
        self.http_port = http_port or free_tcp_port()
        self.tcp_port = tcp_port or free_tcp_port()
        with open(os.path.join(self.dir, "config.xml"), "w") as f:
            f.write(CONFIG_XML.format(dir=self.dir, http_port=self.http_port, tcp_port=self.tcp_port, extra=extra))
        with open(os.path.join(self.dir, "users.xml"), "w") as f:
            f.write(USERS_XML.format(user=USER, password=PASSWORD, profile=profile))
        self.popen = subprocess.Popen(
            [clickhouse_binary(), f"--config-file={self.dir}/config.xml"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, cwd=self.dir)
        if not wait_for(self._ready, timeout=20.0, interval=0.1):
            self.stop()
            raise RuntimeError(f"ClickHouse did not answer on port {self.http_port}: {self._log()}")

    def _log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read()[-2000:]
        except OSError:
            return "(no error log)"

    def _ready(self):
        if self.popen.poll() is not None:
            raise RuntimeError(f"ClickHouse exited with {self.popen.returncode}: {self._log()}")
        try:
            return self.query("SELECT 1").strip() == "1"
        except (OSError, urllib.error.URLError, QueryError):
            return False

    def url(self, query):
        return f"http://127.0.0.1:{self.http_port}/?" + urllib.parse.urlencode({"query": query})

    def query(self, sql, data=b""):
        """Runs one statement; `data` is the body of an INSERT. A refused statement raises
        QueryError with ClickHouse's own message."""
        # One reading thread: a Log table then returns its rows in insertion order.
        req = urllib.request.Request(self.url(sql) + "&max_threads=1", data=data, method="POST")
        token = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        req.add_header("Authorization", f"Basic {token}")
        try:
            with urllib.request.urlopen(req, timeout=10) as resp:
                return resp.read().decode()
        except urllib.error.HTTPError as e:
            raise QueryError(f"{sql[:200]}\n-> {e.code} {e.read().decode(errors='replace')[:2000]}") from None

    def stop(self):
        terminate(self.popen)


class Cluster:
    """Servers that know each other as one cluster: each in a folder of its own under
    `directory` with its own ports. `remote_servers(tcp_ports)` gives the cluster definition
    (a <remote_servers> element) for the servers' TCP ports, in shard order; every server gets
    the same one. Stopping stops every server that started."""

    def __init__(self, directory, count, remote_servers):
        ports = [(free_tcp_port(), free_tcp_port()) for _ in range(count)]
        extra = remote_servers([tcp for _, tcp in ports])
        self.shards = []
        try:
            for i, (http, tcp) in enumerate(ports, 1):
                d = os.path.join(str(directory), f"shard{i}")
                os.mkdir(d)
                # The servers hold connections to each other for the Distributed table; one
                # that stops sees such a connection end only at its next poll (10 s by default).
                self.shards.append(ClickHouse(d, http_port=http, tcp_port=tcp, extra=extra,
                                              profile="<poll_interval>1</poll_interval>"))
        except BaseException:
            self.stop()
            raise

    def query(self, sql, data=b""):
        """Runs one statement on every server (DDL without a coordinator is made on each)."""
        return [ch.query(sql, data) for ch in self.shards]

    def stop(self):
        # Every server is told first: each takes seconds to close its connections, and they
        # need not take turns.
        for ch in self.shards:
            if ch.popen.poll() is None:
                os.kill(ch.popen.pid, signal.SIGTERM)
        for ch in self.shards:
            try:
                ch.popen.wait(timeout=15)
            except subprocess.TimeoutExpired:
                ch.popen.kill()
                ch.popen.wait(timeout=5)
