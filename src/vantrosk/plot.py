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
import pytz

from vantrosk.conventions import fid_sort_key, level_flight_span, zone_name, zone_of

try:
    import matplotlib
    import matplotlib.dates as mdates
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import ListedColormap, Normalize
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch, Rectangle
    from matplotlib.ticker import FuncFormatter, MaxNLocator
    from matplotlib.transforms import blended_transform_factory
except ImportError as exc:  # the plot extra is optional
    raise ImportError("vantrosk.plot needs matplotlib: pip install 'vantrosk[plot]'") from exc

__all__ = ["plot_flight", "plot_fleet", "save_figure", "MAX_FLEET_ROWS"]

# Beyond this many flights plot_fleet puts several consecutive flights in one row.
MAX_FLEET_ROWS = 200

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
_LEVEL_FILL = "#2ca02c"
_LEVEL_EDGE = "#176117"
_ERROR = "#b00020"

_MIN_SPAN_FT = 2000.0

# The error box holds this much of a failure's reason; the full text is in the results.
_REASON_WIDTH = 95
_REASON_LINES = 3


def plot_flight(raw, filtered, levels, *, fid=None, timezone="UTC", ax=None, method=None, error=None, reason=None):
    """Draw one flight: altitude against time in ``timezone``.

    ``raw`` is the flight sample table as fetched (columns "time", UTC-aware,
    and "value", feet), or None when the fetch failed. ``filtered`` is the noise
    filter's table, a subset of ``raw``'s rows under the same index labels, or
    None when filtering failed. ``levels`` is the level-flight table
    (start_time/end_time text in ``timezone``, duration, altitude), None or empty.
    ``method`` names the noise filter; ``error`` ("DATA_FETCH_FAILED" or
    "FILTERING_FAILED") and ``reason`` mark a failed flight.

    Fetched samples are faint grey points, kept samples a blue line (broken at
    silences of more than five minutes), removed samples (rows of ``raw`` not in
    ``filtered``) red markers, level flights green bands labelled "FL350 · 36 min".
    The altitude scale follows the kept samples; removed samples beyond it are
    also marked at the top or bottom edge with their altitude written beside.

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
            removed = _samples(raw.loc[raw.index.difference(filtered.index)])
        bands = _bands(levels, tz)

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
        low, high = _altitude_view(kept if kept is not None else fetched, bands)
        if error is not None and fetched is not None:
            high += 0.5 * (high - low)  # room for the error above the trace
        ax.set_ylim(low, high)
        _draw_bands(ax, bands, low, high)
        _time_axis(ax, fetched, bands, tz, tzname)
        if removed is not None:
            ax.scatter(removed["x"], removed["value"], s=40, marker="o", facecolor=_REMOVED, edgecolor="#5c0000",
                       linewidths=0.8, zorder=5, gid="removed", label=f"removed by the filter ({len(removed):,})")
            _mark_off_scale(ax, removed, low, high)
        _altitude_axis(ax)
        unplaced = 0 if raw is None else len(raw) - len(fetched)
        ax.set_title(_flight_title(fid, method, raw, filtered, bands, error, unplaced), loc="left", pad=12)
        if error is not None:
            _error_box(ax, error, reason)
        if ax.get_legend_handles_labels()[0] or bands:
            handles, labels = ax.get_legend_handles_labels()
            if bands:
                handles.append(Patch(facecolor=_LEVEL_FILL, edgecolor=_LEVEL_EDGE, alpha=0.35))
                labels.append(f"level flights ({len(bands)})")
            if own_figure:  # below the axes, where it hides no sample
                fig.legend(handles, labels, loc="outside lower center", ncols=len(handles), markerscale=1.6)
            else:
                ax.legend(handles, labels, loc="best", markerscale=1.6).set_zorder(10)
        _separate_labels(fig, ax)
    return fig


def plot_fleet(level_flights, *, flights=None, failed=None):
    """Draw the level flights of many flights: one row per flight, plus a histogram.

    ``level_flights`` has one row per level flight with the columns fid, start
    and end (time-zone-aware timestamps), duration_s, altitude (feet) and
    noise_method, as ``vantrosk.fleet.level_flights_frame`` builds it. ``flights``
    lists every flight in the order to show them, so that flights without level
    flights get an empty row; without it the rows are the fids found, sorted.
    ``failed`` maps the fids of failed flights to their error ("DATA_FETCH_FAILED",
    "FILTERING_FAILED"): their rows say so in red, and the title counts them, so a
    failed flight is not mistaken for one without level flights.

    Left: a row per flight, each level flight a bar over its time span coloured by
    altitude (colour bar beside). Times are UTC when all level flights fall within
    two days; otherwise each row shows hours since its flight's first level flight,
    so that flights of different days line up. Right: how many level flights lie
    at each flight level, in bins of ten flight levels (FL350 holds 34,500 to
    35,499 ft).

    Up to 200 flights get a row each. Beyond that the rows are aggregated: each
    row holds the same number of consecutive flights (as few as make at most 200
    rows) and is labelled with its first and last fid.
    """
    frame = level_flights if level_flights is not None else pd.DataFrame()
    frame = frame.reindex(columns=["fid", "start", "end", "altitude"]).dropna(subset=["start", "end", "altitude"])
    failed = dict(failed or {})
    fids = _fleet_fids(frame, flights)
    per_row = max(1, math.ceil(len(fids) / MAX_FLEET_ROWS))
    row_of = {fid: i // per_row for i, fid in enumerate(fids)}
    n_rows = math.ceil(len(fids) / per_row) if fids else 0

    with matplotlib.rc_context(_STYLE):
        fig = Figure(figsize=_FIGSIZE, dpi=_DPI, layout="constrained")
        FigureCanvasAgg(fig)
        rows_ax, hist_ax = fig.subplots(1, 2, width_ratios=[4, 1])
        cmap = ListedColormap(matplotlib.colormaps["viridis"](np.linspace(0.0, 0.88, 256)))
        altitudes = frame["altitude"].astype(float)
        norm = _altitude_norm(altitudes)

        relative = False
        if len(frame):
            start = pd.to_datetime(frame["start"], utc=True)
            end = pd.to_datetime(frame["end"], utc=True)
            relative = end.max() - start.min() > pd.Timedelta(days=2)
            if relative:
                origin = start.groupby(frame["fid"]).transform("min")
                left = ((start - origin) / pd.Timedelta(hours=1)).to_numpy()
                width = ((end - start) / pd.Timedelta(hours=1)).to_numpy()
            else:
                left = _datenum(start)
                width = _datenum(end) - left
            rows = frame["fid"].map(row_of).to_numpy(dtype=float)
            thin = n_rows > 60
            rows_ax.barh(rows, width, left=left, height=0.75, color=cmap(norm(altitudes.to_numpy())),
                         edgecolor=cmap(norm(altitudes.to_numpy())), linewidth=0.0 if thin else 0.6,
                         gid="level-flights")
        else:
            rows_ax.text(0.5, 0.5, "No level flights", transform=rows_ax.transAxes, ha="center", va="center",
                         fontsize=16, color="#555555")

        _fleet_rows_axis(rows_ax, fids, per_row, n_rows)
        if per_row == 1 and n_rows <= 60:  # room to write in each row
            _fleet_row_notes(rows_ax, fids, set(frame["fid"]), failed)
        if relative:
            rows_ax.set_xlabel("Hours since the flight's first level flight (flights of different days)")
            rows_ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        elif len(frame):
            locator = mdates.AutoDateLocator(tz=pytz.UTC)
            rows_ax.xaxis.set_major_locator(locator)
            rows_ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator, tz=pytz.UTC))
            rows_ax.set_xlabel("Time (UTC)")
        rows_ax.grid(axis="y", visible=False)
        fig.colorbar(ScalarMappable(norm=norm, cmap=cmap), ax=rows_ax, pad=0.01, fraction=0.04,
                     label="Altitude (ft)", format=FuncFormatter(_feet))

        _level_histogram(hist_ax, altitudes, cmap, norm)

        n_flights_text = f"{len(fids):,} flight" + ("" if len(fids) == 1 else "s")
        n_levels_text = f"{len(frame):,} level flight" + ("" if len(frame) == 1 else "s")
        title = f"Fleet · {n_flights_text} · {n_levels_text}"
        n_failed = sum(1 for fid in fids if fid in failed)
        if n_failed:
            title += f" · {n_failed:,} failed"
        if per_row > 1:
            title += f" · {per_row} consecutive flights per row"
        fig.suptitle(title, x=0.01, ha="left", fontsize=15)
    return fig


def save_figure(fig, path, *, size=(1600, 900)):
    """Write ``fig`` to ``path`` (PNG or SVG, by suffix) at ``size`` pixels, then close it.

    The figure is closed even when writing fails, so drawing a fleet of thousands
    of flights does not pile up figures. SVG is written at the same size in
    inches (100 pixels to the inch)."""
    path = pathlib.Path(path)
    fmt = path.suffix.lower().lstrip(".")
    try:
        if fmt not in ("png", "svg"):
            raise ValueError(f"cannot save a figure as {path.name!r}: use a .png or .svg name")
        width, height = size
        fig.set_size_inches(width / _DPI, height / _DPI)
        fig.savefig(path, format=fmt, dpi=_DPI, facecolor=fig.get_facecolor(), transparent=False)
    finally:
        _close(fig)


# ---------------------------------------------------------------- one flight


def _figure_and_axes(ax):
    if ax is not None:
        return ax.figure, ax
    fig = Figure(figsize=_FIGSIZE, dpi=_DPI, layout="constrained")
    FigureCanvasAgg(fig)
    return fig, fig.add_subplot()


def _datenum(times):
    """matplotlib date numbers of UTC-aware timestamps (NaT gives NaN)."""
    naive = pd.Series(times).dt.tz_convert("UTC").dt.tz_localize(None)
    return mdates.date2num(naive.to_numpy(dtype="datetime64[ns]"))


def _samples(frame):
    """The drawable samples of a flight sample table: x (date number) and value, time order.

    Rows with a missing time or value cannot be placed and are left out."""
    if frame is None:
        return None
    times = pd.to_datetime(frame["time"], utc=True)
    values = pd.to_numeric(frame["value"], errors="coerce").astype(float)
    drawable = times.notna() & np.isfinite(values)
    out = pd.DataFrame({"time": times[drawable], "value": values[drawable]}, index=frame.index[drawable])
    out["x"] = _datenum(out["time"]) if len(out) else np.array([], dtype=float)
    return out.sort_values("time", kind="stable")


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
    """The reason wrapped to the box and cut to a few lines: scikit-learn's messages run to a paragraph."""
    lines = [part for line in str(reason).splitlines() for part in textwrap.wrap(line, _REASON_WIDTH) or [""]]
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


