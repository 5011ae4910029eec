"""``python -m bench.plots``: a flight picture against a bare matplotlib figure of the
same size, samples and format, side by side in one process.

The bare figure is what anyone would draw first: a new Figure on the Agg canvas, the
fetched samples as points and the kept ones as a line, saved by ``savefig`` with
matplotlib's defaults. Ours is ``plot_flight`` and ``save_figure`` as the fleet's
workers call them, one flight after another. The two alternate picture by picture, so
that a busy machine slows both alike; medians of the rounds and their ratio are printed.
"""

from __future__ import annotations

import argparse
import importlib.metadata
import os
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

from bench.fleet_common import update_benchmarks
from bench.inputs import FLIGHTS_DIR, real_flights, sample_table
from bench.report import REPO_ROOT, machine, versions


def _flight(fid: int, method: str) -> dict:
    from vantrosk.quelmar import AltitudeAnalyzer

    [flight] = [f for f in real_flights() if f.fid == fid]
    raw = sample_table(flight.body())
    analyzer = AltitudeAnalyzer(fid, api_url="http://127.0.0.1:9/", noise_method=method)
    filtered, _ = analyzer.dbscan_noise_filter(raw) if method == "dbscan" else analyzer.simple_noise_filter(raw)
    levels, _ = analyzer.detect_level_flights(filtered)
    return {"raw": raw, "filtered": filtered, "levels": levels, "fid": fid, "method": method}


def _ours(flight: dict, path: Path, size: tuple[int, int]) -> Callable[[], None]:
    from vantrosk.plot import plot_flight, save_figure

    def draw() -> None:
        given = dict(flight)
        fig = plot_flight(given.pop("raw"), given.pop("filtered"), given.pop("levels"), **given)
        save_figure(fig, path, size=size)

    return draw


def _bare(flight: dict, path: Path, size: tuple[int, int]) -> Callable[[], None]:
    import matplotlib.dates as mdates
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    def numbers(frame):  # the same date numbers the picture plots
        return mdates.date2num(frame["time"].dt.tz_convert("UTC").dt.tz_localize(None).to_numpy())

    x, y = numbers(flight["raw"]), flight["raw"]["value"].to_numpy(dtype=float)
    kx, ky = numbers(flight["filtered"]), flight["filtered"]["value"].to_numpy(dtype=float)

    def draw() -> None:
        fig = Figure(figsize=(size[0] / 100, size[1] / 100), dpi=100)
        FigureCanvasAgg(fig)
        ax = fig.add_subplot()
        ax.scatter(x, y, s=7)
        ax.plot(kx, ky)
        fig.savefig(path, format=path.suffix[1:], dpi=100)

    return draw


def _medians(pairs: list[tuple[Callable[[], None], Callable[[], None]]], rounds: int) -> list[tuple[float, float]]:
    """Median seconds of (ours, bare) per pair. Each round draws every flight in turn, so
    ours never draws the flight it drew last: what it keeps from picture to picture is
    only what different flights share, as in a fleet run."""
    times: list[dict[str, list[float]]] = [{"ours": [], "bare": []} for _ in pairs]
    for _ in range(2):  # warm up: imports, font caches, the kept figure
        for ours, bare in pairs:
            ours()
            bare()
    for _ in range(rounds):
        for (ours, bare), timed in zip(pairs, times, strict=True):
            for name, draw in (("ours", ours), ("bare", bare)):
                start = time.perf_counter()
                draw()
                timed[name].append(time.perf_counter() - start)
    return [(statistics.median(t["ours"]), statistics.median(t["bare"])) for t in times]


TITLE = "## Pictures"
SECTION = REPO_ROOT / "bench" / "pictures.md"
TARGET = 1.25


def _section(rows: list[tuple[str, float, float]], rounds: int, load: list[float]) -> str:
    worst = max(ours / bare for _, ours, bare in rows)
    lines = [
        TITLE,
        "",
        f"`python -m bench.plots` (part of `make bench`) on {machine()}; {versions()}, matplotlib "
        f"{importlib.metadata.version('matplotlib')}. Load average (1 min) {load[0]:.1f} at the start, "
        f"{load[1]:.1f} at the end.",
        "",
        "One flight's picture, 1600x900 PNG, as the fleet's workers draw it (`plot_flight`, then "
        "`save_figure`), against a bare matplotlib figure of the same size, samples and format (a new "
        "Figure on the Agg canvas, the fetched samples as points, the kept ones as a line, `savefig` with "
        "its defaults). One process; each round draws every flight in turn, ours then bare, so ours never "
        f"draws the flight it drew last. Medians of {rounds} rounds after two rounds of warm-up.",
        "",
        "| flight, filter | ours | bare | ours / bare |",
        "|---|---|---|---|",
        *(f"| {name} | {ours * 1000:.0f} ms | {bare * 1000:.0f} ms | {ours / bare:.2f} |" for name, ours, bare in rows),
        "",
        f"Target: at most {TARGET}x the bare figure per picture; worst {worst:.2f}x "
        f"({'met' if worst <= TARGET else '**not met**'}).",
    ]
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.plots", description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--size", default="1600x900", help="picture size in pixels (default: 1600x900)")
    parser.add_argument("--format", choices=["png", "svg"], default="png")
    args = parser.parse_args(argv)
    if not FLIGHTS_DIR.is_dir():
        print(f"bench.plots: {FLIGHTS_DIR} is absent, nothing measured", file=sys.stderr)
        return 0
    size = tuple(int(n) for n in args.size.lower().split("x"))
    assert len(size) == 2
    print(f"flight pictures, {args.size} {args.format.upper()}, median of {args.rounds} rounds")
    print(f"{'flight':<16} {'ours ms':>8} {'bare ms':>8} {'ratio':>6}")
    pictures = ((6, "simple"), (6, "dbscan"), (5, "simple"), (1, "simple"))
    load = [os.getloadavg()[0]]
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / f"picture.{args.format}"
        flights = [_flight(fid, method) for fid, method in pictures]
        pairs = [(_ours(f, path, size), _bare(f, path, size)) for f in flights]  # type: ignore[arg-type]
        rows = [(f"{fid} {method}", ours, bare) for (fid, method), (ours, bare)
                in zip(pictures, _medians(pairs, args.rounds), strict=True)]  # fmt: skip
    load.append(os.getloadavg()[0])
    for name, ours, bare in rows:
        print(f"{name:<16} {ours * 1000:8.0f} {bare * 1000:8.0f} {ours / bare:6.2f}")
    if (args.size, args.format) == ("1600x900", "png"):  # the size and format the fleet writes
        section = _section(rows, args.rounds, load)
        SECTION.write_text(section)
        update_benchmarks(section, title=TITLE, before="## Findings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
