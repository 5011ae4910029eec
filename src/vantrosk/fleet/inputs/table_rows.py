"""A worker reads the rows of its flights from the Parquet files itself.

The parent of the run finds only where each flight's rows lie (``FlightRows``: files and
row numbers, from a pass over the key columns) and sends those few numbers; each batch
of flights is read here with one pass over the row groups that hold its rows. pyarrow
cannot start a read within a row group, so the rows before a batch's first row in its
row group are decoded and dropped; the batches of such flights are made long enough that
this stays a small part of their work (see ``batches``)."""

from __future__ import annotations

from collections import defaultdict

from .samples import TYPED, FlightRows, FlightSamples

DECODED_ROWS = 65_536  # rows decoded at a time: what a read holds beyond the flights' own rows


def flight_samples(flight: FlightSamples | FlightRows) -> FlightSamples:
    """The rows of one flight: as given, or read from the files where they lie."""
    if isinstance(flight, FlightRows):
        (flight,) = read_rows([flight])
    return flight


def read_rows(flights: list[FlightRows]) -> list[FlightSamples]:
    """The rows of each flight, read from its files, as ``FlightSamples`` (in the order given)."""
    import pyarrow as pa

    wanted: dict[tuple, list] = defaultdict(list)  # (file, time column, altitude column): spans
    for flight in flights:
        for path, begin, end in flight.spans:
            wanted[path, flight.time_column, flight.altitude_column].append((begin, end))
    read = {}
    for (path, time_column, altitude_column), spans in wanted.items():
        read.update(_read_spans(path, [time_column, altitude_column], spans))
    samples = []
    for flight in flights:
        pieces = [read[path, flight.time_column, flight.altitude_column, begin, end]
                  for path, begin, end in flight.spans]  # fmt: skip
        time = pieces[0][0] if len(pieces) == 1 else pa.concat_arrays([p[0] for p in pieces])
        value = pieces[0][1] if len(pieces) == 1 else pa.concat_arrays([p[1] for p in pieces])
        samples.append(FlightSamples(flight.fid, time, value, TYPED, flight.time_unit))
    return samples


def _read_spans(path: str, columns: list[str], spans: list[tuple[int, int]]) -> dict:
    """``{(path, *columns, begin, end): (time, altitude)}`` for row spans of one file, each
    row group that holds some of them decoded once, a slice of rows at a time."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    spans = sorted(set(spans))
    pieces: dict[tuple[int, int], list] = {span: [] for span in spans}
    with pq.ParquetFile(path, pre_buffer=False) as parquet:
        metadata = parquet.metadata
        group_start = 0
        for group in range(metadata.num_row_groups):
            group_end = group_start + metadata.row_group(group).num_rows
            inside = [(b, e) for b, e in spans if b < group_end and e > group_start]
            if inside:
                last = max(e for _, e in inside)
                offset = group_start
                decoded = parquet.iter_batches(DECODED_ROWS, row_groups=[group], columns=columns, use_threads=False)
                for batch in decoded:
                    batch_end = offset + batch.num_rows
                    for begin, end in inside:
                        if begin < batch_end and end > offset:
                            low, high = max(begin, offset), min(end, batch_end)
                            pieces[begin, end].append(batch.slice(low - offset, high - low))
                    offset = batch_end
                    if offset >= last:
                        break
            group_start = group_end
    read = {}
    for (begin, end), slices in pieces.items():
        got = sum(piece.num_rows for piece in slices)
        if got != end - begin:
            raise ValueError(f"{path} holds {got} of rows {begin} to {end - 1}: the file changed during the run")
        table = pa.Table.from_batches(slices, schema=slices[0].schema) if slices else None
        time = table.column(0).combine_chunks() if table is not None else pa.array([])
        altitude = table.column(1).combine_chunks() if table is not None else pa.array([])
        read[(path, *columns, begin, end)] = (time, altitude)
    return read
