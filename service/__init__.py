"""Sample flight-data service: synthetic and recorded altitude traces over HTTP."""

from .generator import FLIGHT_OPTIONS, flight_json, generate_flight
from .server import (
    DEFAULT_BASE_PATH,
    DEFAULT_REAL_TABLE,
    DEFAULT_TABLE,
    FlightServer,
    RequestRecord,
    find_flight_files,
    running_service,
)

__all__ = [
    "DEFAULT_BASE_PATH",
    "DEFAULT_REAL_TABLE",
    "DEFAULT_TABLE",
    "FLIGHT_OPTIONS",
    "FlightServer",
    "RequestRecord",
    "find_flight_files",
    "flight_json",
    "generate_flight",
    "running_service",
]
