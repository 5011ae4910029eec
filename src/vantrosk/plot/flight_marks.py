"""The marks on a flight's axes beyond the trace: removed samples by reason, level-flight
bands and their labels, removed samples beyond the scale, the error box, and the axes."""

from __future__ import annotations

import textwrap
from datetime import tzinfo
from typing import Any, Literal

import matplotlib.dates as mdates
import numpy as np
import pandas as pd
from matplotlib.axes import Axes
from matplotlib.figure import Figure
from matplotlib.patches import Rectangle
from matplotlib.text import Annotation
from matplotlib.ticker import FuncFormatter
from matplotlib.transforms import Bbox, offset_copy

from .flight_samples import Band
from .reasons import BAND, JUMP, NOISE, UNKNOWN
from .style import (
    ERROR,
    LEVEL_EDGE,
    LEVEL_FILL,
    MINIMUM_ALTITUDE,
    REASON_LINES,
    REASON_WIDTH,
    REMOVED,
    REMOVED_EDGE,
    REMOVED_STYLE,
)


def draw_removed(ax: Axes, removed: pd.DataFrame, method: str | None, jump_threshold: float | None) -> None:
    method = (method or "").lower()
    for reason in (NOISE, BAND, UNKNOWN, JUMP):  # loud ones on top
        part = removed[removed["reason"] == reason]
        if not len(part):
            continue
        ax.scatter(
            part["x"],
            part["value"],
            zorder=5,
            gid=f"removed-{reason}",
            label=_removed_label(reason, method, jump_threshold, len(part)),
            rasterized=len(part) > 500,
            **REMOVED_STYLE[reason],
        )


def _removed_label(reason: str, method: str, jump_threshold: float | None, count: int) -> str:
    if reason == JUMP:
        limit = 5000 if method == "dbscan" or jump_threshold is None else jump_threshold
        what = f"removed: jump of {limit:,} ft or more"
    elif reason == BAND:
        what = "removed: outside the quartile band"
    elif reason == NOISE:
        what = "removed: DBSCAN noise"
    else:
        what = "removed by the filter"
    return f"{what} ({count:,})"


def minimum_altitude_line(ax: Axes, altitude: float) -> None:
    """The analyzer's minimum altitude across the whole time axis: level flights lie above it."""
    ax.axhline(
        altitude,
        color=MINIMUM_ALTITUDE,
        linestyle=(0, (6, 4)),
        linewidth=1.3,
        zorder=1.5,
        gid="minimum-altitude",
        label=f"minimum altitude {altitude:,} ft",
    )


def band_label(altitude: float, duration: pd.Timedelta) -> str:
    minutes = int(round(duration.total_seconds() / 60))
    length = f"{minutes} min" if minutes < 60 else f"{minutes // 60} h {minutes % 60:02d} min"
    return f"FL{round(altitude / 100):03d} · {length}"


def draw_bands(ax: Axes, bands: list[Band], low: float, high: float) -> None:
    half = 0.022 * (high - low)
    for start, end, altitude, duration in bands:
        ax.add_patch(
            Rectangle(
                (start, altitude - half),
                end - start,
                2 * half,
                facecolor=LEVEL_FILL,
                edgecolor=LEVEL_EDGE,
                alpha=0.35,
                linewidth=1.2,
                zorder=1,
                gid="level-flight",
            )
        )
        ax.annotate(
            band_label(altitude, duration),
            xy=((start + end) / 2, altitude + half),
            xytext=(0, 4),
            textcoords="offset points",
            ha="center",
            va="bottom",
            fontsize=12,
            fontweight="bold",
            color=LEVEL_EDGE,
            zorder=6,
            gid="level-flight-label",
            bbox={"boxstyle": "round,pad=0.2", "facecolor": "#ffffff", "edgecolor": "none", "alpha": 0.8},
        )


# Where a level-flight label may go: the point it is anchored to, which of its edges
# sits there, and how far above that point (points).
_Place = tuple[tuple[float, float], Literal["bottom", "top"], float]


