"""Output time zones as the engine takes them.

``Series.dt.tz_convert(tz)`` converts UTC instants into a pytz zone with the zone's own
table: the UTC instants at which its offset changes (``_utc_transition_times``, the first
standing for the beginning of time) and the offset in force from each on
(``_transition_info``), in whole seconds. This module reads that table exactly so, as
plain int64 arrays for the native engine."""

from __future__ import annotations

import datetime as _dt
import functools
import sys
from typing import Any, NamedTuple

_EPOCH = _dt.datetime(1970, 1, 1)
_MICROSECOND = _dt.timedelta(microseconds=1)
_BEGINNING = -(2**63) + 1  # what pandas puts in place of the year-1 transition


class Zone(NamedTuple):
    """A zone's transitions (int64 UTC nanoseconds) and offsets (int64 seconds east of UTC)."""

    name: str
    transitions: bytes
    offsets: bytes


def _int64_bytes(values: list[int]) -> bytes:
    return b"".join(v.to_bytes(8, sys.byteorder, signed=True) for v in values)


def _nanoseconds(moment: _dt.datetime) -> int:
    """A naive UTC datetime as nanoseconds since the epoch, as numpy's M8[ns] holds it."""
    return (moment - _EPOCH) // _MICROSECOND * 1000


def zone_of(tz: object) -> Zone | None:
    """The engine's zone for the analyzer's ``timezone`` setting: a zone name (the empty
    name and "UTC" are UTC), a pytz zone, or a Zone; None stands for UTC."""
    if tz is None or isinstance(tz, Zone):
        return tz
    if isinstance(tz, str):
        return _named(tz) if tz else None
    return _table(tz)


@functools.lru_cache(maxsize=64)
def _named(name: str) -> Zone | None:
    import pytz

    return _table(pytz.timezone(name))


def _table(tz: Any) -> Zone | None:
    import pytz

    if tz is pytz.utc:
        return None
    name = str(getattr(tz, "zone", tz))
    if hasattr(tz, "_utc_transition_times"):
        moments = tz._utc_transition_times
        transitions = [_nanoseconds(m) for m in moments]
        if moments and moments[0].year == 1:
            transitions[0] = _BEGINNING
        offsets = [int(info[0].total_seconds()) for info in tz._transition_info]
    else:  # a fixed offset (pytz's StaticTzInfo)
        transitions = [_BEGINNING]
        offsets = [int(tz.utcoffset(None).total_seconds())]
    return Zone(name, _int64_bytes(transitions), _int64_bytes(offsets))
