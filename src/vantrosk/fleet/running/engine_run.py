"""Tables of many flights on the columnar engine: a chunk of whole flights per native call, on
the engine's threads in this process, each flight's result the dict the per-flight path
gives. A flight the engine hands back (one it cannot take bit for bit) goes through the
per-flight path alone, here; so do the flights of a chunk whose columns the engine does not
read (times as text or dates, values that are neither numbers nor missing)."""

from __future__ import annotations

import os
import threading
from collections.abc import Callable, Generator, Iterable, Iterator
from typing import Any, NamedTuple

from ..inputs.reader_thread import ReadFailed, read_aside
from ..inputs.samples import numpy_of
from ..inputs.table_chunks import FlightChunk
from ..inputs.units import METRE, METRES
from ..limits import Limits
from ..results import DATA_FETCH_FAILED, NO_ALTITUDES
from ..settings import Settings
from .engine_rows import EngineTally, engine_call, engine_records
from .long_flights import SPAN, LongFlights, chunk_spans
from .tasks import Task
from .worker import analyse


def engine_usable() -> bool:
    """Whether the engine is built into this installation."""
    try:
        import vantrosk.engine  # noqa: F401
    except ImportError:
        return False
    return True


def run_on_engine(
    chunks: Iterable[FlightChunk],
    settings: Settings,
    *,
    limits: Limits | None = None,
    workers: int | None = None,
    progress: bool = False,
    total: int | None = None,
    tally: EngineTally | None = None,
    drop_missing: bool = False,
    after_chunk: Callable[[], None] | None = None,
) -> Generator[dict]:
    """``engine_results`` with a progress bar of flights done on standard error."""
    from .run import progress_bar

    bar = progress_bar(total) if progress else None
    failed = 0
    try:
        for result in engine_results(chunks, settings, limits, workers, tally, drop_missing, after_chunk):
            if bar is not None:
                bar.update(1)
                if result["error"]:
                    failed += 1
                    bar.set_postfix(failed=failed, refresh=False)
            yield result
    finally:
        if bar is not None:
            bar.close()


def engine_results(
    chunks: Iterable[FlightChunk],
    settings: Settings,
    limits: Limits | None = None,
    threads: int | None = None,
    tally: EngineTally | None = None,
    drop_missing: bool = False,
    after_chunk: Callable[[], None] | None = None,
) -> Iterator[dict]:
    """The result of every flight of the chunks, chunk after chunk, flights in table order;
    with ``drop_missing`` the samples without altitude are left out first. ``after_chunk()``
    is called once a chunk's results have all been taken, before the next chunk is waited for
    (a writer flushes its lines there)."""
    limits = limits or Limits()
    tally = tally or EngineTally()
    threads = threads or len(os.sched_getaffinity(0))
    long = LongFlights()
    try:
        yield from _chunk_results(chunks, settings, limits, threads, tally, long, drop_missing, after_chunk)
    finally:
        long.close()


class _Called(NamedTuple):
    """A chunk as the engine stage hands it on: the engine's columns for its flights, or None
    when the engine does not read its columns."""

    given: FlightChunk  # as read, samples without altitude still in it
    chunk: FlightChunk  # as the engine took it
    dropped: list[int] | None
    per_flight: set[int]
    spans: list[float | None]
    answer: tuple[dict[str, list], dict[str, list]] | None


def _chunk_results(
    chunks: Iterable[FlightChunk],
    settings: Settings,
    limits: Limits,
    threads: int,
    tally: EngineTally,
    long: LongFlights,
    drop_missing: bool,
    after_chunk: Callable[[], None] | None,
) -> Iterator[dict]:
    # The engine runs one chunk on its own thread while this one hands on the last chunk's
    # results: the two overlap, as the engine releases the GIL.
    stop = threading.Event()
    # A source that runs its flights itself (a table the engine reads) gives its calls whole.
    own = getattr(chunks, "engine_calls", None)
    # Two chunks waiting at most: each holds its rows until its results are taken.
    if own is not None:
        calls = read_aside(lambda: own(settings, limits, threads, drop_missing, stop), on_stop=stop.set, depth=2)
    else:
        calls = read_aside(lambda: _engine_calls(chunks, settings, limits, threads, drop_missing, stop),
                           on_stop=stop.set, depth=2)  # fmt: skip
    failure = None
    try:
        for called in calls:
            given = called.given
            if called.answer is None:
                for index in range(len(given.fids)):
                    tally.handed_back += 1
                    yield long.noted(_per_flight(given, index, settings, limits, drop_missing))
                if after_chunk is not None:
                    after_chunk()
                continue
            for fid, seconds in zip(given.fids, called.spans, strict=True):
                long.note(fid, seconds)
            levels, flights = called.answer
            results = engine_records(given.fids, levels, flights, called.per_flight, settings, limits, tally,
                                     _handed_back)  # fmt: skip
            for index, result in enumerate(results):
                if result is None:  # handed back: the per-flight path leaves its missing samples out itself
                    alone = _per_flight(given, index, settings, limits, drop_missing)
                    alone.pop(SPAN, None)  # noted with the chunk's
                    yield alone
                elif called.dropped is not None and called.dropped[index]:
                    yield _with_dropped(result, called.dropped[index])
                else:
                    yield result
            if after_chunk is not None:
                after_chunk()
    except ReadFailed as failed:
        failure = failed.__cause__
    finally:
        calls.close()
    if failure is not None:  # the chunks' own error (a table that cannot be read), as they raised it
        raise failure


