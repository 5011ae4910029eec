"""Peak resident memory per stage and size, the extension next to the baseline.

Every measurement is a fresh process (bench/memory_worker.py). They run a
few at a time, since a peak does not depend on the speed of the neighbours.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from bench.conftest import extra_results
from bench.inputs import DBSCAN_SIZES, REPO_ROOT, SIZES, STAGES, stage_input, synthetic_flight

PARALLEL = int(os.environ.get("BENCH_MEMORY_JOBS", "4"))


def jobs():
    out = []
    for stage in STAGES:
        for rows in DBSCAN_SIZES if stage == "dbscan_noise_filter" else SIZES:
            out.append((stage, synthetic_flight(rows)))
    return out


def run_worker(stage, flight, impl, base_url):
    command = [sys.executable, "-m", "bench.memory_worker", stage, flight.label, impl]
    if base_url is not None:
        command.append(base_url)
    done = subprocess.run(command, cwd=REPO_ROOT, capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        if "NotImplementedError" in done.stderr:
            return None
        raise RuntimeError(f"{' '.join(command[3:])} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def memory(request, services):
    # Only the cases selected for this run (pytest -k).
    selected = [
        item.callspec.params
        for item in request.session.items
        if getattr(item, "originalname", None) == "test_peak_memory"
    ]
    work = []
    for stage, flight in ((p["stage"], p["flight"]) for p in selected):
        # Inputs are cached on disk once, before the workers read them.
        stage_input(flight, stage)
        base_url = services.base_url(flight) if stage in ("fetch_data", "analyze_flight") else None
        for impl in ("module", "baseline"):
            work.append((stage, flight, impl, base_url))
    with ThreadPoolExecutor(PARALLEL) as pool:
        futures = {(s, f.label, i): pool.submit(run_worker, s, f, i, u) for s, f, i, u in work}
        return {key: future for key, future in futures.items()}


@pytest.mark.parametrize("stage, flight", [pytest.param(s, f, id=f"{s}-{f.label}") for s, f in jobs()])
def test_peak_memory(memory, stage, flight):
    measured = {impl: memory[stage, flight.label, impl].result() for impl in ("module", "baseline")}
    if measured["module"] is None:
        pytest.skip(f"{stage} is not implemented yet")
    extra_results["memory"].append({"stage": stage, "flight": flight.label, "rows": flight.rows, **measured})
