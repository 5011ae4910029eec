"""Tables of many flights on the columnar engine: a chunk of whole flights per native call, on
the engine's threads in this process, each flight's result the dict the per-flight path
gives. A flight the engine hands back (one it cannot take bit for bit) goes through the
per-flight path alone, here; so do the flights of a chunk whose columns the engine does not
read (times as text or dates, values that are neither numbers nor missing)."""

from __future__ import annotations

import os
from collections.abc import Generator, Iterable, Iterator
from typing import Any

from ..inputs.samples import numpy_of
from ..inputs.table_chunks import FlightChunk
from ..inputs.units import METRE, METRES
from ..limits import Limits
from ..results import DATA_FETCH_FAILED, FILTERING_FAILED
from ..settings import Settings
from .long_flights import SPAN, LongFlights, chunk_spans
from .tasks import Task
from .worker import analyse


class EngineTally:
    """How many flights each path served, for the run's summary and log, and how many rows
    of the table were left out for a missing part of their key."""

    def __init__(self) -> None:
        self.engine = 0
        self.handed_back = 0
        self.left_out_rows = 0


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
) -> Generator[dict]:
    """``engine_results`` with a progress bar of flights done on standard error."""
    from .run import progress_bar

    bar = progress_bar(total) if progress else None
    failed = 0
    try:
        for result in engine_results(chunks, settings, limits, workers, tally):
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
) -> Iterator[dict]:
    """The result of every flight of the chunks, chunk after chunk, flights in table order."""
    from vantrosk import engine

    limits = limits or Limits()
    tally = tally or EngineTally()
    threads = threads or len(os.sched_getaffinity(0))
    zone = settings.value("timezone") or "UTC"
    long = LongFlights()
    try:
        yield from _chunk_results(engine, chunks, settings, limits, threads, tally, zone, long)
    finally:
        long.close()


def _chunk_results(
    engine: Any,
    chunks: Iterable[FlightChunk],
    settings: Settings,
    limits: Limits,
    threads: int,
    tally: EngineTally,
    zone: str,
    long: LongFlights,
) -> Iterator[dict]:
    for chunk in chunks:
        columns = _engine_columns(chunk, settings.altitude_unit)
        if columns is None:
            for index in range(len(chunk.fids)):
                tally.handed_back += 1
                yield long.noted(_per_flight(chunk, index, settings, limits))
            continue
        time, value, unit, per_flight = columns
        for fid, seconds in zip(chunk.fids, chunk_spans(time, chunk.offsets, chunk.time_unit), strict=True):
            long.note(fid, seconds)
        batch = _batch(time, value)
        levels, flights = engine.run(
            batch, chunk.offsets, time_column="time", value_column="value", time_unit=unit,
            noise_method=settings.method, minutes=settings.value("minutes"), altitude=settings.value("altitude"),
            jump_threshold=settings.value("simple_jump_threshold"), window_size=settings.value("simple_window_size"),
            dbscan_eps=settings.value("dbscan_eps"), zone=zone, threads=threads, flight_timeout=limits.flight_timeout,
        )  # fmt: skip
        yield from _results(chunk, _as_columns(levels), _as_columns(flights), per_flight, settings, limits, tally)


def _batch(time: Any, value: Any) -> Any:
    import pyarrow as pa

    return pa.record_batch([time, value], names=["time", "value"])


def _as_columns(columns: Any) -> dict[str, list]:
    import pyarrow as pa

    return pa.record_batch(columns).to_pydict()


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


def _results(
    chunk: FlightChunk,
    levels: dict[str, list],
    flights: dict[str, list],
    per_flight: set[int],
    settings: Settings,
    limits: Limits,
    tally: EngineTally,
) -> Iterator[dict]:
    by_flight: dict[int, list[dict]] = {}
    for row in range(len(levels["flight"])):
        by_flight.setdefault(levels["flight"][row], []).append(
            {
                "start": levels["start_iso"][row],
                "end": levels["end_iso"][row],
                "duration_s": (levels["end"][row] - levels["start"][row]) // 1_000_000_000,
                "duration": levels["duration"][row],
                "altitude": levels["altitude"][row],
            }
        )
    for index, fid in enumerate(chunk.fids):
        status = flights["status"][index]
        if status == "handed_back" or index in per_flight:
            tally.handed_back += 1
            alone = _per_flight(chunk, index, settings, limits)
            alone.pop(SPAN, None)  # noted with the chunk's
            yield alone
            continue
        tally.engine += 1
        filter_s, detect_s = flights["filter_s"][index], flights["detect_s"][index]
        result: dict[str, Any] = {
            "fid": fid,
            "error": None,
            "reason": None,
            "samples_fetched": flights["samples_fetched"][index],
            "samples_kept": flights["samples_kept"][index],
            "noise_method": settings.method,
            "timezone": settings.timezone_name,
            "metrics": {"fetch": 0.0, "filter": filter_s, "detect": detect_s, "total": filter_s + detect_s},
            "level_flights": by_flight.get(index, []),
        }
        if status == "no_samples":
            result.update(error=DATA_FETCH_FAILED, reason="the flight has no samples", samples_fetched=0)
            result["metrics"] = {"fetch": 0.0}
        elif status == "filtered_out":
            result.update(error=FILTERING_FAILED, reason="the filter kept no samples", samples_kept=0)
            result["metrics"] = {"fetch": 0.0, "filter": filter_s}
        elif status == "timeout":
            result.update(
                error=FILTERING_FAILED, level_flights=[],
                reason=f"Flight {fid} passed its deadline of {limits.flight_timeout:g} s while filtering its "
                "samples (--flight-timeout)",
            )  # fmt: skip
        yield result


def _per_flight(chunk: FlightChunk, index: int, settings: Settings, limits: Limits) -> dict:
    samples = chunk.samples(index)
    return analyse(Task(settings, samples.fid, samples=samples, limits=limits))
