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

from .deadline import FlightTimeout, deadline
from .inputs import TraceRefused
from .limits import Limits, format_size, give_memory_back
from .settings import Settings

DATA_FETCH_FAILED = "DATA_FETCH_FAILED"
FILTERING_FAILED = "FILTERING_FAILED"


class Task(NamedTuple):
    settings: Settings
    fid: int | str
    trace: str | None = None  # a recorded trace to read instead of fetching
    plots: str | None = None  # folder for the flight's picture
    plot_format: str = "png"
    limits: Limits = Limits()  # deadline and caps of the run
    samples: object = None  # a flight's rows from a table of many (FlightSamples), or where they lie (FlightRows)


# One analyzer (and so one HTTP session with its pooled connections) per settings
# and thread: Dask runs several tasks of one worker process in threads.
_local = threading.local()


def analyzer_for(settings: Settings, answer_cap: int | None = None):
    cache = getattr(_local, "analyzers", None)
    if cache is None:
        cache = _local.analyzers = {}
    analyzer = cache.get((settings, answer_cap))
    if analyzer is None:
        from vantrosk.quelmar import AltitudeAnalyzer

        from .capped_http import cap_answers

        # fid is only the analyzer's default flight; every stage call names its own.
        analyzer = cache[settings, answer_cap] = AltitudeAnalyzer(0, **settings.analyzer_kwargs())
        cap_answers(analyzer, answer_cap)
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


def quiet_worker(threads: int, pids=None, stopping=None, memory: int | None = None):
    """Initializer of local worker processes: Ctrl-C is the parent's to handle, the
    analyzer's log lines end up in each flight's reason, not on the terminal, each
    worker keeps to its share of the cores and tells its process id to ``pids`` (a
    queue), so the parent can end it in the middle of a flight, skips the flights it
    was handed once ``stopping`` (an event) is set, dies with the run's process (see
    lifeline) and may take ``memory`` bytes for its flights.

    DBSCAN runs with ``n_jobs=-1``, which joblib turns into one thread per core, and
    BLAS starts as many; with a worker per core that is cores squared threads."""
    import os

    from .lifeline import die_with_parent, watch_run_process
    from .limits import cap_worker_memory

    global _stopping
    _stopping = stopping
    die_with_parent()
    watch_run_process()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if pids is not None:
        pids.put(os.getpid())
    silence_logging()
    os.environ["LOKY_MAX_CPU_COUNT"] = str(threads)  # what joblib's n_jobs=-1 resolves to
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        pass
    else:
        threadpool_limits(threads)
    cap_worker_memory(memory)  # last: the start-up above is what the cap comes on top of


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


_DOING = {
    "fetch": "fetching its samples",
    "read": "reading its trace",
    "filter": "filtering its samples",
    "detect": "detecting its level flights",
}


def analyse(task: Task) -> dict:
    """The result of one flight: fid, error, reason, sample counts, stage metrics, level flights.

    Whatever happens inside, the flight ends with a result: past its deadline, out of
    memory or with an exception no stage handled, it fails alone with the reason."""
    settings, fid, limits = task.settings, task.fid, task.limits
    analyzer = analyzer_for(settings, limits.max_trace_size)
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
    frames = _Frames()
    try:
        try:
            with deadline(limits.flight_timeout):
                _stages(task, analyzer, result, frames)
        except FlightTimeout:
            _drop_stage_logs()  # the deadline may have struck between adding a stage's log and removing it
            _fail(result, frames.stage, f"Flight {fid} passed its deadline of {limits.flight_timeout:g} s while "
                  f"{_DOING[frames.stage]} (--flight-timeout)")  # fmt: skip
        except MemoryError:
            cap = limits.max_worker_memory
            held = f" than the {format_size(cap)} a worker may hold (--max-worker-memory)" if cap else ""
            frames.clear()
            give_memory_back()
            _fail(result, frames.stage, f"Flight {fid} needed more memory{held} while {_DOING[frames.stage]}")
        except TraceRefused:  # not one flight's trace: the run stops, nothing is analysed wrongly
            raise
        except Exception as exc:  # no stage handled it: this flight fails, the run goes on
            _fail(result, frames.stage, f"Flight {fid} failed while {_DOING[frames.stage]}: "
                  f"{type(exc).__name__}: {exc}")  # fmt: skip
        return result
    finally:
        if task.plots is not None:
            _draw(task, frames.raw, frames.filtered, frames.levels, result)


