"""``vantrosk-fleet``: analyse many flights, write one machine-readable result per flight.

Only argparse and the standard library load before the options are parsed, so usage
errors answer at once; the analysis module, pandas, pyarrow, Dask and tqdm load when a
run needs them (``--help`` loads the analysis module to show its defaults).

This module parses, calls the library (``api``: inputs, ``open_output``, the run) and maps
what goes wrong to one line and an exit status (``errors``); it writes, counts and draws
nothing itself."""

from __future__ import annotations

import argparse
import dataclasses
import logging
import os
import signal
import sys
import threading
import time
import warnings
from collections.abc import Iterable, Iterator
from concurrent.futures import BrokenExecutor
from types import FrameType
from typing import TYPE_CHECKING, Any

from .cli_lines import SaidOnStderr, shown_as_lines
from .cli_options import ANALYSIS_OPTIONS, PROG, build_parser, flags_of
from .errors import (
    EXIT_FAILED_FLIGHTS,
    EXIT_INTERRUPTED,
    EXIT_OK,
    EXIT_PIPE,
    EXIT_TERMINATED,
    EXIT_TOOL,
    FleetError,
    InputError,
    MissingExtra,
    NoFlights,
    ServiceUnreachable,
    SettingsNotRecorded,
    Terminated,
    UsageError,
)
from .running.stage_log import warnings_to_log

if TYPE_CHECKING:
    from .settings import Settings

__all__ = ["ANALYSIS_OPTIONS", "build_parser", "main"]

_terminated: list[bool] = []  # holds True once SIGTERM arrived


def _on_sigterm(signum: int, frame: FrameType | None) -> None:
    # One is enough: a second SIGTERM while the run winds down must not cut the summary.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    _terminated.append(True)
    raise Terminated()


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    # Not from another thread (signals are the main thread's), nor when whoever started
    # the command chose to ignore SIGTERM.
    handles_sigterm = (
        threading.current_thread() is threading.main_thread() and signal.getsignal(signal.SIGTERM) is not signal.SIG_IGN
    )
    previous = signal.signal(signal.SIGTERM, _on_sigterm) if handles_sigterm else None
    fleet_log, said = logging.getLogger("vantrosk.fleet"), SaidOnStderr()
    level = fleet_log.level
    fleet_log.setLevel(logging.INFO)
    fleet_log.addHandler(said)
    try:
        with warnings_to_log():
            return _run(args)
    except Terminated:
        print(f"{PROG}: terminated ({_carry_on(args)})", file=sys.stderr)
        return EXIT_TERMINATED
    except ServiceUnreachable as exc:
        print(f"{PROG}: {exc} ({_carry_on(args)})", file=sys.stderr)
        return exc.exit_status
    except FleetError as exc:  # the input or an option cannot be used: one line, whatever is done is kept
        if exc.shows_usage:
            parser.print_usage(sys.stderr)
        print(f"{PROG}: {exc.prefix}{exc.worded(flags_of(parser))}", file=sys.stderr)
        return exc.exit_status
    except BrokenPipeError:
        # The reader went away (| head): stop quietly; further writes to stdout are pointless.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_PIPE
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted ({_carry_on(args)})", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenExecutor as exc:
        if _terminated:  # the whole group was told to stop (systemd): the workers went first
            print(f"{PROG}: terminated ({_carry_on(args)})", file=sys.stderr)
            return EXIT_TERMINATED
        # A worker process was killed (out of memory, kill -9): not a fault of the run's input.
        print(f"{PROG}: a worker process ended abruptly ({exc}); {_carry_on(args)}", file=sys.stderr)
        return EXIT_TOOL
    except OSError as exc:  # an output path that cannot be written, a scheduler that cannot be reached
        print(f"{PROG}: {exc}", file=sys.stderr)
        return EXIT_TOOL
    finally:
        fleet_log.removeHandler(said)
        fleet_log.setLevel(level)
        if handles_sigterm:
            signal.signal(signal.SIGTERM, signal.SIG_DFL if previous is None else previous)


def _carry_on(args: argparse.Namespace) -> str:
    """How to continue a run that stopped early."""
    if args.output is None:
        return "finished flights went to standard output"
    again = "the same command" if args.resume else "the same command with --resume"
    return f"finished flights are in {args.output}; {again} carries on"


