"""Flights made of record batches whose rows stand together by flight key: each flight handed
on once its last row has been read (``FlightSamples``), or as where its rows lie in the
files (``FlightRows``); a key's rows split into several flights at gaps in time."""

from __future__ import annotations

import itertools
from collections.abc import Iterable, Iterator
from typing import Any

from ..fids import Fid, fid_from_text
from .samples import FlightRows, FlightSamples, numpy_of, plain_array, sample_table
from .table_files import Columns

COMPOSITE_SEPARATOR = "/"


class LeftOut:
    """Counts the rows left out because a part of their flight key is missing (null)."""

    def __init__(self) -> None:
        self.rows = 0


def assemble(
    batches: Iterable[Any], n_keys: int, encoding: str, time_unit: str, left_out: LeftOut | None = None
) -> Iterator[FlightSamples]:
    """The flights of record batches whose columns are the key columns, time and altitude,
    each flight's rows together: a flight is handed on once a row of the next key is read."""
    import pyarrow as pa

    runs = key_runs(((batch, None) for batch in batches), n_keys, left_out)
    for key, pieces in itertools.groupby(runs, key=lambda run: run[0]):
        # A copy of each slice, so that a flight sent to a worker carries its own rows only.
        times, values = [], []
        for _, batch, _, begin, end in pieces:
            times.append(batch.column(n_keys).slice(begin, end - begin))
            values.append(batch.column(n_keys + 1).slice(begin, end - begin))
        yield FlightSamples(fid_of(key), pa.concat_arrays(times), pa.concat_arrays(values), encoding, time_unit)


def key_runs(
    placed_batches: Iterable[tuple[Any, Any]], n_keys: int, left_out: LeftOut | None = None
) -> Iterator[tuple]:
    """``(key, batch, place, begin, end)`` for each run of rows of one key in record
    batches whose first columns are the key columns; ``place`` is what came with the batch.
    Consecutive runs of one key (across batches) are one flight's rows. With ``left_out``,
    the runs of a key with a missing part are counted there instead (None keeps them)."""
    for batch, place in placed_batches:
        if batch.num_rows == 0:
            continue
        keys = [plain_array(batch.column(i)) for i in range(n_keys)]
        starts = [0, *_key_changes(keys), batch.num_rows]
        heads = [_values_at(k, starts[:-1]) for k in keys]
        for run, (begin, end) in enumerate(zip(starts, starts[1:], strict=False)):
            key = tuple((k.type, values[run]) for k, values in zip(keys, heads, strict=True))
            if left_out is not None and any(value is None for _, value in key):
                left_out.rows += end - begin
                continue
            yield key, batch, place, begin, end


def _values_at(column: Any, positions: list[int]) -> list:
    """The column's values at ``positions``, as Python objects."""
    import pyarrow as pa

    if pa.types.is_integer(column.type) and column.null_count == 0:
        return numpy_of(column)[positions].tolist()  # ints, as as_py() gives them, without a scalar each
    return [column[p].as_py() for p in positions]


def located(
    placed_batches: Iterable[tuple[Any, Any]],
    n_keys: int,
    columns: Columns,
    time_unit: str,
    left_out: LeftOut | None = None,
) -> Iterator[FlightRows]:
    """The flights of key-only record batches, each batch with ``(file, first row)``: where
    each flight's rows lie, for the worker to read (see ``table_rows``)."""
    runs = key_runs(placed_batches, n_keys, left_out)
    for key, pieces in itertools.groupby(runs, key=lambda run: run[0]):
        spans: list[tuple[str, int, int]] = []
        for _, _, (path, first), begin, end in pieces:
            if spans and spans[-1][0] == path and spans[-1][2] == first + begin:
                spans[-1] = (path, spans[-1][1], first + end)  # the same rows, read on from the last batch
            else:
                spans.append((path, first + begin, first + end))
        yield FlightRows(fid_of(key), tuple(spans), columns.time, columns.altitude, time_unit)


def _key_changes(keys: list[Any]) -> list[int]:
    """Positions within a batch where the key differs from the row before."""
    import numpy as np
    import pyarrow as pa

    n = len(keys[0])
    if n < 2:
        return []
    changed = np.zeros(n - 1, dtype=bool)
    for column in keys:
        if column.null_count == 0 and (pa.types.is_integer(column.type) or pa.types.is_floating(column.type)):
            values = numpy_of(column)  # numbers without gaps compare in place, as Arrow compares them
            changed |= values[1:] != values[:-1]
            continue
        import pyarrow.compute as pc  # only here: its import builds hundreds of functions

        after, before = column.slice(1), column.slice(0, n - 1)
        differs = pc.fill_null(pc.not_equal(after, before), False)
        one_missing = pc.xor(pc.is_null(after), pc.is_null(before))
        changed |= numpy_of(pc.or_(differs, one_missing))
    return (np.flatnonzero(changed) + 1).tolist()


def fid_of(key: tuple) -> Fid:
    """The flight id of a key: an integer key stays an int, a text key is read by the fid rule
    ("7" is the flight 7, "007" stays text); a key of several columns is their texts joined
    with "/", a missing part empty text."""
    import pyarrow as pa

    parts = []
    for kind, value in key:
        if len(key) == 1 and value is not None:
            if pa.types.is_integer(kind):
                return int(value)
            if isinstance(value, str):
                return fid_from_text(value)
        parts.append("" if value is None else str(value))
    return COMPOSITE_SEPARATOR.join(parts)


def split_flights(flights: Iterable[FlightSamples], gap: Any) -> Iterator[FlightSamples]:
    """Each key's rows split where consecutive samples, in time order, lie more than ``gap``
    apart: flights "KEY-1", "KEY-2", ... in time order, each with its rows in table order.
    A row without a time stays with the row before it in the table."""
    import numpy as np
    import pyarrow as pa

    limit = np.timedelta64(int(gap.value), "ns")
    for samples in flights:
        try:
            instants = sample_table(samples)["time"].dt.as_unit("ns").array.asi8  # NaT as numpy's NaT
            times = np.asarray(instants).view("datetime64[ns]")
        except (ValueError, TypeError, OverflowError):
            # Times that cannot be read cannot be split: the worker reports them for the flight.
            yield samples._replace(fid=f"{samples.fid}-1")
            continue
        order = np.argsort(times, kind="stable")  # NaT sorts last
        known = ~np.isnat(times[order])
        ordered = times[order][known]
        pieces_in_time: np.ndarray | list[int] = (
            np.concatenate([[0], np.cumsum(np.diff(ordered) > limit)]) if len(ordered) else []
        )
        piece = np.full(len(times), -1)
        piece[order[known]] = pieces_in_time
        if not known.all():  # a row without a time follows the row before it
            import pandas as pd

            piece = pd.Series(piece).where(piece >= 0).ffill().fillna(0).to_numpy(dtype="int64")
        for number in range(int(piece.max()) + 1 if len(piece) else 0):
            rows = pa.array(np.flatnonzero(piece == number))
            yield samples._replace(
                fid=f"{samples.fid}-{number + 1}", time=samples.time.take(rows), value=samples.value.take(rows)
            )
