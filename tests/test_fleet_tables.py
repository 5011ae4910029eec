"""Tables of many flights: vantrosk-fleet --samples, analyze_samples and level_flights_of."""

from __future__ import annotations

import gzip
import json
import os
from datetime import timedelta

import pandas as pd
import pytest
from fleet_helpers import fleet_main, levels_of_result, read_jsonl, recorded_fids, reference

from conftest import FLIGHTS_DIR, REPO_ROOT
from service import flight_json, running_service
from vantrosk.fleet import analyze_fleet, analyze_samples, level_flights_of
from vantrosk.fleet.inputs.samples import sample_table
from vantrosk.fleet.inputs.table_scan import SampleTable
from vantrosk.fleet.picture_names import picture_name

pytest.importorskip("duckdb")
needs_flights = pytest.mark.skipif(not FLIGHTS_DIR.is_dir(), reason="the recorded flights are not there")


def recorded_rows() -> list[dict]:
    """The recorded flights' samples in one list, each row with its flight, sorted by time
    (so that the flights interleave) and within one time in flight order."""
    rows = []
    for fid in recorded_fids():
        (path,) = FLIGHTS_DIR.glob(f"{fid}-*.json.gz")
        rows += [{"leg": fid, **row} for row in json.loads(gzip.decompress(path.read_bytes()))]
    return sorted(rows, key=lambda row: row["time"])


def json_text(value) -> str:
    """A field as the JSON of the service's answer writes it (empty when missing)."""
    return "" if value is None else json.dumps(value)


def write_csv(rows, path, names=("leg", "time", "value")):
    with open(path, "w", encoding="utf-8") as out:
        out.write(",".join(names) + "\n")
        for row in rows:
            out.write(f"{row['leg']},{row['time']},{json_text(row['value'])}\n")


def write_jsonl(rows, path, names=("leg", "time", "value")):
    with open(path, "w", encoding="utf-8") as out:
        for row in rows:
            out.write(json.dumps(dict(zip(names, (row["leg"], row["time"], row["value"]), strict=True))) + "\n")


def typed_frame(rows, names=("leg", "time", "value")) -> pd.DataFrame:
    frame = pd.DataFrame(rows)[["leg", "time", "value"]]
    frame["time"] = pd.to_datetime(frame["time"], utc=True, format="ISO8601")
    frame.columns = list(names)
    return frame


def comparable(result: dict) -> dict:
    return {k: v for k, v in result.items() if k != "metrics"}


@pytest.fixture(scope="module")
def service():
    with running_service(FLIGHTS_DIR if FLIGHTS_DIR.is_dir() else None) as svc:
        yield svc


@pytest.fixture(scope="module")
def served(service):
    """Each recorded flight analysed over HTTP on its own, by method."""
    return {
        method: {
            r["fid"]: r
            for r in analyze_fleet(recorded_fids(), api_url=service.base_url, noise_method=method, workers=1)
        }  # fmt: skip
        for method in ("simple", "dbscan")
    }


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    """The recorded flights interleaved in one table, as Parquet, CSV and a partitioned folder."""
    folder = tmp_path_factory.mktemp("tables")
    rows = recorded_rows()
    typed_frame(rows, ("flight_id", "timestamp", "altitude")).to_parquet(folder / "adsb.parquet")
    write_csv(rows, folder / "adsb.csv", names=("leg", "ts", "alt_ft"))
    # One folder per hour: a flight's rows spread over several files, interleaved in each.
    partitioned = folder / "partitioned"
    frame = typed_frame(rows)
    for hour, part in frame.groupby(frame["time"].dt.strftime("%Y%m%d%H")):
        (partitioned / f"hour={hour}").mkdir(parents=True)
        part.to_parquet(partitioned / f"hour={hour}" / "part-0.parquet", index=False)
    return {
        "parquet": [folder / "adsb.parquet"],
        "csv": [folder / "adsb.csv", "--flight-column", "leg", "--time-column", "ts", "--altitude-column", "alt_ft"],
        "partitioned": [partitioned, "--flight-column", "leg"],
    }


