"""The columnar engine: the flights of a whole table in one native call.

``run`` takes the two columns of many flights (any Arrow table, reader or record batch)
and row offsets that delimit each flight, and runs every flight through the analyzer's
pipeline (the chosen noise filter, then the level-flight detection) on the module's exact
kernels, on a pool of C++ threads with the GIL released. Each flight gets exactly what the
per-flight path gives on that flight's table, or the status "handed_back": that flight
alone must go through the per-flight path. Neither pandas nor scikit-learn is imported;
numpy only for the DBSCAN method (the order in which numpy sums a silhouette mean)."""

from __future__ import annotations

import functools
import math
import os
import re

from . import _native
from .zones import Zone, zone_of

__all__ = ["STATUSES", "Columns", "Zone", "call_settings", "run", "table_lists", "zone_of"]

STATUSES = ("ok", "no_samples", "filtered_out", "handed_back", "timeout")
_TICKS = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}
# Settings the kernels reproduce exactly (beyond them every flight goes back).
_LARGEST_MINUTES = _native.LARGEST_DETECTION_MINUTES
_EXACT = _native.LARGEST_EXACT_INTEGER


class Columns:
    """Arrow columns made by the engine: ``pyarrow.record_batch(columns)`` imports them
    without a copy (through ``__arrow_c_array__``)."""

    __slots__ = ("_table",)

    def __init__(self, table: object) -> None:
        self._table = table

    def __arrow_c_array__(self, requested_schema: object = None) -> tuple[object, object]:
        return _native.export(self._table)

    def __len__(self) -> int:
        return _native.rows(self._table)

    @property
    def column_names(self) -> list[str]:
        return _native.names(self._table)

    def __repr__(self) -> str:
        return f"<vantrosk.engine.Columns {len(self)} rows: {', '.join(self.column_names)}>"


def table_lists(columns: Columns) -> dict[str, list]:
    """The columns as Python lists by name, as ``pyarrow.record_batch(columns).to_pydict()``
    gives them, without pyarrow."""
    return _native.lists(columns._table)


def _release(text: str) -> tuple[int, ...] | None:
    match = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", text)
    return tuple(int(part) for part in match.groups()) if match else None


@functools.cache
def _verified(distribution: str, releases: tuple[tuple[int, ...], tuple[int, ...]]) -> bool:
    """Whether the installed ``distribution`` is a release the kernels were checked against,
    read from its metadata (importing it would cost what the engine saves)."""
    text = _installed_version(distribution)
    release = None if text is None else _release(text)
    lowest, first_unverified = releases
    return release is not None and lowest <= release < first_unverified


_IMPORT_NAMES = {"scikit-learn": "sklearn"}
_DIST_INFO = re.compile(r"(?P<name>[^-]+)-[^-]+\.dist-info")


def _installed_version(distribution: str) -> str | None:
    """The installed version of ``distribution``: from the dist-info folder beside the
    package Python would import, else through importlib.metadata, whose import and search
    of every installed distribution take a tenth of a second of the command's start."""
    import importlib.util

    wanted = _normalized(distribution)
    try:
        spec = importlib.util.find_spec(_IMPORT_NAMES.get(distribution, distribution))
    except (ImportError, ValueError):
        spec = None
    if spec is not None and spec.origin is not None and spec.submodule_search_locations is not None:
        folder = os.path.dirname(os.path.dirname(spec.origin))  # .../site-packages/pandas/__init__.py
        try:
            names = os.listdir(folder)
        except OSError:
            names = []
        found = [n for n in names if (m := _DIST_INFO.fullmatch(n)) and _normalized(m["name"]) == wanted]
        if len(found) == 1:
            version = _metadata_version(os.path.join(folder, found[0], "METADATA"))
            if version is not None:
                return version
    from importlib import metadata

    try:
        return metadata.version(distribution)
    except metadata.PackageNotFoundError:
        return None


