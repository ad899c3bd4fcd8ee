"""The documentation and the tests' own fixtures name the same keys as the binary's row tables
(read through schema.py): the README's key tables, its accounting sentence, its Prometheus
counter lists, its ClickHouse tables and its example lines and records, the manual page's key
lists and accounting sentence, and clickhouse_util.py's tables. Also that schema.py
classifies every counter for its accounting identities, and that its line reader refuses the
lines a broken renderer would print."""
import fnmatch
import json
import os
import re

import pytest

import clickhouse_util
import schema
from docs_util import REPO

README = os.path.join(REPO, "README.md")
MAN_PAGE = os.path.join(REPO, "docs", "echovane.1")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def union(tables):
    return {k for t in tables for k in t.keys}


SERVER_KEYS = union(schema.server_variants())
CLIENT_KEYS = union(schema.client_variants())
EXTENDED_KEYS = union(schema.client_extended_variants()) - CLIENT_KEYS
SIGNED_KEYS = {r.key for t in schema.client_extended_variants() for r in t.rows if r.signed}
DISTRIBUTION_KEYS = set(schema.client(percentiles=True).keys) - set(schema.client().keys)
STAMP_KEYS = set(schema.client(kernel=True).keys) - set(schema.client().keys) | {schema.STAMPS_LABEL}
RECORD_FRAME = set(schema.FRAME) | {schema.TAG}


def markdown_section(text, heading):
    """The lines after `heading` up to the next heading of any level."""
    m = re.search(rf"^{re.escape(heading)}\n(.*?)(?=^#|\Z)", text, re.M | re.S)
    assert m, f"README.md has no {heading!r}"
    return m.group(1)


def table_keys(section, header):
    """The backticked words of the first column of the markdown table under `header`."""
    lines = section.split(header + "\n", 1)
    assert len(lines) == 2, f"no table {header!r} in:\n{section}"
    keys = set()
    for line in lines[1].splitlines()[1:]:
        if not line.startswith("|"):
            break
        keys |= set(re.findall(r"`([a-z0-9_]+)`", line.split("|")[1]))
    return keys


@pytest.mark.parametrize("heading, header, expected", [
    ("### Server", "| Field | Counts |", SERVER_KEYS),
    ("### Client", "| Field | Counts |", CLIENT_KEYS - DISTRIBUTION_KEYS | {schema.STAMPS_LABEL}),
    ("### Round-trip distribution", "| Field | Meaning |", DISTRIBUTION_KEYS),
], ids=["server", "client", "distribution"])
def test_readme_key_tables_are_the_binarys(heading, header, expected):
    got = table_keys(markdown_section(read(README), heading), header)
    assert got == expected, f"README {heading}: missing {sorted(expected - got)}, not in the binary {sorted(got - expected)}"


def man_subsection_tags(text, title):
    """The keys named by the .TP entries of one .SS subsection of the page's source."""
    m = re.search(rf"^\.SS {re.escape(title)}\n(.*?)(?=^\.S[SH] |\Z)", text, re.M | re.S)
    assert m, f"man page has no .SS {title}"
    lines = m.group(1).splitlines()
    keys = set()
    for i, line in enumerate(lines[:-1]):
        if line == ".TP":
            tag = re.sub(r'"[^"]*"', " ", lines[i + 1].split(" ", 1)[1])
            keys |= {w.strip(",") for w in tag.split()}
    return keys


@pytest.mark.parametrize("title, expected", [
    ("Server records", SERVER_KEYS),
    ("Client records", set(schema.client().keys)),
    (r"Round\-trip distribution", DISTRIBUTION_KEYS | set(schema.HISTOGRAM_KEYS)),
    ("Time stamps", STAMP_KEYS),
], ids=["server", "client", "distribution", "time-stamps"])
def test_man_page_key_lists_are_the_binarys(title, expected):
    got = man_subsection_tags(read(MAN_PAGE), title)
    assert got == expected, f"man page {title}: missing {sorted(expected - got)}, not in the binary {sorted(got - expected)}"


