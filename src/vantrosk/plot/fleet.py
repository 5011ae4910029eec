"""The fleet picture: the level flights of many flights, and how many lie at each flight level.

Up to ``MAX_FLEET_ROWS`` flights get a row each, their level flights as bars. Beyond
that, rows of single flights would be thinner than a pixel and bars of neighbouring
flights would cover each other, so the left panel becomes a map of how many flights
were in level flight at each time and flight level.

The flight levels (their bins, colours and ticks, and the histogram on the right)
are in fleet_levels.py.
"""

from __future__ import annotations

import math
from collections.abc import Hashable, Iterable, Mapping
from typing import Any

import matplotlib.dates as mdates
import numpy as np
import pandas as pd
import pytz
from matplotlib.axes import Axes
from matplotlib.cm import ScalarMappable
from matplotlib.colors import BoundaryNorm, ListedColormap
from matplotlib.figure import Figure
from matplotlib.text import Text
from matplotlib.ticker import FixedLocator, FuncFormatter, MaxNLocator
from matplotlib.transforms import blended_transform_factory
from numpy.typing import NDArray

from vantrosk.conventions import fid_sort_key

from .canvas import styled
from .fleet_levels import BIN_FT, level_bins, level_colours, level_histogram, level_text, level_ticks
from .style import DPI, ERROR, FIGSIZE, datenum
from .text_stamps import StampingCanvas

# Beyond this many flights the left panel aggregates instead of drawing a row per flight.
MAX_FLEET_ROWS = 200

_MAP_TIME_BINS = 240

# (relative, left, right) of the level flights: see _times.
_Times = tuple[bool, NDArray[np.float64], NDArray[np.float64]]


def plot_fleet(
    level_flights: pd.DataFrame | None,
    *,
    flights: Iterable[Hashable] | None = None,
    failed: Mapping[Any, str] | None = None,
) -> Figure:
    """Draw the level flights of many flights: a panel per flight (or an aggregate), plus a histogram.

    ``level_flights`` has one row per level flight with the columns fid, start
    and end (time-zone-aware timestamps), duration_s, altitude (feet) and
    noise_method, as ``vantrosk.fleet.level_flights_frame`` builds it. ``flights``
    lists every flight in the order to show them, so that flights without level
    flights get an empty row; without it the rows are the fids found, sorted.
    ``failed`` maps the fids of failed flights to their error ("DATA_FETCH_FAILED",
    "FILTERING_FAILED"): their rows say so in red, and the title counts them, so a
    failed flight is not mistaken for one without level flights.

    Left, up to 200 flights: a row per flight, each level flight a bar over its time
    span coloured by its flight-level bin. More flights: how many flights are in level
    flight at each time and flight level, a map of counts. Times are UTC when all
    level flights fall within two days; otherwise hours since each flight's first
    level flight, so that flights of different days line up. Right: how many level
    flights lie at each flight level, in bins of ten flight levels (FL350 holds 34,500
    to 35,499 ft), ticks on the bins.
    """
    frame = level_flights if level_flights is not None else pd.DataFrame()
    frame = frame.reindex(columns=["fid", "start", "end", "altitude"]).dropna(subset=["start", "end", "altitude"])
    failed = dict(failed or {})
    fids = _fleet_fids(frame, flights)
    bins = level_bins(frame["altitude"].astype(float))
    aggregate = len(fids) > MAX_FLEET_ROWS

    with styled():
        fig = Figure(figsize=FIGSIZE, dpi=DPI, layout="constrained")
        StampingCanvas(fig)
        rows_ax, hist_ax = fig.subplots(1, 2, width_ratios=[4, 1])
        cmap, norm = level_colours(bins)
        times = _times(frame)
        if not len(frame):
            rows_ax.text(
                0.5,
                0.5,
                "No level flights",
                transform=rows_ax.transAxes,
                ha="center",
                va="center",
                fontsize=16,
                color="#555555",
            )
        if aggregate:
            _level_map(fig, rows_ax, frame, bins, times)
        else:
            _flight_rows(fig, rows_ax, frame, fids, bins, times, cmap, norm, failed)
        _time_axis(rows_ax, times)
        level_histogram(hist_ax, bins, cmap, norm, share=rows_ax if aggregate else None)

        n_flights_text = f"{len(fids):,} flight" + ("" if len(fids) == 1 else "s")
        n_levels_text = f"{len(frame):,} level flight" + ("" if len(frame) == 1 else "s")
        title = f"Fleet · {n_flights_text} · {n_levels_text}"
        n_failed = sum(1 for fid in fids if fid in failed)
        if n_failed:
            title += f" · {n_failed:,} failed"
        fig.suptitle(title, x=0.01, ha="left", fontsize=15, wrap=True)
        _wrap_at_the_edge(fig)
    return fig


