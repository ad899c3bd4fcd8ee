"""What each mode's records and lines hold, read from the binary's own row tables (the
schema_dump program built with the tests prints them), so that the tests name no counter list
of their own: the record keys of every option set, the text pieces in their order with the
rules for when each is shown, and the accounting identities that the counters keep.

    t = schema.client(percentiles=True)
    t.record_keys(tag=True)               # sorted keys of a stat or final record
    t.read_interval(body, tag="lab")      # {name: value} of an interval line's body, checked
    t.final_body({"sent": 5}, tag="lab")  # the exact final body for these totals (others 0)

A table's rows are those of the record's figures; the members that are not rows (the record's
frame, the labels of flow and port records, the histogram's arrays) are named here, and every
end-to-end test that reads real records checks them."""
import functools
import json
import os
import re
import subprocess
from typing import NamedTuple

from harness import BIN

DUMP = os.environ.get("ECHOVANE_SCHEMA_DUMP", os.path.join(os.path.dirname(BIN), "tests", "schema_dump"))

# Members of every record besides its rows; "tag" only when a tag is set.
FRAME = ("event", "timestamp", "uptime_ms")
TAG = "tag"
# The client's --timestamps label: the source in use, in every record once the option is given.
STAMPS_LABEL = "timestamps"
# With --histogram, the round-trip histogram: its growth, the buckets that hold samples, their counts.
HISTOGRAM_KEYS = ("rtt_hist_count", "rtt_hist_gamma_ppm", "rtt_hist_index")
# What a flow record (--per-flow) and a port record (--per-port) add to their mode's rows.
FLOW_LABELS = ("degraded", "local_addr", "local_port", "port", "remote_addr", "session")
PORT_LABELS = ("port",)
# What every client record carries in a run of many targets (several TARGETs or --targets):
# the target as written with its base port and the local address its sessions send from;
# "target_name" too when the targets file names the target.
TARGET_LABELS = ("source", "target")
TARGET_NAME = "target_name"
# What --trace-paths adds to a flow record, and the members of a "suspect" record besides the frame.
PATH_KEYS = ("path", "path_changes")
# With --extended, flow records only: the hops each way.
FLOW_HOP_KEYS = ("hops_forward", "hops_reverse")
SUSPECT_KEYS = ("degraded_flows", "degraded_total", "healthy_flows", "healthy_total", "hop")
# And what it adds at the end of a flow line, after the figures: " path=HOP>HOP>...".
PATH_PIECE = re.compile(r" path=(\S+)$")

# Between datagrams every datagram the server received was answered or was turned away for
# exactly one of these reasons (a counter its options leave out, or not yet counted, is 0):
#   packets_received == sum of SERVER_OUTCOMES.
SERVER_RECEIVED = "packets_received"
SERVER_OUTCOMES = ("packets_sent", "invalid_key", "reply_ignored", "decode_error", "send_error",
                   "not_allowed", "rate_limited")
# Outside the identity: a failed receive yields no datagram.
SERVER_OUTSIDE = ("recv_error",)

# A client's Tracers: each one sent is answered (its first reflection; duplicates are counted
# in received too), counted lost when its window slot is reused, or still in flight:
#   sent == (received - duplicated) + lost + in flight, with 0 <= in flight <= the window.
# reordered counts first arrivals, so reordered <= received - duplicated.
CLIENT_IDENTITY = ("sent", "received", "duplicated", "lost", "reordered")
# Replies that match no Tracer in the window, failed calls and time-stamp fallbacks: outside.
CLIENT_OUTSIDE = ("too_low", "too_high", "icmp_port_unreachable", "icmp_host_unreachable",
                  "icmp_network_unreachable", "send_error", "recv_error", "stamp_fallback")
# With --extended, a split of lost by direction, never more than lost over the run:
#   lost_forward + lost_reverse <= lost.
CLIENT_LOST_SPLIT = ("lost_forward", "lost_reverse")
# With --extended, the requests whose marks the server saw changed: outside the identity.
CLIENT_FORWARD_MARKS = ("tos_changed_forward", "ecn_ce_forward")
# And the replies whose marks the client saw changed: outside it too.
CLIENT_REVERSE_MARKS = ("tos_changed_reverse", "ecn_ce_reverse")

ROUND_TRIP = re.compile(r"0|\d+\.\d\d(?:ns|µs|ms|s)")
_PIECE = re.compile(r"([a-z][a-z0-9_]*)=(\S+)")


