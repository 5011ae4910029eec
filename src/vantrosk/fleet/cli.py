"""``vantrosk-fleet``: analyse many flights, write one machine-readable result per flight.

Only argparse and the standard library load before the options are parsed, so
``--help`` and usage errors answer at once; the analysis module, pandas, pyarrow,
Dask and tqdm load when a run needs them."""

from __future__ import annotations

import argparse
import os
import signal
import sys
import time
from concurrent.futures import BrokenExecutor

from . import statuses
from .statuses import (
    EXIT_FAILED_FLIGHTS,
    EXIT_INTERRUPTED,
    EXIT_OK,
    EXIT_PIPE,
    EXIT_TERMINATED,
    EXIT_TOOL,
    EXIT_USAGE,
)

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


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Analyse many flights: level flights of each, one result per flight.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
        epilog=statuses.HELP,
    )
    src = p.add_argument_group("flights")
    src.add_argument("fids", nargs="*", metavar="FID", help="flight ids or inclusive ranges such as 100-199")
    src.add_argument("--fids-file", metavar="PATH", help="flight ids (or ranges), one per line; - for standard input")
    src.add_argument(
        "--traces", nargs="+", metavar="PATH", help="recorded traces (.json, .json.gz, .csv, .parquet) or their folders"
    )
    src.add_argument(
        "--api-url",
        default=os.environ.get("VANTROSK_API_URL"),
        help="base URL of the flight-data service (env VANTROSK_API_URL; else the analyzer's default)",
    )
    an = p.add_argument_group("analysis")
    an.add_argument("--table", default="adc_l_r_a_4_alt_1013", help="Data table identifier")
    an.add_argument("--minutes", type=int, default=2, help="Minimum level flight duration (minutes)")
    an.add_argument("--altitude", type=int, default=10000, help="Minimum altitude threshold (feet)")
    an.add_argument("--timezone", default="UTC", help="Output timezone")
    an.add_argument(
        "--noise-method", type=str.lower, default="simple", choices=["simple", "dbscan"], help="Noise detection method"
    )
    an.add_argument("--dbscan-eps", type=float, default=0.51, help="DBSCAN epsilon parameter")
    an.add_argument("--simple-threshold", type=int, help="Jump threshold for simple method (default: the analyzer's)")
    an.add_argument("--simple-window", type=int, help="Window size for simple method (default: the analyzer's)")
    ex = p.add_argument_group("execution")
    ex.add_argument("--workers", type=_positive, help="local worker processes (default: usable cores; 1: in-process)")
    ex.add_argument("--scheduler", metavar="ADDRESS", help="run on this Dask distributed scheduler (tcp://host:8786)")
    lim = p.add_argument_group("limits (a flight past one fails alone, with the reason; the run goes on)")
    lim.add_argument(
        "--flight-timeout", type=_seconds, default=300.0, metavar="SECONDS",
        help="wall-clock time one flight may take, fetch included; 0: no deadline",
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
    out = p.add_argument_group("output")
    out.add_argument("-o", "--output", metavar="PATH", help="result file (default: JSON lines on standard output)")
    out.add_argument("--format", choices=["jsonl", "csv", "parquet"], help="output format (default: from the suffix)")
    out.add_argument("--resume", action="store_true", help="skip the flights already in --output and append")
    out.add_argument("--no-progress", action="store_true", help="no progress bar, even on a terminal")
    out.add_argument("--plots", metavar="DIR", help="draw each flight to DIR/FID.FMT and the fleet to DIR/fleet.FMT")
    out.add_argument("--plot-format", choices=["png", "svg"], default="png", help="picture format")
    return p


def main(argv=None) -> int:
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
        print(f"{PROG}: terminated", file=sys.stderr)
        return EXIT_TERMINATED
    except Refused as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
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
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenExecutor as exc:
        if _terminated:  # the whole group was told to stop (systemd): the workers went first
            print(f"{PROG}: terminated", file=sys.stderr)
            return EXIT_TERMINATED
        # A worker process was killed (out of memory, kill -9): not a fault of the run's input.
        print(f"{PROG}: a worker process ended abruptly ({exc}); finished flights are in the output, "
              "--resume carries on", file=sys.stderr)  # fmt: skip
        return EXIT_TOOL
    except OSError as exc:  # an output path that cannot be written, a scheduler that cannot be reached
        print(f"{PROG}: {exc}", file=sys.stderr)
        return EXIT_TOOL
    finally:
        if handles_sigterm:
            signal.signal(signal.SIGTERM, signal.SIG_DFL if previous is None else previous)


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
    if not args.fids and args.fids_file is None and not args.traces:
        raise UsageError("no flights: give fids, --fids-file or --traces")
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
    return Settings(
        api_url=args.api_url,
        table=args.table,
        minutes=args.minutes,
        altitude=args.altitude,
        timezone=args.timezone,
        noise_method=args.noise_method,
        dbscan_eps=args.dbscan_eps,
        simple_jump_threshold=args.simple_threshold,
        simple_window_size=args.simple_window,
    )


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
    from .executors import MissingExtra
    from .writers import format_of

    if args.workers is not None and args.scheduler is not None:
        raise UsageError("--workers and --scheduler exclude each other")
    fmt = format_of(args.output, args.format)
    if args.output is None and fmt != "jsonl":
        raise UsageError(f"--format {fmt} needs --output")
    if args.resume and args.output is None:
        raise UsageError("--resume needs --output")
    settings = _settings(args)
    flights, total = _flights(args)
    if fmt == "parquet":
        try:
            import pyarrow  # noqa: F401
        except ImportError:
            raise UsageError("parquet output needs pyarrow: pip install 'vantrosk[parquet]'") from None
    if args.plots is not None:
        _check_plotting(args.plots)
    try:
        if args.output is None:
            return _analyse(args, settings, flights, total, fmt)
        from .lock import OutputLock, OutputLocked

        try:
            lock = OutputLock(args.output).acquire()
        except OutputLocked as exc:
            raise Refused(str(exc)) from None
        with lock:
            return _analyse(args, settings, flights, total, fmt)
    except MissingExtra as exc:
        raise UsageError(str(exc)) from None


def _analyse(args, settings, flights, total, fmt) -> int:
    """Run the flights through the library's run loop; write, count and collect for the picture."""
    from contextlib import closing

    from .api import tasks_for
    from .executors import usable_cores
    from .inputs import trace_fid
    from .limits import Limits
    from .resume_check import ResumeRefused, done_fids
    from .run import run_tasks
    from .worker import silence_logging
    from .writers import has_results, open_writer

    skipped = 0
    append = False
    if args.resume and has_results(fmt, args.output):
        try:
            done = done_fids(fmt, args.output)
        except ResumeRefused as exc:
            raise Refused(str(exc)) from None
        append = True

        def not_done(items):
            nonlocal skipped
            for item in items:
                fid = item if isinstance(item, int) else trace_fid(item)
                if fid in done:
                    skipped += 1
                else:
                    yield item

        flights = not_done(flights)
    writer = open_writer(fmt, args.output, append, settings.timezone_name)
    silence_logging()  # flights run in this process with --workers 1: their log lines go into the reasons

    tally = _Tally()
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
        batch=args.fids_file != "-",  # ids piped in may wait for the results of the ones before
    )
    pipe_closed = False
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
    finally:
        if not pipe_closed:
            writer.close()
            tally.skipped = skipped
            tally.report(time.monotonic() - started, args.output)
    if fleet is not None:
        fleet.draw(args.plots, args.plot_format)
    return EXIT_FAILED_FLIGHTS if tally.failures else EXIT_OK


