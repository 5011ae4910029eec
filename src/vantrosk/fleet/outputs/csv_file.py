"""CSV results: one row per level flight; a flight without any is one row with empty level
columns. A fid is written as its text and read back by the fid rule."""

from __future__ import annotations

import csv
import io
from collections.abc import Iterator
from pathlib import Path

from ..fids import Fid, fid_from_text
from .checks import complete_lines, refuse, text_of
from .line_file import LineWriter
from .rows import ROW_COLUMNS, Flight, row_groups, rows_of


class CsvWriter(LineWriter):
    """One row per level flight; a flight without any is one row with empty level columns."""

    HEADER = ",".join(ROW_COLUMNS) + "\r\n"

    @staticmethod
    def flights(path: Path) -> Iterator[Flight]:
        with open(path, encoding="utf-8", newline="") as handle:
            for group in row_groups(csv.DictReader(handle)):
                first = group[0]
                yield Flight(fid_from_text(first["fid"]), first["error"] or None, _csv_text(group))

    @staticmethod
    def text(result: dict) -> str:
        return _csv_text(rows_of(result))


def _csv_text(rows: list[dict]) -> str:
    buffer = io.StringIO()
    csv.DictWriter(buffer, ROW_COLUMNS).writerows(rows)
    return buffer.getvalue()


def done_fids(path: Path) -> set[Fid]:
    """The fids of the file, every record checked. An empty fid cell is the fid "" (a key
    of empty text): CSV writes no other fid so."""
    done: set[Fid] = set()
    if not path.exists():
        return done
    lines = (text_of(path, number, line) for number, line in enumerate(complete_lines(path), 1))
    reader = csv.reader(lines, strict=True)
    first_line = 1
    while True:
        try:
            row = next(reader)
        except StopIteration:
            break
        except csv.Error as exc:
            raise refuse(path, first_line, f"a CSV record that does not end ({exc})") from None
        if first_line == 1:
            if row != ROW_COLUMNS:
                raise refuse(path, 1, "not a result file of vantrosk-fleet (its header differs)")
        elif len(row) != len(ROW_COLUMNS):
            raise refuse(path, first_line, f"{len(row)} fields where a result row has {len(ROW_COLUMNS)}")
        else:
            done.add(fid_from_text(row[0]))
        first_line = reader.line_num + 1
    return done


def read_rows(path: Path) -> Iterator[dict]:
    """The file's rows, for reading a run back; a row cut by a killed run is left out."""
    with open(path, encoding="utf-8", newline="") as handle:
        data = handle.read()
    complete = data[: data.rfind("\n") + 1]
    for row in csv.DictReader(complete.splitlines(keepends=True)):
        row["fid"] = fid_from_text(row["fid"])
        if row["start"]:
            row["duration_s"], row["altitude"] = int(row["duration_s"]), int(row["altitude"])
        yield row
