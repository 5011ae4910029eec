"""One flight's analysis, run inside a worker (a local process, a Dask worker or the caller).

The flight goes through the analyzer's own stage methods, so the sample counts and
the error text each stage logs are at hand; the level flights are those that
``analyze_flight`` would return for the same settings.
"""

from __future__ import annotations

import logging
import signal
import threading
import time
from datetime import timedelta
from pathlib import Path
from typing import NamedTuple

from vantrosk.conventions import level_flight_span

from .settings import Settings

DATA_FETCH_FAILED = "DATA_FETCH_FAILED"
FILTERING_FAILED = "FILTERING_FAILED"


class Task(NamedTuple):
    settings: Settings
    fid: int | str
    trace: str | None = None  # a recorded trace to read instead of fetching
    plots: str | None = None  # folder for the flight's picture
    plot_format: str = "png"


# One analyzer (and so one HTTP session with its pooled connections) per settings
# and thread: Dask runs several tasks of one worker process in threads.
_local = threading.local()


def analyzer_for(settings: Settings):
    cache = getattr(_local, "analyzers", None)
    if cache is None:
        cache = _local.analyzers = {}
    analyzer = cache.get(settings)
    if analyzer is None:
        from vantrosk.quelmar import AltitudeAnalyzer

        # fid is only the analyzer's default flight; every stage call names its own.
        analyzer = cache[settings] = AltitudeAnalyzer(0, **settings.analyzer_kwargs())
    return analyzer


class _StageLog(logging.Handler):
    """Keeps the warning and error lines the analyzer logs on this thread during one stage.

    It sits on the "vantrosk" logger, not on the root: the analyzer adds a filter to
    every root handler at construction, and records of other threads' flights must
    not count for this one."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.thread = threading.get_ident()
        self.errors: list[str] = []
        self.warnings: list[str] = []

    def emit(self, record):
        if record.thread == self.thread:
            (self.errors if record.levelno >= logging.ERROR else self.warnings).append(record.getMessage())

    def reason(self, fallback: str) -> str:
        lines = self.errors or self.warnings
        return lines[-1] if lines else fallback


class _captured:
    def __enter__(self) -> _StageLog:
        self.handler = _StageLog()
        logging.getLogger("vantrosk").addHandler(self.handler)
        return self.handler

    def __exit__(self, *exc):
        logging.getLogger("vantrosk").removeHandler(self.handler)


# Set by the parent of local workers when a run stops early: flights the pool has
# already taken from the run but not started are skipped.
_stopping = None


def analyse_unless_stopped(task: Task) -> dict | None:
    if _stopping is not None and _stopping.is_set():
        return None
    return analyse(task)


def quiet_worker(threads: int, pids=None, stopping=None):
    """Initializer of local worker processes: Ctrl-C is the parent's to handle, the
    analyzer's log lines end up in each flight's reason, not on the terminal, each
    worker keeps to its share of the cores and tells its process id to ``pids`` (a
    queue), so the parent can end it in the middle of a flight, and skips the flights
    it was handed once ``stopping`` (an event) is set.

    DBSCAN runs with ``n_jobs=-1``, which joblib turns into one thread per core, and
    BLAS starts as many; with a worker per core that is cores squared threads."""
    import os

    global _stopping
    _stopping = stopping
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if pids is not None:
        pids.put(os.getpid())
    silence_logging()
    os.environ["LOKY_MAX_CPU_COUNT"] = str(threads)  # what joblib's n_jobs=-1 resolves to
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return
    threadpool_limits(threads)


def silence_logging():
    root = logging.getLogger()
    if not root.handlers:
        root.addHandler(logging.NullHandler())


def level_flight_records(levels, tz) -> list[dict]:
    """The level-flight table as plain records with ISO 8601 times carrying their UTC offset."""
    records = []
    if levels is None or levels.empty:
        return records
    # Plain lists: selecting columns and itertuples cost a millisecond a flight, a
    # few percent of a simple-method analysis.
    columns = (levels[name].tolist() for name in ("start_time", "end_time", "duration", "altitude"))
    for start_text, end_text, duration, altitude in zip(*columns, strict=True):
        start, end = level_flight_span(start_text, end_text, tz)
        records.append(
            {
                "start": start.isoformat(),
                "end": end.isoformat(),
                "duration_s": int((end - start) / timedelta(seconds=1)),
                "duration": duration,
                "altitude": int(altitude),
            }
        )
    return records


def analyse(task: Task) -> dict:
    """The result of one flight: fid, error, reason, sample counts, stage metrics, level flights."""
    settings, fid = task.settings, task.fid
    analyzer = analyzer_for(settings)
    metrics: dict[str, float] = {}
    result = {
        "fid": fid,
        "error": None,
        "reason": None,
        "samples_fetched": None,
        "samples_kept": None,
        "noise_method": settings.method,
        "timezone": settings.timezone_name,
        "metrics": metrics,
        "level_flights": [],
    }
    raw = filtered = levels = None
    try:
        with _captured() as log:
            if task.trace is None:
                raw, metrics["fetch"] = analyzer.fetch_data(fid)
            else:
                raw, metrics["fetch"] = _read_trace(task.trace, log)
        if raw is None or raw.empty:
            result["error"] = DATA_FETCH_FAILED
            result["reason"] = log.reason("the flight has no samples")
            if raw is not None:
                result["samples_fetched"] = 0
            return result
        result["samples_fetched"] = len(raw)

        with _captured() as log:
            if analyzer.noise_method == "dbscan":
                filtered, metrics["filter"] = analyzer.dbscan_noise_filter(raw)
            else:
                filtered, metrics["filter"] = analyzer.simple_noise_filter(raw)
        if filtered is None or filtered.empty:
            result["error"] = FILTERING_FAILED
            result["reason"] = log.reason("the filter kept no samples")
            if filtered is not None:
                result["samples_kept"] = 0
            return result
        result["samples_kept"] = len(filtered)

        levels, metrics["detect"] = analyzer.detect_level_flights(filtered)
        metrics["total"] = sum(metrics.values())
        result["level_flights"] = level_flight_records(levels, analyzer.timezone)
        return result
    finally:
        if task.plots is not None:
            _draw(task, raw, filtered, levels, result)


def _read_trace(path: str, log: _StageLog):
    from .inputs import load_trace

    start = time.time()
    try:
        frame = load_trace(path)
    except Exception as exc:  # a file that cannot be read is this flight's fetch failure
        log.errors.append(f"Trace read failed for {Path(path).name}: {exc}")
        frame = None
    return frame, time.time() - start


def _draw(task: Task, raw, filtered, levels, result: dict):
    from vantrosk.plot import plot_flight, save_figure

    figure = plot_flight(
        raw,
        filtered,
        levels,
        fid=task.fid,
        timezone=task.settings.timezone_name,
        method=task.settings.method,
        error=result["error"],
        reason=result["reason"],
        jump_threshold=task.settings.simple_jump_threshold,
        window_size=task.settings.simple_window_size,
        dbscan_eps=task.settings.dbscan_eps,
    )
    save_figure(figure, Path(task.plots) / f"{task.fid}.{task.plot_format}")
