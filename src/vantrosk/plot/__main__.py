"""``python -m vantrosk.plot fleet RESULTS -o fleet.png``: the fleet picture of a results file.

Draws what ``vantrosk-fleet --plots`` draws at the end of a run, from a results file
alone (JSON lines, CSV or Parquet, as ``vantrosk-fleet`` wrote it), without analysing
anything again."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

PROG = "python -m vantrosk.plot"
EXIT_OK, EXIT_WRITE_FAILED, EXIT_USAGE = 0, 1, 2


def build_parser() -> tuple[argparse.ArgumentParser, argparse.ArgumentParser]:
    """The command's parser and its fleet subcommand's."""
    parser = argparse.ArgumentParser(
        prog=PROG, description="Pictures of vantrosk results.",
        epilog="Exit status: 0 picture written, 1 the picture could not be written, "
        "2 usage error or a results file that cannot be read.",
    )  # fmt: skip
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    fleet = commands.add_parser(
        "fleet", help="the fleet picture of a vantrosk-fleet results file",
        description="Draw the fleet picture (level flights per flight, and by flight level) of a results file.",
    )  # fmt: skip
    fleet.add_argument("results", metavar="RESULTS", help="results file of vantrosk-fleet (.jsonl, .csv, .parquet)")
    fleet.add_argument("-o", "--output", default="fleet.png", metavar="PATH",
                       help="picture to write, .png or .svg (default: fleet.png)")  # fmt: skip
    fleet.add_argument("--format", choices=["jsonl", "csv", "parquet"],
                       help="format of RESULTS (default: from its suffix, else jsonl)")  # fmt: skip
    fleet.add_argument("--size", default="1600x900", metavar="WxH", help="picture size in pixels (default: 1600x900)")
    return parser, fleet


def _size(text: str) -> tuple[int, int]:
    try:
        width, height = (int(n) for n in text.lower().split("x"))
    except ValueError:
        raise ValueError(f"--size wants WIDTHxHEIGHT in pixels, got {text!r}") from None
    if width < 100 or height < 100:
        raise ValueError(f"--size must be at least 100x100 pixels, got {text!r}")
    return width, height


def main(argv: Sequence[str] | None = None) -> int:
    parser, fleet = build_parser()
    args = parser.parse_args(argv)
    from vantrosk.conventions import fid_sort_key
    from vantrosk.fleet.errors import ResultsError
    from vantrosk.fleet.outputs.read_back import read_fleet_results

    from . import plot_fleet, save_figure

    try:
        size = _size(args.size)
        if not args.output.lower().endswith((".png", ".svg")):
            raise ValueError(f"cannot save a figure as {args.output!r}: use a .png or .svg name")
        results = read_fleet_results(args.results, args.format)
    except (ValueError, ResultsError) as exc:
        fleet.print_usage(sys.stderr)
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    figure = plot_fleet(results.level_flights, flights=sorted(results.flights, key=fid_sort_key), failed=results.failed)
    try:
        save_figure(figure, args.output, size=size)
    except OSError as exc:
        print(f"{PROG}: cannot write {args.output}: {exc.strerror or exc}", file=sys.stderr)
        return EXIT_WRITE_FAILED
    print(f"wrote {args.output}", file=sys.stderr)
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
