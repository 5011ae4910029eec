"""A worker's batch of flights from the service or from trace files on the columnar engine.

Each flight of the batch is fetched on the fast path (or read from its JSON trace) into
plain columns (no frame), and the flights run through the engine in one call (integer and
float altitudes apart, as pandas types them apart). A flight the fast path leaves to the analyzer's own fetch, the
engine hands back, or one with a picture to draw, is not answered here: the caller runs it
on the per-flight path, which fetches (or reads) it again as it always does. The results are those
of the per-flight path; the differential tests of the engine hold them to it."""

from __future__ import annotations

import time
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
    from ..inputs.traces import trace_columns
    from .service_fetch import fetched_columns  # HTTP and TLS load with the first service flight

    settings, limits = batch[chosen[0]].settings, batch[chosen[0]].limits
    # The service's address as the analyzer would hold it; the analysis module itself (and
    # scikit-learn with it, seconds to import) loads only if a flight needs the per-flight path.
    source = _Service(str(settings.value("api_url")), str(settings.value("table")))
    # Integer and float altitudes apart: pandas types a flight's column by its values.
    by_kind: dict[str, list[tuple[int, Any, Any, float]]] = {"i": [], "f": []}
    for i in chosen:
        task = batch[i]
        if task.settings != settings or task.limits != limits:
            continue
        start = time.time()
        try:
            with deadline(limits.flight_timeout):
                if task.trace is not None:
                    columns = trace_columns(task.trace, limits.max_trace_size)
                elif isinstance(task.fid, int):
                    columns = fetched_columns(source, task.fid, limits.max_trace_size)
                else:
                    continue
        except FlightTimeout:
            continue
        except MemoryError:  # past the worker's cap: the per-flight path fails it in its own words
            columns = None
            give_memory_back()
            continue
        if columns is None and task.trace is None:
            declined.add(i)
        if columns is not None:
            instants, values = columns
            by_kind[values.dtype.kind].append((i, instants, values, time.time() - start))
    for flights in by_kind.values():
        if flights:
            try:
                done.update(_on_engine(flights, batch, settings))
            except MemoryError:  # these flights take the per-flight path, one at a time
                give_memory_back()
    return done, declined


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
