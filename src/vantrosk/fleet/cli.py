"""``vantrosk-fleet``: analyse many flights, write one machine-readable result per flight.

Only argparse and the standard library load before the options are parsed, so usage
errors answer at once; the analysis module, pandas, pyarrow, Dask and tqdm load when a
run needs them (``--help`` loads the analysis module to show its defaults).

The run itself is the library's (``run.run_tasks``); this module turns options into
settings and tasks, and consumes the results: writing, counting, drawing."""

from __future__ import annotations

import argparse
import os
import signal
import sys
import time
from concurrent.futures import BrokenExecutor

from . import statuses
from .inputs import InputError
from .statuses import (
    EXIT_FAILED_FLIGHTS,
    EXIT_INTERRUPTED,
    EXIT_OK,
    EXIT_PIPE,
    EXIT_TERMINATED,
    EXIT_TOOL,
    EXIT_UNREACHABLE,
    EXIT_USAGE,
)
from .writers import FORMATS

PROG = "vantrosk-fleet"


# Failed fids the summary names per error; the output holds every one.
SUMMARY_FIDS = 10


class UsageError(Exception):
    pass


class Refused(UsageError):
    """Input the run will not take (inputs sharing a fid, a locked output, a --resume file
    that does not read back): one line, no usage."""


class Terminated(BaseException):
    """SIGTERM arrived: stop as Ctrl-C stops (the flights done are written, the summary shown)."""


_terminated = []  # holds True once SIGTERM arrived


def _on_sigterm(signum, frame):
    # One is enough: a second SIGTERM while the run winds down must not cut the summary.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    _terminated.append(True)
    raise Terminated()


