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
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pyarrow as pa

from bench.fleet_common import update_benchmarks
from bench.report import machine
from vantrosk import engine
from vantrosk.engine import _native

TITLE = "## Engine"
SECTION = Path(__file__).resolve().parent / "engine.md"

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
    """The least CPU and the least wall-clock time over the runs (a run at 8 threads takes
    tens of milliseconds: one preempted thread makes it a slow one)."""
    runs = [measure() for _ in range(repeats)]
    return min(cpu for cpu, _ in runs), min(wall for _, wall in runs)


def help_seconds(repeats: int = 7) -> list[float]:
    """Wall-clock seconds of ``vantrosk-fleet --help`` in a new process, each run."""
    command = [sys.executable, "-m", "vantrosk.fleet", "--help"]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)  # warm the file cache
    seconds = []
    for _ in range(repeats):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        seconds.append(time.perf_counter() - start)
    return seconds


def section(n: int, method: str, threads: int, repeats: int, figures: dict, load: list[float]) -> str:
    verdict = lambda met: "met" if met else "**not met**"  # noqa: E731
    per_flight = figures["one_cpu"] / figures["kernels_cpu"]
    scaling = figures["many_rate"] / figures["one_rate"]
    helps = sorted(figures["help"])
    lines = [
        TITLE,
        "",
        f"`python -m bench.engine` (part of `make bench`) on {machine()}; Python {platform.python_version()}. "
        f"Load average (1 min) {load[0]:.1f} at the start, {load[1]:.1f} at the end.",
        "",
        f"{n:,} one-hour 1 Hz flights (3,600 samples, two cruise levels, 25 ft of noise, spikes), the {method} "
        f'method, in one `vantrosk.engine.run` call; best of {repeats}. "Kernels alone": the same kernels called '
        "flight after flight on arrays made ready beforehand (`vantrosk.engine._native.kernels_alone`).",
        "",
        "| measure | figure | target |",
        "|---|---|---|",
        f"| kernels alone, CPU per flight | {figures['kernels_cpu'] / n * 1e3:.3f} ms | |",
        f"| engine, 1 thread, CPU per flight | {figures['one_cpu'] / n * 1e3:.3f} ms ({per_flight:.2f}x the kernels) "
        f"| at most 1.5x: {verdict(per_flight <= 1.5)} |",
        f"| rate, 1 thread | {figures['one_rate']:,.0f} flights/s | |",
        f"| rate, {threads} threads | {figures['many_rate']:,.0f} flights/s ({scaling:.2f}x) "
        f"| at least {0.7 * threads:.1f}x: {verdict(scaling >= 0.7 * threads)} |",
        f"| `vantrosk-fleet --help`, new process | median {statistics.median(helps):.2f} s "
        f"({helps[0]:.2f} to {helps[-1]:.2f}, {len(helps)} runs) "
        f"| at most 0.3 s: {verdict(statistics.median(helps) <= 0.3)} |",
    ]
    if figures.get("sweep"):
        lines += ["", f"Differential sweep (`python -m bench.engine_sweep`): {figures['sweep']}"]
    return "\n".join(lines) + "\n"


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--flights", type=int, default=600)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--method", default="simple")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--sweep", action="store_true", help="also run the differential sweep (a few minutes)")
    args = parser.parse_args(argv)
    load = [os.getloadavg()[0]]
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
    helps = help_seconds()
    print(f"vantrosk-fleet --help: median {statistics.median(helps):.2f} s over {len(helps)} runs")
    sweep = None
    if args.sweep:
        from bench import engine_sweep

        sweep = engine_sweep.main([])
    load.append(os.getloadavg()[0])
    if args.method == "simple":
        figures = {"kernels_cpu": kernels_cpu, "one_cpu": one_cpu, "one_rate": one_rate, "many_rate": many_rate,
                   "help": helps, "sweep": sweep}  # fmt: skip
        text = section(n, args.method, args.threads, args.repeats, figures, load)
        SECTION.write_text(text)
        update_benchmarks(text, title=TITLE, before="## Findings")


if __name__ == "__main__":
    main()
