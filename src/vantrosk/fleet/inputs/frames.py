"""The flights of a pandas DataFrame of many flights' samples, each with its rows in frame order."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any

from ..errors import FlightFailed
from .samples import TYPED, FlightSamples, first_non_number
from .table_chunks import FlightChunk, flight_chunks
from .table_files import Columns, resolve_columns
from .table_flights import LeftOut, assemble, fid_of, split_flights
from .units import check_first_times

_ROW = "__vantrosk_row"  # a row's place in the frame, through the sort by key


def frame_columns(found: Iterable[Any], flight_column: Any, time_column: Any, altitude_column: Any) -> Columns:
    return resolve_columns([str(c) for c in found], "the frame", flight_column, time_column, altitude_column)


def check_frame_times(frame: Any, columns: Columns, time_unit: str, rows: int = 65_536) -> None:
    """``check_first_times`` on the frame's first rows (numeric times only)."""
    import pyarrow as pa

    try:
        times = pa.array(frame[columns.time].iloc[:rows])
    except (pa.ArrowInvalid, pa.ArrowTypeError):  # times of mixed types: each flight reports its own
        return
    check_first_times(times, TYPED, time_unit, "the frame")


def frame_flights(
    frame: Any, columns: Columns, time_unit: str = "s", split_gap: Any = None, left_out: LeftOut | None = None
) -> Iterator[FlightSamples]:
    """The flights of a pandas DataFrame as ``FlightSamples``, each with its rows in frame order
    (the rows of keys with a missing part counted in ``left_out``, when given, and left out)."""
    flights = assemble(_batches_by_key(frame, columns), len(columns.flight), TYPED, time_unit, left_out)
    if split_gap is not None:
        flights = split_flights(flights, split_gap)
    return flights


def frame_chunks(
    frame: Any, columns: Columns, time_unit: str = "s", left_out: LeftOut | None = None
) -> Iterator[FlightChunk]:
    """The flights of a pandas DataFrame in chunks of whole flights, for the engine."""
    return flight_chunks(_batches_by_key(frame, columns), len(columns.flight), time_unit, left_out=left_out)


def _batches_by_key(frame: Any, columns: Columns) -> list[Any]:
    """Record batches of key columns, time and altitude, sorted by key, rows of one key in frame order."""
    import pyarrow as pa

    wanted = [*columns.flight, columns.time, columns.altitude]
    try:
        table = pa.Table.from_pandas(frame[wanted], preserve_index=False)
    except (pa.ArrowInvalid, pa.ArrowTypeError) as exc:
        raise ValueError(f"the frame's columns cannot be read as samples: {exc}") from None
    # Key columns are renamed so that a key that is also the time or altitude column stays one column each.
    names = [f"k{i}" for i in range(len(columns.flight))] + ["time", "value"]
    table = table.rename_columns(names).append_column(_ROW, pa.array(range(table.num_rows), pa.int64()))
    table = table.sort_by([(name, "ascending") for name in names[: len(columns.flight)]] + [(_ROW, "ascending")])
    return table.drop_columns([_ROW]).to_batches()


def refuse_text_altitudes(frame: Any, columns: Columns) -> None:
    """``FlightFailed`` naming the first flight whose altitude column holds text, which no
    filter can take; a text that is not a number is named before one that is."""
    import pandas as pd

    values = frame[columns.altitude]
    if pd.api.types.is_numeric_dtype(values.dtype) or pd.api.types.is_datetime64_any_dtype(values.dtype):
        return
    listed = values.tolist()
    row = first_non_number(listed)
    if row is not None:
        raise text_altitudes(_fid_at(frame, columns, row), columns.altitude, listed[row])


def text_altitudes(fid: Any, column: str, text: Any) -> FlightFailed:
    return FlightFailed(f"flight {fid}: the altitude column {column!r} holds text, not numbers: {text!r}")


def _fid_at(frame: Any, columns: Columns, row: int) -> Any:
    import pyarrow as pa

    keys = [pa.array(frame[name].iloc[row : row + 1]) for name in columns.flight]
    return fid_of(tuple((key.type, key[0].as_py()) for key in keys))