def _fleet_fids(frame, flights):
    found = list(pd.unique(frame["fid"])) if len(frame) else []
    if flights is None:
        return sorted(found, key=fid_sort_key)
    listed = list(dict.fromkeys(flights))
    seen = set(listed)
    return listed + sorted((f for f in found if f not in seen), key=fid_sort_key)


def _altitude_norm(altitudes):
    if not len(altitudes):
        return Normalize(0, 45000)
    low, high = float(altitudes.min()), float(altitudes.max())
    if high - low < 1000:
        low, high = low - 500, high + 500
    return Normalize(low, high)


def _fleet_rows_axis(ax, fids, per_row, n_rows):
    ax.set_ylim(n_rows - 0.5 if n_rows else 0.5, -0.5)  # first flight on top
    step = max(1, math.ceil(n_rows / 40))  # at most about 40 row labels
    ticks = list(range(0, n_rows, step))
    if per_row == 1:
        labels = [str(fids[i]) for i in ticks]
    else:
        labels = [f"{fids[i * per_row]}–{fids[min(len(fids), (i + 1) * per_row) - 1]}" for i in ticks]
    ax.set_yticks(ticks, labels)
    ax.set_ylabel("Flight" if per_row == 1 else f"Flights ({per_row} per row)")
    ax.set_title("Level flights per flight", loc="left")


