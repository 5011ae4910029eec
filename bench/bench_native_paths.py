"""The native pandas stages against their library path: the same stage of
the extension, once as it runs and once with the module's `pd` rebound so
that its guard sends every call through pandas.

Timings alternate the two paths call by call in this process, so drift hits
both alike; the first pair checks that both return the same frame, index
type included. Peak memory at the largest size is measured in fresh
processes (bench/memory_worker.py with "module" and "library").

Part of `make bench`; alone (BENCHMARKS.md is rewritten only by the full run):
    .venv/bin/python -m pytest -c bench/pytest.ini --rootdir=. bench/bench_native_paths.py -s
"""

from __future__ import annotations

import datetime
import os
import time
import zoneinfo

import pandas as pd
import pytest

from bench.bench_memory import run_worker
from bench.calls import IMPLEMENTATIONS, stage_call
from bench.conftest import extra_results
from bench.inputs import real_flights, stage_input, synthetic_flight

# The stages with a native path under a pandas guard.
NATIVE_STAGES = ("simple_noise_filter", "detect_level_flights")
SYNTHETIC_ROWS = (1_000, 3_600, 100_000, 1_000_000)
MEMORY_ROWS = 1_000_000
BUDGET = float(os.environ.get("BENCH_SECONDS", "1.5"))
MIN_ROUNDS, MAX_ROUNDS = 5, 400


def cases():
    flights = real_flights()
    out = []
    for stage in NATIVE_STAGES:
        out += [pytest.param(stage, f, id=f"{stage}-{f.label}") for f in flights]
        if not flights:
            out.append(
                pytest.param(
                    stage, None, id=f"{stage}-real", marks=pytest.mark.skip(reason="../shared/flights is absent")
                )
            )
        out += [pytest.param(stage, synthetic_flight(rows), id=f"{stage}-synthetic-{rows}") for rows in SYNTHETIC_ROWS]
    return out


def assert_same_frame(native, library):
    assert type(native) is tuple and type(native[1]) is float
    if library[0] is None:
        assert native[0] is None
        return
    pd.testing.assert_frame_equal(native[0], library[0], check_exact=True, check_index_type=True)
    assert type(native[0].index) is type(library[0].index)


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


@pytest.mark.parametrize("stage, flight", cases())
def test_native_path_speed(stage, flight):
    native = stage_call("module", stage, flight, None)
    library = stage_call("library", stage, flight, None)
    # Warm-up pair: one-off costs, the comparison, the per-call cost.
    library_seconds, library_result = timed(library)
    native_seconds, native_result = timed(native)
    assert_same_frame(native_result, library_result)
    rounds = max(MIN_ROUNDS, min(MAX_ROUNDS, int(BUDGET / (native_seconds + library_seconds))))
    native_times, library_times = [], []
    for _ in range(rounds):
        library_times.append(timed(library)[0])
        native_times.append(timed(native)[0])
    extra_results.setdefault("native_paths", []).append(
        {
            "stage": stage,
            "flight": flight.label,
            "rows": flight.rows,
            "native": native_times,
            "library": library_times,
        }
    )


@pytest.mark.parametrize("stage", NATIVE_STAGES)
def test_native_path_memory(stage):
    flight = synthetic_flight(MEMORY_ROWS)
    stage_input(flight, stage)  # cached on disk before the workers read it
    measured = {impl: run_worker(stage, flight, impl, None) for impl in ("module", "library")}
    extra_results.setdefault("native_paths_memory", []).append(
        {"stage": stage, "flight": flight.label, "rows": flight.rows, **measured}
    )


def zone_inputs(stage, flight, folder):
    """The stage's input twice: times in datetime.timezone.utc and ns, and
    the same table as pd.read_parquet returns it (zoneinfo's UTC, us)."""
    table = stage_input(flight, stage)
    stdlib = table.assign(time=table["time"].dt.tz_convert(datetime.UTC).dt.as_unit("ns"))
    path = folder / f"{stage}.parquet"
    table.assign(time=table["time"].dt.as_unit("us")).to_parquet(path)
    parquet = pd.read_parquet(path)
    assert stdlib["time"].dt.tz is datetime.UTC
    assert parquet["time"].dt.tz is zoneinfo.ZoneInfo("UTC") and parquet["time"].dt.unit == "us"
    return stdlib, parquet


@pytest.mark.parametrize("stage", NATIVE_STAGES)
def test_native_path_speed_by_time_zone(stage, tmp_path):
    pytest.importorskip("pyarrow")
    flight = synthetic_flight(3_600)
    stdlib, parquet = zone_inputs(stage, flight, tmp_path)
    method = getattr(IMPLEMENTATIONS["module"](flight.fid, table=flight.table), stage)
    stdlib_seconds, stdlib_result = timed(lambda: method(stdlib))
    parquet_seconds, parquet_result = timed(lambda: method(parquet))
    if stage == "simple_noise_filter":  # the same rows, each frame in its own zone and unit
        assert parquet_result[0]["time"].dt.tz is zoneinfo.ZoneInfo("UTC")
        pd.testing.assert_frame_equal(
            parquet_result[0].assign(time=parquet_result[0]["time"].dt.as_unit("ns")),
            stdlib_result[0],
            check_exact=True,
        )
    else:
        assert_same_frame(parquet_result, stdlib_result)
    rounds = max(MIN_ROUNDS, min(MAX_ROUNDS, int(BUDGET / (stdlib_seconds + parquet_seconds))))
    stdlib_times, parquet_times = [], []
    for _ in range(rounds):
        stdlib_times.append(timed(lambda: method(stdlib))[0])
        parquet_times.append(timed(lambda: method(parquet))[0])
    extra_results.setdefault("native_paths_zones", []).append(
        {
            "stage": stage,
            "flight": flight.label,
            "rows": flight.rows,
            "stdlib": stdlib_times,
            "parquet": parquet_times,
        }
    )
