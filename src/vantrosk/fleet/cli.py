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

PROG = "vantrosk-fleet"
EXIT_OK, EXIT_FAILED_FLIGHTS, EXIT_USAGE, EXIT_INTERRUPTED, EXIT_PIPE = 0, 1, 2, 130, 141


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
        epilog="Exit status: 0 every flight analysed, 1 some flight failed, 2 usage error, 130 interrupted.",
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
        return EXIT_FAILED_FLIGHTS
    except OSError as exc:  # an output path that cannot be written, a scheduler that cannot be reached
        print(f"{PROG}: {exc}", file=sys.stderr)
        return EXIT_FAILED_FLIGHTS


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
    from .api import tasks_for
    from .executors import dask_client, local_executor, run_bounded, stop_local_workers, usable_cores, window_size
    from .inputs import trace_fid
    from .worker import analyse, silence_logging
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

    client = None
    if args.scheduler is not None:
        client = dask_client(args.scheduler)
        executor = client.get_executor()
    else:
        workers = args.workers or usable_cores()
        executor = local_executor(workers)
        if workers == 1:
            silence_logging()

    bar = _progress_bar(args, total)
    counts = {"done": 0, "with_levels": 0, "levels": 0}
    failed: dict[str, int] = {}
    failed_fids: dict[str, list] = {}  # the first few of each error, for the summary
    plotted_levels, plotted_fids, plotted_failures = [], [], {}
    started = time.monotonic()
    finished = pipe_closed = False
    try:
        tasks = tasks_for(flights, settings, args.plots, args.plot_format)
        for result in run_bounded(executor, analyse, tasks, window_size(executor)):
            writer.write(result)
            counts["done"] += 1
            if result["error"]:
                failed[result["error"]] = failed.get(result["error"], 0) + 1
                named = failed_fids.setdefault(result["error"], [])
                if len(named) < SUMMARY_FIDS:
                    named.append(result["fid"])
            elif result["level_flights"]:
                counts["with_levels"] += 1
                counts["levels"] += len(result["level_flights"])
            if args.plots is not None:
                plotted_fids.append(result["fid"])
                if result["error"]:
                    plotted_failures[result["fid"]] = result["error"]
                if result["level_flights"]:
                    plotted_levels.append({k: result[k] for k in ("fid", "level_flights", "noise_method", "timezone")})
            if bar is not None:
                bar.update()
                if failed:
                    bar.set_postfix(failed=sum(failed.values()), refresh=False)
        finished = True
    except BrokenPipeError:
        pipe_closed = True
        raise
    finally:
        if bar is not None:
            bar.close()
        if client is not None:
            client.close()
        elif finished:
            executor.shutdown()
        else:
            stop_local_workers(executor) if hasattr(executor, "_processes") else executor.shutdown(cancel_futures=True)
        if not pipe_closed:
            writer.close()
            if skipped:
                counts["skipped"] = skipped
            _summary(counts, failed, failed_fids, time.monotonic() - started, args.output)
    if args.plots is not None:
        _draw_fleet(args, plotted_levels, plotted_fids, plotted_failures)
    return EXIT_FAILED_FLIGHTS if failed else EXIT_OK


def _progress_bar(args, total):
    if args.no_progress or not sys.stderr.isatty():
        return None
    from tqdm import tqdm

    try:
        sized = os.get_terminal_size(sys.stderr.fileno()).columns > 0
    except OSError:
        sized = False
    # A terminal that reports no size (a bare pty) would get a hidden, zero-width bar.
    size = {} if sized else {"ncols": 80, "nrows": 24}
    return tqdm(total=total, unit="flight", file=sys.stderr, dynamic_ncols=sized, **size)


def _summary(counts, failed, failed_fids, seconds, output):
    done = counts["done"]
    rate = done / seconds if seconds > 0 else 0.0
    failures = sum(failed.values())
    line = (
        f"{PROG}: {done} flights done in {seconds:.1f} s ({rate:.1f} flights/s): "
        f"{counts['with_levels']} with level flights ({counts['levels']} level flights), {failures} failed"
    )
    if failures:
        line += " (" + ", ".join(f"{k} {v}" for k, v in sorted(failed.items())) + ")"
    if counts.get("skipped"):
        line += f", {counts['skipped']} skipped as already done"
    print(line, file=sys.stderr)
    for error, fids in sorted(failed_fids.items()):
        order = sorted(fids, key=lambda fid: (isinstance(fid, str), fid))
        more = failed[error] - len(order)
        listed = ", ".join(map(str, order)) + (f" and {more} more" if more > 0 else "")
        where = f"in {output}" if output else "in the output"
        print(f"{PROG}: {error}: {listed} (reasons {where})", file=sys.stderr)


def _draw_fleet(args, levels, fids, failures):
    from pathlib import Path

    from vantrosk.plot import plot_fleet, save_figure

    from .api import level_flights_frame

    # Flights finish in any order; the picture lists them by fid (numbers before names).
    order = sorted(fids, key=lambda fid: (isinstance(fid, str), fid))
    figure = plot_fleet(level_flights_frame(levels), flights=order, failed=failures)
    save_figure(figure, Path(args.plots) / f"fleet.{args.plot_format}")
