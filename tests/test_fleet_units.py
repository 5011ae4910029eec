"""Tables as public ADS-B networks publish them: altitudes in metres, numeric times in a unit
that must be right, keys of several columns with missing parts, aircraft whose rows span days."""

from __future__ import annotations

import pandas as pd
import pytest
from fleet_helpers import fleet_main, read_jsonl

from vantrosk.fleet import analyze_samples
from vantrosk.fleet.errors import OptionError
from vantrosk.fleet.inputs.table_scan import SampleTable

pytest.importorskip("duckdb")

START = 1_714_550_400  # 2024-05-01T08:00:00Z
FT = 0.3048  # metres per foot


def flight(number: int, start: int, step: int = 10, cruise: int = 120) -> tuple[list[int], list[int]]:
    """Times (epoch seconds) and feet of one flight: taxi, climb, ``cruise`` samples level at
    FL300 to FL340 (by ``number``), descent, a sample every ``step`` seconds."""
    level = 30000 + 1000 * (number % 5)
    values = [0] * 12 + list(range(2000, level, 333)) + [level] * cruise + list(range(level - 333, 0, -333)) + [0] * 6
    return [start + step * i for i in range(len(values))], values


def flights_frame(count: int = 6) -> pd.DataFrame:
    """``count`` flights keyed icao24 + callsign, in feet under ``altitude``."""
    rows = []
    for n in range(count):
        times, values = flight(n, START + 600 * n)
        rows += [{"icao24": f"a{n:05x}", "callsign": f"KLM{n}", "time": t, "altitude": v}
                 for t, v in zip(times, values, strict=True)]  # fmt: skip
    return pd.DataFrame(rows)


def write(frame: pd.DataFrame, path) -> None:
    frame.to_parquet(path, index=False) if path.suffix == ".parquet" else frame.to_csv(path, index=False)


def results_by_fid(done) -> dict:
    assert done.returncode == 0, done.stderr
    return {r["fid"]: r for r in read_jsonl(done.stdout, is_text=True)}


# --- altitudes in metres ----------------------------------------------------------

# The paths of a table's flights: the engine (Parquet), per-flight workers sent the rows
# (CSV), the per-flight path in this process (a split gap needs the rows here).
PATHS = {
    "engine": ("parquet", []),
    "csv workers": ("csv", ["--workers", "2"]),
    "split gap": ("parquet", ["--workers", "1", "--split-gap", "2h"]),
}


@pytest.mark.parametrize("path_kind", PATHS)
def test_a_metres_table_gives_the_level_flights_of_its_feet_table(tmp_path, capsys, path_kind):
    suffix, extra = PATHS[path_kind]
    feet = flights_frame()
    metres = feet.assign(baroaltitude=feet["altitude"] * FT).drop(columns="altitude")
    write(feet, tmp_path / f"feet.{suffix}")
    write(metres, tmp_path / f"metres.{suffix}")
    key = ["--flight-column", "icao24,callsign"]
    want = results_by_fid(fleet_main(capsys, "--samples", tmp_path / f"feet.{suffix}", *key, *extra))
    got = results_by_fid(fleet_main(capsys, "--samples", tmp_path / f"metres.{suffix}", *key, *extra))
    assert sorted(got) == sorted(want) and len(got) == 6
    for fid, result in got.items():
        levels, wanted = result["level_flights"], want[fid]["level_flights"]
        assert len(levels) == len(wanted) == 1
        assert [{**lf, "altitude": 0} for lf in levels] == [{**lf, "altitude": 0} for lf in wanted]
        assert abs(levels[0]["altitude"] - wanted[0]["altitude"]) <= 1


def test_the_library_per_flight_path_converts_metres_too():
    feet = flights_frame(3)
    metres = feet.assign(geoaltitude=feet["altitude"] * FT).drop(columns="altitude")
    got = {r["fid"]: r["level_flights"] for r in analyze_samples(metres, flight_column="icao24,callsign",
                                                                 engine=False, workers=1)}  # fmt: skip
    assert [[lf["altitude"] for lf in got[f"a{n:05x}/KLM{n}"]] for n in range(3)] == [[30000], [31000], [32000]]


