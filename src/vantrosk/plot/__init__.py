"""Pictures of one flight's altitude trace and of a fleet's level flights.

``plot_flight`` draws what the analysis saw and did: every fetched sample, the
samples the noise filter kept, the ones it removed, and the level flights it
found. ``plot_fleet`` draws the level flights of many flights side by side.
``save_figure`` writes a figure to PNG or SVG at a given pixel size and frees it.

Figures are plain ``matplotlib.figure.Figure`` objects on the Agg canvas; nothing
here goes through ``pyplot``, so no global backend is switched and no figure is
kept alive by a figure manager.
"""

from __future__ import annotations

import math
import pathlib
import sys
import textwrap

import numpy as np
import pandas as pd

from vantrosk.conventions import level_flight_span, zone_name, zone_of

try:
    import matplotlib
    import matplotlib.dates as mdates
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.layout_engine import LayoutEngine
    from matplotlib.patches import Patch, Rectangle
    from matplotlib.ticker import FuncFormatter
except ImportError as exc:  # the plot extra is optional
    raise ImportError("vantrosk.plot needs matplotlib: pip install 'vantrosk[plot]'") from exc

from .reasons import BAND, JUMP, NOISE, UNKNOWN, removal_reasons

__all__ = ["plot_flight", "plot_fleet", "save_figure", "MAX_FLEET_ROWS"]

# Detection starts a new segment after a silence this long; the kept line breaks there too.
_GAP = pd.Timedelta(minutes=5)

_FIGSIZE = (16, 9)
_DPI = 100

# Opaque white paper and dark ink: the pictures look the same in light and dark
# viewers, whatever matplotlib style the caller has active.
_STYLE = {
    "figure.facecolor": "#ffffff",
    "axes.facecolor": "#ffffff",
    "savefig.facecolor": "#ffffff",
    "savefig.transparent": False,
    "axes.edgecolor": "#333333",
    "axes.labelcolor": "#111111",
    "text.color": "#111111",
    "xtick.color": "#333333",
    "ytick.color": "#333333",
    "axes.grid": True,
    "grid.color": "#d9d9d9",
    "grid.linewidth": 0.8,
    "font.size": 12,
    "axes.titlesize": 15,
    "axes.labelsize": 13,
    "legend.fontsize": 11,
    "legend.framealpha": 0.92,
}

_FETCHED = "#8c8c8c"
_KEPT = "#1f4e9c"
_REMOVED = "#d62728"
# How each kind of removed sample is marked: a jump (a spike) loud, a sample just
# outside the quartile band or DBSCAN noise (every climbing sample) quiet, so a
# clean level flight trimmed by the band test does not look noisy.
_REMOVED_STYLE = {
    JUMP: {"s": 40, "marker": "o", "facecolor": _REMOVED, "edgecolor": "#5c0000", "linewidths": 0.8},
    UNKNOWN: {"s": 40, "marker": "o", "facecolor": _REMOVED, "edgecolor": "#5c0000", "linewidths": 0.8},
    BAND: {"s": 26, "marker": "D", "facecolor": "none", "edgecolor": "#e07b00", "linewidths": 1.1},
    NOISE: {"s": 10, "marker": "o", "facecolor": "#9467bd", "edgecolor": "none", "alpha": 0.5, "linewidths": 0},
}
_LEVEL_FILL = "#2ca02c"
_LEVEL_EDGE = "#176117"
_ERROR = "#b00020"

_MIN_SPAN_FT = 2000.0

# The error box holds this much of a failure's reason; the full text is in the results.
_REASON_WIDTH = 95
_REASON_LINES = 3