@pytest.mark.parametrize("doc, pattern", [
    (README, r"Between datagrams `packets_received` = (.*?) \("),
    (MAN_PAGE, r"Between datagrams,\n\.B packets_received\nequals\n(.*?)\n\(each"),
], ids=["readme", "man-page"])
def test_documented_server_identity_is_the_tests(doc, pattern):
    m = re.search(pattern, read(doc), re.S)
    assert m, f"{doc} does not state packets_received as a sum"
    terms = [t for t in re.split(r"[\s+`]+|\.B\s", m.group(1)) if t and t != ".B"]
    assert terms == list(schema.SERVER_OUTCOMES), f"{doc}: {terms}"


def readme_prometheus_keys(mode):
    row = next(line for line in read(README).splitlines() if line.startswith(f"| `echovane_{mode}_<key>_total`"))
    named = re.findall(r"`([a-z0-9_*]+)`", row.split("|")[3].split(";")[0])
    return named


@pytest.mark.parametrize("mode, table", [("server", schema.server()), ("client", schema.client())])
def test_readme_prometheus_counters_are_the_records(mode, table):
    counters = [r.key for r in table.rows if r.kind == "counter"]
    named = readme_prometheus_keys(mode)
    got = {k for pattern in named for k in fnmatch.filter(counters, pattern)}
    assert got == set(counters) and all(fnmatch.filter(counters, p) for p in named), (named, counters)


TIME = r"\d\d:\d\d:\d\d\.\d{3}"
DATE_TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"
# An example line: its interval body (group "interval") or its final pieces (group "final").
# A run of many targets puts "target=HOST:PORT " right after the time stamp.
EXAMPLE_LINE = re.compile(rf"{TIME} (?:target=\S+ )?(?:\[[^\]]*\] | (?:flow \d+ \d+->\d+|port \d+): )?(?P<interval>.*)"
                          rf"|{DATE_TIME} (?:target=\S+ )?final(?: \[[^\]]*\]| (?:flow \d+ \d+->\d+|port \d+))?:"
                          rf"(?P<final> .*)")


def reads_in_some_variant(tables, read):
    errors = []
    for t in tables:
        try:
            read(t)
            return None
        except AssertionError as e:
            errors.append(str(e))
    return errors


def test_readme_example_lines_and_records_are_what_the_binary_writes():
    """Every statistics line and whole record the README shows has the pieces and keys of one
    of its mode's option sets, in their order: an example left behind by a new counter fails."""
    examples = 0
    for line in read(README).splitlines():
        text = line.strip()
        m = EXAMPLE_LINE.fullmatch(text)
        if m:
            body = m["interval"] if m["interval"] is not None else m["final"]
            body = schema.PATH_PIECE.sub("", body) if " flow " in text else body
            tables = (schema.server_variants() if body.lstrip().startswith("packets_received=")
                      else schema.client_variants() + schema.client_extended_variants())
            read_one = ((lambda t: t.read_interval(body)) if m["interval"] is not None
                        else (lambda t: t.read_final(body)))
            errors = reads_in_some_variant(tables, read_one)
            assert errors is None, f"README example {text!r} fits no option set; the first says: {errors[0]}"
            examples += 1
        elif text.startswith('{"') and text.endswith("}") and "..." not in text:
            rec = json.loads(text)
            keys = set(rec) - RECORD_FRAME - {schema.STAMPS_LABEL}
            tables = (schema.server_variants() if "packets_received" in rec
                      else schema.client_variants() + schema.client_extended_variants())
            assert any(set(t.record_keys(counted=keys)) - RECORD_FRAME == keys for t in tables), (
                f"README example record has keys of no option set: {text}")
            examples += 1
    assert examples, "no example lines found in README.md: the patterns are stale"


def columns(statement):
    """{column: type} of a CREATE TABLE statement, its comments left out."""
    body = re.sub(r"--[^\n]*", "", statement.split("(", 1)[1].rsplit(") ENGINE", 1)[0])
    return dict(c.split() for c in body.replace("\n", " ").split(",") if c.strip())


def readme_create_table(name):
    m = re.search(rf"^CREATE TABLE IF NOT EXISTS echovane\.{name} \(.*?^\) ENGINE", read(README), re.M | re.S)
    assert m, f"README.md has no CREATE TABLE for echovane.{name}"
    return m.group(0)


