"""A worker's batch of flights from the service or from trace files on the columnar engine.

Each flight of the batch is fetched on the fast path (or read from its JSON trace) into
plain columns (no frame), and the flights run through the engine in one call (integer and
float altitudes apart, as pandas types them apart). A flight the fast path leaves to the analyzer's own fetch, the
engine hands back, or one with a picture to draw, is not answered here: the caller runs it
on the per-flight path, which fetches (or reads) it again as it always does. The results are those
of the per-flight path; the differential tests of the engine hold them to it."""

from __future__ import annotations

import functools
import os
import threading
import time
from collections.abc import Callable
from typing import Any, NamedTuple

from ..errors import FlightTimeout
from ..settings import Settings
from .deadline import deadline
from .engine_rows import EngineTally, engine_call, engine_records
from .memory import give_memory_back
from .tasks import Task

# Whether workers take their service flights through the engine; a benchmark of the
# fleet's own machinery turns it off, with the analysis it swaps in.
ENABLED = True


class _Service(NamedTuple):
    api_url: str
    table: str


def fids_on_engine(batch: list[Task]) -> tuple[dict[int, dict], set[int]]:
    """The results of the batch's service and trace flights the engine analysed, by place in
    the batch, and the places of the service flights the fast fetch left to the analyzer's."""
    declined: set[int] = set()
    if not ENABLED or not _engine_built():
        return {}, declined
    chosen = [
        i
        for i, task in enumerate(batch)
        if task.samples is None
        and task.plots is None
        and not task.drop_missing
        and (task.trace is not None or type(task.fid) is int)
    ]
    done: dict[int, dict] = {}
    if not chosen:
        return done, declined
    settings, limits = batch[chosen[0]].settings, batch[chosen[0]].limits
    # The service's address as the analyzer would hold it; the analysis module itself (and
    # scikit-learn with it, seconds to import) loads only if a flight needs the per-flight path.
    source = _Service(str(settings.value("api_url")), str(settings.value("table")))
    # Integer and float altitudes apart: pandas types a flight's column by its values.
    by_kind: dict[str, list[tuple[int, Any, Any, float]]] = {"i": [], "f": []}
    placed = [i for i in chosen if batch[i].settings == settings and batch[i].limits == limits]
    # Service flights only, and not one alone (read in this thread, under its alarm); a trace
    # file is read here: reading one reserves a buffer of the trace cap, and several at once
    # would take the worker's memory cap.
    apart = sum(batch[i].trace is None for i in placed) > 1
    reads = [_started(functools.partial(_read, batch[i], source, limits), apart and batch[i].trace is None)
             for i in placed]  # fmt: skip
    for i, read in zip(placed, reads, strict=True):
        outcome = read()
        if outcome is None:
            continue  # past its deadline or the memory cap: the per-flight path says so
        columns, seconds = outcome
        if columns is None and batch[i].trace is None:
            declined.add(i)
        if columns is not None:
            instants, values = columns
            by_kind[values.dtype.kind].append((i, instants, values, seconds))
    for flights in by_kind.values():
        if flights:
            try:
                done.update(_on_engine(flights, batch, settings))
            except MemoryError:  # these flights take the per-flight path, one at a time
                give_memory_back()
    return done, declined


def _read(task: Task, source: _Service, limits: Any) -> tuple[Any, float] | None:
    """(columns or None, seconds) of one flight's samples, from its trace or the fast fetch;
    None when its deadline passed or it ran past the worker's memory cap."""
    from ..inputs.traces import trace_columns
    from .service_fetch import fetched_columns  # HTTP and TLS load with the first service flight

    start = time.time()
    try:
        with deadline(limits.flight_timeout):
            if task.trace is not None:
                columns = trace_columns(task.trace, limits.max_trace_size)
            else:
                assert type(task.fid) is int  # as fids_on_engine chose it
                columns = fetched_columns(source, task.fid, limits.max_trace_size)
    except FlightTimeout:
        return None
    except MemoryError:  # past the worker's cap: the per-flight path fails it in its own words
        give_memory_back()
        return None
    return columns, time.time() - start


# A worker spends most of a flight waiting for the service's answer: the flights of a
# batch are fetched this many at a time, each thread on kept-alive connections of its own.
FETCHES_AT_ONCE = 4


class _Fetchers(threading.local):
    """The fetch threads of the calling thread (Dask runs several batches of a process at once,
    each in a thread of its own), with the process that started them."""

    pool: Any = None
    pid = 0


_fetchers = _Fetchers()


def _started[R](read: Callable[[], R], on_thread: bool) -> Callable[[], R]:
    """``read`` begun on a fetch thread (if ``on_thread``); the returned callable gives its result.
    Where no thread can start, ``read`` runs here and now."""
    future = _submitted(read) if on_thread else None
    if future is None:
        value = read()
        return lambda: value
    return future.result


def _submitted(read: Callable[[], Any]) -> Any:
    try:
        if _fetchers.pool is None or _fetchers.pid != os.getpid():  # a forked child starts threads of its own
            from concurrent.futures import ThreadPoolExecutor

            _fetchers.pool = ThreadPoolExecutor(FETCHES_AT_ONCE, thread_name_prefix="vantrosk-fetch")
            _fetchers.pid = os.getpid()
        return _fetchers.pool.submit(read)
    except RuntimeError:  # memory too short for a thread's stack, or the interpreter ending
        return None


def _engine_built() -> bool:
    try:
        import vantrosk.engine  # noqa: F401
    except ImportError:
        return False
    return True


def _on_engine(flights: list[tuple[int, Any, Any, float]], batch: list[Task], settings: Settings) -> dict[int, dict]:
    import numpy as np
    import pyarrow as pa

    limits = batch[flights[0][0]].limits
    instants = np.concatenate([f[1] for f in flights])
    values = np.concatenate([f[2] for f in flights])
    offsets = np.concatenate([[0], np.cumsum([len(f[1]) for f in flights])]).tolist()
    time_column = pa.array(instants, type=pa.timestamp("ns", tz="UTC"))
    value_column = pa.array(values, mask=np.isnan(values)) if values.dtype.kind == "f" else pa.array(values)
    levels, found = engine_call(time_column, value_column, offsets, None, settings, limits, threads=1)
    fids = [batch[i].fid for i, *_ in flights]
    done: dict[int, dict] = {}
    records = engine_records(fids, levels, found, set(), settings, limits, EngineTally(), lambda index: None)
    for (i, _, _, fetch_s), result in zip(flights, records, strict=True):
        if result is None or result["error"] is not None:
            continue  # handed back, or failed: the per-flight path gives its own words for it
        metrics = result["metrics"]
        result["metrics"] = {"fetch": fetch_s, **{k: v for k, v in metrics.items() if k != "fetch"}}
        result["metrics"]["total"] = fetch_s + metrics["filter"] + metrics["detect"]
        done[i] = result
    return done
