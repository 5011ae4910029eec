"""Inputs that would share a fid: refused before the run, since the results, the pictures
and ``--resume`` all know a flight by its fid alone.

``6-good.json.gz``, ``0006-other.json.gz`` and ``6.csv`` are three flights that would
all be fid 6: three result lines under one id, one picture (the last written), and a
resumed run that skips the second as done. Overlapping id ranges would analyse and
draw the same flight twice. Ids read from standard input stream in and are only
checked against the traces."""

from __future__ import annotations

import bisect
from collections.abc import Iterable
from pathlib import Path

from ..errors import SharedFid
from .fid_args import parse_fid
from .traces import trace_fid

FLEET_PICTURE = "fleet"
_NAMED = 5  # shared fids the message names


def check_distinct(fid_tokens: Iterable[str], traces: Iterable[Path], plots: bool = False) -> dict:
    """The trace fids (fid -> path) when every input has a fid of its own, else SharedFid."""
    sources: dict = {}  # fid -> the inputs that give it
    for path in traces:
        sources.setdefault(trace_fid(path), []).append(str(path))
    shared = {fid: names for fid, names in sources.items() if len(names) > 1}

    ranges = sorted(((parse_fid(token), token) for token in fid_tokens), key=lambda item: item[0].start)
    starts: list[int] = []
    reaches: list[tuple[range, str]] = []  # reaches[i]: the range reaching furthest among the first i + 1
    for numbers, token in ranges:
        if reaches and numbers.start < reaches[-1][0].stop:
            shared.setdefault(numbers.start, []).extend([f"ids {reaches[-1][1]}", f"ids {token}"])
        starts.append(numbers.start)
        reaches.append((numbers, token) if not reaches or numbers.stop > reaches[-1][0].stop else reaches[-1])
    for fid, names in sources.items():
        at = bisect.bisect_right(starts, fid) - 1 if isinstance(fid, int) else -1
        if at >= 0 and fid in reaches[at][0]:
            shared.setdefault(fid, list(names)).append(f"ids {reaches[at][1]}")
    if shared:
        listed = sorted(shared.items(), key=lambda item: (isinstance(item[0], str), item[0]))
        text = "; ".join(f"{fid} ({', '.join(dict.fromkeys(names))})" for fid, names in listed[:_NAMED])
        more = f"; and {len(listed) - _NAMED} more" if len(listed) > _NAMED else ""
        raise SharedFid(f"inputs share a fid, so their results and pictures would be mixed up: {text}{more}")
    if plots:
        for fid, (name,) in sources.items():
            if isinstance(fid, str) and fid.casefold() == FLEET_PICTURE:
                picture = f"{FLEET_PICTURE}.*"
                raise SharedFid(f"the trace {name} would be drawn over the fleet picture ({picture}): rename it")
    return {fid: names[0] for fid, names in sources.items()}
