"""``vantrosk-fleet``: analyse many flights, write one machine-readable result per flight.

Only argparse and the standard library load before the options are parsed, so
``--help`` and usage errors answer at once; the analysis module, pandas, pyarrow,
Dask and tqdm load when a run needs them."""

from __future__ import annotations

import argparse
import os
import sys
import time
from concurrent.futures import BrokenExecutor

from . import statuses
from .statuses import EXIT_FAILED_FLIGHTS, EXIT_INTERRUPTED, EXIT_OK, EXIT_PIPE, EXIT_TOOL, EXIT_USAGE

PROG = "vantrosk-fleet"


# Failed fids the summary names per error; the output holds every one.
SUMMARY_FIDS = 10


class UsageError(Exception):
    pass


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
    try:
        return _run(args)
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
        # A worker process was killed (out of memory, kill -9): not a fault of the run's input.
        print(f"{PROG}: a worker process ended abruptly ({exc}); finished flights are in the output, "
              "--resume carries on", file=sys.stderr)  # fmt: skip
        return EXIT_TOOL
    except OSError as exc:  # an output path that cannot be written, a scheduler that cannot be reached
        print(f"{PROG}: {exc}", file=sys.stderr)
        return EXIT_TOOL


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

    def flights():
        yield from iter_fids(args.fids)
        try:
            yield from iter_fids(file_tokens)
        except InputError as exc:
            raise UsageError(str(exc)) from None
        yield from (str(path) for path in traces)

    return flights(), total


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
        return _analyse(args, settings, flights, total, fmt)
    except MissingExtra as exc:
        raise UsageError(str(exc)) from None


def _analyse(args, settings, flights, total, fmt) -> int:
    """Run the flights through the library's run loop; write, count and collect for the picture."""
    from contextlib import closing

    from .api import tasks_for
    from .inputs import trace_fid
    from .run import run_tasks
    from .worker import silence_logging
    from .writers import done_fids, has_results, open_writer

    skipped = 0
    append = False
    if args.resume and has_results(fmt, args.output):
        done = done_fids(fmt, args.output)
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
    run = run_tasks(
        tasks_for(flights, settings, args.plots, args.plot_format),
        client=args.scheduler,
        workers=args.workers,
        progress=not args.no_progress and sys.stderr.isatty(),
        total=total,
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
