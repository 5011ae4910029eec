"""Many flights in one run: local worker processes or a Dask cluster, machine-readable results.

``analyze_fleet`` yields one result per flight as it completes (raising
``ServiceUnreachable`` when it stops because the service cannot be reached);
``level_flights_frame`` turns results into one table of level flights.
``analyze_samples`` and ``level_flights_of`` do the same for a table of many flights'
samples (a pandas or Dask DataFrame, or Parquet, CSV and JSON-lines files)."""

from .api import analyze_fleet, level_flights_frame
from .frames import analyze_samples, level_flights_of
from .limits import Limits
from .run import ServiceUnreachable

__all__ = [
    "Limits",
    "ServiceUnreachable",
    "analyze_fleet",
    "analyze_samples",
    "level_flights_frame",
    "level_flights_of",
]
