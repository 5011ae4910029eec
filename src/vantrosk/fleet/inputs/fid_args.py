"""Flight ids from the command line and from files of fids: single ids and inclusive ranges."""

from __future__ import annotations

import re
import sys
from collections.abc import Iterable, Iterator
from typing import IO

from ..errors import InputError

_RANGE = re.compile(r"([0-9]+)(?:-([0-9]+))?", re.ASCII)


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


def open_fids_file(path: str) -> IO[str]:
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
