"""The one rule for a flight's id (fid), used by every input, output and resume reader.

A fid is an ``int`` (a flight of the data service, an integer key) or a ``str`` (a
trace's name, a text key, several key columns joined with "/"). Text formats (CSV, a
Parquet journal) hold every fid as its text, so what is written must read back as the
same fid: the text of an int is its canonical decimal ("7", "-12"), and only such a
text reads back as an int. Any other text stays text exactly: "007", "7.0", " 7", "²",
"", "a/", "KEY-1".

So a text key "7" and the number 7 are one flight (as the service knows it), while
"007" is another one."""

from __future__ import annotations

import numbers
import re
from collections.abc import Iterable

_CANONICAL_INT = re.compile(r"0|-?[1-9][0-9]*", re.ASCII)

Fid = int | str


def fid_text(fid: Fid) -> str:
    """The text of a fid as text formats write it."""
    return str(fid)


def fid_from_text(text: str) -> Fid:
    """The fid that ``text`` (as ``fid_text`` wrote it) stands for."""
    return int(text) if _CANONICAL_INT.fullmatch(text) else text


def fid_key(fid: object) -> Fid:
    """The fid by which ``fid`` (an int, a numpy integer or any text) is known when flights
    are compared: done flights on resume, shared fids among the inputs."""
    if isinstance(fid, str):
        return fid_from_text(fid)
    if isinstance(fid, numbers.Integral) and not isinstance(fid, bool):
        return int(fid)
    raise TypeError(f"a fid is a number or a text, got {type(fid).__name__}")


def is_fid(value: object) -> bool:
    """Whether ``value`` is a fid as a result file may hold it: an int or a text, not a bool."""
    return isinstance(value, (int, str)) and not isinstance(value, bool)


def all_int64_text(texts: Iterable[str]) -> bool:
    """Whether every fid text stands for an int that int64 holds, so a typed column can hold
    them as integers."""
    for text in texts:
        fid = fid_from_text(text)
        if not isinstance(fid, int) or not -(2**63) <= fid < 2**63:
            return False
    return True
