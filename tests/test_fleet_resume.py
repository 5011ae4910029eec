"""vantrosk-fleet across runs: --resume runs failed fetches again, --retry-failed every
failure, a run stops early when the service cannot be reached, and --resume carries on."""

from __future__ import annotations

import json

import pytest
from fleet_helpers import fleet_main, read_jsonl, read_output, run_fleet

from loopback import free_port
from service import flight_json, running_service
from vantrosk.fleet.running.run import is_connection_failure

FIDS = list(range(100, 108))


@pytest.fixture(scope="module")
def service():
    with running_service(None) as svc:
        yield svc


@pytest.fixture(scope="module")
def down_service():
    """A service that knows none of the flights, as while its data store is down: a fast failed fetch."""
    with running_service(None, missing_fids=set(FIDS)) as svc:
        yield svc


@pytest.mark.parametrize("fmt", ["jsonl", "csv", "parquet"])
def test_resume_runs_failed_fetches_again_and_replaces_them(service, down_service, tmp_path, capsys, fmt):
    out = tmp_path / f"r.{fmt}"
    first = fleet_main(capsys, "100-107", "--api-url", down_service.base_url, "--workers", 2, "-o", out)
    assert first.returncode == 1, first.stderr
    assert "8 failed (DATA_FETCH_FAILED 8)" in first.stderr

    again = fleet_main(capsys, "100-107", "--api-url", service.base_url, "--workers", 2, "-o", out, "--resume")
    assert again.returncode == 0, again.stderr
    assert "8 flights done" in again.stderr and "0 failed, 8 run again after failing" in again.stderr
    assert "skipped" not in again.stderr
    results = read_output(fmt, out)
    assert sorted(results) == FIDS
    assert all(error is None and levels for error, levels in results.values())
    if fmt == "jsonl":
        assert len(read_jsonl(out)) == len(FIDS)  # one line per flight


def test_filter_failures_stay_unless_retry_failed(service, tmp_path, capsys):
    out = tmp_path / "r.jsonl"
    args = ["100-101", "--api-url", service.base_url, "--workers", 1, "--noise-method", "dbscan",
            "--dbscan-eps", "0", "-o", out]  # fmt: skip
    assert fleet_main(capsys, *args).returncode == 1
    kept = fleet_main(capsys, *args, "--resume")
    assert kept.returncode == 0, kept.stderr  # nothing ran, nothing failed
    assert "0 flights done" in kept.stderr and "2 skipped as already done" in kept.stderr

    retried = fleet_main(capsys, *args, "--retry-failed")
    assert retried.returncode == 1, retried.stderr
    assert "2 failed (FILTERING_FAILED 2), 2 run again after failing" in retried.stderr
    assert sorted(r["fid"] for r in read_jsonl(out)) == [100, 101]  # replaced, not added


def test_resume_skips_flights_given_as_traces(tmp_path, capsys):
    folder = tmp_path / "traces"
    folder.mkdir()
    for fid in (100, 101):
        (folder / f"{fid}.json").write_bytes(flight_json(fid))
    (folder / "evening.json").write_bytes(flight_json(102))
    out = tmp_path / "t.csv"
    first = fleet_main(capsys, "--traces", folder, "--workers", 2, "-o", out)
    assert first.returncode == 0, first.stderr
    again = fleet_main(capsys, "--traces", folder, "--workers", 2, "-o", out, "--resume")
    assert again.returncode == 0, again.stderr
    assert "0 flights done" in again.stderr and "3 skipped as already done" in again.stderr
    with open(out, encoding="utf-8") as handle:
        fids = {line.split(",", 1)[0] for line in handle.readlines()[1:]}
    assert fids == {"100", "101", "evening"}


def test_a_service_that_cannot_be_reached_stops_the_run_and_resume_carries_on(service, tmp_path, capsys):
    out = tmp_path / "r.jsonl"
    dead = f"http://127.0.0.1:{free_port()}/data/"
    # The command's exit 4 as a shell sees it, from a fresh process.
    stopped = run_fleet("200-239", "--api-url", dead, "--workers", 2, "--give-up-after", 1, "-o", out)
    assert stopped.returncode == 4, stopped.stderr
    finished = read_jsonl(out)
    assert 1 <= len(finished) < 40  # the flights running at the stop complete; no more start
    assert stopped.stderr.splitlines()[-1] == (
        f"vantrosk-fleet: cannot reach the flight-data service at {dead}: {len(finished)} flights in a row failed "
        f"to connect; stopped early (finished flights are in {out}; the same command with --resume carries on)"
    )
    assert "Traceback" not in stopped.stderr
    assert all(r["error"] == "DATA_FETCH_FAILED" for r in finished)

    resumed = fleet_main(capsys, "200-239", "--api-url", service.base_url, "--workers", 2, "-o", out, "--resume")
    assert resumed.returncode == 0, resumed.stderr
    assert f"{len(finished)} run again after failing" in resumed.stderr
    assert sorted(r["fid"] for r in read_jsonl(out)) == list(range(200, 240))
    assert all(r["error"] is None for r in read_jsonl(out))


