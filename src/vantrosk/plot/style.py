"""What the flight and fleet pictures share: paper, ink, colours and sizes, and the date
numbers of their time axes (canvas.py draws and writes the figures).

Figures are plain ``matplotlib.figure.Figure`` objects on the Agg canvas; nothing
here goes through ``pyplot``, so no global backend is switched and no figure is
kept alive by a figure manager.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

import matplotlib.dates as mdates
import numpy as np
import pandas as pd
from numpy.typing import NDArray

from .reasons import BAND, JUMP, NOISE, UNKNOWN

if TYPE_CHECKING:
    from matplotlib.typing import RcKeyType

FIGSIZE = (16, 9)
DPI = 100

# Opaque white paper and dark ink: the pictures look the same in light and dark
# viewers, whatever matplotlib style the caller has active.
STYLE: dict[RcKeyType, Any] = {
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

ERROR = "#b00020"

# A flight's samples: as fetched, as kept, as removed.
FETCHED = "#8c8c8c"
KEPT = "#1f4e9c"
REMOVED = "#d62728"
REMOVED_EDGE = "#5c0000"
# How each kind of removed sample is marked: a jump (a spike) loud, a sample just
# outside the quartile band or DBSCAN noise (every climbing sample) quiet, so a
# clean level flight trimmed by the band test does not look noisy.
REMOVED_STYLE: dict[str, dict[str, Any]] = {
    JUMP: {"s": 40, "marker": "o", "facecolor": REMOVED, "edgecolor": REMOVED_EDGE, "linewidths": 0.8},
    UNKNOWN: {"s": 40, "marker": "o", "facecolor": REMOVED, "edgecolor": REMOVED_EDGE, "linewidths": 0.8},
    BAND: {"s": 26, "marker": "D", "facecolor": "none", "edgecolor": "#e07b00", "linewidths": 1.1},
    NOISE: {"s": 10, "marker": "o", "facecolor": "#9467bd", "edgecolor": "none", "alpha": 0.5, "linewidths": 0},
}
LEVEL_FILL = "#2ca02c"
MINIMUM_ALTITUDE = "#7a5195"
LEVEL_EDGE = "#176117"

# Height of one legend row below a flight's axes, and the width an entry takes, in pixels.
LEGEND_ROW = 27
LEGEND_ENTRY = 390

# The error box holds this much of a failure's reason; the full text is in the results.
REASON_WIDTH = 95
REASON_LINES = 3


def datenum(times: Iterable[Any]) -> NDArray[np.float64]:
    """matplotlib date numbers of UTC-aware timestamps (NaT gives NaN)."""
    naive = pd.Series(times).dt.tz_convert("UTC").dt.tz_localize(None)
    numbers: NDArray[np.float64] = mdates.date2num(naive.to_numpy(dtype="datetime64[ns]"))
    return numbers