def _normalized(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def _metadata_version(path: str) -> str | None:
    """The Version field of a METADATA file (its headers end at the first blank line)."""
    try:
        with open(path, encoding="utf-8") as metadata_file:
            for line in metadata_file:
                if not line.strip():
                    break
                if line.startswith("Version:"):
                    return line.split(":", 1)[1].strip()
    except (OSError, UnicodeDecodeError):
        pass
    return None


@functools.cache
def _numpy_summation() -> tuple[int, int]:
    """numpy's buffer size and the pieces its add.reduce sums float64 arrays in (-1: unknown)."""
    import numpy as np

    buffer_size = int(np.getbufsize())

    def reduce(values: bytes) -> float:
        return float(np.add.reduce(np.frombuffer(values, dtype=np.float64)))

    chunk = _native.summation_chunk(3 * buffer_size + 5, buffer_size, reduce)
    return buffer_size, -1 if chunk is None else chunk


def _integer(name: str, value: object) -> int:
    if type(value) is not int:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    return value


def run(
    batch: object,
    offsets: object,
    *,
    time_column: str,
    value_column: str,
    time_unit: str | None = None,
    noise_method: str = "simple",
    minutes: int = 2,
    altitude: int = 10000,
    jump_threshold: float = 5000,
    window_size: int = 30,
    dbscan_eps: float = 0.51,
    zone: object = None,
    threads: int | None = None,
    flight_timeout: float | None = None,
    stop: object = None,
) -> tuple[Columns, Columns]:
    """The level flights and the per-flight results of the flights in ``batch``.

    Flight i is rows ``offsets[i]`` to ``offsets[i + 1]`` (int64, n + 1 ascending
    offsets). Times are Arrow timestamps (any unit and zone) or int64 in ``time_unit``;
    values int64 or float64. The settings are the analyzer's; ``noise_method`` "none" runs
    the detection alone on the rows as given (a flight sample table already filtered).
    ``zone`` is the output time zone (a name, a pytz zone or a Zone; None is UTC).

    Returns two Columns: one row per level flight (flight, start, end, altitude,
    start_time, end_time, duration, start_iso, end_iso), flights in input order and each
    flight's rows in the level-flight table's order; and one row per flight (flight,
    status, samples_fetched, samples_kept, filter_s, detect_s)."""
    if time_unit is not None and time_unit not in _TICKS:
        raise ValueError(f"time_unit must be one of s, ms, us, ns, not {time_unit!r}")
    levels, flights = _native.run(
        batch,
        offsets,
        time_column,
        value_column,
        0 if time_unit is None else _TICKS[time_unit],
        call_settings(
            noise_method,
            minutes,
            altitude,
            jump_threshold,
            window_size,
            dbscan_eps,
            zone,
            threads,
            flight_timeout,
            stop,
        ),
    )
    return Columns(levels), Columns(flights)


def call_settings(
    noise_method: str,
    minutes: int,
    altitude: int,
    jump_threshold: float,
    window_size: int,
    dbscan_eps: float,
    zone: object,
    threads: int | None,
    flight_timeout: float | None,
    stop: object,
) -> tuple:
    """The settings of ``run`` (see there) as the native calls take them, checked."""
    if not isinstance(noise_method, str):
        raise TypeError("noise_method must be a str")
    method = noise_method.lower()
    dbscan = method == "dbscan"
    minutes = _integer("minutes", minutes)
    altitude = _integer("altitude", altitude)
    window_size = _integer("window_size", window_size)
    if type(jump_threshold) not in (int, float):
        raise TypeError("jump_threshold must be an int or a float")
    dbscan_eps = float(dbscan_eps)
    usable = (
        abs(minutes) <= _LARGEST_MINUTES
        and abs(altitude) <= _EXACT
        and (type(jump_threshold) is float or abs(jump_threshold) <= _EXACT)
        and window_size >= 1
        and _verified("pandas", _native.VERIFIED_PANDAS)
    )
    threshold = float(jump_threshold) if usable else math.nan
    window = min(window_size, 2**62) if window_size >= 1 else 0
    dbscan_verified = dbscan and _verified("scikit-learn", _native.VERIFIED_SCIKIT_LEARN)
    buffer_size, chunk = _numpy_summation() if dbscan_verified else (0, -1)
    place = zone_of(zone)
    if threads is None:
        threads = os.cpu_count() or 1
    threads = _integer("threads", threads)
    if flight_timeout is None:
        timeout = -1.0
    else:
        timeout = float(flight_timeout)
        if not timeout >= 0:
            raise ValueError("flight_timeout must be a number of seconds, at least 0")
    return (
        1 if dbscan else 2 if method == "none" else 0,
        minutes if usable else 0,
        altitude if usable else 0,
        threshold,
        window,
        dbscan_eps,
        usable,
        None if place is None else place.transitions,
        None if place is None else place.offsets,
        threads,
        timeout,
        chunk,
        buffer_size,
        dbscan_verified,
        stop,
    )
