"""Flights that cost nothing, for measuring the fleet's own machinery (bench.fleet_overhead).

Imported in the fork server of the local workers, it replaces the worker's analysis
with one that returns a typical result at once; the parent pickles the analysis by
name, so the workers run this one."""

from __future__ import annotations

import vantrosk.fleet.running.fid_engine as fid_engine
import vantrosk.fleet.running.worker as worker

_LEVELS = [
    {"start": "2024-05-01T12:05:26+00:00", "end": "2024-05-01T12:41:28+00:00", "duration_s": 2162,
     "duration": "00:36:02", "altitude": 35000},
    {"start": "2024-05-01T13:09:20+00:00", "end": "2024-05-01T14:08:01+00:00", "duration_s": 3521,
     "duration": "00:58:41", "altitude": 39000},
]  # fmt: skip


def null_analyse(task) -> dict:
    return {
        "fid": task.fid, "error": None, "reason": None, "samples_fetched": 3600, "samples_kept": 3597,
        "noise_method": "simple", "timezone": "UTC",
        "metrics": {"fetch": 0.002, "filter": 0.001, "detect": 0.0005, "total": 0.0035},
        "level_flights": list(_LEVELS),
    }  # fmt: skip


worker.analyse = null_analyse
fid_engine.ENABLED = False  # every flight to the analysis above