def _wrap_at_the_edge(fig: Figure) -> None:
    """Titles and labels break into lines at the picture's edge instead of running past it:
    constrained layout makes room for their height, never for their width."""
    for ax in fig.axes:
        for text in [*ax.get_children(), ax.xaxis.label, ax.yaxis.label]:
            if isinstance(text, Text):
                text.set_wrap(True)


def _fleet_fids(frame: pd.DataFrame, flights: Iterable[Hashable] | None) -> list[Hashable]:
    found = list(pd.unique(frame["fid"])) if len(frame) else []
    if flights is None:
        return sorted(found, key=fid_sort_key)
    listed = list(dict.fromkeys(flights))
    seen = set(listed)
    return listed + sorted((f for f in found if f not in seen), key=fid_sort_key)


def _times(frame: pd.DataFrame) -> _Times:
    """(relative, left, right) of each level flight: date numbers, or hours since the
    flight's first level flight when the fleet spans more than two days."""
    if not len(frame):
        return False, np.array([]), np.array([])
    start = pd.to_datetime(frame["start"], utc=True)
    end = pd.to_datetime(frame["end"], utc=True)
    if end.max() - start.min() > pd.Timedelta(days=2):
        origin = start.groupby(frame["fid"]).transform("min")
        hours = pd.Timedelta(hours=1)
        return True, ((start - origin) / hours).to_numpy(), ((end - origin) / hours).to_numpy()
    return False, datenum(start), datenum(end)


def _time_axis(ax: Axes, times: _Times) -> None:
    relative, left, _right = times
    if relative:
        ax.set_xlabel("Hours since the flight's first level flight (flights of different days)")
        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    elif len(left):
        locator = mdates.AutoDateLocator(tz=pytz.UTC)
        ax.xaxis.set_major_locator(locator)
        ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator, tz=pytz.UTC))
        ax.set_xlabel("Time (UTC)")


def _flight_rows(
    fig: Figure,
    ax: Axes,
    frame: pd.DataFrame,
    fids: list[Hashable],
    bins: pd.Series,
    times: _Times,
    cmap: ListedColormap,
    norm: BoundaryNorm,
    failed: Mapping[Any, str],
) -> None:
    row_of = {fid: i for i, fid in enumerate(fids)}
    n_rows = len(fids)
    if len(frame):
        _relative, left, right = times
        rows = frame["fid"].map(row_of).to_numpy(dtype=float)
        colours = cmap(norm(bins.to_numpy()))
        ax.barh(
            rows,
            right - left,
            left=left,
            height=0.75,
            color=colours,
            edgecolor=colours,
            linewidth=0.0 if n_rows > 60 else 0.6,
            gid="level-flights",
        )
        bar = fig.colorbar(ScalarMappable(norm=norm, cmap=cmap), ax=ax, pad=0.01, fraction=0.04)
        low, high = int(norm.boundaries[0] + 5), int(norm.boundaries[-1] - 5)
        bar.set_ticks(level_ticks(low, high), labels=[level_text(t) for t in level_ticks(low, high)])
        bar.ax.minorticks_off()
        bar.set_label("Flight level (bins of 1,000 ft)")
    ax.set_ylim(n_rows - 0.5 if n_rows else 0.5, -0.5)  # first flight on top
    step = max(1, math.ceil(n_rows / 40))  # at most about 40 row labels
    ticks = list(range(0, n_rows, step))
    ax.set_yticks(ticks, [str(fids[i]) for i in ticks])
    ax.set_ylabel("Flight")
    ax.set_title("Level flights per flight", loc="left")
    ax.grid(axis="y", visible=False)
    if n_rows <= 60:  # room to write in each row
        _fleet_row_notes(ax, fids, set(frame["fid"]), failed)


