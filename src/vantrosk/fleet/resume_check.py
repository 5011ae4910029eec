"""What ``--resume`` reads back: the fids an earlier run finished, from a file checked whole.

Appending to a file that cannot be read back (a damaged line, another program's JSON,
bytes that are not UTF-8, a CSV record left inside an open quote, a broken Parquet
file) would bury the new results in it, so such a file is refused before anything is
changed, naming the file and the first line at fault. The one exception is the text
after the last line feed: that is what a killed run leaves, and the writer drops it."""

from __future__ import annotations

import csv
import json
from pathlib import Path

from .writers import ROW_COLUMNS, journal_of

# Keys every result line of this tool carries; further keys are allowed.
_RESULT_KEYS = ("fid", "error", "level_flights")


class ResumeRefused(Exception):
    """The output cannot be resumed; the message is the one line to show."""


def _refuse(path: Path, line: int | None, problem: str) -> ResumeRefused:
    where = f"{path}, line {line}" if line is not None else str(path)
    return ResumeRefused(f"cannot resume {where}: {problem}; nothing was changed")


def _complete_lines(path: Path):
    """The file's lines up to its last line feed, each with its line feed, as it streams."""
    with open(path, "rb") as handle:
        for line in handle:
            if line.endswith(b"\n"):
                yield line


def _text(path: Path, number: int, line: bytes) -> str:
    try:
        return line.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise _refuse(path, number, f"not UTF-8 text (byte {exc.start + 1})") from None


def _json_object(path: Path, number: int, line: bytes) -> dict:
    text = _text(path, number, line)
    try:
        value = json.loads(text)
    except json.JSONDecodeError as exc:
        raise _refuse(path, number, f"not a JSON line ({exc.msg} at column {exc.colno})") from None
    if not isinstance(value, dict):
        raise _refuse(path, number, f"a JSON {type(value).__name__}, not a result of vantrosk-fleet")
    return value


def _checked_fid(path: Path, number: int, fid):
    if isinstance(fid, bool) or not isinstance(fid, (int, str)):
        raise _refuse(path, number, f"fid {fid!r} is neither a number nor a name")
    return fid


def jsonl_done_fids(path: Path) -> set:
    done = set()
    for number, line in enumerate(_complete_lines(path), 1):
        result = _json_object(path, number, line)
        missing = [key for key in _RESULT_KEYS if key not in result]
        if missing or not isinstance(result["level_flights"], list):
            lacking = ", ".join(missing or ["level_flights list"])
            raise _refuse(path, number, f"not a result of vantrosk-fleet (no {lacking})")
        done.add(_checked_fid(path, number, result["fid"]))
    return done


def csv_done_fids(path: Path) -> set:
    lines = (_text(path, number, line) for number, line in enumerate(_complete_lines(path), 1))
    reader = csv.reader(lines, strict=True)
    done = set()
    first_line = 1
    while True:
        try:
            row = next(reader)
        except StopIteration:
            break
        except csv.Error as exc:
            raise _refuse(path, first_line, f"a CSV record that does not end ({exc})") from None
        if first_line == 1:
            if row != ROW_COLUMNS:
                raise _refuse(path, 1, "not a result file of vantrosk-fleet (its header differs)")
        elif len(row) != len(ROW_COLUMNS):
            raise _refuse(path, first_line, f"{len(row)} fields where a result row has {len(ROW_COLUMNS)}")
        elif not row[0]:
            raise _refuse(path, first_line, "a row without a fid")
        else:
            done.add(int(row[0]) if row[0].isdigit() else row[0])
        first_line = reader.line_num + 1
    return done


def parquet_done_fids(path: Path) -> set:
    done = set()
    if path.exists():
        import pyarrow.parquet as pq

        try:
            table = pq.read_table(path)  # whole: a file whose footer reads but whose pages do not is refused too
        except Exception as exc:  # pyarrow raises ArrowInvalid, OSError and others for a damaged file
            raise _refuse(path, None, f"not a readable Parquet file ({exc})") from None
        missing = [name for name in ROW_COLUMNS if name not in table.column_names]
        if missing:
            raise _refuse(path, None, f"not a result file of vantrosk-fleet (no column {missing[0]})")
        done.update(table.column("fid").to_pylist())
    journal = journal_of(path)
    if journal.exists():
        for number, line in enumerate(_complete_lines(journal), 1):
            row = _json_object(journal, number, line)
            if list(row) != ROW_COLUMNS:
                raise _refuse(journal, number, "not a result row of vantrosk-fleet")
            done.add(_checked_fid(journal, number, row["fid"]))
    return done


def done_fids(fmt: str, path: str) -> set:
    """The fids already in ``path`` (for Parquet, the file and its journal), or ResumeRefused."""
    target = Path(path)
    if fmt == "parquet":
        return parquet_done_fids(target)
    if not target.exists():
        return set()
    return jsonl_done_fids(target) if fmt == "jsonl" else csv_done_fids(target)
