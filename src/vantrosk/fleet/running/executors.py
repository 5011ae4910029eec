"""Where flights run: the caller's process, local worker processes, a Dask cluster or an
executor the caller brings.

Each is a ``concurrent.futures`` executor plus how many tasks to keep submitted and
how to stop it, so one submission loop serves them all."""

from __future__ import annotations

import os
import signal
import sys
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import FIRST_COMPLETED, Executor, Future, wait
from typing import Any

from ..errors import OPTION, MissingExtra
from .worker import analyse

# Tasks in flight per worker: enough to keep every worker busy while results
# travel back, few enough that pending ids never pile up in memory.
TASKS_PER_WORKER = 4


class InlineExecutor(Executor):
    """Runs each task at once in the caller (``--workers 1``)."""

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Future:
        future: Future = Future()
        try:
            future.set_result(fn(*args, **kwargs))
        except Exception as exc:
            future.set_exception(exc)
        return future


def usable_cores() -> int:
    return len(os.sched_getaffinity(0))


class Runner:
    """An executor, how many tasks to keep submitted to it, and how to stop it.

    ``stop(finished)`` ends what the runner started: after a complete run it waits for
    the workers to exit; after an interrupted one it drops what is pending and ends
    running work at once. An executor or client the caller brought stays open."""

    def __init__(self, executor: Executor, workers: int):
        self.executor = executor
        self.window = TASKS_PER_WORKER * max(workers, 1) if not isinstance(executor, InlineExecutor) else 1
        self.fn: Callable[[Any], Any] = analyse  # what a task runs; a result of None is a flight skipped

    def stop_starting(self) -> None:
        """No more flights start; those running go on (pending ones are the caller's to cancel)."""

    def stop(self, finished: bool) -> None:
        pass


