"""What a table's numbers are in: its altitudes, feet or metres (told by the column's name
unless given), and its numeric times, counted in the unit given since the epoch (checked on
the table's first rows before anything is analysed)."""

from __future__ import annotations

import logging
from datetime import UTC, datetime
from typing import Any

from ..errors import OPTION, OptionError, TableError
from .samples import JSON, TEXT, TIME_UNITS, TYPED, numeric_times

log = logging.getLogger("vantrosk.fleet")

FEET, METRES = "ft", "m"
ALTITUDE_UNITS = (FEET, METRES)
METRE = 0.3048  # feet = metres / METRE
# Names public ADS-B networks give altitudes in metres, and the suffixes that say metres.
_METRE_NAMES = {"baroaltitude", "baro_altitude", "geoaltitude", "geo_altitude"}
_METRE_SUFFIXES = ("_m", "_meters", "_metres")

# Numeric times of the first rows must fall in these years, read in the unit given.
FIRST_YEAR, END_YEAR = 1990, 2100
_SECONDS = {"s": 1, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}
_EARLIEST = datetime(FIRST_YEAR, 1, 1, tzinfo=UTC).timestamp()
_LATEST = datetime(END_YEAR, 1, 1, tzinfo=UTC).timestamp()


def check_altitude_unit(given: object) -> str | None:
    """The unit of the altitudes when given (``ft``, ``m``); None: told by the column's name."""
    if given is not None and given not in ALTITUDE_UNITS:
        raise OptionError("altitude_unit", OPTION, f": one of {', '.join(ALTITUDE_UNITS)} or None, got {given!r}")
    return None if given is None else str(given)


def in_metres(column: str) -> bool:
    """Whether the column's name says its altitudes are in metres."""
    name = column.lower()
    return name in _METRE_NAMES or name.endswith(_METRE_SUFFIXES)


def altitude_unit_of(column: str, given: object) -> str:
    """The unit of the altitude column: the one given (checked), else the one its name says
    (feet unless it says metres). Metres are said in the fleet's log, once per run."""
    given = check_altitude_unit(given)
    unit = given if given is not None else METRES if in_metres(column) else FEET
    if unit == METRES:
        told = "as given" if given is not None else "by its name"
        log.info(f"altitudes of {column!r} are in metres ({told}): converted to feet (x / {METRE}) for the analysis")
    return unit


def in_feet(values: Any, unit: str | None) -> Any:
    """Altitudes (a numpy array or pandas Series) in feet: numbers in metres divided by
    ``METRE`` as float64; anything else (text, booleans) as it is, for the analysis to judge."""
    if unit != METRES:
        return values
    if getattr(values.dtype, "kind", "O") not in "iuf":
        return values
    return values.astype("float64") / METRE


def check_first_times(times: Any, encoding: str, unit: str, where: str) -> None:
    """Numeric times of the first rows read in ``unit`` must fall between 1990 and 2100;
    otherwise an ``OptionError`` naming ``time_unit`` and the unit whose reading does."""
    numbers = numeric_times(times, encoding)
    if numbers is None or not len(numbers):
        return
    low, high = float(numbers.min()), float(numbers.max())
    if _fits(low, high, unit):
        return
    fitting = [other for other in TIME_UNITS if _fits(low, high, other)]
    first, last = _year(low * _SECONDS[unit]), _year(high * _SECONDS[unit])
    years = first if first == last else f"{first} to {last}"
    hint = (
        f"; read in {fitting[0]} they do: give ", OPTION, f" {fitting[0]}"
    ) if fitting else ("; no unit of ", OPTION, f" ({', '.join(TIME_UNITS)}) reads them so")  # fmt: skip
    raise OptionError(
        "time_unit", f"{where}: numeric times read in {unit} (", OPTION, f" {unit}) fall in {years}, "
        f"not between {FIRST_YEAR} and {END_YEAR}", *hint,
    )  # fmt: skip


def _fits(low: float, high: float, unit: str) -> bool:
    scale = _SECONDS[unit]
    return _EARLIEST <= low * scale and high * scale < _LATEST


def _year(seconds: float) -> str:
    try:
        return str(datetime.fromtimestamp(seconds, UTC).year)
    except (OverflowError, OSError, ValueError):
        return str(int(seconds // 31_556_952 + 1970))  # beyond what datetime holds: near enough


def check_table_times(table: Any, rows: int, where: str) -> None:
    """``check_first_times`` on the first ``rows`` rows of a ``SampleTable`` in the order of
    its files, their times as its flights read them (text of CSV, JSON text of JSON lines)."""
    from .table_files import CSV, PARQUET

    encoding = TYPED if table.format == PARQUET else TEXT if table.format == CSV else JSON
    try:
        times = _first_times(table, rows)
    except Exception as exc:  # pyarrow's and DuckDB's errors: unreadable rows
        from .reader_thread import first_line

        raise TableError(f"cannot read {table.files[0]}: {first_line(exc)}") from None
    if times is not None:
        check_first_times(times, encoding, table.time_unit, where)


def _first_times(table: Any, rows: int) -> Any:
    from .table_files import PARQUET

    if table.format == PARQUET and not table.hive:
        import pyarrow.parquet as pq

        for path in table.files:
            with pq.ParquetFile(path) as parquet:
                for batch in parquet.iter_batches(rows, columns=[table.columns.time]):
                    if batch.num_rows:
                        return batch.column(0)
        return None
    source, params, aliases = table._source()
    query = f"SELECT {aliases[len(table.columns.flight)]} FROM {source} LIMIT {int(rows)}"
    relation = table._con().sql(query, params=params)
    return (getattr(relation, "to_arrow_table", None) or relation.fetch_arrow_table)().column(0)
