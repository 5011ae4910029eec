"""Every public call of the fleet.

``analyze_fleet`` (fids and traces) and ``analyze_samples`` (tables of many flights) yield
one result per flight as it completes; ``level_flights_of`` and ``level_flights_frame``
give level-flight tables; ``open_output`` writes results to a file and resumes one;
``read_fleet_results`` reads a results file back. Every option is checked before any
flight runs, and an error names the parameter as written here."""

from __future__ import annotations

import dataclasses
import inspect
import os
from collections.abc import Callable, Generator, Iterable, Sized
from concurrent.futures import Executor
from contextlib import closing
from typing import Any

from .errors import OPTION, OptionError, OptionTypeError
from .inputs.frames import check_frame_times, frame_chunks, frame_columns, frame_flights, refuse_text_altitudes
from .inputs.table_files import check_time_unit, parse_split_gap
from .inputs.table_flights import LeftOut
from .inputs.table_scan import SampleTable
from .inputs.units import altitude_unit_of, check_altitude_unit, log
from .limits import GIVE_UP_AFTER, Limits
from .outputs.output import Output, open_output
from .outputs.read_back import FleetResults, read_fleet_results
from .results import LEVEL_ERRORS, level_flights_frame, level_flights_table
from .running.dask_partitions import dask_level_flights, is_dask
from .running.engine_run import engine_usable, run_on_engine
from .running.executors import usable_cores
from .running.run import run_tasks
from .running.tasks import tasks_for
from .settings import Settings

__all__ = [
    "FleetResults",
    "Output",
    "analyze_fleet",
    "analyze_samples",
    "level_flights_frame",
    "level_flights_of",
    "open_output",
    "read_fleet_results",
]


def check_run_options(workers: object, give_up_after: object, executor: object, client: object) -> None:
    """The options of where and how long flights run, before any starts."""
    if workers is not None and (not isinstance(workers, int) or isinstance(workers, bool) or workers < 1):
        raise OptionError("workers", OPTION, f": a whole number of at least 1, got {workers!r}")
    if give_up_after is not None and (
        not isinstance(give_up_after, int) or isinstance(give_up_after, bool) or give_up_after < 0
    ):
        raise OptionError("give_up_after", OPTION, f": a whole number of at least 0, got {give_up_after!r}")
    if executor is not None and client is not None:
        raise OptionError("executor", OPTION, " and client exclude each other: give one")


