"""vantrosk-fleet under hostile conditions: a service that trickles, traces and answers
that inflate without end, inputs that share a fid, two runs on one output, damaged
files to resume, and the run's process ended by SIGTERM or SIGKILL."""

from __future__ import annotations

import gzip
import json
import os
import signal
import subprocess
import sys
import threading
import time
import uuid
import zlib
from functools import partial

import pytest
from fleet_helpers import fleet_main, read_jsonl, run_fleet

from loopback import RawServer, fid_of, http_response, read_request
from service import flight_json, running_service

SLOW_FID = 13
HEAD = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{}\r\n"


def trickling(slow_fids, every=2.0, stop=None):
    """Answers each fid with its synthetic flight, except ``slow_fids``: one byte every
    ``every`` seconds of a body announced as a megabyte, until the client hangs up."""
    stop = stop or threading.Event()

    def handle(connection):
        while (head := read_request(connection)) is not None:
            fid = fid_of(head)
            if fid not in slow_fids:
                connection.sendall(http_response(200, flight_json(fid, rows=600)))
                continue
            connection.sendall(HEAD.format("Content-Length: 1000000\r\n").encode())
            while not stop.wait(every):
                connection.sendall(b" ")

    return handle


def by_fid(text: str) -> dict:
    return {r["fid"]: r for r in read_jsonl(text, is_text=True)}


# -- deadline ---------------------------------------------------------------------------


def _dask_cluster():
    distributed = pytest.importorskip("distributed")
    return distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True, dashboard_address=None)


@pytest.mark.parametrize("where", ["processes", "in-process", "dask"])
def test_a_trickling_flight_fails_at_its_deadline_and_the_run_goes_on(capsys, where):
    # With --workers 1 the deadline is SIGALRM in the command's main thread; here
    # pytest-timeout holds SIGALRM, so that case runs as a command of its own.
    run = run_fleet if where == "in-process" else partial(fleet_main, capsys)
    stop = threading.Event()
    with RawServer(trickling({SLOW_FID}, stop=stop)) as server:
        place = {"processes": ["--workers", 2], "in-process": ["--workers", 1]}.get(where)
        cluster = None
        if place is None:
            cluster = _dask_cluster()
            place = ["--scheduler", cluster.scheduler_address]
        try:
            done = run("10-16", "--api-url", server.url, "--flight-timeout", 3, *place)
        finally:
            stop.set()
            if cluster is not None:
                cluster.close()
    assert done.returncode == 1, done.stderr
    results = by_fid(done.stdout)
    assert sorted(results) == list(range(10, 17))
    slow = results.pop(SLOW_FID)
    assert slow["error"] == "DATA_FETCH_FAILED"
    deadline = "passed its deadline of 3 s while fetching its samples (--flight-timeout)"
    assert slow["reason"] == f"Flight {SLOW_FID} {deadline}"
    assert all(r["error"] is None and r["samples_kept"] > 0 for r in results.values())


def test_more_slow_flights_than_workers_each_fail_alone(capsys):
    # Three stalled flights on two workers: the third can only start once a deadline freed a worker.
    slow = {20, 21, 22}
    stop = threading.Event()
    with RawServer(trickling(slow, stop=stop)) as server:
        done = fleet_main(capsys, "20-25", "--api-url", server.url, "--flight-timeout", 2, "--workers", 2)
        stop.set()
    results = by_fid(done.stdout)
    assert {fid for fid, r in results.items() if r["error"]} == slow
    assert all("passed its deadline of 2 s" in results[fid]["reason"] for fid in slow)


# -- caps -------------------------------------------------------------------------------


