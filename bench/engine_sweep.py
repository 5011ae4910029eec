"""The differential sweep behind the engine's test suite: many more flights (other seeds),
either filter, against the per-flight path on the library path, field by field
(tests/test_engine.py holds the same check on the flights the suite can afford).

    .venv/bin/python -m bench.engine_sweep [--batches 20] [--flights 200] [--method simple|dbscan]
"""

from __future__ import annotations

import argparse
import sys
import time
from collections import Counter
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(REPO_ROOT / "tests"), str(REPO_ROOT)]

from engine_flights import batch, flights  # noqa: E402
from test_engine import LAYOUTS, SIMPLE_SETTINGS, assert_engine_matches  # noqa: E402


def main(argv=None) -> str:
    """Run the sweep; returns its summary line."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=20)
    parser.add_argument("--flights", type=int, default=200)
    parser.add_argument("--method", default="simple")
    parser.add_argument("--seed", type=int, default=10_000)
    args = parser.parse_args(argv)
    statuses: Counter = Counter()
    start = time.perf_counter()
    for k in range(args.batches):
        settings = dict(SIMPLE_SETTINGS[k % len(SIMPLE_SETTINGS)])
        if args.method == "dbscan":
            settings = {"noise_method": "dbscan", "dbscan_eps": [0.51, 1.0, 30.0][k % 3]}
        unit, time_type, tz, value_type = LAYOUTS[k % len(LAYOUTS)]
        made = flights(args.seed + k, args.flights, unit, settings.get("minutes", 2))
        table, offsets = batch(made, unit, time_type=time_type, tz=tz, value_type=value_type)
        got = assert_engine_matches(table, offsets, settings, time_unit=unit, int_times=time_type == "int64",
                                    threads=8, min_ok=0.0)  # fmt: skip
        statuses.update(r["status"] for r in got)
        print(f"batch {k}: {len(got)} flights match ({dict(Counter(r['status'] for r in got))})", flush=True)
    total = sum(statuses.values())
    summary = (f"{total:,} flights in {time.perf_counter() - start:.0f} s, {args.method} method, every field "
               f"equal or handed back for a stated reason: {dict(statuses)}")  # fmt: skip
    print(summary)
    return summary


if __name__ == "__main__":
    main()
