"""The DBSCAN filter's native path against the same filter forced through
scikit-learn (the module's DBSCAN rebound to a subclass), each call in a
fresh process so that its peak resident memory is its own. Recorded flights
are fetched from the sample service in that process, so their peak covers
fetching and filtering.

Part of `make bench`; alone (BENCHMARKS.md is rewritten only by the full run):
    .venv/bin/python -m pytest -c bench/pytest.ini --rootdir=. bench/bench_dbscan_native.py -s
"""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

from bench.conftest import extra_results
from bench.inputs import REPO_ROOT, real_flights

BOTH = ("native", "scikit-learn")
# The recorded flights and the synthetic sweep on both paths; the two
# absolute targets (100,000 integer altitudes, 16,000 distinct values with
# every candidate scored) on the native path only, scikit-learn would take
# many minutes and gigabytes there.
CASES = [
    *((label, path) for label in ("3-belevingsvlucht", "5-noisy_time_issue", "6-inflight_refuelling") for path in BOTH),
    *((f"synthetic-{rows}", path) for rows in (1_000, 10_000, 50_000) for path in BOTH),
    ("integer-100000", "native"),
    ("distinct-16000", "native"),
]


def recorded(label):
    return any(flight.label == label for flight in real_flights())


@pytest.mark.parametrize("case, path", [pytest.param(c, p, id=f"dbscan_native-{c}-{p}") for c, p in CASES])
def test_dbscan_native(services, case, path):
    command = [sys.executable, "-m", "bench.dbscan_native_worker", case, path]
    if case.split("-")[0] not in ("synthetic", "integer", "distinct"):
        if not recorded(case):
            pytest.skip("../shared/flights is absent")
        flight = next(f for f in real_flights() if f.label == case)
        command.append(services.base_url(flight))
    done = subprocess.run(command, cwd=REPO_ROOT, capture_output=True, text=True, timeout=1800)
    if done.returncode == -9:  # the kernel's out-of-memory killer: scikit-learn on 50,000 rows here
        extra_results.setdefault("dbscan_native", []).append({"case": case, "path": path, "killed": True})
        pytest.skip(f"{case} {path}: killed (SIGKILL, out of memory)")
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    extra_results.setdefault("dbscan_native", []).append(result)
    print(
        f"\n{case} {path}: {result['seconds']:.3f} s, peak {result['peak_mib']:.0f} MiB, "
        f"kept {result['kept']}, min_samples={result['min_samples']}"
    )
