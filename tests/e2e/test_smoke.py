"""Server, client and collector together for a few seconds: the short run that the
ThreadSanitizer build also goes through, so every thread of the program takes part."""
import json

import schema
from conftest import free_udp_ports
from fake_collector import FakeCollector, write_config
from server_util import LiveServer


def records(lines):
    return [json.loads(line) for line in lines if line.startswith("{")]


def test_server_client_and_collector_together(tmp_path):
    base = free_udp_ports(4)
    with FakeCollector() as collector:
        config = write_config(tmp_path, collector.url)
        server = LiveServer(["--server", "--key", "7", "--base-port", str(base), "--num-sessions", "4",
                             "--output", "json", "127.0.0.1"])
        client = None
        try:
            client = LiveServer(["--key", "7", "--base-port", str(base), "--num-sessions", "8",
                                 "--rate", "200", "--tag", "smoke", "--config", config,
                                 "--output", "json", "127.0.0.1"])
            assert client.wait_lines(3, timeout=20), "".join(client.err)[-2000:]
            assert client.stop(timeout=30) == 0, "".join(client.err)[-2000:]
        finally:
            if client is not None and client.returncode is None:
                client.kill()
            assert server.stop(timeout=30) == 0, "".join(server.err)[-2000:]

        out = records(client.out)
        final = out[-1]
        assert final["event"] == "final", out
        assert final["sent"] > 0 and final["received"] > 0, final
        # Loopback loses nothing; replies still in flight at the stop are neither received nor lost.
        assert final["lost"] == 0 and final["too_high"] == 0 and final["too_low"] == 0, final
        # At most one window per session (--timeout 1 × --rate 200) can be in flight.
        schema.assert_client_accounted(final, in_flight_at_most=8 * 200)

        # Every record printed reached the collector, in order, the final one included (its
        # collector copy is built again, with its own timestamp and uptime).
        posted = [json.loads(r.body) for r in collector.wait_requests(len(out), timeout=10)]
        assert len(posted) == len(out), posted
        assert posted[:-1] == out[:-1]
        clock = ("timestamp", "uptime_ms")
        assert {k: v for k, v in posted[-1].items() if k not in clock} == \
            {k: v for k, v in final.items() if k not in clock}

        server_final = records(server.out)[-1]
        assert server_final["event"] == "final"
        assert server_final["packets_sent"] >= final["received"], (server_final, final)
        assert schema.server_unaccounted(server_final) == 0, server_final