def _gzip_bomb(path, inflated: int):
    """A gzip file of a JSON array opening followed by ``inflated`` bytes of blanks."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)  # 31: gzip framing
    block = b" " * (1 << 20)
    with open(path, "wb") as out:
        out.write(packer.compress(b"["))
        for _ in range(inflated >> 20):
            out.write(packer.compress(block))
        out.write(packer.compress(b"]") + packer.flush())


def test_a_gzip_bomb_fails_alone_at_the_trace_cap(tmp_path, capsys):
    bomb = tmp_path / "7-bomb.json.gz"
    _gzip_bomb(bomb, 256 << 20)
    assert bomb.stat().st_size < 1 << 20
    (tmp_path / "100-good.json.gz").write_bytes(gzip.compress(flight_json(100)))
    done = fleet_main(capsys, "--traces", tmp_path, "--max-trace-size", "8M", "--workers", 2)
    assert done.returncode == 1, done.stderr
    results = by_fid(done.stdout)
    assert results[7]["error"] == "DATA_FETCH_FAILED"
    assert results[7]["reason"] == (
        "Trace read failed for 7-bomb.json.gz: it inflates to more than 8 MiB, the cap for a trace (--max-trace-size)"
    )
    assert results[100]["error"] is None


@pytest.mark.parametrize(
    "announced, reason",
    [
        (True, "the answer is 4,194,304 bytes, more than 1 MiB, the cap for a trace (--max-trace-size)"),
        (False, "the answer runs past 1 MiB, the cap for a trace (--max-trace-size)"),
    ],
    ids=["content-length", "chunked"],
)
def test_a_service_answer_past_the_cap_fails_alone(capsys, announced, reason):
    big = 9

    def handle(connection):
        while (head := read_request(connection)) is not None:
            fid = fid_of(head)
            if fid != big:
                connection.sendall(http_response(200, flight_json(fid, rows=600)))
            elif announced:
                connection.sendall(HEAD.format("Content-Length: 4194304\r\n").encode() + b"[" + b" " * (4 << 20))
            else:
                connection.sendall(HEAD.format("Transfer-Encoding: chunked\r\n").encode())
                chunk = b"%x\r\n%s\r\n" % (1 << 16, b" " * (1 << 16))
                for _ in range(64):
                    connection.sendall(chunk)
                connection.sendall(b"0\r\n\r\n")

    with RawServer(handle) as server:
        done = fleet_main(capsys, "8-10", "--api-url", server.url, "--max-trace-size", "1M", "--workers", 1)
    results = by_fid(done.stdout)
    assert results[big]["error"] == "DATA_FETCH_FAILED"
    assert results[big]["reason"] == f"API request failed for FID {big}: {reason}"
    assert results[8]["error"] is None and results[10]["error"] is None


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator reserves memory of its own"
)
def test_a_flight_past_the_worker_memory_cap_fails_alone(tmp_path, capsys):
    # 36 MB of JSON text is far below the trace cap but some 400 MB as Python objects.
    sample = b'{"time": "2024-05-01T12:00:00Z", "value": 35000.5}'
    (tmp_path / "5-huge.json").write_bytes(b"[" + b",".join([sample] * 700_000) + b"]")
    for fid in (100, 101, 102, 103):
        (tmp_path / f"{fid}-good.json").write_bytes(flight_json(fid))
    done = fleet_main(capsys, "--traces", tmp_path, "--max-worker-memory", "100M", "--max-trace-size", "1G",
                      "--workers", 2)  # fmt: skip
    assert done.returncode == 1, done.stderr
    results = by_fid(done.stdout)
    assert results[5]["error"] == "DATA_FETCH_FAILED"
    assert results[5]["reason"] == (
        "Flight 5 needed more memory than the 100 MiB a worker may hold (--max-worker-memory) while reading its trace"
    )
    assert all(results[fid]["error"] is None for fid in (100, 101, 102, 103))


ANALYSIS_MODULE_UNDER_THE_CAP = """
import numpy  # as the workers' fork server loads it, with a BLAS for every core
from vantrosk.fleet.running import analysis_module, worker_process
worker_process.quiet_worker(1, memory=200 << 20)
analysis_module.load_analysis_module()
import vantrosk.quelmar
for size in (100 << 20, 400 << 20):
    try:
        bytearray(size)
    except MemoryError:
        print("refused", size >> 20)
    else:
        print("taken", size >> 20)
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator reserves memory of its own"
)
def test_a_capped_worker_loads_the_analysis_module_as_start_up(tmp_path):
    # A worker loads the analysis module only for a flight on the per-flight path, after its
    # memory cap: the BLAS libraries that come with it must start within the cap, what the
    # import maps is not the flights', and the cap still holds after it.
    env = {name: value for name, value in os.environ.items() if not name.endswith("_NUM_THREADS")}
    done = subprocess.run([sys.executable, "-c", ANALYSIS_MODULE_UNDER_THE_CAP], capture_output=True, text=True,
                          env=env, cwd=tmp_path, timeout=120)  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["taken 100", "refused 400"]


# -- inputs that share a fid ------------------------------------------------------------


