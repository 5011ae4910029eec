"""How the command words what the library tells it: the fleet's log and the inputs' warnings,
each as one of the command's own lines on standard error."""

from __future__ import annotations

import logging
import sys
import warnings
from collections.abc import Iterator
from contextlib import contextmanager

from .cli_options import PROG
from .errors import InputWarning


class SaidOnStderr(logging.Handler):
    """The fleet's log (a table's altitudes converted from metres, a flight spanning days) on
    standard error, as the command's own lines."""

    def emit(self, record: logging.LogRecord) -> None:
        print(f"{PROG}: {record.getMessage()}", file=sys.stderr)


@contextmanager
def shown_as_lines() -> Iterator[None]:
    """The inputs' warnings as one line each on standard error, as the command's own."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", InputWarning)
        try:
            yield
        finally:
            for warning in caught:
                if issubclass(warning.category, InputWarning):
                    print(f"{PROG}: warning: {warning.message}", file=sys.stderr)
                else:
                    warnings.showwarning(warning.message, warning.category, warning.filename, warning.lineno)
