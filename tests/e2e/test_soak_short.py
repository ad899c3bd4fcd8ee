"""Short hostile-traffic soak of the server (the long one is tests/soak/soak.py): 200 000
datagrams of every hostile class from 96 source ports to all 32 ports. The server must stay up,
answer only valid Tracers (once each, and never a reply), account for every datagram in its
final record (kernel drops included) and keep its resident set flat."""
import os
import sys

import pytest

from conftest import BIN, free_udp_ports

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "soak"))
import soak  # noqa: E402

SENDER = soak.tool_path(BIN, "hostile_sender")
pytestmark = pytest.mark.skipif(not os.path.exists(SENDER), reason=f"{SENDER} not built (bench off)")


@pytest.mark.parametrize("rate,exact", [
    (0, False),       # flat out: the kernel may drop, and the drops must explain every shortfall
    (100_000, True),  # well below the drop point: every class matches to the datagram
], ids=["unpaced", "paced"])
def test_server_survives_hostile_mix(rate, exact):
    report, failures = soak.server_soak(BIN, 200_000, rate=rate, threads=4, sockets=24,
                                        base=free_udp_ports(soak.SERVER_PORTS))
    context = {k: report[k] for k in ("traffic", "server_final", "server_kernel_drops", "rss_kib")}
    assert not failures, f"{failures}\n{context}"
    if exact:
        assert report["server_kernel_drops"] == 0, context
    final = report["server_final"]
    # Every class really went out, so every counter was exercised.
    assert final["packets_sent"] and final["invalid_key"] and final["decode_error"], context
    assert final.get("reply_ignored"), context


@pytest.mark.skipif(not os.path.exists(soak.tool_path(BIN, "middlebox")), reason="middlebox not built")
def test_client_keeps_sending_and_counting_under_a_flood():
    import client_soak

    # This runs beside the rest of the suite, so the rate check only catches a stalled sender;
    # holding the rate to 2 % under the flood is the long soak's job (tests/soak/soak.py client).
    report, failures = client_soak.client_soak(BIN, seconds=3, sessions=16, rate=500, garbage=4,
                                               rate_tolerance=0.5)
    context = {k: report[k] for k in ("client_final", "expected", "middlebox_counts",
                                      "path_kernel_drops", "sent_per_interval", "rss_kib")}
    assert not failures, f"{failures}\n{context}"
    counts = report["middlebox_counts"]
    assert all(counts.get(k) for k in ("garbage", "replay", "forge_high", "forge_low", "forge_zero")), context


def test_many_sources_against_a_limited_server():
    # 10 000 source addresses over 127/8, four datagrams of the hostile mix each, against a
    # server with an allow-list and a per-source rate limit that none of them reaches: every
    # counter exact, none of them limited, the resident set flat. The 256 KiB bound of the long
    # soak is for a release build on its own; a sanitizer build's allocator moves the resident
    # set by that much by itself, so this short run allows what the other short soaks allow,
    # which a per-datagram allocation over 40 000 datagrams still exceeds.
    report, failures = soak.sources_soak(BIN, 10_000, rss_limit_kib=1024)
    context = {k: report[k] for k in ("traffic", "server_final", "server_kernel_drops", "rss_kib")}
    assert not failures, f"{failures}\n{context}"
    final = report["server_final"]
    assert final["not_allowed"] == 0 and final["rate_limited"] == 0, context