class _Tally:
    """What the summary lines say: flights done, with level flights, failed per error."""

    def __init__(self):
        self.done = self.with_levels = self.levels = self.failures = self.skipped = 0
        self.failed: dict[str, int] = {}
        self.failed_fids: dict[str, list] = {}  # the first few of each error, for the summary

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
        rate = self.done / seconds if seconds > 0 else 0.0
        line = (
            f"{PROG}: {self.done} flights done in {seconds:.1f} s ({rate:.1f} flights/s): "
            f"{self.with_levels} with level flights ({self.levels} level flights), {self.failures} failed"
        )
        if self.failures:
            line += " (" + ", ".join(f"{k} {v}" for k, v in sorted(self.failed.items())) + ")"
        if self.skipped:
            line += f", {self.skipped} skipped as already done"
        print(line, file=sys.stderr)
        for error, fids in sorted(self.failed_fids.items()):
            order = sorted(fids, key=lambda fid: (isinstance(fid, str), fid))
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

    def draw(self, directory: str, picture_format: str):
        from pathlib import Path

        from vantrosk.plot import plot_fleet, save_figure

        from .api import level_flights_frame

        # Flights finish in any order; the picture lists them by fid (numbers before names).
        order = sorted(self.fids, key=lambda fid: (isinstance(fid, str), fid))
        figure = plot_fleet(level_flights_frame(self.levels), flights=order, failed=self.failures)
        save_figure(figure, Path(directory) / f"fleet.{picture_format}")
