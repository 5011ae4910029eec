"""Why the noise filter removed each sample it removed.

The filters hand back only the samples they kept. The reason for each removed one
is found again by applying the filter's own tests to the fetched table:

- simple: the jump test (a difference from the previous sample in time order of at
  least the jump threshold), then the band test around the centred rolling quartiles
  of the samples that passed it, are recomputed as the filter computes them.
- dbscan: on one altitude column DBSCAN's noise is a matter of counting neighbours
  within ``eps``, so for each ``min_samples`` the filter may have chosen the noise is
  recomputed, followed by the jump test of 5000 ft among the other samples; the
  first choice that keeps exactly the samples the filter kept gives the reasons.

When the tests do not reproduce the filter's output (other settings than the ones
given, a filter the rules do not know) every removed sample gets ``UNKNOWN``: a
wrong reason would be worse than none.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

JUMP = "jump"
BAND = "band"
NOISE = "noise"
UNKNOWN = "removed"

# The DBSCAN filter's fixed numbers: its min_samples candidates and its jump limit.
_DBSCAN_MIN_SAMPLES = range(18, 180, 18)
_DBSCAN_JUMP = 5000
_DBSCAN_MIN_ROWS = 20


def removal_reasons(
    raw: pd.DataFrame,
    filtered: pd.DataFrame,
    method: str,
    *,
    jump_threshold: float,
    window_size: int,
    dbscan_eps: float,
) -> pd.Series:
    """The reason (``JUMP``, ``BAND``, ``NOISE`` or ``UNKNOWN``) of each row of ``raw`` that
    is not in ``filtered``, indexed by those rows' labels, in ``raw``'s row order.

    ``method`` is the noise method ("simple" or "dbscan"); ``jump_threshold`` and
    ``window_size`` the simple filter's settings and ``dbscan_eps`` DBSCAN's eps, as the
    analyzer had them."""
    removed = ~raw.index.isin(filtered.index)
    reasons = pd.Series(UNKNOWN, index=raw.index[removed], dtype=object)
    if not removed.any() or not raw.index.is_unique:  # repeated labels: which row was kept is unclear
        return reasons
    try:
        if method == "dbscan":
            found = _dbscan_reasons(raw, ~removed, dbscan_eps)
        elif method == "simple":
            found = _simple_reasons(raw, ~removed, jump_threshold, window_size)
        else:
            found = None
    except (TypeError, ValueError, KeyError):  # values the tests cannot take: no reasons then
        found = None
    if found is not None:
        reasons[:] = found[removed]
    return reasons


def _simple_reasons(
    raw: pd.DataFrame, kept: NDArray[np.bool_], threshold: float, window_size: int
) -> NDArray[Any] | None:
    """Per row of ``raw``: JUMP or BAND for the removed rows (None if the tests keep other rows)."""
    ordered = raw.sort_values("time")  # the same call on the same rows: the filter's order
    jumps = ordered["value"].diff().abs()
    rest = ordered[(jumps < threshold) | jumps.isna()]
    half = len(rest) // 2 or 1
    window = half if half < window_size else window_size
    q1 = rest["value"].rolling(window=window, min_periods=1, center=True).quantile(0.25)
    q3 = rest["value"].rolling(window=window, min_periods=1, center=True).quantile(0.75)
    iqr = q3 - q1
    in_band = (rest["value"] >= q1 - 1.5 * iqr) & (rest["value"] <= q3 + 1.5 * iqr)
    if not np.array_equal(raw.index.isin(rest.index[in_band.to_numpy()]), kept):
        return None
    return np.where(raw.index.isin(rest.index), BAND, JUMP)


def _dbscan_reasons(raw: pd.DataFrame, kept: NDArray[np.bool_], eps: float) -> NDArray[Any] | None:
    """Per row of ``raw``: NOISE or JUMP for the removed rows (None if no choice reproduces ``kept``)."""
    values = raw["value"].to_numpy(dtype=float)
    if len(values) < _DBSCAN_MIN_ROWS or np.isnan(values).any():
        return None  # the filter did not cluster these, or scikit-learn refused them
    ordered = np.sort(values)
    # Rows are neighbours when |x - y| <= eps; each row is its own neighbour.
    neighbours = np.searchsorted(ordered, values + eps, side="right") - np.searchsorted(
        ordered, values - eps, side="left"
    )
    for min_samples in _DBSCAN_MIN_SAMPLES:
        clustered = _clustered(values, neighbours >= min_samples, eps)
        passed = np.zeros(len(values), dtype=bool)
        positions = np.flatnonzero(clustered)
        if len(positions):
            steps = np.abs(np.diff(values[positions]))
            passed[positions] = np.concatenate(([True], steps < _DBSCAN_JUMP))
        if np.array_equal(passed, kept):
            return np.where(clustered, JUMP, NOISE)
    return None


def _clustered(values: NDArray[np.float64], core: NDArray[np.bool_], eps: float) -> NDArray[np.bool_]:
    """Rows that are core rows or within eps of one: DBSCAN's non-noise rows."""
    cores = np.sort(values[core])
    if not len(cores):
        return core
    right = np.searchsorted(cores, values).clip(max=len(cores) - 1)
    left = (right - 1).clip(min=0)
    nearest = np.minimum(np.abs(cores[right] - values), np.abs(values - cores[left]))
    return core | (nearest <= eps)