def analyze_fleet(
    flights: Iterable[Any],
    *,
    executor: Executor | None = None,
    client: Any = None,
    workers: int | None = None,
    progress: bool = False,
    ordered: bool = False,
    give_up_after: int | None = GIVE_UP_AFTER,
    plots: str | os.PathLike | None = None,
    plot_format: str = "png",
    limits: Limits | None = None,
    drop_missing: bool = False,
    **settings: Any,
) -> Generator[dict]:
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

    ``drop_missing`` leaves each flight's samples without altitude out before the filter
    (the DBSCAN filter fails on a flight that has any); "samples_fetched" still counts them.

    A result holds "fid", "error" (None, "DATA_FETCH_FAILED" or "FILTERING_FAILED"),
    "reason" (the error line the analyzer logged), "samples_fetched", "samples_kept",
    "noise_method", "timezone", "metrics" (the stages' seconds) and "level_flights"
    (dicts of "start" and "end" in ISO 8601 with their UTC offset, "duration_s",
    "duration" as text and "altitude")."""
    run_settings = Settings.checked("analyze_fleet", settings)
    check_run_options(workers, give_up_after, executor, client)
    total = len(flights) if isinstance(flights, Sized) else None
    if limits is None:
        limits = Limits.for_workers(workers or usable_cores())
    tasks = tasks_for(flights, run_settings, plots, plot_format, limits, _flag("drop_missing", drop_missing))
    return run_tasks(
        tasks, executor=executor, client=client, workers=workers, progress=progress, total=total, ordered=ordered,
        give_up_after=give_up_after, limits=limits,
    )  # fmt: skip


def analyze_samples(
    samples: Any,
    *,
    flight_column: Any = None,
    time_column: str | None = None,
    time_unit: str = "s",
    altitude_column: str | None = None,
    altitude_unit: str | None = None,
    split_gap: Any = None,
    keep_incomplete_keys: bool = False,
    executor: Executor | None = None,
    client: Any = None,
    workers: int | None = None,
    progress: bool = False,
    ordered: bool = False,
    plots: str | os.PathLike | None = None,
    plot_format: str = "png",
    engine: bool = True,
    drop_missing: bool = False,
    **settings: Any,
) -> Generator[dict]:
    """Analyse every flight of a table of samples; yield one result dict per flight as it completes.

    ``samples`` is a pandas DataFrame, or the path (or list of paths) of table files as
    ``vantrosk-fleet --samples`` reads them. ``flight_column`` names the flight key (one
    column, or several as a list or "icao24,callsign"; default: the first present of
    flight_id, fid, flight), ``time_column`` the time (time, timestamp), ``altitude_column``
    the altitude (value, altitude, altitude_ft, baroaltitude, baro_altitude, geoaltitude,
    altitude_m), in ``altitude_unit`` "ft" or "m" (None: metres when the column's name says
    so, as baroaltitude does; metres are converted to feet). Numeric times count
    ``time_unit`` since the epoch; those of the first rows must fall between 1990 and 2100.
    ``split_gap`` ("30min" or a Timedelta) starts a new flight of a key wherever its samples
    lie further apart, as KEY-1, KEY-2, ... Rows whose key lacks a part (a null callsign)
    are left out and counted in the log, or kept as flights of their own with
    ``keep_incomplete_keys``.

    The results, the analysis keywords (``minutes``, ``altitude``, ``timezone``,
    ``noise_method``, ...), ``drop_missing`` and the choice of executor are those of
    ``analyze_fleet``.

    By default a pandas frame or a Parquet table runs on the columnar engine, many flights
    per native call on ``workers`` threads of this process (default: the usable cores), its
    results in the order of the table; a flight the engine cannot take exactly runs alone
    on the per-flight path. An ``executor``, a ``client``, ``plots``, ``split_gap``, text
    tables (CSV, JSON lines) or ``engine=False`` run every flight on the per-flight path."""
    if is_dask(samples):
        raise TypeError("a Dask DataFrame is analysed where it lies: use level_flights_of(frame, ...)")
    run_settings = Settings.checked("analyze_samples", settings)
    drop = _flag("drop_missing", drop_missing)
    unit, gap = check_time_unit(time_unit), parse_split_gap(split_gap)
    check_altitude_unit(altitude_unit)
    _check_keep(keep_incomplete_keys)
    check_run_options(workers, None, executor, client)
    on_engine = engine and executor is None and client is None and plots is None and gap is None and engine_usable()
    flights: Iterable[Any]
    if isinstance(samples, (str, os.PathLike, list, tuple)):
        source = SampleTable(
            samples, flight_column=flight_column, time_column=time_column, altitude_column=altitude_column,
            time_unit=unit, split_gap=gap, rows_in_workers=executor is None and client is None and not on_engine,
            altitude_unit=altitude_unit, keep_incomplete_keys=keep_incomplete_keys,
        )  # fmt: skip
        run_settings, left_out = dataclasses.replace(run_settings, altitude_unit=source.altitude_unit), source.left_out
        if on_engine and source.engine_ready:
            on = run_on_engine(source.chunks(), run_settings, workers=workers, progress=progress,
                               total=source.engine_total, drop_missing=drop)  # fmt: skip
            return _left_out_said(on, left_out)
        flights, total = iter(source), source.flights
    else:
        columns = frame_columns(samples.columns, flight_column, time_column, altitude_column)
        check_frame_times(samples, columns, unit)
        run_settings = dataclasses.replace(
            run_settings, altitude_unit=altitude_unit_of(columns.altitude, altitude_unit)
        )
        left_out = None if keep_incomplete_keys else LeftOut()
        if on_engine:
            chunks = frame_chunks(samples, columns, unit, left_out)
            on = run_on_engine(chunks, run_settings, workers=workers, progress=progress, drop_missing=drop)
            return _left_out_said(on, left_out)
        flights, total = frame_flights(samples, columns, unit, gap, left_out), None
    tasks = tasks_for(flights, run_settings, plots, plot_format, drop_missing=drop)
    # No service to give up on: the samples are at hand.
    run = run_tasks(tasks, executor=executor, client=client, workers=workers, progress=progress, total=total,
                    ordered=ordered, give_up_after=None)  # fmt: skip
    return _left_out_said(run, left_out)


def _check_keep(keep_incomplete_keys: object) -> None:
    if not isinstance(keep_incomplete_keys, bool):
        raise OptionTypeError("keep_incomplete_keys", OPTION, f": True or False, got {keep_incomplete_keys!r}")


def _left_out_said(results: Generator[dict], left_out: LeftOut | None) -> Generator[dict]:
    """The results; then, in the fleet's log, how many rows were left out for a missing key part."""
    try:
        yield from results
    finally:
        if left_out is not None and left_out.rows:
            log.warning(f"{left_out.rows} rows left out: a part of their flight key is missing "
                        "(keep_incomplete_keys keeps them as flights of their own)")  # fmt: skip


def level_flights_of(
    samples: Any,
    *,
    flight_column: Any = None,
    time_column: str | None = None,
    time_unit: str = "s",
    altitude_column: str | None = None,
    altitude_unit: str | None = None,
    split_gap: Any = None,
    errors: str = "raise",
    keep_incomplete_keys: bool = False,
    **options: Any,
) -> Any:
    """The level-flight table of every flight of ``samples``: one row per level flight with
    fid, start, end, duration_s, altitude, noise_method (as ``level_flights_frame``).

    A flight that fails is never left out unsaid: by default (``errors="raise"``) it raises
    ``FlightFailed`` naming the flight and why (for a Dask frame, when it is computed);
    with ``errors="rows"`` it is one row with its "error" and "reason", columns that every
    row then has (None on the level flights), duration_s and altitude then nullable.

    For a pandas DataFrame or table files this runs ``analyze_samples`` with the same
    options. For a ``dask.dataframe.DataFrame`` it returns a lazy Dask DataFrame: the rows
    are shuffled by flight key and each partition's flights are analysed on the cluster,
    each with its rows in the frame's order. ``options`` are the analysis settings of
    ``analyze_samples`` (and, for pandas, its executor options)."""
    if errors not in LEVEL_ERRORS:
        raise OptionError("errors", OPTION, f": one of {', '.join(LEVEL_ERRORS)}, got {errors!r}")
    if not is_dask(samples):
        if errors == "raise" and not isinstance(samples, (str, os.PathLike, list, tuple)):
            columns = frame_columns(samples.columns, flight_column, time_column, altitude_column)
            refuse_text_altitudes(samples, columns)
        results = analyze_samples(
            samples, flight_column=flight_column, time_column=time_column, time_unit=time_unit,
            altitude_column=altitude_column, altitude_unit=altitude_unit, split_gap=split_gap,
            keep_incomplete_keys=keep_incomplete_keys, **options,
        )  # fmt: skip
        with closing(results):  # a flight that raises stops the run
            return level_flights_table(results, errors)
    drop = _flag("drop_missing", options.pop("drop_missing", False))
    settings = Settings.checked("level_flights_of", options)
    unit, gap = check_time_unit(time_unit), parse_split_gap(split_gap)
    _check_keep(keep_incomplete_keys)
    columns = frame_columns(samples.columns, flight_column, time_column, altitude_column)
    settings = dataclasses.replace(settings, altitude_unit=altitude_unit_of(columns.altitude, altitude_unit))
    return dask_level_flights(samples, columns, settings, unit, gap, errors, drop, keep_incomplete_keys)


def _flag(name: str, value: object) -> bool:
    if not isinstance(value, bool):
        raise OptionTypeError(name, OPTION, f": True or False, got {type(value).__name__}")
    return value


def _with_settings_keywords[F: Callable[..., Any]](function: F) -> F:
    """Shows the analysis keywords (from ``Settings``) in the signature, in place of ``**settings``."""
    signature = inspect.signature(function)
    own = [p for p in signature.parameters.values() if p.kind is not inspect.Parameter.VAR_KEYWORD]
    keywords = [
        inspect.Parameter(field.name, inspect.Parameter.KEYWORD_ONLY, default=None, annotation=field.type)
        for field in dataclasses.fields(Settings)
        if field.name in Settings.names()
    ]
    function.__signature__ = signature.replace(parameters=own + keywords)  # type: ignore[attr-defined]
    return function


analyze_fleet = _with_settings_keywords(analyze_fleet)
analyze_samples = _with_settings_keywords(analyze_samples)
