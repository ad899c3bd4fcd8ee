"""Client round-trip percentiles, delay variation and histograms end to end: against a fake
reflector that delays every fifth reply by 2 ms, in both output formats and to a collector."""
import functools
import json
import re
from fractions import Fraction

import schema
from conftest import wait_for
from fake_collector import FakeCollector, write_config
from fake_reflector import FakeReflector, Reply

KEY = 0x9E7C
DELAY_S = 0.002
PLAIN, DISTRIBUTION = schema.client(), schema.client(percentiles=True)
BASE_KEYS = PLAIN.record_keys()
# What --percentiles adds: its keys, and its text pieces in their order in lines.
PERCENTILE_KEYS = [k for k in DISTRIBUTION.keys if k not in PLAIN.keys]
HISTOGRAM_KEYS = list(schema.HISTOGRAM_KEYS)
TEXT_PIECES = [r.name for r in DISTRIBUTION.interval_order if r.key in PERCENTILE_KEYS]
GAMMA = Fraction(51, 50)


@functools.lru_cache(maxsize=None)
def representative(i):
    """2·γ^i / (γ + 1) rounded to the nanosecond, exactly."""
    return int(2 * GAMMA ** i / (GAMMA + 1) + Fraction(1, 2))


def percentile(index, count, per_mille):
    total = sum(count)
    if total == 0:
        return 0
    rank = (total * per_mille + 999) // 1000
    seen = 0
    for i, c in zip(index, count):
        seen += c
        if seen >= rank:
            return representative(i)
    raise AssertionError("rank beyond the histogram")


def every_fifth_delayed(tr, src, fake):
    r = Reply().add(fake.reflect(tr), delay=DELAY_S if tr["sequence"] % 5 == 0 else 0.0)
    r.valid_seqs.append(tr["sequence"])
    return r


def client_args(port, *extra, rate=100):
    return ["--key", str(KEY), "--base-port", str(port), "--num-sessions", "1", "--rate", str(rate),
            "--interval", "1", "--no-probe", *extra, "127.0.0.1"]


def run_against_delaying_fake(live, *extra, tracers=400, rate=100):
    with FakeReflector(KEY, plan=every_fifth_delayed) as fake:
        c = live(client_args(fake.base, *extra, rate=rate))
        assert wait_for(lambda: len(fake.session_tracers()) >= tracers, timeout=30), "".join(c.err)
        rc = c.stop()
        assert rc == 0, "".join(c.err)[-3000:]
    c.late = sorted(fake.late)
    return c


def quantile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def split(proc):
    recs = [json.loads(line) for line in proc.out]
    for r in recs:
        assert list(r.keys()) == sorted(r.keys()), r
    assert recs[-1]["event"] == "final" and all(r["event"] == "stat" for r in recs[:-1]), recs
    return recs[:-1], recs[-1]


