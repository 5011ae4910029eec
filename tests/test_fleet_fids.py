"""One rule for a flight's id: whatever text a key holds (non-ASCII digits, leading zeros,
separators, empty parts) is written, resumed and read back as the same flight in every
result format, and a text that is a number's own decimal is that number."""

from __future__ import annotations

import json

import pytest

from vantrosk.fleet import read_fleet_results
from vantrosk.fleet.cli import main
from vantrosk.fleet.fids import all_int64_text, fid_from_text, fid_key, fid_text

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("duckdb")

FORMATS = ["jsonl", "csv", "parquet"]


@pytest.mark.parametrize(
    "fid, key",
    [(7, 7), ("7", 7), ("-12", -12), ("0", 0), ("007", "007"), ("-0", "-0"), ("7.0", "7.0"), (" 7", " 7"),
     ("²", "²"), ("٣", "٣"), ("", ""), ("a/", "a/"), ("KEY-1", "KEY-1"), (2**70, 2**70)],
)  # fmt: skip
def test_a_fid_reads_back_from_its_text_as_the_flight_it_names(fid, key):
    assert fid_key(fid) == key and type(fid_key(fid)) is type(key)
    assert fid_from_text(fid_text(fid)) == key


def test_only_fids_int64_holds_make_an_integer_column():
    assert all_int64_text(["7", "-3", str(2**63 - 1)])
    assert not all_int64_text(["7", "007"]) and not all_int64_text([str(2**63)]) and not all_int64_text(["²"])


def _samples(count: int = 8) -> tuple[list, list]:
    """A short flight: level at 11000 ft, one sample a minute."""
    return [1_572_773_290 + 60 * i for i in range(count)], [11000.0] * count


def _trace_folder(tmp_path, names):
    folder = tmp_path / "traces"
    folder.mkdir()
    times, values = _samples()
    for name in names:
        rows = [{"time": f"2019-11-03T09:{i:02d}:10Z", "value": v} for i, v in enumerate(values)]
        (folder / name).write_text(json.dumps(rows), encoding="utf-8")
    return ["--traces", str(folder)]


def _parquet_table(tmp_path, keys: list[tuple]):
    times, values = _samples()
    columns = {f"k{i}": [key[i] for key in keys for _ in times] for i in range(len(keys[0]))}
    keys_columns = {n: pa.array(c, pa.string()) for n, c in columns.items()}
    table = pa.table({**keys_columns, "time": pa.array(times * len(keys)), "value": pa.array(values * len(keys))})
    path = tmp_path / "table.parquet"
    pq.write_table(table, path)
    return ["--samples", str(path), "--flight-column", ",".join(columns)]


def _csv_table(tmp_path, keys: list[tuple]):
    times, values = _samples()
    lines = ["leg,time,value"] + [f"{key[0]},{t},{v}" for key in keys for t, v in zip(times, values, strict=True)]
    path = tmp_path / "table.csv"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return ["--samples", str(path), "--flight-column", "leg"]


SOURCES = {
    # trace names: a digit that is not ASCII has no leading number
    "traces": (lambda tmp: _trace_folder(tmp, ["².json", "8-x.json", "0009.json"]), {"²", 8, 9}),
    "text keys": (
        lambda tmp: _parquet_table(tmp, [("7",), ("007",), ("²",), ("a/b",), ("",)]),
        {7, "007", "²", "a/b", ""},
    ),  # fmt: skip
    "csv keys": (lambda tmp: _csv_table(tmp, [("7",), ("007",), ("²",)]), {7, "007", "²"}),
    "two columns": (lambda tmp: _parquet_table(tmp, [("7", ""), ("7", "K"), ("", "")]), {"7/", "7/K", "/"}),
}


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("source", list(SOURCES))
def test_fids_survive_a_write_a_resume_and_a_read_back(tmp_path, capsys, source, fmt):
    make, fids = SOURCES[source]
    inputs = make(tmp_path)
    out = tmp_path / f"results.{fmt}"
    first = main([*inputs, "-o", str(out), "--workers", "1", "--no-progress"])
    assert first == 0, capsys.readouterr().err
    written = read_fleet_results(out)
    assert sorted(written.flights, key=repr) == sorted(fids, key=repr)  # each flight once, none merged

    capsys.readouterr()
    again = main([*inputs, "-o", str(out), "--resume", "--workers", "1", "--no-progress"])
    err = capsys.readouterr().err
    assert again == 0, err
    assert "0 flights done" in err and f"{len(fids)} skipped as already done" in err, err
    assert not list(tmp_path.glob("*.partial"))
    resumed = read_fleet_results(out)
    assert resumed.flights == written.flights
    pd = pytest.importorskip("pandas")
    pd.testing.assert_frame_equal(resumed.level_flights, written.level_flights)
