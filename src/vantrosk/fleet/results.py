"""A flight's result, as every wing of the fleet knows it.

A result is a dict: "fid", "error" (None, ``DATA_FETCH_FAILED`` or ``FILTERING_FAILED``),
"reason" (the error line the analyzer logged), "samples_fetched", "samples_kept",
"noise_method", "timezone", "metrics" (the stages' seconds: "fetch", "filter", "detect",
"total") and "level_flights" (dicts of "start" and "end" in ISO 8601 with their UTC
offset, "duration_s", "duration" as text and "altitude")."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from datetime import timedelta
from typing import Any

from vantrosk.conventions import level_flight_span

from .errors import FlightFailed

DATA_FETCH_FAILED = "DATA_FETCH_FAILED"
FILTERING_FAILED = "FILTERING_FAILED"

NO_ALTITUDES = "the flight has no samples with an altitude (the others were dropped as missing)"

LEVEL_FLIGHT_COLUMNS = ["fid", "start", "end", "duration_s", "altitude", "noise_method"]
LEVEL_ERRORS = ("raise", "rows")  # what a level-flight table does with a failed flight


def failed_on_missing_altitudes(result: dict) -> bool:
    """Whether the DBSCAN filter failed on the flight's samples without altitude: scikit-learn
    refuses NaN, and the analyzer's error line carries its words."""
    reason = result.get("reason") or ""
    return (
        result.get("noise_method") == "dbscan" and result.get("error") == FILTERING_FAILED
        and reason.startswith("DBSCAN filtering failed: ") and "NaN" in reason
    )  # fmt: skip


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
    return _frame(results, with_errors=False)


def level_flights_table(results: Iterable[dict], errors: str = "raise") -> Any:
    """``level_flights_frame`` of the results, where a failed flight raises ``FlightFailed``
    (``errors="raise"``) or stands as one row of its own, with columns "error" and "reason"
    added to every row (``"rows"``): a table never leaves a flight out without saying so."""
    if errors == "raise":
        return _frame(_raising(results), with_errors=False)
    return _frame(results, with_errors=True)


def _raising(results: Iterable[dict]) -> Iterator[dict]:
    for result in results:
        if result["error"]:
            reason = str(result["reason"]).splitlines()[0] if result["reason"] else "no reason given"
            hint = (
                "; drop_missing=True leaves its samples without altitude out"
                if failed_on_missing_altitudes(result)
                else ""
            )
            raise FlightFailed(f"flight {result['fid']} failed ({result['error']}): {reason}{hint}")
        yield result


def _frame(results: Iterable[dict], with_errors: bool) -> Any:
    import pandas as pd

    rows: list[tuple] = []
    zones = set()
    for result in results:
        zones.add(result.get("timezone", "UTC"))
        fid, method = result["fid"], result["noise_method"]
        if with_errors and result["error"]:
            rows.append((fid, None, None, None, None, method, result["error"], result["reason"]))
            continue
        for level in result["level_flights"]:
            row = (fid, level["start"], level["end"], level["duration_s"], level["altitude"], method)
            rows.append((*row, None, None) if with_errors else row)
    frame = pd.DataFrame(rows, columns=LEVEL_FLIGHT_COLUMNS + (["error", "reason"] if with_errors else []))
    zone = zones.pop() if len(zones) == 1 else "UTC"
    for column in ("start", "end"):
        frame[column] = pd.to_datetime(frame[column], utc=True, format="ISO8601").dt.tz_convert(zone)
    whole = "Int64" if with_errors else "int64"  # a failed flight's row has neither
    frame["duration_s"] = frame["duration_s"].astype(whole)
    frame["altitude"] = frame["altitude"].astype(whole)
    return frame
