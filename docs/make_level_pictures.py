"""Draw the pictures of the README's "What counts as a level flight": ``make docs-pictures``.

Starts the sample service with the recorded flights on loopback, fetches each flight
through the analyzer, runs the simple noise filter and the level-flight detection with
the default settings, and draws the part of the flight that shows one rule. The
numbers written on the pictures are measured on the samples here, and printed, so
the README's claims can be checked against the recorded flights:

    python docs/make_level_pictures.py [--flights ../shared/flights] [--out docs]
"""

from __future__ import annotations

import argparse
import pathlib
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent
ANNOTATION = {"fontsize": 13, "color": "#5a2d82", "fontweight": "bold"}
ARROW = {"arrowstyle": "<->", "color": "#5a2d82", "linewidth": 1.8}
POINTER = {"arrowstyle": "->", "color": "#5a2d82", "linewidth": 1.6}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="make_level_pictures", description=__doc__.splitlines()[0])
    parser.add_argument("--flights", default="../shared/flights", help="folder of recorded flights")
    parser.add_argument("--out", type=pathlib.Path, default=REPO / "docs", help="folder for the PNGs")
    args = parser.parse_args(argv)

    service = subprocess.Popen([sys.executable, "-m", "service", "--flights", args.flights, "--no-synthetic"],
                               cwd=REPO, stdout=subprocess.PIPE, text=True)  # fmt: skip
    try:
        base_url = service.stdout.readline().strip()
        if not base_url:
            print("make_level_pictures: the sample service did not start", file=sys.stderr)
            return 1
        for draw in (rounding, strictly_above, merged_across_an_excursion, kept_glitch):
            path = args.out / f"level-{draw.__name__.replace('_', '-')}.png"
            print(f"{path.name}: {draw(base_url, path)}")
    finally:
        service.terminate()
        service.wait(timeout=30)
    return 0


def analysed(base_url, fid, **settings):
    from vantrosk.quelmar import AltitudeAnalyzer

    analyzer = AltitudeAnalyzer(fid, api_url=base_url, **settings)
    raw, _ = analyzer.fetch_data(fid)
    if raw is None:
        raise SystemExit(f"make_level_pictures: flight {fid} could not be fetched from {base_url}")
    filtered, _ = analyzer.simple_noise_filter(raw)
    levels, _ = analyzer.detect_level_flights(filtered)
    return raw, filtered.sort_values("time"), levels


def draw(raw, filtered, levels, fid, path, time_range=None, note=None):
    from vantrosk.plot import plot_flight, save_figure

    fig = plot_flight(raw, filtered, levels, fid=fid, method="simple", time_range=time_range)
    if note is not None:
        note(fig.axes[0])
    save_figure(fig, path)


def level_row(levels, altitude, start_after=None):
    rows = levels[levels["altitude"] == altitude]
    if start_after is not None:
        rows = rows[rows["start_time"] > start_after]
    return rows.iloc[0]


def span_text(span):
    minutes, seconds = divmod(int(span.total_seconds()), 60)
    hours, minutes = divmod(minutes, 60)
    return (f"{hours} h {minutes:02d} min" if hours else f"{minutes} min") + f" {seconds:02d} s"


def stamp(text):
    import pandas as pd

    return pd.Timestamp(text, tz="UTC")


def x_of(time):
    import matplotlib.dates as mdates

    return mdates.date2num(time.tz_convert("UTC").tz_localize(None).to_datetime64())


def rounding(base_url, path):
    """Flight 6 at FL285: readings of 28,450 ft round to 28,400 ft and end the level flight."""
    raw, kept, levels = analysed(base_url, 6)
    level = level_row(levels, 28500)
    near = kept[(kept["value"] - 28500).abs() <= 100]
    hold = near[(near["time"] > stamp("2020-06-30 20:15")) & (near["time"] < stamp("2020-06-30 20:40"))]
    first, last = hold["time"].min(), hold["time"].max()
    after = kept[(kept["time"] > stamp(f"{level['end_time']}")) & (kept["time"] <= last)]
    share = (after["value"] == 28450).mean()

    def note(ax):
        ax.annotate("", xy=(x_of(first), 27900), xytext=(x_of(last), 27900), arrowprops=ARROW)
        ax.annotate(f"samples within 100 ft of 28,500 ft for {span_text(last - first)}",
                    xy=((x_of(first) + x_of(last)) / 2, 27750), ha="center", va="top", **ANNOTATION)  # fmt: skip
        ax.annotate("after 20:32 a quarter of them read 28,450 ft, which rounds\nto 28,400 ft: stretches "
                    "at one altitude shorter than 2 min",
                    xy=(x_of(last) - 0.0015, 28450), xytext=(x_of(last) - 0.0005, 25500), ha="right",
                    arrowprops=POINTER, **ANNOTATION)  # fmt: skip

    draw(raw, kept, levels, 6, path, ("2020-06-30 20:16", "2020-06-30 20:42"), note)
    return (f"FL285 reported {level['start_time']} to {level['end_time']} ({level['duration']}); samples within "
            f"100 ft of 28,500 ft from {first:%H:%M:%S} to {last:%H:%M:%S} ({span_text(last - first)}); "
            f"after the level flight {share:.0%} of the samples read 28,450 ft")