class LocalWorkers(Runner):
    """A pool of local worker processes, each telling its process id at start so an
    interrupted run can end the flights they are in the middle of."""

    def __init__(self, workers: int, memory: int | None = None):
        from concurrent.futures import ProcessPoolExecutor

        from .worker_process import analyse_unless_stopped, quiet_worker

        if _importing_main_again():
            # A worker importing the script that started the run, whose call is not under
            # the __main__ guard: starting the run again here would start workers without
            # end. The worker ends quietly; the parent says what to do.
            os._exit(1)

        context = fork_server_context()
        self._pids = context.SimpleQueue()
        self._stopping = context.Event()
        threads = max(1, usable_cores() // workers)
        pool = ProcessPoolExecutor(
            max_workers=workers, mp_context=context, initializer=quiet_worker,
            initargs=(threads, self._pids, self._stopping, memory),
        )  # fmt: skip
        super().__init__(pool, workers)
        # The pool takes a few flights ahead of its workers, past cancelling: once
        # stopping, those are skipped in the worker instead of run.
        self.fn = analyse_unless_stopped

    def stop_starting(self) -> None:
        self._stopping.set()

    def stop(self, finished: bool) -> None:
        if finished:
            self.executor.shutdown()
            return
        self.executor.shutdown(wait=False, cancel_futures=True)
        while not self._pids.empty():
            try:
                os.kill(self._pids.get(), signal.SIGTERM)
            except ProcessLookupError:
                pass


def fork_server_context(analysis_module: bool = True) -> Any:
    """The multiprocessing context of local workers.

    Workers fork from a server that imported what their flights need once, so each starts
    in milliseconds and shares those pages; none inherits the parent's threads (progress
    bar). The analysis module (pandas and scikit-learn, seconds to import) is preloaded
    unless the run's flights all go to the engine (``analysis_module`` False): then it
    loads in a worker only when a flight takes the per-flight path (see
    ``analysis_module.load_analysis_module``). The choice holds once the server runs."""
    import multiprocessing

    context = multiprocessing.get_context("forkserver")
    # The guard makes the server die with this process (see lifeline).
    analysis = ("vantrosk.quelmar",) if analysis_module else ()
    context.set_forkserver_preload(["vantrosk.fleet.running.fork_server_guard", *analysis, *ENGINE_PATH_MODULES])
    return context


# What a worker's batch of service or trace flights on the engine imports.
ENGINE_PATH_MODULES = (
    "numpy",
    "pyarrow",
    "requests",
    "msgspec",
    "vantrosk.engine",
    "vantrosk.fleet.inputs.sample_json",
    "vantrosk.fleet.inputs.traces",
    "vantrosk.fleet.running.engine_rows",
    "vantrosk.fleet.running.service_fetch",
    "vantrosk.fleet.running.worker_process",
)


def start_fork_server(analysis_module: bool = True) -> None:
    """Start the local workers' fork server now: its imports (a second or two) then run
    while this process reads its inputs, not after. ``analysis_module``: as in
    ``fork_server_context``."""
    from multiprocessing import forkserver

    fork_server_context(analysis_module)
    forkserver.ensure_running()


def _importing_main_again() -> bool:
    """Whether this is a worker process running the parent's script as ``__mp_main__``,
    before it becomes the worker's main module."""
    again = sys.modules.get("__mp_main__")
    return again is not None and again is not sys.modules.get("__main__")


def started_from_script() -> bool:
    """Whether the main module is a script file, which local workers import again."""
    main = sys.modules.get("__main__")
    return getattr(main, "__spec__", None) is None and getattr(main, "__file__", None) is not None


WORKERS_CANNOT_START = (
    "the worker processes could not start: each imports the script that started the run, so a call "
    'of vantrosk.fleet at the top of a script must be put under `if __name__ == "__main__":`'
)


class DaskRunner(Runner):
    """A Dask distributed client's executor, a few tasks per worker thread of the cluster."""

    def __init__(self, client: Any, owned: bool):
        self.client = client
        self.owned = owned
        super().__init__(client.get_executor(), sum(client.nthreads().values()))

    def stop(self, finished: bool) -> None:
        if self.owned:
            self.client.close()


def dask_client(address: str) -> Any:
    try:
        from distributed import Client
    except ImportError:
        raise MissingExtra("client", OPTION, " needs Dask distributed: pip install 'vantrosk[dask]'") from None
    return Client(address, set_as_default=False)


def open_runner(
    executor: Executor | None = None, client: Any = None, workers: int | None = None, memory: int | None = None
) -> Runner:
    """The runner for what the caller gave.

    ``client``: a ``distributed.Client``, or a scheduler address to connect to for the
    run. ``executor``: any ``concurrent.futures`` executor; ``workers`` then says how
    many tasks it runs at once (default: the usable cores). Neither: ``workers`` local
    processes (default: one per usable core), ``1`` runs every flight in the caller;
    ``memory`` caps what each of these processes may take for its flights."""
    if executor is not None and client is not None:
        raise ValueError("give an executor or a Dask client, not both")
    if client is not None:
        if isinstance(client, str):
            return DaskRunner(dask_client(client), owned=True)
        return DaskRunner(client, owned=False)
    if executor is not None:
        return Runner(executor, workers or usable_cores())
    workers = workers or usable_cores()
    if workers == 1:
        return Runner(InlineExecutor(), 1)
    return LocalWorkers(workers, memory)


class BoundedRun:
    """``fn(task)`` for every task, yielded as each completes, with at most ``window`` submitted.

    ``ordered`` yields the results in the order of the tasks instead, holding back
    those that complete early (at most ``window``). ``stop_submitting()`` takes no
    more tasks and cancels those not yet started; the running ones still complete and
    are yielded. Closing the generator (or an exception such as KeyboardInterrupt)
    cancels the tasks still pending."""

    def __init__(
        self, executor: Executor, fn: Callable[[Any], Any], tasks: Iterable[Any], window: int, ordered: bool = False
    ):
        self.executor, self.fn, self.tasks, self.window = executor, fn, iter(tasks), window
        self.ordered = ordered
        self.pending: set[Future] | deque[Future] = deque() if ordered else set()
        self.exhausted = False

    def stop_submitting(self) -> None:
        self.exhausted = True
        for future in self.pending:
            future.cancel()

    def __iter__(self) -> Iterator[Any]:
        try:
            while True:
                while not self.exhausted and len(self.pending) < self.window:
                    task = next(self.tasks, _END)
                    if task is _END:
                        self.exhausted = True
                    elif isinstance(self.pending, deque):  # ordered
                        self.pending.append(self.executor.submit(self.fn, task))
                    else:
                        self.pending.add(self.executor.submit(self.fn, task))
                if not self.pending:
                    return
                done: Iterable[Future]
                if isinstance(self.pending, deque):
                    done = [self.pending.popleft()]
                else:
                    done, self.pending = wait(self.pending, return_when=FIRST_COMPLETED)
                for future in done:
                    if not future.cancelled() and (result := future.result()) is not None:
                        yield result
        finally:
            for future in self.pending:
                future.cancel()


_END = object()
