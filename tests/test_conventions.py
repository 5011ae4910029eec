"""Shared readings of the analyzer's output: level-flight wall-clock times to instants at
both clock changes, the empty zone, and the order of fids."""

from __future__ import annotations

import pandas as pd
import pytest

from vantrosk.conventions import fid_sort_key, level_flight_span, zone_name
from vantrosk.fleet.results import level_flight_records

AMSTERDAM = "Europe/Amsterdam"

# (zone, start text, end text, start ISO, end ISO, seconds)
SPANS = [
    # autumn: 02:00-03:00 comes twice; 02:50 summer time to 02:10 winter time is 20 minutes
    (AMSTERDAM, "2024-10-27 02:50:00", "2024-10-27 02:10:00",
     "2024-10-27T02:50:00+02:00", "2024-10-27T02:10:00+01:00", 1200),
    # autumn, both in the repeated hour in order: the first reading of each
    (AMSTERDAM, "2024-10-27 02:10:00", "2024-10-27 02:50:00",
     "2024-10-27T02:10:00+02:00", "2024-10-27T02:50:00+02:00", 2400),
    # autumn, across the change from before to after the repeated hour
    (AMSTERDAM, "2024-10-27 01:30:00", "2024-10-27 03:30:00",
     "2024-10-27T01:30:00+02:00", "2024-10-27T03:30:00+01:00", 3 * 3600),
    # spring: 02:00-03:00 never happens; 01:50 to 03:10 is 20 minutes
    (AMSTERDAM, "2024-03-31 01:50:00", "2024-03-31 03:10:00",
     "2024-03-31T01:50:00+01:00", "2024-03-31T03:10:00+02:00", 1200),
    ("America/New_York", "2024-11-03 01:50:00", "2024-11-03 01:10:00",
     "2024-11-03T01:50:00-04:00", "2024-11-03T01:10:00-05:00", 1200),
    # an empty zone is UTC, where no hour repeats
    ("", "2024-10-27 02:50:00", "2024-10-27 03:10:00", "2024-10-27T02:50:00+00:00", "2024-10-27T03:10:00+00:00", 1200),
]  # fmt: skip


@pytest.mark.parametrize("zone, start, end, start_iso, end_iso, seconds", SPANS)
def test_level_flight_span_at_clock_changes(zone, start, end, start_iso, end_iso, seconds):
    first, last = level_flight_span(start, end, zone)
    assert (first.isoformat(), last.isoformat()) == (start_iso, end_iso)
    assert (last - first).total_seconds() == seconds


@pytest.mark.parametrize("zone, start, end, start_iso, end_iso, seconds", SPANS)
def test_level_flight_records_read_the_times_alike(zone, start, end, start_iso, end_iso, seconds):
    import pytz

    table = pd.DataFrame({"start_time": [start], "end_time": [end], "duration": ["00:20:00"], "altitude": [35000]})
    analyzer_zone = pytz.timezone(zone) if zone else "UTC"  # the analyzer keeps plain "UTC" for ""
    (record,) = level_flight_records(table, analyzer_zone)
    assert record == {"start": start_iso, "end": end_iso, "duration_s": seconds, "duration": "00:20:00",
                      "altitude": 35000}  # fmt: skip


def test_the_picture_draws_the_autumn_band_as_wide_as_the_record():
    pytest.importorskip("matplotlib")
    from vantrosk.plot.flight_samples import level_bands

    zone, start, end, *_, seconds = SPANS[0]
    table = pd.DataFrame({"start_time": [start], "end_time": [end], "duration": ["00:20:00"], "altitude": [35000]})
    ((left, right, _, duration),) = level_bands(table, zone)
    assert duration.total_seconds() == seconds
    assert right - left == pytest.approx(seconds / 86400)  # matplotlib dates count days


@pytest.mark.parametrize("zone, name", [("", "UTC"), ("UTC", "UTC"), (AMSTERDAM, AMSTERDAM)])
def test_an_empty_zone_is_utc(zone, name):
    import pytz

    assert zone_name(zone) == name
    assert zone_name(pytz.timezone(name)) == name


def test_fids_sort_numbers_first_then_names():
    import numpy as np

    fids = ["beta", 10, "2", np.int64(3), "alpha", 1]
    assert sorted(fids, key=fid_sort_key) == [1, "2", 3, 10, "alpha", "beta"]


@pytest.mark.parametrize(
    "fids,order",
    [
        (["-1", "-10", "-2", 2, "+1"], ["-10", "-2", "-1", "+1", 2]),
        (["a10", "a2", "a", "a1b", "A"], ["A", "a", "a1b", "a2", "a10"]),
        (["007", 7, "7", "10"], [7, "007", "7", "10"]),  # one number three ways: by the text
        (["9" * 5000, "-" + "9" * 5000, "1", "x" + "9" * 5000], ["-" + "9" * 5000, "1", "9" * 5000, "x" + "9" * 5000]),
    ],
    ids=["signed", "digits-inside-names", "ties", "thousands-of-digits"],
)
def test_fids_sort_in_natural_order(fids, order):
    assert sorted(fids, key=fid_sort_key) == order


WALL_CLOCK_TEXTS = [
    "2024-05-01 12:32:54", "2024-02-29 23:59:59", "0001-01-01 00:00:00",  # read directly
    "2023-02-29 10:00:00", "2024-05-01 24:00:00", "2024-05-01 12:60:00", "2024-05-01 12:00:60",
    "2024-13-01 00:00:00", "0000-01-01 00:00:00",  # the fields' shape, not a time: strptime refuses
    "2024-5-1 1:2:3", "2024-05-01T12:32:54", "2024-05-01 12:32:54.5", " 2024-05-01 12:32:54",
    "２０２４-05-01 12:32:54",  # other shapes: strptime reads or refuses them
]  # fmt: skip


@pytest.mark.parametrize("text", WALL_CLOCK_TEXTS)
def test_wall_clock_texts_read_as_strptime_reads_them(text):
    from datetime import datetime

    from vantrosk.conventions import _wall_clock

    try:
        expected = datetime.strptime(text, "%Y-%m-%d %H:%M:%S")
    except ValueError as exc:
        with pytest.raises(ValueError) as refused:
            _wall_clock(text)
        assert str(refused.value) == str(exc)
    else:
        assert _wall_clock(text) == expected and _wall_clock(text).tzinfo is None
