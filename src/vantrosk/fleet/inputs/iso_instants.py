"""ISO 8601 times of one shape read at array speed, exactly as ``pd.to_datetime(texts, utc=True)``.

pandas infers one format from the first text and reads every text with it, one by
one (about 2 us a text). Texts that all share one layout (same length, digits and
separators in the same places), the common case of a service's answer, are read here
with integer arithmetic on their bytes instead, in about a hundredth of that. Whatever
is not plainly such a text (another layout, a field out of range, a year near the
edges of pandas' range, a leap second) is left to pandas: ``instants_of`` then
returns ``None``, and the caller uses ``pd.to_datetime`` itself."""

from __future__ import annotations

import re
from typing import Any

import numpy as np

# Date, time, an optional fraction of up to nanoseconds, an optional UTC offset.
_LAYOUT = re.compile(
    r"(?P<date>\d{4}-\d{2}-\d{2})[T ](?P<clock>\d{2}:\d{2}:\d{2})(?:\.(?P<fraction>\d{1,9}))?"
    r"(?P<zone>Z|[+-]\d{2}:?\d{2})?"
)
_DIGIT = ord("0")
# Years whose every instant fits every unit pandas may choose (nanoseconds span 1677 to 2262).
_YEARS = (1680, 2260)


def instants_of(texts: list[str]) -> Any:
    """The UTC instants of ``texts`` as a pandas Series named "time", or None for pandas to read."""
    nanoseconds = instant_nanoseconds(texts)
    return None if nanoseconds is None else _series(nanoseconds, texts[0])


def instant_nanoseconds(texts: list[str]) -> np.ndarray | None:
    """The UTC instants of ``texts`` in nanoseconds since the epoch (int64), or None for pandas to read."""
    if not texts:
        return None
    first = texts[0]
    layout = _LAYOUT.fullmatch(first)
    width = len(first)
    if layout is None:
        return None
    try:
        raw = "\n".join(texts).encode("ascii")
    except UnicodeEncodeError:
        return None
    if len(raw) != len(texts) * (width + 1) - 1:
        return None  # the texts differ in length
    rows = np.frombuffer(raw + b"\n", dtype=np.uint8).reshape(len(texts), width + 1)[:, :width]
    template = np.frombuffer(first.encode("ascii"), dtype=np.uint8)
    digits = (template >= _DIGIT) & (template <= _DIGIT + 9)
    sign_at = layout.start("zone") if layout.group("zone") not in (None, "Z") else -1
    fixed = ~digits
    if sign_at >= 0:
        fixed[sign_at] = False
        signs = rows[:, sign_at]
        if not np.all((signs == ord("+")) | (signs == ord("-"))):
            return None
    if not np.array_equal(rows[:, fixed], np.broadcast_to(template[fixed], (len(texts), int(fixed.sum())))):
        return None
    found = rows[:, digits] - np.uint8(_DIGIT)  # a byte below "0" wraps round, past 9
    if found.size and found.max() > 9:
        return None
    values = np.zeros(rows.shape, dtype=np.int64)
    values[:, digits] = found
    return _nanoseconds(values, layout, sign_at, rows)


def _fields(values: np.ndarray, spans: list[tuple[int, int]]) -> np.ndarray:
    """Column j of the result: the decimal number of ``spans[j]`` (start, digits) in each row.

    Element-wise on purpose: a matrix product would go to BLAS, whose allocator aborts the
    process where memory runs short instead of raising MemoryError."""
    fields = np.zeros((len(values), len(spans)), dtype=np.int64)
    for field, (start, count) in enumerate(spans):
        number = fields[:, field]
        for column in range(start, start + count):
            number *= 10
            number += values[:, column]
    return fields


def _nanoseconds(values: np.ndarray, layout: re.Match[str], sign_at: int, rows: np.ndarray) -> np.ndarray | None:
    date, clock = layout.start("date"), layout.start("clock")
    spans = [(date, 4), (date + 5, 2), (date + 8, 2), (clock, 2), (clock + 3, 2), (clock + 6, 2)]
    fraction = layout.group("fraction")
    if fraction:
        spans.append((layout.start("fraction"), len(fraction)))
    if sign_at >= 0:
        spans += [(sign_at + 1, 2), (layout.end("zone") - 2, 2)]
    fields = _fields(values, spans)
    year, month, day, hour, minute, second = fields[:, :6].T
    if (
        year.min() < _YEARS[0]
        or year.max() > _YEARS[1]
        or month.min() < 1
        or month.max() > 12
        or day.min() < 1
        or np.any(day > _month_days(year, month))
        or hour.max() > 23
        or minute.max() > 59
        or second.max() > 59
    ):
        return None
    total = (_days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second) * 1_000_000_000
    if fraction:
        total += fields[:, 6] * 10 ** (9 - len(fraction))
    if sign_at >= 0:
        hours, minutes = fields[:, -2], fields[:, -1]
        if hours.max() > 23 or minutes.max() > 59:
            return None
        east = np.where(rows[:, sign_at] == ord("-"), -1, 1)
        total -= east * (hours * 3600 + minutes * 60) * 1_000_000_000
    return total


def _month_days(year: np.ndarray, month: np.ndarray) -> np.ndarray:
    days = np.array([0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31], dtype=np.int64)[month]
    leap = ((year % 4 == 0) & (year % 100 != 0)) | (year % 400 == 0)
    return days + ((month == 2) & leap)


def _days_from_civil(year: np.ndarray, month: np.ndarray, day: np.ndarray) -> np.ndarray:
    """Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm)."""
    year = year - (month <= 2)
    era = np.floor_divide(year, 400)
    year_of_era = year - era * 400
    day_of_year = (153 * (month + np.where(month > 2, -3, 9)) + 2) // 5 + day - 1
    day_of_era = year_of_era * 365 + year_of_era // 4 - year_of_era // 100 + day_of_year
    return era * 146097 + day_of_era - 719468


def _series(nanoseconds: np.ndarray, first: str) -> Any:
    import pandas as pd

    unit, zone = _unit_and_zone(_shape_of(first), first)
    scale = {"s": 1_000_000_000, "ms": 1_000_000, "us": 1_000, "ns": 1}[unit]
    if np.any(nanoseconds % scale):
        return None
    return pd.Series((nanoseconds // scale).view(f"M8[{unit}]"), name="time").dt.tz_localize(zone)


def _shape_of(text: str) -> str:
    return re.sub(r"\d", "0", text).replace("-", "+")


# Shape of a text (its digits as 0) -> the unit and time zone object pandas gives such texts.
_UNITS: dict[str, tuple[str, Any]] = {}


def _unit_and_zone(shape: str, text: str) -> tuple[str, Any]:
    known = _UNITS.get(shape)
    if known is None:
        import pandas as pd

        probe = pd.to_datetime(pd.Series([text]), utc=True)
        known = _UNITS[shape] = (probe.dtype.unit, probe.dt.tz)
    return known