def _engine_calls(
    chunks: Iterable[FlightChunk],
    settings: Settings,
    limits: Limits,
    threads: int,
    drop_missing: bool,
    stop: threading.Event,
) -> Iterator[_Called]:
    """Each chunk with the engine's answer for it, called on the reading thread."""
    for given in chunks:
        chunk, dropped = _without_missing(given) if drop_missing else (given, None)
        columns = _engine_columns(chunk, settings.altitude_unit)
        if columns is None:
            yield _Called(given, chunk, dropped, set(), [], None)
            continue
        time, value, unit, per_flight = columns
        spans = chunk_spans(time, chunk.offsets, chunk.time_unit)
        try:
            answer = engine_call(time, value, chunk.offsets, unit, settings, limits, threads, stop)
        except InterruptedError:
            if stop.is_set():
                return
            raise
        yield _Called(given, chunk, dropped, per_flight, spans, answer)


def _handed_back(index: int) -> None:
    return None


def _engine_columns(chunk: FlightChunk, altitude_unit: str | None) -> tuple[Any, Any, str | None, set[int]] | None:
    """(time, value, unit of integer times, flights for the per-flight path) as the engine
    reads them, converted as the per-flight path converts each flight's columns (metres to
    feet too); None when the chunk's types are not the engine's."""
    import numpy as np
    import pyarrow as pa

    time, value = chunk.time, chunk.value
    unit: str | None = None
    # Casts only where the type differs: Array.cast imports pyarrow.compute (a fifth of a second).
    if pa.types.is_integer(time.type):
        try:
            time = time if time.type == pa.int64() else time.cast(pa.int64())
        except pa.ArrowInvalid:
            return None
        unit = chunk.time_unit
    elif not pa.types.is_timestamp(time.type):
        return None
    kind = value.type
    per_flight: set[int] = set()
    if value.null_count:
        valid = numpy_of(value.is_valid()).astype(np.int64)
        counts = np.add.reduceat(valid, np.asarray(chunk.offsets[:-1], dtype=np.int64))
        # A flight without any altitude is a column of objects to pandas, not numbers.
        per_flight = {int(i) for i in np.flatnonzero(counts == 0)}
    try:
        if pa.types.is_floating(kind) or pa.types.is_decimal(kind):
            value = value if kind == pa.float64() else value.cast(pa.float64())
        elif pa.types.is_integer(kind):
            # A flight's integers with a missing one are float64 to pandas; the engine reads
            # the int64 column with its gaps exactly so.
            value = value if kind == pa.int64() else value.cast(pa.int64())
        else:
            return None
        if altitude_unit == METRES:  # as in_feet divides each flight's numbers
            import pyarrow.compute as pc

            value = pc.divide(value.cast(pa.float64(), safe=False), METRE)
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return None
    return time, value, unit, per_flight


def _per_flight(chunk: FlightChunk, index: int, settings: Settings, limits: Limits, drop_missing: bool) -> dict:
    samples = chunk.samples(index)
    return analyse(Task(settings, samples.fid, samples=samples, limits=limits, drop_missing=drop_missing))


def _without_missing(chunk: FlightChunk) -> tuple[FlightChunk, list[int] | None]:
    """The chunk without the samples whose altitude is missing (null, or NaN as pandas takes
    it), and how many each flight lost; the chunk as it is when none is missing, or when its
    altitudes are not numbers (the per-flight path then takes them)."""
    import numpy as np
    import pyarrow as pa

    value = chunk.value
    kind = value.type
    if not (pa.types.is_integer(kind) or pa.types.is_floating(kind)):
        return chunk, None
    valid = numpy_of(value.is_valid()) if value.null_count else np.ones(len(value), dtype=bool)
    if pa.types.is_floating(kind):
        data = np.frombuffer(value.buffers()[1], dtype=f"f{kind.bit_width // 8}", count=len(value),
                             offset=value.offset * kind.bit_width // 8)  # fmt: skip
        valid &= ~np.isnan(data)
    if valid.all():
        return chunk, None
    kept = np.concatenate([[0], np.cumsum(valid, dtype=np.int64)])[np.asarray(chunk.offsets)].tolist()
    dropped = [(b - a) - (kept_b - kept_a) for a, b, kept_a, kept_b in
               zip(chunk.offsets, chunk.offsets[1:], kept, kept[1:], strict=False)]  # fmt: skip
    rows = pa.array(np.flatnonzero(valid))
    return chunk._replace(time=chunk.time.take(rows), value=value.take(rows), offsets=kept), dropped


def _with_dropped(result: dict, dropped: int) -> dict:
    """A flight's result from the engine with the samples dropped as missing counted as fetched,
    as the per-flight path counts them."""
    result["samples_fetched"] += dropped
    if result["error"] == DATA_FETCH_FAILED:  # every sample was missing
        result["reason"] = NO_ALTITUDES
    return result
