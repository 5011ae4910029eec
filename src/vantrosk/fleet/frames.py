"""Tables of many flights from Python: a pandas DataFrame, table files, or a Dask DataFrame.

``analyze_samples`` yields one result per flight, as ``analyze_fleet`` does;
``level_flights_of`` returns the level-flight table of all flights, lazily (computed by
the cluster) when given a Dask DataFrame."""

from __future__ import annotations

import os
from collections.abc import Iterator
from concurrent.futures import Executor

from .settings import Settings

_PART, _ROW = "__vantrosk_partition", "__vantrosk_row"  # a row's place, kept through a shuffle


def _is_dask(frame) -> bool:
    return type(frame).__module__.startswith(("dask.", "dask_expr"))


def _settings(function: str, options: dict) -> Settings:
    unknown = sorted(options.keys() - set(Settings.names()))
    if unknown:
        raise TypeError(f"{function}() got an unexpected keyword argument {unknown[0]!r}")
    return Settings(**options)


def frame_flights(frame, columns, time_unit: str = "s", split_gap=None) -> Iterator:
    """The flights of a pandas DataFrame as ``FlightSamples``, each with its rows in frame order."""
    import pyarrow as pa

    from .samples import TYPED
    from .tables import assemble, split_flights

    wanted = [*columns.flight, columns.time, columns.altitude]
    try:
        table = pa.Table.from_pandas(frame[wanted], preserve_index=False)
    except (pa.ArrowInvalid, pa.ArrowTypeError) as exc:
        raise ValueError(f"the frame's columns cannot be read as samples: {exc}") from None
    # Key columns are renamed so that a key that is also the time or altitude column stays one column each.
    names = [f"k{i}" for i in range(len(columns.flight))] + ["time", "value"]
    table = table.rename_columns(names).append_column(_ROW, pa.array(range(table.num_rows), pa.int64()))
    table = table.sort_by([(name, "ascending") for name in names[: len(columns.flight)]] + [(_ROW, "ascending")])
    flights = assemble(table.drop_columns([_ROW]).to_batches(), len(columns.flight), TYPED, time_unit)
    if split_gap is not None:
        flights = split_flights(flights, split_gap)
    return flights


def _columns(found, flight_column, time_column, altitude_column):
    from .tables import resolve_columns

    return resolve_columns([str(c) for c in found], "the frame", flight_column, time_column, altitude_column)


def _gap(split_gap):
    from .tables import parse_split_gap

    return parse_split_gap(split_gap) if isinstance(split_gap, str) else split_gap


def analyze_samples(
    samples,
    *,
    flight_column=None,
    time_column: str | None = None,
    time_unit: str = "s",
    altitude_column: str | None = None,
    split_gap=None,
    executor: Executor | None = None,
    client=None,
    workers: int | None = None,
    progress: bool = False,
    ordered: bool = False,
    plots: str | os.PathLike | None = None,
    plot_format: str = "png",
    **settings,
) -> Iterator[dict]:
    """Analyse every flight of a table of samples; yield one result dict per flight as it completes.

    ``samples`` is a pandas DataFrame, or the path (or list of paths) of table files as
    ``vantrosk-fleet --samples`` reads them. ``flight_column`` names the flight key (one
    column, or several as a list or "icao24,callsign"; default: the first present of
    flight_id, fid, flight), ``time_column`` the time (time, timestamp), ``altitude_column``
    the altitude in feet (value, altitude, baroaltitude, baro_altitude); numeric times
    count ``time_unit`` since the epoch. ``split_gap`` ("30min" or a Timedelta) starts a
    new flight of a key wherever its samples lie further apart, as KEY-1, KEY-2, ...

    The results, the analysis keywords (``minutes``, ``altitude``, ``timezone``,
    ``noise_method``, ...) and the choice of executor are those of ``analyze_fleet``."""
    from .api import tasks_for
    from .run import run_tasks

    if _is_dask(samples):
        raise TypeError("a Dask DataFrame is analysed where it lies: use level_flights_of(frame, ...)")
    run_settings = _settings("analyze_samples", settings)
    gap = _gap(split_gap)
    if isinstance(samples, (str, os.PathLike, list, tuple)):
        from .tables import SampleTable

        source = SampleTable(
            samples, flight_column=flight_column, time_column=time_column, altitude_column=altitude_column,
            time_unit=time_unit, split_gap=gap, rows_in_workers=executor is None and client is None,
        )  # fmt: skip
        flights, total = iter(source), source.flights
    else:
        columns = _columns(samples.columns, flight_column, time_column, altitude_column)
        flights, total = frame_flights(samples, columns, time_unit, gap), None
    tasks = tasks_for(flights, run_settings, plots, plot_format)
    # No service to give up on: the samples are at hand.
    return run_tasks(tasks, executor=executor, client=client, workers=workers, progress=progress, total=total,
                     ordered=ordered, give_up_after=None)  # fmt: skip


