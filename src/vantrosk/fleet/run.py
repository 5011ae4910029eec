"""The run loop of a fleet: tasks submitted a few per worker, results yielded as they
complete, a progress bar on standard error, workers stopped at the end.

``analyze_fleet`` and the command both run through ``run_tasks``."""

from __future__ import annotations

import os
import sys
from collections.abc import Iterable, Iterator
from concurrent.futures import Executor

from .batches import BatchSizer, batched
from .executors import open_runner, run_bounded
from .worker import Task, analyse_batch


def run_tasks(
    tasks: Iterable[Task],
    *,
    executor: Executor | None = None,
    client=None,
    workers: int | None = None,
    progress: bool = False,
    total: int | None = None,
    limits=None,
    batch: bool = True,
) -> Iterator[dict]:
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

    ``progress`` draws a bar of flights done (of ``total`` when known), with the
    number of failed flights, on standard error. ``limits.max_worker_memory`` caps each
    local worker process.

    Flights travel to the workers in batches sized from their measured cost (see
    ``batches``); ``batch=False`` sends them one by one, for a source that waits for
    results before it gives the next flight (ids piped in by a co-process)."""
    memory = None if limits is None else limits.max_worker_memory
    runner = open_runner(executor, client, workers, memory=memory)
    bar = progress_bar(total) if progress else None
    # Batches of one in the caller's process: results come as they are made.
    sizer = BatchSizer() if batch and runner.window > 1 else BatchSizer(largest=1)
    failed = 0
    finished = False
    try:
        for results, seconds in run_bounded(runner.executor, analyse_batch, batched(tasks, sizer), runner.window):
            sizer.observe(len(results), seconds)
            if bar is not None:
                bar.update(len(results))
                errors = sum(1 for result in results if result["error"])
                if errors:
                    failed += errors
                    bar.set_postfix(failed=failed, refresh=False)
            yield from results
        finished = True
    finally:
        if bar is not None:
            bar.close()
        runner.stop(finished)


def progress_bar(total: int | None):
    from tqdm import tqdm

    try:
        sized = os.get_terminal_size(sys.stderr.fileno()).columns > 0
    except (OSError, ValueError):  # not a terminal, or stderr replaced by an object without a descriptor
        sized = False
    # A terminal that reports no size (a bare pty) would get a hidden, zero-width bar.
    size = {} if sized else {"ncols": 80, "nrows": 24}
    return tqdm(total=total, unit="flight", file=sys.stderr, dynamic_ncols=sized, **size)
