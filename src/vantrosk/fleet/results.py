"""A flight's result, as every wing of the fleet knows it.

A result is a dict: "fid", "error" (None, ``DATA_FETCH_FAILED`` or ``FILTERING_FAILED``),
"reason" (the error line the analyzer logged), "samples_fetched", "samples_kept",
"noise_method", "timezone", "metrics" (the stages' seconds: "fetch", "filter", "detect",
"total") and "level_flights" (dicts of "start" and "end" in ISO 8601 with their UTC
offset, "duration_s", "duration" as text and "altitude")."""

from __future__ import annotations

from collections.abc import Iterable
from datetime import timedelta
from typing import Any

from vantrosk.conventions import level_flight_span

DATA_FETCH_FAILED = "DATA_FETCH_FAILED"
FILTERING_FAILED = "FILTERING_FAILED"

LEVEL_FLIGHT_COLUMNS = ["fid", "start", "end", "duration_s", "altitude", "noise_method"]


def level_flight_records(levels: Any, tz: Any, bounds: list[dict] | None = None) -> list[dict]:
    """The level-flight table as plain records with ISO 8601 times carrying their UTC offset.

    ``bounds``: per row, the instants of the samples that bound it ("start", "end" as ISO
    text, "start_ns", "end_ns"); without them the instants are read back from the table's
    wall-clock text, which in an hour repeated when clocks go back has two readings."""
    records: list[dict] = []
    if levels is None or levels.empty:
        return records
    # Plain lists: selecting columns and itertuples cost a millisecond a flight, a
    # few percent of a simple-method analysis.
    columns = (levels[name].tolist() for name in ("start_time", "end_time", "duration", "altitude"))
    for row, (start_text, end_text, duration, altitude) in enumerate(zip(*columns, strict=True)):
        if bounds is not None:
            bound = bounds[row]
            start_iso, end_iso = bound["start"], bound["end"]
            seconds = (bound["end_ns"] - bound["start_ns"]) // 1_000_000_000
        else:
            start, end = level_flight_span(start_text, end_text, tz)
            start_iso, end_iso = start.isoformat(), end.isoformat()
            seconds = int((end - start) / timedelta(seconds=1))
        records.append(
            {"start": start_iso, "end": end_iso, "duration_s": seconds, "duration": duration, "altitude": int(altitude)}
        )
    return records


def level_flights_frame(results: Iterable[dict]) -> Any:
    """One row per level flight of the results: fid, start, end (time-zone-aware), duration_s,
    altitude, noise_method."""
    import pandas as pd

    rows = []
    zones = set()
    for result in results:
        zones.add(result.get("timezone", "UTC"))
        for level in result["level_flights"]:
            fid, method = result["fid"], result["noise_method"]
            rows.append((fid, level["start"], level["end"], level["duration_s"], level["altitude"], method))
    frame = pd.DataFrame(rows, columns=LEVEL_FLIGHT_COLUMNS)
    zone = zones.pop() if len(zones) == 1 else "UTC"
    for column in ("start", "end"):
        frame[column] = pd.to_datetime(frame[column], utc=True, format="ISO8601").dt.tz_convert(zone)
    frame["duration_s"] = frame["duration_s"].astype("int64")
    frame["altitude"] = frame["altitude"].astype("int64")
    return frame
