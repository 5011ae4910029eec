"""Flights whose workers read their rows from the table files themselves give exactly what
the flights read in the parent and sent whole give: the same flights in the same order,
the same ids of the same types, the same flight sample tables, the same results."""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor

import pandas as pd
import pytest

from vantrosk.fleet import analyze_samples
from vantrosk.fleet.inputs.samples import FlightRows, FlightSamples, sample_table
from vantrosk.fleet.inputs.table_rows import flight_samples
from vantrosk.fleet.inputs.table_scan import SampleTable

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("duckdb")

START = 1_714_550_400  # 2024-05-01T08:00:00Z


def climb(leg: int, rows: int, step: int = 30) -> tuple[list, list]:
    """Times and altitudes of a short flight: a climb, a level stretch, a descent."""
    times = [START + leg * 7 + i * step for i in range(rows)]
    third = rows // 3
    values = [min(i, third) * 900.0 - max(0, i - 2 * third) * 900.0 + 100 * leg for i in range(rows)]
    return times, values


def flights_table(legs, rows=40, *, key="flight_id", key_type=None, time_type=None):
    key_type = key_type or pa.int64()
    time_type = time_type or pa.timestamp("us", tz="UTC")
    keys, times, values = [], [], []
    for leg in legs:
        t, v = climb(leg if isinstance(leg, int) else len(str(leg)), rows)
        keys += [leg] * rows
        times += t
        values += v
    seconds = pa.array(times, pa.int64())
    if pa.types.is_timestamp(time_type):
        time = seconds.cast(pa.timestamp("s")).cast(pa.timestamp(time_type.unit)).cast(time_type)
    else:
        time = seconds.cast(time_type)
    return pa.table({key: pa.array(keys, key_type), "time": time, "value": pa.array(values, pa.float64())})


def write(table, path, row_group_size=25):
    path.parent.mkdir(parents=True, exist_ok=True)
    pq.write_table(table, path, row_group_size=row_group_size)
    return path


def ordered(tmp_path):
    return [write(flights_table([3, 1, 2, 7]), tmp_path / "t.parquet")]


def several_files(tmp_path):
    # Flight 2 runs on from the end of the first file into the second.
    table = flights_table([1, 2, 3])
    return [write(table.slice(0, 60), tmp_path / "a.parquet"), write(table.slice(60), tmp_path / "b.parquet")]


def hive_folders(tmp_path):
    for leg in (4, 5, 6):
        write(flights_table([leg]).drop_columns(["flight_id"]), tmp_path / "hive" / f"flight_id={leg}" / "part.parquet")
    return [tmp_path / "hive"]


def composite_keys(tmp_path):
    callsign = flights_table(["AF1", "AF1", "KL2", None], key="callsign", key_type=pa.string())
    legs = pa.array([1] * 40 + [2] * 40 + [None] * 40 + [3] * 40, pa.int32())
    return [write(callsign.add_column(1, "leg", legs), tmp_path / "c.parquet")]


def null_and_text_keys(tmp_path):
    table = flights_table(["b", None, "a"], key_type=pa.string())
    dictionary = table.set_column(0, "flight_id", table.column("flight_id").dictionary_encode())
    return [write(dictionary, tmp_path / "d.parquet")]


def other_types(tmp_path):
    # Naive millisecond times and integer altitudes with a gap.
    table = flights_table([1, 2], time_type=pa.timestamp("ms"))
    values = table.column("value").to_pylist()
    values[5] = None
    table = table.set_column(2, "value", pa.array([None if v is None else int(v) for v in values], pa.int64()))
    return [write(table, tmp_path / "o.parquet")]


def numeric_times(tmp_path):
    return [write(flights_table([8, 9], time_type=pa.int64()), tmp_path / "n.parquet")]


def interleaved(tmp_path):
    table = flights_table([1, 2]).sort_by("time")
    return [write(table, tmp_path / "i.parquet")]


LAYOUTS = {
    "ordered": (ordered, {}, True),
    "several files": (several_files, {}, True),
    "hive folders": (hive_folders, {}, True),
    "composite keys": (composite_keys, {"flight_column": "callsign,leg"}, True),
    "null and text keys": (null_and_text_keys, {}, True),
    "other types": (other_types, {}, True),
    "numeric times": (numeric_times, {}, True),
    "interleaved": (interleaved, {}, False),  # sorted by DuckDB: the rows come to the parent
}


