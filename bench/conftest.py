"""Fixtures of the benchmark run: the sample services and the result files."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

from bench.inputs import FLIGHTS_DIR, REPO_ROOT, Flight, service_arguments

RESULTS_DIR = REPO_ROOT / "build" / "bench"
EXTRA_RESULTS = RESULTS_DIR / "extra.json"

# Filled by the memory and import benchmarks, written when the run ends.
extra_results: dict = {"memory": [], "imports": {}}


class Services:
    """One sample service per synthetic row count, one for the real flights.

    Each runs in its own process, so that serving the JSON never competes with
    the measured code for this interpreter's GIL."""

    def __init__(self):
        self._running: dict[str, tuple[subprocess.Popen, str]] = {}

    def base_url(self, flight: Flight) -> str:
        if flight.kind == "real":
            key, args = "real", ["--flights", str(FLIGHTS_DIR), "--no-synthetic"]
        else:
            key, args = f"rows-{flight.rows}", service_arguments(flight.rows)
        if key not in self._running:
            process = subprocess.Popen(
                [sys.executable, "-m", "bench.flight_service", *args],
                cwd=REPO_ROOT,
                stdout=subprocess.PIPE,
                text=True,
            )
            url = process.stdout.readline().strip()
            if not url.startswith("http"):
                process.kill()
                raise RuntimeError(f"sample service did not start: {url!r}")
            self._running[key] = (process, url)
        return self._running[key][1]

    def close(self):
        for process, _ in self._running.values():
            process.terminate()
        for process, _ in self._running.values():
            process.wait(timeout=10)
        self._running.clear()


@pytest.fixture(scope="session")
def services():
    running = Services()
    yield running
    running.close()


def pytest_sessionfinish(session, exitstatus):
    kinds = ("memory", "imports", "dbscan_native", "native_paths", "native_paths_zones")
    if any(extra_results.get(key) for key in kinds):
        RESULTS_DIR.mkdir(parents=True, exist_ok=True)
        EXTRA_RESULTS.write_text(json.dumps(extra_results, indent=1))


def pytest_report_header(config):
    return f"benchmark results go to {RESULTS_DIR} (cores: {os.cpu_count()})"