def strictly_above(base_url, path):
    """Flight 1 holds exactly 10,000 ft: not above the default altitude 10000."""
    raw, kept, levels = analysed(base_url, 1)
    at = kept[kept["value"] == 10000]
    first, last = at["time"].min(), at["time"].max()
    _, _, lower = analysed(base_url, 1, altitude=9999)
    found = lower[lower["altitude"] == 10000]

    def note(ax):
        ax.axhline(10000, color="#5a2d82", linestyle="--", linewidth=1.2, zorder=1)
        middle = (x_of(first) + x_of(last)) / 2
        ax.annotate(f"{span_text(last - first)} at exactly 10,000 ft: not above the altitude\n"
                    "threshold 10000, so not a level flight (with --altitude 9999 it is one)",
                    xy=(middle, 10000), xytext=(middle, 19000), ha="center",
                    arrowprops=POINTER, **ANNOTATION)  # fmt: skip

    draw(raw, kept, levels, 1, path, note=note)
    return (f"{len(at)} samples at exactly 10,000 ft from {first:%H:%M:%S} to {last:%H:%M:%S} "
            f"({span_text(last - first)}); reported with altitude 10000: {bool((levels['altitude'] == 10000).any())}; "
            f"with altitude 9999: {found[['start_time', 'end_time', 'duration']].values.tolist()}")


def merged_across_an_excursion(base_url, path):
    """Flight 3's FL140: two stretches at 14,000 ft merged across a descent to about 2,000 ft."""
    raw, kept, levels = analysed(base_url, 3)
    level = level_row(levels, 14000, start_after="2018-05-30 18:00")
    inside = kept[(kept["time"] >= stamp(level["start_time"])) & (kept["time"] <= stamp(level["end_time"]))]
    lowest = inside.loc[inside["value"].idxmin()]

    def note(ax):
        ax.annotate(f"inside the level flight: down to {lowest['value']:,.0f} ft at {lowest['time']:%H:%M}",
                    xy=(x_of(lowest["time"]), lowest["value"]),
                    xytext=(x_of(stamp("2018-05-30 18:32")), 5000), ha="left",
                    arrowprops=POINTER, **ANNOTATION)  # fmt: skip

    draw(raw, kept, levels, 3, path, ("2018-05-30 18:20", "2018-05-30 19:45"), note)
    return (f"FL140 {level['start_time']} to {level['end_time']} ({level['duration']}), lowest kept sample "
            f"inside {lowest['value']:,.0f} ft at {lowest['time']:%H:%M:%S}")


def kept_glitch(base_url, path):
    """Flight 5: a run of samples 15,000 ft below the cruise survives the simple filter."""
    raw, kept, levels = analysed(base_url, 5)
    level = level_row(levels, 20800)
    glitch = kept[(kept["time"] >= stamp(level["start_time"])) & (kept["time"] <= stamp(level["end_time"]))]
    before = kept[kept["time"] < stamp(level["start_time"])].iloc[-1]
    cruise = levels[levels["altitude"] == 36000]

    def note(ax):
        ax.annotate(f"{len(glitch)} samples at 20,800 ft, {before['value'] - 20800:,.0f} ft below the sample\n"
                    "before them: kept by the filter, a level flight, which also\n"
                    "cuts the FL360 cruise in two",
                    xy=(x_of(glitch["time"].iloc[len(glitch) // 2]), 20800),
                    xytext=(x_of(stamp("2022-07-13 12:00:30")), 27000), ha="left",
                    arrowprops=POINTER, **ANNOTATION)  # fmt: skip

    draw(raw, kept, levels, 5, path, ("2022-07-13 12:00", "2022-07-13 12:32"), note)
    return (f"FL208 {level['start_time']} to {level['end_time']} ({level['duration']}), {len(glitch)} kept samples, "
            f"previous sample {before['value']:,.0f} ft at {before['time']:%H:%M:%S}; FL360 rows: "
            f"{cruise[['start_time', 'end_time']].values.tolist()}")


if __name__ == "__main__":
    sys.exit(main())
