"""echovane-plot turns a recorded client run into a picture, skipping everything that is not
a client interval record, and computes loss per interval from the running totals."""
import json
import os
import struct
import subprocess
import sys
import zlib
import importlib.util
from importlib.machinery import SourceFileLoader

import pytest

from docs_util import DATA, REPO

PLOT = os.path.join(REPO, "scripts", "echovane-plot")
RECORDED = os.path.join(DATA, "client-loopback.json")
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
    assert png_size(out) == (1000, 600)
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


def test_loss_is_per_interval_from_running_totals():
    loader = SourceFileLoader("echovane_plot", PLOT)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)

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
