"""The native paths of the pandas stages against the same stage forced
through its library calls (the module's `pd` rebound), interleaved in one
process as in bench_stages.py: the library call in pytest-benchmark's setup
hook, the native call as the timed target, the first pair compared frame for
frame. Peak memory at the largest size comes from fresh processes
(bench/memory_worker.py, implementations "module" and "library").

Part of `make bench`; alone:
    .venv/bin/python -m pytest -c bench/pytest.ini --rootdir=. bench/bench_native_stages.py -s
"""

from __future__ import annotations

import os
import time

import pytest

from bench.bench_memory import run_worker
from bench.calls import assert_same_result, stage_call
from bench.conftest import extra_results
from bench.inputs import NATIVE_SIZES, real_flights, stage_input, synthetic_flight

# Stages with a native path under the pandas guard.
NATIVE_STAGES = ("detect_level_flights",)
BUDGET = float(os.environ.get("BENCH_SECONDS", "1.5"))
MIN_ROUNDS = 5
MAX_ROUNDS = 500


def cases():
    out = []
    for stage in NATIVE_STAGES:
        for flight in real_flights():
            out.append(pytest.param(stage, flight, id=f"{stage}-{flight.label}"))
        for rows in NATIVE_SIZES:
            flight = synthetic_flight(rows)
            out.append(pytest.param(stage, flight, id=f"{stage}-{flight.label}"))
    return out


@pytest.mark.parametrize("stage, flight", cases())
def test_native_stage(benchmark, stage, flight):
    native = stage_call("module", stage, flight, None)
    library = stage_call("library", stage, flight, None)
    library_times = []
    library_results = []

    def run_library():
        start = time.perf_counter()
        library_results[:] = [library()]
        library_times.append(time.perf_counter() - start)
        return (), {}

    run_library()
    start = time.perf_counter()
    first = native()
    probe = time.perf_counter() - start
    assert_same_result(stage, first, library_results[-1])
    rounds = max(MIN_ROUNDS, min(MAX_ROUNDS, int(BUDGET / (probe + library_times[-1]))))
    library_times.clear()

    benchmark.group = f"native {stage}"
    result = benchmark.pedantic(native, setup=run_library, rounds=rounds, iterations=1)
    assert_same_result(stage, result, library_results[-1])
    benchmark.extra_info.update(
        native_stage=stage,
        flight=flight.label,
        kind=flight.kind,
        rows=flight.rows,
        native=list(benchmark.stats.stats.data),
        library=library_times[-rounds:],
    )


@pytest.mark.parametrize("stage", NATIVE_STAGES)
def test_native_stage_peak_memory(stage):
    flight = synthetic_flight(max(NATIVE_SIZES))
    stage_input(flight, stage)  # cached on disk before the workers read it
    measured = {impl: run_worker(stage, flight, impl, None) for impl in ("module", "library")}
    extra_results.setdefault("native_memory", []).append(
        {"stage": stage, "flight": flight.label, "rows": flight.rows, **measured})
    print(f"\n{stage} {flight.label}: peak +{measured['module']['increase_mib']:.1f} MiB native, "
          f"+{measured['library']['increase_mib']:.1f} MiB library")