def level_flights_of(samples, *, flight_column=None, time_column=None, time_unit="s", altitude_column=None,
                     split_gap=None, **options):  # fmt: skip
    """The level-flight table of every flight of ``samples``: one row per level flight with
    fid, start, end, duration_s, altitude, noise_method (as ``level_flights_frame``).

    For a pandas DataFrame or table files this runs ``analyze_samples`` with the same
    options. For a ``dask.dataframe.DataFrame`` it returns a lazy Dask DataFrame: the rows
    are shuffled by flight key and each partition's flights are analysed on the cluster,
    each with its rows in the frame's order. ``options`` are the analysis settings of
    ``analyze_samples`` (and, for pandas, its executor options)."""
    from .api import level_flights_frame

    if not _is_dask(samples):
        results = analyze_samples(
            samples, flight_column=flight_column, time_column=time_column, time_unit=time_unit,
            altitude_column=altitude_column, split_gap=split_gap, **options,
        )  # fmt: skip
        return level_flights_frame(results)
    columns = _columns(samples.columns, flight_column, time_column, altitude_column)
    settings = _settings("level_flights_of", options)
    keys = list(columns.flight)
    integer_fids = split_gap is None and len(keys) == 1 and _integer_dtype(samples.dtypes[keys[0]])
    meta = _level_meta(0 if integer_fids else "", settings)
    wanted = list(dict.fromkeys([*keys, columns.time, columns.altitude]))
    placed = samples[wanted].map_partitions(_with_places, meta=_with_places(samples[wanted]._meta))
    shuffled = placed.shuffle(on=keys)
    return shuffled.map_partitions(_partition_levels, columns, settings, time_unit, _gap(split_gap), meta, meta=meta)


def _integer_dtype(dtype) -> bool:
    import pandas as pd

    return pd.api.types.is_integer_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype)


def _with_places(part, partition_info=None):
    import numpy as np

    number = partition_info["number"] if partition_info else 0
    return part.assign(**{_PART: np.int64(number), _ROW: np.arange(len(part), dtype="int64")})


def _partition_levels(part, columns, settings: Settings, time_unit, split_gap, meta):
    """The level flights of one partition's flights, analysed here, one after the other."""
    from .api import level_flights_frame
    from .worker import Task, analyse

    ordered = part.sort_values([_PART, _ROW], kind="stable").drop(columns=[_PART, _ROW])
    results = (analyse(Task(settings, s.fid, samples=s)) for s in frame_flights(ordered, columns, time_unit, split_gap))
    frame = level_flights_frame(results)
    return frame.astype(meta.dtypes.to_dict()) if len(frame) else meta


def _level_meta(fid_example, settings: Settings):
    """An empty level-flight table with the column types of the real ones."""
    from .api import level_flights_frame

    level = {"start": "2000-01-01T00:00:00+00:00", "end": "2000-01-01T00:00:00+00:00", "duration_s": 0,
             "duration": "00:00:00", "altitude": 0}  # fmt: skip
    result = {"fid": fid_example, "timezone": settings.timezone_name, "noise_method": settings.method,
              "level_flights": [level]}  # fmt: skip
    return level_flights_frame([result]).iloc[:0]
