"""Samples without altitude: the DBSCAN filter fails on a flight that has any (the analyzer's
own error, unchanged), the run says once what leaves them out, and --drop-missing
(drop_missing=True) leaves them out before either filter, on the engine as on the
per-flight path."""

from __future__ import annotations

import gzip
import json

import pandas as pd
import pytest
from fleet_helpers import fleet_main, levels_of_result, read_jsonl, reference

from conftest import FLIGHTS_DIR
from vantrosk.fleet import analyze_samples, level_flights_of
from vantrosk.fleet.errors import FlightFailed
from vantrosk.fleet.results import NO_ALTITUDES

pytest.importorskip("duckdb")
needs_flights = pytest.mark.skipif(not FLIGHTS_DIR.is_dir(), reason="the recorded flights are not there")

LEGS_WITH_GAPS = (7, 8)  # the recorded legs with samples without altitude (see the flights' README)
HINT = (
    "vantrosk-fleet: 2 flights failed the DBSCAN filter on missing altitudes (7, 8); "
    "--drop-missing leaves those samples out"
)


def leg(fid: int) -> list[dict]:
    (path,) = FLIGHTS_DIR.glob(f"{fid}-*.json.gz")
    return json.loads(gzip.decompress(path.read_bytes()))


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    """Legs 7 and 8 in one Parquet table, as they were recorded."""
    rows = [{"leg": fid, **row} for fid in LEGS_WITH_GAPS for row in leg(fid)]
    frame = pd.DataFrame(rows)
    frame["time"] = pd.to_datetime(frame["time"], utc=True, format="ISO8601")
    path = tmp_path_factory.mktemp("gaps") / "legs.parquet"
    frame.to_parquet(path)
    return path


def comparable(results) -> dict:
    return {r["fid"]: {k: v for k, v in r.items() if k != "metrics"} for r in results}


@needs_flights
def test_dbscan_fails_on_missing_altitudes_with_the_analyzers_error_and_one_hint_for_the_run(table, capsys):
    done = fleet_main(capsys, "--samples", table, "--flight-column", "leg", "--noise-method", "dbscan")
    assert done.returncode == 1, done.stderr
    results = read_jsonl(done.stdout, is_text=True)
    assert [(r["fid"], r["error"]) for r in results] == [(7, "FILTERING_FAILED"), (8, "FILTERING_FAILED")]
    assert all(r["reason"].startswith("DBSCAN filtering failed: ") for r in results)
    assert done.stderr.count("--drop-missing") == 1
    assert HINT + "\n" in done.stderr


@needs_flights
def test_without_dbscan_or_with_drop_missing_there_is_no_hint(table, capsys):
    for args in (["--noise-method", "simple"], ["--noise-method", "dbscan", "--drop-missing"]):
        done = fleet_main(capsys, "--samples", table, "--flight-column", "leg", *args)
        assert done.returncode == 0, done.stderr
        assert "missing altitudes" not in done.stderr


@needs_flights
@pytest.mark.parametrize("fid", LEGS_WITH_GAPS)
def test_drop_missing_gives_what_the_analyzer_gives_on_the_leg_without_those_samples(table, httpserver, capsys, fid):
    samples = leg(fid)
    present = [row for row in samples if row["value"] is not None]
    httpserver.expect_request("/t/", query_string=f"fid={fid}").respond_with_json(present)
    want = reference(httpserver.url_for("/"), fid, noise_method="dbscan", table="t")
    done = fleet_main(capsys, "--samples", table, "--flight-column", "leg", "--noise-method", "dbscan",
                      "--drop-missing")  # fmt: skip
    (got,) = [r for r in read_jsonl(done.stdout, is_text=True) if r["fid"] == fid]
    assert (got["error"], levels_of_result(got)) == (want["error"], want["levels"])
    assert (got["samples_fetched"], got["samples_kept"] <= len(present)) == (len(samples), True)
    if fid == 8:
        assert got["level_flights"], "leg 8 cruises: DBSCAN keeps its level flight"


@needs_flights
@pytest.mark.parametrize("method", ["dbscan", "simple"])
def test_the_engine_and_the_per_flight_path_drop_the_same_samples(table, method):
    def run(engine):
        return comparable(
            analyze_samples(table, flight_column="leg", noise_method=method, drop_missing=True, engine=engine,
                            workers=1)
        )  # fmt: skip

    on_engine = run(True)
    assert on_engine == run(False)
    assert all(r["error"] is None for r in on_engine.values())


ALL_MISSING = pd.DataFrame(
    {
        "flight_id": [1] * 40 + [2] * 3,
        "time": [1_572_773_290 + 10 * i for i in range(40)] + [1_572_773_290, 1_572_773_300, 1_572_773_310],
        "value": [11000.0] * 40 + [None, float("nan"), None],
    }
)


@pytest.mark.parametrize("engine", [True, False], ids=["engine", "per-flight"])
def test_a_flight_without_any_altitude_has_no_samples_left_to_filter(engine):
    got = {r["fid"]: r for r in analyze_samples(ALL_MISSING, drop_missing=True, engine=engine, workers=1)}
    assert (got[1]["error"], got[1]["samples_fetched"], got[1]["samples_kept"]) == (None, 40, 40)
    assert (got[2]["error"], got[2]["reason"], got[2]["samples_fetched"]) == ("DATA_FETCH_FAILED", NO_ALTITUDES, 3)


@needs_flights
def test_level_flights_of_names_the_way_out_beside_the_analyzers_error(table):
    frame = pd.read_parquet(table)
    with pytest.raises(FlightFailed) as raised:
        level_flights_of(frame, flight_column="leg", noise_method="dbscan", workers=1)
    text = str(raised.value)
    assert text.startswith("flight 7 failed (FILTERING_FAILED): DBSCAN filtering failed: ")
    assert text.endswith("; drop_missing=True leaves its samples without altitude out") and "\n" not in text
    levels = level_flights_of(frame, flight_column="leg", noise_method="dbscan", drop_missing=True, workers=1)
    assert sorted(set(levels["fid"])) == [8]


def test_drop_missing_is_true_or_false():
    with pytest.raises(TypeError, match=r"^drop_missing: True or False, got str$"):
        analyze_samples(ALL_MISSING, drop_missing="yes")


@needs_flights
def test_on_a_dask_cluster_missing_altitudes_raise_with_the_way_out_or_are_dropped(table):
    distributed = pytest.importorskip("distributed")
    import dask.dataframe as dd

    frame = pd.read_parquet(table)
    lazy = dd.from_pandas(frame, npartitions=3)
    want = level_flights_of(frame, flight_column="leg", noise_method="dbscan", drop_missing=True, workers=1)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster, set_as_default=False) as client:
            with pytest.raises(FlightFailed, match="; drop_missing=True leaves its samples without altitude out$"):
                client.compute(level_flights_of(lazy, flight_column="leg", noise_method="dbscan")).result()
            dropped = level_flights_of(lazy, flight_column="leg", noise_method="dbscan", drop_missing=True)
            got = client.compute(dropped).result()
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want)
