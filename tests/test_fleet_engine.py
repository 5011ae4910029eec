"""Tables of many flights on the columnar engine give, flight for flight, the results of the
per-flight path: whatever the table's order and types, with flights the engine hands back
run alone on the per-flight path, and with each key's rows read once."""

from __future__ import annotations

import pytest

from vantrosk.fleet import analyze_samples
from vantrosk.fleet.cli import main
from vantrosk.fleet.inputs import table_chunks

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("duckdb")

START = 1_714_550_400  # 2024-05-01T08:00:00Z
COMPARED = ("error", "reason", "samples_fetched", "samples_kept", "noise_method", "timezone", "level_flights")


def flight_rows(fid: int, rows: int = 240) -> tuple[list, list]:
    """A climb, a level stretch at an altitude of the fid's own and a descent, 20 s apart, with a spike."""
    times = [START + 3600 * fid + 20 * i for i in range(rows)]
    level = 11000 + 1000 * (fid % 7)
    values = [min(level, 200.0 * i) if i < rows - 30 else 300.0 * (rows - i) for i in range(rows)]
    values[rows // 2] += 40000  # a spike the filter removes
    return times, values


def table_of(fids, *, time_type=None, value_type=None, edit=None):
    keys, times, values = [], [], []
    for fid in fids:
        t, v = flight_rows(fid)
        if edit is not None:
            t, v = edit(fid, t, v)
        keys += [fid] * len(t)
        times += t
        values += v
    time = pa.array(times, pa.int64())
    if time_type is None or pa.types.is_timestamp(time_type):
        time = time.cast(pa.timestamp("s")).cast(time_type or pa.timestamp("us", tz="UTC"))
    return pa.table({"flight_id": pa.array(keys, pa.int64()), "time": time,
                     "value": pa.array(values, value_type or pa.float64())})  # fmt: skip


def with_gaps(fid, times, values):
    """Missing altitudes (every 17th), a flight without any, repeated times in another."""
    values = [None if i % 17 == 3 else v for i, v in enumerate(values)]
    if fid == 4:
        values = [None] * len(values)
    if fid == 5:
        times = [t - 20 if i == 50 else t for i, t in enumerate(times)]  # equal to the time before it
    return times, values


def written(tmp_path, table, row_group_size=1000):
    path = tmp_path / "flights.parquet"
    pq.write_table(table, path, row_group_size=row_group_size)
    return path


LAYOUTS = {
    # sorted by flight: read in file order, no pass ahead
    "sorted": lambda tmp: written(tmp, table_of(range(12))),
    # flights together but not sorted, row groups overlapping: the pass ahead, then a sorted read
    "grouped": lambda tmp: written(tmp, table_of([7, 2, 9, 0, 11, 4, 1])),
    # rows of flights interleaved: DuckDB sorts them
    "interleaved": lambda tmp: written(tmp, table_of(range(6)).take(sorted(range(1440), key=lambda i: (i % 240, i)))),
    # statistics say sorted (one row group), yet a key comes back within it
    "key again": lambda tmp: written(tmp, pa.concat_tables([table_of([1, 2]), table_of([1]).slice(0, 5)]), 10_000),
    # the same in the last row group, after the flights before it were handed on
    "key again later": lambda tmp: written(
        tmp, pa.concat_tables([table_of([1, 2, 3]), table_of([4, 5]), table_of([4]).slice(0, 5)]), 720
    ),
    # statistics say sorted, yet a key of the row group before (not its last) begins the next
    "key again at an edge": lambda tmp: written(tmp, pa.concat_tables([table_of([5, 9, 7]), table_of([9, 10])]), 720),
    "gaps and ties": lambda tmp: written(tmp, table_of(range(8), edit=with_gaps)),
    "integers ms": lambda tmp: written(tmp, table_of(range(6), time_type=pa.int64(), value_type=pa.int64())),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_the_engine_gives_each_flight_the_per_flight_result(tmp_path, monkeypatch, layout):
    path = LAYOUTS[layout](tmp_path)
    monkeypatch.setattr(table_chunks, "CHUNK_ROWS", 300)  # chunks of one or two flights: every edge is met
    unit = "ms" if layout == "integers ms" else "s"
    if unit == "ms":
        table = pq.read_table(path)
        pq.write_table(table.set_column(1, "time", pa.compute.multiply(table["time"], 1000)), path)
    engine = list(analyze_samples(str(path), time_unit=unit, timezone="Europe/Amsterdam"))
    per_flight = list(analyze_samples(str(path), time_unit=unit, timezone="Europe/Amsterdam", engine=False, workers=1))
    assert sorted(r["fid"] for r in engine) == sorted(r["fid"] for r in per_flight)  # each flight once
    by_fid = {r["fid"]: r for r in per_flight}
    for result in engine:
        assert {k: result[k] for k in COMPARED} == {k: by_fid[result["fid"]][k] for k in COMPARED}, result["fid"]
    assert any(r["level_flights"] for r in engine)


def test_the_command_counts_the_flights_each_path_served(tmp_path, capsys):
    path = LAYOUTS["gaps and ties"](tmp_path)
    status = main(["--samples", str(path), "-o", str(tmp_path / "out.jsonl"), "--no-progress"])
    err = capsys.readouterr().err
    assert status == 1, err  # the flight without altitudes fails
    # the flight without altitudes and the one with a repeated time go the per-flight path
    assert "vantrosk-fleet: 6 flights on the engine, 2 on the per-flight path\n" in err


def test_a_frame_runs_on_the_engine_with_the_per_flight_results():
    frame = table_of([3, 1, 2], edit=with_gaps).to_pandas()
    engine = {r["fid"]: r for r in analyze_samples(frame)}
    per_flight = {r["fid"]: r for r in analyze_samples(frame, engine=False, workers=1)}
    assert engine.keys() == per_flight.keys() == {1, 2, 3}
    for fid, result in engine.items():
        assert {k: result[k] for k in COMPARED} == {k: per_flight[fid][k] for k in COMPARED}