def _size(text: str) -> int:
    from .limits import parse_size

    try:
        return parse_size(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _seconds(text: str) -> float | None:
    value = float(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be 0 (no deadline) or more, got {text}")
    return value or None


def _not_negative(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be at least 0, got {value}")
    return value


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


# The analysis options, one per setting of the analyzer; their defaults are the analyzer's.
ANALYSIS_OPTIONS = {
    "table": ("--table", str, "Data table identifier"),
    "minutes": ("--minutes", int, "Minimum level flight duration (minutes)"),
    "altitude": ("--altitude", int, "Minimum altitude threshold (feet)"),
    "timezone": ("--timezone", str, "Output timezone"),
    "api_url": ("--api-url", str, "base URL of the flight-data service"),
    "noise_method": ("--noise-method", str.lower, "Noise detection method"),
    "dbscan_eps": ("--dbscan-eps", float, "DBSCAN epsilon parameter"),
    "simple_jump_threshold": ("--simple-threshold", int, "Jump threshold for simple method"),
    "simple_window_size": ("--simple-window", int, "Window size for simple method"),
}


class _HelpFormatter(argparse.HelpFormatter):
    """Shows the analyzer's own default after each analysis option; only ``--help``
    reads them, since that imports the analysis module."""

    def _get_help_string(self, action):
        text = action.help or ""
        if action.dest in ANALYSIS_OPTIONS:
            from .settings import analyzer_defaults

            default = analyzer_defaults()[action.dest]
            if action.dest == "api_url":
                default = f"$VANTROSK_API_URL, else {default}"
            text += f" (default: {default})"
        return text


def build_parser() -> argparse.ArgumentParser:
    from .run import GIVE_UP_AFTER

    p = argparse.ArgumentParser(
        prog=PROG,
        description="Analyse many flights: level flights of each, one result per flight.",
        formatter_class=_HelpFormatter,
        epilog=statuses.HELP,
    )
    src = p.add_argument_group("flights")
    src.add_argument("fids", nargs="*", metavar="FID", help="flight ids or inclusive ranges such as 100-199")
    src.add_argument("--fids-file", metavar="PATH", help="flight ids (or ranges), one per line; - for standard input")
    src.add_argument(
        "--traces", nargs="+", metavar="PATH", help="recorded traces (.json, .json.gz, .csv, .parquet) or their folders"
    )
    src.add_argument(
        "--samples",
        nargs="+",
        metavar="PATH",
        help="tables of many flights: Parquet files or folders (partition folders too), CSV (.csv, .csv.gz), "
        "JSON lines (.jsonl, .ndjson), or globs of these (pip install 'vantrosk[tables]')",
    )
    tab = p.add_argument_group("tables of many flights (--samples)")
    tab.add_argument(
        "--flight-column",
        metavar="NAME[,NAME...]",
        help="the flight key, one column or several such as icao24,callsign (default: the first present of "
        "flight_id, fid, flight)",
    )
    tab.add_argument("--time-column", metavar="NAME", help="time: ISO 8601 text, datetimes or numbers since the epoch "
                     "(default: the first present of time, timestamp)")  # fmt: skip
    tab.add_argument(
        "--time-unit", choices=["s", "ms", "us", "ns"], default="s", help="unit of numeric times (default: s)"
    )
    tab.add_argument("--altitude-column", metavar="NAME", help="altitude in feet (default: the first present of "
                     "value, altitude, baroaltitude, baro_altitude)")  # fmt: skip
    tab.add_argument(
        "--split-gap",
        metavar="DURATION",
        help="start a new flight of a key wherever consecutive samples are further apart than this (30min, 1h); "
        "the flights are then KEY-1, KEY-2, ... in time order",
    )
    an = p.add_argument_group("analysis")
    for dest, (flag, kind, text) in ANALYSIS_OPTIONS.items():
        extra = {"choices": ["simple", "dbscan"]} if dest == "noise_method" else {}
        default = os.environ.get("VANTROSK_API_URL") if dest == "api_url" else None
        metavar = None if extra else flag.lstrip("-").replace("-", "_").upper()
        an.add_argument(flag, dest=dest, type=kind, default=default, metavar=metavar, help=text, **extra)
    ex = p.add_argument_group("execution")
    ex.add_argument("--workers", type=_positive, help="local worker processes (default: usable cores; 1: in-process)")
    ex.add_argument("--scheduler", metavar="ADDRESS", help="run on this Dask distributed scheduler (tcp://host:8786)")
    lim = p.add_argument_group("limits (a flight past one fails alone, with the reason; the run goes on)")
    lim.add_argument(
        "--flight-timeout", type=_seconds, default=300.0, metavar="SECONDS",
        help="wall-clock time one flight may take, fetch and retries included (default: 300); 0: no deadline",
    )  # fmt: skip
    lim.add_argument(
        "--max-trace-size", type=_size, metavar="SIZE",
        help="bytes a trace file or a service answer may inflate to, e.g. 64M (default: a sixteenth of a "
        "worker's share of memory, from 32M to 1G); none: no cap",
    )  # fmt: skip
    lim.add_argument(
        "--max-worker-memory", type=_size, metavar="SIZE",
        help="memory a local worker may take for its flights, beyond what its libraries hold, e.g. 2G "
        "(default: three quarters of the machine's memory shared out over the workers); none: no cap",
    )  # fmt: skip
    ex.add_argument(
        "--give-up-after", type=_not_negative, default=GIVE_UP_AFTER, metavar="N",
        help=f"stop (exit 4) after N flights in a row could not connect to the service (default: {GIVE_UP_AFTER}; "
        "0: never)",
    )  # fmt: skip
    out = p.add_argument_group("output")
    out.add_argument("-o", "--output", metavar="PATH", help="result file (default: standard output)")
    out.add_argument(
        "--format", choices=FORMATS, help="output format (default: from the suffix of --output, else jsonl)"
    )
    out.add_argument(
        "--resume", action="store_true",
        help="skip the flights already in --output, run again those whose fetch failed, and append",
    )  # fmt: skip
    out.add_argument("--retry-failed", action="store_true", help="--resume, and run again every failed flight")
    out.add_argument(
        "--ordered", action="store_true", help="write the flights in the order given, not as they complete"
    )
    out.add_argument("--no-progress", action="store_true", help="no progress bar, even on a terminal")
    out.add_argument("--plots", metavar="DIR", help="draw each flight to DIR/FID.FMT and the fleet to DIR/fleet.FMT")
    out.add_argument("--plot-format", choices=["png", "svg"], default="png", help="picture format (default: png)")
    return p


def main(argv=None) -> int:
    from .run import ServiceUnreachable

    parser = build_parser()
    args = parser.parse_args(argv)
    import threading

    # Not from another thread (signals are the main thread's), nor when whoever started
    # the command chose to ignore SIGTERM.
    handles_sigterm = (
        threading.current_thread() is threading.main_thread()
        and signal.getsignal(signal.SIGTERM) is not signal.SIG_IGN
    )
    previous = signal.signal(signal.SIGTERM, _on_sigterm) if handles_sigterm else None
    try:
        return _run(args)
    except Terminated:
        print(f"{PROG}: terminated ({_carry_on(args)})", file=sys.stderr)
        return EXIT_TERMINATED
    except Refused as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return EXIT_USAGE
    except ServiceUnreachable as exc:
        print(f"{PROG}: {exc} ({_carry_on(args)})", file=sys.stderr)
        return EXIT_UNREACHABLE
    except InputError as exc:  # the input cannot be analysed as given: one line, whatever is done is kept
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    except UsageError as exc:
        parser.print_usage(sys.stderr)
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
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
        if handles_sigterm:
            signal.signal(signal.SIGTERM, signal.SIG_DFL if previous is None else previous)


def _carry_on(args) -> str:
    """How to continue a run that stopped early."""
    if args.output is None:
        return "finished flights went to standard output"
    again = "the same command" if args.resume else "the same command with --resume"
    return f"finished flights are in {args.output}; {again} carries on"


def _flights(args):
    """(task inputs, total count or None): fids first, then traces."""
    from .inputs import InputError, count_fids, fid_lines, find_traces, iter_fids, open_fids_file, parse_fid

    try:
        for token in args.fids:
            parse_fid(token)
        total = count_fids(args.fids)
        file_tokens = []
        if args.fids_file is not None:
            if args.fids_file == "-":
                total = None  # read as it streams in
                file_tokens = fid_lines(sys.stdin, "standard input")
            else:
                with open_fids_file(args.fids_file) as handle:
                    total += count_fids(fid_lines(handle, args.fids_file))
                file_tokens = _reopen_tokens(args.fids_file)
        traces = find_traces(args.traces or [])
    except InputError as exc:
        raise UsageError(str(exc)) from None
    if total is not None:
        total += len(traces)
    if args.samples:
        if args.fids or args.fids_file is not None or args.traces:
            raise UsageError("--samples reads its flights from the tables: no fids, --fids-file or --traces with it")
        return _table_flights(args)
    if not args.fids and args.fids_file is None and not args.traces:
        raise UsageError("no flights: give fids, --fids-file, --traces or --samples")
    trace_fids = _distinct_fids(args, traces)

    def flights():
        yield from iter_fids(args.fids)
        try:
            for fid in iter_fids(file_tokens):
                if args.fids_file == "-" and fid in trace_fids:
                    raise Refused(f"fid {fid} from standard input is also the trace {trace_fids[fid]}")
                yield fid
        except InputError as exc:
            raise UsageError(str(exc)) from None
        yield from (str(path) for path in traces)

    return flights(), total


def _table_flights(args):
    """The flights of the --samples tables, streamed; the columns are checked before any work."""
    from .tables import SampleTable

    table = SampleTable(
        args.samples,
        flight_column=args.flight_column,
        time_column=args.time_column,
        altitude_column=args.altitude_column,
        time_unit=args.time_unit,
        split_gap=args.split_gap,
        rows_in_workers=args.scheduler is None,
    )
    return iter(table), table.flights


def _distinct_fids(args, traces) -> dict:
    from .fid_collisions import SharedFid, check_distinct

    tokens = list(args.fids)
    if args.fids_file is not None and args.fids_file != "-":
        tokens += _reopen_tokens(args.fids_file)
    try:
        return check_distinct(tokens, traces, plots=args.plots is not None)
    except SharedFid as exc:
        raise Refused(str(exc)) from None


def _reopen_tokens(path):
    from .inputs import fid_lines

    with open(path, encoding="utf-8") as handle:
        yield from fid_lines(handle, path)


def _settings(args):
    from .settings import Settings

    if args.timezone:
        import pytz

        try:
            pytz.timezone(args.timezone)
        except pytz.UnknownTimeZoneError:
            raise UsageError(f"unknown time zone: {args.timezone}") from None
    return Settings(**{name: getattr(args, name) for name in ANALYSIS_OPTIONS})


def _check_plotting(directory: str):
    try:
        import vantrosk.plot  # noqa: F401
    except ImportError:
        raise MissingExtraError("--plots needs matplotlib: pip install 'vantrosk[plot]'") from None
    try:
        os.makedirs(directory, exist_ok=True)
    except OSError as exc:
        raise UsageError(f"cannot create {directory}: {exc.strerror or exc}") from None


class MissingExtraError(UsageError):
    pass


def _run(args) -> int:
    from .executors import start_fork_server, usable_cores
    from .writers import format_of

    if args.workers is not None and args.scheduler is not None:
        raise UsageError("--workers and --scheduler exclude each other")
    fmt = format_of(args.output, args.format)
    if args.output is None and fmt == "parquet":
        raise UsageError(f"--format {fmt} needs --output")
    args.resume = args.resume or args.retry_failed
    if args.resume and args.output is None:
        raise UsageError(f"{'--retry-failed' if args.retry_failed else '--resume'} needs --output")
    settings = _settings(args)
    if args.scheduler is None and args.workers != 1 and (args.workers or usable_cores()) > 1:
        start_fork_server()  # while the inputs are read
    flights, total = _flights(args)
    if fmt == "parquet":
        try:
            import pyarrow  # noqa: F401
        except ImportError:
            raise UsageError("parquet output needs pyarrow: pip install 'vantrosk[parquet]'") from None
    if args.scheduler is not None:
        try:
            import distributed  # noqa: F401  (before the output is touched)
        except ImportError:
            raise UsageError("--scheduler needs Dask distributed: pip install 'vantrosk[dask]'") from None
    if args.plots is not None:
        _check_plotting(args.plots)
    if args.output is None:
        return _analyse(args, settings, flights, total, fmt)
    from .lock import OutputLock, OutputLocked

    try:
        lock = OutputLock(args.output).acquire()
    except OutputLocked as exc:
        raise Refused(str(exc)) from None
    with lock:
        return _analyse(args, settings, flights, total, fmt)


def _analyse(args, settings, flights, total, fmt) -> int:
    """Run the flights through the library's run loop; write, count and collect for the picture."""
    from contextlib import closing
    from pathlib import Path

    from .api import tasks_for
    from .executors import usable_cores
    from .limits import Limits
    from .resume_check import ResumeRefused, done_fids
    from .run import run_tasks
    from .worker import silence_logging
    from .writers import WRITERS

    writer_type = WRITERS[fmt]
    path = None if args.output is None else Path(args.output)
    tally = _Tally()
    replaces = frozenset()
    if args.resume and writer_type.exists(path):
        try:  # the whole file reads back before anything in it changes
            done_fids(fmt, args.output)
        except ResumeRefused as exc:
            raise Refused(str(exc)) from None
        previous = writer_type.previous(path)
        again = {fid for fid, error in previous.items() if _run_again(error, args.retry_failed)}
        flights = tally.resuming(flights, previous.keys() - again, again)
        replaces = frozenset(again)
    writer = writer_type(path, settings.timezone, append=args.resume, replaces=replaces)
    silence_logging()  # flights run in this process with --workers 1: their log lines go into the reasons

    fleet = _FleetPicture() if args.plots is not None else None
    started = time.monotonic()
    given = {name: getattr(args, name) or None for name in ("max_trace_size", "max_worker_memory")
             if getattr(args, name) is not None}  # fmt: skip
    limits = Limits.for_workers(args.workers or usable_cores(), flight_timeout=args.flight_timeout, **given)
    run = run_tasks(
        tasks_for(flights, settings, args.plots, args.plot_format, limits),
        limits=limits,
        client=args.scheduler,
        workers=args.workers,
        progress=not args.no_progress and sys.stderr.isatty(),
        total=total,
        ordered=args.ordered,
        give_up_after=args.give_up_after,
        batch=args.fids_file != "-",  # ids piped in may come slowly: a batch would hold results back
    )
    pipe_closed = refused = False
    try:
        with closing(run):
            for result in run:
                writer.write(result)
                tally.add(result)
                if fleet is not None:
                    fleet.add(result)
    except BrokenPipeError:
        pipe_closed = True
        raise
    except InputError:  # a trace that is not one flight: its one line says all when nothing was done
        refused = True
        raise
    finally:
        if not pipe_closed:
            writer.close()
            if not (refused and tally.done == 0):
                tally.report(time.monotonic() - started, args.output)
    if fleet is not None:
        fleet.draw(args.plots, args.plot_format, args.output, fmt)
    return EXIT_FAILED_FLIGHTS if tally.failures else EXIT_OK


def _run_again(error: str | None, every_failure: bool) -> bool:
    """Whether --resume runs a flight again: a failed fetch (the service or the network
    may have recovered), or with --retry-failed any failure. A filter failure is the
    flight's result: running it again gives the same."""
    from .worker import DATA_FETCH_FAILED

    return error == DATA_FETCH_FAILED or (every_failure and error is not None)


def _flights_text(count: int) -> str:
    return f"{count} flight" if count == 1 else f"{count} flights"


class _Tally:
    """What the summary lines say: flights done, with level flights, failed per error."""

    def __init__(self):
        self.done = self.with_levels = self.levels = self.failures = self.skipped = self.rerun = 0
        self.failed: dict[str, int] = {}
        self.failed_fids: dict[str, list] = {}  # the first few of each error, for the summary

    def resuming(self, flights, done: set, again: set):
        """The flights not done yet, counting those skipped and those run again."""
        from .inputs import as_fid, trace_fid

        for item in flights:
            fid = trace_fid(item) if isinstance(item, (str, os.PathLike)) else getattr(item, "fid", item)
            # Read back as the output files give it: a table's key "007" is the 7 a CSV holds.
            fid = as_fid(fid) if isinstance(fid, str) else fid
            if fid in done:
                self.skipped += 1
                continue
            if fid in again:
                self.rerun += 1
            yield item

    def add(self, result: dict):
        self.done += 1
        error = result["error"]
        if error:
            self.failures += 1
            self.failed[error] = self.failed.get(error, 0) + 1
            named = self.failed_fids.setdefault(error, [])
            if len(named) < SUMMARY_FIDS:
                named.append(result["fid"])
        elif result["level_flights"]:
            self.with_levels += 1
            self.levels += len(result["level_flights"])

    def report(self, seconds: float, output: str | None):
        from vantrosk.conventions import fid_sort_key

        rate = self.done / seconds if seconds > 0 else 0.0
        line = (
            f"{PROG}: {_flights_text(self.done)} done in {seconds:.1f} s ({rate:.1f} flights/s): "
            f"{self.with_levels} with level flights ({self.levels} level flights), {self.failures} failed"
        )
        if self.failures:
            line += " (" + ", ".join(f"{k} {v}" for k, v in sorted(self.failed.items())) + ")"
        if self.skipped:
            line += f", {self.skipped} skipped as already done"
        if self.rerun:
            line += f", {self.rerun} run again after failing"
        print(line, file=sys.stderr)
        for error, fids in sorted(self.failed_fids.items()):
            order = sorted(fids, key=fid_sort_key)
            more = self.failed[error] - len(order)
            listed = ", ".join(map(str, order)) + (f" and {more} more" if more > 0 else "")
            where = f"in {output}" if output else "in the output"
            print(f"{PROG}: {error}: {listed} (reasons {where})", file=sys.stderr)


class _FleetPicture:
    """The flights of the run, their level flights and failures, for the fleet picture."""

    def __init__(self):
        self.levels, self.fids, self.failures = [], [], {}

    def add(self, result: dict):
        self.fids.append(result["fid"])
        if result["error"]:
            self.failures[result["fid"]] = result["error"]
        if result["level_flights"]:
            self.levels.append({k: result[k] for k in ("fid", "level_flights", "noise_method", "timezone")})

    def draw(self, directory: str, picture_format: str, output: str | None, fmt: str):
        from pathlib import Path

        from vantrosk.conventions import fid_sort_key
        from vantrosk.plot import plot_fleet, save_figure

        from .api import level_flights_frame
        from .results import read_fleet_results

        if output is not None:  # the whole file: with --resume, the flights of earlier runs too
            whole = read_fleet_results(output, fmt)
            levels, fids, failures = whole.level_flights, whole.flights, whole.failed
        else:
            levels, fids, failures = level_flights_frame(self.levels), self.fids, self.failures
        # Flights finish in any order; the picture lists them by fid (numbers before names).
        order = sorted(fids, key=fid_sort_key)
        figure = plot_fleet(levels, flights=order, failed=failures)
        save_figure(figure, Path(directory) / f"fleet.{picture_format}")
