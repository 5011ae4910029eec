"""Recorded traces on disk: one flight's samples per file, its fid from the file's name."""

from __future__ import annotations

import gzip
import json
import os
import re
from collections.abc import Iterable
from pathlib import Path
from typing import Any

from ..errors import InputError, TraceRefused
from ..fids import Fid
from ..limits import check_file_size, check_parquet_size, read_capped

TRACE_SUFFIXES = (".json.gz", ".json", ".csv", ".parquet")
_LEADING_NUMBER = re.compile(r"[0-9]+", re.ASCII)


# Columns that name the flight a row belongs to: a trace holding several values in one
# of them is a table of many flights.
FLIGHT_KEY_COLUMNS = ("flight_id", "fid", "flight", "icao24", "callsign")


def _is_trace(path: Path) -> bool:
    return path.name.endswith(TRACE_SUFFIXES)


def find_traces(paths: Iterable[str]) -> list[Path]:
    """The trace files named, folders expanded to their trace files in name order."""
    found: list[Path] = []
    for name in paths:
        path = Path(name)
        if path.is_dir():
            found += sorted(p for p in path.iterdir() if p.is_file() and _is_trace(p))
        elif path.is_file():
            if not _is_trace(path):
                raise InputError(f"{name}: not a trace file (expected {', '.join(TRACE_SUFFIXES)})")
            found.append(path)
        else:
            raise InputError(f"{name}: no such file or folder")
    return found


def trace_fid(path: os.PathLike | str) -> Fid:
    """The flight id of a trace file: its leading number, else its name without the suffix."""
    name = Path(path).name
    m = _LEADING_NUMBER.match(name)
    if m:
        return int(m.group(0))
    for suffix in TRACE_SUFFIXES:
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return name


def load_trace(path: os.PathLike | str, cap: int | None = None) -> Any:
    """The flight sample table of a trace file, built as the fetch builds it from the service's JSON.

    ``cap``: the most bytes the trace may inflate to (TraceTooLarge beyond it), checked
    before the file is decoded, so a gzip bomb costs no more than the cap."""
    import pandas as pd

    path = Path(path)
    name = path.name
    if name.endswith((".json.gz", ".json")):
        from .sample_json import samples_frame

        body = _json_body(path, cap)
        fast = samples_frame(body, other_keys=False)
        if fast is not None:
            return fast
        frame = pd.DataFrame(json.loads(body))
    elif name.endswith(".csv"):
        check_file_size(path, cap)
        frame = pd.read_csv(path)
    elif name.endswith(".parquet"):
        check_parquet_size(path, cap)
        # One flight's file needs no thread pool; pyarrow 17 can abort at exit while its
        # pool's threads are still starting.
        frame = pd.read_parquet(path, use_threads=False)
    else:
        raise ValueError(f"unknown trace format: {name}")
    check_trace_columns(frame, name)
    frame["time"] = pd.to_datetime(frame["time"], utc=True)
    return frame[["time", "value"]]


def trace_columns(path: os.PathLike | str, cap: int | None = None) -> tuple[Any, Any] | None:
    """(UTC nanoseconds, values) of a JSON trace of the usual kind, the columns of the frame
    ``load_trace`` gives; None for any other trace, or one that cannot be read (``load_trace``
    then says why)."""
    path = Path(path)
    if not path.name.endswith((".json.gz", ".json")):
        return None
    try:
        body = _json_body(path, cap)
    except Exception:  # noqa: BLE001  (load_trace reports it)
        return None
    from .sample_json import sample_columns

    return sample_columns(body, other_keys=False)


def _json_body(path: Path, cap: int | None) -> bytes:
    if path.name.endswith(".gz"):
        with gzip.open(path, "rb") as handle:
            return read_capped(handle, cap)
    check_file_size(path, cap)
    with open(path, "rb") as handle:
        return handle.read()


def check_trace_columns(frame: Any, name: str) -> None:
    """Refuse a trace without "time" and "value", or one whose flight key column holds
    several flights."""
    found = [str(c) for c in frame.columns]
    if "time" not in found or "value" not in found:
        raise TraceRefused(
            f"{name}: a trace needs the columns time and value; it has {', '.join(found) or 'none'} "
            "(for a table of many flights use --samples with --time-column and --altitude-column)"
        )
    for column in FLIGHT_KEY_COLUMNS:
        if column in found:
            keys = frame[column].drop_duplicates()
            if len(keys) > 1:
                shown = ", ".join(map(str, keys.head(3).tolist())) + (", ..." if len(keys) > 3 else "")
                raise TraceRefused(
                    f"{name}: column {column!r} holds {len(keys)} flights ({shown}); "
                    f"read a table of many flights with --samples {name}"
                )
