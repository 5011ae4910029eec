"""The result formats, each one module (writer, resume check, reader), in one table."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any, NamedTuple

from ..fids import Fid
from . import csv_file, jsonl_file, parquet_file
from .format_names import FORMAT_NAMES  # noqa: F401  (the writers' names, in their order)


class Format(NamedTuple):
    name: str
    writer: Any  # the writer class: (path, timezone, append=, replaces=)
    done_fids: Callable[[Path], set[Fid]]  # the fids of a file checked whole, or ResumeRefused
    read_rows: Callable[[Path], Iterator[dict]]  # the file's rows, for reading a run back
    exists: Callable[[Path], bool]
    needs_file: bool = False  # cannot be written to standard output


FORMATS: dict[str, Format] = {
    "jsonl": Format("jsonl", jsonl_file.JsonlWriter, jsonl_file.done_fids, jsonl_file.read_rows, Path.exists),
    "csv": Format("csv", csv_file.CsvWriter, csv_file.done_fids, csv_file.read_rows, Path.exists),
    "parquet": Format(
        "parquet",
        parquet_file.ParquetWriter,
        parquet_file.done_fids,
        parquet_file.read_rows,
        parquet_file.exists,
        needs_file=True,
    ),  # fmt: skip
}


def format_of(path: str | None, given: str | None = None) -> str:
    """The format given, else the one the output's suffix names, else JSON lines."""
    if given:
        return given
    if path is not None:
        for name in FORMATS:
            if path.endswith("." + name):
                return name
    return "jsonl"