@needs_flights
@pytest.mark.parametrize("method", ["simple", "dbscan"])
@pytest.mark.parametrize("shape", ["parquet", "csv", "partitioned"])
def test_interleaved_recorded_flights_equal_each_flight_served_alone(tables, served, service, capsys, shape, method):
    done = fleet_main(capsys, "--samples", *tables[shape], "--noise-method", method, "--workers", 2)
    assert done.returncode == (1 if method == "dbscan" else 0), done.stderr
    got = {r["fid"]: r for r in read_jsonl(done.stdout, is_text=True)}
    assert sorted(got) == recorded_fids()
    for fid, result in got.items():
        assert comparable(result) == comparable(served[method][fid]), fid
        want = reference(service.base_url, fid, noise_method=method)
        assert (result["error"], levels_of_result(result)) == (want["error"], want["levels"])


# --- the flight sample table -----------------------------------------------------

EXACT_CASES = {
    "integers": [("2019-11-03T09:28:10Z", 1525), ("2019-11-03T09:28:12Z", 1600), ("2019-11-03T09:28:11Z", 1550)],
    "integers and a missing one": [("2019-11-03T09:28:10Z", 1525), ("2019-11-03T09:28:11Z", None)],
    "floats": [("2019-11-03T09:28:10Z", 1525.5), ("2019-11-03T09:28:11Z", 1530.0), ("2019-11-03T09:28:12Z", None)],
    "all missing": [("2019-11-03T09:28:10Z", None), ("2019-11-03T09:28:11Z", None)],
    "offsets and fractions": [("2019-11-03T11:28:10.250+02:00", 35000), ("2019-11-03T11:28:11.500+02:00", 35000)],
    "nanoseconds": [("2019-11-03T09:28:10.123456789Z", 100), ("2019-11-03T09:28:10.123456790Z", 100)],
    "repeated time": [("2019-11-03T09:28:10Z", 1.0), ("2019-11-03T09:28:10Z", 2.0)],
}


@pytest.mark.parametrize("shape", ["parquet", "csv", "jsonl"])
@pytest.mark.parametrize("case", list(EXACT_CASES))
def test_each_flight_is_the_table_fetch_data_builds_from_the_same_rows(httpserver, tmp_path, q, case, shape):
    samples = EXACT_CASES[case]
    rows = [{"time": t, "value": v} for t, v in samples]
    httpserver.expect_request("/t/", query_string="fid=7").respond_with_json(rows)
    want, _ = q.AltitudeAnalyzer(7, api_url=httpserver.url_for("/"), table="t").fetch_data(7)

    # Another flight's rows around and between this one's.
    other = [{"leg": 8, "time": "2019-11-03T09:00:00Z", "value": 99}]
    table = other + [{"leg": 7, **rows[0]}] + other + [{"leg": 7, **row} for row in rows[1:]] + other
    path = tmp_path / f"t.{shape}"
    if shape == "parquet":
        if case == "all missing":
            pytest.skip("a Parquet column of nulls only has no type to tell")
        typed_frame(table).to_parquet(path)
    else:
        (write_csv if shape == "csv" else write_jsonl)(table, path)
    flights = {s.fid: s for s in SampleTable([path], flight_column="leg")}
    pd.testing.assert_frame_equal(sample_table(flights[7]), want, check_exact=True)


@pytest.mark.parametrize("unit, scale", [("s", 1), ("ms", 1_000), ("us", 1_000_000)])
def test_numeric_times_count_the_unit_since_the_epoch(tmp_path, unit, scale):
    path = tmp_path / "epoch.parquet"
    pd.DataFrame({"fid": [1, 1], "time": [1572773290 * scale, 1572773291 * scale], "value": [1, 2]}).to_parquet(path)
    (flight,) = SampleTable([path], time_unit=unit)
    texts = pd.Series(["2019-11-03T09:28:10Z", "2019-11-03T09:28:11Z"])
    pd.testing.assert_series_equal(sample_table(flight)["time"], pd.to_datetime(texts, utc=True), check_names=False)


# --- splitting one aircraft's rows --------------------------------------------------