@pytest.mark.parametrize(
    "files, args, named",
    [
        (["6-good.json.gz", "0006-other.json.gz", "6.csv"], [], ["6-good.json.gz", "0006-other.json.gz", "6.csv"]),
        (["6.csv"], ["6"], ["6.csv", "ids 6"]),
        (["7.csv"], ["1-10"], ["7.csv", "ids 1-10"]),
        ([], ["1-10", "5-20"], ["ids 1-10", "ids 5-20"]),
        (["fleet.json.gz"], ["--plots", "PICTURES"], ["fleet.json.gz", "fleet picture"]),
    ],
    ids=["three-traces", "fid-and-trace", "range-and-trace", "overlapping-ranges", "fleet-picture"],
)
def test_inputs_sharing_a_fid_are_refused_naming_them(tmp_path, capsys, files, args, named):
    for name in files:
        (tmp_path / name).write_text("[]")
    args = [str(tmp_path / "pictures") if arg == "PICTURES" else arg for arg in args]
    traces = ["--traces", *(str(tmp_path / name) for name in files)] if files else []
    done = fleet_main(capsys, *args, *traces, "--api-url", "http://127.0.0.1:9/", "--workers", 1)
    assert done.returncode == 2, done.stderr
    assert done.stdout == ""
    (line,) = done.stderr.splitlines()
    assert line.startswith("vantrosk-fleet: ")
    assert all(name in line for name in named), line


# -- one run per output -----------------------------------------------------------------


