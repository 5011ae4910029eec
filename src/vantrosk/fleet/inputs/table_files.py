"""Table files of many flights: which files a set of paths names, in which format, and
which of their columns hold the flight key, the time and the altitude."""

from __future__ import annotations

import glob
import os
import warnings
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from ..errors import OPTION, InputWarning, OptionError, TableError
from .samples import TIME_UNITS

FLIGHT_COLUMNS = ("flight_id", "fid", "flight")
TIME_COLUMNS = ("time", "timestamp")
# Feet before metres: a table with both is read in feet.
ALTITUDE_COLUMNS = ("value", "altitude", "altitude_ft", "baroaltitude", "baro_altitude", "geoaltitude", "altitude_m")

PARQUET, CSV, JSON_LINES = "Parquet", "CSV", "JSON lines"
_SUFFIXES = {
    ".parquet": PARQUET, ".pq": PARQUET,
    ".csv": CSV, ".csv.gz": CSV, ".tsv": CSV, ".tsv.gz": CSV,
    ".jsonl": JSON_LINES, ".jsonl.gz": JSON_LINES, ".ndjson": JSON_LINES, ".ndjson.gz": JSON_LINES,
    ".json": JSON_LINES, ".json.gz": JSON_LINES,
}  # fmt: skip


class ColumnError(OptionError, TableError):
    """A column named (or looked for) that the table does not have."""


@dataclass(frozen=True)
class Columns:
    """The columns a table's flights are read from."""

    flight: tuple[str, ...]
    time: str
    altitude: str


def check_time_unit(time_unit: object) -> str:
    """The unit of numeric times, one of ``TIME_UNITS``."""
    if time_unit not in TIME_UNITS:
        raise OptionError("time_unit", OPTION, f": one of {', '.join(TIME_UNITS)}, got {time_unit!r}")
    return str(time_unit)


def parse_split_gap(given: object) -> Any:
    """``"30min"``, ``"1h"``, ``"90s"`` (or a ``Timedelta``) as a positive ``pandas.Timedelta``;
    None stays None (no split)."""
    if given is None:
        return None
    import pandas as pd

    try:  # a bare number has no unit: refused rather than read as nanoseconds
        gap = None if isinstance(given, (int, float)) else pd.Timedelta(given)
    except (ValueError, TypeError):
        gap = None
    if gap is None or gap is pd.NaT or gap <= pd.Timedelta(0):
        raise OptionError("split_gap", OPTION, f": not a positive duration: {given!r} (for example 30min, 1h, 90s)")
    return gap


def resolve_columns(
    found: list[str], where: str, flight: Any = None, time: Any = None, altitude: Any = None
) -> Columns:
    """The flight key, time and altitude columns among ``found``: the ones named, else the
    first present of each list of usual names."""

    def pick(given: Any, usual: tuple[str, ...], what: str, option: str) -> tuple[str, ...]:
        names = _names(given, option)
        if names is not None:
            missing = [name for name in names if name not in found]
            if missing:
                raise ColumnError(
                    option, f"{where}: no column {missing[0]!r} (", OPTION, f"); columns found: {_listed(found)}"
                )
            return names
        for name in usual:
            if name in found:
                return (name,)
        raise ColumnError(
            option, f"{where}: no {what} column ({', '.join(usual)}); columns found: {_listed(found)}; name it with ",
            OPTION,
        )  # fmt: skip

    keys = pick(flight, FLIGHT_COLUMNS, "flight", "flight_column")
    (time_name,) = pick(time, TIME_COLUMNS, "time", "time_column")
    if len(_names(time, "time_column") or ()) > 1:
        raise ColumnError("time_column", OPTION, f": one column, got {time!r}")
    (altitude_name,) = pick(altitude, ALTITUDE_COLUMNS, "altitude", "altitude_column")
    return Columns(keys, time_name, altitude_name)


def _names(given: Any, option: str) -> tuple[str, ...] | None:
    if given is None:
        return None
    parts = given.split(",") if isinstance(given, str) else given
    try:
        names = tuple(name.strip() for name in parts)
    except (TypeError, AttributeError):
        names = ()
    if not names or not all(names):
        raise ColumnError(option, OPTION, f": not a list of column names: {given!r}")
    return names


def _listed(names: list[str]) -> str:
    return ", ".join(names) if names else "none"


def find_tables(paths: Iterable[str | os.PathLike]) -> tuple[str, list[str], bool]:
    """(format, files in order, whether a folder was given) for the PATHs: files, folders
    (every table file below, partition folders included) and globs."""
    files: list[str] = []
    folder = False
    for given in paths:
        name = os.fspath(given)
        path = Path(name)
        if path.is_dir():
            folder = True
            found = sorted(str(p) for p in path.rglob("*") if p.is_file() and _format_of(p.name))
            if not found:
                raise TableError(f"{name}: no table files in this folder ({', '.join(_SUFFIXES)})")
            files += found
        elif path.is_file():
            if not _format_of(path.name):
                raise TableError(f"{name}: not a table file (expected {', '.join(_SUFFIXES)})")
            files.append(name)
        elif glob.has_magic(name):
            found = sorted(p for p in glob.glob(name, recursive=True) if os.path.isfile(p) and _format_of(p))
            if not found:
                raise TableError(f"{name}: no table files match")
            files += found
        else:
            raise TableError(f"{name}: no such file or folder")
    files = _once_each(files)
    formats = sorted({kind for f in files if (kind := _format_of(f)) is not None})  # each has one, as checked
    if len(formats) > 1:
        raise TableError(f"--samples: files of one format per run, got {' and '.join(formats)}")
    if not files:
        raise TableError("--samples: no table files given")
    return formats[0], files, folder


def _once_each(files: list[str]) -> list[str]:
    """The files without a second naming of one (the same path, or a link to it: the same
    device and inode), each such left out with a warning: its rows would count twice."""
    first: dict[tuple[int, int], str] = {}
    kept = []
    for name in files:
        try:
            status = os.stat(name)
        except OSError:  # gone since it was found: reading it says so
            kept.append(name)
            continue
        identity = (status.st_dev, status.st_ino)
        if identity in first:
            warnings.warn(f"{name}: the same file as {first[identity]}; read once", InputWarning, stacklevel=4)
            continue
        first[identity] = name
        kept.append(name)
    return kept


def _format_of(name: str) -> str | None:
    lowered = name.lower()
    for suffix in sorted(_SUFFIXES, key=len, reverse=True):
        if lowered.endswith(suffix):
            return _SUFFIXES[suffix]
    return None