def test_split_gap_makes_each_flight_of_an_aircraft_equal_its_own_trace(tmp_path, capsys):
    base = pd.Timestamp("2024-05-01T06:00:00Z")
    pieces = []
    for number, fid in enumerate((100, 101, 102)):
        rows = json.loads(flight_json(fid))
        times = pd.to_datetime(pd.Series([r["time"] for r in rows]), utc=True)
        shifted = base + timedelta(hours=8 * number) + (times - times.min())
        pieces.append([{"time": t.strftime("%Y-%m-%dT%H:%M:%SZ"), "value": r["value"]}
                       for t, r in zip(shifted, rows, strict=True)])  # fmt: skip
    for number, piece in enumerate(pieces, 1):
        (tmp_path / f"{number}-trace.json").write_text(json.dumps(piece))
    table = sorted(({"leg": "3003ae", **row} for piece in pieces for row in piece), key=lambda r: r["time"])
    write_jsonl(table, tmp_path / "aircraft.jsonl", names=("icao24", "time", "value"))

    done = fleet_main(capsys, "--samples", tmp_path / "aircraft.jsonl", "--flight-column", "icao24",
                      "--split-gap", "2h", "--workers", 2)  # fmt: skip
    traces = fleet_main(capsys, "--traces", *sorted(tmp_path.glob("*-trace.json")), "--workers", 2)
    assert (done.returncode, traces.returncode) == (0, 0), done.stderr + traces.stderr
    split = {r["fid"]: r for r in read_jsonl(done.stdout, is_text=True)}
    alone = {r["fid"]: r for r in read_jsonl(traces.stdout, is_text=True)}
    assert sorted(split) == ["3003ae-1", "3003ae-2", "3003ae-3"]
    for number in (1, 2, 3):
        got, want = comparable(split[f"3003ae-{number}"]), comparable(alone[number])
        assert got.pop("fid") == f"3003ae-{number}" and want.pop("fid") == number
        assert got == want and got["level_flights"]


# --- refusals -----------------------------------------------------------------------


def _two_flight_trace(tmp_path, column):
    path = tmp_path / "adsb_all.parquet"
    pd.DataFrame({column: [1, 1, 2], "time": ["2019-11-03T09:28:10Z"] * 3, "value": [1, 2, 3]}).to_parquet(path)
    return path


@pytest.mark.parametrize(
    "make, args, message",
    [
        (lambda d: _two_flight_trace(d, "fid"), ["--traces"],
         "adsb_all.parquet: column 'fid' holds 2 flights (1, 2); read a table of many flights with --samples"),
        (lambda d: _two_flight_trace(d, "icao24"), ["--traces"], "column 'icao24' holds 2 flights"),
        (lambda d: _write(d / "7.csv", "flight_id,timestamp,altitude\n7,2019-11-03T09:28:10Z,100\n"), ["--traces"],
         "7.csv: a trace needs the columns time and value; it has flight_id, timestamp, altitude"),
        (lambda d: _write(d / "t.csv", "leg,ts,alt\n7,2019-11-03T09:28:10Z,100\n"), ["--samples"],
         "t.csv: no flight column (flight_id, fid, flight); columns found: leg, ts, alt; name it with --flight-column"),
        (lambda d: _write(d / "t.csv", "fid,ts,value\n7,2019-11-03T09:28:10Z,100\n"), ["--samples"],
         "no time column (time, timestamp); columns found: fid, ts, value; name it with --time-column"),
        (lambda d: _write(d / "t.csv", "fid,time,value\n7,2019-11-03T09:28:10Z,100\n"),
         ["--altitude-column", "alt", "--samples"], "no column 'alt' (--altitude-column); columns found: fid, time"),
        (lambda d: _write(d / "t.csv", "fid,time,value\n7,2019-11-03T09:28:10Z,100\n"),
         ["--split-gap", "soon", "--samples"], "--split-gap: not a positive duration: 'soon'"),
    ],
    ids=["several-fids", "several-icao24", "trace-without-columns", "no-flight-column", "no-time-column",
         "named-column-missing", "bad-gap"],
)  # fmt: skip
def test_refusals_exit_2_in_one_line_and_write_nothing(tmp_path, capsys, make, args, message):
    path = make(tmp_path)
    done = fleet_main(capsys, *args, path, "--workers", 1)
    assert done.returncode == 2, done.stderr
    assert message in done.stderr
    assert len(done.stderr.splitlines()) == 1 and done.stdout == "", done.stderr


def _write(path, text):
    path.write_text(text)
    return path


def test_a_trace_with_a_single_flight_key_and_extra_columns_is_still_a_trace(tmp_path, capsys):
    path = tmp_path / "5.csv"
    path.write_text(
        "fid,icao24,time,value,ground\n5,3003ae,2019-11-03T09:28:10Z,100,0\n5,3003ae,2019-11-03T09:28:20Z,110,0\n"
    )
    done = fleet_main(capsys, "--traces", path, "--workers", 1)
    assert done.returncode == 0, done.stderr
    assert read_jsonl(done.stdout, is_text=True)[0]["samples_fetched"] == 2


# --- from Python ----------------------------------------------------------------------


