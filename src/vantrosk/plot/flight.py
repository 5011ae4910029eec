"""A flight's picture: altitude against time, what the analysis saw and did.

Every fetched sample, the samples the noise filter kept, the ones it removed, and the
level flights it found. The tables become drawable samples in flight_samples.py, the
marks on the axes are drawn by flight_marks.py; this module lays the picture out.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from datetime import tzinfo
from typing import Any, cast

import pandas as pd
from matplotlib.axes import Axes
from matplotlib.figure import Figure
from matplotlib.layout_engine import LayoutEngine
from matplotlib.patches import Patch

from vantrosk.conventions import zone_name, zone_of

from .canvas import adopt, kept_flight_figure, styled
from .flight_marks import (
    altitude_axis,
    draw_bands,
    draw_removed,
    error_box,
    mark_off_scale,
    minimum_altitude_line,
    pin_labels,
    separate_labels,
    time_axis,
)
from .flight_samples import (
    Band,
    altitude_view,
    analyzer_defaults,
    broken_line,
    drawable_samples,
    level_bands,
    removed_samples,
    samples_within,
)
from .style import DPI, FETCHED, FIGSIZE, KEPT, LEGEND_ENTRY, LEGEND_ROW, LEVEL_EDGE, LEVEL_FILL
from .text_stamps import StampingCanvas


def plot_flight(
    raw: pd.DataFrame | None,
    filtered: pd.DataFrame | None,
    levels: pd.DataFrame | None,
    *,
    fid: object = None,
    timezone: str | tzinfo = "UTC",
    ax: Axes | None = None,
    method: str | None = None,
    error: str | None = None,
    reason: object = None,
    jump_threshold: float | None = None,
    window_size: int | None = None,
    dbscan_eps: float | None = None,
    time_range: Sequence[object] | None = None,
    altitude: int | None = None,
    minutes: int | None = None,
) -> Figure:
    """Draw one flight: altitude against time in ``timezone``.

    ``raw`` is the flight sample table as fetched (columns "time", UTC-aware,
    and "value", feet), or None when the fetch failed. ``filtered`` is the noise
    filter's table, a subset of ``raw``'s rows under the same index labels, or
    None when filtering failed. ``levels`` is the level-flight table
    (start_time/end_time text in ``timezone``, duration, altitude), None or empty.
    ``method`` names the noise filter; ``error`` ("DATA_FETCH_FAILED" or
    "FILTERING_FAILED") and ``reason`` mark a failed flight. ``jump_threshold``,
    ``window_size`` and ``dbscan_eps`` are the analyzer's ``simple_jump_threshold``,
    ``simple_window_size`` and ``dbscan_eps`` (None: the analyzer's defaults); with
    ``method`` they tell why each sample was removed. ``time_range`` (start, end),
    timestamps or text (read in ``timezone`` when without a zone), draws only that
    part of the flight; the reasons and the level flights are still those of the
    whole flight. ``altitude`` and ``minutes`` are the analyzer's minimum altitude (feet)
    and minimum duration (None: the analyzer's defaults).

    Fetched samples are faint grey points, kept samples a blue line (broken at
    silences of more than five minutes), level flights green bands labelled
    "FL350 · 36 min". Removed samples (rows of ``raw`` not in ``filtered``) are marked
    by why they were removed: red dots for jumps, orange diamonds for samples outside
    the simple filter's quartile band, small purple dots for DBSCAN noise (red dots
    when the reason cannot be told). The altitude scale follows the kept samples (all
    samples when none was kept); removed samples beyond it are also marked at the top
    or bottom edge with their altitude written beside. A dashed line marks the minimum
    altitude; the legend gives it and the minimum duration.

    Draws into ``ax`` when given, else into a new 1600x900 figure; returns the figure.
    """
    tz = zone_of(timezone)
    tzname = zone_name(timezone)
    with styled():
        own_figure = ax is None
        fig, ax = _figure_and_axes(ax)
        fetched = drawable_samples(raw)
        kept = drawable_samples(filtered) if filtered is not None else None
        removed = None
        if raw is not None and filtered is not None:
            removed = removed_samples(raw, filtered, method, jump_threshold, window_size, dbscan_eps)
        bands = level_bands(levels, tz)
        n_fetched = 0 if raw is None else len(raw)
        n_kept = 0 if filtered is None else len(filtered)
        unplaced = 0 if fetched is None else n_fetched - len(fetched)
        title = _flight_title(fid, method, raw, filtered, bands, error, unplaced)  # of the whole flight
        if time_range is not None:
            fetched, kept, removed, bands, window = samples_within(time_range, tz, fetched, kept, removed, bands)

        if fetched is not None:
            # Faint under the kept line; darker when it is all there is to see.
            alpha = 0.45 if kept is not None else 0.8
            ax.scatter(
                fetched["x"],
                fetched["value"],
                s=7,
                color=FETCHED,
                alpha=alpha,
                linewidths=0,
                zorder=2,
                gid="fetched",
                label=f"fetched samples ({n_fetched:,})",
                rasterized=True,
            )  # thousands of dots: an image inside an SVG, not thousands of paths
        if kept is not None:
            line_x, line_y = broken_line(kept)
            ax.plot(
                line_x,
                line_y,
                color=KEPT,
                linewidth=1.8,
                zorder=3,
                gid="kept",
                label=f"kept by the filter ({n_kept:,})",
            )
        low, high = altitude_view(kept if kept is not None and len(kept) else fetched, bands)
        if error is not None and fetched is not None:
            high += 0.5 * (high - low)  # room for the error above the trace
        ax.set_ylim(low, high)
        defaults = analyzer_defaults()
        if fetched is not None:
            minimum_altitude_line(ax, defaults["altitude"] if altitude is None else altitude)
        draw_bands(ax, bands, low, high)
        time_axis(ax, fetched, bands, tz, tzname)
        if time_range is not None:
            ax.set_xlim(*window)
        if removed is not None:
            draw_removed(ax, removed, method, jump_threshold)
            mark_off_scale(ax, removed, low, high)
        altitude_axis(ax)
        if own_figure:
            pin_labels(ax)  # its margins are fixed: so are the places of its labels
        ax.set_title(title, loc="left", pad=12, y=1.0 if own_figure else None)
        if error is not None:
            error_box(ax, error, reason)
        if ax.get_legend_handles_labels()[0] or bands:
            handles, labels = ax.get_legend_handles_labels()
            if bands or fetched is not None:
                shortest = defaults["minutes"] if minutes is None else minutes
                handles.append(Patch(facecolor=LEVEL_FILL, edgecolor=LEVEL_EDGE, alpha=0.35))
                labels.append(f"level flights ({len(bands)}), each longer than {shortest:,} min")
            margins = fig.get_layout_engine() if own_figure else None
            if isinstance(margins, _PixelMargins):  # below the axes, where it hides no sample
                margins.set(legend=(handles, labels))  # it lays the legend out for the picture's width
                margins.execute(fig)
            else:
                ax.legend(handles, labels, loc="best", markerscale=1.6).set_zorder(10)
        separate_labels(fig, ax)
    return fig


class _PixelMargins(LayoutEngine):
    """Margins of fixed pixel widths around the one axes of a flight picture.

    The picture's furniture is known in advance (tick labels of at most seven
    characters, one title line, the legend's rows), so margins in pixels fit it at
    any picture size. Constrained layout would solve the same thing at every draw:
    half the time of drawing a flight."""

    _adjust_compatible = True
    _colorbar_gridspec = True

    def __init__(self, *, left: int = 96, right: int = 78, top: int = 46, bottom: int = 66) -> None:
        super().__init__()
        self._params: dict[str, Any] = {"left": left, "right": right, "top": top, "bottom": bottom, "legend": None}
        self._legend: Any = None
        self._legend_columns = 0

    def set(self, **params: Any) -> None:
        self._params.update(params)

    def forget_legend(self) -> None:
        """No legend until the next ``set(legend=...)``: the figure is drawn again for another flight."""
        self._params["legend"] = None
        self._legend = None
        self._legend_columns = 0

    def execute(self, fig: Figure) -> None:
        width, height = fig.get_size_inches() * fig.dpi
        p = self._params
        bottom = p["bottom"]
        if p["legend"] is not None:  # below the axes, as many entries a row as the width holds
            handles, labels = p["legend"]
            per_row = max(1, min(len(handles), int(width // LEGEND_ENTRY)))
            rows = math.ceil(len(handles) / per_row)
            per_row = math.ceil(len(handles) / rows)  # rows filled evenly
            if self._legend is None or self._legend_columns != per_row:
                if self._legend is not None:
                    self._legend.remove()
                self._legend = fig.legend(
                    handles,
                    labels,
                    loc="lower center",
                    bbox_to_anchor=(0.5, 0.0),
                    ncols=per_row,
                    markerscale=1.6,
                    borderaxespad=0.3,
                )
                self._legend_columns = per_row
            bottom += LEGEND_ROW * rows
        fig.subplots_adjust(
            left=p["left"] / width, right=1 - p["right"] / width, bottom=bottom / height, top=1 - p["top"] / height
        )


def _figure_and_axes(ax: Axes | None) -> tuple[Figure, Axes]:
    if ax is not None:
        # Axes of a subfigure hand back their SubFigure, which draws here as a Figure does.
        return cast(Figure, ax.figure), ax
    fig = kept_flight_figure()
    if fig is None:
        fig = Figure(figsize=FIGSIZE, dpi=DPI, layout=_PixelMargins())
        StampingCanvas(fig)
        fig.add_subplot()
        adopt(fig)
    return fig, fig.axes[0]


def _flight_title(
    fid: object,
    method: str | None,
    raw: pd.DataFrame | None,
    filtered: pd.DataFrame | None,
    bands: list[Band],
    error: str | None,
    unplaced: int,
) -> str:
    parts = ["Flight" if fid is None else f"Flight {fid}"]
    if method:
        parts.append(f"{method} filter")
    if raw is not None:
        if filtered is not None:
            parts.append(f"{len(filtered):,} of {len(raw):,} samples kept")
        else:
            parts.append(f"{len(raw):,} samples fetched")
        if unplaced:
            parts.append(f"{unplaced:,} without altitude or time")
    if error is None:
        parts.append(f"{len(bands)} level flight" + ("" if len(bands) == 1 else "s"))
    else:
        parts.append(str(error))
    return " · ".join(parts)
