"""The fleet's result files: every column of every format read back against the result
dicts, and the pure parts of the writers (a hand-cut file, flights grouped from rows,
the last result of a flight kept)."""

from __future__ import annotations

import csv
import json
from datetime import datetime

import pytest
from fleet_helpers import BROKEN_FID, MISSING_FID

from service import flight_json, running_service
from vantrosk.fleet import analyze_fleet
from vantrosk.fleet.outputs.csv_file import CsvWriter
from vantrosk.fleet.outputs.formats import FORMATS
from vantrosk.fleet.outputs.jsonl_file import JsonlWriter
from vantrosk.fleet.outputs.parquet_file import journal_of
from vantrosk.fleet.outputs.rows import ROW_COLUMNS, Flight, keep_last, row_groups, trim_cut_line
from vantrosk.fleet.running.executors import InlineExecutor

ZONE = "Europe/Amsterdam"


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    """Results of every kind: level flights, a failed fetch, a failed filter, a named trace."""
    folder = tmp_path_factory.mktemp("traces")
    named = folder / "morning.json"
    named.write_bytes(flight_json(100))
    with running_service(None, broken_fids={BROKEN_FID}, missing_fids={MISSING_FID}) as svc:
        run = analyze_fleet([100, 101, MISSING_FID, str(named)], api_url=svc.base_url, timezone=ZONE,
                            executor=InlineExecutor())  # fmt: skip
        got = list(run)
        # eps 0 is refused by scikit-learn at the first fit
        got += analyze_fleet([102], api_url=svc.base_url, timezone=ZONE, noise_method="dbscan", dbscan_eps=0.0,
                             executor=InlineExecutor())  # fmt: skip
    errors = {r["error"] for r in got}
    assert errors == {None, "DATA_FETCH_FAILED", "FILTERING_FAILED"}
    assert any(r["level_flights"] for r in got) and any(r["fid"] == "morning" for r in got)
    return got


def _write(fmt, path, results, **options):
    writer = FORMATS[fmt].writer(path, ZONE, **options)
    for result in results:
        writer.write(result)
    writer.close()


def _expected_rows(result):
    """The rows a flight stands for, named as the columns name them."""
    flight = {
        "fid": result["fid"], "error": result["error"], "reason": result["reason"],
        "samples_fetched": result["samples_fetched"], "samples_kept": result["samples_kept"],
        "noise_method": result["noise_method"],
        "fetch_s": result["metrics"].get("fetch"), "filter_s": result["metrics"].get("filter"),
        "detect_s": result["metrics"].get("detect"), "total_s": result["metrics"].get("total"),
    }  # fmt: skip
    empty = {"start": None, "end": None, "duration_s": None, "duration": None, "altitude": None}
    return [{**flight, **level} for level in result["level_flights"] or [empty]]


def _instant(value):
    return None if value is None else datetime.fromisoformat(value)


def _comparable(row):
    return {**row, "fid": str(row["fid"]), "start": _instant(row["start"]), "end": _instant(row["end"])}


def test_json_lines_hold_the_result_dicts(tmp_path, results):
    path = tmp_path / "out.jsonl"
    _write("jsonl", path, results)
    assert [json.loads(line) for line in path.read_text().splitlines()] == results


def test_csv_rows_hold_every_column_of_the_results(tmp_path, results):
    path = tmp_path / "out.csv"
    _write("csv", path, results)
    with open(path, newline="", encoding="utf-8") as handle:
        reader = csv.DictReader(handle)
        assert reader.fieldnames == ROW_COLUMNS
        got = list(reader)

    def text(value):
        return "" if value is None else str(value)

    assert got == [{name: text(value) for name, value in row.items()} for r in results for row in _expected_rows(r)]


def test_parquet_rows_hold_every_column_of_the_results(tmp_path, results):
    pq = pytest.importorskip("pyarrow.parquet")
    path = tmp_path / "out.parquet"
    _write("parquet", path, results)
    table = pq.read_table(path)
    assert table.column_names == ROW_COLUMNS
    assert str(table.schema.field("fid").type) == "string"  # a name among the fids: every fid as text
    assert str(table.schema.field("start").type) == f"timestamp[us, tz={ZONE}]"
    got = table.to_pylist()
    want = [_comparable(row) for r in results for row in _expected_rows(r)]
    assert got == want
    assert not journal_of(path).exists()


def test_a_parquet_file_of_no_flights_and_no_zone_given_is_in_utc(tmp_path):
    # No result carried a zone: the times are the analyzer's default UTC, a zone pandas can read.
    pd = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    path = tmp_path / "out.parquet"
    FORMATS["parquet"].writer(path, None).close()
    frame = pd.read_parquet(path)
    assert len(frame) == 0
    assert str(frame["start"].dtype) == "datetime64[us, UTC]"


def test_parquet_fids_are_integers_when_every_fid_is_a_number(tmp_path, results):
    pq = pytest.importorskip("pyarrow.parquet")
    path = tmp_path / "out.parquet"
    numbered = [r for r in results if isinstance(r["fid"], int)]
    _write("parquet", path, numbered)
    fids = pq.read_table(path, columns=["fid"])
    assert str(fids.schema.field("fid").type) == "int64"
    assert fids.column("fid").to_pylist() == [row["fid"] for r in numbered for row in _expected_rows(r)]


