"""A results file read back: which flights it holds, which failed, and their level flights,
in any of the output formats (a Parquet run cut short included: its journal holds what it
finished)."""

from __future__ import annotations

import os
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from ..errors import ResultsError
from ..fids import Fid, fid_key
from ..results import LEVEL_FLIGHT_COLUMNS
from .formats import FORMATS, format_of


@dataclass
class FleetResults:
    flights: list[Fid]  # every fid, in the order of the file
    failed: dict[Fid, str]  # fid -> error
    level_flights: Any  # pandas DataFrame with the columns of level_flights_frame


def read_fleet_results(path: str | os.PathLike, fmt: str | None = None) -> FleetResults:
    """The flights of a results file written by ``vantrosk-fleet``.

    A flight written more than once (an older run resumed) counts with its last
    result; a line cut short by a killed run is left out."""
    path = Path(path)
    fmt = format_of(str(path), fmt)
    if fmt not in FORMATS:
        raise ResultsError(f"unknown results format {fmt!r}: one of {', '.join(FORMATS)}")
    if not FORMATS[fmt].exists(path):
        raise ResultsError(f"{path}: no such results file")
    try:
        rows = list(FORMATS[fmt].read_rows(path))
    except (OSError, ValueError, KeyError, TypeError) as exc:
        raise ResultsError(f"{path}: not a {fmt} results file of vantrosk-fleet ({exc})") from None
    return _fleet_of(rows)


def _fleet_of(rows: Iterable[dict]) -> FleetResults:
    import pandas as pd

    # The rows of one flight are written together; a later block of the same fid replaces it.
    flights: dict[Fid, list[dict]] = {}
    previous: object = object()
    for row in rows:
        fid = row["fid"] = fid_key(row["fid"])
        if fid != previous:
            flights[fid] = []
            previous = fid
        flights[fid].append(row)
    failed = {fid: block[0]["error"] for fid, block in flights.items() if block[0].get("error")}
    levels = [
        [row[name] for name in LEVEL_FLIGHT_COLUMNS]
        for block in flights.values()
        for row in block
        if row.get("start") not in (None, "")
    ]
    frame = pd.DataFrame(levels, columns=LEVEL_FLIGHT_COLUMNS)
    for column in ("start", "end"):
        frame[column] = pd.to_datetime(frame[column], utc=True, format="ISO8601")
    frame["duration_s"] = frame["duration_s"].astype("int64")
    frame["altitude"] = frame["altitude"].astype("int64")
    return FleetResults(list(flights), failed, frame)
