"""Where flights run: the caller's process, local worker processes, or a Dask cluster.

All three are ``concurrent.futures`` executors, so one submission loop serves them."""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import FIRST_COMPLETED, Executor, Future, wait

# Tasks in flight per worker: enough to keep every worker busy while results
# travel back, few enough that pending ids never pile up in memory.
TASKS_PER_WORKER = 4


class InlineExecutor(Executor):
    """Runs each task at once in the caller (``--workers 1``)."""

    def submit(self, fn, /, *args, **kwargs):
        future = Future()
        try:
            future.set_result(fn(*args, **kwargs))
        except Exception as exc:
            future.set_exception(exc)
        return future


def usable_cores() -> int:
    return len(os.sched_getaffinity(0))


def local_executor(workers: int) -> Executor:
    if workers == 1:
        return InlineExecutor()
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    from .worker import quiet_worker

    # Workers fork from a server that imported the analysis module once, so each
    # starts in milliseconds; none inherits the parent's threads (progress bar).
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["vantrosk.quelmar", "vantrosk.fleet.worker"])
    threads = max(1, usable_cores() // workers)
    return ProcessPoolExecutor(max_workers=workers, mp_context=context, initializer=quiet_worker, initargs=(threads,))


class MissingExtra(RuntimeError):
    """An optional dependency a feature needs is not installed."""


def dask_client(address: str):
    try:
        from distributed import Client
    except ImportError:
        raise MissingExtra("--scheduler needs Dask distributed: pip install 'vantrosk[dask]'") from None
    return Client(address, set_as_default=False)


def window_size(executor: Executor) -> int:
    """How many tasks to keep submitted: a few per worker of the executor."""
    if isinstance(executor, InlineExecutor):
        return 1
    workers = getattr(executor, "_max_workers", None)  # ProcessPoolExecutor, ThreadPoolExecutor
    client = getattr(executor, "_client", None)  # Dask's ClientExecutor
    if client is not None:
        workers = sum(client.nthreads().values())
    return TASKS_PER_WORKER * max(workers or 4, 1)


def run_bounded(executor: Executor, fn: Callable, tasks: Iterable, window: int) -> Iterator:
    """``fn(task)`` for every task, yielded as each completes, with at most ``window`` submitted.

    Closing the generator (or an exception such as KeyboardInterrupt) cancels the tasks
    still pending."""
    pending: set[Future] = set()
    tasks = iter(tasks)
    exhausted = False
    try:
        while True:
            while not exhausted and len(pending) < window:
                task = next(tasks, _END)
                if task is _END:
                    exhausted = True
                else:
                    pending.add(executor.submit(fn, task))
            if not pending:
                return
            done, pending = wait(pending, return_when=FIRST_COMPLETED)
            for future in done:
                yield future.result()
    finally:
        for future in pending:
            future.cancel()


_END = object()


def stop_local_workers(executor: Executor) -> None:
    """Shut a process pool down at once: pending tasks dropped, running workers terminated."""
    executor.shutdown(wait=False, cancel_futures=True)
    processes = getattr(executor, "_processes", None) or {}
    for process in list(processes.values()):
        process.terminate()
    for process in list(processes.values()):
        process.join(5)
