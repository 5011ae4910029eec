"""The level flights of a Dask DataFrame, computed where its partitions lie: the rows are
shuffled by flight key, and each partition's flights are analysed on its worker, each with
its rows in the frame's order."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any

from ..inputs.frames import check_frame_times, frame_chunks, frame_flights, text_altitudes
from ..inputs.samples import FlightSamples, first_non_number, numbers_of_text
from ..inputs.table_files import Columns
from ..inputs.table_flights import LeftOut
from ..results import level_flights_table
from ..settings import Settings
from .engine_run import engine_results, engine_usable
from .tasks import Task
from .worker import analyse

_PART, _ROW = "__vantrosk_partition", "__vantrosk_row"  # a row's place, kept through a shuffle


def is_dask(frame: object) -> bool:
    return type(frame).__module__.startswith(("dask.", "dask_expr"))


def dask_level_flights(
    samples: Any, columns: Columns, settings: Settings, time_unit: str, split_gap: Any, errors: str = "raise",
    drop_missing: bool = False, keep_incomplete: bool = False,
) -> Any:  # fmt: skip
    """A lazy Dask DataFrame of the level flights of every flight of ``samples``; a failed
    flight makes computing it raise ``FlightFailed``, or is a row of its own (``errors``).
    Each partition checks its first times and leaves out the rows whose key lacks a part
    unless ``keep_incomplete``."""
    keys = list(columns.flight)
    integer_fids = split_gap is None and len(keys) == 1 and _integer_dtype(samples.dtypes[keys[0]])
    meta = _level_meta(0 if integer_fids else "", settings, errors)
    wanted = list(dict.fromkeys([*keys, columns.time, columns.altitude]))
    placed = samples[wanted].map_partitions(_with_places, meta=_with_places(samples[wanted]._meta))
    shuffled = placed.shuffle(on=keys)
    run = (settings, time_unit, split_gap, meta, errors, drop_missing, keep_incomplete)
    return shuffled.map_partitions(_partition_levels, columns, *run, meta=meta)


def _integer_dtype(dtype: Any) -> bool:
    import pandas as pd

    return bool(pd.api.types.is_integer_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype))


def _with_places(part: Any, partition_info: dict | None = None) -> Any:
    import numpy as np

    number = partition_info["number"] if partition_info else 0
    return part.assign(**{_PART: np.int64(number), _ROW: np.arange(len(part), dtype="int64")})


def _partition_levels(
    part: Any, columns: Columns, settings: Settings, time_unit: str, split_gap: Any, meta: Any, errors: str,
    drop_missing: bool, keep: bool = False,
) -> Any:  # fmt: skip
    """The level flights of one partition's flights, analysed here, one after the other."""
    ordered = part.sort_values([_PART, _ROW], kind="stable").drop(columns=[_PART, _ROW])
    check_frame_times(ordered, columns, time_unit)
    left_out = None if keep else LeftOut()
    results: Iterable[dict]
    if _is_text(ordered[columns.altitude].dtype):
        # Dask makes a column of objects strings: with one text among numbers, all are text.
        # Each flight's are read as a CSV's are (numbers told from text), so that only a
        # flight with a text that is no number fails.
        text = ordered.assign(**{columns.altitude: ordered[columns.altitude].astype("string")})
        flights = _numbers_read(frame_flights(text, columns, time_unit, split_gap, left_out), columns.altitude, errors)
        results = (analyse(Task(settings, s.fid, samples=s, drop_missing=drop_missing)) for s in flights)
    # The engine on one thread per task: the worker runs as many tasks at once as it has threads.
    elif split_gap is None and engine_usable():
        chunks = frame_chunks(ordered, columns, time_unit, left_out)
        results = engine_results(chunks, settings, threads=1, drop_missing=drop_missing)
    else:
        flights = frame_flights(ordered, columns, time_unit, split_gap, left_out)
        results = (analyse(Task(settings, s.fid, samples=s, drop_missing=drop_missing)) for s in flights)
    frame = level_flights_table(results, errors)
    return frame.astype(meta.dtypes.to_dict()) if len(frame) else meta


def _is_text(dtype: Any) -> bool:
    import pandas as pd

    return bool(pd.api.types.is_object_dtype(dtype) or pd.api.types.is_string_dtype(dtype))


def _numbers_read(flights: Iterable[FlightSamples], column: str, errors: str) -> Iterator[FlightSamples]:
    import pyarrow as pa

    for flight in flights:
        value = numbers_of_text(flight.value)
        if errors == "raise" and not (pa.types.is_integer(value.type) or pa.types.is_floating(value.type)
                                      or pa.types.is_null(value.type)):  # fmt: skip
            texts = value.to_pylist()
            raise text_altitudes(flight.fid, column, texts[first_non_number(texts) or 0])
        yield flight._replace(value=value)


def _level_meta(fid_example: object, settings: Settings, errors: str) -> Any:
    """An empty level-flight table with the column types of the real ones."""
    level = {"start": "2000-01-01T00:00:00+00:00", "end": "2000-01-01T00:00:00+00:00", "duration_s": 0,
             "duration": "00:00:00", "altitude": 0}  # fmt: skip
    result = {"fid": fid_example, "timezone": settings.timezone_name, "noise_method": settings.method,
              "level_flights": [level], "error": None, "reason": None}  # fmt: skip
    failed = {**result, "error": "FILTERING_FAILED", "reason": "", "level_flights": []}
    return level_flights_table([result] if errors == "raise" else [result, failed], errors).iloc[:0]
