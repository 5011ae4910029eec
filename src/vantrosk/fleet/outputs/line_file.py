"""A result file of text lines (JSON lines, CSV): whole lines written and flushed together, a
flight at a time or a chunk of flights at a time, so a killed run never leaves half a flight;
standard output when there is no path."""

from __future__ import annotations

import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any, TextIO

from ..fids import Fid
from .rows import Flight, keep_last, latest, trim_cut_line
from .settings_file import read_settings, write_settings


class LineWriter:
    """A text file written a flight at a time: one write and one flush per flight (or per
    chunk of flights, for results that come many at once), so a killed run never leaves half
    a flight. ``path`` None is standard output."""

    HEADER = ""

    def __init__(
        self,
        path: Path | None,
        timezone: str | None,
        append: bool = False,
        replaces: frozenset = frozenset(),
        record: dict[str, Any] | None = None,
    ):
        self.path = path
        self.replaces = replaces  # fids whose earlier result in the file a result of this run replaces
        self.replaced = False
        self.stream: TextIO
        self._held: list[str] = []  # lines written but not flushed yet
        if path is None:
            self.stream = sys.stdout
            header = True
        else:
            if append and path.exists():
                trim_cut_line(path)
            header = not append or not path.exists() or path.stat().st_size == 0
            self.stream = open(path, "a" if append else "w", encoding="utf-8", newline="")
            write_settings(path, record)  # after the truncation: a stale record never vouches for new results
        if header and self.HEADER:
            self.stream.write(self.HEADER)

    @staticmethod
    def exists(path: Path) -> bool:
        return path.exists()

    @staticmethod
    def recorded(path: Path) -> list[dict[str, Any]]:
        """The records of the settings of the file's results (none for an older file)."""
        settings = read_settings(path)
        return [] if settings is None else [settings]

    @staticmethod
    def flights(path: Path) -> Iterator[Flight]:
        raise NotImplementedError

    @staticmethod
    def text(result: dict) -> str:
        raise NotImplementedError

    @classmethod
    def previous(cls, path: Path) -> dict[Fid, str | None]:
        """{fid: error} of the file's flights; a file holding a flight twice (a run killed
        while it redid flights) is rewritten first with only the last of each."""
        trim_cut_line(path)
        errors, repeated = latest(cls.flights(path))
        if repeated:
            keep_last(path, cls.flights, cls.HEADER)
        return errors

    def write(self, result: dict, flush: bool = True) -> None:
        """The flight's line; with ``flush`` False it waits for the next ``flush()``."""
        if result["fid"] in self.replaces:
            self.replaced = True
        self._held.append(self.text(result))
        if flush:
            self.flush()

    def flush(self) -> None:
        """The lines held, in one write, flushed."""
        if self._held:
            self.stream.write("".join(self._held))
            self._held.clear()
        self.stream.flush()

    def close(self) -> None:
        self.flush()
        if self.path is None:
            return
        self.stream.close()
        if self.replaced:
            keep_last(self.path, self.flights, self.HEADER)
