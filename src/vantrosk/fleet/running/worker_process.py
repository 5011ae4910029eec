"""A local worker process: how it starts (quiet, within its share of cores and memory,
dying with the run) and how it skips the flights it holds once the run stops."""

from __future__ import annotations

import logging
import os
import signal
from typing import Any

from . import analysis_module, worker
from .lifeline import die_with_parent, watch_run_process
from .memory import cap_worker_memory
from .tasks import Task

# Set by the parent of local workers when a run stops early: flights the pool has
# already taken from the run but not started are skipped.
_stopping = None


def analyse_unless_stopped(task: Task) -> dict | None:
    if _stopping is not None and _stopping.is_set():
        return None
    return worker.analyse(task)  # by module: a benchmark swaps in an analysis that costs nothing


def quiet_worker(threads: int, pids: Any = None, stopping: Any = None, memory: int | None = None) -> None:
    """Initializer of local worker processes: Ctrl-C is the parent's to handle, the
    analyzer's log lines end up in each flight's reason, not on the terminal, each
    worker keeps to its share of the cores and tells its process id to ``pids`` (a
    queue), so the parent can end it in the middle of a flight, skips the flights it
    was handed once ``stopping`` (an event) is set, dies with the run's process (see
    lifeline) and may take ``memory`` bytes for its flights.

    DBSCAN runs with ``n_jobs=-1``, which joblib turns into one thread per core, and
    BLAS starts as many; with a worker per core that is cores squared threads."""
    global _stopping
    _stopping = stopping
    die_with_parent()
    watch_run_process()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if pids is not None:
        pids.put(os.getpid())
    silence_logging()
    os.environ["LOKY_MAX_CPU_COUNT"] = str(threads)  # what joblib's n_jobs=-1 resolves to
    analysis_module.hold_threads(threads)
    cap_worker_memory(memory)  # last: the start-up above is what the cap comes on top of


def silence_logging() -> None:
    root = logging.getLogger()
    if not root.handlers:
        root.addHandler(logging.NullHandler())