def _flights(args: argparse.Namespace) -> tuple[Any, int | None, Any]:
    """(the flights to analyse, their count or None, the table or None): fids, then traces; or
    the tables' flights."""
    from .cli_tables import EngineChunks, direct_table_of
    from .inputs.flight_list import listed_flights
    from .inputs.table_scan import SampleTable

    listed = args.fids or args.fids_file is not None or args.traces
    if args.samples:
        if listed:
            raise UsageError("--samples reads its flights from the tables: no fids, --fids-file or --traces with it")
        direct = direct_table_of(args, _on_engine(args))
        if direct is not None:
            return EngineChunks(direct), direct.engine_total, direct
        table = SampleTable(
            args.samples, flight_column=args.flight_column, time_column=args.time_column,
            altitude_column=args.altitude_column, time_unit=args.time_unit, split_gap=args.split_gap,
            rows_in_workers=args.scheduler is None and not _on_engine(args), altitude_unit=args.altitude_unit,
            keep_incomplete_keys=args.keep_incomplete_keys,
        )  # fmt: skip
        if _on_engine(args) and table.engine_ready:
            return EngineChunks(table), table.engine_total, table
        return iter(table), table.flights, table
    try:
        flights, total = listed_flights(args.fids, args.fids_file, args.traces or [], plots=args.plots is not None)
    except InputError as exc:
        raise UsageError(str(exc)) from None
    if not listed:
        raise UsageError("no flights: give fids, --fids-file, --traces or --samples")
    return _usage_errors(flights), total, None


def _on_engine(args: argparse.Namespace) -> bool:
    """Whether the tables' flights run on the columnar engine in this process."""
    from .running.engine_run import engine_usable

    return args.scheduler is None and args.plots is None and args.split_gap is None and engine_usable()


def _fids_on_engine(args: argparse.Namespace, settings: Settings) -> bool:
    """Whether the workers' flights (fids, traces) all go to the engine, but for failures
    and the few it hands back: the workers then need not share a preloaded analysis
    module, which each loads when a flight first takes the per-flight path."""
    simple = (settings.noise_method or "simple") == "simple"
    return not args.samples and simple and args.plots is None and not args.drop_missing


def _usage_errors(flights: Iterator[Any]) -> Iterator[Any]:
    """The flights; a bad line of a fid file (read as the run goes) is a usage error."""
    try:
        yield from flights
    except InputError as exc:
        raise UsageError(str(exc)) from None


def _check_extras(args: argparse.Namespace, fmt: str) -> None:
    """What the options need beyond the package, before the output is touched."""
    needs = []
    if fmt == "parquet":
        needs.append(("pyarrow", "format", "parquet output needs pyarrow: pip install 'vantrosk[parquet]'"))
    if args.scheduler is not None:
        needs.append(("distributed", "client", "--scheduler needs Dask distributed: pip install 'vantrosk[dask]'"))
    if args.plots is not None:
        needs.append(("matplotlib", "plots", "--plots needs matplotlib: pip install 'vantrosk[plot]'"))
    for module, parameter, text in needs:
        try:
            __import__(module)
        except ImportError:
            raise MissingExtra(parameter, text) from None
    if args.plots is not None:
        try:
            os.makedirs(args.plots, exist_ok=True)
        except OSError as exc:
            raise UsageError(f"cannot create {args.plots}: {exc.strerror or exc}") from None


def _run(args: argparse.Namespace) -> int:
    from .api import check_run_options
    from .outputs.formats import format_of
    from .outputs.output import open_output
    from .running.executors import start_fork_server, usable_cores
    from .settings import Settings

    if args.workers is not None and args.scheduler is not None:
        raise UsageError("--workers and --scheduler exclude each other")
    args.resume = args.resume or args.retry_failed
    fmt = format_of(args.output, args.format)
    if args.output is None and fmt == "parquet":
        raise UsageError(f"--format {fmt} needs --output")
    if args.resume and args.output is None:
        raise UsageError(f"{'--retry-failed' if args.retry_failed else '--resume'} needs --output")
    settings = Settings.checked(PROG, {name: getattr(args, name) for name in ANALYSIS_OPTIONS})
    check_run_options(args.workers, args.give_up_after, None, args.scheduler)
    engine = bool(args.samples) and _on_engine(args)  # the engine's threads, no worker processes
    if args.scheduler is None and args.workers != 1 and (args.workers or usable_cores()) > 1 and not engine:
        start_fork_server(not _fids_on_engine(args, settings))  # while the inputs are read
    with shown_as_lines():
        flights, total, table = _flights(args)
    if table is not None:  # the unit the table's altitudes are read in, with the run's settings
        settings = dataclasses.replace(settings, altitude_unit=table.altitude_unit)
    _check_extras(args, fmt)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always", SettingsNotRecorded)
        output = open_output(args.output, fmt, resume=args.resume, retry_failed=args.retry_failed,
                             timezone=settings.timezone, settings=_run_options(args))  # fmt: skip
    for warning in warned:
        print(f"{PROG}: warning: {warning.message}", file=sys.stderr)
    return _analyse(args, settings, output, flights, total, table)