@pytest.mark.parametrize("fmt", ["jsonl", "csv", "parquet"])
def test_a_flight_run_again_replaces_its_earlier_result(tmp_path, results, fmt):
    if fmt == "parquet":
        pytest.importorskip("pyarrow")
    path = tmp_path / f"out.{fmt}"
    failed = next(r for r in results if r["error"] == "DATA_FETCH_FAILED")
    recovered = {**next(r for r in results if r["level_flights"]), "fid": failed["fid"]}
    others = [r for r in results if r["fid"] != failed["fid"]]
    _write(fmt, path, [*others[:2], failed, *others[2:]])
    assert FORMATS[fmt].writer.previous(path)[failed["fid"]] == "DATA_FETCH_FAILED"
    _write(fmt, path, [recovered], append=True, replaces=frozenset([failed["fid"]]))
    previous = FORMATS[fmt].writer.previous(path)
    assert previous[failed["fid"]] is None
    assert set(previous) == {r["fid"] for r in results}
    if fmt == "jsonl":
        lines = [json.loads(line) for line in path.read_text().splitlines()]
        assert [r["fid"] for r in lines] == [r["fid"] for r in others] + [failed["fid"]]
        assert lines[-1] == recovered


def _jsonl_flight(fid, error=None):
    return json.dumps({"fid": fid, "error": error}) + "\n"


@pytest.mark.parametrize(
    "content, kept",
    [
        (b"", b""),
        (b'{"fid": 1}\n', b'{"fid": 1}\n'),
        (b'{"fid": 1}\n{"fid": 2, "err', b'{"fid": 1}\n'),
        (b'{"fid": 1, "err', b""),
        (b"a\n" + b"x" * 200_000, b"a\n"),  # the cut line is longer than one read
    ],
    ids=["empty", "complete", "cut-last-line", "only-a-cut-line", "long-cut-line"],
)
def test_trimming_drops_a_cut_last_line(tmp_path, content, kept):
    path = tmp_path / "out.jsonl"
    path.write_bytes(content)
    trim_cut_line(path)
    assert path.read_bytes() == kept


def _row(fid, error="", fetch="0.5", start=""):
    return {name: "" for name in ROW_COLUMNS} | {"fid": fid, "error": error, "fetch_s": fetch, "start": start}


@pytest.mark.parametrize(
    "rows, sizes",
    [
        ([], []),
        ([_row("1", start="a"), _row("1", start="b"), _row("2")], [2, 1]),
        # the same fid again, run later: its stage seconds differ
        ([_row("1", start="a"), _row("1", fetch="0.7", start="a")], [1, 1]),
        # a failed flight is one row, even when failed again at once
        ([_row("9", error="DATA_FETCH_FAILED", fetch=""), _row("9", error="DATA_FETCH_FAILED", fetch="")], [1, 1]),
        ([_row("9", error="DATA_FETCH_FAILED", fetch=""), _row("9", start="a"), _row("9", start="b")], [1, 2]),
    ],
    ids=["none", "two-flights", "run-again", "failed-twice", "failed-then-recovered"],
)
def test_rows_group_into_flights(rows, sizes):
    assert [len(group) for group in row_groups(rows)] == sizes


def test_keeping_the_last_result_of_each_flight(tmp_path):
    path = tmp_path / "out.jsonl"
    path.write_text(_jsonl_flight(1) + _jsonl_flight(2, "DATA_FETCH_FAILED") + _jsonl_flight(3) + _jsonl_flight(2))
    keep_last(path, JsonlWriter.flights)
    assert path.read_text() == _jsonl_flight(1) + _jsonl_flight(3) + _jsonl_flight(2)
    assert list(JsonlWriter.flights(path))[-1] == Flight(2, None, _jsonl_flight(2))


def test_csv_to_standard_output_has_its_header(capsys, results):
    writer = CsvWriter(None, ZONE)
    writer.write(results[0])
    writer.close()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split(",") == ROW_COLUMNS
    assert len(lines) == 1 + max(1, len(results[0]["level_flights"]))


def test_previous_results_read_a_killed_csv_run(tmp_path, results):
    path = tmp_path / "out.csv"
    _write("csv", path, results)
    with open(path, "ab") as handle:
        handle.write(b"777,DATA_FETCH_FAILED,cut off")  # a killed run's last row
    assert set(CsvWriter.previous(path)) == {r["fid"] for r in results}


@pytest.mark.parametrize("fmt", ["jsonl", "csv", "parquet"])
def test_a_file_a_killed_run_left_with_a_flight_twice_keeps_the_last(tmp_path, results, fmt):
    if fmt == "parquet":
        pytest.importorskip("pyarrow")
    path = tmp_path / f"out.{fmt}"
    failed = next(r for r in results if r["error"] == "DATA_FETCH_FAILED")
    recovered = {**next(r for r in results if r["level_flights"]), "fid": failed["fid"]}
    killed = FORMATS[fmt].writer(path, ZONE)
    for result in (failed, results[0], recovered):
        killed.write(result)
    killed.stream.close()  # killed: no close, so the Parquet rows stay in the journal
    assert FORMATS[fmt].writer.previous(path) == {failed["fid"]: None, results[0]["fid"]: results[0]["error"]}
    FORMATS[fmt].writer(path, ZONE, append=True).close()
    if fmt == "parquet":
        import pyarrow.parquet as pq

        rows = pq.read_table(path, columns=["fid", "error"]).to_pylist()
        assert [row["error"] for row in rows] == [results[0]["error"]] * max(1, len(results[0]["level_flights"])) + [
            None
        ] * len(recovered["level_flights"])
        assert [row["fid"] for row in rows][-1] == failed["fid"]
    else:
        assert [(flight.fid, flight.error) for flight in FORMATS[fmt].writer.flights(path)] == [
            (results[0]["fid"], results[0]["error"]),
            (failed["fid"], None),
        ]


def test_the_options_name_every_writer_in_order():
    from vantrosk.fleet.outputs.format_names import FORMAT_NAMES
    from vantrosk.fleet.outputs.formats import FORMATS

    assert tuple(FORMATS) == FORMAT_NAMES
