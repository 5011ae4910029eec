"""A flight's tables turned into what its picture draws: samples placed in time order,
the removed ones with why, the kept trace broken at silences, level flights as bands,
and the altitude scale that holds them."""

from __future__ import annotations

import functools
from collections.abc import Sequence
from datetime import tzinfo
from typing import Any

import matplotlib.dates as mdates
import numpy as np
import pandas as pd
from numpy.typing import NDArray

from vantrosk.conventions import level_flight_span

from .reasons import removal_reasons
from .style import datenum

# A level flight as drawn: start and end (date numbers), altitude (feet), duration.
Band = tuple[float, float, int, pd.Timedelta]

# Detection starts a new segment after a silence this long; the kept line breaks there too.
_GAP = pd.Timedelta(minutes=5)

_MIN_SPAN_FT = 2000.0


def drawable_samples(frame: pd.DataFrame | None, reasons: NDArray[Any] | None = None) -> pd.DataFrame | None:
    """The drawable samples of a flight sample table: x (date number) and value, time order,
    and the removal reason of each when ``reasons`` (one per row of ``frame``) is given.

    Rows with a missing time or value cannot be placed and are left out."""
    if frame is None:
        return None
    times = frame["time"]
    if not isinstance(times.dtype, pd.DatetimeTZDtype):
        times = pd.to_datetime(times, utc=True)
    instants = times.to_numpy(dtype="datetime64[ns]")  # UTC, NaT where unknown
    values = frame["value"]
    if pd.api.types.is_numeric_dtype(values.dtype) and not pd.api.types.is_bool_dtype(values.dtype):
        numbers = values.to_numpy(dtype=float, na_value=np.nan)
    else:
        numbers = pd.to_numeric(values, errors="coerce").to_numpy(dtype=float)
    drawable = ~np.isnat(instants) & np.isfinite(numbers)  # by position: row labels may repeat
    order = np.flatnonzero(drawable)
    placed = instants[order]
    if len(placed) > 1 and not (placed[1:] >= placed[:-1]).all():
        order = order[np.argsort(placed, kind="stable")]  # time order, ties as they came
    columns: dict[str, Any] = {
        "time": times.array[order],
        "value": numbers[order],
        "x": mdates.date2num(instants[order]) if len(order) else np.array([], dtype=float),
    }
    if reasons is not None:
        columns["reason"] = np.asarray(reasons, dtype=object)[order]
    return pd.DataFrame(columns, index=frame.index[order])


def samples_within(
    time_range: Sequence[object],
    tz: tzinfo,
    fetched: pd.DataFrame | None,
    kept: pd.DataFrame | None,
    removed: pd.DataFrame | None,
    bands: list[Band],
) -> tuple[pd.DataFrame | None, pd.DataFrame | None, pd.DataFrame | None, list[Band], tuple[float, float]]:
    """The samples and level flights inside ``time_range``, and its (start, end) as date numbers."""
    instants = [pd.Timestamp(t) for t in time_range]
    instants = [t.tz_localize(tz) if t.tzinfo is None else t for t in instants]
    low, high = datenum(pd.Series(instants))

    def inside(samples: pd.DataFrame | None) -> pd.DataFrame | None:
        return None if samples is None else samples[(samples["x"] >= low) & (samples["x"] <= high)]

    bands = [(max(s, low), min(e, high), a, d) for s, e, a, d in bands if e >= low and s <= high]
    return inside(fetched), inside(kept), inside(removed), bands, (low, high)


def removed_samples(
    raw: pd.DataFrame,
    filtered: pd.DataFrame,
    method: str | None,
    jump_threshold: float | None,
    window_size: int | None,
    dbscan_eps: float | None,
) -> pd.DataFrame | None:
    """The drawable removed samples with a "reason" column."""
    defaults = analyzer_defaults()
    reasons = removal_reasons(
        raw, filtered, (method or defaults["noise_method"]).lower(),
        jump_threshold=defaults["simple_jump_threshold"] if jump_threshold is None else jump_threshold,
        window_size=defaults["simple_window_size"] if window_size is None else window_size,
        dbscan_eps=defaults["dbscan_eps"] if dbscan_eps is None else dbscan_eps,
    )  # fmt: skip
    return drawable_samples(raw[~raw.index.isin(filtered.index)], reasons.to_numpy())


@functools.cache
def _defaults() -> tuple[tuple[str, Any], ...]:
    import inspect

    from vantrosk.quelmar import AltitudeAnalyzer

    parameters = inspect.signature(AltitudeAnalyzer.__init__).parameters
    names = ("noise_method", "simple_jump_threshold", "simple_window_size", "dbscan_eps", "altitude", "minutes")
    return tuple((name, parameters[name].default) for name in names)


def analyzer_defaults() -> dict[str, Any]:
    """The analyzer's own defaults of the settings a picture shows."""
    return dict(_defaults())


def broken_line(kept: pd.DataFrame) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """x and y of the kept trace with a NaN at each silence longer than five minutes."""
    x = kept["x"].to_numpy()
    y = kept["value"].to_numpy()
    gaps = np.flatnonzero(kept["time"].diff().to_numpy() > _GAP.to_timedelta64())
    return np.insert(x, gaps, np.nan), np.insert(y, gaps, np.nan)


def level_bands(levels: pd.DataFrame | None, tz: str | tzinfo) -> list[Band]:
    """(start, end, altitude, duration) per level flight, times as date numbers."""
    if levels is None or len(levels) == 0 or "start_time" not in levels:
        return []
    # The table's times are wall-clock text in the analyzer's zone.
    spans = [level_flight_span(s, e, tz) for s, e in zip(levels["start_time"], levels["end_time"], strict=True)]
    start = pd.Series(pd.to_datetime([span[0] for span in spans], utc=True))
    end = pd.Series(pd.to_datetime([span[1] for span in spans], utc=True))
    starts, ends = datenum(start), datenum(end)
    return [
        (s, e, int(a), (te - ts)) for s, e, a, ts, te in zip(starts, ends, levels["altitude"], start, end, strict=True)
    ]


def altitude_view(samples: pd.DataFrame | None, bands: list[Band]) -> tuple[float, float]:
    """y limits that hold the kept trace and the level flights with some room."""
    values = [] if samples is None else list(samples["value"].to_numpy())
    values += [b[2] for b in bands]
    if not values:
        return 0.0, 45000.0
    low, high = float(np.min(values)), float(np.max(values))
    span = max(high - low, _MIN_SPAN_FT)
    return low - 0.06 * span, high + 0.10 * span
