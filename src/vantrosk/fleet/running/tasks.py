"""A task: one flight to analyse with the run's settings, where its samples come from, and
where its picture goes; ``tasks_for`` makes them from what a caller gives."""

from __future__ import annotations

import numbers
import os
from collections.abc import Iterable, Iterator
from typing import Any, NamedTuple

from ..fids import Fid
from ..inputs.samples import FlightRows, FlightSamples
from ..inputs.traces import trace_fid
from ..limits import Limits
from ..settings import Settings


class Task(NamedTuple):
    settings: Settings
    fid: Fid
    trace: str | None = None  # a recorded trace to read instead of fetching
    plots: str | None = None  # folder for the flight's picture
    plot_format: str = "png"
    limits: Limits = Limits()  # deadline and caps of the run
    samples: Any = None  # a flight's rows from a table of many (FlightSamples), or where they lie (FlightRows)
    fast_fetch: bool = True  # False once the fast fetch has left this flight to the analyzer's own
    drop_missing: bool = False  # the samples without altitude left out before the filter


def tasks_for(
    flights: Iterable[Any],
    settings: Settings,
    plots: str | os.PathLike | None = None,
    plot_format: str = "png",
    limits: Limits | None = None,
    drop_missing: bool = False,
) -> Iterator[Task]:
    """A task per flight: an ``int`` is a fid to fetch, a path (``str`` or ``os.PathLike``) a trace to read,
    ``FlightSamples`` the rows of a flight from a table of many (``FlightRows`` where they lie)."""
    folder = None if plots is None else os.fspath(plots)
    limits = limits or Limits()
    for flight in flights:
        if isinstance(flight, (FlightSamples, FlightRows)):
            yield Task(settings, flight.fid, None, folder, plot_format, limits, flight, drop_missing=drop_missing)
        elif isinstance(flight, numbers.Integral) and not isinstance(flight, bool):
            # The analyzer takes exactly int: numpy's integers (a frame's fid column) become one.
            yield Task(settings, int(flight), None, folder, plot_format, limits, drop_missing=drop_missing)
        elif isinstance(flight, (str, os.PathLike)):
            yield Task(settings, trace_fid(flight), os.fspath(flight), folder, plot_format, limits,
                       drop_missing=drop_missing)  # fmt: skip
        else:
            raise TypeError(f"a flight is a fid (int) or a trace file path, got {type(flight).__name__}")


def flight_fid(flight: Any) -> Fid:
    """The fid of a flight as ``tasks_for`` takes it."""
    if isinstance(flight, (FlightSamples, FlightRows)):
        return flight.fid
    if isinstance(flight, (str, os.PathLike)):
        return trace_fid(flight)
    return int(flight)