class _Frames:
    """What a flight's stages produced so far, and the stage it is in."""

    __slots__ = ("raw", "filtered", "levels", "stage")

    def __init__(self):
        self.raw = self.filtered = self.levels = None
        self.stage = "fetch"

    def clear(self):
        self.raw = self.filtered = self.levels = None


def _drop_stage_logs() -> None:
    logger = logging.getLogger("vantrosk")
    for handler in list(logger.handlers):
        if isinstance(handler, _StageLog) and handler.thread == threading.get_ident():
            logger.removeHandler(handler)


def _fail(result: dict, stage: str, reason: str) -> None:
    result["error"] = DATA_FETCH_FAILED if stage in ("fetch", "read") else FILTERING_FAILED
    result["reason"] = reason
    result["level_flights"] = []


def _stages(task: Task, analyzer, result: dict, frames: _Frames) -> None:
    fid, metrics = task.fid, result["metrics"]
    with _captured() as log:
        if task.samples is not None:
            raw, metrics["fetch"] = _sample_table(task.samples, log)
        elif task.trace is None:
            raw, metrics["fetch"] = analyzer.fetch_data(fid)
        else:
            frames.stage = "read"
            raw, metrics["fetch"] = _read_trace(task.trace, log, task.limits.max_trace_size)
    frames.raw = raw
    if raw is None or raw.empty:
        result["error"] = DATA_FETCH_FAILED
        result["reason"] = log.reason("the flight has no samples")
        if raw is not None:
            result["samples_fetched"] = 0
        return
    result["samples_fetched"] = len(raw)

    frames.stage = "filter"
    with _captured() as log:
        if analyzer.noise_method == "dbscan":
            filtered, metrics["filter"] = analyzer.dbscan_noise_filter(raw)
        else:
            filtered, metrics["filter"] = analyzer.simple_noise_filter(raw)
    frames.filtered = filtered
    if filtered is None or filtered.empty:
        result["error"] = FILTERING_FAILED
        result["reason"] = log.reason("the filter kept no samples")
        if filtered is not None:
            result["samples_kept"] = 0
        return
    result["samples_kept"] = len(filtered)

    frames.stage = "detect"
    frames.levels, metrics["detect"] = analyzer.detect_level_flights(filtered)
    metrics["total"] = sum(metrics.values())
    result["level_flights"] = level_flight_records(frames.levels, analyzer.timezone)


def _read_trace(path: str, log: _StageLog, cap: int | None = None):
    from .inputs import load_trace

    start = time.time()
    try:
        frame = load_trace(path, cap)
    except (MemoryError, TraceRefused):  # the worker's cap, or not one flight: analyse and the run see to them
        raise
    except Exception as exc:  # a file that cannot be read is this flight's fetch failure
        text = str(exc) or type(exc).__name__
        log.errors.append(f"Trace read failed for {Path(path).name}: {text}")
        frame = None
    return frame, time.time() - start


def _sample_table(samples, log: _StageLog):
    from .samples import sample_table

    start = time.time()
    try:
        frame = sample_table(samples)
    except MemoryError:
        raise
    except Exception as exc:  # times or values that make no flight sample table: this flight's failure
        log.errors.append(f"Samples of flight {samples.fid} unusable: {exc}")
        frame = None
    return frame, time.time() - start


def analyse_batch(fn, batch: list[Task]) -> tuple[list, float]:
    """``fn`` (``analyse``, or ``analyse_unless_stopped``) on each flight of a batch, in
    its order, and the seconds they took."""
    from .batches import run_batch

    return run_batch(fn, batch, prepare=_rows_read)


def _rows_read(batch: list[Task]) -> list[Task]:
    """The batch with the rows of its flights from table files read in one pass; should that
    fail, each flight reads its own rows and fails alone with the reason."""
    from .samples import FlightRows

    placed = [i for i, task in enumerate(batch) if isinstance(task.samples, FlightRows)]
    if not placed:
        return batch
    from .table_rows import read_rows

    try:
        samples = read_rows([batch[i].samples for i in placed])
    except Exception:  # noqa: BLE001  (each flight's own read reports it)
        return batch
    batch = list(batch)
    for i, flight in zip(placed, samples, strict=True):
        batch[i] = batch[i]._replace(samples=flight)
    return batch


def _draw(task: Task, raw, filtered, levels, result: dict):
    from vantrosk.plot import plot_flight, save_figure

    from .names import picture_name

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
    save_figure(figure, Path(task.plots) / picture_name(task.fid, task.plot_format))