@pytest.mark.parametrize(
    "column, given, levels",
    [
        ("baroaltitude", None, [30000]),  # metres by its name
        ("baroaltitude", "m", [30000]),
        ("baroaltitude", "ft", []),  # 9144 "feet": below the minimum altitude of 10000
        ("altitude_m", None, [30000]),
        ("altitude", "m", [30000]),
        ("altitude", None, []),
    ],
)
def test_the_altitude_unit_comes_from_the_name_unless_given(tmp_path, capsys, caplog, column, given, levels):
    feet = flights_frame(1)
    write(feet.drop(columns="altitude").assign(**{column: feet["altitude"] * FT}), tmp_path / "t.parquet")
    unit = ["--altitude-unit", given] if given else []
    done = fleet_main(capsys, "--samples", tmp_path / "t.parquet", "--flight-column", "icao24", *unit)
    (result,) = results_by_fid(done).values()
    assert [lf["altitude"] for lf in result["level_flights"]] == levels
    said = [r.getMessage() for r in caplog.records if "converted to feet" in r.getMessage()]
    assert len(said) == done.stderr.count("converted to feet") == (1 if levels else 0)
    assert SampleTable(tmp_path / "t.parquet", flight_column="icao24", altitude_unit=given).altitude_unit == (
        "m" if levels else "ft"
    )


def test_a_table_with_feet_and_metres_columns_is_read_in_feet(tmp_path, capsys):
    feet = flights_frame(1)
    # baroaltitude holds another flight (2000 ft higher), so the level flight says which column was read.
    both = feet.assign(baroaltitude=(feet["altitude"] + 2000) * FT)
    write(both, tmp_path / "both.parquet")
    (result,) = results_by_fid(fleet_main(capsys, "--samples", tmp_path / "both.parquet", "--flight-column",
                                          "icao24")).values()  # fmt: skip
    assert [lf["altitude"] for lf in result["level_flights"]] == [30000]
    assert SampleTable(tmp_path / "both.parquet", flight_column="icao24").columns.altitude == "altitude"


def test_an_unknown_altitude_unit_is_refused(tmp_path, capsys):
    write(flights_frame(1), tmp_path / "t.parquet")
    with pytest.raises(OptionError, match="altitude_unit: one of ft, m or None, got 'feet'"):
        analyze_samples(tmp_path / "t.parquet", flight_column="icao24", altitude_unit="feet")
    done = fleet_main(capsys, "--samples", tmp_path / "t.parquet", "--altitude-unit", "feet")
    assert done.returncode == 2 and "--altitude-unit" in done.stderr


# --- numeric times in the wrong unit ------------------------------------------------


@pytest.mark.parametrize("suffix", ["parquet", "csv"])
@pytest.mark.parametrize(
    "stored, given, fits",
    [("ms", [], "ms"), ("s", ["--time-unit", "ms"], "s"), ("us", ["--time-unit", "ns"], "us")],
)
def test_times_in_another_unit_stop_the_run_before_any_flight(tmp_path, capsys, suffix, stored, given, fits):
    frame = flights_frame(2)
    frame["time"] = frame["time"] * {"s": 1, "ms": 1000, "us": 1_000_000}[stored]
    write(frame, tmp_path / f"t.{suffix}")
    out = tmp_path / "out.jsonl"
    done = fleet_main(capsys, "--samples", tmp_path / f"t.{suffix}", "--flight-column", "icao24", *given, "-o", out)
    assert done.returncode == 2
    assert done.stdout == "" and not out.exists()
    (line,) = done.stderr.splitlines()
    assert "not between 1990 and 2100" in line and line.endswith(f"read in {fits} they do: give --time-unit {fits}")


def test_times_in_another_unit_stop_the_library_at_the_call(tmp_path):
    frame = flights_frame(1)
    frame["time"] *= 1000
    with pytest.raises(OptionError, match="give time_unit ms") as raised:
        analyze_samples(frame, flight_column="icao24")
    assert raised.value.parameter == "time_unit"
    write(frame, tmp_path / "t.parquet")
    with pytest.raises(OptionError, match=r"read in s \(time_unit s\) fall in 563\d\d to 563\d\d, not between"):
        analyze_samples(tmp_path / "t.parquet", flight_column="icao24")
    assert [r["error"] for r in analyze_samples(frame, flight_column="icao24", time_unit="ms")] == [None]


