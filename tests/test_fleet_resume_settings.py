"""An output records the settings its results were made with, and --resume (or
open_output(resume=True)) with other settings is refused before anything in it changes;
an older output without a record resumes with a warning. An input of no flight exits 5;
a resume that finds every flight done is a success."""

from __future__ import annotations

import shutil
import warnings

import pytest
from fleet_helpers import fleet_main

from vantrosk.fleet import ResumeRefused, SettingsDiffer, open_output
from vantrosk.fleet.outputs.formats import FORMATS

pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("duckdb")

# Two flights of three samples each: flight 1 level at 30,000 ft for ten minutes.
TABLE = "flight_id,time,value\n" + "".join(
    f"{fid},2024-03-01T10:{minute:02d}:00Z,{altitude}\n"
    for fid, altitude in ((1, 30000), (2, 12000))
    for minute in (0, 5, 10)
)
CUT_TAIL = {"jsonl": b'{"fid": 3, "err', "csv": b"3,,", "parquet": b'{"fid": "3", "er'}


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """{format: folder} of a finished run of the table per format, a Parquet one with a
    journal left by a run that stopped; each with the cut line a killed run leaves."""
    base = tmp_path_factory.mktemp("made")
    table = base / "t.csv"
    table.write_text(TABLE)
    folders = {}
    for fmt in FORMATS:
        folder = base / fmt
        folder.mkdir()
        out = folder / f"r.{fmt}"
        assert _run(table, out) == 0
        if fmt == "parquet":  # a resumed run that stopped before writing the file: its journal stands
            stopped = open_output(out, resume=True, settings={})
            stopped.write({**_result(out), "fid": 9})
            stopped.abandon()
            journal = folder / "r.parquet.journal.jsonl"
            journal.write_bytes(journal.read_bytes() + CUT_TAIL[fmt])
        else:
            out.write_bytes(out.read_bytes() + CUT_TAIL[fmt])
        folders[fmt] = folder
    return table, folders


def _run(table, out):
    from vantrosk.fleet.cli import main

    return main(["--no-progress", "--samples", str(table), "--workers", "1", "-o", str(out)])


def _result(out):
    """A result of the table's first flight, as analyze_samples yields it."""
    from vantrosk.fleet import analyze_samples

    table = out.parent.parent / "t.csv"
    return next(iter(analyze_samples(str(table), workers=1, engine=False)))


def _copy(made, fmt, tmp_path):
    _, folders = made
    folder = tmp_path / fmt
    shutil.copytree(folders[fmt], folder)
    return folder / f"r.{fmt}"


def _snapshot(folder):
    return {path.name: path.read_bytes() for path in sorted(folder.iterdir())}


@pytest.mark.parametrize("fmt", list(FORMATS))
@pytest.mark.parametrize(
    "changed, named",
    [
        (["--minutes", "3"], "--minutes was 2, now 3"),
        (["--noise-method", "dbscan", "--dbscan-eps", "0.7"],
         "--noise-method was simple, now dbscan; --dbscan-eps was 0.51, now 0.7"),
        (["--timezone", "Europe/Paris"], "--timezone was UTC, now Europe/Paris"),
        (["--time-unit", "ms"], "--time-unit was s, now ms"),
        (["--split-gap", "30min"], "--split-gap was the default, now 0 days 00:30:00"),
    ],
    ids=["minutes", "method", "zone", "time-unit", "split-gap"],
)  # fmt: skip
def test_resume_with_other_settings_exits_2_and_changes_nothing(made, tmp_path, capsys, fmt, changed, named):
    table, _ = made
    out = _copy(made, fmt, tmp_path)
    before = _snapshot(out.parent)
    refused = fleet_main(capsys, "--samples", table, "--workers", 1, "-o", out, "--resume", *changed)
    assert refused.returncode == 2
    assert refused.stderr.splitlines() == [
        f"vantrosk-fleet: cannot resume {out}: its results were made with other settings ({named}); nothing was changed"
    ]
    assert _snapshot(out.parent) == before  # output, journal, record, the cut line: byte for byte; no .partial


@pytest.mark.parametrize("fmt", list(FORMATS))
def test_open_output_refuses_other_settings_naming_them(made, tmp_path, fmt):
    out = _copy(made, fmt, tmp_path)
    before = _snapshot(out.parent)
    with pytest.raises(SettingsDiffer) as caught:
        open_output(out, resume=True, settings={"minutes": 3, "workers": 4, "altitude": 10000})
    assert isinstance(caught.value, ResumeRefused) and caught.value.exit_status == 2
    assert str(caught.value) == (
        f"cannot resume {out}: its results were made with other settings (minutes was 2, now 3); nothing was changed"
    )
    assert _snapshot(out.parent) == before


