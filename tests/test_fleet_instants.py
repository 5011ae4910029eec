"""A level flight's instants are those of the samples that bound it, on the engine and on the
per-flight path alike: in the hour a clock goes back, its wall-clock text has two readings,
and its start, end and duration_s come from the samples, not from the text."""

from __future__ import annotations

import pandas as pd
import pytest

from vantrosk.fleet import analyze_samples

pytest.importorskip("pyarrow")

# A cruise at 35000 ft through the hour the clocks go back, a sample a minute: (zone, first
# and last sample in UTC, the level flight as the table's zone writes it, its seconds).
CLOCK_CHANGES = [
    ("Europe/Amsterdam", "2024-10-27T00:10:00Z", "2024-10-27T01:50:00Z",
     "2024-10-27T02:10:00+02:00", "2024-10-27T02:50:00+01:00", 6000),
    ("America/New_York", "2024-11-03T05:10:00Z", "2024-11-03T06:50:00Z",
     "2024-11-03T01:10:00-04:00", "2024-11-03T01:50:00-05:00", 6000),
    ("Australia/Lord_Howe", "2024-04-06T14:35:00Z", "2024-04-06T15:25:00Z",
     "2024-04-07T01:35:00+11:00", "2024-04-07T01:55:00+10:30", 3000),
]  # fmt: skip


@pytest.mark.parametrize("engine", [True, False], ids=["engine", "per-flight"])
@pytest.mark.parametrize("zone, first, last, start, end, seconds", CLOCK_CHANGES, ids=[c[0] for c in CLOCK_CHANGES])
def test_a_level_flight_across_a_clock_change_keeps_its_samples_instants(
    engine, zone, first, last, start, end, seconds
):
    times = pd.date_range(first, last, freq="1min")
    frame = pd.DataFrame({"flight_id": 1, "time": times, "value": 35000.0})
    (result,) = analyze_samples(frame, timezone=zone, engine=engine, workers=1)
    assert result["error"] is None, result["reason"]
    (level,) = result["level_flights"]
    assert (level["start"], level["end"], level["duration_s"], level["altitude"]) == (start, end, seconds, 35000)