def test_percentiles_see_the_delayed_fifth_and_the_final_record_covers_the_run(live):
    c = run_against_delaying_fake(live, "--output", "json", "--histogram")
    stats, final = split(c)
    assert len(stats) >= 3, stats
    for r in stats + [final]:
        assert sorted(r.keys()) == sorted(BASE_KEYS + PERCENTILE_KEYS + HISTOGRAM_KEYS), r
        assert r["rtt_hist_gamma_ppm"] == 20000
        assert len(r["rtt_hist_index"]) == len(r["rtt_hist_count"]), r
        assert r["rtt_hist_index"] == sorted(set(r["rtt_hist_index"])), "ascending, each bucket once"
        assert all(n > 0 for n in r["rtt_hist_count"]), "only buckets that hold samples"
        # The printed percentiles are those of the record's own buckets.
        for key, k in (("rtt_p50_ns", 500), ("rtt_p90_ns", 900), ("rtt_p99_ns", 990), ("rtt_p999_ns", 999)):
            assert r[key] == percentile(r["rtt_hist_index"], r["rtt_hist_count"], k), (key, r)

    # The final record holds every sample of the run: one per first reply (no reply was
    # duplicated), and at least the sum of the intervals' counts in every bucket.
    assert sum(final["rtt_hist_count"]) == final["received"] - final["duplicated"], final
    run = dict(zip(final["rtt_hist_index"], final["rtt_hist_count"]))
    summed = {}
    for r in stats:
        for i, n in zip(r["rtt_hist_index"], r["rtt_hist_count"]):
            summed[i] = summed.get(i, 0) + n
    assert all(run.get(i, 0) >= n for i, n in summed.items()), (run, summed)

    # Four replies in five come back at once, the fifth 2 ms later: p50 is an undelayed round
    # trip, p90 and p99 are delayed ones (the middle and the top twentieth of the delayed 20%),
    # so at least 2 ms plus the shortest round trip.
    idx, cnt = final["rtt_hist_index"], final["rtt_hist_count"]
    delay_ns = DELAY_S * 1e9
    undelayed = final["rtt_p50_ns"]
    assert undelayed < 0.99 * delay_ns, final
    for key in ("rtt_p90_ns", "rtt_p99_ns"):
        assert final[key] >= 0.99 * (delay_ns + final["rtt_min_ns"]), (key, final)
    # How far above: on a quiet machine (undelayed round trips within 100 µs of each other, the
    # fake's delayed replies sent within 100 µs of their time) within 5% + 100 µs of the
    # undelayed round trip plus 2 ms. A loaded machine spreads both, and the tail with them.
    quiet = percentile(idx, cnt, 790) - final["rtt_min_ns"] < 100_000 and quantile(c.late, 0.99) < 100e-6
    if quiet:
        for key in ("rtt_p90_ns", "rtt_p99_ns"):
            assert abs(final[key] - (undelayed + delay_ns)) <= 0.05 * (undelayed + delay_ns) + 100_000, \
                (key, final)
    # Each delayed reply sits between two undelayed ones: two pairs in five differ by the delay
    # plus the difference of two undelayed round trips, whose mean is 0, so the mean |IPDV| is
    # at least about 2/5 of the delay, and it is at most the mean of rtt(s+1) + rtt(s). The
    # other pairs differ by little: on a quiet machine the median |IPDV| is well below the
    # delay, and p99 is a delayed pair.
    assert 0.3 * delay_ns <= final["jitter_ns"] <= 2.02 * final["rtt_avg_ns"], final
    assert final["ipdv_p50_ns"] <= final["ipdv_p99_ns"], final
    if quiet:
        assert final["ipdv_p50_ns"] < delay_ns / 2, final
        assert final["ipdv_p99_ns"] >= 0.99 * delay_ns, final


def test_text_lines_carry_the_pieces_after_rtt_min_and_histogram_changes_no_text(live):
    for extra in (("--percentiles",), ("--histogram",)):
        c = run_against_delaying_fake(live, *extra, tracers=250)
        lines = [l for l in c.out if "rtt_min=" in l]
        assert len(lines) >= 2 and "final" in lines[-1], c.out
        for line in lines:
            names = re.findall(r" (\w+)=", line)
            at = names.index("rtt_min")
            assert names[at + 1:at + 1 + len(TEXT_PIECES)] == TEXT_PIECES, (extra, line)
            assert "hist" not in line, line
            text = line.rstrip("\n")
            if " final:" in text:
                DISTRIBUTION.read_final(text.split(" final:", 1)[1])
            else:
                DISTRIBUTION.read_interval(text.split(" ", 1)[1])
        assert re.search(r" rtt_p90=\d+\.\d\dms ", lines[-1]), lines[-1]


def test_without_the_option_nothing_changes(live):
    c = run_against_delaying_fake(live, "--output", "json", tracers=150)
    stats, final = split(c)
    for r in stats + [final]:
        assert sorted(r.keys()) == sorted(BASE_KEYS), r


def test_the_collector_receives_the_same_keys(live, tmp_path):
    with FakeCollector() as collector:
        cfg = write_config(tmp_path, collector.url)
        c = run_against_delaying_fake(live, "--output", "json", "--histogram", "--tag", "lab", "--config", cfg,
                                       tracers=250)
        stats, final = split(c)
        requests = collector.wait_requests(len(stats) + 1)
    bodies = [json.loads(r.body) for r in requests]
    assert [json.dumps(b, separators=(",", ":")) for b in bodies[:len(stats)]] == \
        [json.dumps(s, separators=(",", ":")) for s in stats]
    last = bodies[len(stats)]
    assert last["event"] == "final" and sorted(last.keys()) == sorted(final.keys())
    for key in PERCENTILE_KEYS + HISTOGRAM_KEYS:
        assert last[key] == final[key], key