@pytest.mark.parametrize(
    "settings",
    [
        {},
        {"minutes": 2, "noise_method": "SIMPLE", "timezone": "UTC", "time_unit": "s", "flight_column": None},
        {"api_url": "http://127.0.0.1:9/", "workers": 3, "progress": True, "dbscan_eps": 0.51},
    ],
    ids=["defaults", "written-out", "not-changing-results"],
)
def test_the_same_settings_given_otherwise_resume_without_a_warning(made, tmp_path, settings):
    out = _copy(made, "jsonl", tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with open_output(out, resume=True, settings=settings) as output:
            assert output.done == {1, 2}


def test_an_unknown_setting_is_refused_before_the_output_is_touched(tmp_path):
    out = tmp_path / "r.jsonl"
    with pytest.raises(TypeError, match="open_output\\(\\) got an unexpected setting 'minute'"):
        open_output(out, settings={"minute": 3})
    assert list(tmp_path.iterdir()) == []


def _drop_record(fmt, out):
    if fmt == "parquet":
        pq.write_table(pq.read_table(out).replace_schema_metadata(None), out)
        (out.parent / "r.parquet.journal.jsonl").unlink()
    (out.parent / f"{out.name}.settings.json").unlink(missing_ok=True)


@pytest.mark.parametrize("fmt", list(FORMATS))
def test_an_output_without_a_record_resumes_with_a_warning_and_is_recorded_after(made, tmp_path, capsys, fmt):
    table, _ = made
    out = _copy(made, fmt, tmp_path)
    _drop_record(fmt, out)
    assert FORMATS[fmt].writer.recorded(out) == []
    resumed = fleet_main(capsys, "--samples", table, "--workers", 1, "-o", out, "--resume")
    assert resumed.returncode == 0, resumed.stderr
    warning, summary = resumed.stderr.splitlines()
    assert warning == (
        f"vantrosk-fleet: warning: {out} records no settings (written by an older version): resumed without "
        "checking that its results were made with the same settings"
    )
    assert "0 flights done" in summary and "2 skipped as already done" in summary
    (recorded,) = FORMATS[fmt].writer.recorded(out)
    assert recorded["minutes"] == 2 and recorded["noise_method"] == "simple"
    again = fleet_main(capsys, "--samples", table, "--workers", 1, "-o", out, "--resume", "--minutes", "4")
    assert again.returncode == 2 and "--minutes was 2, now 4" in again.stderr


def test_a_run_that_does_not_tell_its_settings_drops_an_earlier_record(made, tmp_path):
    out = _copy(made, "csv", tmp_path)
    assert (out.parent / "r.csv.settings.json").exists()
    with open_output(out, resume=True):
        pass
    assert not (out.parent / "r.csv.settings.json").exists()


# -- no flight at all, every flight done -------------------------------------------------


def _empty_parquet(path):
    import pyarrow as pa

    columns = {"flight_id": pa.int64(), "time": pa.timestamp("s", tz="UTC"), "value": pa.int64()}
    pq.write_table(pa.table({name: pa.array([], kind) for name, kind in columns.items()}), path)


@pytest.mark.parametrize(
    "name, make, args",
    [
        ("t.csv", lambda path: path.write_text("flight_id,time,value\n"), ["--samples"]),
        ("t.parquet", _empty_parquet, ["--samples"]),
        ("t.parquet", _empty_parquet, ["--split-gap", "1h", "--samples"]),
        ("fids.txt", lambda path: path.write_text("\n\n"), ["--fids-file"]),
    ],
    ids=["csv-table", "parquet-table", "split-table", "fid-file"],
)
def test_an_input_of_no_flight_exits_5_with_one_line(tmp_path, capsys, name, make, args):
    source = tmp_path / name
    make(source)
    done = fleet_main(capsys, *args, source, "--workers", 1, "--api-url", "http://127.0.0.1:9/")
    assert done.returncode == 5
    assert done.stderr.splitlines() == ["vantrosk-fleet: no flight to analyse: the input holds none"]
    assert done.stdout == ""


@pytest.mark.parametrize("fmt", list(FORMATS))
def test_a_resume_that_finds_every_flight_done_is_a_success(made, tmp_path, capsys, fmt):
    table, _ = made
    out = _copy(made, fmt, tmp_path)
    done = fleet_main(capsys, "--samples", table, "--workers", 1, "-o", out, "--resume")
    assert done.returncode == 0, done.stderr
    (line,) = done.stderr.splitlines()
    assert "0 flights done" in line and "0 failed, 2 skipped as already done" in line


@pytest.mark.parametrize("status", [0, 1, 2, 3, 4, 5, 130, 141, 143])
def test_every_exit_status_is_listed_in_the_help_and_the_readme(status):
    from conftest import REPO_ROOT
    from vantrosk.fleet import errors

    assert status in {value for name, value in vars(errors).items() if name.startswith("EXIT_") and name != "EXIT_HELP"}
    assert f" {status} " in errors.EXIT_HELP
    assert f"  | {status} | " in (REPO_ROOT / "README.md").read_text(encoding="utf-8")


@pytest.mark.parametrize("record", [b'{"settings": {"minutes": 2', b'{"other": 1}\n', b"\xff\xfe\n"])
def test_a_record_that_does_not_read_back_is_refused(made, tmp_path, capsys, record):
    table, _ = made
    out = _copy(made, "jsonl", tmp_path)
    (out.parent / "r.jsonl.settings.json").write_bytes(record)
    before = _snapshot(out.parent)
    refused = fleet_main(capsys, "--samples", table, "--workers", 1, "-o", out, "--resume")
    assert refused.returncode == 2
    (line,) = refused.stderr.splitlines()
    assert line.startswith(f"vantrosk-fleet: cannot resume {out}: ") and line.endswith("; nothing was changed")
    assert _snapshot(out.parent) == before
