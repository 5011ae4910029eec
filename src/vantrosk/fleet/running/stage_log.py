"""The warning and error lines the analyzer logs on this thread during one stage of a flight:
the last of them is the flight's reason when the stage fails."""

from __future__ import annotations

import logging
import threading
from typing import Any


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
