"""The analysis module in a worker: loaded only for a flight on the per-flight path, and then
as if it had been part of the worker's start-up."""

from __future__ import annotations

import os
import sys

from .memory import as_start_up

# A local worker's share of the cores (None elsewhere).
_threads: int | None = None


def hold_threads(threads: int) -> None:
    """Keep this worker's BLAS and OpenMP thread pools, those loaded now and later, to ``threads``."""
    global _threads
    _threads = threads
    _limit_threads(threads)


def _limit_threads(threads: int) -> None:
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        pass
    else:
        threadpool_limits(threads)


def load_analysis_module() -> None:
    """Import the analysis module (pandas, scikit-learn) if this process has not yet.

    In a local worker it loads as part of the start-up: the BLAS libraries it brings start
    with the worker's share of threads (OpenBLAS reserves a buffer per thread at load, one
    per core by default, and aborts the process when the memory cap refuses them), its
    memory is not counted against the cap, and its thread pools are held to the share."""
    if "vantrosk.quelmar" in sys.modules or _threads is None:
        import vantrosk.quelmar  # noqa: F401

        return
    os.environ["OPENBLAS_NUM_THREADS"] = str(_threads)
    with as_start_up():
        import vantrosk.quelmar  # noqa: F401
    _limit_threads(_threads)
