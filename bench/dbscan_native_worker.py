"""One DBSCAN filter call in a fresh process, on the native path or forced
through scikit-learn.

    python -m bench.dbscan_native_worker CASE native|scikit-learn [BASE_URL]

CASE is a recorded flight ("3-belevingsvlucht", fetched from the sample
service at BASE_URL, so the peak covers fetching and filtering), a synthetic
flight ("synthetic-10000"), "integer-100000" (integer altitudes in levels) or
"distinct-16000" (every value distinct, the kernels' worst case). Prints one
JSON object: the filter's wall-clock seconds, the rows kept, the chosen
min_samples and the process's peak resident memory in MiB.
"""

from __future__ import annotations

import json
import logging
import resource
import sys
import time

import numpy as np
import pandas as pd
from sklearn.cluster import DBSCAN

import vantrosk.quelmar as quelmar
from bench.inputs import real_flights, stage_input, synthetic_flight


class ChosenParams(logging.Handler):
    chosen = None

    def emit(self, record):
        message = record.getMessage()
        if message.startswith("Using DBSCAN params"):
            ChosenParams.chosen = int(message.rsplit("=", 1)[1])


def generated(kind: str, rows: int) -> pd.DataFrame:
    rng = np.random.default_rng(rows)
    if kind == "integer":
        levels = np.repeat(rng.integers(30, 400, rows // 500 + 1) * 100, 500)[:rows]
        values = levels + rng.integers(-30, 31, rows)
    else:
        # Every value distinct, yet every candidate finds clusters and noise,
        # so all nine are scored: dense runs 0.002 ft apart, one row in
        # sixteen isolated 10 ft from everything.
        isolated = rows // 16
        dense = 10_000.0 + np.arange(rows - isolated) * 0.002
        values = rng.permutation(np.r_[dense, 50_000.0 + np.arange(isolated) * 10.0])
    times = pd.date_range("2024-01-01", periods=rows, freq="4s", tz="UTC")
    return pd.DataFrame({"time": times, "value": values})


def main(argv):
    case, path = argv[:2]
    base_url = argv[2] if len(argv) > 2 else None
    if path == "scikit-learn":
        quelmar.DBSCAN = type("DBSCAN", (DBSCAN,), {})  # not scikit-learn's own: the filter calls it
    logger = logging.getLogger("vantrosk")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(ChosenParams())

    kind, _, size = case.partition("-")
    if kind in ("integer", "distinct"):
        analyzer, df = quelmar.AltitudeAnalyzer(1), generated(kind, int(size))
    elif kind == "synthetic":
        analyzer, df = quelmar.AltitudeAnalyzer(1), stage_input(synthetic_flight(int(size)), "dbscan_noise_filter")
    else:
        flight = next(f for f in real_flights() if f.label == case)
        analyzer = quelmar.AltitudeAnalyzer(flight.fid, table=flight.table, api_url=base_url)
        df, _ = analyzer.fetch_data(flight.fid)
    start = time.perf_counter()
    frame, _ = analyzer.dbscan_noise_filter(df)
    seconds = time.perf_counter() - start
    print(
        json.dumps(
            {
                "case": case,
                "path": path,
                "rows": len(df),
                "seconds": seconds,
                "kept": None if frame is None else len(frame),
                "min_samples": ChosenParams.chosen,
                "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
            }
        )
    )


if __name__ == "__main__":
    main(sys.argv[1:])
