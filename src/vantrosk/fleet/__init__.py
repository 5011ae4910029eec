"""Many flights in one run: local worker processes or a Dask cluster, machine-readable results.

``analyze_fleet`` yields one result per flight as it completes; ``level_flights_frame``
turns results into one table of level flights."""

from .api import analyze_fleet, level_flights_frame
from .limits import Limits

__all__ = ["Limits", "analyze_fleet", "level_flights_frame"]
