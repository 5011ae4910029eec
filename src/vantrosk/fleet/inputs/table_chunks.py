"""Many flights at a time, as the columnar engine takes them: record batches whose rows stand
together by flight key become chunks of whole flights, each chunk one time and one value
column with the offsets where each flight starts.

A flight whose rows run on into the next record batch waits for them; a chunk is handed on
once it holds enough rows and the next key has begun, so the first results come while the
rest of the table is still being read, and memory holds a chunk or two, not the table."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any, NamedTuple

from ..errors import TableError
from ..fids import Fid
from .parquet_scan import NotGrouped, grouped_batches, ordered_by_statistics
from .reader_thread import ReadFailed, read_aside
from .samples import TYPED, FlightSamples, plain_array
from .table_files import PARQUET
from .table_flights import LeftOut, fid_of, key_runs

CHUNK_ROWS = 262_144  # rows per engine call: enough flights for every thread, few enough to stream


class FlightChunk(NamedTuple):
    """Whole flights: ``time`` and ``value`` (Arrow arrays), flight i being rows
    ``offsets[i]`` to ``offsets[i + 1]`` in table order."""

    fids: list[Fid]
    time: Any
    value: Any
    offsets: list[int]
    time_unit: str

    def without(self, fids: set) -> FlightChunk:
        """The chunk without the flights of ``fids`` (handed on already)."""
        kept = [i for i, fid in enumerate(self.fids) if fid not in fids]
        if len(kept) == len(self.fids):
            return self
        import pyarrow as pa

        rows = [r for i in kept for r in range(self.offsets[i], self.offsets[i + 1])]
        take = pa.array(rows, pa.int64())
        offsets = [0]
        for i in kept:
            offsets.append(offsets[-1] + self.offsets[i + 1] - self.offsets[i])
        fids_kept = [self.fids[i] for i in kept]
        return FlightChunk(fids_kept, self.time.take(take), self.value.take(take), offsets, self.time_unit)

    def samples(self, index: int) -> FlightSamples:
        """One flight's rows, for the per-flight path."""
        begin, end = self.offsets[index], self.offsets[index + 1]
        return FlightSamples(
            self.fids[index], self.time.slice(begin, end - begin), self.value.slice(begin, end - begin), TYPED,
            self.time_unit,
        )  # fmt: skip


def flight_chunks(
    batches: Iterable[Any], n_keys: int, time_unit: str, rows: int = CHUNK_ROWS, left_out: LeftOut | None = None
) -> Iterator[FlightChunk]:
    """The chunks of record batches whose columns are the key columns, time and altitude
    (the rows of keys with a missing part counted in ``left_out``, when given, and left out)."""
    import pyarrow as pa

    keys: list[tuple] = []  # each flight's key, in order
    offsets = [0]  # where each flight held starts in the chunk, and where the last one ends
    spans: list[list] = []  # [batch, begin, end]: rows held, runs that follow on merged into one

    def chunk(count: int) -> FlightChunk:
        # A flight's rows follow on from the last one's unless rows were left out between them,
        # so the columns are a few slices (one or two per batch), not two per flight.
        times = [plain_array(batch.column(n_keys)).slice(begin, end - begin) for batch, begin, end in spans]
        values = [plain_array(batch.column(n_keys + 1)).slice(begin, end - begin) for batch, begin, end in spans]
        fids = [fid_of(key) for key in keys[:count]]
        return FlightChunk(fids, _joined(pa, times), _joined(pa, values), offsets[: count + 1], time_unit)

    for key, batch, _, begin, end in key_runs(((batch, None) for batch in batches), n_keys, left_out):
        if keys and keys[-1] == key:
            offsets[-1] += end - begin
        else:
            if offsets[-1] >= rows:  # every flight held is whole: the new key has begun
                yield chunk(len(keys))
                keys, offsets, spans = [], [0], []
            keys.append(key)
            offsets.append(offsets[-1] + end - begin)
        if spans and spans[-1][0] is batch and spans[-1][2] == begin:
            spans[-1][2] = end
        else:
            spans.append([batch, begin, end])
    if keys:
        yield chunk(len(keys))


def _joined(pa: Any, arrays: list[Any]) -> Any:
    if len(arrays) == 1:
        return arrays[0]
    return pa.concat_arrays(arrays)


def chunks_of(table: Any) -> Iterator[FlightChunk]:
    """The flights of a ``SampleTable`` in chunks, for the engine.

    Plain Parquet files whose row groups' statistics keep each key's rows together are read
    in file order with no pass ahead, each row group checked as it comes; should a key come
    again, the flights not yet handed on are read sorted instead."""
    columns = table.columns
    done: set = set()
    if ordered(table):
        wanted = [*columns.flight, columns.time, columns.altitude]
        source = read_aside(lambda: grouped_batches(table.files, wanted, table.types))
        try:
            for chunk in flight_chunks(source, len(columns.flight), table.time_unit, CHUNK_ROWS, table.left_out):
                yield chunk
                done.update(chunk.fids)
            return
        except ReadFailed as failed:
            if not isinstance(failed.__cause__, NotGrouped):
                raise TableError(f"cannot read {table.files[0]}: {failed}") from failed.__cause__
        finally:
            source.close()  # its reader stopped here, not whenever the generator is collected
    for chunk in flight_chunks(table._read_aside(), len(columns.flight), table.time_unit, CHUNK_ROWS, table.left_out):
        yield chunk.without(done) if done else chunk


def ordered(table: Any) -> bool:
    """Whether a table may be read in file order without a pass ahead (see ``chunks_of``)."""
    if table.format != PARQUET or table.hive or len(table.columns.flight) != 1:
        return False
    try:
        return ordered_by_statistics(table.files, table.columns.flight[0])
    except Exception:  # statistics pyarrow cannot read: the pass ahead says what is wrong
        return False
