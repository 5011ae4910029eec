"""A flight that fails never drops out of a level-flight table unsaid: level_flights_of raises
FlightFailed naming it (a Dask frame when it is computed), or gives it a row of its own."""

from __future__ import annotations

import pandas as pd
import pytest

from vantrosk.fleet import level_flights_of
from vantrosk.fleet.errors import FlightFailed, OptionError

START = 1_572_773_290  # 2019-11-03 09:28:10 UTC


def three_flights() -> pd.DataFrame:
    """Flights 1, 2 and 3 alike: 100 samples at 11000 ft then 100 at 20000 ft, 10 s apart."""
    rows = [(fid, START + 10 * i, 11000 if i < 100 else 20000) for fid in (1, 2, 3) for i in range(200)]
    return pd.DataFrame(rows, columns=["flight_id", "time", "value"])


def with_text_in_flight_2() -> pd.DataFrame:
    frame = three_flights().astype({"value": object})
    frame.loc[205, "value"] = "abc"  # the sixth sample of flight 2
    return frame


# Each flight's two level flights, read off the samples: the first from the first sample to
# the last at 11000 ft, the second from the first at 20000 ft to the last.
LEVELS = [
    ("2019-11-03 09:28:10+00:00", "2019-11-03 09:44:40+00:00", 990, 11000),
    ("2019-11-03 09:45:00+00:00", "2019-11-03 10:01:20+00:00", 980, 20000),
]
TEXT_IN_FLIGHT_2 = "flight 2: the altitude column 'value' holds text, not numbers: 'abc'"


def rows_of(frame: pd.DataFrame) -> list[tuple]:
    frame = frame.sort_values(["fid", "start"], na_position="first")
    return [
        (r.fid, None if pd.isna(r.start) else str(r.start), r.duration_s if pd.notna(r.duration_s) else None,
         r.altitude if pd.notna(r.altitude) else None, r.error if isinstance(r.error, str) else None)
        for r in frame.itertuples()
    ]  # fmt: skip


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster, set_as_default=False) as client:
            yield client


def test_a_pandas_frame_with_text_among_its_altitudes_raises_naming_the_flight_and_the_column():
    with pytest.raises(FlightFailed) as raised:
        level_flights_of(with_text_in_flight_2(), workers=1)
    assert str(raised.value) == TEXT_IN_FLIGHT_2


def test_a_dask_partition_with_text_among_its_altitudes_raises_at_compute(client):
    dd = pytest.importorskip("dask.dataframe")
    lazy = level_flights_of(dd.from_pandas(with_text_in_flight_2(), npartitions=2))
    with pytest.raises(FlightFailed) as raised:
        client.compute(lazy).result()
    assert str(raised.value) == TEXT_IN_FLIGHT_2


def test_a_dask_frame_gives_a_failed_flight_its_own_row_when_asked(client):
    dd = pytest.importorskip("dask.dataframe")
    lazy = level_flights_of(dd.from_pandas(with_text_in_flight_2(), npartitions=2), errors="rows")
    got = client.compute(lazy).result()
    assert list(got.columns) == ["fid", "start", "end", "duration_s", "altitude", "noise_method", "error", "reason"]
    want = [(fid, start, seconds, feet, None) for fid in (1, 3) for start, _, seconds, feet in LEVELS]
    want.insert(0, (2, None, None, None, "FILTERING_FAILED"))
    assert rows_of(got) == sorted(want, key=lambda row: (row[0], row[1] or ""))
    (reason,) = got.loc[got["fid"] == 2, "reason"]
    assert reason.startswith("Simple filtering failed: ")  # the analyzer's own line


def test_a_failed_flight_raises_with_its_reason_unless_rows_are_asked_for():
    frame = three_flights().astype({"value": "float64"})
    frame.loc[frame["flight_id"] == 3, "value"] = None  # flight 3 has no altitude at all
    with pytest.raises(FlightFailed, match=r"^flight 3 failed \(FILTERING_FAILED\): Simple filtering failed: "):
        level_flights_of(frame, workers=1)
    got = level_flights_of(frame, workers=1, errors="rows")
    assert rows_of(got) == [
        (fid, start, seconds, feet, None) for fid in (1, 2) for start, _, seconds, feet in LEVELS
    ] + [(3, None, None, None, "FILTERING_FAILED")]


def test_a_table_whose_flights_all_succeed_keeps_its_columns():
    got = level_flights_of(three_flights(), workers=1)
    assert list(got.columns) == ["fid", "start", "end", "duration_s", "altitude", "noise_method"]
    assert rows_of(got.assign(error=None)) == [
        (fid, start, seconds, feet, None) for fid in (1, 2, 3) for start, _, seconds, feet in LEVELS
    ]


def test_errors_takes_raise_or_rows():
    with pytest.raises(OptionError, match=r"^errors: one of raise, rows, got 'ignore'$"):
        level_flights_of(three_flights(), errors="ignore")