def flights(paths, rows_in_workers, **options):
    return list(SampleTable([os.fspath(p) for p in paths], rows_in_workers=rows_in_workers, **options))


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_flights_read_in_workers_are_the_flights_sent_whole(tmp_path, layout):
    make, options, located = LAYOUTS[layout]
    paths = make(tmp_path)
    whole = flights(paths, False, **options)
    placed = flights(paths, True, **options)
    assert all(isinstance(flight, FlightSamples) for flight in whole)
    assert all(isinstance(flight, FlightRows if located else FlightSamples) for flight in placed)
    assert [(f.fid, type(f.fid)) for f in placed] == [(f.fid, type(f.fid)) for f in whole]
    assert len(whole) >= 2
    for sent, read in zip(whole, placed, strict=True):
        expected, got = sample_table(sent), sample_table(flight_samples(read))
        assert list(got.dtypes) == list(expected.dtypes)
        pd.testing.assert_frame_equal(got, expected, check_exact=True)


def test_results_of_local_workers_reading_rows_equal_those_of_rows_sent_whole(tmp_path):
    paths = several_files(tmp_path) + [write(flights_table([4, 5]), tmp_path / "c.parquet")]
    with ThreadPoolExecutor(2) as pool:  # an executor brought by the caller: rows read here
        sent = list(analyze_samples(paths, executor=pool, ordered=True))
    read = list(analyze_samples(paths, workers=2, ordered=True))

    def comparable(results):
        return [{k: v for k, v in r.items() if k != "metrics"} for r in results]

    assert [r["fid"] for r in read] == [1, 2, 3, 4, 5]
    assert any(r["level_flights"] for r in read)
    assert comparable(read) == comparable(sent)


def test_a_flight_whose_rows_cannot_be_read_fails_alone(tmp_path):
    (path,) = ordered(tmp_path)
    first, second, *_ = flights([path], True)
    gone = first._replace(spans=((os.fspath(tmp_path / "gone.parquet"), 0, 40),))
    past_the_end = second._replace(spans=((os.fspath(path), 150, 190),))
    results = list(analyze_samples_of([gone, second, past_the_end]))
    assert [r["error"] for r in results] == ["DATA_FETCH_FAILED", None, "DATA_FETCH_FAILED"]
    assert results[0]["reason"].startswith(f"Samples of flight {first.fid} unusable: ")
    assert results[2]["reason"] == (
        f"Samples of flight {second.fid} unusable: {path} holds 10 of rows 150 to 189: the file changed during the run"
    )


def analyze_samples_of(located):
    from vantrosk.fleet.running.run import run_tasks
    from vantrosk.fleet.running.tasks import Task
    from vantrosk.fleet.settings import Settings

    return run_tasks([Task(Settings(), f.fid, samples=f) for f in located], workers=1, ordered=True)


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
@pytest.mark.parametrize("zone", [None, "UTC", "Europe/Paris"])
@pytest.mark.parametrize("step", [1, 7_000, 10**6, 10**9, 10**12])
def test_timestamps_worked_out_on_integers_equal_the_general_way(unit, zone, step):
    from vantrosk.fleet.inputs.samples import _as_text_resolution, _timestamps_in_text_resolution

    ticks = [1_700_000_000 * 10 ** {"s": 0, "ms": 3, "us": 6, "ns": 9}[unit] + i * step for i in (0, 3, 11, -2)]
    naive = pa.array(ticks, pa.int64()).cast(pa.timestamp(unit, tz=zone)).cast(pa.timestamp(unit))
    fast = _timestamps_in_text_resolution(naive)
    try:
        general = _as_text_resolution(pd.Series(naive.to_numpy(zero_copy_only=False)).dt.tz_localize("UTC"))
    except pd.errors.OutOfBoundsDatetime:  # beyond nanoseconds: the general way says so
        assert fast is None
        return
    assert str(fast.dtype) == str(general.dtype)
    pd.testing.assert_series_equal(fast, general, check_exact=True)
