"""Readings of the analyzer's output that the fleet and the pictures share: the zone a
time zone setting stands for, the instants of a level flight's wall-clock times, and
the order of flight ids."""

from __future__ import annotations

import math
import re
from datetime import datetime, tzinfo
from typing import Any

# An empty time zone makes the analyzer keep plain "UTC".
EMPTY_ZONE = "UTC"
_TEXT_TIME = "%Y-%m-%d %H:%M:%S"
_INTEGER = re.compile(r"[+-]?[0-9]+")
_DIGITS = re.compile(r"([0-9]+)")
_LONGEST_INT = 4000
_TEXT_FIELDS = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})")


def zone_name(timezone: str | tzinfo) -> str:
    """The name of the zone a time zone setting (a name, "" or a pytz zone) stands for."""
    if isinstance(timezone, str):
        return timezone or EMPTY_ZONE
    return getattr(timezone, "zone", None) or str(timezone)


def zone_of(timezone: str | tzinfo) -> tzinfo:
    """The pytz zone of a time zone setting; an empty one is UTC."""
    if isinstance(timezone, str):
        import pytz  # here: the command's start and --help need no zone

        return pytz.timezone(zone_name(timezone))
    return timezone


def _readings(text: str, zone: tzinfo) -> list[datetime]:
    """The instants a wall-clock text stands for in ``zone``: two in an hour repeated
    when clocks go back."""
    naive = _wall_clock(text)
    if not hasattr(zone, "localize"):  # a fixed zone such as UTC
        return [naive.replace(tzinfo=zone)]
    return sorted({zone.localize(naive, is_dst=True), zone.localize(naive, is_dst=False)})


def _wall_clock(text: str) -> datetime:
    """``datetime.strptime(text, "%Y-%m-%d %H:%M:%S")``: the fields of a text written exactly
    so are read directly (strptime takes tens of microseconds), anything else by strptime,
    which also words its refusals."""
    fields = _TEXT_FIELDS.fullmatch(text) if isinstance(text, str) else None
    if fields is not None:
        try:
            year, month, day, hour, minute, second = map(int, fields.groups())
            return datetime(year, month, day, hour, minute, second)
        except ValueError:
            pass
    return datetime.strptime(text, _TEXT_TIME)


def level_flight_span(start_text: str, end_text: str, timezone: str | tzinfo) -> tuple[datetime, datetime]:
    """The start and end instants of a level flight whose times are wall-clock text in
    ``timezone``, as the level-flight table gives them.

    In an hour repeated when clocks go back, a text has two readings; the span is the
    shortest one that does not run backwards (02:50 to 02:10 across the change is
    20 minutes, not minus 40)."""
    zone = zone_of(timezone)
    starts, ends = _readings(start_text, zone), _readings(end_text, zone)
    spans = [(s, e) for s in starts for e in ends if e >= s] or [(starts[0], ends[-1])]
    return min(spans, key=lambda span: span[1] - span[0])


def fid_sort_key(fid: int | str) -> tuple[int, float, tuple[Any, ...], str]:
    """Flights in natural order: numbers first in numeric order (also numbers held as
    text, as a CSV cell holds them, signed ones too), then names, the digits inside a
    name compared as numbers ("a2" before "a10"). Ties (7, "7", "007") go by the text."""
    if isinstance(fid, str):
        if _INTEGER.fullmatch(fid):
            sign, digits = (-1 if fid[0] == "-" else 1), fid.lstrip("+-").lstrip("0") or "0"
            # Python refuses int() of thousands of digits: such an id sorts beyond every other number.
            value = sign * int(digits) if len(digits) < _LONGEST_INT else math.copysign(math.inf, sign)
            return (0, value, (), fid)
        runs = _DIGITS.split(fid)  # text, digits, text, ...: each place holds one kind
        return (1, 0, tuple(_number_run(run) if i % 2 else run for i, run in enumerate(runs)), fid)
    return (0, fid, (), "")


def _number_run(digits: str) -> tuple[int, str]:
    """A run of digits compared as the number it writes, however long."""
    significant = digits.lstrip("0")
    return (len(significant), significant)
