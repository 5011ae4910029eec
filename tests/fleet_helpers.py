"""Shared pieces of the fleet tests: the sample service batch, running the command (in a
new process or in this one), reading its outputs back, and the level flights
analyze_flight gives."""

from __future__ import annotations

import csv
import json
import os
import signal
import subprocess
import sys
from dataclasses import dataclass
from datetime import datetime

import vantrosk.quelmar as quelmar
from conftest import FLIGHTS_DIR

TEXT_TIME = "%Y-%m-%d %H:%M:%S"
MISSING_FID = 404404  # the service answers 404
BROKEN_FID = 555  # the service answers 200 with a cut-off body
SYNTHETIC_FIDS = [100, 101]


def recorded_fids() -> list[int]:
    if not FLIGHTS_DIR.is_dir():
        return []
    return sorted(int(p.name.split("-", 1)[0]) for p in FLIGHTS_DIR.glob("*.json.gz"))


def batch() -> list[int]:
    return recorded_fids() + SYNTHETIC_FIDS + [MISSING_FID, BROKEN_FID]


def run_fleet(*args, env=None, **kwargs) -> subprocess.CompletedProcess:
    """The command in a new process: for what only a fresh process shows (its exit status as
    the shell sees it, its signals, its logging set-up, its import cost)."""
    full_env = {**os.environ, **(env or {})}
    full_env.pop("VANTROSK_API_URL", None) if env is None else None
    return subprocess.run(
        [sys.executable, "-m", "vantrosk.fleet", "--no-progress", *map(str, args)],
        capture_output=True, text=True, env=full_env, timeout=240, **kwargs,
    )  # fmt: skip


@dataclass
class Finished:
    """What a run of the command left: its exit status and what it wrote to each stream."""

    returncode: int
    stdout: str
    stderr: str


def fleet_main(capsys, *args, env=None) -> Finished:
    """The command run in this process through ``cli.main``, with the arguments and the
    environment ``run_fleet`` gives it, its output read back through ``capsys``.

    argparse ends a bad command line (and --help) with SystemExit: that is its status.
    Anything else escaping main fails the test, as a traceback would."""
    from vantrosk.fleet.cli import main

    changes = {"VANTROSK_API_URL": None} if env is None else dict(env)
    saved = {name: os.environ.get(name) for name in changes}
    sigterm, sigalrm = signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGALRM)
    capsys.readouterr()
    _set_environ(changes)
    try:
        status = main(["--no-progress", *map(str, args)])
    except SystemExit as exc:
        status = 0 if exc.code is None else exc.code
    finally:
        _set_environ(saved)
        # A flight's deadline takes SIGALRM when nobody holds it (pytest-timeout does here).
        signal.signal(signal.SIGALRM, sigalrm)
    assert signal.getsignal(signal.SIGTERM) is sigterm, "main left its SIGTERM handler behind"
    out, err = capsys.readouterr()
    return Finished(status, out, err)


def _set_environ(values: dict) -> None:
    for name, value in values.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


def reference(base_url: str, fid: int, **settings) -> dict:
    """analyze_flight's record for the fid, with the level flights as (start, end, duration, altitude)."""
    record = quelmar.AltitudeAnalyzer(fid, api_url=base_url, **settings).analyze_flight(fid)
    table = record["result"]
    levels = [
        (table["start_time"][k], table["end_time"][k], table["duration"][k], table["altitude"][k])
        for k in table.get("start_time", {})
    ]
    return {"error": record["error"], "levels": levels}


def fetch_error_line(base_url: str, fid: int, caplog) -> str:
    """The error line the analyzer itself logs when fetching the fid."""
    caplog.clear()
    quelmar.AltitudeAnalyzer(fid, api_url=base_url).fetch_data(fid)
    return [r.getMessage() for r in caplog.records if r.name == "vantrosk" and r.levelname == "ERROR"][-1]


def _text(value) -> str:
    if isinstance(value, str):
        value = datetime.fromisoformat(value)
    return value.strftime(TEXT_TIME)


def levels_of_result(result: dict) -> list[tuple]:
    return [(_text(lf["start"]), _text(lf["end"]), lf["duration"], lf["altitude"]) for lf in result["level_flights"]]


def read_jsonl(path_or_text, is_text=False) -> list[dict]:
    text = path_or_text if is_text else open(path_or_text, encoding="utf-8").read()
    return [json.loads(line) for line in text.splitlines()]


def by_fid_from_rows(rows) -> dict:
    """{fid: (error, levels)} from csv/parquet rows, one row per level flight or per flight without one."""
    flights: dict = {}
    for row in rows:
        fid = int(row["fid"])
        error = row["error"] or None
        entry = flights.setdefault(fid, (error, []))
        if row["start"] not in ("", None) and row["start"] == row["start"]:  # not empty, not NaT
            entry[1].append((_text(row["start"]), _text(row["end"]), row["duration"], int(row["altitude"])))
    return flights


def read_output(fmt: str, path) -> dict:
    """{fid: (error, levels)} whatever the format."""
    if fmt == "jsonl":
        return {r["fid"]: (r["error"], levels_of_result(r)) for r in read_jsonl(path)}
    if fmt == "csv":
        with open(path, newline="", encoding="utf-8") as handle:
            return by_fid_from_rows(csv.DictReader(handle))
    import pandas as pd

    frame = pd.read_parquet(path)
    return by_fid_from_rows(frame.astype(object).where(frame.notna(), None).to_dict("records"))
