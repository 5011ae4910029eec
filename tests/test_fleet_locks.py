"""One run per output, whatever path leads to it: a second run given a hard link, a
symbolic link or another path to the output of a running fleet stops with exit 2 and
changes nothing, in every format (a Parquet output that its run has not written yet
included). Real processes: the first run holds the output while it waits for fids."""

from __future__ import annotations

import os
import subprocess
import sys
import time

import pytest
from fleet_helpers import fleet_main, run_fleet

from service import flight_json

pytest.importorskip("pyarrow")

NOWHERE = "http://127.0.0.1:9/"


@pytest.fixture
def finished(tmp_path, capsys, request):
    """An output of flight 1 in the format asked for, made by a run of its trace."""
    fmt = request.param
    trace = tmp_path / "traces" / "1.json"
    trace.parent.mkdir()
    trace.write_bytes(flight_json(1, rows=40))
    out = tmp_path / "day" / f"r.{fmt}"
    out.parent.mkdir()
    done = fleet_main(capsys, "--traces", trace, "--workers", 1, "-o", out)
    assert done.returncode == 0, done.stderr
    return out


def _holding(out, *args):
    """A run on ``out`` that waits for fids on its standard input, once it holds the output."""
    process = subprocess.Popen(
        [sys.executable, "-m", "vantrosk.fleet", "--no-progress", "--fids-file", "-", "-o", str(out), "--workers", "1",
         "--api-url", NOWHERE, *args],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    lock = out.with_name(out.name + ".lock")
    record = out.with_name(out.name + ".settings.json")  # written once the run's writer stands
    for _ in range(600):
        if lock.exists() and lock.read_text().strip() == str(process.pid) and record.exists():
            return process
        if process.poll() is not None:
            break
        time.sleep(0.05)
    process.kill()
    pytest.fail(f"the first run never held {out}: {process.communicate()[1]}")


def _finish(process, fids=""):
    _, stderr = process.communicate(fids, timeout=120)
    return process.returncode, stderr


def _alias(out, how):
    if how == "hard-link":
        alias = out.parent.parent / f"other.{out.suffix[1:]}"
        os.link(out, alias)
    elif how == "symlink":
        alias = out.parent.parent / f"link.{out.suffix[1:]}"
        alias.symlink_to(out)
    else:  # the directory by another path
        (out.parent.parent / "days").symlink_to(out.parent, target_is_directory=True)
        alias = out.parent.parent / "days" / out.name
    return alias


def _files(folder):
    return {path.relative_to(folder): path.read_bytes() for path in sorted(folder.rglob("*")) if path.is_file()}


@pytest.mark.parametrize("finished", ["jsonl", "csv", "parquet"], indirect=True)
@pytest.mark.parametrize("how", ["hard-link", "symlink", "directory-link"])
def test_another_path_to_a_running_output_is_refused(finished, how):
    out = finished
    first = _holding(out, "--resume")
    try:
        alias = _alias(out, how)
        before = _files(out.parent)
        # A fresh run would truncate the file the first run appends to.
        second = run_fleet("2", "-o", alias, "--workers", 1, "--api-url", NOWHERE)
        assert second.returncode == 2, second.stderr
        refusal = f"vantrosk-fleet: {alias} is being written by another run (pid {first.pid})"
        assert second.stderr.splitlines() == [refusal]
        assert _files(out.parent) == before
    finally:
        status, stderr = _finish(first, "1\n")  # already done: skipped
    assert status == 0, stderr
    # Once the first run ended the output is free again, by any of its paths.
    again = run_fleet("1", "-o", alias, "--workers", 1, "--api-url", NOWHERE, "--resume")
    assert again.returncode == 0, again.stderr
    assert "1 skipped as already done" in again.stderr


def test_a_parquet_output_not_written_yet_is_held_by_its_name(tmp_path):
    out = tmp_path / "r.parquet"
    first = _holding(out)
    try:
        assert not out.exists()  # the rows are in the journal until the run ends
        link = tmp_path / "link.parquet"
        link.symlink_to(out)
        second = run_fleet("2", "-o", link, "--workers", 1, "--api-url", NOWHERE)
        assert second.returncode == 2, second.stderr
        refusal = f"vantrosk-fleet: {link} is being written by another run (pid {first.pid})"
        assert second.stderr.splitlines() == [refusal]
        assert not (tmp_path / "link.parquet.journal.jsonl").exists()
    finally:
        status, stderr = _finish(first, "")
    assert status == 5, stderr  # no fid came: no flight at all


@pytest.mark.parametrize("fmt", ["jsonl", "parquet"])
def test_an_output_given_as_a_symlink_writes_the_file_it_names(tmp_path, capsys, fmt):
    trace = tmp_path / "1.json"
    trace.write_bytes(flight_json(1, rows=40))
    real, link = tmp_path / "data" / f"r.{fmt}", tmp_path / f"link.{fmt}"
    real.parent.mkdir()
    link.symlink_to(real)
    for extra in ([], ["--resume"]):
        done = fleet_main(capsys, "--traces", trace, "--workers", 1, "-o", link, *extra)
        assert done.returncode == 0, done.stderr
    assert link.is_symlink() and real.is_file()
    assert sorted(path.name for path in tmp_path.iterdir()) == ["1.json", "data", f"link.{fmt}"]
    from vantrosk.fleet import read_fleet_results

    assert read_fleet_results(link).flights == [1]