def plot_flight(raw, filtered, levels, *, fid=None, timezone="UTC", ax=None, method=None, error=None, reason=None,
                jump_threshold=None, window_size=None, dbscan_eps=None, time_range=None):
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
    whole flight.

    Fetched samples are faint grey points, kept samples a blue line (broken at
    silences of more than five minutes), level flights green bands labelled
    "FL350 · 36 min". Removed samples (rows of ``raw`` not in ``filtered``) are marked
    by why they were removed: red dots for jumps, orange diamonds for samples outside
    the simple filter's quartile band, small purple dots for DBSCAN noise (red dots
    when the reason cannot be told). The altitude scale follows the kept samples (all
    samples when none was kept); removed samples beyond it are also marked at the top
    or bottom edge with their altitude written beside.

    Draws into ``ax`` when given, else into a new 1600x900 figure; returns the figure.
    """
    tz = zone_of(timezone)
    tzname = zone_name(timezone)
    with matplotlib.rc_context(_STYLE):
        own_figure = ax is None
        fig, ax = _figure_and_axes(ax)
        fetched = _samples(raw)
        kept = _samples(filtered) if filtered is not None else None
        removed = None
        if raw is not None and filtered is not None:
            removed = _removed_samples(raw, filtered, method, jump_threshold, window_size, dbscan_eps)
        bands = _bands(levels, tz)
        unplaced = 0 if raw is None else len(raw) - len(fetched)
        title = _flight_title(fid, method, raw, filtered, bands, error, unplaced)  # of the whole flight
        if time_range is not None:
            fetched, kept, removed, bands, window = _within(time_range, tz, fetched, kept, removed, bands)

        if fetched is not None:
            # Faint under the kept line; darker when it is all there is to see.
            alpha = 0.45 if kept is not None else 0.8
            ax.scatter(fetched["x"], fetched["value"], s=7, color=_FETCHED, alpha=alpha, linewidths=0,
                       zorder=2, gid="fetched", label=f"fetched samples ({len(raw):,})",
                       rasterized=True)  # thousands of dots: an image inside an SVG, not thousands of paths
        if kept is not None:
            line_x, line_y = _broken_line(kept)
            ax.plot(line_x, line_y, color=_KEPT, linewidth=1.8, zorder=3, gid="kept",
                    label=f"kept by the filter ({len(filtered):,})")
        low, high = _altitude_view(kept if kept is not None and len(kept) else fetched, bands)
        if error is not None and fetched is not None:
            high += 0.5 * (high - low)  # room for the error above the trace
        ax.set_ylim(low, high)
        _draw_bands(ax, bands, low, high)
        _time_axis(ax, fetched, bands, tz, tzname)
        if time_range is not None:
            ax.set_xlim(*window)
        if removed is not None:
            _draw_removed(ax, removed, method, jump_threshold)
            _mark_off_scale(ax, removed, low, high)
        _altitude_axis(ax)
        ax.set_title(title, loc="left", pad=12)
        if error is not None:
            _error_box(ax, error, reason)
        if ax.get_legend_handles_labels()[0] or bands:
            handles, labels = ax.get_legend_handles_labels()
            if bands:
                handles.append(Patch(facecolor=_LEVEL_FILL, edgecolor=_LEVEL_EDGE, alpha=0.35))
                labels.append(f"level flights ({len(bands)})")
            if own_figure:  # below the axes, where it hides no sample
                engine = fig.get_layout_engine()
                engine.set(legend=(handles, labels))  # it lays the legend out for the picture's width
                engine.execute(fig)
            else:
                ax.legend(handles, labels, loc="best", markerscale=1.6).set_zorder(10)
        _separate_labels(fig, ax)
    return fig


def save_figure(fig, path, *, size=(1600, 900)):
    """Write ``fig`` to ``path`` (PNG or SVG, by suffix) at ``size`` pixels, then close it.

    The figure is closed even when writing fails, so drawing a fleet of thousands
    of flights does not pile up figures. SVG is written at the same size in
    inches (100 pixels to the inch). The picture's title ("Flight 6 · simple filter
    · ...", "Fleet · 120 flights · ...") goes into the file's Title metadata too."""
    path = pathlib.Path(path)
    fmt = path.suffix.lower().lstrip(".")
    try:
        if fmt not in ("png", "svg"):
            raise ValueError(f"cannot save a figure as {path.name!r}: use a .png or .svg name")
        width, height = size
        fig.set_size_inches(width / _DPI, height / _DPI)
        title = fig.get_suptitle() or (fig.axes[0].get_title(loc="left") if fig.axes else "")
        # zlib level 3 instead of 6: a fifth of the time of encoding, files a tenth larger.
        fig.savefig(path, format=fmt, dpi=_DPI, facecolor=fig.get_facecolor(), transparent=False,
                    metadata={"Title": title} if title else None,
                    **({"pil_kwargs": {"compress_level": 3}} if fmt == "png" else {}))
    finally:
        _close(fig)


# ---------------------------------------------------------------- one flight


