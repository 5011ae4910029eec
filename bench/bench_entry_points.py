"""Calls where the module's own code is most of the time: what each entry
point and each owned reference costs (the thread-state test in every
reference's destructor and in the handling scope shows here first, if
anywhere). Extension only; no baseline to compare with.

Part of `make bench`; alone:
    .venv/bin/python -m pytest -c bench/pytest.ini --rootdir=. bench/bench_entry_points.py
"""

from __future__ import annotations

import logging

import numpy as np
import pandas as pd
import pytest

import vantrosk._kernels as kernels
import vantrosk.quelmar as quelmar

EMPTY = pd.DataFrame({"time": pd.to_datetime([], utc=True), "value": np.array([], dtype="int64")})
NO_VALUE = pd.DataFrame({"time": pd.to_datetime(["2024-01-01"], utc=True)})
EIGHT = np.arange(8, dtype="float64")


def failing_stage_in_except_block():
    # A handled exception, a failing stage inside it (HandlingScope), its
    # error line composed but not emitted at the default level.
    try:
        raise KeyError("outer")
    except KeyError:
        return quelmar.AltitudeAnalyzer(1).simple_noise_filter(NO_VALUE)


# name: (call, rounds of 5 calls), about a second each.
CALLS = {
    "AltitudeAnalyzer(1)": (lambda: quelmar.AltitudeAnalyzer(1), 10_000),
    "detect_level_flights, empty frame": (lambda: quelmar.AltitudeAnalyzer(1).detect_level_flights(EMPTY), 30),
    "failing stage inside an except block": (failing_stage_in_except_block, 1_000),
    "_kernels.numpy_sum, 8 values": (lambda: kernels.numpy_sum(EIGHT), 100_000),
}


@pytest.fixture
def quiet_errors():
    # The failing stage's error line goes to a handler that drops it, not to
    # logging's last resort on stderr; on the module's logger, since every
    # analyzer adds a filter to each handler of the root logger.
    handler = logging.NullHandler()
    logging.getLogger("vantrosk").addHandler(handler)
    yield
    logging.getLogger("vantrosk").removeHandler(handler)


@pytest.mark.parametrize("name", CALLS)
def test_entry_point(benchmark, quiet_errors, name):
    call, rounds = CALLS[name]
    benchmark.extra_info["entry_point"] = name
    benchmark.pedantic(call, rounds=rounds, iterations=5, warmup_rounds=rounds // 20)