@pytest.mark.parametrize("statement, keys, extra", [
    (readme_create_table("server_stats"), SERVER_KEYS, schema.PORT_LABELS),
    (readme_create_table("client_stats"), CLIENT_KEYS | EXTENDED_KEYS,
     (schema.STAMPS_LABEL, *schema.HISTOGRAM_KEYS, *schema.FLOW_LABELS, *schema.TARGET_LABELS, schema.TARGET_NAME,
      *schema.PATH_KEYS, *schema.SUSPECT_KEYS, *schema.FLOW_HOP_KEYS)),
    (clickhouse_util.SERVER_TABLE, set(schema.server().keys), ()),
    (clickhouse_util.CLIENT_TABLE, set(schema.client().keys), ()),
    (clickhouse_util.CLIENT_DISTRIBUTION_TABLE, set(schema.client(percentiles=True).keys), schema.HISTOGRAM_KEYS),
], ids=["readme-server", "readme-client", "util-server", "util-client", "util-distribution"])
def test_clickhouse_tables_have_a_column_for_every_key(statement, keys, extra):
    cols = columns(statement)
    expected = RECORD_FRAME | keys | set(extra)
    assert set(cols) == expected, f"missing {sorted(expected - set(cols))}, not a key {sorted(set(cols) - expected)}"
    # A figure that may be below zero needs a signed column, or ClickHouse refuses its row.
    assert all(cols[k] == ("Int64" if k in SIGNED_KEYS else "UInt64") for k in keys), {k: cols[k] for k in keys}


@pytest.mark.parametrize("tables, classified", [
    (schema.server_variants(), (schema.SERVER_RECEIVED, *schema.SERVER_OUTCOMES, *schema.SERVER_OUTSIDE)),
    (schema.client_variants(), (*schema.CLIENT_IDENTITY, *schema.CLIENT_OUTSIDE)),
], ids=["server", "client"])
def test_every_counter_is_in_or_outside_its_identity(tables, classified):
    """A new counter takes a side here, so that the tests' identities stay whole."""
    counters = {r.key for t in tables for r in t.rows if r.kind == "counter"}
    assert counters == set(classified) and len(classified) == len(set(classified)), (
        f"not classified {sorted(counters - set(classified))}, not counters {sorted(set(classified) - counters)}")


# Bodies a broken renderer could print, each refused by the reader the other files use.
@pytest.mark.parametrize("table, body", [
    (schema.server(), "packets_sent=1 packets_received=1"),                       # order
    (schema.server(), "packets_received=1"),                                      # always-shown piece missing
    (schema.server(), "packets_received=1 packets_sent=0 invalid_key=0"),         # zero piece shown
    (schema.server(), "packets_received=1 packets_sent=0 reply_ignored=0"),       # once counted, shown at 0
    (schema.server(), "packets_received=1 packets_sent=0 no_such=1"),             # unknown
    (schema.client(), "rtt_avg=0 rtt_max=0 rtt_min=0 sent=1 received=1 lost=0 reordered=0 duplicated=0 "
                      "icmp_port_unreachable=1"),                                 # outside the parentheses
    (schema.client(), "rtt_avg=0 rtt_max=0 rtt_min=0 sent=1 received=1 lost=0 reordered=0 duplicated=0 ()"),
    (schema.client(), "rtt_avg=1.5 rtt_max=0 rtt_min=0 sent=1 received=1 lost=0 reordered=0 duplicated=0"),
], ids=["order", "missing", "zero", "once-counted-zero", "unknown", "parentheses", "empty-group", "round-trip"])
def test_line_reader_refuses_a_broken_interval_body(table, body):
    with pytest.raises(AssertionError):
        table.read_interval(body)


def test_line_reader_reads_what_the_builders_write():
    t = schema.client(kernel=True)
    values = {"rtt_avg": 1500, "sent": 9, "received": 8, "lost": 1, "too_low": 2, "stamp_fallback": 1,
              "icmp_network_unreachable": 3, "icmp_port_unreachable": 4}
    got = t.read_interval(t.interval_body(values, tag="lab"), tag="lab")
    assert got["rtt_avg"] == "1.50µs" and got["icmp_network_unreachable"] == 3, got
    assert list(got)[-2:] == ["icmp_port_unreachable", "icmp_network_unreachable"], got
    final = t.read_final(t.final_pieces(values))
    assert list(final) == [r.name for r in t.final_order if not r.once_counted] and final["stamp_fallback"] == 1, final
    s = schema.server()
    assert "reply_ignored" not in s.read_final(s.final_pieces({"packets_received": 1}))
    assert list(s.read_final(s.final_pieces({"reply_ignored": 2})))[3] == "reply_ignored"
