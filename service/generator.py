"""Deterministic synthetic altitude traces for one flight.

A flight is taxi, climb (with a level-off at 10000 ft), a cruise made of
several flight levels joined by 2000 ft step climbs, descent, approach and
taxi-in.  The flight id seeds everything, so the same call always returns the
same rows.  Optional faults (spikes, nulls, gaps, duplicates, out-of-order
rows) are drawn from a second stream so that switching one on leaves the rest
of the flight untouched.
"""

from __future__ import annotations

import random
from bisect import bisect_left, bisect_right
from datetime import UTC, datetime
from itertools import accumulate, pairwise

__all__ = ["FLIGHT_OPTIONS", "flight_json", "generate_flight"]

# Keyword options accepted by generate_flight / flight_json (the server
# validates its configuration against this).
FLIGHT_OPTIONS = (
    "rows",
    "spikes",
    "nulls",
    "gaps",
    "duplicates",
    "unsorted",
    "integer_values",
    "start",
)

SPIKE_MIN_FT = 20500  # comfortably above 20000 ft even after rounding
SPIKE_MAX_FT = 30000
GAP_MIN_S = 360  # strictly longer than five minutes
GAP_MAX_S = 1800
LEVEL_NOISE_FT = 25.0
GROUND_NOISE_FT = 10.0
MIN_LEG_S = 600.0  # a cruise leg is never shorter than this unless the whole flight is squeezed

_EPOCH_DAY0 = datetime(1970, 1, 1, tzinfo=UTC)
_DEFAULT_START = datetime(2024, 5, 1, tzinfo=UTC)

_hms_table: list[str] | None = None


def _hms() -> list[str]:
    # One string per second of the day: formatting a million timestamps becomes
    # a list lookup instead of a datetime call per row.
    global _hms_table
    if _hms_table is None:
        _hms_table = [f"{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}Z" for s in range(86400)]
    return _hms_table


