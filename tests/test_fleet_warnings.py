"""A library's warning in a vantrosk-fleet run goes once, as one line, to the fleet's log,
in the command's process and in its worker processes, and never to the terminal; the
command leaves a library caller's warnings as they were."""

from __future__ import annotations

import csv
import logging
import warnings

import pytest
from fleet_helpers import fleet_main, run_fleet

pytest.importorskip("matplotlib")
pytest.importorskip("duckdb")

# A fid the pictures' font has no glyph for: matplotlib warns at each text that holds it
# (the flight's title, the fleet's row), with the same words each time.
ODD_FID = "leg\x01b"
GLYPH_WARNING = "UserWarning: Glyph 1 (\x01) missing from font(s) DejaVu Sans."


def samples_file(tmp_path):
    path = tmp_path / "samples.csv"
    with open(path, "w", newline="", encoding="utf-8") as out:
        rows = csv.writer(out)
        rows.writerow(["leg", "time", "value"])
        for fid in (ODD_FID, "plain"):
            rows.writerows([fid, f"2019-11-03T09:{m:02d}:00Z", 11000] for m in range(10))
    return path


def test_a_library_warning_goes_once_to_the_fleets_log_and_not_to_the_terminal(tmp_path, capsys, caplog):
    showing = warnings.showwarning
    with caplog.at_level(logging.WARNING, logger="vantrosk-fleet"):
        done = fleet_main(capsys, "--samples", samples_file(tmp_path), "--flight-column", "leg",
                          "--plots", tmp_path / "pictures", "--workers", 1)  # fmt: skip
    assert done.returncode == 0, done.stderr
    logged = [r.getMessage() for r in caplog.records if r.name == "vantrosk-fleet"]
    assert len(logged) == 1 and logged[0].startswith(GLYPH_WARNING), logged
    assert "\n" not in logged[0]
    assert "Warning" not in done.stderr and "Glyph" not in done.stderr
    assert warnings.showwarning is showing  # a library caller's warnings are theirs again


def test_worker_processes_keep_library_warnings_off_the_terminal(tmp_path):
    done = run_fleet("--samples", samples_file(tmp_path), "--flight-column", "leg",
                     "--plots", tmp_path / "pictures", "--workers", 2)  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "pictures" / "plain.png").exists()
    assert [line for line in done.stderr.splitlines() if not line.startswith("vantrosk-fleet: ")] == []


def test_a_library_caller_still_sees_the_warnings(tmp_path):
    from vantrosk import plot

    with pytest.warns(UserWarning, match="Glyph 1"):
        plot.save_figure(plot.plot_flight(None, None, None, fid=ODD_FID), tmp_path / "odd.png")
