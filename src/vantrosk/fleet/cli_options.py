"""The options of ``vantrosk-fleet``: the parser, and the flag of each parameter of the
library's calls (so that an error about ``time_unit`` names ``--time-unit``)."""

from __future__ import annotations

import argparse
import os
from collections.abc import Callable
from typing import Any

from .errors import EXIT_HELP
from .inputs.samples import TIME_UNITS
from .inputs.units import ALTITUDE_UNITS
from .limits import GIVE_UP_AFTER, parse_size
from .outputs.format_names import FORMAT_NAMES
from .settings import analyzer_defaults

PROG = "vantrosk-fleet"


def _size(text: str) -> int:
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
ANALYSIS_OPTIONS: dict[str, tuple[str, Callable[[str], Any], str]] = {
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

    def _get_help_string(self, action: argparse.Action) -> str:
        text = str(action.help or "")
        if action.dest in ANALYSIS_OPTIONS:
            default = analyzer_defaults()[action.dest]
            if action.dest == "api_url":
                default = f"$VANTROSK_API_URL, else {default}"
            text += f" (default: {default})"
        return text


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Analyse many flights: level flights of each, one result per flight.",
        formatter_class=_HelpFormatter,
        epilog=EXIT_HELP,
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
    tab.add_argument("--time-unit", choices=TIME_UNITS, default="s", help="unit of numeric times (default: s)")
    tab.add_argument("--altitude-column", metavar="NAME", help="altitude (default: the first present of value, "
                     "altitude, altitude_ft, baroaltitude, baro_altitude, geoaltitude, altitude_m)")  # fmt: skip
    tab.add_argument("--altitude-unit", choices=ALTITUDE_UNITS, help="unit of the altitudes, converted to feet from m "
                     "(default: m when the column's name says metres, as baroaltitude, else ft)")  # fmt: skip
    tab.add_argument("--keep-incomplete-keys", action="store_true", help="keep the rows whose flight key lacks a "
                     "part (a missing callsign) as flights of their own (default: left out and counted)")  # fmt: skip
    tab.add_argument(
        "--split-gap",
        metavar="DURATION",
        help="start a new flight of a key wherever consecutive samples are further apart than this (30min, 1h); "
        "the flights are then KEY-1, KEY-2, ... in time order",
    )
    an = p.add_argument_group("analysis")
    for dest, (flag, kind, text) in ANALYSIS_OPTIONS.items():
        extra: dict[str, Any] = {"choices": ["simple", "dbscan"]} if dest == "noise_method" else {}
        default = os.environ.get("VANTROSK_API_URL") if dest == "api_url" else None
        metavar = None if extra else flag.lstrip("-").replace("-", "_").upper()
        an.add_argument(flag, dest=dest, type=kind, default=default, metavar=metavar, help=text, **extra)
    an.add_argument(
        "--drop-missing", action="store_true",
        help="leave each flight's samples without altitude out before the filter (the DBSCAN filter fails on a "
        "flight that has any)",
    )  # fmt: skip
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
        "--format", choices=FORMAT_NAMES, help="output format (default: from the suffix of --output, else jsonl)"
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
    out.add_argument(
        "--plots", metavar="DIR",
        help="draw each flight to DIR/FID.FMT and the fleet to DIR/fleet.FMT; in FID every character but "
        "letters, digits, _, - and inner dots is written as %%XX of its UTF-8 bytes, and a name of more "
        "than 200 characters ends with ~ and a digest",
    )  # fmt: skip
    out.add_argument("--plot-format", choices=["png", "svg"], default="png", help="picture format (default: png)")
    return p


def flags_of(parser: argparse.ArgumentParser) -> dict[str, str]:
    """{parameter: flag} for every option of the parser (``time_unit`` -> ``--time-unit``),
    and the parameters of the library that stand for one (``client`` -> ``--scheduler``)."""
    flags = {action.dest: action.option_strings[-1] for action in parser._actions if action.option_strings}
    flags.update(client="--scheduler", samples="--samples", executor="--workers")
    return flags
