"""echovane-plot turns a recorded client run into a picture, skipping everything that is not
a client interval record or the client's log: loss per interval from the running totals,
moved back to when the lost Tracers were sent, RTT on a log axis with percentiles when
recorded, ICMP reports, duplicates and reordering, and a title with the tag and the span."""
import json
import os
import re
import struct
import subprocess
import sys
import zlib
import importlib.util
from importlib.machinery import SourceFileLoader

import pytest

from conftest import free_udp_ports, holds_udp_port, wait_for
from docs_util import DATA, REPO, man_section, render_man

PLOT = os.path.join(REPO, "scripts", "echovane-plot")
RECORDED = os.path.join(DATA, "client-loopback.json")
# A real run with two outages, recorded by scripts/make-plot-example, and its log.
OUTAGE = os.path.join(DATA, "client-outage.json")
OUTAGE_LOG = os.path.join(DATA, "client-outage.log")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def plot(args, input=None):
    return subprocess.run([sys.executable, PLOT, *args], capture_output=True, timeout=60,
                          input=input)


def png_size(path):
    """Width and height of a PNG after checking its signature and the header's CRC."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == PNG_SIGNATURE, f"{path} is not a PNG: {data[:8]!r}"
    length, kind = struct.unpack(">I4s", data[8:16])
    assert kind == b"IHDR" and length == 13, f"{path}: first chunk is {kind!r}"
    (crc,) = struct.unpack(">I", data[29:33])
    assert crc == zlib.crc32(data[12:29]), f"{path}: IHDR checksum wrong"
    assert data.endswith(b"IEND\xaeB`\x82"), f"{path}: no IEND chunk"
    return struct.unpack(">II", data[16:24])


def test_recorded_run_becomes_a_png(tmp_path):
    out = tmp_path / "run.png"
    result = plot([RECORDED, "-o", str(out)])
    assert result.returncode == 0, result.stderr.decode()
    assert png_size(out) == (1000, 800)
    assert b"20 intervals" in result.stderr, result.stderr


def test_standard_input_with_logs_server_records_and_final_line(tmp_path):
    with open(RECORDED, "rb") as f:
        recorded = f.read()
    server = json.dumps({"decode_error": 0, "event": "stat", "invalid_key": 0,
                         "packets_received": 9, "packets_sent": 9, "recv_error": 0,
                         "send_error": 0, "timestamp": "2026-12-19T04:00:00.0+00:00",
                         "uptime_ms": 1000}).encode()
    noise = (b"2026-12-20T03:45:43.144164Z  INFO echovane: dispatch mode: x86_64/avx2\n"
             b'{"timestamp":"x","level":"INFO","fields":{"message":"m"},"target":"echovane"}\n'
             b"{not json\n[1, 2]\n" + server + b"\n\n")
    out = tmp_path / "stdin.svg"
    result = plot(["-o", str(out)], input=noise + recorded)
    assert result.returncode == 0, result.stderr.decode()
    assert b"20 intervals" in result.stderr, result.stderr
    assert out.read_text().lstrip().startswith("<?xml"), "output ending in .svg is not SVG"


def test_svg_flag_writes_both_pictures(tmp_path):
    out = tmp_path / "both.png"
    result = plot(["--svg", RECORDED, "-o", str(out)])
    assert result.returncode == 0, result.stderr.decode()
    png_size(out)
    assert "<svg" in (tmp_path / "both.svg").read_text()


@pytest.mark.parametrize("content, message", [
    (b"", b"no client"),
    (b"12:00:01.000 rtt_avg=0 rtt_max=0 rtt_min=0 sent=0 received=0\n", b"no client"),
    (b'{"event":"stat","tag":"a","sent":1,"lost":0,"rtt_min_ns":0,"rtt_avg_ns":0,'
     b'"rtt_max_ns":0,"uptime_ms":1,"timestamp":"t"}\n'
     b'{"event":"stat","tag":"b","sent":1,"lost":0,"rtt_min_ns":0,"rtt_avg_ns":0,'
     b'"rtt_max_ns":0,"uptime_ms":1,"timestamp":"t"}\n', b"--tag"),
])
def test_unusable_input_fails_with_a_reason(tmp_path, content, message):
    out = tmp_path / "none.png"
    result = plot(["-o", str(out)], input=content)
    assert result.returncode == 1, result
    assert message in result.stderr, result.stderr
    assert not out.exists()


@pytest.fixture(scope="module")
def module():
    loader = SourceFileLoader("echovane_plot", PLOT)
    mod = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(mod)
    return mod


def test_loss_is_per_interval_from_running_totals(module):
    def rec(sent, lost, rtt_max_ns=2_000_000):
        return {"sent": sent, "lost": lost, "rtt_min_ns": 1_000_000, "rtt_avg_ns": 1_500_000,
                "rtt_max_ns": rtt_max_ns, "uptime_ms": sent}

    # Totals 100/0, 300/10, 300/10 (nothing sent), 400/15 (no RTT sample), then a counter
    # that went down (taken as no increase).
    records = [rec(100, 0), rec(300, 10), rec(300, 10), rec(400, 15, rtt_max_ns=0), rec(350, 15)]
    _, rtt_min, rtt_avg, rtt_max, loss = module.series(records)
    assert loss[0] == 0.0 and loss[1] == 5.0 and loss[3] == 5.0, loss
    assert loss[2] != loss[2] and loss[4] != loss[4], f"no sends must give a gap: {loss}"
    assert rtt_avg[:3] == [1.5, 1.5, 1.5] and rtt_max[0] == 2.0, rtt_avg
    assert rtt_min[3] != rtt_min[3], "an interval without samples must give a gap"


def svg_of(tmp_path, args, input=None):
    out = tmp_path / "p.svg"
    result = plot([*args, "-o", str(out)], input=input)
    assert result.returncode == 0, result.stderr.decode()
    return out.read_text(), result.stderr.decode()


def svg_texts(svg):
    """The texts an SVG shows: a plain search of the file also finds its random element ids,
    such as a clip path "p99f4790d09"."""
    return [re.sub(r"<[^>]*>", "", t) for t in re.findall(r"<text\b[^>]*>(.*?)</text>", svg, re.S)]


def text_lines(path):
    """The lines of a recorded log as the text format writes them (from its JSON form)."""
    out = []
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            fields = " ".join(f"{k}={v}" for k, v in r["fields"].items() if k != "message")
            out.append(f"{r['timestamp']}  {r['level']} {r['target']}: {r['fields']['message']}"
                       + (f" {fields}" if fields else ""))
    return "\n".join(out) + "\n"


@pytest.mark.parametrize("how, shift", [
    ("log file", "1.28"),           # --log with the JSON log of the run
    ("mixed in, json", "1.28"),     # records and log in one stream (2>&1)
    ("mixed in, text", "1.28"),     # the same log in the text format
    ("--window", "2.5"),            # given by hand, overriding the log
    ("none", None),
])
def test_window_span_comes_from_the_log_or_the_option(tmp_path, how, shift):
    with open(OUTAGE, "rb") as f:
        records = f.read()
    with open(OUTAGE_LOG, "rb") as f:
        log = f.read()
    args, stdin = [], records
    if how == "log file":
        args = [OUTAGE, "--log", OUTAGE_LOG]
    elif how == "mixed in, json":
        stdin = log + records
    elif how == "mixed in, text":
        stdin = text_lines(OUTAGE_LOG).encode() + records
    elif how == "--window":
        args = [OUTAGE, "--log", OUTAGE_LOG, "--window", "2.5"]
    svg, stderr = svg_of(tmp_path, args, input=None if args else stdin)
    if shift is None:
        assert "window span unknown" in stderr, stderr
        assert "loss counted" in svg
    else:
        assert f"loss moved back {shift} s" in stderr, stderr
        assert f"moved back {shift} s" in svg


def test_outage_run_shows_every_panel_and_the_span_in_the_title(tmp_path):
    svg, _ = svg_of(tmp_path, [OUTAGE, "--log", OUTAGE_LOG])
    for text in ("echovane [loopback]: 2026-12-20 18:55:31 to 18:57:32 UTC (2 min)",
                 "RTT (ms, log scale)", "ICMP port unreachable", "duplicated", "reordered"):
        assert text in svg, text
    assert "ICMP host unreachable" not in svg, "kinds that never occurred are left out"
    assert not {"p50", "p99"} & set(svg_texts(svg)), "no percentile lines without percentile keys"
    quiet, _ = svg_of(tmp_path, [RECORDED, "--linear"])
    assert "RTT (ms)<" in quiet and "log scale" not in quiet
    assert "no ICMP reports, duplicates or reordering" in quiet


def test_percentile_lines_when_the_records_carry_them(tmp_path):
    lines = []
    with open(RECORDED) as f:
        for i, line in enumerate(f):
            r = json.loads(line)
            # Intervals 0-9 with percentiles, 10-19 without (as from an older binary).
            if i < 10 and r["event"] == "stat":
                r["rtt_p50_ns"], r["rtt_p99_ns"] = r["rtt_avg_ns"], r["rtt_max_ns"] - 1
            lines.append(json.dumps(r))
    svg, _ = svg_of(tmp_path, [], input="\n".join(lines).encode())
    assert {"p50", "p99"} <= set(svg_texts(svg))


def test_loss_is_drawn_when_the_lost_tracers_were_sent(module):
    # 100 Tracers a second; the 50 sent in (2.0, 2.5] are lost and, with a window of 1.28 s,
    # counted in (3.28, 3.78]: all in the interval that ends at 4 s.
    records = [{"sent": 100 * (i + 1), "lost": 50 if i >= 3 else 0, "uptime_ms": 1000 * (i + 1)}
               for i in range(6)]
    shifted, loss = module.loss_when_sent(records, 1.28)
    assert shifted == pytest.approx([1 - 1.28, 2 - 1.28, 3 - 1.28, 4 - 1.28, 5 - 1.28, 6 - 1.28])
    assert loss[0] != loss[0], "nothing was sent before the start: a gap"
    assert loss[1] == 0 and loss[2] == 0 and loss[4] == 0 and loss[5] == 0, loss
    # The interval (1.72, 2.72] sent 100 Tracers; 50 of them were lost.
    assert loss[3] == pytest.approx(50.0), loss
    # A long interval (uneven records) spreads its sends evenly.
    records = [{"sent": 100, "lost": 0, "uptime_ms": 1000},
               {"sent": 400, "lost": 0, "uptime_ms": 4000},
               {"sent": 500, "lost": 30, "uptime_ms": 5000}]
    _, loss = module.loss_when_sent(records, 1.0)
    assert loss[2] == pytest.approx(30.0), loss


@pytest.mark.parametrize("window", ["0", "-1", "x", "inf"])
def test_window_must_be_a_positive_number(window):
    result = plot([RECORDED, "--window", window, "-o", os.devnull])
    assert result.returncode == 2, result
    assert b"--window" in result.stderr, result.stderr


def test_every_option_of_help_is_in_the_man_page():
    help_text = plot(["--help"]).stdout.decode()
    options = re.findall(r"^\s+(?:-\w [A-Z]+, )?(--[a-z-]+)", help_text, re.M)
    assert "--window" in options and "--linear" in options, help_text
    page = os.path.join(REPO, "docs", "echovane-plot.1")
    groff = subprocess.run(["groff", "-ww", "-z", "-man", page], capture_output=True, text=True,
                           timeout=30)
    assert groff.returncode == 0 and groff.stderr == "", groff.stderr
    entries = man_section(render_man(page), "OPTIONS")
    for option in options:
        assert re.search(rf"^\s+(-\w, )?{option}\b", entries, re.M), f"{option} not in the page"


def test_a_real_outage_is_drawn_where_the_lost_tracers_were_sent(spawn, live, tmp_path, module):
    from truth_util import MIDDLEBOX, Middlebox
    if not os.path.exists(MIDDLEBOX):
        pytest.skip(f"{MIDDLEBOX} not built (bench off)")
    # 2 sessions at 50/s, window 50 rounded up to 64 slots (1.28 s); the middlebox drops
    # sequences 101-200 of each session, that is the Tracers sent while 200 to 400 had been
    # sent in all.
    sessions, first, last = 2, 101, 200
    server_base = free_udp_ports(sessions)
    server = spawn(["--server", "--key", "77", "--base-port", str(server_base),
                    "--num-sessions", str(sessions), "127.0.0.1"])
    assert wait_for(lambda: all(holds_udp_port(server.pid, server_base + i)
                                for i in range(sessions)), timeout=10), "server did not bind"
    mb_base = free_udp_ports(sessions)
    mb = Middlebox(mb_base, server_base, sessions, 1, tmp_path / "mb.json",
                   outage_from=first, outage_until=last)
    client = live(["127.0.0.1", "--key", "77", "--no-probe", "--base-port", str(mb_base),
                   "--num-sessions", str(sessions), "--rate", "50", "--timeout", "1",
                   "--output", "json", "--tag", "outage"])

    def stats():
        return module.read_records(list(client.out))

    # Every dropped Tracer is counted once its slot has been reused.
    assert wait_for(lambda: any(r["lost"] >= sessions * (last - first + 1) for r in stats()),
                    timeout=60), client.err[-5:]
    assert client.stop() == 0
    mb.stop()
    server.stop()
    window = {}
    records = module.read_records(list(client.out) + list(client.err), window=window)
    assert module.window_span(window) == pytest.approx(1.28), window
    shifted, loss = module.loss_when_sent(records, 1.28)
    lossy = [i for i, v in enumerate(loss) if v > 0]
    assert lossy, loss

    def sent_at(t):  # running total of "sent" at uptime t, as the plot reads it
        times = [0.0] + [r["uptime_ms"] / 1000 for r in records]
        totals = [0] + [r["sent"] for r in records]
        for i in range(1, len(times)):
            if t <= times[i]:
                return totals[i - 1] + (t - times[i - 1]) / (times[i] - times[i - 1]) * (
                    totals[i] - totals[i - 1])
        return totals[-1]

    # The lossy intervals, moved back, cover the sends of the outage (200 to 400) and not the
    # 128 sent after it that the counting waited for; half an interval's sends of slack.
    start = shifted[lossy[0] - 1] if lossy[0] else -1.28
    end = shifted[lossy[-1]]
    slack = 50
    assert sent_at(start) <= 200 + slack and sent_at(end) >= 400 - slack, (start, end, loss)
    assert sent_at(end) <= 400 + slack + 50, (end, loss)


def synthetic_run(low_ns, high_ns, intervals=5):
    """Client "stat" records whose round trips lie between `low_ns` and `high_ns`."""
    return [{"event": "stat", "sent": 100 * (i + 1), "lost": 0, "rtt_min_ns": low_ns,
             "rtt_avg_ns": (low_ns + high_ns) // 2, "rtt_max_ns": high_ns, "uptime_ms": 1000 * (i + 1),
             "timestamp": f"2026-12-20T03:45:4{i}.0+00:00"} for i in range(intervals)]


@pytest.mark.parametrize("low_ns, high_ns, unit", [
    (30_000, 600_000, "\u00b5s"),       # a loopback run: once showed the single tick "0.1"
    (100_000, 120_000, "\u00b5s"),      # a steady path, within one 1-9 step
    (250_000, 250_000, "\u00b5s"),      # every round trip alike
    (800_000, 1_500_000, "ms"),
    (200_000, 41_000_000, "ms"),        # over two decades
    (5_000_000, 900_000_000, "ms"),
])
def test_log_rtt_axis_labels_at_least_three_ticks(module, low_ns, high_ns, unit):
    fig, ax = module.figure(synthetic_run(low_ns, high_ns), "t")
    try:
        fig.canvas.draw()
        bottom, top = ax.get_ylim()
        shown = [(t.get_position()[1], t.get_text()) for t in ax.get_yticklabels()
                 if t.get_visible() and t.get_text() and bottom <= t.get_position()[1] <= top]
        assert len(shown) >= 3, (shown, (bottom, top))
        assert ax.get_ylabel() == f"RTT ({unit}, log scale)"
        factor = 1e3 if unit == "ms" else 1
        # Every round trip is inside the axis, and a label reads as its tick's value.
        assert bottom <= low_ns / 1e3 / factor and high_ns / 1e3 / factor <= top, (bottom, top)
        for value, text in shown:
            assert float(text) == pytest.approx(value), shown
    finally:
        import matplotlib.pyplot as plt
        plt.close(fig)


@pytest.mark.parametrize("line, span", [
    # rate is per session and may be a decimal; total_rate is not the rate
    ("2027-01-03T12:00:00Z  INFO echovane::client: Starting client target=h base_port=9 "
     "num_sessions=2 interval=1 rate=0.5 total_rate=1 no_probe=true tag=-", 2.0),
    ('{"timestamp":"t","level":"INFO","fields":{"message":"Starting client","num_sessions":2,'
     '"rate":0.5,"total_rate":1},"target":"echovane::client"}', 2.0),
    ("2027-01-03T12:00:00Z  INFO echovane::client: Starting client num_sessions=4 rate=50 "
     "total_rate=200 no_probe=true tag=-", 0.02),
])
def test_window_span_reads_decimal_rates(module, line, span):
    window = {}
    module.read_records([line, "x  INFO echovane::client: ringbuffer mode: PoT2 (capacity=1)"], window=window)
    assert module.window_span(window) == pytest.approx(span), window
