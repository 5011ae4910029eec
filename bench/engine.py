"""The columnar engine's cost: CPU per flight against the kernels alone on the same
arrays, and the rate at 1 and 8 threads on 600 one-hour 1 Hz flights.

    .venv/bin/python -m bench.engine [--flights 600] [--threads 8] [--method simple]

"Kernels alone" is the simple method's kernels (time order, jump and band tests,
detection, UTC texts) called one flight after another on arrays made ready beforehand
(vantrosk.engine._native.kernels_alone): what the engine adds on top is the reading of
the Arrow columns, the per-flight checks and copies, the pool and the output tables.
Targets: engine CPU per flight <= 1.5x the kernels alone; the rate at 8 threads >= 0.7 x
8 x the one-thread rate."""

from __future__ import annotations

import argparse
import os
import time

import numpy as np
import pyarrow as pa

from vantrosk import engine
from vantrosk.engine import _native

START = 1_714_550_400


def one_hour_flights(count: int, seed: int = 0):
    """`count` flights of 3600 samples a second apart: climb, two cruise levels with a
    step, descent, 25 ft of noise and a few spikes; float64 feet, UTC ns timestamps."""
    rng = np.random.default_rng(seed)
    seconds = np.arange(3600)
    times, values = [], []
    for k in range(count):
        cruise = rng.choice([31000, 33000, 35000, 37000])
        profile = np.interp(seconds, [0, 900, 1800, 1900, 2900, 3600], [0, cruise, cruise, cruise + 2000,
                                                                          cruise + 2000, 0])  # fmt: skip
        noisy = profile + rng.normal(0, 25, 3600)
        spikes = rng.random(3600) < 0.002
        noisy[spikes] += 20000
        times.append((START + k * 7200 + seconds) * 10**9)
        values.append(np.round(noisy, 1))
    offsets = np.arange(count + 1, dtype=np.int64) * 3600
    return np.concatenate(times).astype(np.int64), np.concatenate(values), offsets


def table_of(times, values):
    return pa.table({"time": pa.array(times, pa.int64()).cast(pa.timestamp("ns", "UTC")), "value": values})


def engine_run(table, offsets, threads: int, method: str):
    cpu, wall = time.process_time(), time.perf_counter()
    _, flights = engine.run(table, offsets, time_column="time", value_column="value", threads=threads,
                            noise_method=method)  # fmt: skip
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    statuses = pa.record_batch(flights).column("status").to_pylist()
    assert statuses.count("ok") == len(statuses), set(statuses)
    return cpu, wall


def best_of(repeats, measure):
    return min((measure() for _ in range(repeats)), key=lambda pair: pair[0])


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--flights", type=int, default=600)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--method", default="simple")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args(argv)
    times, values, offsets = one_hour_flights(args.flights)
    table = table_of(times, values)
    n = args.flights

    kernels_cpu = min(_native.kernels_alone(times, values, offsets, 5000.0, 30, 2, 10000)[0]
                      for _ in range(args.repeats))  # fmt: skip
    one_cpu, one_wall = best_of(args.repeats, lambda: engine_run(table, offsets, 1, args.method))
    many_cpu, many_wall = best_of(args.repeats, lambda: engine_run(table, offsets, args.threads, args.method))

    print(f"{n} one-hour 1 Hz flights, method {args.method}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    if args.method == "simple":
        print(f"kernels alone:        {kernels_cpu / n * 1e3:8.3f} ms CPU per flight")
        print(f"engine, 1 thread:     {one_cpu / n * 1e3:8.3f} ms CPU per flight "
              f"({one_cpu / kernels_cpu:.2f}x the kernels; target <= 1.5x)")  # fmt: skip
    else:
        print(f"engine, 1 thread:     {one_cpu / n * 1e3:8.3f} ms CPU per flight")
    one_rate, many_rate = n / one_wall, n / many_wall
    print(f"rate, 1 thread:       {one_rate:10.1f} flights/s")
    print(f"rate, {args.threads} threads:      {many_rate:10.1f} flights/s "
          f"({many_rate / one_rate:.2f}x; target >= {0.7 * args.threads:.1f}x)")  # fmt: skip
    print(f"CPU, {args.threads} threads:       {many_cpu / n * 1e3:8.3f} ms per flight")


if __name__ == "__main__":
    main()
