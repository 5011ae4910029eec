"""The peers benchmark's own pieces: the level flights of the three tools read from each one's
output, the differences it reports, and the tables and sections it writes (nothing is timed)."""

from __future__ import annotations

import json

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

from bench import fleet_common, peers  # noqa: E402

FLEET_LINES = [
    {"fid": 7, "error": None, "level_flights": [
        {"start": "2024-05-01T12:17:33+00:00", "end": "2024-05-01T13:02:46+00:00", "altitude": 33000},
        {"start": "2024-05-01T13:04:26+00:00", "end": "2024-05-01T13:57:24+00:00", "altitude": 35000},
    ]},
    {"fid": 8, "error": "DATA_FETCH_FAILED", "reason": "no data", "level_flights": []},
]  # fmt: skip
POLARS_CSV = """flight_id,start,end,level
7,2024-05-01T12:17:33.000000+0000,2024-05-01T13:02:46.000000+0000,33000.0
7,2024-05-01T13:04:26.000000+0000,2024-05-01T13:57:24.000000+0000,35000.0
"""
DUCKDB_CSV = """flight_id,start,end,level
7,2024-05-01 12:17:33+00,2024-05-01 13:02:46+00,33000.0
7,2024-05-01 13:04:26+00,2024-05-01 13:57:24+00,35100.0
"""


@pytest.fixture
def levels(tmp_path):
    fleet = tmp_path / "out.jsonl"
    fleet.write_text("".join(json.dumps(line) + "\n" for line in FLEET_LINES))
    (tmp_path / "polars.csv").write_text(POLARS_CSV)
    (tmp_path / "duckdb.csv").write_text(DUCKDB_CSV)
    found, failed = peers.fleet_levels(fleet)
    return failed, {
        "vantrosk-fleet": found,
        "polars": peers.peer_levels(tmp_path / "polars.csv"),
        "DuckDB": peers.peer_levels(tmp_path / "duckdb.csv"),
    }


def test_the_same_level_flights_in_each_tools_own_format_agree(levels):
    failed, found = levels
    assert failed == 1
    assert peers.compare(found)["polars"] == {
        "common": 2, "only_fleet": 0, "only_peer": 0, "first_only_fleet": [], "first_only_peer": [],
    }  # fmt: skip


def test_a_level_flight_at_another_altitude_is_reported_with_its_rows(levels):
    _, found = levels
    assert peers.compare(found)["DuckDB"] == {
        "common": 1, "only_fleet": 1, "only_peer": 1,
        "first_only_fleet": ["(7, 2024-05-01T13:04:26+00:00, 35000)"],
        "first_only_peer": ["(7, 2024-05-01T13:04:26+00:00, 35100)"],
    }  # fmt: skip


@pytest.mark.parametrize(
    "text, micros",
    [
        ("2024-05-01T12:17:33+00:00", 1714565853_000000),  # vantrosk-fleet
        ("2024-05-01T12:17:33.000000+0000", 1714565853_000000),  # polars
        ("2024-05-01 12:17:33+00", 1714565853_000000),  # DuckDB
        ("2024-05-01 14:17:34+02", 1714565854_000000),  # another zone, a second later
    ],
)
def test_start_texts_become_instants(text, micros):
    assert peers._micros(text) == micros


def test_a_repeated_table_stays_sorted_by_flight_under_new_ids(tmp_path):
    source = tmp_path / "source.parquet"
    times = pa.array([0, 1, 0, 1], pa.timestamp("us", "UTC"))
    pq.write_table(pa.table({"flight_id": pa.array([0, 0, 1, 1], pa.int64()), "timestamp": times,
                             "altitude": [100.0, 200.0, 300.0, 400.0]}), source, row_group_size=3)  # fmt: skip
    table = pq.read_table(peers.repeated_table(source, 3, tmp_path / "x3.parquet"))
    assert table["flight_id"].to_pylist() == [0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5]
    assert table["altitude"].to_pylist() == [100.0, 200.0, 300.0, 400.0] * 3
    assert table.schema.remove_metadata() == pq.read_schema(source).remove_metadata()


def test_short_flights_keep_their_size_from_run_to_run():
    drawn = [peers.short_flight_options(fid) for fid in range(300)]
    assert drawn == [peers.short_flight_options(fid) for fid in range(300)]
    assert {d["spikes"] for d in drawn} == {0, 1, 2}
    assert min(d["rows"] for d in drawn) >= 30 and max(d["rows"] for d in drawn) <= 2000
    assert len({d["rows"] for d in drawn}) > 250


def test_a_new_section_goes_before_the_findings_and_is_replaced_in_place(tmp_path, monkeypatch):
    monkeypatch.setattr(fleet_common, "REPO_ROOT", tmp_path)
    (tmp_path / "BENCHMARKS.md").write_text("# Benchmarks\n\n## Fleet\n\nfleet\n\n## Findings\n\nnotes\n")
    fleet_common.update_benchmarks("## Peers\n\nfirst\n", title="## Peers", before="## Findings")
    fleet_common.update_benchmarks("## Peers\n\nsecond\n", title="## Peers", before="## Findings")
    assert (tmp_path / "BENCHMARKS.md").read_text() == (
        "# Benchmarks\n\n## Fleet\n\nfleet\n\n## Peers\n\nsecond\n\n## Findings\n\nnotes\n"
    )