class _PixelMargins(LayoutEngine):
    """Margins of fixed pixel widths around the one axes of a flight picture.

    The picture's furniture is known in advance (tick labels of at most seven
    characters, one title line, the legend's rows), so margins in pixels fit it at
    any picture size. Constrained layout would solve the same thing at every draw:
    half the time of drawing a flight."""

    _adjust_compatible = True
    _colorbar_gridspec = True

    def __init__(self, *, left=96, right=78, top=46, bottom=66):
        super().__init__()
        self._params = {"left": left, "right": right, "top": top, "bottom": bottom, "legend": None}
        self._legend = None

    def set(self, **params):
        self._params.update(params)

    def execute(self, fig):
        width, height = fig.get_size_inches() * fig.dpi
        p = self._params
        bottom = p["bottom"]
        if p["legend"] is not None:  # below the axes, as many entries a row as the width holds
            handles, labels = p["legend"]
            per_row = max(1, min(len(handles), int(width // _LEGEND_ENTRY)))
            rows = math.ceil(len(handles) / per_row)
            per_row = math.ceil(len(handles) / rows)  # rows filled evenly
            if self._legend is None or self._legend_columns != per_row:
                if self._legend is not None:
                    self._legend.remove()
                self._legend = fig.legend(handles, labels, loc="lower center", bbox_to_anchor=(0.5, 0.0),
                                          ncols=per_row, markerscale=1.6, borderaxespad=0.3)
                self._legend_columns = per_row
            bottom += _LEGEND_ROW * rows
        fig.subplots_adjust(left=p["left"] / width, right=1 - p["right"] / width,
                            bottom=bottom / height, top=1 - p["top"] / height)


# Height of one legend row below a flight's axes, and the width an entry takes, in pixels.
_LEGEND_ROW = 27
_LEGEND_ENTRY = 390


def _figure_and_axes(ax):
    if ax is not None:
        return ax.figure, ax
    fig = Figure(figsize=_FIGSIZE, dpi=_DPI, layout=_PixelMargins())
    FigureCanvasAgg(fig)
    return fig, fig.add_subplot()


def _datenum(times):
    """matplotlib date numbers of UTC-aware timestamps (NaT gives NaN)."""
    naive = pd.Series(times).dt.tz_convert("UTC").dt.tz_localize(None)
    return mdates.date2num(naive.to_numpy(dtype="datetime64[ns]"))


def _samples(frame, reasons=None):
    """The drawable samples of a flight sample table: x (date number) and value, time order,
    and the removal reason of each when ``reasons`` (one per row of ``frame``) is given.

    Rows with a missing time or value cannot be placed and are left out."""
    if frame is None:
        return None
    times = pd.to_datetime(frame["time"], utc=True)
    values = pd.to_numeric(frame["value"], errors="coerce").to_numpy(dtype=float)
    drawable = times.notna().to_numpy() & np.isfinite(values)  # by position: row labels may repeat
    columns = {"time": times.array[drawable], "value": values[drawable]}
    if reasons is not None:
        columns["reason"] = np.asarray(reasons, dtype=object)[drawable]
    out = pd.DataFrame(columns, index=frame.index[drawable])
    out["x"] = _datenum(out["time"]) if len(out) else np.array([], dtype=float)
    return out.sort_values("time", kind="stable")


def _within(time_range, tz, fetched, kept, removed, bands):
    """The samples and level flights inside ``time_range``, and its (start, end) as date numbers."""
    instants = [pd.Timestamp(t) for t in time_range]
    instants = [t.tz_localize(tz) if t.tzinfo is None else t for t in instants]
    low, high = _datenum(pd.Series(instants))

    def inside(samples):
        return None if samples is None else samples[(samples["x"] >= low) & (samples["x"] <= high)]

    bands = [(max(s, low), min(e, high), a, d) for s, e, a, d in bands if e >= low and s <= high]
    return inside(fetched), inside(kept), inside(removed), bands, (low, high)


def _removed_samples(raw, filtered, method, jump_threshold, window_size, dbscan_eps):
    """The drawable removed samples with a "reason" column."""
    defaults = _analyzer_defaults()
    reasons = removal_reasons(
        raw, filtered, (method or defaults["noise_method"]).lower(),
        jump_threshold=defaults["simple_jump_threshold"] if jump_threshold is None else jump_threshold,
        window_size=defaults["simple_window_size"] if window_size is None else window_size,
        dbscan_eps=defaults["dbscan_eps"] if dbscan_eps is None else dbscan_eps,
    )  # fmt: skip
    return _samples(raw[~raw.index.isin(filtered.index)], reasons.to_numpy())


def _analyzer_defaults():
    import inspect

    from vantrosk.quelmar import AltitudeAnalyzer

    parameters = inspect.signature(AltitudeAnalyzer.__init__).parameters
    names = ("noise_method", "simple_jump_threshold", "simple_window_size", "dbscan_eps")
    return {name: parameters[name].default for name in names}


def _removed_label(reason, method, jump_threshold, count):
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


def _draw_removed(ax, removed, method, jump_threshold):
    method = (method or "").lower()
    for reason in (NOISE, BAND, UNKNOWN, JUMP):  # loud ones on top
        part = removed[removed["reason"] == reason]
        if not len(part):
            continue
        ax.scatter(part["x"], part["value"], zorder=5, gid=f"removed-{reason}",
                   label=_removed_label(reason, method, jump_threshold, len(part)),
                   rasterized=len(part) > 500, **_REMOVED_STYLE[reason])


def _broken_line(kept):
    """x and y of the kept trace with a NaN at each silence longer than five minutes."""
    x = kept["x"].to_numpy()
    y = kept["value"].to_numpy()
    gaps = np.flatnonzero(kept["time"].diff().to_numpy() > _GAP.to_timedelta64())
    return np.insert(x, gaps, np.nan), np.insert(y, gaps, np.nan)


def _bands(levels, tz):
    """(start, end, altitude, duration) per level flight, times as date numbers."""
    if levels is None or len(levels) == 0 or "start_time" not in levels:
        return []
    # The table's times are wall-clock text in the analyzer's zone.
    spans = [level_flight_span(s, e, tz) for s, e in zip(levels["start_time"], levels["end_time"], strict=True)]
    start = pd.Series(pd.to_datetime([span[0] for span in spans], utc=True))
    end = pd.Series(pd.to_datetime([span[1] for span in spans], utc=True))
    starts, ends = _datenum(start), _datenum(end)
    return [(s, e, int(a), (te - ts)) for s, e, a, ts, te in
            zip(starts, ends, levels["altitude"], start, end, strict=True)]


def _altitude_view(samples, bands):
    """y limits that hold the kept trace and the level flights with some room."""
    values = [] if samples is None else list(samples["value"].to_numpy())
    values += [b[2] for b in bands]
    if not values:
        return 0.0, 45000.0
    low, high = float(np.min(values)), float(np.max(values))
    span = max(high - low, _MIN_SPAN_FT)
    return low - 0.06 * span, high + 0.10 * span


def _band_label(altitude, duration):
    minutes = int(round(duration.total_seconds() / 60))
    length = f"{minutes} min" if minutes < 60 else f"{minutes // 60} h {minutes % 60:02d} min"
    return f"FL{round(altitude / 100):03d} · {length}"


def _draw_bands(ax, bands, low, high):
    half = 0.022 * (high - low)
    for start, end, altitude, duration in bands:
        ax.add_patch(Rectangle((start, altitude - half), end - start, 2 * half, facecolor=_LEVEL_FILL,
                               edgecolor=_LEVEL_EDGE, alpha=0.35, linewidth=1.2, zorder=1, gid="level-flight"))
        ax.annotate(_band_label(altitude, duration), xy=((start + end) / 2, altitude + half),
                    xytext=(0, 4), textcoords="offset points", ha="center", va="bottom", fontsize=12,
                    fontweight="bold", color=_LEVEL_EDGE, zorder=6, gid="level-flight-label",
                    bbox={"boxstyle": "round,pad=0.2", "facecolor": "#ffffff", "edgecolor": "none", "alpha": 0.8})


def _texts_with_gid(ax, gid):
    return [text for text in ax.texts if text.get_gid() == gid]


def _separate_labels(fig, ax):
    """Move level-flight labels off other bands and labels (short legs close together).

    Each label tries its place above its band, then below it, then higher and higher above."""
    bands = [p for p in ax.patches if p.get_gid() == "level-flight"]
    labels = _texts_with_gid(ax, "level-flight-label")
    get_renderer = getattr(fig.canvas, "get_renderer", None)
    if not labels or get_renderer is None:
        return
    renderer = get_renderer()
    engine = fig.get_layout_engine()
    if engine is not None:
        engine.execute(fig)  # final axes positions, so that distances are the drawn ones
    band_boxes = [band.get_window_extent(renderer) for band in bands]
    frame = ax.get_window_extent(renderer)
    placed = []
    for index in sorted(range(len(labels)), key=lambda i: labels[i].xy[0]):
        label, band = labels[index], bands[index]
        obstacles = placed + band_boxes[:index] + band_boxes[index + 1:]
        x_mid = band.get_x() + band.get_width() / 2
        above = ((x_mid, band.get_y() + band.get_height()), "bottom", 4)
        below = ((x_mid, band.get_y()), "top", -4)
        height = label.get_window_extent(renderer).height * 72 / fig.dpi + 2
        tries = [above, below] + [(above[0], "bottom", 4 + k * height) for k in range(1, 6)]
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


def _mark_off_scale(ax, removed, low, high):
    """Edge markers for removed samples beyond the altitude scale, each with its altitude."""
    above = removed[removed["value"] > high]
    below = removed[removed["value"] < low]
    label = f"removed, beyond the scale ({len(above) + len(below):,})"
    for part, edge, marker, va, dy in ((above, high, "^", "top", -8), (below, low, "v", "bottom", 8)):
        if not len(part):
            continue
        ax.scatter(part["x"], np.full(len(part), edge), s=90, marker=marker, facecolor=_REMOVED,
                   edgecolor="#5c0000", linewidths=0.8, zorder=7, clip_on=False, gid="removed-off-scale",
                   label=label)
        label = None  # one legend entry for both edges
        if len(part) <= 12:
            # Labels of spikes close in time go on successive lines instead of over each other.
            x_low, x_high = ax.get_xlim()
            near = 0.075 * (x_high - x_low)
            last_x, line = -np.inf, 0
            for x, value in sorted(zip(part["x"], part["value"], strict=True)):
                line = line + 1 if x - last_x < near else 0
                last_x = x
                ax.annotate(f"{value:,.0f} ft", xy=(x, edge), xytext=(6, dy * (1 + 2.1 * line)),
                            textcoords="offset points", ha="left", va=va, fontsize=11, color=_REMOVED,
                            fontweight="bold", zorder=7)
        else:
            ax.annotate(f"{len(part):,} removed samples off scale, up to {part['value'].abs().max():,.0f} ft",
                        xy=(part["x"].iloc[0], edge), xytext=(6, dy), textcoords="offset points", ha="left",
                        va=va, fontsize=11, color=_REMOVED, fontweight="bold", zorder=7)


def _time_axis(ax, fetched, bands, tz, tzname):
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


def _feet(value, _pos=None):
    return f"{value:,.0f}"


def _altitude_axis(ax):
    ax.set_ylabel("Altitude (ft)")
    ax.yaxis.set_major_formatter(FuncFormatter(_feet))
    levels_axis = ax.secondary_yaxis("right", functions=(lambda ft: ft / 100, lambda fl: fl * 100))
    levels_axis.set_ylabel("Flight level")


def _flight_title(fid, method, raw, filtered, bands, error, unplaced):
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


def _short_reason(reason):
    """The module's own line, wrapped to the box and cut to a few lines.

    Only the first line: libraries append paragraphs of advice to their messages
    (scikit-learn's about missing values), which the results file keeps."""
    first = str(reason).strip().splitlines()[0] if str(reason).strip() else ""
    lines = textwrap.wrap(first, _REASON_WIDTH) or [""]
    if len(lines) > _REASON_LINES:
        lines = lines[:_REASON_LINES]
        lines[-1] = textwrap.shorten(lines[-1], _REASON_WIDTH - 2, placeholder="") + " …"
    return "\n".join(lines)


def _error_box(ax, error, reason):
    text = str(error) if not reason else f"{error}\n{_short_reason(reason)}"
    ax.text(0.5, 0.95, text, transform=ax.transAxes, ha="center", va="top", fontsize=15, fontweight="bold",
            color=_ERROR, zorder=11, gid="error", linespacing=1.4,
            bbox={"boxstyle": "round,pad=0.6", "facecolor": "#fff3f3", "edgecolor": _ERROR, "linewidth": 2})


# ---------------------------------------------------------------- fleet




def _close(fig):
    """Free a figure; one that pyplot manages is also dropped from pyplot's list."""
    pyplot = sys.modules.get("matplotlib.pyplot")
    if pyplot is not None:
        pyplot.close(fig)
    fig.clear()


# The fleet picture lives beside this module and uses its style and helpers above.
from .fleet import MAX_FLEET_ROWS, plot_fleet  # noqa: E402
