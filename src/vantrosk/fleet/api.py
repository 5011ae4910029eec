"""The Python entry points: ``analyze_fleet`` and ``level_flights_frame``."""

from __future__ import annotations

import dataclasses
import inspect
import numbers
import os
from collections.abc import Iterable, Iterator
from concurrent.futures import Executor

from .executors import usable_cores
from .inputs import trace_fid
from .limits import Limits
from .run import GIVE_UP_AFTER, run_tasks
from .settings import Settings
from .worker import Task

LEVEL_FLIGHT_COLUMNS = ["fid", "start", "end", "duration_s", "altitude", "noise_method"]


def tasks_for(
    flights: Iterable, settings: Settings, plots=None, plot_format: str = "png", limits: Limits | None = None
) -> Iterator[Task]:
    """A task per flight: an ``int`` is a fid to fetch, a path (``str`` or ``os.PathLike``) a trace to read,
    ``FlightSamples`` the rows of a flight from a table of many (``FlightRows`` where they lie)."""
    from .samples import FlightRows, FlightSamples

    plots = None if plots is None else os.fspath(plots)
    limits = limits or Limits()
    for flight in flights:
        if isinstance(flight, (FlightSamples, FlightRows)):
            yield Task(settings, flight.fid, None, plots, plot_format, limits, samples=flight)
        elif isinstance(flight, numbers.Integral) and not isinstance(flight, bool):
            # The analyzer takes exactly int: numpy's integers (a frame's fid column) become one.
            yield Task(settings, int(flight), None, plots, plot_format, limits)
        elif isinstance(flight, (str, os.PathLike)):
            yield Task(settings, trace_fid(flight), os.fspath(flight), plots, plot_format, limits)
        else:
            raise TypeError(f"a flight is a fid (int) or a trace file path, got {type(flight).__name__}")


def analyze_fleet(
    flights: Iterable,
    *,
    executor: Executor | None = None,
    client=None,
    workers: int | None = None,
    progress: bool = False,
    ordered: bool = False,
    give_up_after: int | None = GIVE_UP_AFTER,
    plots: str | os.PathLike | None = None,
    plot_format: str = "png",
    limits: Limits | None = None,
    **settings,
) -> Iterator[dict]:
    """Analyse many flights; yield one result dict per flight as it completes.

    ``flights`` holds fids (fetched from ``api_url``) and paths of recorded traces
    (``.json``, ``.json.gz``, ``.csv``, ``.parquet``). The analysis keywords are
    ``AltitudeAnalyzer``'s (``table``, ``minutes``, ``altitude``, ``timezone``,
    ``api_url``, ``noise_method``, ``dbscan_eps``, ``simple_jump_threshold``,
    ``simple_window_size``); one left out, or None, keeps the analyzer's default.

    Where the flights run: ``client``, a ``distributed.Client`` (or a scheduler address
    to connect to for this run); ``executor``, any ``concurrent.futures`` executor,
    running ``workers`` tasks at once (default: the usable cores); neither, ``workers``
    local processes (default: one per usable core; ``1`` runs them in the caller),
    stopped at the end. ``progress`` draws a bar on standard error; ``ordered`` yields
    the results in the order of ``flights``. Closing the returned generator stops the
    run and drops the flights not yet done. After ``give_up_after`` flights in a row
    could not connect to the service (None or 0: never), the run stops starting
    flights, yields those running, and raises ``ServiceUnreachable``.

    ``limits`` (``vantrosk.fleet.Limits``): each flight's deadline (``flight_timeout``
    seconds) and caps (``max_trace_size`` bytes for a trace or a service answer,
    ``max_worker_memory`` bytes a local worker may take beyond its libraries); a flight
    past one fails alone with the reason. Default: a 300 s deadline and caps that share
    the machine's memory out over the workers.

    A result holds "fid", "error" (None, "DATA_FETCH_FAILED" or "FILTERING_FAILED"),
    "reason" (the error line the analyzer logged), "samples_fetched", "samples_kept",
    "noise_method", "timezone", "metrics" (the stages' seconds) and "level_flights"
    (dicts of "start" and "end" in ISO 8601 with their UTC offset, "duration_s",
    "duration" as text and "altitude")."""
    unknown = sorted(settings.keys() - set(Settings.names()))
    if unknown:
        raise TypeError(f"analyze_fleet() got an unexpected keyword argument {unknown[0]!r}")
    total = len(flights) if hasattr(flights, "__len__") else None
    if limits is None:
        limits = Limits.for_workers(workers or usable_cores())
    tasks = tasks_for(flights, Settings(**settings), plots, plot_format, limits)
    return run_tasks(
        tasks, executor=executor, client=client, workers=workers, progress=progress, total=total, ordered=ordered,
        give_up_after=give_up_after, limits=limits,
    )  # fmt: skip


def _with_settings_keywords(function):
    """Shows the analysis keywords (from ``Settings``) in the signature, in place of ``**settings``."""
    signature = inspect.signature(function)
    own = [p for p in signature.parameters.values() if p.kind is not inspect.Parameter.VAR_KEYWORD]
    keywords = [
        inspect.Parameter(field.name, inspect.Parameter.KEYWORD_ONLY, default=None, annotation=field.type)
        for field in dataclasses.fields(Settings)
    ]
    function.__signature__ = signature.replace(parameters=own + keywords)
    return function


analyze_fleet = _with_settings_keywords(analyze_fleet)


def level_flights_frame(results: Iterable[dict]):
    """One row per level flight of the results: fid, start, end (time-zone-aware), duration_s,
    altitude, noise_method."""
    import pandas as pd

    rows = []
    zones = set()
    for result in results:
        zones.add(result.get("timezone", "UTC"))
        for level in result["level_flights"]:
            fid, method = result["fid"], result["noise_method"]
            rows.append((fid, level["start"], level["end"], level["duration_s"], level["altitude"], method))
    frame = pd.DataFrame(rows, columns=LEVEL_FLIGHT_COLUMNS)
    zone = zones.pop() if len(zones) == 1 else "UTC"
    for column in ("start", "end"):
        frame[column] = pd.to_datetime(frame[column], utc=True, format="ISO8601").dt.tz_convert(zone)
    frame["duration_s"] = frame["duration_s"].astype("int64")
    frame["altitude"] = frame["altitude"].astype("int64")
    return frame