def _fleet_row_notes(ax, fids, with_levels, failed):
    """A failed flight's row names its error in red; an analysed flight
    without level flights says that (grey), so that no row is just blank."""
    at_left = blended_transform_factory(ax.transAxes, ax.transData)
    for row, fid in enumerate(fids):
        if fid in failed:
            note, colour, gid = str(failed[fid]), _ERROR, "failed-flight"
        elif with_levels and fid not in with_levels:  # an empty fleet says so once, in the middle
            note, colour, gid = "no level flight", "#666666", "no-level-flight"
        else:
            continue
        ax.text(0.005, row, note, transform=at_left, ha="left", va="center", fontsize=10, color=colour,
                fontweight="bold" if fid in failed else "normal", gid=gid, zorder=4)


def _level_histogram(ax, altitudes, cmap, norm):
    ax.set_title("By flight level", loc="left")
    ax.set_xlabel("Level flights")
    ax.set_ylabel("Flight level")
    ax.xaxis.set_major_locator(MaxNLocator(nbins=4, integer=True))
    if not len(altitudes):
        ax.set_ylim(0, 450)
        return
    bins = (altitudes / 1000).round().astype(int) * 10
    counts = bins.value_counts().sort_index()
    ax.barh(counts.index, counts.to_numpy(), height=8, color=cmap(norm(counts.index.to_numpy() * 100.0)),
            edgecolor="#333333", linewidth=0.6, gid="flight-levels")
    ax.set_ylim(max(0, counts.index.min() - 20), counts.index.max() + 20)
    ax.set_xlim(0, counts.max() * 1.1 + 0.2)
    ax.yaxis.set_major_formatter(FuncFormatter(lambda fl, _pos: f"FL{fl:03.0f}"))
    ax.grid(axis="y", visible=False)


def _close(fig):
    """Free a figure; one that pyplot manages is also dropped from pyplot's list."""
    pyplot = sys.modules.get("matplotlib.pyplot")
    if pyplot is not None:
        pyplot.close(fig)
    fig.clear()
