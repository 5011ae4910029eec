"""What the benchmarks run on: the real flights and the synthetic sweep.

Inputs are built the way the fetch stage builds its table (decoded JSON into
a DataFrame, "time" converted to UTC), so the filters and the detection see
exactly what they see in a pipeline run.
"""

from __future__ import annotations

import gzip
import json
import pathlib
import pickle
import sys
from dataclasses import dataclass

import pandas as pd

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
FLIGHTS_DIR = REPO_ROOT.parent / "shared" / "flights"
CACHE_DIR = REPO_ROOT / "build" / "bench" / "inputs"

if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

# The fid the synthetic flights are generated under; the real ones use 1-8.
SYNTHETIC_FID = 4242
REAL_TABLE = "recorded"
SYNTHETIC_TABLE = "adc_l_r_a_4_alt_1013"

STAGES = ("fetch_data", "simple_noise_filter", "dbscan_noise_filter", "detect_level_flights", "analyze_flight")
SIZES = (1_000, 10_000, 100_000, 1_000_000)
# The silhouette search is quadratic in the row count.
DBSCAN_SIZES = (1_000, 5_000, 20_000)


def fault_options(rows: int) -> dict:
    """Faults in proportion to the length, so the filters have work to do.

    No nulls: scikit-learn's DBSCAN rejects NaN, so that filter would stop at
    its first fit (real flights 7 and 8 carry nulls and show that path)."""
    return {
        "rows": rows,
        "spikes": rows // 1000,
        "gaps": 3,
        "unsorted": rows // 1000,
    }


def service_arguments(rows: int) -> list[str]:
    args = []
    for name, value in fault_options(rows).items():
        args += [f"--{name}", str(value)]
    return args


@dataclass(frozen=True)
class Flight:
    label: str  # "3-belevingsvlucht" or "synthetic-100000"
    kind: str  # "real" or "synthetic"
    fid: int
    rows: int
    path: pathlib.Path | None = None

    @property
    def table(self) -> str:
        return REAL_TABLE if self.kind == "real" else SYNTHETIC_TABLE

    def body(self) -> bytes:
        """The JSON the service answers with for this flight."""
        if self.path is not None:
            return gzip.decompress(self.path.read_bytes())
        from service.generator import flight_json

        return flight_json(self.fid, **fault_options(self.rows))


def real_flights() -> list[Flight]:
    if not FLIGHTS_DIR.is_dir():
        return []
    flights = []
    for path in sorted(FLIGHTS_DIR.glob("*.json.gz"), key=lambda p: int(p.name.split("-", 1)[0])):
        with gzip.open(path, "rt", encoding="utf-8") as handle:
            rows = len(json.load(handle))
        flights.append(Flight(path.name.split(".", 1)[0], "real", int(path.name.split("-", 1)[0]), rows, path))
    return flights


def synthetic_flight(rows: int) -> Flight:
    return Flight(f"synthetic-{rows}", "synthetic", SYNTHETIC_FID, rows)


def sample_table(body: bytes) -> pd.DataFrame:
    df = pd.DataFrame(json.loads(body))
    df["time"] = pd.to_datetime(df["time"], utc=True)
    return df[["time", "value"]]


def stage_input(flight: Flight, stage: str):
    """The argument the stage is called with (after self).

    Detection gets what the simple filter leaves, as in a pipeline run; the
    fetch stage and the pipeline get the flight id. Frames are cached on disk
    so that fresh measuring processes need not rebuild a million rows."""
    if stage in ("fetch_data", "analyze_flight"):
        return flight.fid
    name = "filtered" if stage == "detect_level_flights" else "table"
    cached = CACHE_DIR / f"{flight.label}.{name}.pkl"
    if cached.exists():
        return pd.read_pickle(cached)
    table = sample_table(flight.body())
    if name == "filtered":
        from bench.baseline import BaselineAnalyzer

        table, _ = BaselineAnalyzer(flight.fid).simple_noise_filter(table)
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    table.to_pickle(cached, protocol=pickle.HIGHEST_PROTOCOL)
    return table
