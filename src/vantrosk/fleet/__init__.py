"""Many flights in one run: local worker processes or a Dask cluster, machine-readable results.

``analyze_fleet`` yields one result per flight as it completes (raising
``ServiceUnreachable`` when it stops because the service cannot be reached);
``level_flights_frame`` turns results into one table of level flights.
``analyze_samples`` and ``level_flights_of`` do the same for a table of many flights'
samples (a pandas or Dask DataFrame, or Parquet, CSV and JSON-lines files).
``open_output`` writes results to a file a flight at a time and resumes an earlier run's
file; ``read_fleet_results`` reads one back.

The package is built in wings that depend downwards only: the base modules (``errors``,
``fids``, ``settings``, ``limits``, ``results``, ``picture_names``), then ``inputs``,
``running`` (which reads its flights through ``inputs``) and ``outputs``; ``api`` joins
them and ``cli`` is the command line over ``api``."""

from __future__ import annotations

from importlib import import_module
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .api import (
        FleetResults,
        Output,
        analyze_fleet,
        analyze_samples,
        level_flights_frame,
        level_flights_of,
        open_output,
        read_fleet_results,
    )
    from .errors import (
        FleetError,
        FlightFailed,
        OutputLocked,
        ResumeRefused,
        ServiceUnreachable,
        SettingsDiffer,
        SettingsNotRecorded,
    )
    from .limits import Limits

# Each public name and the module that defines it. They load on first use, so that
# ``vantrosk-fleet --help`` and a usage error answer before the run's imports load.
_HOME = {
    **dict.fromkeys(
        [
            "FleetResults",
            "Output",
            "analyze_fleet",
            "analyze_samples",
            "level_flights_frame",
            "level_flights_of",
            "open_output",
            "read_fleet_results",
        ],
        ".api",
    ),
    **dict.fromkeys(
        [
            "FleetError",
            "FlightFailed",
            "OutputLocked",
            "ResumeRefused",
            "ServiceUnreachable",
            "SettingsDiffer",
            "SettingsNotRecorded",
        ],
        ".errors",
    ),
    "Limits": ".limits",
}

__all__ = [
    "FleetError",
    "FleetResults",
    "FlightFailed",
    "Limits",
    "Output",
    "OutputLocked",
    "ResumeRefused",
    "ServiceUnreachable",
    "SettingsDiffer",
    "SettingsNotRecorded",
    "analyze_fleet",
    "analyze_samples",
    "level_flights_frame",
    "level_flights_of",
    "open_output",
    "read_fleet_results",
]


def __getattr__(name: str) -> Any:
    home = _HOME.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(import_module(home, __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