def _fleet_row_notes(ax: Axes, fids: list[Hashable], with_levels: set[Hashable], failed: Mapping[Any, str]) -> None:
    """A failed flight's row names its error in red; an analysed flight
    without level flights says that (grey), so that no row is just blank."""
    at_left = blended_transform_factory(ax.transAxes, ax.transData)
    for row, fid in enumerate(fids):
        if fid in failed:
            note, colour, gid = str(failed[fid]), ERROR, "failed-flight"
        elif with_levels and fid not in with_levels:  # an empty fleet says so once, in the middle
            note, colour, gid = "no level flight", "#666666", "no-level-flight"
        else:
            continue
        ax.text(
            0.005,
            row,
            note,
            transform=at_left,
            ha="left",
            va="center",
            fontsize=10,
            color=colour,
            fontweight="bold" if fid in failed else "normal",
            gid=gid,
            zorder=4,
        )


def _level_map(fig: Figure, ax: Axes, frame: pd.DataFrame, bins: pd.Series, times: _Times) -> None:
    """How many flights are in level flight at each time and flight-level bin: one image,
    however many flights."""
    ax.set_title("Flights in level flight, by time and flight level", loc="left")
    ax.set_ylabel("Flight level")
    ax.grid(visible=False)
    if not len(frame):
        return
    relative, left, right = times
    origin = left.min()  # sums of small numbers: date numbers of ~20,000 days would cancel badly
    left, right = left - origin, right - origin
    span = right.max() if right.max() > 0 else (1 / 60 if relative else 1 / 1440)  # at least a minute
    edges = np.linspace(0.0, span, _MAP_TIME_BINS + 1)
    step = BIN_FT // 100
    low, high = int(bins.min()), int(bins.max())
    levels = np.arange(low, high + 1, step)
    counts = np.zeros((len(levels), _MAP_TIME_BINS))
    level_index = ((bins.to_numpy() - low) // step).astype(int)
    for row in range(len(levels)):
        chosen = level_index == row
        if chosen.any():
            counts[row] = np.diff(_time_in_level(left[chosen], right[chosen], edges)) / np.diff(edges)
    shown = np.ma.masked_less(counts, 1e-3)  # rounding residue of the sums, not a flight
    image = ax.pcolormesh(
        edges + origin,
        np.append(levels - step / 2, high + step / 2),
        shown,
        cmap="viridis",
        vmin=0,
        vmax=max(counts.max(), 1),
        shading="flat",
        gid="level-map",
        rasterized=True,
    )
    ax.set_ylim(low - step / 2 - step, high + step / 2 + step)
    ax.yaxis.set_major_locator(FixedLocator(level_ticks(low, high)))
    ax.yaxis.set_major_formatter(FuncFormatter(level_text))
    fig.colorbar(image, ax=ax, pad=0.01, fraction=0.04, label="Flights in level flight (mean over the time bin)")


def _time_in_level(
    starts: NDArray[np.float64], ends: NDArray[np.float64], edges: NDArray[np.float64]
) -> NDArray[np.float64]:
    """Flight-time spent in level flight before each edge, summed over the level flights."""
    starts, ends = np.sort(starts), np.sort(ends)
    begun = np.searchsorted(starts, edges, side="right")
    over = np.searchsorted(ends, edges, side="right")
    begun_sum = np.concatenate(([0.0], np.cumsum(starts)))[begun]
    over_sum = np.concatenate(([0.0], np.cumsum(ends)))[over]
    return (begun * edges - begun_sum) - (over * edges - over_sum)
