"""Results per second through the fleet's own machinery: flights that cost nothing.

    python -m bench.fleet_overhead [--flights 100000] [--workers N] [--repeats 3]

Runs vantrosk-fleet (its executor, submission, result handling and JSON-lines
writer) on local workers whose analysis returns a typical result at once
(bench/null_flight.py), and reports the sustained rate from the first tenth of the
results to the last: what the fleet can carry when flights cost nothing."""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parent.parent

RUN = r"""
import json, resource, sys, time
import multiprocessing.forkserver as forkserver
from vantrosk.fleet import cli
from vantrosk.fleet.outputs import jsonl_file
from vantrosk.fleet.running import run

plain = forkserver.set_forkserver_preload
forkserver.set_forkserver_preload = lambda names: plain([*names, "bench.null_flight"])

if sys.argv[2] == "one-per-task":  # the machinery as it was before batches, for comparison
    sizer = run.BatchSizer
    run.BatchSizer = lambda largest=1: sizer(largest=1)
count, marks = int(sys.argv[1]), {}
tenth = max(count // 10, 1)
original = jsonl_file.JsonlWriter.write
seen = 0

def write(self, result):
    global seen
    original(self, result)
    seen += 1
    if seen == tenth or seen == count:
        marks[seen] = time.perf_counter()

jsonl_file.JsonlWriter.write = write
start = time.perf_counter()
status = cli.main(sys.argv[3:])
wall = time.perf_counter() - start
usage = resource.getrusage(resource.RUSAGE_SELF)  # the parent alone: its threads, not its workers
print(json.dumps({"status": status, "count": seen, "wall": wall, "parent_cpu": usage.ru_utime + usage.ru_stime,
                  "sustained": (count - tenth) / (marks[count] - marks[tenth])}))
"""


def run_once(count: int, workers: int, output: Path, batches: bool = True) -> dict:
    output.unlink(missing_ok=True)
    args = [f"0-{count - 1}", "--api-url", "http://127.0.0.1:9/", "--workers", str(workers), "--no-progress",
            "-o", str(output)]  # fmt: skip
    mode = "batches" if batches else "one-per-task"
    done = subprocess.run([sys.executable, "-c", RUN, str(count), mode, *args], cwd=REPO_ROOT, capture_output=True,
                          text=True, check=True)  # fmt: skip
    return json.loads(done.stdout.splitlines()[-1])


def measure(count: int, workers: int, repeats: int, batches: bool = True) -> dict:
    """The best sustained rate of ``repeats`` runs, each run's figures, and the parent's CPU per result."""
    with tempfile.TemporaryDirectory() as folder:
        runs = [run_once(count, workers, Path(folder) / "null.jsonl", batches) for _ in range(max(repeats, 1))]
    for run in runs:
        run["parent_cpu_per_result"] = run["parent_cpu"] / run["count"]
    best = max(runs, key=lambda run: run["sustained"])
    return {"count": count, "workers": workers, "best": best["sustained"], "runs": runs, "batches": batches}


def describe(data: dict) -> str:
    runs = data["runs"]
    rates = ", ".join(f"{r['sustained']:,.0f}/s" for r in runs)
    walls = ", ".join(f"{r['wall']:.1f} s" for r in runs)
    cpu = ", ".join(f"{1e6 * r['parent_cpu_per_result']:.0f} us" for r in runs)
    return (
        f"{data['count']:,} do-nothing flights on {data['workers']} local workers"
        + ("" if data.get("batches", True) else ", one flight per task")
        + ": best sustained "
        f"{data['best']:,.0f} results/s (runs {rates}; wall clock {walls}; the parent's CPU per result, "
        f"start-up included, {cpu})"
    )


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.fleet_overhead", description=__doc__.splitlines()[0])
    parser.add_argument("--flights", type=int, default=100_000)
    parser.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--compare", action="store_true", help="also run one flight per task, as before batches")
    args = parser.parse_args(argv)
    print(f"load {os.getloadavg()[0]:.1f}: " + describe(measure(args.flights, args.workers, args.repeats)))
    if args.compare:
        print(f"load {os.getloadavg()[0]:.1f}: " + describe(measure(args.flights, args.workers, args.repeats, False)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
