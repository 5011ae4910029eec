"""Flight levels in the fleet picture: the 1,000-ft bins, their colours and ticks, and
the histogram of how many level flights lie at each flight level.

Altitudes are coloured by bins of 1,000 ft, the histogram's bins: an ordered scale
(low blue to high red) whose neighbouring bins alternate between a light and a dark
shade, so that FL350 and FL360 side by side stay apart.
"""

from __future__ import annotations

import colorsys
import math

import matplotlib
import numpy as np
import pandas as pd
from matplotlib.axes import Axes
from matplotlib.colors import BoundaryNorm, ListedColormap
from matplotlib.ticker import FixedLocator, FuncFormatter, MaxNLocator

BIN_FT = 1000  # the histogram's bins: FL350 holds 34,500 to 35,499 ft
_MAX_LEVEL_TICKS = 16


def level_bins(altitudes: pd.Series) -> pd.Series:
    """The histogram bin of each altitude, in flight levels (35,000 ft and 34,600 ft: 350)."""
    return (altitudes / BIN_FT).round().astype(int) * (BIN_FT // 100)


def level_colours(bins: pd.Series) -> tuple[ListedColormap, BoundaryNorm]:
    """One colour per 1,000-ft bin from the lowest to the highest bin present: hue
    follows altitude, and every other bin is darker so neighbours stand apart."""
    low, high = (int(bins.min()), int(bins.max())) if len(bins) else (300, 400)
    step = BIN_FT // 100
    count = (high - low) // step + 1
    hues = matplotlib.colormaps["turbo"](np.linspace(0.08, 0.92, max(count, 2)))[:count]
    colours = np.array(
        [
            (*colorsys.hls_to_rgb(hue, 0.66 if i % 2 == 0 else 0.36, max(saturation, 0.65)), 1.0)
            for i, (hue, _l, saturation) in enumerate(colorsys.rgb_to_hls(*rgba[:3]) for rgba in hues)
        ]
    )
    edges = low - step / 2 + step * np.arange(count + 1)
    return ListedColormap(colours), BoundaryNorm(edges, count)


def level_ticks(low: int, high: int) -> list[int]:
    """Flight levels to write on a level axis: every bin, or every n-th when there are many."""
    step = BIN_FT // 100
    every = max(1, math.ceil(((high - low) // step + 1) / _MAX_LEVEL_TICKS))
    return list(range(low, high + 1, step * every))


def level_text(level: float, _pos: int | None = None) -> str:
    return f"FL{level:03.0f}"


def level_histogram(
    ax: Axes, bins: pd.Series, cmap: ListedColormap, norm: BoundaryNorm, share: Axes | None = None
) -> None:
    ax.set_title("By flight level", loc="left")
    ax.set_xlabel("Level flights")
    ax.xaxis.set_major_locator(MaxNLocator(nbins=4, integer=True))
    ax.grid(axis="y", visible=False)
    if not len(bins):
        ax.set_ylim(0, 450)
        ax.set_ylabel("Flight level")
        return
    counts = bins.value_counts().sort_index()
    step = BIN_FT // 100
    # Beside the level map, levels are on the shared scale: one colour for all bars.
    colours = cmap(norm(counts.index.to_numpy())) if share is None else "#4c72b0"
    ax.barh(
        counts.index,
        counts.to_numpy(),
        height=0.8 * step,
        color=colours,
        edgecolor="#333333",
        linewidth=0.6,
        gid="flight-levels",
    )
    low, high = int(counts.index.min()), int(counts.index.max())
    if share is not None:  # the level map's scale, so that rows line up
        ax.set_ylim(share.get_ylim())
    else:
        ax.set_ylim(low - 1.5 * step, high + 1.5 * step)
        ax.set_ylabel("Flight level")
    ax.yaxis.set_major_locator(FixedLocator(level_ticks(low, high)))
    ax.yaxis.set_major_formatter(FuncFormatter(level_text))
    ax.set_xlim(0, counts.max() * 1.1 + 0.2)
