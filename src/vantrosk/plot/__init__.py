"""Pictures of one flight's altitude trace and of a fleet's level flights.

``plot_flight`` (flight.py) draws what the analysis saw and did: every fetched
sample, the samples the noise filter kept, the ones it removed, and the level
flights it found. ``plot_fleet`` (fleet.py) draws the level flights of many flights
side by side. ``save_figure`` (canvas.py) writes a figure to PNG or SVG at a given
pixel size and frees it; style.py holds the colours and sizes both share. Why each removed
sample was removed is worked out in reasons.py.
"""

from __future__ import annotations

try:
    import matplotlib  # noqa: F401  # the plot extra is optional: say so on import
except ImportError as exc:
    raise ImportError("vantrosk.plot needs matplotlib: pip install 'vantrosk[plot]'") from exc

from .canvas import save_figure
from .fleet import MAX_FLEET_ROWS, plot_fleet
from .flight import plot_flight

__all__ = ["plot_flight", "plot_fleet", "save_figure", "MAX_FLEET_ROWS"]