def separate_labels(fig: Figure, ax: Axes) -> None:
    """Move level-flight labels off other bands and labels (short legs close together).

    Each label tries its place above its band, then below it, then higher and higher above."""
    bands = [p for p in ax.patches if isinstance(p, Rectangle) and p.get_gid() == "level-flight"]
    labels = [t for t in ax.texts if isinstance(t, Annotation) and t.get_gid() == "level-flight-label"]
    get_renderer = getattr(fig.canvas, "get_renderer", None)
    if not labels or get_renderer is None:
        return
    renderer = get_renderer()
    engine = fig.get_layout_engine()
    if engine is not None:
        engine.execute(fig)  # final axes positions, so that distances are the drawn ones
    band_boxes = [band.get_window_extent(renderer) for band in bands]
    frame = ax.get_window_extent(renderer)
    placed: list[Bbox] = []
    for index in sorted(range(len(labels)), key=lambda i: labels[i].xy[0]):
        label, band = labels[index], bands[index]
        obstacles = placed + band_boxes[:index] + band_boxes[index + 1 :]
        x_mid = band.get_x() + band.get_width() / 2
        above: _Place = ((x_mid, band.get_y() + band.get_height()), "bottom", 4.0)
        below: _Place = ((x_mid, band.get_y()), "top", -4.0)
        height = label.get_window_extent(renderer).height * 72 / fig.dpi + 2
        tries: list[_Place] = [above, below] + [(above[0], "bottom", 4 + k * height) for k in range(1, 6)]
        for xy, va, dy in tries:
            label.xy, label.xyann = xy, (0, dy)
            label.set_verticalalignment(va)
            box = label.get_window_extent(renderer)
            if not any(box.overlaps(other) for other in obstacles):
                break
        else:  # crowded everywhere: keep it next to its own band
            label.xy, label.xyann = above[0], (0, above[2])
            label.set_verticalalignment(above[1])
            box = label.get_window_extent(renderer)
        # A leg at the very start or end of the trace: keep its label inside the axes.
        shift = max(frame.x0 + 2 - box.x0, 0) + min(frame.x1 - 2 - box.x1, 0)
        if shift:
            label.xyann = (shift * 72 / fig.dpi, label.xyann[1])
            box = label.get_window_extent(renderer)
        placed.append(box)


def mark_off_scale(ax: Axes, removed: pd.DataFrame, low: float, high: float) -> None:
    """Edge markers for removed samples beyond the altitude scale, each with its altitude."""
    above = removed[removed["value"] > high]
    below = removed[removed["value"] < low]
    label: str | None = f"removed, beyond the scale ({len(above) + len(below):,})"
    for part, edge, marker, va, dy in ((above, high, "^", "top", -8), (below, low, "v", "bottom", 8)):
        if not len(part):
            continue
        ax.scatter(
            part["x"],
            np.full(len(part), edge),
            s=90,
            marker=marker,
            facecolor=REMOVED,
            edgecolor=REMOVED_EDGE,
            linewidths=0.8,
            zorder=7,
            clip_on=False,
            gid="removed-off-scale",
            label=label,
        )
        label = None  # one legend entry for both edges
        if len(part) <= 12:
            # Labels of spikes close in time go on successive lines instead of over each other.
            x_low, x_high = ax.get_xlim()
            near = 0.075 * (x_high - x_low)
            last_x, line = -np.inf, 0
            for x, value in sorted(zip(part["x"], part["value"], strict=True)):
                line = line + 1 if x - last_x < near else 0
                last_x = x
                ax.annotate(
                    f"{value:,.0f} ft",
                    xy=(x, edge),
                    xytext=(6, dy * (1 + 2.1 * line)),
                    textcoords="offset points",
                    ha="left",
                    va=va,
                    fontsize=11,
                    color=REMOVED,
                    fontweight="bold",
                    zorder=7,
                )
        else:
            ax.annotate(
                f"{len(part):,} removed samples off scale, up to {part['value'].abs().max():,.0f} ft",
                xy=(part["x"].iloc[0], edge),
                xytext=(6, dy),
                textcoords="offset points",
                ha="left",
                va=va,
                fontsize=11,
                color=REMOVED,
                fontweight="bold",
                zorder=7,
            )


