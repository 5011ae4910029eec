"""What pictures cost: one flight's picture written as PNG, and the fleet picture of a
results file of 10,000 flights (read back, drawn, written).

``vantrosk-fleet --plots`` draws a picture per flight in the workers, so the flight
picture's seconds are added to every flight's analysis; the fleet picture is drawn
once at the end of a run."""

from __future__ import annotations

import json

import pytest

from bench.inputs import FLIGHTS_DIR, real_flights, sample_table

pytest.importorskip("matplotlib")

from vantrosk.plot import plot_fleet, plot_flight, save_figure  # noqa: E402
from vantrosk.quelmar import AltitudeAnalyzer  # noqa: E402


@pytest.mark.skipif(not FLIGHTS_DIR.is_dir(), reason="../shared/flights is absent")
@pytest.mark.parametrize("method", ["simple", "dbscan"])
def test_flight_picture(benchmark, tmp_path, method):
    [flight] = [f for f in real_flights() if f.fid == 6]
    raw = sample_table(flight.body())
    analyzer = AltitudeAnalyzer(6, api_url="http://127.0.0.1:9/", noise_method=method)
    filtered, _ = analyzer.dbscan_noise_filter(raw) if method == "dbscan" else analyzer.simple_noise_filter(raw)
    levels, _ = analyzer.detect_level_flights(filtered)
    path = tmp_path / "flight.png"
    benchmark.group = "pictures"
    benchmark.pedantic(lambda: save_figure(plot_flight(raw, filtered, levels, fid=6, method=method), path),
                       rounds=10, warmup_rounds=1, iterations=1)  # fmt: skip


def test_fleet_picture_of_a_results_file(benchmark, tmp_path):
    from vantrosk.fleet import read_fleet_results

    results = tmp_path / "fleet.jsonl"
    with open(results, "w", encoding="utf-8") as out:
        for fid in range(10_000):
            start = 1_714_550_400 + 600 * fid
            levels = [{"start": f"{_iso(start + 3600 * k)}", "end": f"{_iso(start + 3600 * k + 2400)}",
                       "duration_s": 2400, "duration": "00:40:00", "altitude": 30000 + 1000 * ((fid + k) % 10)}
                      for k in range(fid % 4)]  # fmt: skip
            out.write(json.dumps({"fid": fid, "error": None, "reason": None, "noise_method": "simple",
                                  "timezone": "UTC", "metrics": {}, "level_flights": levels}) + "\n")  # fmt: skip

    def draw():
        read = read_fleet_results(results)
        save_figure(plot_fleet(read.level_flights, flights=read.flights, failed=read.failed), tmp_path / "fleet.png")

    benchmark.group = "pictures"
    benchmark.pedantic(draw, rounds=3, warmup_rounds=1, iterations=1)


def _iso(seconds: int) -> str:
    from datetime import UTC, datetime

    return datetime.fromtimestamp(seconds, UTC).isoformat()
