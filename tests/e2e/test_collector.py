"""The binary publishing its snapshots to a fake HTTP collector."""
import base64
import json
import re
import time

import pytest

from conftest import free_tcp_port, free_udp_ports, wait_for
from fake_collector import (FakeCollector, Response, json_lines, post_lines, start_server,
                            write_config, write_raw_config)

RETRY_LINE = re.compile(r"^post error: (.*), retrying in (\d+\.\d\d)s$")


def basic(secret):
    return "Basic " + base64.b64encode(f"echovane:{secret}".encode()).decode()


def without_clock(record):
    return {k: v for k, v in record.items() if k not in ("timestamp", "uptime_ms")}


def test_every_snapshot_arrives_in_order_with_the_final_record(tmp_path):
    with FakeCollector() as c:
        cfg = write_config(tmp_path, c.url, auth_secret="swordfishkey",
                           headers={"X-Echovane-Source": "echovane"})
        p = start_server(cfg)
        c.wait_requests(2)
        rc, out, err = p.stop()
        assert rc == 0, err
        requests = c.wait_requests(3)
    printed = json_lines(out)
    stats = [r for r in printed if r["event"] == "stat"]
    finals = [r for r in printed if r["event"] == "final"]
    bodies = [json.loads(r.body) for r in requests]
    assert len(finals) == 1, out
    # Interval snapshots arrive byte for byte as printed, in order; then the collector's own
    # final record with the same totals.
    assert [r.body.decode() for r in requests[:len(stats)]] == \
        [line for line in out.splitlines() if '"event":"stat"' in line]
    assert len(bodies) == len(stats) + 1, (bodies, out)
    assert bodies[-1]["event"] == "final"
    assert without_clock(bodies[-1]) == without_clock(finals[0])
    for r in requests:
        assert r.method == "POST" and r.path == "/collect"
        assert r.header("Content-Type") == ["application/json"]
        assert r.header("Authorization") == [basic("swordfishkey")]
        assert r.header("X-Echovane-Source") == ["echovane"]
    assert len({r.peer for r in requests}) == 1, "each snapshot opened a new connection"
    assert post_lines(err) == []
    assert "swordfishkey" not in out + err


@pytest.mark.parametrize("fields,expected", [
    ({"auth_secret": ""}, {"Authorization": [basic("")], "Content-Type": ["application/json"]}),
    ({"auth_secret": None}, {"Authorization": [], "Content-Type": ["application/json"]}),
    ({}, {"Authorization": [], "Content-Type": ["application/json"]}),
    ({"auth_secret": "s", "headers": {"authorization": "Bearer tok", "CONTENT-TYPE": "application/x-ndjson"}},
     {"Authorization": ["Bearer tok"], "Content-Type": ["application/x-ndjson"]}),
    ({"headers": {"X-Bad": "a\nInjected: 1", "Bad Name": "x", "X-Good": "tab\there"}},
     {"X-Bad": [], "Injected": [], "Bad Name": [], "X-Good": ["tab\there"]}),
], ids=["empty-secret", "null-secret", "no-secret", "configured-replace", "invalid-left-out"])
def test_request_headers(tmp_path, fields, expected):
    with FakeCollector() as c:
        p = start_server(write_config(tmp_path, c.url, **fields))
        req = c.wait_requests(1)[0]
        rc, _, err = p.stop()
    assert rc == 0, err
    for name, values in expected.items():
        assert req.header(name) == values, (name, req.headers)
    assert post_lines(err) == []


@pytest.mark.parametrize("script", [
    [Response(201)],
    [Response(204)],
    [Response(600)],
    [Response(302, {"Location": "/moved"}), Response(200)],
], ids=["201", "204", "600", "302-then-200"])
def test_accepted_statuses_are_silent(tmp_path, script):
    with FakeCollector(script) as c:
        p = start_server(write_config(tmp_path, c.url))
        requests = c.wait_requests(len(script) + 1)
        rc, _, err = p.stop()
    assert rc == 0, err
    assert post_lines(err) == []
    if len(script) == 2:
        # The redirection keeps the method and the body; the next snapshot is a new one.
        assert requests[1].method == "POST" and requests[1].path == "/moved"
        assert requests[1].body == requests[0].body
    assert requests[-1].body != requests[0].body