@needs_flights
def test_a_pandas_frame_gives_what_the_command_gives(tables, tmp_path, capsys):
    frame = pd.read_parquet(tables["parquet"][0])
    results = {r["fid"]: r for r in analyze_samples(frame, workers=2)}
    done = fleet_main(capsys, "--samples", *tables["parquet"], "--workers", 2)
    command = {r["fid"]: r for r in read_jsonl(done.stdout, is_text=True)}
    assert sorted(results) == recorded_fids()
    assert {f: comparable(r) for f, r in results.items()} == {f: comparable(r) for f, r in command.items()}


@needs_flights
def test_a_dask_frame_on_a_local_cluster_gives_the_same_level_flights(tables, capsys):
    distributed = pytest.importorskip("distributed")
    import dask.dataframe as dd

    frame = pd.read_parquet(tables["parquet"][0])
    want = level_flights_of(frame, workers=1, timezone="Europe/Amsterdam")
    lazy = level_flights_of(dd.from_pandas(frame, npartitions=5), timezone="Europe/Amsterdam")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            got = client.compute(lazy).result()
        # The command sends each flight's rows to the cluster's workers as it reads them.
        command = fleet_main(capsys, "--samples", *tables["parquet"], "--scheduler", cluster.scheduler_address)
    assert command.returncode == 0, command.stderr
    local = {r["fid"]: comparable(r) for r in analyze_samples(frame, workers=1)}
    assert {r["fid"]: comparable(r) for r in read_jsonl(command.stdout, is_text=True)} == local
    order = ["fid", "start"]
    pd.testing.assert_frame_equal(got.sort_values(order).reset_index(drop=True),
                                  want.sort_values(order).reset_index(drop=True))  # fmt: skip
    assert len(want) == 22 and str(want["start"].dt.tz) == "Europe/Amsterdam"


def test_a_script_without_the_main_guard_stops_with_what_to_do(tmp_path):
    import subprocess
    import sys

    script = tmp_path / "analyse.py"
    script.write_text(
        "import pandas as pd\nfrom vantrosk.fleet import analyze_samples\n"
        "frame = pd.DataFrame({'fid': [1, 1], 'time': ['2019-11-03T09:28:10Z'] * 2, 'value': [1, 2]})\n"
        "print(list(analyze_samples(frame, workers=2, engine=False)))\n"  # worker processes, not the engine
    )
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        "vantrosk.fleet.errors.WorkersCannotStart: the worker processes could not start: each imports the script "
        "that started the run, so a call of vantrosk.fleet at the top of a script must be put under "
        '`if __name__ == "__main__":`'
    )


# --- flight ids from the data -------------------------------------------------------

HOSTILE_IDS = ["../../etc/passwd", "a/b", "a\\b", "..", ".", "", "fleet", "nul\x00byte", "tab\tand\nnewline",
               "x" * 5000, "x" * 4999 + "y", "Zürich", "%41", "A", "a.b", ".hidden", "7"]  # fmt: skip


def test_picture_names_stay_in_the_folder_and_differ_for_different_ids(tmp_path):
    names = [picture_name(fid, "png") for fid in HOSTILE_IDS] + [picture_name(7, "png")]
    assert len(set(names[:-1])) == len(HOSTILE_IDS)  # the text "7" and the number 7 name the same flight
    assert "fleet.png" not in names
    for name in names:
        assert len(name.encode()) <= 255 and "/" not in name and "\x00" not in name and "\\" not in name
        assert not name.startswith(".") and name.isprintable()
        assert (tmp_path / name).resolve().parent == tmp_path.resolve()


# The examples the README gives of picture names.
README_NAMES = [(12, "12.png"), ("KL 1/2", "KL%201%2F2.png"), ("fleet", "%66leet.png"), ("", "%.png")]


@pytest.mark.parametrize("fid,name", README_NAMES)
def test_picture_names_are_the_ones_the_readme_gives(fid, name):
    assert picture_name(fid, "png") == name
    if isinstance(fid, str):
        assert f"`{name}`" in (REPO_ROOT / "README.md").read_text(encoding="utf-8")


def test_help_says_how_picture_names_are_made(capsys):
    helped = " ".join(fleet_main(capsys, "--help").stdout.split())
    assert "written as %XX of its UTF-8 bytes" in helped and "ends with ~ and a digest" in helped