def _run_options(args: argparse.Namespace) -> dict[str, Any]:
    """The options under their parameters' names, for the output's record of the settings."""
    from .run_record import recorded_names

    return {name: getattr(args, name) for name in recorded_names() if hasattr(args, name)}


def _analyse(
    args: argparse.Namespace, settings: Any, output: Any, flights: Iterable[Any], total: int | None, table: Any = None
) -> int:
    """Run the flights through the library's run loop; write, count and collect for the picture."""
    from contextlib import closing

    from .cli_tables import EngineChunks
    from .limits import Limits
    from .outputs.fleet_picture import FleetPicture
    from .outputs.summary import RunSummary
    from .running.engine_run import EngineTally, run_on_engine
    from .running.executors import usable_cores
    from .running.worker_process import silence_logging

    summary = RunSummary()
    silence_logging()  # flights run in this process with --workers 1: their log lines go into the reasons
    fleet = FleetPicture() if args.plots is not None else None
    started = time.monotonic()
    given = {name: getattr(args, name) or None for name in ("max_trace_size", "max_worker_memory")
             if getattr(args, name) is not None}  # fmt: skip
    limits = Limits.for_workers(args.workers or usable_cores(), flight_timeout=args.flight_timeout, **given)
    engine = EngineTally()
    if isinstance(flights, EngineChunks):  # results on the engine, resumed flights dropped from them
        on_engine = run_on_engine(
            flights.source(), settings, limits=limits, workers=args.workers, tally=engine, total=total,
            progress=not args.no_progress and sys.stderr.isatty(), drop_missing=args.drop_missing,
            after_chunk=output.flush,
        )  # fmt: skip
        run = output.pending(on_engine, lambda result: result["fid"])
    else:
        run = _run_tasks(args, settings, output, flights, total, limits)
    pipe_closed = refused = False
    chunked = isinstance(flights, EngineChunks)  # the engine's results come a chunk at a time, flushed together
    try:
        with closing(run):
            for result in run:
                output.write(result, flush=not chunked)
                summary.add(result)
                if fleet is not None:
                    fleet.add(result)
    except BrokenPipeError:
        pipe_closed = True
        raise
    except InputError:  # a trace that is not one flight: its one line says all when nothing was done
        refused = True
        raise
    finally:
        if pipe_closed:
            output.abandon()
        else:
            output.close()
            if output.seen and not (refused and summary.done == 0):
                lines = summary.lines(PROG, time.monotonic() - started, args.output, output.skipped, output.rerun)
                if engine.engine or engine.handed_back:
                    lines.insert(1, f"{PROG}: {engine.engine} flights on the engine, {engine.handed_back} on the "
                                 "per-flight path")  # fmt: skip
                engine.left_out_rows = table.left_out.rows if table is not None and table.left_out else 0
                if engine.left_out_rows:
                    lines.append(f"{PROG}: {engine.left_out_rows} rows left out: a part of their flight key is "
                                 "missing (--keep-incomplete-keys keeps them as flights of their own)")  # fmt: skip
                print("\n".join(lines), file=sys.stderr)
    if not output.seen:  # not even one already done: an empty table, a fid list that came to nothing
        raise NoFlights("no flight to analyse: the input holds none")
    if fleet is not None:
        fleet.draw(args.plots, args.plot_format, args.output, output.format)
    return EXIT_FAILED_FLIGHTS if summary.failures else EXIT_OK


def _run_tasks(args: argparse.Namespace, settings: Any, output: Any, flights: Iterable[Any], total: int | None,
               limits: Any) -> Iterator[dict]:  # fmt: skip
    from .running.run import run_tasks
    from .running.tasks import flight_fid, tasks_for

    return run_tasks(
        tasks_for(
            output.pending(flights, flight_fid), settings, args.plots, args.plot_format, limits, args.drop_missing
        ),  # fmt: skip
        limits=limits,
        client=args.scheduler,
        workers=args.workers,
        progress=not args.no_progress and sys.stderr.isatty(),
        total=total,
        ordered=args.ordered,
        give_up_after=args.give_up_after,
        batch=args.fids_file != "-",  # ids piped in may come slowly: a batch would hold results back
    )
