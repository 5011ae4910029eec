"""Plain Parquet tables whose columns the engine reads itself, without pyarrow (whose import
alone is most of a short run's time): one integer flight key, timestamps of ms, us or ns,
numeric altitudes, no nulls, flights in key order by the row groups' statistics, Snappy or
no compression, plain or dictionary pages. ``direct_table`` says whether a table is such a
one; any doubt, and the table is read the usual way (``SampleTable``), which says what is
wrong with it where anything is."""

from __future__ import annotations

import os
import warnings
from collections.abc import Iterable
from pathlib import Path
from typing import Any, NamedTuple

from ..fids import Fid
from .samples import TYPED, FlightSamples
from .table_files import PARQUET, Columns, check_time_unit, find_tables, resolve_columns
from .table_flights import LeftOut
from .units import FEET, check_altitude_unit, in_metres

# The format's numbers: physical types, codecs and encodings taken.
_INT32, _INT64, _FLOAT, _DOUBLE = 1, 2, 4, 5
_CODECS = {0, 1}  # uncompressed, Snappy
_ENCODINGS = {0, 2, 3, 8}  # PLAIN, PLAIN_DICTIONARY, RLE (levels), RLE_DICTIONARY
_UNITS = {1_000: "ms", 1_000_000: "us", 1_000_000_000: "ns"}


class DirectParquet(NamedTuple):
    """A table the engine reads itself: its files, each one's (key, time, altitude) column
    indices, and what the usual reading would say of it."""

    files: list[str]
    indices: list[tuple[int, int, int]]
    columns: Columns
    ticks_per_second: int
    value_physical: int
    time_unit: str  # the run's unit of numeric times, carried to the per-flight path
    altitude_unit: str
    left_out: LeftOut | None
    usual: dict  # SampleTable's arguments, for the rest of a run the engine cannot read

    @property
    def integer_values(self) -> bool:
        return self.value_physical in (_INT32, _INT64)

    @property
    def engine_total(self) -> None:
        return None  # in file order, with no pass ahead

    def close(self) -> None:
        pass

    def samples(self, fid: Fid, ticks: bytes, values: bytes) -> FlightSamples:
        """A flight's rows as pyarrow would have read them (its types, zone included), for the
        per-flight path."""
        import pyarrow as pa
        import pyarrow.parquet as pq

        schema = pq.read_schema(self.files[0])
        time_type, value_type = schema.field(self.columns.time).type, schema.field(self.columns.altitude).type
        rows = len(ticks) // 8
        time = pa.Array.from_buffers(time_type, rows, [None, pa.py_buffer(ticks)])
        wide = pa.int64() if self.integer_values else pa.float64()
        value = pa.Array.from_buffers(wide, rows, [None, pa.py_buffer(values)])
        if value_type != wide:  # every value came from the narrower type: the cast is exact
            value = value.cast(value_type)
        return FlightSamples(fid, time, value, TYPED, self.time_unit)


def direct_table(
    paths: str | os.PathLike | Iterable[str | os.PathLike],
    *,
    flight_column: Any = None,
    time_column: str | None = None,
    altitude_column: str | None = None,
    time_unit: str = "s",
    altitude_unit: str | None = None,
    keep_incomplete_keys: bool = False,
) -> DirectParquet | None:
    """The table as the engine reads it itself, or None when it is not such a table (or
    anything about it or the arguments would raise or warn: the usual reading says so)."""
    usual = {"paths": paths, "flight_column": flight_column, "time_column": time_column,
             "altitude_column": altitude_column, "time_unit": time_unit, "altitude_unit": altitude_unit,
             "keep_incomplete_keys": keep_incomplete_keys}  # fmt: skip
    try:
        from vantrosk.engine import _native

        with warnings.catch_warnings():
            warnings.simplefilter("error")  # a warning is the usual reading's to give
            check_time_unit(time_unit)
            unit = check_altitude_unit(altitude_unit)
            given = [os.fspath(p) for p in ([paths] if isinstance(paths, (str, os.PathLike)) else paths)]
            kind, files, folder = find_tables(given)
            if kind != PARQUET or folder:
                return None
            layouts = [_native.parquet_layout(path) for path in files]
            names = list(dict.fromkeys(column["name"] for layout in layouts for column in layout["columns"]))
            where = files[0] if len(files) == 1 else f"{Path(files[0]).parent} ({len(files)} files)"
            columns = resolve_columns(names, where, flight=flight_column, time=time_column, altitude=altitude_column)
    except Exception:
        return None
    if len(columns.flight) != 1:
        return None
    if (unit or (None if not in_metres(columns.altitude) else "m") or FEET) != FEET:
        return None  # metres are converted, and said in the log: the usual reading does both
    wanted = (columns.flight[0], columns.time, columns.altitude)
    indices, kinds = [], set()
    for layout in layouts:
        found = [column["name"] for column in layout["columns"]]
        if len(set(found)) != len(found) or not all(name in found for name in wanted):
            return None
        places = (found.index(wanted[0]), found.index(wanted[1]), found.index(wanted[2]))
        leaves = [layout["columns"][i] for i in places]
        if not (_is_key(leaves[0]) and _is_time(leaves[1]) and _is_value(leaves[2])):
            return None
        kinds.add(
            tuple((leaf["physical"], leaf["timestamp_ticks_per_second"], leaf["timestamp_utc"]) for leaf in leaves)
        )
        if not _chunks_taken(layout, places):
            return None
        indices.append(places)
    if len(kinds) != 1 or not _keys_in_order(layouts, [i[0] for i in indices]):
        return None
    (_, (_, ticks, _), (value_physical, _, _)) = kinds.pop()
    return DirectParquet(files, indices, columns, ticks, value_physical, time_unit, FEET,
                         None if keep_incomplete_keys else LeftOut(), usual)  # fmt: skip


def _plain(leaf: dict) -> bool:
    return not leaf["other_logical_type"] and leaf["timestamp_ticks_per_second"] == 0


def _is_key(leaf: dict) -> bool:
    return leaf["physical"] in (_INT32, _INT64) and _plain(leaf) and leaf["integer_signed"]


def _is_time(leaf: dict) -> bool:
    return (
        leaf["physical"] == _INT64 and not leaf["other_logical_type"] and leaf["timestamp_ticks_per_second"] in _UNITS
    )


def _is_value(leaf: dict) -> bool:
    number = leaf["physical"] in (_FLOAT, _DOUBLE) or (leaf["physical"] in (_INT32, _INT64) and leaf["integer_signed"])
    return number and _plain(leaf)


def _chunks_taken(layout: dict, places: tuple[int, ...]) -> bool:
    """Whether every row group's chunks of the columns have no null by their statistics and
    a codec and encodings the engine reads."""
    for group in layout["groups"]:
        for place in places:
            chunk = group["columns"][place]
            optional = layout["columns"][place]["optional"]
            if optional and chunk["null_count"] != 0:
                return False
            if chunk["codec"] not in _CODECS or not set(chunk["encodings"]) <= _ENCODINGS:
                return False
    return True


def _keys_in_order(layouts: list[dict], keys: list[int]) -> bool:
    """Whether the row groups' statistics leave each key's rows together: each row group's
    keys at or above the last one's (only a key at the edge may run on into the next)."""
    previous = None
    for layout, key in zip(layouts, keys, strict=True):
        for group in layout["groups"]:
            if not group["rows"]:
                continue
            chunk = group["columns"][key]
            low, high = chunk["min_int"], chunk["max_int"]
            if low is None or high is None or (previous is not None and low < previous):
                return False
            previous = high
    return True
