"""The warning and error lines the analyzer logs on this thread during one stage of a flight:
the last of them is the flight's reason when the stage fails; and the libraries' warnings
of a vantrosk-fleet run, each once as a line of the fleet's log instead of on the terminal."""

from __future__ import annotations

import logging
import os
import threading
import warnings
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

# The fleet's log: beside the analyzer's "vantrosk" logger, not under it, so that a
# library's warning never counts among a flight's lines.
FLEET_LOG = "vantrosk-fleet"
# Set by the command for the local worker processes it starts: they log warnings too.
_WARNINGS_TO_LOG = "VANTROSK_FLEET_WARNINGS_TO_LOG"


class StageLog(logging.Handler):
    """Keeps the warning and error lines the analyzer logs on this thread during one stage.

    It sits on the "vantrosk" logger, not on the root: the analyzer adds a filter to
    every root handler at construction, and records of other threads' flights must
    not count for this one."""

    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.thread = threading.get_ident()
        self.errors: list[str] = []
        self.warnings: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        if record.thread == self.thread:
            (self.errors if record.levelno >= logging.ERROR else self.warnings).append(record.getMessage())

    def reason(self, fallback: str) -> str:
        lines = self.errors or self.warnings
        return lines[-1] if lines else fallback


class captured:
    def __enter__(self) -> StageLog:
        self.handler = StageLog()
        logging.getLogger("vantrosk").addHandler(self.handler)
        return self.handler

    def __exit__(self, *exc: Any) -> None:
        logging.getLogger("vantrosk").removeHandler(self.handler)


def drop_stage_logs() -> None:
    logger = logging.getLogger("vantrosk")
    for handler in list(logger.handlers):
        if isinstance(handler, StageLog) and handler.thread == threading.get_ident():
            logger.removeHandler(handler)


@contextmanager
def warnings_to_log() -> Iterator[None]:
    """While a vantrosk-fleet run lasts: each distinct warning of a library (matplotlib's
    missing glyph, a deprecation of pandas) goes once, as one line, to the fleet's log,
    in this process and in the local workers it starts, instead of to the terminal."""
    previous, before = warnings.showwarning, os.environ.get(_WARNINGS_TO_LOG)
    os.environ[_WARNINGS_TO_LOG] = "1"
    warnings.showwarning = _once_to_log()
    try:
        yield
    finally:
        warnings.showwarning = previous
        if before is None:
            os.environ.pop(_WARNINGS_TO_LOG, None)
        else:
            os.environ[_WARNINGS_TO_LOG] = before


def _once_to_log() -> Any:
    seen: set[tuple[type, str]] = set()
    lock = threading.Lock()

    def show(message: Any, category: type[Warning], filename: str, lineno: int, *_where: Any, **_also: Any) -> None:
        text = " ".join(str(message).split())  # one line, whatever the library wrote
        with lock:
            if (category, text) in seen:
                return
            seen.add((category, text))
        logging.getLogger(FLEET_LOG).warning("%s: %s (%s:%d)", category.__name__, text, filename, lineno)

    return show


if os.environ.get(_WARNINGS_TO_LOG) == "1":  # a local worker process of the command
    warnings.showwarning = _once_to_log()
