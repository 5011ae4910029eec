"""DuckDB's spill folder leaves with its run: removed when the run ends, on SIGTERM too,
and one left by a run killed with SIGKILL is removed by the next run that starts, while
the folder of a run still alive stays. Real processes, each with a temporary directory of
its own (TMPDIR)."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time

import pytest
from fleet_helpers import run_fleet

pytest.importorskip("duckdb")

# More results than a pipe holds: a run whose standard output nobody reads stops in the
# middle of its table, its spill folder made and in use.
FLIGHTS = 600


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    path = tmp_path_factory.mktemp("table") / "day.csv"
    rows = "".join(
        f"{fid},2024-03-01T10:{minute:02d}:00Z,{30000 if fid % 2 else 12000}\n"
        for fid in range(FLIGHTS)
        for minute in (0, 5, 10)
    )
    path.write_text("flight_id,time,value\n" + rows)
    return path


@pytest.fixture
def tmpdir_env(tmp_path):
    folder = tmp_path / "tmp"
    folder.mkdir()
    return folder, {**os.environ, "TMPDIR": str(folder)}


def _spill_folders(folder):
    return sorted(path.name for path in folder.iterdir() if path.name.startswith("vantrosk-duckdb-"))


def _stalled_run(table, env, folder, known=()):
    """A run of the table whose results nobody reads, once its spill folder is there."""
    process = subprocess.Popen(
        [sys.executable, "-m", "vantrosk.fleet", "--no-progress", "--samples", str(table), "--workers", "1"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
    )  # fmt: skip
    for _ in range(1200):
        made = [name for name in _spill_folders(folder) if name not in known]
        if made:
            return process, made[0]
        if process.poll() is not None:
            break
        time.sleep(0.05)
    process.kill()
    pytest.fail(f"no spill folder appeared: {process.communicate()[1]!r}")


def test_sigterm_removes_the_spill_folder(table, tmpdir_env):
    folder, env = tmpdir_env
    process, _ = _stalled_run(table, env, folder)
    process.send_signal(signal.SIGTERM)
    _, stderr = process.communicate(timeout=120)  # reading lets the stopped run write what it holds
    assert process.returncode == 143, stderr
    assert _spill_folders(folder) == []
    assert list(folder.iterdir()) == []  # nothing else left behind either


def test_a_killed_runs_folder_is_removed_by_the_next_run_and_a_live_ones_stays(table, tmpdir_env, tmp_path):
    folder, env = tmpdir_env
    killed, stale = _stalled_run(table, env, folder)
    killed.kill()
    killed.communicate(timeout=60)
    assert _spill_folders(folder) == [stale]  # SIGKILL: nothing could remove it
    live, alive = _stalled_run(table, env, folder, known=[stale])
    try:
        small = tmp_path / "small.csv"
        small.write_text("flight_id,time,value\n7,2024-03-01T10:00:00Z,30000\n7,2024-03-01T10:05:00Z,30000\n")
        done = run_fleet("--samples", small, "--workers", 1, env=env)
        assert done.returncode == 0, done.stderr
        assert _spill_folders(folder) == [alive]  # the stale one gone, the live one kept, its own removed
    finally:
        live.kill()
        live.communicate(timeout=60)