def time_axis(ax: Axes, fetched: pd.DataFrame | None, bands: list[Band], tz: tzinfo, tzname: str) -> None:
    xs = [] if fetched is None else list(fetched["x"].to_numpy())
    xs += [b[0] for b in bands] + [b[1] for b in bands]
    if xs:
        low, high = min(xs), max(xs)
        pad = max((high - low) * 0.01, 1 / 1440)  # at least a minute either side
        ax.set_xlim(low - pad, high + pad)
        locator = mdates.AutoDateLocator(tz=tz, minticks=5, maxticks=14)
        ax.xaxis.set_major_locator(locator)
        ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator, tz=tz))
    else:
        ax.set_xticks([])
    ax.set_xlabel(f"Time ({tzname})")


def _feet(value: float, _pos: int | None = None) -> str:
    return f"{value:,.0f}"


# The secondary axis hands these arrays, masked arrays or scalars.
def _flight_level(feet: Any) -> Any:
    return feet / 100


def _feet_of_level(level: Any) -> Any:
    return level * 100


_LEVELS_AXIS = "flight-level-axis"


def altitude_axis(ax: Axes) -> None:
    ax.set_ylabel("Altitude (ft)")
    ax.yaxis.set_major_formatter(FuncFormatter(_feet))
    if not any(child.get_gid() == _LEVELS_AXIS for child in ax.child_axes):  # a figure drawn again has it
        levels_axis = ax.secondary_yaxis("right", functions=(_flight_level, _feet_of_level))
        levels_axis.set_ylabel("Flight level")
        levels_axis.set_gid(_LEVELS_AXIS)


# Where the axis labels of a flight's own figure go, in pixels from the axes: beyond
# tick labels of up to seven characters ("-5,000"), where matplotlib would put them.
_YLABEL_LEFT = 75.3
_LEVELS_LABEL_RIGHT = 48.3
_XLABEL_BELOW = 31.9


def pin_labels(ax: Axes) -> None:
    """Put the axis labels at fixed distances from the axes, and so spare matplotlib
    from measuring every tick label of every axis again to place them at each draw."""
    ax.yaxis.set_label_coords(0, 0.5, transform=offset_copy(ax.transAxes, x=-_YLABEL_LEFT, units="dots"))
    ax.xaxis.set_label_coords(0.5, 0, transform=offset_copy(ax.transAxes, y=-_XLABEL_BELOW, units="dots"))
    for child in ax.child_axes:
        if child.get_gid() == _LEVELS_AXIS:
            child.yaxis.set_label_coords(
                1, 0.5, transform=offset_copy(ax.transAxes, x=_LEVELS_LABEL_RIGHT, units="dots")
            )


def _short_reason(reason: object) -> str:
    """The module's own line, wrapped to the box and cut to a few lines.

    Only the first line: libraries append paragraphs of advice to their messages
    (scikit-learn's about missing values), which the results file keeps."""
    first = str(reason).strip().splitlines()[0] if str(reason).strip() else ""
    lines = textwrap.wrap(first, REASON_WIDTH) or [""]
    if len(lines) > REASON_LINES:
        lines = lines[:REASON_LINES]
        lines[-1] = textwrap.shorten(lines[-1], REASON_WIDTH - 2, placeholder="") + " …"
    return "\n".join(lines)


def error_box(ax: Axes, error: str, reason: object) -> None:
    text = str(error) if not reason else f"{error}\n{_short_reason(reason)}"
    ax.text(
        0.5,
        0.95,
        text,
        transform=ax.transAxes,
        ha="center",
        va="top",
        fontsize=15,
        fontweight="bold",
        color=ERROR,
        zorder=11,
        gid="error",
        linespacing=1.4,
        bbox={"boxstyle": "round,pad=0.6", "facecolor": "#fff3f3", "edgecolor": ERROR, "linewidth": 2},
    )