class Row(NamedTuple):
    key: str             # JSON key
    name: str            # name in text lines
    kind: str            # "counter" (running total in JSON, increase in lines) or "gauge"
    format: str          # "count" or "round_trip"
    interval: str        # "always", "non_zero", "non_zero_in_parentheses" or "never" in interval lines
    interval_place: int  # order in interval lines
    final_place: int     # order in final lines
    presence: str        # "always", or "once_counted": written only once its total is not 0
    signed: bool = False  # a figure that may be below zero (JSON: a signed integer; text: a minus sign)

    @property
    def once_counted(self):
        return self.presence == "once_counted"


def round_trip_text(ns):
    """The text of a round trip in lines: "0", "532.00ns", "1.50µs", "2.35ms", "1.25s"."""
    if ns == 0:
        return "0"
    for limit, unit, scale in ((1_000, "ns", 1), (1_000_000, "µs", 1e3), (1_000_000_000, "ms", 1e6)):
        if ns < limit:
            return f"{ns / scale:.2f}{unit}"
    return f"{ns / 1e9:.2f}s"


class Table:
    """One option set's rows, and how records and lines are written from them."""

    def __init__(self, rows):
        self.rows = [Row(**r) for r in rows]
        self.by_name = {r.name: r for r in self.rows}
        # A row shown "never" is in the records only (an extreme beside its average in lines).
        lined = [r for r in self.rows if r.interval != "never"]
        self.interval_order = sorted(lined, key=lambda r: r.interval_place)
        self.final_order = sorted(lined, key=lambda r: r.final_place)

    @property
    def keys(self):
        """Every row's JSON key, in table order."""
        return [r.key for r in self.rows]

    @property
    def counters(self):
        """The counters every record has, in table order."""
        return [r.key for r in self.rows if r.kind == "counter" and not r.once_counted]

    @property
    def all_counters(self):
        """Every counter, the once-counted ones too (read them with .get(key, 0))."""
        return [r.key for r in self.rows if r.kind == "counter"]

    @property
    def shown_always(self):
        """The names every interval line has, in their order."""
        return [r.name for r in self.interval_order if r.interval == "always" and not r.once_counted]

    @property
    def once_counted(self):
        """The counters a record has only once they are not 0."""
        return [r.key for r in self.rows if r.once_counted]

    def record_keys(self, tag=False, labels=(), counted=()):
        """The sorted keys of a record: the frame, "tag" if set, the rows (a once-counted one
        only when named in `counted`) and `labels`."""
        rows = [r.key for r in self.rows if not r.once_counted or r.key in counted]
        return sorted([*FRAME, *([TAG] if tag else []), *rows, *labels])

    def _text(self, row, value):
        return round_trip_text(value) if row.format == "round_trip" else str(value)

    def interval_body(self, values, tag=None):
        """The exact interval body for these interval figures by text name (others 0; a
        once-counted row's total taken as its interval figure)."""
        pieces, parenthesised = [], []
        for r in self.interval_order:
            v = values.get(r.name, 0)
            if (r.interval != "always" or r.once_counted) and v == 0:
                continue
            (parenthesised if r.interval == "non_zero_in_parentheses" else pieces).append(
                f"{r.name}={self._text(r, v)}")
        body = " ".join(pieces) + (f" ({' '.join(parenthesised)})" if parenthesised else "")
        return f"[{tag}] {body}" if tag is not None else body

    def final_pieces(self, values):
        """The exact pieces of a final line for these totals by text name (others 0), each
        with its leading space."""
        return "".join(f" {r.name}={self._text(r, values.get(r.name, 0))}" for r in self.final_order
                       if not (r.once_counted and values.get(r.name, 0) == 0))

    def final_body(self, values, tag=None):
        return (f"final [{tag}]:" if tag is not None else "final:") + self.final_pieces(values)

    def _value(self, row, text, line):
        if row.format == "round_trip":
            unsigned = text[1:] if row.signed and text.startswith("-") else text
            assert ROUND_TRIP.fullmatch(unsigned), f"{row.name}={text} is no round-trip text: {line}"
            return text
        assert text.isdigit(), f"{row.name}={text} is no count: {line}"
        return int(text)

    def read_interval(self, body, tag=None):
        """The pieces of an interval body ("[tag] " only when `tag` is given) as {name: value}
        (counts as int, round trips as text), after checking it against the rows: known names
        only, each once, in interval order, every always-shown row present, the others only when
        not 0 and the parenthesised ones in the one group at the end."""
        line = body
        if tag is not None:
            prefix = f"[{tag}] "
            assert body.startswith(prefix), f"no {prefix!r} at the start: {line}"
            body = body[len(prefix):]
        m = re.fullmatch(r"(.*?)(?: \((.*)\))?", body)
        plain, group = m[1], m[2]
        got = {}
        for text, in_group in ((plain, False), (group, True)):
            if text is None:
                continue
            for piece in text.split(" "):
                p = _PIECE.fullmatch(piece)
                assert p and p[1] in self.by_name, f"unknown piece {piece!r}: {line}"
                row = self.by_name[p[1]]
                assert p[1] not in got, f"{p[1]} twice: {line}"
                assert (row.interval == "non_zero_in_parentheses") == in_group, \
                    f"{p[1]} {'inside' if in_group else 'outside'} the parentheses: {line}"
                got[p[1]] = self._value(row, p[2], line)
        assert group != "", f"empty parentheses: {line}"
        order = [r.name for r in self.interval_order if r.name in got]
        assert list(got) == order, f"pieces out of order, expected {order}: {line}"
        for r in self.rows:
            if r.interval == "always" and not r.once_counted:
                assert r.name in got, f"no {r.name}: {line}"
            elif r.name in got and r.interval != "always":
                assert got[r.name] not in (0, "0"), f"{r.name}=0 is shown: {line}"
        return got

    def read_final(self, pieces):
        """The pieces of a final line (after "final:" or a flow's or port's "...:") as
        {name: value}, checked: every row in final order, a once-counted one only when not 0."""
        got = {}
        assert pieces.startswith(" ") or pieces == "", f"no space before the first piece: {pieces}"
        for piece in pieces[1:].split(" ") if pieces else []:
            p = _PIECE.fullmatch(piece)
            assert p and p[1] in self.by_name, f"unknown piece {piece!r}: {pieces}"
            assert p[1] not in got, f"{p[1]} twice: {pieces}"
            got[p[1]] = self._value(self.by_name[p[1]], p[2], pieces)
        expected = [r.name for r in self.final_order if not r.once_counted or r.name in got]
        assert list(got) == expected, f"final pieces {list(got)}, expected {expected}: {pieces}"
        assert all(got[k] != 0 for k in got if self.by_name[k].once_counted), pieces
        return got