def test_times_of_no_unit_say_so_and_times_as_text_are_not_checked(tmp_path, capsys):
    frame = flights_frame(1)
    frame["time"] = frame["time"] - START  # seconds since take-off
    write(frame, tmp_path / "t.csv")
    done = fleet_main(capsys, "--samples", tmp_path / "t.csv", "--flight-column", "icao24")
    assert done.returncode == 2 and "no unit of --time-unit (s, ms, us, ns) reads them so" in done.stderr
    frame["time"] = pd.to_datetime(frame["time"], unit="s").dt.strftime("%Y-%m-%dT%H:%M:%SZ")  # 1970, as text
    write(frame, tmp_path / "t.csv")
    assert results_by_fid(fleet_main(capsys, "--samples", tmp_path / "t.csv", "--flight-column", "icao24"))


@pytest.mark.parametrize("workers", [1, 2])
def test_the_time_unit_reaches_workers_that_read_their_rows_from_the_files(tmp_path, workers):
    frame = flights_frame(3)
    write(frame, tmp_path / "s.parquet")
    frame["time"] *= 1000
    write(frame, tmp_path / "ms.parquet")

    def levels(path, unit):
        results = analyze_samples(path, flight_column="icao24", time_unit=unit, engine=False, workers=workers)
        return {r["fid"]: r["level_flights"] for r in results}

    want = levels(tmp_path / "s.parquet", "s")
    assert levels(tmp_path / "ms.parquet", "ms") == want
    assert [lf["start"][:10] for fid in sorted(want) for lf in want[fid]] == ["2024-05-01"] * 3


# --- keys with a missing part ---------------------------------------------------------


def _forty_with_gaps(key: str) -> pd.DataFrame:
    """40 flights, one row in 7 (rows 0, 7, 14, ... of the table) without its ``key`` part."""
    rows = []
    for n in range(40):
        times, values = flight(n, START + 60 * n, step=20, cruise=40)
        rows += [{"flight_id": n, "icao24": f"a{n % 8:05x}", "callsign": f"KLM{n}", "time": t, "altitude": v}
                 for t, v in zip(times, values, strict=True)]  # fmt: skip
    frame = pd.DataFrame(rows)
    gaps = frame.index % 7 == 0
    frame[key] = frame[key].astype(object).where(~gaps, None)
    if key == "flight_id":
        frame[key] = frame[key].astype("Int64")
    return frame


KEYS = {"callsign": "icao24,callsign", "flight_id": "flight_id"}


@pytest.mark.parametrize("suffix", ["parquet", "csv"])
@pytest.mark.parametrize("missing", KEYS)
def test_rows_without_a_key_part_are_left_out_and_counted(tmp_path, capsys, suffix, missing):
    frame = _forty_with_gaps(missing)
    write(frame, tmp_path / f"t.{suffix}")
    done = fleet_main(capsys, "--samples", tmp_path / f"t.{suffix}", "--flight-column", KEYS[missing])
    results = results_by_fid(done)
    gaps = frame[missing].isna()
    assert len(results) == 40 and all(r["level_flights"] for r in results.values())
    own_rows = frame[~gaps].groupby(KEYS[missing].split(",")).size()
    want = {("/".join(key) if missing == "callsign" else int(key)): int(rows) for key, rows in own_rows.items()}
    assert {fid: result["samples_fetched"] for fid, result in results.items()} == want
    assert f"vantrosk-fleet: {int(gaps.sum())} rows left out: a part of their flight key is missing" in done.stderr