def _failed(reason):
    return {"error": "DATA_FETCH_FAILED", "reason": reason}


@pytest.mark.parametrize(
    "result, connection",
    [
        (_failed("API request failed for FID 1: HTTPConnectionPool(host='127.0.0.1', port=1): Max retries exceeded "
                 "with url: /x/?fid=1 (Caused by NewConnectionError(\"HTTPConnection(host='127.0.0.1', port=1): "
                 "Failed to establish a new connection: [Errno 111] Connection refused\"))"), True),
        (_failed("API request failed for FID 1: HTTPSConnectionPool(host='flight-data.invalid', port=443): Max "
                 "retries exceeded with url: /x/?fid=1 (Caused by NameResolutionError(\"<urllib3.connection."
                 "HTTPSConnection object at 0x7f>: Failed to resolve 'flight-data.invalid'\"))"), True),
        (_failed("API request failed for FID 1: HTTPConnectionPool(host='10.0.0.9', port=80): Max retries exceeded "
                 "with url: /x/?fid=1 (Caused by ConnectTimeoutError(<urllib3.connection.HTTPConnection object at "
                 "0x7f>, 'Connection to 10.0.0.9 timed out. (connect timeout=10)'))"), True),
        (_failed("API request failed for FID 9: 404 Client Error: Not Found for url: http://127.0.0.1:5/x/?fid=9"),
         False),
        (_failed("Trace read failed for 1.json: Expecting value: line 1 column 1 (char 0)"), False),
        ({"error": "FILTERING_FAILED", "reason": "DBSCAN filtering failed: Connection refused"}, False),
        ({"error": None, "reason": None}, False),
    ],
    ids=["refused", "no-such-host", "connect-timeout", "http-404", "trace-file", "filter", "success"],
)  # fmt: skip
def test_which_failures_count_as_not_reaching_the_service(result, connection):
    assert is_connection_failure(result) is connection


def test_csv_goes_to_standard_output_in_the_order_given(service, capsys):
    done = fleet_main(capsys, "100-115", "--api-url", service.base_url, "--workers", 4, "--format", "csv", "--ordered")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("fid,error,reason,")
    fids = [int(line.split(",", 1)[0]) for line in lines[1:]]
    assert sorted(set(fids)) == list(range(100, 116))
    assert fids == sorted(fids)


def test_one_flight_is_one_flight(service):
    # The command's exit 0 as a shell sees it: a fresh process, the summary alone on standard error.
    done = run_fleet("100", "--api-url", service.base_url, "--workers", 1)
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith("vantrosk-fleet: 1 flight done in ")
    assert len(done.stderr.splitlines()) == 1, done.stderr
    assert json.loads(done.stdout)["fid"] == 100


def test_a_scheduler_that_cannot_be_reached_is_the_tools_failure(capsys):
    pytest.importorskip("distributed")
    import dask

    address = f"tcp://127.0.0.1:{free_port()}"
    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
        done = fleet_main(capsys, "1", "--scheduler", address)
    assert done.returncode == 3, done.stderr
    assert done.stderr.startswith("vantrosk-fleet: ") and address in done.stderr
    assert "Traceback" not in done.stderr


def _grandchildren(pid: int) -> list[int]:
    """Processes whose parent is a child of ``pid`` (local workers fork from a server)."""
    import os

    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
    children = {p for p, parent in parents.items() if parent == pid}
    return [p for p, parent in parents.items() if parent in children]


def test_a_worker_killed_in_the_run_is_the_tools_failure(service, tmp_path):
    import os
    import signal
    import subprocess
    import sys
    import time

    out = tmp_path / "r.jsonl"
    process = subprocess.Popen(
        [sys.executable, "-m", "vantrosk.fleet", "--no-progress", "5000-9999", "--api-url", service.base_url,
         "--workers", "2", "-o", str(out)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    deadline = time.monotonic() + 30
    while not (out.exists() and out.read_bytes().count(b"\n") >= 5) and time.monotonic() < deadline:
        time.sleep(0.05)
    workers = _grandchildren(process.pid)
    assert workers
    os.kill(workers[0], signal.SIGKILL)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 3, stderr
    assert "a worker process ended abruptly" in stderr and "--resume carries on" in stderr
    assert "Traceback" not in stderr
    assert all(r["error"] is None for r in read_jsonl(out))  # the finished flights are kept