def test_plots_of_flights_whose_ids_come_from_the_data(tmp_path, capsys):
    pytest.importorskip("vantrosk.plot")
    ids = ["../up", "a/b", "$x$", "fleet"]
    rows = [{"leg": fid, "time": f"2019-11-03T09:28:{s:02d}Z", "value": 100 + s} for fid in ids for s in range(3)]
    write_csv(rows, tmp_path / "t.csv")
    pictures = tmp_path / "pictures"
    done = fleet_main(capsys, "--samples", tmp_path / "t.csv", "--flight-column", "leg", "--plots", pictures,
                      "--workers", 2)  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(pictures)) == sorted([picture_name(fid, "png") for fid in ids] + ["fleet.png"])
    assert not (tmp_path / "up.png").exists()


@pytest.mark.parametrize("fmt", ["jsonl", "csv", "parquet"])
def test_resume_matches_flight_ids_from_the_data(tmp_path, capsys, fmt):

    def rows(keys):
        return [{"leg": k, "time": f"2019-11-03T09:{m:02d}:00Z", "value": 11000} for k in keys for m in range(6)]

    write_csv(rows(["007", "a/b"]), tmp_path / "first.csv")
    write_csv(rows(["007", "3003ae", "a/b"]), tmp_path / "all.csv")
    out = tmp_path / f"levels.{fmt}"
    first = fleet_main(capsys, "--samples", tmp_path / "first.csv", "--flight-column", "leg", "-o", out,
                       "--workers", 1)  # fmt: skip
    again = fleet_main(capsys, "--samples", tmp_path / "all.csv", "--flight-column", "leg", "-o", out, "--resume",
                       "--workers", 1)  # fmt: skip
    assert (first.returncode, again.returncode) == (0, 0), first.stderr + again.stderr
    assert "1 flight done" in again.stderr and "2 skipped as already done" in again.stderr
    if fmt == "jsonl":
        fids = [r["fid"] for r in read_jsonl(out)]
    elif fmt == "csv":
        import csv

        with open(out, newline="", encoding="utf-8") as handle:
            fids = [row["fid"] for row in csv.DictReader(handle)]
    else:
        fids = pd.read_parquet(out)["fid"].tolist()
    assert sorted(fids) == ["007", "3003ae", "a/b"]  # each once, as text


def test_column_names_and_paths_are_data_not_sql(tmp_path):
    # Quotes, a statement separator and a comment in the names: they only ever reach DuckDB
    # as bound parameters, so the table reads as any other.
    names = {"icao24": 'ic"ao', "callsign": "call'); DROP TABLE x; --", "time": "t ime", "value": "alt\"'"}
    frame = pd.DataFrame({names["icao24"]: ["3003ae", "3003ae", "4b1814"], names["callsign"]: ["DLH8JW"] * 3,
                          names["time"]: ["2019-11-03T09:28:10Z"] * 3, names["value"]: [1, 2, 3]})  # fmt: skip
    folder = tmp_path / 'it\'s "odd"; --'
    folder.mkdir()
    frame.to_parquet(folder / "a'b.parquet")
    table = SampleTable([folder / "a'b.parquet"], flight_column=[names["icao24"], names["callsign"]],
                        time_column=names["time"], altitude_column=names["value"])  # fmt: skip
    flights = {s.fid: sample_table(s)["value"].tolist() for s in table}
    assert flights == {"3003ae/DLH8JW": [1, 2], "4b1814/DLH8JW": [3]}


def test_ctrl_c_stops_a_table_run_with_complete_lines(tmp_path):
    import signal
    import subprocess
    import sys
    import time

    rows = [{"leg": f, "time": f"2019-11-03T{9 + m // 60:02d}:{m % 60:02d}:00Z", "value": 11000 + (m // 30) * 1000}
            for m in range(240) for f in range(1500)]  # fmt: skip
    write_csv(rows, tmp_path / "many.csv")
    out = tmp_path / "run.jsonl"
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)  # as test_fleet's runs: not ignored
    try:
        process = subprocess.Popen(
            [sys.executable, "-m", "vantrosk.fleet", "--no-progress", "--samples", str(tmp_path / "many.csv"),
             "--flight-column", "leg", "--workers", "2", "-o", str(out)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True,
        )  # fmt: skip
    finally:
        signal.signal(signal.SIGINT, previous)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and not (out.exists() and out.read_bytes().count(b"\n") >= 20):
        time.sleep(0.05)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 130, stderr
    assert "Traceback" not in stderr
    results = read_jsonl(out)
    assert 20 <= len(results) < 1500 and out.read_text().endswith("\n")
