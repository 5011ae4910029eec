"""What the resume checks of every format share: a file is read back whole before anything
in it changes, and refused, naming the file and the first line at fault, when it does not
read back (a damaged line, another program's JSON, bytes that are not UTF-8, a CSV record
left inside an open quote, a broken Parquet file); appending to it would bury the new
results. The one exception is the text after the last line feed: that is what a killed
run leaves, and the writer drops it."""

from __future__ import annotations

import json
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from ..errors import ResumeRefused
from ..fids import Fid, fid_key, is_fid


def refuse(path: Path, line: int | None, problem: str) -> ResumeRefused:
    where = f"{path}, line {line}" if line is not None else str(path)
    return ResumeRefused(f"cannot resume {where}: {problem}; nothing was changed")


def complete_lines(path: Path) -> Iterator[bytes]:
    """The file's lines up to its last line feed, each with its line feed, as it streams."""
    with open(path, "rb") as handle:
        for line in handle:
            if line.endswith(b"\n"):
                yield line


def text_of(path: Path, number: int, line: bytes) -> str:
    try:
        return line.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise refuse(path, number, f"not UTF-8 text (byte {exc.start + 1})") from None


def json_object(path: Path, number: int, line: bytes) -> dict[str, Any]:
    text = text_of(path, number, line)
    try:
        value = json.loads(text)
    except json.JSONDecodeError as exc:
        raise refuse(path, number, f"not a JSON line ({exc.msg} at column {exc.colno})") from None
    if not isinstance(value, dict):
        raise refuse(path, number, f"a JSON {type(value).__name__}, not a result of vantrosk-fleet")
    return value


def checked_fid(path: Path, number: int, fid: object) -> Fid:
    """The fid a result file holds, as flights are compared; refused unless a number or a text."""
    if not is_fid(fid):
        raise refuse(path, number, f"fid {fid!r} is neither a number nor a name")
    return fid_key(fid)
