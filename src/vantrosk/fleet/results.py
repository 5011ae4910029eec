"""A results file read back for the fleet picture: which flights it holds, which failed,
and their level flights, in any of the output formats (a Parquet run cut short
included: its journal holds what it finished)."""

from __future__ import annotations

import csv
import json
from dataclasses import dataclass
from pathlib import Path

from .writers import FORMATS, format_of, journal_of

_LEVEL_COLUMNS = ["fid", "start", "end", "duration_s", "altitude", "noise_method"]


class ResultsError(Exception):
    """A results file that is missing or cannot be read; the text says which and why."""


@dataclass
class FleetResults:
    flights: list  # every fid, in the order of the file
    failed: dict  # fid -> error
    level_flights: object  # pandas DataFrame with the columns of level_flights_frame


def read_fleet_results(path, fmt: str | None = None) -> FleetResults:
    """The flights of a results file written by ``vantrosk-fleet``.

    A flight written more than once (an older run resumed) counts with its last
    result; a line cut short by a killed run is left out."""
    path = Path(path)
    fmt = format_of(str(path), fmt)
    if fmt not in FORMATS:
        raise ResultsError(f"unknown results format {fmt!r}: one of {', '.join(FORMATS)}")
    if not path.exists() and not (fmt == "parquet" and journal_of(path).exists()):
        raise ResultsError(f"{path}: no such results file")
    try:
        rows = list(_ROW_READERS[fmt](path))
    except (OSError, ValueError, KeyError, TypeError) as exc:
        raise ResultsError(f"{path}: not a {fmt} results file of vantrosk-fleet ({exc})") from None
    return _fleet_of(rows)


def _fleet_of(rows) -> FleetResults:
    import pandas as pd

    # The rows of one flight are written together; a later block of the same fid replaces it.
    from .inputs import as_fid

    flights: dict = {}
    previous = object()
    for row in rows:
        fid = row["fid"] = as_fid(row["fid"])  # the journal and CSV hold fids as text
        if fid != previous:
            flights[fid] = []
            previous = fid
        flights[fid].append(row)
    failed = {fid: block[0]["error"] for fid, block in flights.items() if block[0].get("error")}
    levels = [
        [row[name] for name in _LEVEL_COLUMNS]
        for block in flights.values()
        for row in block
        if row.get("start") not in (None, "")
    ]
    frame = pd.DataFrame(levels, columns=_LEVEL_COLUMNS)
    for column in ("start", "end"):
        frame[column] = pd.to_datetime(frame[column], utc=True, format="ISO8601")
    frame["duration_s"] = frame["duration_s"].astype("int64")
    frame["altitude"] = frame["altitude"].astype("int64")
    return FleetResults(list(flights), failed, frame)


def _jsonl_rows(path: Path):
    from .writers import rows_of

    with open(path, encoding="utf-8") as handle:
        for number, line in enumerate(handle, 1):
            if not line.endswith("\n"):
                break  # cut by a killed run
            try:
                result = json.loads(line)
                rows = rows_of({"metrics": {}, **result})
            except ValueError as exc:
                raise ValueError(f"line {number}: {exc}") from None
            except (KeyError, TypeError, AttributeError):
                raise ValueError(f"line {number} is not a flight's result") from None
            yield from rows


def _csv_rows(path: Path):
    with open(path, encoding="utf-8", newline="") as handle:
        data = handle.read()
    complete = data[: data.rfind("\n") + 1]  # a row cut by a killed run is left out
    for row in csv.DictReader(complete.splitlines(keepends=True)):
        if row["start"]:
            row["duration_s"], row["altitude"] = int(row["duration_s"]), int(row["altitude"])
        yield row


def _parquet_rows(path: Path):
    if path.exists():
        import pyarrow.parquet as pq

        table = pq.read_table(path, columns=["fid", "error", *_LEVEL_COLUMNS[1:]])
        for row in table.to_pylist():
            for column in ("start", "end"):
                if row[column] is not None:
                    row[column] = row[column].isoformat()
            yield row
    journal = journal_of(path)
    if journal.exists():  # rows of a run that has not closed the file yet
        with open(journal, encoding="utf-8") as handle:
            for line in handle:
                if line.endswith("\n"):
                    yield json.loads(line)


_ROW_READERS = {"jsonl": _jsonl_rows, "csv": _csv_rows, "parquet": _parquet_rows}
