"""Generated flights for the engine's differential tests and sweep: the sample service's
synthetic flights and hand-made hostile ones, as Arrow batches of many flights."""

from __future__ import annotations

import math

import numpy as np
import pyarrow as pa

from service.generator import generate_flight

TICKS = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}
START = 1_714_550_400  # 2024-05-01 00:00:00 UTC
# Rounded altitudes on every edge: halves to even (250 -> 200, 350 -> 400, 34950 and
# 35050 -> 35000), the default minimum altitude itself (10000, and 10049 rounding to it).
LEVELS = [0, 250, 350, 3000, 9999, 10000, 10049, 10050, 12000, 34950, 35000, 35050, 36000]


def _service_flight(rng, seed, unit):
    rows = int(rng.integers(30, 160))
    records = generate_flight(
        seed, rows=rows, spikes=int(rng.integers(0, 4)), nulls=int(rng.integers(0, 3)) * int(rng.random() < 0.3),
        gaps=int(rng.integers(0, 3)), duplicates=int(rng.integers(0, 3)) * int(rng.random() < 0.3),
        unsorted=int(rng.integers(0, 4)), integer_values=bool(rng.random() < 0.4),
    )  # fmt: skip
    seconds = [int(np.datetime64(r["time"].rstrip("Z"), "s").astype(np.int64)) for r in records]
    times = [s * TICKS[unit] + int(rng.integers(0, TICKS[unit])) * int(rng.random() < 0.5) for s in seconds]
    return times, [r["value"] for r in records]


def _level_flight(rng, unit, minutes):
    """Segments at edge altitudes lasting exactly the minimum or one tick more, with gaps of
    exactly five minutes or one tick more, a little jitter, some spikes, a few rows swapped."""
    tick = TICKS[unit]
    t = START * tick + int(rng.integers(0, 86400 * tick))
    times, values = [], []
    for _ in range(int(rng.integers(1, 6))):
        level = float(rng.choice(LEVELS))
        length = minutes * 60 * tick + int(rng.choice([0, 1, -1, 60 * tick, 600 * tick]))
        steps = max(int(rng.integers(2, 40)), 2)
        length = max(length, steps)  # strictly rising times, unless rows are swapped below
        for k in range(steps):
            times.append(t + length * k // (steps - 1))
            values.append(level + float(rng.choice([0, 0, 0, 10, -10, 49, 6000])) * (rng.random() < 0.2))
        t = times[-1] + int(rng.choice([1, 300 * tick, 300 * tick + 1, 30 * tick]))
    for _ in range(int(rng.integers(0, 3))):
        a, b = rng.integers(0, len(times), 2)
        times[a], times[b] = times[b], times[a]
    return times, values


def _hostile_flight(rng, unit):
    tick = TICKS[unit]
    size = int(rng.choice([0, 1, 2, 3, 4, 19, 20, 21, 50, 200]))
    steps = rng.integers(0 if rng.random() < 0.2 else 1, 30 * tick, size)
    times = [int(x) for x in START * tick + np.cumsum(steps)]
    values = [float(v) for v in rng.choice([35000.0, 35000.0, 35100.0, 12000.0, 0.0], size)]
    for i in range(size):
        r = rng.random()
        if r < 0.03:
            values[i] = math.nan
        elif r < 0.05:
            values[i] = math.inf * (1 if rng.random() < 0.5 else -1)
        elif r < 0.07:
            values[i] = -0.0
        elif r < 0.09:
            values[i] = None
        elif r < 0.095:
            values[i] = float(2**53 + 2) if rng.random() < 0.5 else 1e300
        elif r < 0.10:
            times[i] = None
    if size and rng.random() < 0.05:
        values = [None] * size
    if rng.random() < 0.5:
        rng.shuffle(times)
    return times, values


def flights(seed: int, count: int, unit: str, minutes: int = 2):
    """`count` flights (times in ticks of `unit`, None for a missing one; values), the
    last one without rows."""
    rng = np.random.default_rng(seed)
    made = []
    count -= 1
    for k in range(count):
        kind = k % 3
        if kind == 0:
            made.append(_service_flight(rng, seed * 1000 + k, unit))
        elif kind == 1:
            made.append(_level_flight(rng, unit, minutes))
        else:
            made.append(_hostile_flight(rng, unit))
    made.append(([], []))
    return made


def _integers(values):
    out = []
    for v in values:
        if v is None or not math.isfinite(v):
            out.append(None)
        else:
            out.append(int(round(v)) if abs(v) < 2**62 else 2**62)
    return out


def batch(made, unit: str, *, time_type: str = "timestamp", tz: str | None = "UTC", value_type: str = "float64"):
    """The flights as one Arrow table (columns "time" and "value") and their row offsets.
    time_type "timestamp" (of `unit`, zone `tz`) or "int64"; value_type "float64" or "int64"."""
    times = [t for flight_times, _ in made for t in flight_times]
    values = [v for _, flight_values in made for v in flight_values]
    if value_type == "int64":
        values = _integers(values)
        value_array = pa.array(values, pa.int64())
    else:
        value_array = pa.array(values, pa.float64())
    if time_type == "int64":
        time_array = pa.array(times, pa.int64())
    else:
        time_array = pa.array(times, pa.int64()).cast(pa.timestamp(unit, tz))
    offsets = np.cumsum([0] + [len(t) for t, _ in made]).astype(np.int64)
    return pa.table({"time": time_array, "value": value_array}), offsets
