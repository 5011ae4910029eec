"""Many flights in one run: local worker processes or a Dask cluster, machine-readable results.

``analyze_fleet`` yields one result per flight as it completes (raising
``ServiceUnreachable`` when it stops because the service cannot be reached);
``level_flights_frame`` turns results into one table of level flights."""

from .api import analyze_fleet, level_flights_frame
from .limits import Limits
from .run import ServiceUnreachable

__all__ = ["Limits", "ServiceUnreachable", "analyze_fleet", "level_flights_frame"]