@pytest.mark.parametrize("missing", KEYS)
def test_rows_without_a_key_part_are_a_flight_of_their_own_when_kept(tmp_path, capsys, missing):
    frame = _forty_with_gaps(missing)
    write(frame, tmp_path / "t.parquet")
    done = fleet_main(capsys, "--samples", tmp_path / "t.parquet", "--flight-column", KEYS[missing],
                      "--keep-incomplete-keys")  # fmt: skip
    results = results_by_fid(done)
    gaps = frame[frame[missing].isna()]
    # Per icao24, the rows without a callsign; without a flight id, all of them in one.
    incomplete = gaps.groupby("icao24").size().to_dict() if missing == "callsign" else {"": len(gaps)}
    kept = {(f"{icao24}/" if missing == "callsign" else icao24): rows for icao24, rows in incomplete.items()}
    assert len(results) == 40 + len(kept)
    assert {fid: results[fid]["samples_fetched"] for fid in kept} == kept
    assert "left out" not in done.stderr


def test_the_library_leaves_out_rows_without_a_key_part_and_logs_the_count(caplog):
    frame = _forty_with_gaps("callsign")
    for engine in (True, False):
        caplog.clear()
        results = list(analyze_samples(frame, flight_column="icao24,callsign", engine=engine, workers=1))
        assert len(results) == 40
        left = [r.getMessage() for r in caplog.records if "rows left out" in r.getMessage()]
        assert left == [f"{int(frame['callsign'].isna().sum())} rows left out: a part of their flight key is "
                        "missing (keep_incomplete_keys keeps them as flights of their own)"]  # fmt: skip
    kept = list(analyze_samples(frame, flight_column="icao24,callsign", keep_incomplete_keys=True))
    assert len(kept) == 48


# --- flights longer than a day --------------------------------------------------------


def test_a_split_gap_splits_only_where_samples_lie_further_apart(tmp_path):
    gap = 30 * 60
    times = [START, START + gap, START + 2 * gap + 1, START + 3 * gap + 1]  # exactly the gap, then one second more
    pd.DataFrame({"flight_id": [7] * 4, "time": times, "value": [1, 2, 3, 4]}).to_parquet(tmp_path / "t.parquet")
    split = SampleTable(tmp_path / "t.parquet", split_gap="30min")
    assert [(s.fid, s.value.to_pylist()) for s in split] == [("7-1", [1, 2]), ("7-2", [3, 4])]


@pytest.mark.parametrize("suffix", ["parquet", "csv"])  # the engine, the per-flight path
@pytest.mark.parametrize("hours, warned", [(25, True), (20, False)])
def test_a_level_flight_of_a_day_or_more_lasts_its_seconds_and_is_warned_of(tmp_path, capsys, suffix, hours, warned):
    times, values = flight(0, START, step=60, cruise=hours * 60)  # level for `hours` hours (from the climb's last)
    frame = pd.DataFrame({"icao24": "3c6444", "time": times, "altitude": values})
    write(frame, tmp_path / f"t.{suffix}")
    done = fleet_main(capsys, "--samples", tmp_path / f"t.{suffix}", "--flight-column", "icao24")
    ((fid, result),) = results_by_fid(done).items()
    (level,) = result["level_flights"]
    assert (level["duration_s"], level["duration"]) == (hours * 3600, f"{hours % 24:02d}:00:00")
    span = (times[-1] - times[0]) / 3600
    line = f"vantrosk-fleet: flight 3c6444: its samples span {span:.1f} hours, more than a day"
    assert (line in done.stderr) is warned and ("--split-gap" in done.stderr) is warned


def test_the_first_long_flights_are_named_and_the_rest_counted(caplog):
    rows = []
    for n in range(7):
        times, values = flight(n, START, step=60, cruise=25 * 60)
        rows += [{"icao24": f"a{n}", "time": t, "altitude": v} for t, v in zip(times, values, strict=True)]
    results = list(analyze_samples(pd.DataFrame(rows), flight_column="icao24"))
    assert len(results) == 7
    said = [r.getMessage() for r in caplog.records if r.name == "vantrosk.fleet" and r.levelname == "WARNING"]
    assert [line.split(":")[0] for line in said[:5]] == [f"flight a{n}" for n in range(5)]
    assert said[5:] == ["7 flights span more than a day (5 named above): --split-gap (split_gap) starts a new "
                        "flight at each gap"]  # fmt: skip
