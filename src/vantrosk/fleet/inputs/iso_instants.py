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
    values = rows.astype(np.int64) - _DIGIT
    if np.any((values[:, digits] < 0) | (values[:, digits] > 9)):
        return None
    nanoseconds = _nanoseconds(values, layout, sign_at)
    if nanoseconds is None:
        return None
    return _series(nanoseconds, first, texts[-1])


def _number(values: np.ndarray, start: int, count: int) -> np.ndarray:
    number = np.zeros(len(values), dtype=np.int64)
    for column in range(start, start + count):
        number = number * 10 + values[:, column]
    return number


def _nanoseconds(values: np.ndarray, layout: re.Match[str], sign_at: int) -> np.ndarray | None:
    at = layout.start("date")
    year, month, day = _number(values, at, 4), _number(values, at + 5, 2), _number(values, at + 8, 2)
    at = layout.start("clock")
    hour, minute, second = _number(values, at, 2), _number(values, at + 3, 2), _number(values, at + 6, 2)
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
    fraction = layout.group("fraction")
    if fraction:
        total += _number(values, layout.start("fraction"), len(fraction)) * 10 ** (9 - len(fraction))
    if sign_at >= 0:
        hours = _number(values, sign_at + 1, 2)
        minutes = _number(values, layout.end("zone") - 2, 2)
        if hours.max() > 23 or minutes.max() > 59:
            return None
        east = np.where(values[:, sign_at] + _DIGIT == ord("-"), -1, 1)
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


def _series(nanoseconds: np.ndarray, first: str, last: str) -> Any:
    import pandas as pd

    # pandas' own reading of the first and last text gives the unit and time zone object
    # it would choose for all of them (they share one layout), and checks this reading.
    probe = pd.to_datetime(pd.Series([first, last]), utc=True)
    unit = probe.dtype.unit
    scale = {"s": 1_000_000_000, "ms": 1_000_000, "us": 1_000, "ns": 1}[unit]
    if np.any(nanoseconds % scale):
        return None
    instants = pd.Series((nanoseconds // scale).view(f"M8[{unit}]"), name="time").dt.tz_localize(probe.dt.tz)
    if instants.iloc[0] != probe.iloc[0] or instants.iloc[-1] != probe.iloc[1]:
        return None
    return instants
