"""Where flights come from: fid arguments and files of fids, or recorded traces on disk."""

from __future__ import annotations

import gzip
import json
import os
import re
import sys
from collections.abc import Iterable, Iterator
from pathlib import Path

TRACE_SUFFIXES = (".json.gz", ".json", ".csv", ".parquet")
_RANGE = re.compile(r"([0-9]+)(?:-([0-9]+))?")
_LEADING_NUMBER = re.compile(r"[0-9]+")


class InputError(ValueError):
    """A flight id, fid file or trace path that cannot be used; reported in one line."""


def parse_fid(token: str) -> range:
    """``"17"`` -> range(17, 18); ``"100-199"`` -> range(100, 200) (both ends included)."""
    m = _RANGE.fullmatch(token.strip())
    if not m:
        raise InputError(f"not a flight id or range: {token!r}")
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) is not None else first
    if last < first:
        raise InputError(f"empty range: {token!r}")
    return range(first, last + 1)


def fid_lines(lines: Iterable[str], where: str) -> Iterator[str]:
    """The fid tokens of a file: one id or range per line; blank lines and ``#`` comments skipped."""
    for number, line in enumerate(lines, 1):
        text = line.split("#", 1)[0].strip()
        if text:
            if not _RANGE.fullmatch(text):
                raise InputError(f"{where}, line {number}: not a flight id or range: {text!r}")
            yield text


def open_fids_file(path: str):
    if path == "-":
        return sys.stdin
    try:
        return open(path, encoding="utf-8")
    except OSError as exc:
        raise InputError(f"cannot read {path}: {exc.strerror or exc}") from None


def count_fids(tokens: Iterable[str]) -> int:
    return sum(len(parse_fid(t)) for t in tokens)


def iter_fids(tokens: Iterable[str]) -> Iterator[int]:
    """Every fid of the tokens, lazily, so a range of a million costs nothing up front."""
    for token in tokens:
        yield from parse_fid(token)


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


def trace_fid(path: os.PathLike | str) -> int | str:
    """The flight id of a trace file: its leading number, else its name without the suffix."""
    name = Path(path).name
    m = _LEADING_NUMBER.match(name)
    if m:
        return int(m.group(0))
    for suffix in TRACE_SUFFIXES:
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return name


def as_fid(value) -> int | str:
    """A fid read back from a result file: a number when it is one (CSV and a Parquet
    text column hold numbers as text), else the flight's name."""
    if isinstance(value, str) and value.isascii() and value.isdigit():
        return int(value)
    return value


def load_trace(path: os.PathLike | str, cap: int | None = None):
    """The flight sample table of a trace file, built as the fetch builds it from the service's JSON.

    ``cap``: the most bytes the trace may inflate to (TraceTooLarge beyond it), checked
    before the file is decoded, so a gzip bomb costs no more than the cap."""
    import pandas as pd

    from .limits import check_file_size, check_parquet_size, read_capped

    path = Path(path)
    name = path.name
    if name.endswith(".json.gz"):
        with gzip.open(path, "rb") as handle:
            frame = pd.DataFrame(json.loads(read_capped(handle, cap)))
    elif name.endswith(".json"):
        check_file_size(path, cap)
        with open(path, "rb") as handle:
            frame = pd.DataFrame(json.loads(handle.read()))
    elif name.endswith(".csv"):
        check_file_size(path, cap)
        frame = pd.read_csv(path)
    elif name.endswith(".parquet"):
        check_parquet_size(path, cap)
        frame = pd.read_parquet(path)
    else:
        raise ValueError(f"unknown trace format: {name}")
    frame["time"] = pd.to_datetime(frame["time"], utc=True)
    return frame[["time", "value"]]
