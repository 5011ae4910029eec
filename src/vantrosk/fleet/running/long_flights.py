"""Flights of a table whose samples span more than a day: most likely several flights of one
aircraft under one key, which ``split_gap`` tells apart. Each gets a warning in the fleet's
log, the first few by name and the rest counted at the end of the run."""

from __future__ import annotations

import logging
from typing import Any

from ..fids import Fid

log = logging.getLogger("vantrosk.fleet")

DAY_S = 86_400
NAMED = 5  # flights warned of by name; the others are counted at the end
SPAN = "samples_span_s"  # the key a worker sends a table flight's span under, popped before the result goes on
_TICKS_PER_S = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}


class LongFlights:
    """Notes each table flight's span and warns of those longer than a day."""

    def __init__(self) -> None:
        self.count = 0

    def note(self, fid: Fid, seconds: float | None) -> None:
        if seconds is None or not seconds > DAY_S:
            return
        self.count += 1
        if self.count <= NAMED:
            log.warning(
                f"flight {fid}: its samples span {seconds / 3600:.1f} hours, more than a day: several flights "
                "under one key? --split-gap (split_gap, e.g. 30min) starts a new flight at each gap"
            )

    def noted(self, result: dict) -> dict:
        """The result, its span (sent by the worker) taken out and noted."""
        self.note(result["fid"], result.pop(SPAN, None))
        return result

    def close(self) -> None:
        if self.count > NAMED:
            log.warning(
                f"{self.count} flights span more than a day ({NAMED} named above): --split-gap (split_gap) "
                "starts a new flight at each gap"
            )
        self.count = 0


def span_of(times: Any) -> float | None:
    """Seconds between the earliest and the latest instant of a flight sample table's "time"
    column (None when it has none, or its times are not instants)."""
    try:
        known = times.dropna()
        return (known.max() - known.min()).total_seconds() if len(known) else None
    except (AttributeError, TypeError, ValueError, OverflowError):
        return None


def chunk_spans(time: Any, offsets: list[int], time_unit: str) -> list[float | None]:
    """The span in seconds of each flight of an engine chunk: timestamps, or int64 ticks of
    ``time_unit``."""
    import numpy as np
    import pyarrow as pa

    from ..inputs.samples import numpy_of

    unit = time.type.unit if pa.types.is_timestamp(time.type) else time_unit
    ticks = np.frombuffer(time.buffers()[1], dtype=np.int64, count=len(time), offset=time.offset * 8)
    spans: list[float | None] = [None] * (len(offsets) - 1)
    starts = np.asarray(offsets[:-1], dtype=np.int64)
    full = np.flatnonzero(np.diff(np.asarray(offsets, dtype=np.int64)) > 0)
    if not len(full):
        return spans
    low, high = ticks, ticks
    if time.null_count:
        valid = numpy_of(time.is_valid())
        low = np.where(valid, ticks, np.iinfo(np.int64).max)
        high = np.where(valid, ticks, np.iinfo(np.int64).min)
    first = np.minimum.reduceat(low, starts[full])
    last = np.maximum.reduceat(high, starts[full])
    for index, a, b in zip(full.tolist(), first.tolist(), last.tolist(), strict=True):
        if b >= a:  # else every time of the flight is missing
            spans[index] = (b - a) / _TICKS_PER_S[unit]
    return spans