@functools.lru_cache(maxsize=None)
def _dump():
    assert os.access(DUMP, os.X_OK), (f"{DUMP} not found: build the tests (it is built beside the "
                                      "binary), or set ECHOVANE_SCHEMA_DUMP")
    out = subprocess.run([DUMP], capture_output=True, text=True, timeout=30, check=True).stdout
    return json.loads(out)


@functools.lru_cache(maxsize=None)
def server(allow=False, rate_limit=False):
    """The server's table; `allow` for --allow, `rate_limit` for --max-rate-per-source."""
    variant = {(False, False): "plain", (True, False): "allow", (False, True): "rate",
               (True, True): "allow_rate"}[(allow, rate_limit)]
    return Table(_dump()["server"][variant])


@functools.lru_cache(maxsize=None)
def client(percentiles=False, kernel=False, extended=False, one_way=False):
    """The client's table; `percentiles` for --percentiles or --histogram, `kernel` for
    --timestamps kernel, `extended` for --extended answered by an extended server, `one_way`
    for --one-way (with `extended` only, of the plain variant)."""
    if one_way:
        assert extended and not percentiles and not kernel
        return Table(_dump()["client"]["one_way"])
    variant = {(False, False): "plain", (True, False): "percentiles", (False, True): "kernel",
               (True, True): "percentiles_kernel"}[(percentiles, kernel)]
    if extended:
        variant = "extended" if variant == "plain" else variant + "_extended"
    return Table(_dump()["client"][variant])


def server_variants():
    return [server(a, r) for a in (False, True) for r in (False, True)]


def client_variants():
    return [client(p, k) for p in (False, True) for k in (False, True)]


def client_extended_variants():
    return [client(p, k, True) for p in (False, True) for k in (False, True)] + [client(extended=True, one_way=True)]


def server_unaccounted(rec):
    """Datagrams of a server record neither answered nor turned away: 0 between datagrams."""
    return rec[SERVER_RECEIVED] - sum(rec.get(k, 0) for k in SERVER_OUTCOMES)


def client_in_flight(rec):
    """Tracers of a client record neither answered nor lost (yet)."""
    return rec["sent"] - (rec["received"] - rec["duplicated"]) - rec["lost"]


def assert_client_accounted(rec, in_flight_at_most):
    """The client's identity, with at most `in_flight_at_most` Tracers still in flight (the
    sessions' windows at most; at the end, what was sent within a timeout of stopping)."""
    assert 0 <= client_in_flight(rec) <= in_flight_at_most, (client_in_flight(rec), rec)
    assert rec["duplicated"] <= rec["received"] and rec["reordered"] <= rec["received"] - rec["duplicated"], rec