def _epoch_seconds(start) -> int:
    if isinstance(start, str):
        start = datetime.fromisoformat(start.replace("Z", "+00:00"))
    if not isinstance(start, datetime):
        raise TypeError("start must be a datetime or ISO-8601 text")
    if start.tzinfo is None:
        start = start.replace(tzinfo=UTC)
    return int((start - _EPOCH_DAY0).total_seconds() // 1)


def _format_times(t0: int, offsets: list[int]) -> list[str]:
    # Offsets are ascending here, so each UTC day is one contiguous run.
    hms = _hms()
    out: list[str] = []
    lo = 0
    while lo < len(offsets):
        day = (t0 + offsets[lo]) // 86400
        base = day * 86400 - t0
        hi = bisect_left(offsets, base + 86400, lo)
        prefix = datetime.fromtimestamp(day * 86400, UTC).strftime("%Y-%m-%dT")
        out += [prefix + hms[o - base] for o in offsets[lo:hi]]
        lo = hi
    return out


class _Plan:
    """Everything about the flight's shape except how long the cruise lasts."""

    def __init__(self, rng: random.Random):
        self.elevation = rng.uniform(0.0, 50.0)
        self.taxi_out = rng.uniform(300.0, 900.0)
        self.taxi_in = rng.uniform(240.0, 600.0)
        self.climb_rate = rng.uniform(2000.0, 3000.0) / 60.0
        self.hold_10k = rng.uniform(60.0, 180.0)
        self.upper_climb_rate = rng.uniform(1200.0, 2200.0) / 60.0
        self.step_rate = rng.uniform(800.0, 1200.0) / 60.0
        self.first_level = rng.choice((31000.0, 33000.0, 35000.0))
        self.descent_rate = rng.uniform(1800.0, 2800.0) / 60.0
        self.hold_low = rng.uniform(60.0, 180.0)
        self.approach_rate = rng.uniform(700.0, 900.0) / 60.0

    def levels(self, rng: random.Random, count: int) -> list[float]:
        # Step climbs first, as fuel burns off; long flights then wander
        # between FL290 and FL410.
        levels = [self.first_level + 2000.0 * i for i in range(min(3, count))]
        while len(levels) < count:
            cur = levels[-1]
            up = cur < 41000.0 and (cur <= 29000.0 or rng.random() < 0.6)
            levels.append(cur + 2000.0 if up else cur - 2000.0)
        return levels

    def fixed_duration(self, last_level: float) -> float:
        # Duration of everything but the cruise legs themselves.
        e = self.elevation
        return (
            self.taxi_out
            + (10000.0 - e) / self.climb_rate
            + self.hold_10k
            + (self.first_level - 10000.0) / self.upper_climb_rate
            + (last_level - 10000.0) / self.descent_rate
            + self.hold_low
            + (3000.0 - e) / self.approach_rate
            + 7000.0 / self.descent_rate
            + self.taxi_in
        )

    def segments(self, levels, weights, total):
        """(end_time, start_alt, end_alt, noise) pieces spanning [0, total]."""
        steps = sum(abs(b - a) for a, b in pairwise(levels)) / self.step_rate
        cruise = total - self.fixed_duration(levels[-1]) - steps
        scale = 1.0
        if cruise < MIN_LEG_S * len(levels):
            # Too few samples for a real flight: keep the shape, squeeze time.
            legs = [MIN_LEG_S] * len(levels)
            nominal = self.fixed_duration(levels[-1]) + steps + MIN_LEG_S * len(levels)
            scale = total / nominal
        else:
            wsum = sum(weights)
            legs = [cruise * w / wsum for w in weights]

        e = self.elevation
        pieces = []  # (duration, a0, a1, noise)
        add = pieces.append
        add((self.taxi_out, e, e, GROUND_NOISE_FT))
        add(((10000.0 - e) / self.climb_rate, e, 10000.0, LEVEL_NOISE_FT))
        add((self.hold_10k, 10000.0, 10000.0, LEVEL_NOISE_FT))
        add(((levels[0] - 10000.0) / self.upper_climb_rate, 10000.0, levels[0], LEVEL_NOISE_FT))
        for i, (lvl, dur) in enumerate(zip(levels, legs, strict=True)):
            if i:
                prev = levels[i - 1]
                add((abs(lvl - prev) / self.step_rate, prev, lvl, LEVEL_NOISE_FT))
            add((dur, lvl, lvl, LEVEL_NOISE_FT))
        add(((levels[-1] - 10000.0) / self.descent_rate, levels[-1], 10000.0, LEVEL_NOISE_FT))
        add((7000.0 / self.descent_rate, 10000.0, 3000.0, LEVEL_NOISE_FT))
        add((self.hold_low, 3000.0, 3000.0, LEVEL_NOISE_FT))
        add(((3000.0 - e) / self.approach_rate, 3000.0, e, LEVEL_NOISE_FT))
        add((self.taxi_in, e, e, GROUND_NOISE_FT))

        out = []
        t = 0.0
        for dur, a0, a1, noise in pieces:
            t0, t = t, t + dur * scale
            out.append((t0, t, a0, a1, noise))
        # Float drift must never leave the last sample without a segment.
        t0, _, a0, a1, noise = out[-1]
        out[-1] = (t0, float("inf"), a0, a1, noise)
        return out


def _intervals(rng: random.Random, base: int, count: int | None, until: float | None):
    # Mostly the receiver's nominal rate, occasionally a second early or late.
    steps = [max(1, base - 1), base, min(10, base + 1)]
    cum = [0.1, 0.9, 1.0]
    if count is not None:
        return rng.choices(steps, cum_weights=cum, k=count)
    out: list[int] = []
    total = 0
    while total < until:
        chunk = rng.choices(steps, cum_weights=cum, k=int((until - total) / base) + 16)
        for i, t in enumerate(accumulate(chunk, initial=total)):
            if t >= until:
                out.extend(chunk[:i])
                return out
        out.extend(chunk)
        total += sum(chunk)
    return out


def _count(name: str, value) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError(f"{name} must be a non-negative integer, got {value!r}")
    return value


def _build(fid, rows, spikes, nulls, gaps, duplicates, unsorted, start):
    # Values come back unrounded; each front end rounds the way it encodes.
    if isinstance(fid, bool) or not isinstance(fid, int) or fid < 0:
        raise ValueError(f"fid must be a non-negative integer, got {fid!r}")
    spikes = _count("spikes", spikes)
    nulls = _count("nulls", nulls)
    gaps = _count("gaps", gaps)
    duplicates = _count("duplicates", duplicates)
    unsorted = _count("unsorted", unsorted)

    rng = random.Random(fid)
    # Faults get their own stream: enabling one must not reshape the flight.
    fault_rng = random.Random(rng.getrandbits(64))
    t0 = (
        _epoch_seconds(start)
        if start is not None
        else (_epoch_seconds(_DEFAULT_START) + rng.randint(5 * 3600, 14 * 3600))
    )
    plan = _Plan(rng)
    base_interval = rng.randint(1, 10)

    if rows is None:
        count = rng.randint(3, 5)
        levels = plan.levels(rng, count)
        weights = [rng.uniform(20.0, 70.0) * 60.0 for _ in levels]
        steps = sum(abs(b - a) for a, b in pairwise(levels)) / plan.step_rate
        nominal = plan.fixed_duration(levels[-1]) + steps + sum(weights)
        intervals = _intervals(rng, base_interval, None, nominal)
        n_base = len(intervals) + 1
    else:
        rows = _count("rows", rows)
        n_base = rows - duplicates
        if n_base < 2:
            raise ValueError("rows must exceed duplicates by at least 2")
        intervals = _intervals(rng, base_interval, n_base - 1, None)
        levels = weights = None

    marked = spikes + nulls + duplicates
    if marked and marked > (n_base - 1) // 2 - 1:
        raise ValueError("too many spikes/nulls/duplicates for the number of rows")
    if gaps > (len(intervals) - 1) // 2:
        raise ValueError("too many gaps for the number of rows")
    if unsorted > (n_base + duplicates) // 5:
        raise ValueError("too many unsorted swaps for the number of rows")

    # Gaps replace a regular interval by a long silence, so the row count holds.
    for slot in fault_rng.sample(range((len(intervals) - 1) // 2), gaps):
        intervals[2 * slot + 1] = fault_rng.randint(GAP_MIN_S, GAP_MAX_S)

    offsets = list(accumulate(intervals, initial=0))
    total = float(offsets[-1])

    if levels is None:
        est = total - plan.fixed_duration(plan.first_level + 4000.0)
        count = max(3, round(est / (rng.uniform(30.0, 50.0) * 60.0)))
        levels = plan.levels(rng, count)
        weights = [rng.uniform(0.6, 1.4) for _ in levels]
    segments = plan.segments(levels, weights, total)

    # One comprehension per segment: far cheaper than a per-row Python loop.
    values: list = []
    r = rng.random
    lo = 0
    for s0, s1, a0, a1, noise in segments:
        hi = bisect_right(offsets, s1, lo)
        if hi == lo:
            continue
        slope = (a1 - a0) / (s1 - s0) if a1 != a0 else 0.0
        chunk = [a0 + slope * (o - s0) + noise * (2.0 * r() - 1.0) for o in offsets[lo:hi]]
        if min(a0, a1) < noise:
            chunk = [v if v > 0.0 else 0.0 for v in chunk]
        values += chunk
        lo = hi
        if lo == n_base:
            break

    # Isolated rows (even indices, never the ends) take the single-row faults,
    # so a spike never sits next to another spike, null or duplicate.
    marks = [2 * s for s in fault_rng.sample(range(1, (n_base - 1) // 2), marked)]
    for i in marks[:spikes]:
        jump = fault_rng.randint(SPIKE_MIN_FT, SPIKE_MAX_FT)
        v = values[i]
        values[i] = v - jump if v - jump >= 0.0 and fault_rng.random() < 0.5 else v + jump

    for i in marks[spikes : spikes + nulls]:
        values[i] = None

    times = _format_times(t0, offsets)

    if duplicates:
        dup = set(marks[spikes + nulls :])
        new_t, new_v = [], []
        for i, (tt, vv) in enumerate(zip(times, values, strict=True)):
            new_t.append(tt)
            new_v.append(vv)
            if i in dup:
                new_t.append(tt)
                new_v.append(vv)
        times, values = new_t, new_v

    # Out-of-order rows: swap a row with one 1-3 places later, in disjoint
    # windows of five so each swap stays a separate local disorder.
    for slot in fault_rng.sample(range(len(times) // 5), unsorted):
        a = 5 * slot
        b = a + fault_rng.randint(1, 3)
        times[a], times[b] = times[b], times[a]
        values[a], values[b] = values[b], values[a]

    return times, values


def generate_flight(
    fid: int,
    *,
    rows: int | None = None,
    spikes: int = 0,
    nulls: int = 0,
    gaps: int = 0,
    duplicates: int = 0,
    unsorted: int = 0,
    integer_values: bool = False,
    start: datetime | str | None = None,
) -> list[dict]:
    """Rows ``{"time": "...Z", "value": feet or None}`` for flight ``fid``.

    ``rows`` asks for an exact row count (duplicates included); by default the
    flight's own length decides.  ``spikes`` single rows jump by >= 20000 ft,
    ``nulls`` rows lose their value, ``gaps`` silences last more than five
    minutes, ``duplicates`` rows appear twice in a row and ``unsorted`` pairs
    of nearby rows are swapped.  ``start`` fixes the first timestamp.
    """
    times, values = _build(fid, rows, spikes, nulls, gaps, duplicates, unsorted, start)
    digits = None if integer_values else 1
    return [{"time": t, "value": None if v is None else round(v, digits)} for t, v in zip(times, values, strict=True)]


def flight_json(fid: int, **options) -> bytes:
    """The same flight as :func:`generate_flight`, encoded as compact JSON bytes.

    Skips building a million dicts just to serialise them.
    """
    unknown = set(options) - set(FLIGHT_OPTIONS)
    if unknown:
        raise TypeError(f"unknown flight options: {', '.join(sorted(unknown))}")
    times, values = _build(
        fid,
        options.get("rows"),
        options.get("spikes", 0),
        options.get("nulls", 0),
        options.get("gaps", 0),
        options.get("duplicates", 0),
        options.get("unsorted", 0),
        options.get("start"),
    )
    # %.1f / %.0f round exactly like round(v, 1) / round(v), so the bytes
    # decode to the very rows generate_flight returns.
    fmt = '{"time":"%s","value":%.0f}' if options.get("integer_values") else '{"time":"%s","value":%.1f}'
    nul = '{"time":"%s","value":null}'
    body = ",".join([fmt % (t, v) if v is not None else nul % t for t, v in zip(times, values, strict=True)])
    return ("[" + body + "]").encode("ascii")
