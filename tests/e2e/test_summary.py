"""--summary: after the final record, the closing block on standard error, last, with the final
record's own figures and no terminal escapes when standard error is not a terminal."""
import json
import re

import pytest

from conftest import free_udp_ports, holds_udp_port, wait_for

KEY = 5151


@pytest.mark.parametrize("output", ["json", "pretty"])
def test_the_summary_closes_standard_error_with_the_final_records_figures(live, output):
    base = free_udp_ports(2)
    srv = live(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "2", "127.0.0.1"])
    assert wait_for(lambda: all(holds_udp_port(srv.pid, p) for p in (base, base + 1)), timeout=8), "".join(srv.err)
    # NO_COLOR unset: only standard error not being a terminal keeps the escapes out.
    client = live(["--key", str(KEY), "--base-port", str(base), "--num-sessions", "2", "--rate", "50",
                   "--duration", "2", "--summary", "--per-flow", "--tag", "lab", "--output", output, "127.0.0.1"],
                  env={"NO_COLOR": ""})
    assert client.wait_exit(timeout=30) == 0, "".join(client.err)
    assert srv.stop() == 0
    err = "".join(client.err)
    # The log lines colour themselves unless NO_COLOR says otherwise; the summary only on a terminal.
    block_text = err[err.index("--- echovane 127.0.0.1 [lab] ---\n"):]
    assert "\x1b" not in block_text, block_text
    block = block_text.splitlines()
    if output == "json":
        final = json.loads(client.out[-3])  # the flow records follow the client's own
        assert final["event"] == "final", client.out[-3:]
    else:
        line = next(l for l in client.out if " final [lab]: " in l)
        final = {k: int(v) for k, v in re.findall(r" (sent|received|lost|duplicated|reordered)=(\d+)", line)}
    assert final["sent"] > 0 and final["lost"] == 0, final
    assert [l.split(" ")[0] for l in block] == ["---", "duration", "tracers", "round", "worst", "worst"], block
    assert block[2] == (f"tracers {final['sent']} sent, {final['received']} received, 0 lost (0.00% loss), "
                        f"{final['duplicated']} duplicated, {final['reordered']} reordered"), block
    assert block[4] == "worst loss none", block
    assert re.fullmatch(r"worst avg flow \d \d+->\d+ \S+, flow \d \d+->\d+ \S+", block[5]), block
