"""The per-flight path a table's flight goes through today, on the library path, as the
engine's reference: the flight sample table fleet/samples.py builds from the flight's Arrow
rows, then the analyzer's own stages chained as fleet/worker.py chains them, with the
module's pandas and numpy rebound to copies so that no native path (which shares the
engine's kernels) is taken."""

from __future__ import annotations

import contextlib
import datetime as dt
import types

import numpy as np
import pandas as pd
import pyarrow as pa

import vantrosk.quelmar as q
from vantrosk.fleet.inputs.samples import TYPED, FlightSamples, sample_table

EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.UTC)
FIELDS = ("start", "end", "altitude", "start_time", "end_time", "duration", "start_iso", "end_iso")


def _copy_of(module):
    namespace = types.ModuleType(module.__name__)
    namespace.__dict__.update({k: v for k, v in vars(module).items() if not k.startswith("__")})
    return namespace


class _Log:
    """The analyzer's logger: keeps the error lines, which tell a stage that failed."""

    def __init__(self):
        self.errors: list[str] = []

    def debug(self, message):
        pass

    warning = debug

    def error(self, message):
        self.errors.append(message)


@contextlib.contextmanager
def library_path():
    """The module's pd and np rebound to copies (no native path), and DatetimeArray.strftime
    recording the instants it writes, so that the level flights' bounding samples are read
    from the frames themselves."""
    written: list[np.ndarray] = []
    strftime = pd.arrays.DatetimeArray.strftime

    def recording(self, *args, **kwargs):
        written.append(self.as_unit("ns").asi8.copy())
        return strftime(self, *args, **kwargs)

    saved = q.pd, q.np
    q.pd, q.np = _copy_of(pd), _copy_of(np)
    pd.arrays.DatetimeArray.strftime = recording
    try:
        yield written
    finally:
        q.pd, q.np = saved
        pd.arrays.DatetimeArray.strftime = strftime


def iso_text(ns: int, tz) -> str:
    """datetime.isoformat() of the instant as an aware datetime in the zone."""
    moment = EPOCH + dt.timedelta(microseconds=ns // 1000)
    zone = dt.UTC if isinstance(tz, str) else tz
    return moment.astimezone(zone).isoformat()


class Reference:
    """One analyzer on the library path; `flight` gives what the engine must give."""

    def __init__(
        self,
        written,
        *,
        noise_method="simple",
        minutes=2,
        altitude=10000,
        jump_threshold=5000,
        window_size=30,
        dbscan_eps=0.51,
        zone="",
    ):
        self.written = written
        self.analyzer = q.AltitudeAnalyzer(
            0, minutes=minutes, altitude=altitude, timezone=zone or "", noise_method=noise_method, dbscan_eps=dbscan_eps
        )
        self.analyzer.simple_jump_threshold = jump_threshold
        self.analyzer.simple_window_size = window_size
        self.log = self.analyzer.logger = _Log()

    def flight(self, times: pa.Array, values: pa.Array, time_unit: str = "s") -> dict:
        """status ("ok", "no_samples", "filtered_out", or the stage that failed:
        "fetch_failed", "filter_failed", "detect_failed"), the counts and the level flights."""
        a = self.analyzer
        try:
            raw = sample_table(FlightSamples(0, times, values, TYPED, time_unit))
        except Exception:  # noqa: BLE001  (the worker's fetch failure)
            return {"status": "fetch_failed"}
        if raw.empty:
            return {"status": "no_samples", "samples_fetched": 0, "samples_kept": None, "level_flights": []}
        out = {"samples_fetched": len(raw), "samples_kept": None, "level_flights": []}
        stage = a.dbscan_noise_filter if a.noise_method == "dbscan" else a.simple_noise_filter
        errors = len(self.log.errors)
        filtered, _ = stage(raw)
        if filtered is None:
            return {**out, "status": "filter_failed", "error": self.log.errors[errors:]}
        out["samples_kept"] = len(filtered)
        if filtered.empty:
            return {**out, "status": "filtered_out"}
        self.written.clear()
        levels, _ = a.detect_level_flights(filtered)
        if len(self.log.errors) > errors:
            return {**out, "status": "detect_failed", "error": self.log.errors[errors:]}
        rows = []
        if not levels.empty:
            starts, ends = self.written  # start_time, then end_time, in merge order
            for label, start_time, end_time, duration, altitude in zip(
                levels.index,
                levels["start_time"],
                levels["end_time"],
                levels["duration"],
                levels["altitude"],
                strict=True,
            ):
                start, end = int(starts[label]), int(ends[label])
                rows.append({"start": start, "end": end, "altitude": int(altitude), "start_time": start_time,
                             "end_time": end_time, "duration": duration, "start_iso": iso_text(start, a.timezone),
                             "end_iso": iso_text(end, a.timezone)})  # fmt: skip
        return {**out, "status": "ok", "level_flights": rows}


def engine_results(levels, flights) -> list[dict]:
    """The engine's two tables as one dict per flight, shaped as Reference.flight's."""
    level_table = pa.record_batch(levels).to_pydict()
    flight_table = pa.record_batch(flights).to_pydict()
    results = [
        {"status": status, "samples_fetched": fetched, "samples_kept": kept, "level_flights": [],
         "filter_s": filter_s, "detect_s": detect_s}
        for status, fetched, kept, filter_s, detect_s in zip(
            flight_table["status"], flight_table["samples_fetched"], flight_table["samples_kept"],
            flight_table["filter_s"], flight_table["detect_s"], strict=True)
    ]  # fmt: skip
    assert flight_table["flight"] == list(range(len(results)))
    for k, flight in enumerate(level_table["flight"]):
        results[flight]["level_flights"].append({field: level_table[field][k] for field in FIELDS})
    return results
