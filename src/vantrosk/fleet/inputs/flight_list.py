"""The flights a command line lists: fids and ranges, a file of fids (or standard input) and
recorded traces, each input with a fid of its own."""

from __future__ import annotations

import sys
from collections.abc import Iterable, Iterator

from ..errors import Refused
from ..fids import Fid
from .collisions import check_distinct
from .fid_args import count_fids, fid_lines, iter_fids, open_fids_file, parse_fid
from .traces import find_traces

STANDARD_INPUT = "-"


def listed_flights(
    fids: list[str], fids_file: str | None, traces: list[str], plots: bool = False
) -> tuple[Iterator[Fid | str], int | None]:
    """(the flights: fids first, then the paths of traces; their count, or None when ids
    stream in from standard input). Every token and file is checked before the first
    flight is handed on; ids of standard input are checked against the traces as they come."""
    for token in fids:
        parse_fid(token)
    total: int | None = count_fids(fids)
    file_tokens: Iterable[str] = []
    if fids_file is not None:
        if fids_file == STANDARD_INPUT:
            total = None  # read as it streams in
            file_tokens = fid_lines(sys.stdin, "standard input")
        else:
            with open_fids_file(fids_file) as handle:
                total = (total or 0) + count_fids(fid_lines(handle, fids_file))
            file_tokens = _reopened_tokens(fids_file)
    found = find_traces(traces)
    if total is not None:
        total += len(found)
    tokens = list(fids)
    if fids_file is not None and fids_file != STANDARD_INPUT:
        tokens += _reopened_tokens(fids_file)
    trace_fids = check_distinct(tokens, found, plots=plots)

    def flights() -> Iterator[Fid | str]:
        yield from iter_fids(fids)
        for fid in iter_fids(file_tokens):
            if fids_file == STANDARD_INPUT and fid in trace_fids:
                raise Refused(f"fid {fid} from standard input is also the trace {trace_fids[fid]}")
            yield fid
        yield from (str(path) for path in found)

    return flights(), total


def _reopened_tokens(path: str) -> Iterator[str]:
    with open(path, encoding="utf-8") as handle:
        yield from fid_lines(handle, path)
