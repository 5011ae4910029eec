"""Stage timings, the extension interleaved with the plain-Python baseline.

Each case runs the baseline in pytest-benchmark's setup hook and the extension
as the timed target, so the two alternate round by round in one process and
drift (frequency scaling, other load) hits both alike. The first pair checks
that both return the same frame.
"""

from __future__ import annotations

import os
import time

import pytest

from bench.calls import assert_same_result, stage_call
from bench.inputs import DBSCAN_SIZES, SIZES, STAGES, real_flights, stage_input, synthetic_flight

# Seconds of measured calls per implementation and case; `make bench
# BENCH_SECONDS=...` trades precision for run time.
BUDGET = float(os.environ.get("BENCH_SECONDS", "1.5"))
MIN_ROUNDS = 5
MAX_ROUNDS = 200
# DBSCAN from this many rows (a minute a call) gets one measured pair and no
# separate warm-up pair.
SINGLE_PAIR_ROWS = 8_000


def cases():
    out = []
    flights = real_flights()
    for stage in STAGES:
        sizes = DBSCAN_SIZES if stage == "dbscan_noise_filter" else SIZES
        for flight in flights:
            out.append(pytest.param(stage, flight, id=f"{stage}-{flight.label}"))
        if not flights:
            out.append(
                pytest.param(
                    stage, None, id=f"{stage}-real", marks=pytest.mark.skip(reason="../shared/flights is absent")
                )
            )
        for rows in sizes:
            flight = synthetic_flight(rows)
            out.append(pytest.param(stage, flight, id=f"{stage}-{flight.label}"))
    return out


def single_pair(stage, flight):
    # A flight with nulls fails at DBSCAN's first fit, in milliseconds.
    if stage != "dbscan_noise_filter" or flight.rows < SINGLE_PAIR_ROWS:
        return False
    return not stage_input(flight, stage)["value"].isna().any()


@pytest.mark.parametrize("stage, flight", cases())
def test_stage(benchmark, services, stage, flight):
    base_url = services.base_url(flight) if stage in ("fetch_data", "analyze_flight") else None
    module = stage_call("module", stage, flight, base_url)
    baseline = stage_call("baseline", stage, flight, base_url)

    baseline_times = []
    baseline_results = []

    def run_baseline():
        start = time.perf_counter()
        result = baseline()
        baseline_times.append(time.perf_counter() - start)
        # Only the latest result is kept, as pytest-benchmark keeps the target's.
        baseline_results[:] = [result]
        return (), {}

    if single_pair(stage, flight):
        rounds, warmup = 1, 0
    else:
        # Warm-up pair: first calls, the comparison, and the per-call cost.
        run_baseline()
        start = time.perf_counter()
        try:
            first = module()
        except NotImplementedError as exc:
            pytest.skip(f"not implemented yet: {exc}")
        probe = time.perf_counter() - start
        assert_same_result(stage, first, baseline_results[-1])
        # The faster of the two: whichever ran first also paid one-off costs
        # (the service building a flight's answer, pandas' lazy imports).
        rounds = max(MIN_ROUNDS, min(MAX_ROUNDS, int(BUDGET / min(probe, baseline_times[-1]))))
        warmup = 0
        baseline_times.clear()

    benchmark.group = stage
    try:
        result = benchmark.pedantic(module, setup=run_baseline, rounds=rounds, warmup_rounds=warmup, iterations=1)
    except NotImplementedError as exc:
        pytest.skip(f"not implemented yet: {exc}")
    assert_same_result(stage, result, baseline_results[-1])

    benchmark.extra_info.update(
        stage=stage,
        flight=flight.label,
        kind=flight.kind,
        rows=flight.rows,
        module=list(benchmark.stats.stats.data),
        baseline=baseline_times[-rounds:],
    )