def test_a_second_run_on_a_locked_output_stops_with_one_line(tmp_path, capsys):
    out = tmp_path / "day.jsonl"
    out.write_text('{"fid": 1, "error": null, "level_flights": []}\n')
    first = subprocess.Popen(
        [sys.executable, "-m", "vantrosk.fleet", "--no-progress", "--fids-file", "-", "-o", out, "--resume",
         "--workers", "1", "--api-url", "http://127.0.0.1:9/"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    try:
        lock = tmp_path / "day.jsonl.lock"
        for _ in range(600):
            if lock.exists() and lock.read_text().strip() == str(first.pid):
                break
            time.sleep(0.05)
        # The command's exit 2 as a shell sees it: a fresh process, and its one line alone.
        second = run_fleet("2", "-o", out, "--workers", 1, "--api-url", "http://127.0.0.1:9/")
        assert second.returncode == 2
        refusal = f"vantrosk-fleet: {out} is being written by another run (pid {first.pid})"
        assert second.stderr.splitlines() == [refusal]
        assert out.read_text() == '{"fid": 1, "error": null, "level_flights": []}\n'
    finally:
        first.stdin.write("1\n")  # already done: skipped, and the run ends well
        first.stdin.close()
        assert first.wait(timeout=60) == 0, first.stderr.read()
        first.stderr.close()
    # Once the first run ended the output is free again.
    third = fleet_main(capsys, "1", "-o", out, "--resume", "--workers", 1, "--api-url", "http://127.0.0.1:9/")
    assert third.returncode == 0 and "1 skipped as already done" in third.stderr
    assert not lock.exists()


# -- --resume on files that do not read back --------------------------------------------

GOOD_LINE = b'{"fid": 1, "error": null, "reason": null, "level_flights": []}\n'
CSV_HEADER = (
    b"fid,error,reason,samples_fetched,samples_kept,noise_method,fetch_s,filter_s,detect_s,total_s,"
    b"start,end,duration_s,duration,altitude\r\n"
)
CSV_ROW = b"1,,,10,10,simple,0.1,0.1,0.1,0.3,,,,,\r\n"


@pytest.mark.parametrize(
    "name, content, where, problem",
    [
        ("out.jsonl", GOOD_LINE + b'{"fid": 2, "error": nu\n' + GOOD_LINE, "line 2", "not a JSON line"),
        ("out.jsonl", GOOD_LINE + b'{"name": "another tool"}\n', "line 2", "not a result of vantrosk-fleet"),
        ("out.jsonl", b"[1, 2]\n", "line 1", "not a result of vantrosk-fleet"),
        ("out.jsonl", GOOD_LINE + GOOD_LINE.replace(b"null,", b'"\xff",', 1), "line 2", "not UTF-8 text"),
        ("out.jsonl", b'{"fid": true, "error": null, "level_flights": []}\n', "line 1", "neither a number nor a name"),
        ("out.csv", CSV_HEADER + b'2,"oops,,\r\n' + CSV_ROW, "line 2", "a CSV record that does not end"),
        ("out.csv", b"a,b\r\n1,2\r\n", "line 1", "not a result file of vantrosk-fleet"),
        ("out.csv", CSV_HEADER + b"1,2\r\n", "line 2", "2 fields where a result row has 15"),
        ("out.csv", CSV_HEADER + CSV_ROW + b"\xfe\xff,\r\n", "line 3", "not UTF-8 text"),
        ("out.parquet", b"PAR1 not really parquet PAR1", None, "not a readable Parquet file"),
        ("out.parquet.journal.jsonl", b'{"fid": 1}\n', "line 1", "not a result row of vantrosk-fleet"),
    ],
    ids=["json-damaged", "json-foreign", "json-array", "json-utf8", "json-bool-fid", "csv-open-quote",
         "csv-foreign", "csv-short-row", "csv-utf8", "parquet-broken", "journal-foreign"],
)  # fmt: skip
def test_resume_refuses_a_file_that_does_not_read_back(tmp_path, capsys, name, content, where, problem):
    damaged = tmp_path / name
    damaged.write_bytes(content)
    output = tmp_path / name.removesuffix(".journal.jsonl")
    done = fleet_main(capsys, "1-3", "-o", output, "--resume", "--workers", 1, "--api-url", "http://127.0.0.1:9/")
    assert done.returncode == 2, done.stderr
    (line,) = done.stderr.splitlines()
    at = f", {where}:" if where else ":"
    assert line.startswith(f"vantrosk-fleet: cannot resume {damaged}{at}")
    assert problem in line and line.endswith("nothing was changed")
    assert damaged.read_bytes() == content
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]


def test_resume_carries_on_after_a_line_cut_by_a_kill(tmp_path, capsys):
    with running_service(None) as service:
        out = tmp_path / "out.jsonl"
        out.write_bytes(GOOD_LINE + b'{"fid": 2, "err')  # what a kill in the middle of a write leaves
        done = fleet_main(capsys, "1-3", "-o", out, "--resume", "--workers", 1, "--api-url", service.base_url)
    assert done.returncode == 0, done.stderr
    assert sorted(r["fid"] for r in read_jsonl(out)) == [1, 2, 3]


# -- SIGTERM and SIGKILL: nothing of the run stays behind -------------------------------


def _processes_marked(mark: str) -> list[int]:
    """Processes whose environment holds the mark (every process the run started inherits it)."""
    needle = f"VANTROSK_TEST_RUN={mark}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as handle:
                if needle in handle.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:  # gone meanwhile, or not ours
            continue
    return found


def _wait_gone(mark: str, seconds: float = 20) -> list[int]:
    end = time.monotonic() + seconds
    while (left := _processes_marked(mark)) and time.monotonic() < end:
        time.sleep(0.1)
    return left


@pytest.fixture(scope="module")
def service():
    with running_service(None, cache_size=4096) as svc:
        yield svc


def _start_marked(service, out, mark):
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        return subprocess.Popen(
            [sys.executable, "-m", "vantrosk.fleet", "--no-progress", "5000-9999", "--api-url", service.base_url,
             "--workers", "3", "-o", str(out)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True,
            env={**os.environ, "VANTROSK_TEST_RUN": mark},
        )  # fmt: skip
    finally:
        signal.signal(signal.SIGINT, previous)


def _wait_lines(path, count, process):
    for _ in range(1200):
        if process.poll() is not None:
            break
        if path.exists() and path.read_bytes().count(b"\n") >= count:
            return
        time.sleep(0.05)
    raise AssertionError(f"fewer than {count} lines before the run ended or timed out")


def test_sigterm_writes_the_summary_exits_143_and_leaves_no_process(service, tmp_path):
    out, mark = tmp_path / "run.jsonl", uuid.uuid4().hex
    process = _start_marked(service, out, mark)
    _wait_lines(out, 20, process)
    assert len(_processes_marked(mark)) >= 4  # the run, the fork server and its workers
    process.send_signal(signal.SIGTERM)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 143, stderr
    assert "Traceback" not in stderr
    assert "flights done" in stderr
    carry_on = f"finished flights are in {out}; the same command with --resume carries on"
    assert stderr.splitlines()[-1] == f"vantrosk-fleet: terminated ({carry_on})"
    assert out.read_bytes().endswith(b"\n")
    assert all(r["error"] is None for r in read_jsonl(out))
    assert _wait_gone(mark) == []


def test_sigkill_of_the_run_takes_its_fork_server_and_workers_along(service, tmp_path):
    out, mark = tmp_path / "run.jsonl", uuid.uuid4().hex
    process = _start_marked(service, out, mark)
    _wait_lines(out, 20, process)
    children = [pid for pid in _processes_marked(mark) if pid != process.pid]
    assert len(children) >= 3
    process.kill()  # the run's process alone, not its group
    process.wait(timeout=30)
    process.stderr.close()
    assert _wait_gone(mark) == []
    json_lines = out.read_bytes()
    assert all(json.loads(line) for line in json_lines.splitlines(keepends=True) if line.endswith(b"\n"))
