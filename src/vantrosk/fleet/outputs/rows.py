"""What every result format shares: a flight's results as table rows, a file's flights as
they stand in it, and the repairs a resumed file may need (a line cut by a killed run, a
flight written twice by a run killed while it redid flights)."""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import NamedTuple

from ..fids import Fid

ROW_COLUMNS = [
    "fid", "error", "reason", "samples_fetched", "samples_kept", "noise_method",
    "fetch_s", "filter_s", "detect_s", "total_s",
    "start", "end", "duration_s", "duration", "altitude",
]  # fmt: skip
_FLIGHT_COLUMNS = ROW_COLUMNS[:10]  # the same in every row of one flight
_METRIC_COLUMNS = {"fetch_s": "fetch", "filter_s": "filter", "detect_s": "detect", "total_s": "total"}
_LEVEL_COLUMNS = ("start", "end", "duration_s", "duration", "altitude")


class Flight(NamedTuple):
    """One flight's result as stored: its fid, its error (None for success) and its text."""

    fid: Fid
    error: str | None
    text: str


def rows_of(result: dict) -> list[dict]:
    """A flight as table rows: one per level flight, or one with empty level columns."""
    base = {name: result.get(name) for name in ROW_COLUMNS[:6]}
    for column, key in _METRIC_COLUMNS.items():
        base[column] = result["metrics"].get(key)
    levels = result["level_flights"] or [dict.fromkeys(_LEVEL_COLUMNS)]
    return [{**base, **{name: level[name] for name in _LEVEL_COLUMNS}} for level in levels]


def row_groups(rows: Iterable[dict]) -> Iterator[list[dict]]:
    """The rows of a table grouped by flight, in file order.

    A flight's rows are written together and share every column up to ``total_s``;
    a failed flight has one row. A run of the same flight appended after an earlier
    one differs in its stage seconds, so it starts a group of its own."""
    group: list[dict] = []
    for row in rows:
        key = [row[name] for name in _FLIGHT_COLUMNS]
        if group and (group[-1]["error"] or key != [group[-1][name] for name in _FLIGHT_COLUMNS]):
            yield group
            group = []
        group.append(row)
    if group:
        yield group


def trim_cut_line(path: Path) -> None:
    """Drop a last line a killed run left without its line feed."""
    with open(path, "r+b") as handle:
        size = handle.seek(0, os.SEEK_END)
        keep = size
        while keep > 0:
            step = min(keep, 1 << 16)
            handle.seek(keep - step)
            found = handle.read(step).rfind(b"\n")
            if found >= 0:
                keep = keep - step + found + 1
                break
            keep -= step
        if keep != size:
            handle.truncate(keep)


def latest(flights: Iterable[Flight]) -> tuple[dict, bool]:
    """{fid: error} of each flight's last result, and whether any flight is there twice."""
    errors: dict = {}
    count = 0
    for flight in flights:
        errors[flight.fid] = flight.error
        count += 1
    return errors, count != len(errors)


def keep_last(path: Path, flights: Callable[[Path], Iterable[Flight]], header: str = "") -> None:
    """Rewrite the file with only the last result of each flight, in file order."""
    last = {}
    for index, flight in enumerate(flights(path)):
        last[flight.fid] = index
    partial = path.with_name(path.name + ".partial")
    with open(partial, "w", encoding="utf-8", newline="") as out:
        out.write(header)
        for index, flight in enumerate(flights(path)):
            if last[flight.fid] == index:
                out.write(flight.text)
    os.replace(partial, path)