@pytest.mark.parametrize("status,reason", [(400, "Bad Request"), (404, "Not Found"), (429, "Too Many Requests")])
def test_client_errors_drop_the_payload(tmp_path, status, reason):
    # The body echoes the secret, which must not reach standard error.
    with FakeCollector([Response(status, body=b"  table gone; got swordfishkey\r\n")]) as c:
        p = start_server(write_config(tmp_path, c.url, auth_secret="swordfishkey"))
        requests = c.wait_requests(2)
        rc, _, err = p.stop()
    assert rc == 0, err
    assert post_lines(err) == [
        f"post permanent failure (dropping payload): HTTP {status} {reason} (client error): table gone; got ***"]
    assert requests[1].body != requests[0].body, "a refused payload was sent again"


@pytest.mark.parametrize("answer,reason", [
    (Response(raw=b"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nshort"), "Not Found"),
    (Response(raw=b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n\r\n", endless=True), "Bad Request"),
    (Response(raw=b"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 5\r\n"), "Too Many Requests"),
], ids=["body-cut-short", "endless-body", "head-cut-short"])
def test_refusal_whose_body_cannot_be_read_still_drops_the_payload(tmp_path, answer, reason):
    # The status line alone settles the payload's fate; what follows it only fills the message.
    with FakeCollector([answer]) as c:
        p = start_server(write_config(tmp_path, c.url, timeout_secs=1))
        requests = c.wait_requests(2, timeout=8)
        rc, _, err = p.stop()
    assert rc == 0, err
    assert post_lines(err) == [f"post permanent failure (dropping payload): HTTP {answer.raw[9:12].decode()} "
                               f"{reason} (client error): "], err
    assert requests[1].body != requests[0].body, "a refused payload was sent again"


@pytest.mark.parametrize("raw", [b"HTTP/1.1 200 OK\r\n", b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n",
                                 b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"],
                         ids=["status-line-only", "head-without-end", "final-head-cut-after-interim"])
def test_answer_cut_inside_its_head_is_retried(tmp_path, raw):
    with FakeCollector([Response(raw=raw)]) as c:
        p = start_server(write_config(tmp_path, c.url))
        requests = c.wait_requests(2)
        rc, _, err = p.stop()
    assert rc == 0, err
    lines = post_lines(err)
    assert len(lines) == 1, err
    m = RETRY_LINE.match(lines[0])
    assert m and m.group(1).startswith("request failed: "), lines
    assert requests[1].body == requests[0].body, "a payload whose answer never ended was taken as delivered"


def test_server_error_is_retried_after_backoff_with_the_password_hidden(tmp_path):
    with FakeCollector([Response(500)]) as c:
        url = c.url.replace("http://", "http://user:hunter2@")
        p = start_server(write_config(tmp_path, url))
        requests = c.wait_requests(2)
        rc, _, err = p.stop()
    assert rc == 0, err
    lines = post_lines(err)
    assert len(lines) == 1, err
    m = RETRY_LINE.match(lines[0])
    assert m, lines
    assert "500 Internal Server Error" in m.group(1) and "user:***@127.0.0.1" in m.group(1), lines
    delay = float(m.group(2))
    assert 0.25 <= delay <= 0.75, lines
    assert requests[1].body == requests[0].body
    assert requests[1].when - requests[0].when >= delay - 0.05
    assert "hunter2" not in err


@pytest.mark.parametrize("password,secret", [("pw", "0"), ("1", "4"), ("5", "12345678"), ("hunter22", "7")],
                         ids=["one-char-secret", "digit-password-and-secret", "long-secret", "long-password"])
def test_credentials_are_hidden_and_nothing_else_in_a_line_changes(tmp_path, password, secret):
    # Short digit-only credentials occur in every status, address and delay: each line must keep
    # its exact text, and only a refusal's echoed body loses the credentials.
    def echoed(hide):
        pair_b64 = base64.b64encode(f"user:{password}".encode()).decode()
        return (f"got {hide(basic(secret)[6:])} for {hide(f'echovane:{secret}')}, {hide(pair_b64)} for "
                f"{hide(f'user:{password}')}; {hide(secret) if len(secret) >= 8 else secret} "
                f"{hide(password) if len(password) >= 8 else password} at 404, 127.0.0.1")
    body = echoed(lambda text: text)
    with FakeCollector([Response(500), Response(404, body=body)]) as c:
        url = c.url.replace("http://", f"http://user:{password}@")
        p = start_server(write_config(tmp_path, url, auth_secret=secret))
        c.wait_requests(3)
        rc, _, err = p.stop()
    assert rc == 0, err
    lines = post_lines(err)
    assert len(lines) == 2, err
    m = RETRY_LINE.match(lines[0])
    assert m, lines
    shown = c.url.replace("http://", "http://user:***@")
    assert m.group(1) == f"HTTP error: server error status 500 Internal Server Error for url ({shown})", lines
    assert lines[1] == ("post permanent failure (dropping payload): HTTP 404 Not Found (client error): "
                        + echoed(lambda text: "***")), lines
    for credential in (basic(secret)[6:], f"echovane:{secret}", f"user:{password}",
                       *(s for s in (secret, password) if len(s) >= 8)):
        assert credential not in err, (credential, err)


def test_transport_failure_keeps_its_text_with_digit_credentials(tmp_path):
    with FakeCollector([Response(200, delay=2.5)]) as c:
        url = c.url.replace("http://", "http://user:1@")
        p = start_server(write_config(tmp_path, url, auth_secret="0", timeout_secs=1))
        c.wait_requests(2, timeout=8)
        rc, _, err = p.stop()
    assert rc == 0, err
    lines = post_lines(err)
    assert len(lines) == 1 and RETRY_LINE.match(lines[0]), err
    assert re.match(r"^post error: request failed: .*timed out after \d+ milliseconds with 0 bytes received, ",
                    lines[0]), lines


MIB = 1024 * 1024


@pytest.mark.parametrize("size", [MIB - 1, MIB, MIB + 1, 3 * MIB + 5], ids=["below", "at", "above", "far-above"])
def test_refusal_body_is_printed_up_to_one_mib(tmp_path, live, size):
    pattern = b"0123456789abcdef"
    body = (pattern * (size // len(pattern) + 1))[:size]
    with FakeCollector([Response(400, body=body)]) as c:
        # Standard error is read as it arrives, so the line is found before the interrupt.
        p = live(["--server", "--key", "1", "--tag", "t", "--config", write_config(tmp_path, c.url), "--base-port",
                  str(free_udp_ports(1)), "--num-sessions", "1", "--output", "json", "127.0.0.1"])
        # The rest of the body was read to its end: the next snapshot uses the same connection.
        requests = c.wait_requests(2)
        assert wait_for(lambda: post_lines("".join(p.err))), "no post line"
        assert p.stop() == 0, "".join(p.err)[:2000]
    assert len({r.peer for r in requests}) == 1, requests
    lines = post_lines("".join(p.err))
    assert len(lines) == 1, [line[:200] for line in lines]
    prefix = "post permanent failure (dropping payload): HTTP 400 Bad Request (client error): "
    assert lines[0].startswith(prefix), lines[0][:200]
    printed = lines[0][len(prefix):]
    assert printed == body[:MIB].decode(), (len(printed), size)


@pytest.mark.parametrize("retry_after", ["1.5", "Wed, 21 Oct 2015 07:28:00 GMT", "-1"])
def test_unusable_retry_after_is_an_ordinary_server_error(tmp_path, retry_after):
    with FakeCollector([Response(503, {"Retry-After": retry_after})]) as c:
        p = start_server(write_config(tmp_path, c.url))
        requests = c.wait_requests(2)
        rc, _, err = p.stop()
    assert rc == 0, err
    lines = post_lines(err)
    assert len(lines) == 1 and RETRY_LINE.match(lines[0]), lines
    assert "503 Service Unavailable" in lines[0]
    assert requests[1].body == requests[0].body


def test_retry_after_zero_waits_one_second(tmp_path):
    with FakeCollector([Response(503, {"Retry-After": "0"})]) as c:
        p = start_server(write_config(tmp_path, c.url))
        requests = c.wait_requests(2)
        rc, _, err = p.stop()
    assert rc == 0, err
    assert post_lines(err) == ["post 503 (server overloaded), retrying after 1s per Retry-After header"]
    assert requests[1].body == requests[0].body
    assert requests[1].when - requests[0].when >= 0.95


def test_long_retry_after_is_capped_and_costs_at_most_five_seconds_at_exit(tmp_path):
    with FakeCollector([Response(503, {"Retry-After": "+7200"})]) as c:
        p = start_server(write_config(tmp_path, c.url))
        c.wait_requests(1)
        time.sleep(0.2)  # let the actor print its line before the interrupt
        t0 = time.monotonic()
        # The run gives the sleeping publisher its 5 s, then leaves it: a run that waited for
        # the hour-long retry fails stop()'s own time limit. How far past 5 s the exit comes
        # depends on the machine's load; bench/publisher_bench.py measures it.
        rc, out, err = p.stop()
        took = time.monotonic() - t0
        assert c.count() == 1
    assert rc == 0, err
    assert post_lines(err) == ["post 503 (server overloaded), retrying after 3600s per Retry-After header"]
    assert took >= 5, f"stop took {took:.2f}s"
    assert len([r for r in json_lines(out) if r["event"] == "final"]) == 1


def test_collector_slower_than_the_timeout_is_retried(tmp_path):
    with FakeCollector([Response(200, delay=2.5)]) as c:
        p = start_server(write_config(tmp_path, c.url, timeout_secs=1))
        requests = c.wait_requests(2, timeout=8)
        rc, _, err = p.stop()
    assert rc == 0, err
    lines = post_lines(err)
    assert len(lines) == 1, err
    m = RETRY_LINE.match(lines[0])
    assert m and m.group(1).startswith("request failed: ") and "timed out" in m.group(1), lines
    assert requests[1].body == requests[0].body
    assert requests[1].when - requests[0].when >= 1.0


def test_down_collector_fills_the_queue_and_exit_stays_bounded(tmp_path):
    url = f"http://127.0.0.1:{free_tcp_port()}/collect"
    p = start_server(write_config(tmp_path, url, max_queue_size=1, initial_sleep_ms=100, max_sleep_ms=200))
    time.sleep(3.6)
    t0 = time.monotonic()
    # As above: 5 s for the publisher retrying the final record, then the run leaves it.
    rc, out, err = p.stop()
    took = time.monotonic() - t0
    assert rc == 0, err
    assert took >= 5, f"stop took {took:.2f}s"
    assert "post queue full, dropping snapshot" in err.splitlines(), err
    retries = [RETRY_LINE.match(line) for line in post_lines(err) if line.startswith("post error")]
    assert retries and all(m and m.group(1).startswith("request failed: ") for m in retries), err
    # Bases 100, 200, 200, ...: every delay within 0.5-1.5 times its base.
    delays = [float(m.group(2)) for m in retries]
    assert 0.05 <= delays[0] <= 0.15 and all(0.1 <= d <= 0.3 for d in delays[1:]), delays
    assert len([r for r in json_lines(out) if r["event"] == "final"]) == 1


def test_queue_size_zero_is_refused_at_load(tmp_path):
    from conftest import run
    cfg = write_raw_config(tmp_path, '{"url": "http://127.0.0.1:1/",\n "max_queue_size": 0}')
    r = run(["--server", "--key", "1", "--tag", "t", "--config", cfg, "127.0.0.1"])
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == (f"Error: failed to parse config '{cfg}': invalid value: integer `0`, "
                        "expected a queue size of at least 1 at line 2 column 20")
