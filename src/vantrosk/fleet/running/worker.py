"""One flight's analysis, run inside a worker (a local process, a Dask worker or the caller).

The flight goes through the analyzer's own stage methods, so the sample counts and
the error text each stage logs are at hand; the level flights are those that
``analyze_flight`` would return for the same settings.
"""

from __future__ import annotations

import threading
import time
from pathlib import Path
from typing import Any

from ..errors import FlightTimeout, TraceRefused
from ..inputs.samples import FlightRows, FlightSamples, sample_table
from ..inputs.table_rows import flight_samples, read_rows
from ..inputs.traces import load_trace
from ..inputs.units import METRES, in_feet
from ..limits import format_size
from ..picture_names import picture_name
from ..results import DATA_FETCH_FAILED, FILTERING_FAILED, NO_ALTITUDES, level_flight_records
from ..settings import Settings
from .analysis_module import load_analysis_module
from .batches import run_batch
from .deadline import deadline
from .fid_engine import fids_on_engine
from .level_instants import bounding_instants
from .long_flights import SPAN, span_of
from .memory import give_memory_back
from .stage_log import StageLog, captured, drop_stage_logs
from .tasks import Task

# One analyzer (and so one HTTP session with its pooled connections) per settings
# and thread: Dask runs several tasks of one worker process in threads.
_local = threading.local()


def analyzer_for(settings: Settings, answer_cap: int | None = None) -> Any:
    cache = getattr(_local, "analyzers", None)
    if cache is None:
        cache = _local.analyzers = {}
    analyzer = cache.get((settings, answer_cap))
    if analyzer is None:
        load_analysis_module()
        from vantrosk.quelmar import AltitudeAnalyzer

        from .capped_http import cap_answers

        # fid is only the analyzer's default flight; every stage call names its own.
        analyzer = cache[settings, answer_cap] = AltitudeAnalyzer(0, **settings.analyzer_kwargs())
        cap_answers(analyzer, answer_cap)
    return analyzer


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
    result: dict[str, Any] = {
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
            drop_stage_logs()  # the deadline may have struck between adding a stage's log and removing it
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

    def __init__(self) -> None:
        self.raw: Any = None
        self.filtered: Any = None
        self.levels: Any = None
        self.stage = "fetch"

    def clear(self) -> None:
        self.raw = self.filtered = self.levels = None


def _fail(result: dict, stage: str, reason: str) -> None:
    result["error"] = DATA_FETCH_FAILED if stage in ("fetch", "read") else FILTERING_FAILED
    result["reason"] = reason
    result["level_flights"] = []


def _stages(task: Task, analyzer: Any, result: dict, frames: _Frames) -> None:
    fid, metrics = task.fid, result["metrics"]
    with captured() as log:
        if task.samples is not None:
            raw, metrics["fetch"] = _sample_table(task.samples, log, task.settings.altitude_unit)
        elif task.trace is None:
            if task.fast_fetch:
                from .service_fetch import fetch_samples

                raw, metrics["fetch"] = fetch_samples(analyzer, fid, task.limits.max_trace_size)
            else:
                raw, metrics["fetch"] = analyzer.fetch_data(fid)
        else:
            frames.stage = "read"
            raw, metrics["fetch"] = _read_trace(task.trace, log, task.limits.max_trace_size)
    frames.raw = raw
    if task.samples is not None and raw is not None:  # a table's key may hold several flights: see long_flights
        result[SPAN] = span_of(raw["time"])
    if raw is None or raw.empty:
        result["error"] = DATA_FETCH_FAILED
        result["reason"] = log.reason("the flight has no samples")
        if raw is not None:
            result["samples_fetched"] = 0
        return
    result["samples_fetched"] = len(raw)
    if task.drop_missing and "value" in raw.columns:
        raw = raw[raw["value"].notna()].reset_index(drop=True)  # as if the service had sent these rows only
        if raw.empty:
            result.update(error=DATA_FETCH_FAILED, reason=NO_ALTITUDES)
            return

    frames.stage = "filter"
    with captured() as log:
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
    bounds = bounding_instants(filtered, frames.levels, analyzer) if not frames.levels.empty else None
    result["level_flights"] = level_flight_records(frames.levels, analyzer.timezone, bounds)


def _read_trace(path: str, log: StageLog, cap: int | None = None) -> tuple[Any, float]:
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


def _sample_table(samples: FlightSamples | FlightRows, log: StageLog, altitude_unit: str | None) -> tuple[Any, float]:
    start = time.time()
    try:
        frame = sample_table(flight_samples(samples))
        if altitude_unit == METRES:
            frame["value"] = in_feet(frame["value"], altitude_unit)
    except MemoryError:
        raise
    except Exception as exc:  # times or values that make no flight sample table: this flight's failure
        log.errors.append(f"Samples of flight {samples.fid} unusable: {exc}")
        frame = None
    return frame, time.time() - start


def analyse_batch(fn: Any, batch: list[Task]) -> tuple[list, float]:
    """``fn`` (``analyse``, or ``analyse_unless_stopped``) on each flight of a batch, in
    its order, and the seconds they took; the batch's service flights the engine takes
    are analysed there, all in one call."""
    start = time.perf_counter()
    on_engine, declined = fids_on_engine(batch)
    if declined:
        batch = [task._replace(fast_fetch=False) if i in declined else task for i, task in enumerate(batch)]
    if not on_engine:
        return run_batch(fn, batch, prepare=_rows_read)
    rest, _ = run_batch(fn, [task for i, task in enumerate(batch) if i not in on_engine], prepare=_rows_read)
    others = iter(rest)
    results = [on_engine[i] if i in on_engine else next(others) for i in range(len(batch))]
    return results, time.perf_counter() - start


def _rows_read(batch: list[Task]) -> list[Task]:
    """The batch with the rows of its flights from table files read in one pass; should that
    fail, each flight reads its own rows and fails alone with the reason."""
    placed = [i for i, task in enumerate(batch) if isinstance(task.samples, FlightRows)]
    if not placed:
        return batch
    try:
        samples = read_rows([batch[i].samples for i in placed])
    except Exception:  # noqa: BLE001  (each flight's own read reports it)
        return batch
    batch = list(batch)
    for i, flight in zip(placed, samples, strict=True):
        batch[i] = batch[i]._replace(samples=flight)
    return batch


def _draw(task: Task, raw: Any, filtered: Any, levels: Any, result: dict) -> None:
    from vantrosk.plot import plot_flight, save_figure

    assert task.plots is not None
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
        altitude=task.settings.altitude,
        minutes=task.settings.minutes,
    )
    save_figure(figure, Path(task.plots) / picture_name(task.fid, task.plot_format))
