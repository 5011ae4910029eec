"""The run loop of a fleet: tasks submitted a few per worker, results yielded as they
complete, a progress bar on standard error, workers stopped at the end.

``analyze_fleet`` and the command both run through ``run_tasks``."""

from __future__ import annotations

import functools
import itertools
import os
import sys
from collections.abc import Generator, Iterable, Iterator
from concurrent.futures import BrokenExecutor, Executor
from typing import Any

from ..errors import ServiceUnreachable, WorkersCannotStart
from ..inputs.samples import FlightRows
from ..limits import GIVE_UP_AFTER, Limits
from ..results import DATA_FETCH_FAILED
from .batches import BatchSizer, batched
from .executors import WORKERS_CANNOT_START, BoundedRun, LocalWorkers, Runner, open_runner, started_from_script
from .long_flights import LongFlights
from .tasks import Task
from .worker import analyse_batch

# What requests says when no connection came about: refused, no such host, no
# answer to the connection attempt. An HTTP error status means the service answered.
_CONNECTION_FAILURES = ("NewConnectionError", "NameResolutionError", "ConnectTimeoutError", "Connection refused")


def is_connection_failure(result: dict) -> bool:
    """Whether a flight failed because no connection to the service came about."""
    reason = result["reason"] or ""
    return result["error"] == DATA_FETCH_FAILED and any(mark in reason for mark in _CONNECTION_FAILURES)


def run_tasks(
    tasks: Iterable[Task],
    *,
    executor: Executor | None = None,
    client: Any = None,
    workers: int | None = None,
    progress: bool = False,
    total: int | None = None,
    ordered: bool = False,
    give_up_after: int | None = GIVE_UP_AFTER,
    limits: Limits | None = None,
    batch: bool = True,
) -> Generator[dict]:
    """Run every task; yield each flight's result dict as it completes.

    Where the flights run is ``open_runner``'s choice from ``executor``, ``client`` and
    ``workers``. The workers start at the first ``next()``, so a scheduler that cannot
    be reached raises there (``OSError``). At most a few tasks per worker are submitted
    at a time, so ``tasks`` may be an endless stream.

    The consumer stops the run by closing the generator (``close()``, or leaving a
    ``with contextlib.closing(...)`` block): pending tasks are dropped, local workers
    ended in the middle of their flights. An exception raised while waiting
    (KeyboardInterrupt on Ctrl-C) does the same and then propagates to the consumer.
    After the last result the workers are shut down in order.

    ``ordered`` yields the results in the order of the tasks, not as they complete.

    After ``give_up_after`` flights in a row failed to connect to the service (None or
    0: never), no more flights start; those running complete and are yielded, then
    ``ServiceUnreachable`` is raised, naming the service's address.

    ``progress`` draws a bar of flights done (of ``total`` when known), with the
    number of failed flights, on standard error. ``limits.max_worker_memory`` caps each
    local worker process.

    Flights travel to the workers in batches sized from their measured cost (see
    ``batches``); ``batch=False`` sends them one by one, for a source whose flights
    come slowly (ids piped in from a live feed), whose results a batch would hold back
    until it is full."""
    memory = None if limits is None else limits.max_worker_memory
    runner = open_runner(executor, client, workers, memory=memory)
    bar = progress_bar(total) if progress else None
    failed = unreachable = 0
    seen: list[Task] = []  # the last task submitted: whose service a failure to connect names
    finished = False
    long = LongFlights()
    try:
        tasks, reading = _reading_rows(tasks)
        # Batches of one in the caller's process: results come as they are made.
        if not (batch and runner.window > 1):
            sizer = BatchSizer(largest=1)
        else:
            sizer = BatchSizer.reading() if reading else BatchSizer()
        fn = functools.partial(analyse_batch, runner.fn)
        run = BoundedRun(runner.executor, fn, batched(_recording(tasks, seen), sizer), runner.window, ordered)
        for results, seconds in _first_start_checked(run, runner):
            sizer.observe(len(results), seconds)
            results = [result for result in results if result is not None]  # None: skipped once stopping
            if bar is not None:
                bar.update(len(results))
                errors = sum(1 for result in results if result["error"])
                if errors:
                    failed += errors
                    bar.set_postfix(failed=failed, refresh=False)
            for result in results:
                long.noted(result)
                if is_connection_failure(result):
                    unreachable += 1
                    if give_up_after and unreachable == give_up_after:
                        run.stop_submitting()
                        runner.stop_starting()
                else:
                    unreachable = 0
                yield result
        finished = True
    finally:
        if bar is not None:
            bar.close()
        runner.stop(finished)
        long.close()
    if give_up_after and unreachable >= give_up_after:
        raise ServiceUnreachable(seen[0].settings.service_address(), unreachable)


def _reading_rows(tasks: Iterable[Task]) -> tuple[Iterator[Task], bool]:
    """The tasks, and whether the first one's worker reads its rows from a table file."""
    stream = iter(tasks)
    first = next(stream, None)
    if first is None:
        return stream, False
    return itertools.chain([first], stream), isinstance(first.samples, FlightRows)


def _recording(tasks: Iterable[Task], seen: list[Task]) -> Iterator[Task]:
    for task in tasks:
        seen[:] = [task]
        yield task


def _first_start_checked(results: Iterable[Any], runner: Runner) -> Iterator[Any]:
    """The results; local workers that end before the first one, from a script, raise
    ``WorkersCannotStart`` with what to do."""
    first = True
    try:
        for result in results:
            first = False
            yield result
    except BrokenExecutor:
        if first and isinstance(runner, LocalWorkers) and started_from_script():
            raise WorkersCannotStart(WORKERS_CANNOT_START) from None
        raise


def progress_bar(total: int | None) -> Any:
    from tqdm import tqdm

    try:
        sized = os.get_terminal_size(sys.stderr.fileno()).columns > 0
    except (OSError, ValueError):  # not a terminal, or stderr replaced by an object without a descriptor
        sized = False
    # A terminal that reports no size (a bare pty) would get a hidden, zero-width bar.
    size = {} if sized else {"ncols": 80, "nrows": 24}
    return tqdm(total=total, unit="flight", file=sys.stderr, dynamic_ncols=sized, **size)
