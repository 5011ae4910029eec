"""An output opened for a run: its lock taken, the earlier results read back when resuming,
then one flight written at a time. The command and Python callers share it:

    with open_output("results.jsonl", resume=True) as output:
        for result in analyze_fleet(output.pending(fids), ...):
            output.write(result)
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable, Iterator, Mapping
from pathlib import Path
from typing import Any

from ..errors import OPTION, OptionError
from ..fids import Fid, fid_key
from ..results import DATA_FETCH_FAILED
from ..run_record import run_record
from .formats import FORMAT_NAMES, FORMATS, format_of
from .lock import OutputLock
from .settings_file import check_settings


def runs_again(error: str | None, every_failure: bool) -> bool:
    """Whether a resumed run analyses a finished flight again: a failed fetch (the service or
    the network may have recovered), or with ``retry_failed`` any failure. A filter failure
    is the flight's result: running it again gives the same."""
    return error == DATA_FETCH_FAILED or (every_failure and error is not None)


class Output:
    """Results written to ``path`` (None: standard output) in ``format``; see ``open_output``."""

    def __init__(
        self,
        path: str | os.PathLike | None,
        format: str | None = None,
        *,
        resume: bool = False,
        retry_failed: bool = False,
        timezone: str | None = None,
        settings: Mapping[str, Any] | None = None,
    ):
        self.format = format_of(None if path is None else os.fspath(path), format)
        if self.format not in FORMATS:
            raise OptionError("format", OPTION, f": one of {', '.join(FORMAT_NAMES)}, got {format!r}")
        kind = FORMATS[self.format]
        self.path = given = None if path is None else Path(path)
        if self.path is not None and self.path.is_symlink():
            # What is written beside the output (journal, record) and what replaces it by a
            # rename belongs with the file the link names, not with the link.
            self.path = Path(os.path.realpath(self.path))
        resume = resume or retry_failed
        if self.path is None and kind.needs_file:
            raise OptionError("output", OPTION, f" is needed for {self.format} results (not standard output)")
        if self.path is None and resume:
            raise OptionError("output", OPTION, " is needed to resume a run")
        self.done: set[Fid] = set()  # finished flights the run skips
        self.again: set[Fid] = set()  # finished flights the run analyses again
        self.skipped = self.rerun = 0
        self.seen = 0  # flights given to ``pending``, finished or not
        record = None if settings is None else run_record(settings)
        self._lock = OutputLock(given).acquire() if given is not None else None  # named as given
        try:
            if resume and self.path is not None and kind.exists(self.path):
                kind.done_fids(self.path)  # the whole file reads back before anything in it changes
                check_settings(self.path, kind.writer.recorded(self.path), record)
                previous = kind.writer.previous(self.path)
                self.again = {fid for fid, error in previous.items() if runs_again(error, retry_failed)}
                self.done = set(previous) - self.again
            self._writer = kind.writer(self.path, timezone, append=resume, replaces=frozenset(self.again),
                                       record=record)  # fmt: skip
            if self._lock is not None:
                self._lock.hold_file()  # the file as the writer made or rewrote it
        except BaseException:
            self._release()
            raise

    def pending(self, flights: Iterable[Any], fid_of: Callable[[Any], Fid] = fid_key) -> Iterator[Any]:
        """The flights not finished yet (by their fid, ``fid_of(flight)``), counting those
        skipped and those run again."""
        for flight in flights:
            self.seen += 1
            fid = fid_key(fid_of(flight))
            if fid in self.done:
                self.skipped += 1
                continue
            if fid in self.again:
                self.rerun += 1
            yield flight

    def write(self, result: dict, flush: bool = True) -> None:
        """The flight's result; with ``flush`` False it may wait in memory for ``flush()``."""
        self._writer.write(result, flush)

    def flush(self) -> None:
        self._writer.flush()

    def close(self) -> None:
        """Finish the file (a Parquet file is written here) and release the lock."""
        try:
            self._writer.close()
        finally:
            self._release()

    def abandon(self) -> None:
        """Stop without finishing the file (the reader of standard output went away)."""
        self._release()

    def _release(self) -> None:
        if self._lock is not None:
            self._lock.release()
            self._lock = None

    def __enter__(self) -> Output:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()


def open_output(
    path: str | os.PathLike | None = None,
    format: str | None = None,
    *,
    resume: bool = False,
    retry_failed: bool = False,
    timezone: str | None = None,
    settings: Mapping[str, Any] | None = None,
) -> Output:
    """An output for a run's results: ``path`` (None: standard output) in ``format``
    ("jsonl", "csv" or "parquet"; default: from the suffix, else "jsonl").

    The output is locked for the life of the object: a second run on the same file raises
    ``OutputLocked``. ``resume`` reads the file back first (``ResumeRefused`` when it does
    not read back, nothing changed) and appends; ``output.pending(flights)`` then leaves out
    the flights already finished, except those whose fetch failed, which run again (with
    ``retry_failed``, every failed flight runs again) and replace their earlier result when
    the output closes. ``timezone`` is the zone of a Parquet file's times (default: the
    results' own).

    ``settings`` are the run's options as given to ``analyze_fleet`` or ``analyze_samples``
    (``{"minutes": 3, "time_unit": "ms"}``; those left out are the defaults): the output
    records those that change a result, and resuming an output whose results were made with
    others raises ``SettingsDiffer`` (a ``ResumeRefused``) naming them, nothing changed. An
    output that records none (an older one) resumes with a ``SettingsNotRecorded`` warning.
    None: the settings are not told, neither recorded nor checked."""
    return Output(path, format, resume=resume, retry_failed=retry_failed, timezone=timezone, settings=settings)
