"""Flights go to the workers in batches: one task for several flights, sized from what a
flight has been costing, so that a batch takes a few tens of milliseconds.

A flight of a few milliseconds costs less than its round trip through a process pool
or a Dask scheduler (pickling, queues, a wake-up per task and per result); in batches
that cost is shared by the flights of a batch. Batches stay short, so the progress
bar still moves flight by flight to the eye, Ctrl-C and SIGTERM drop no more than the
batches running, ``--resume`` redoes exactly the flights not written, and a flight's
deadline still ends that flight alone. Slow flights (a service that stalls) go one
per batch."""

from __future__ import annotations

import time
from collections.abc import Callable, Iterable, Iterator
from typing import Any

# Work per batch: long enough that the round trip is a small part of it, short
# enough that the progress bar and an interrupted run notice no batching.
BATCH_SECONDS = 0.05
MOST_PER_BATCH = 64
_WEIGHT = 0.2  # of the newest batch in the running mean of the cost per flight

# Flights whose rows a worker reads from a table file itself come in longer batches: each
# batch decodes its row groups from their start (see ``table_rows``), a cost shared by
# its flights. The first batches are already a few flights long for the same reason.
READ_BATCH_SECONDS = 0.2
READ_MOST_PER_BATCH = 64
READ_FIRST_PER_BATCH = 8


class BatchSizer:
    """How many flights the next batch gets, from the measured cost of the batches so far."""

    @classmethod
    def reading(cls) -> BatchSizer:
        """For flights whose workers read their rows from table files."""
        return cls(READ_MOST_PER_BATCH, READ_BATCH_SECONDS, READ_FIRST_PER_BATCH)

    def __init__(self, largest: int = MOST_PER_BATCH, seconds: float = BATCH_SECONDS, first: int = 1):
        self.largest = largest
        self.seconds = seconds
        self.first = first
        self.per_flight: float | None = None  # running mean, seconds

    def size(self) -> int:
        if self.per_flight is None:
            return self.first  # the first flights measure the cost; the workers start on them at once
        if self.per_flight <= 0:
            return self.largest
        return max(1, min(self.largest, int(self.seconds / self.per_flight)))

    def observe(self, flights: int, seconds: float) -> None:
        if flights <= 0:
            return
        cost = seconds / flights
        self.per_flight = cost if self.per_flight is None else self.per_flight + _WEIGHT * (cost - self.per_flight)


def batched(tasks: Iterable, sizer: BatchSizer) -> Iterator[list]:
    """The tasks in lists, each as long as the sizer says when it is formed."""
    batch: list = []
    want = sizer.size()
    for task in tasks:
        batch.append(task)
        if len(batch) >= want:
            yield batch
            batch = []
            want = sizer.size()
    if batch:
        yield batch


def run_batch(
    fn: Callable[[Any], Any], batch: list, prepare: Callable[[list], list] | None = None
) -> tuple[list, float]:
    """In the worker: ``fn`` on each task of the batch (after ``prepare`` on the whole
    batch), and the seconds it all took."""
    start = time.perf_counter()
    if prepare is not None:
        batch = prepare(batch)
    results = [fn(task) for task in batch]
    return results, time.perf_counter() - start
