"""JSON lines results: one self-contained JSON line per flight, the result dict itself."""

from __future__ import annotations

import json
from collections.abc import Iterator
from pathlib import Path

from ..fids import Fid, fid_key
from .checks import checked_fid, complete_lines, json_object, refuse
from .line_file import LineWriter
from .rows import Flight, rows_of

# Keys every result line of this tool carries; further keys are allowed.
_RESULT_KEYS = ("fid", "error", "level_flights")


class JsonlWriter(LineWriter):
    """One self-contained JSON line per flight."""

    @staticmethod
    def flights(path: Path) -> Iterator[Flight]:
        with open(path, encoding="utf-8") as handle:
            for line in handle:
                if line.endswith("\n"):
                    result = json.loads(line)
                    yield Flight(fid_key(result["fid"]), result["error"], line)

    @staticmethod
    def text(result: dict) -> str:
        return json.dumps(result, ensure_ascii=False) + "\n"


def done_fids(path: Path) -> set[Fid]:
    """The fids of the file, every line checked."""
    done: set[Fid] = set()
    if not path.exists():
        return done
    for number, line in enumerate(complete_lines(path), 1):
        result = json_object(path, number, line)
        missing = [key for key in _RESULT_KEYS if key not in result]
        if missing or not isinstance(result["level_flights"], list):
            lacking = ", ".join(missing or ["level_flights list"])
            raise refuse(path, number, f"not a result of vantrosk-fleet (no {lacking})")
        done.add(checked_fid(path, number, result["fid"]))
    return done


def read_rows(path: Path) -> Iterator[dict]:
    """The file's results as table rows, for reading a run back."""
    with open(path, encoding="utf-8") as handle:
        for number, line in enumerate(handle, 1):
            if not line.endswith("\n"):
                break  # cut by a killed run
            try:
                result = json.loads(line)
                rows = rows_of({"metrics": {}, **result})
            except ValueError as exc:
                raise ValueError(f"line {number}: {exc}") from None
            except (KeyError, TypeError, AttributeError):
                raise ValueError(f"line {number} is not a flight's result") from None
            yield from rows
