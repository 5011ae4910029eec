"""The flights of a table the engine reads itself (``parquet_direct``), whole flights at a
time, each step one native call that decodes row groups and runs their flights. Should the
files turn out otherwise than their footers said (a null, an encoding the engine does not
read, a key that comes again), the flights not yet handed on are read the usual way."""

from __future__ import annotations

import threading
from collections.abc import Iterator
from typing import Any

from ..fids import Fid
from ..inputs.parquet_direct import DirectParquet
from ..inputs.samples import FlightSamples
from ..limits import Limits
from ..settings import Settings
from .engine_rows import engine_settings
from .engine_run import _Called, _engine_calls

CHUNK_ROWS = 262_144  # rows of whole flights per call: enough for every thread, few enough to stream


class DirectFlights:
    """One step's flights: their fids and rows (for a flight handed back)."""

    def __init__(self, table: DirectParquet, fids: list[Fid], rows: Any):
        self.table, self.fids, self._rows = table, fids, rows

    def samples(self, index: int) -> FlightSamples:
        from vantrosk.engine import _native

        ticks, values = _native.parquet_rows(self._rows, index)
        return self.table.samples(self.fids[index], ticks, values)


class DirectChunks:
    """The chunks of a ``DirectParquet`` table, as the engine stage takes them."""

    def __init__(self, table: DirectParquet):
        self.table = table

    def engine_calls(
        self, settings: Settings, limits: Limits, threads: int, drop_missing: bool, stop: threading.Event
    ) -> Iterator[_Called]:
        from vantrosk.engine import _native

        table = self.table
        ticks = table.ticks_per_second
        done: set[Fid] = set()
        try:
            reader = _native.parquet_reader(table.files, table.indices, ticks, table.integer_values)
            call = engine_settings(settings, limits, threads, stop)
            while (step := _native.parquet_next(reader, CHUNK_ROWS, call)) is not None:
                keys, spans, rows, levels, flights = step
                answer = (_native.lists(levels), _native.lists(flights))
                # The rows are kept only for a flight handed back to the per-flight path.
                kept = rows if "handed_back" in answer[1]["status"] else None
                given = DirectFlights(table, list[Fid](keys), kept)
                del rows
                yield _Called(given, given, None, set(), [span / ticks for span in spans], answer)  # type: ignore[arg-type]
                done.update(keys)
        except InterruptedError:
            if stop.is_set():
                return
            raise
        except (NotImplementedError, ValueError, OSError):
            yield from _engine_calls(self._usual_rest(done), settings, limits, threads, drop_missing, stop)

    def _usual_rest(self, done: set[Fid]) -> Iterator[Any]:
        """The flights not handed on yet, read the usual way (which says what is wrong, if anything is)."""
        from ..inputs.table_scan import SampleTable

        usual = SampleTable(**self.table.usual)
        for chunk in usual.chunks():
            rest = chunk.without(done) if done else chunk
            if rest.fids:
                yield rest
