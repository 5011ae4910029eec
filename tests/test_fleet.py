"""vantrosk-fleet and analyze_fleet against the sample service on loopback."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from datetime import datetime

import pytest
from fleet_helpers import (
    BROKEN_FID,
    MISSING_FID,
    SYNTHETIC_FIDS,
    batch,
    fetch_error_line,
    fleet_main,
    levels_of_result,
    read_jsonl,
    read_output,
    recorded_fids,
    reference,
    run_fleet,
)

from conftest import FLIGHTS_DIR
from service import flight_json, running_service
from vantrosk.fleet import analyze_fleet, level_flights_frame
from vantrosk.fleet.running.executors import InlineExecutor


@pytest.fixture(scope="module")
def service():
    flights = FLIGHTS_DIR if FLIGHTS_DIR.is_dir() else None
    with running_service(flights, broken_fids={BROKEN_FID}, missing_fids={MISSING_FID}, cache_size=4096) as svc:
        yield svc


@pytest.fixture(scope="module")
def expected(service):
    return {fid: reference(service.base_url, fid) for fid in batch()}


def assert_matches(got: dict, expected: dict):
    assert sorted(got) == sorted(expected)
    for fid, (error, levels) in got.items():
        assert (fid, error, levels) == (fid, expected[fid]["error"], expected[fid]["levels"])


@pytest.mark.parametrize("fmt", ["jsonl", "csv", "parquet"])
def test_mixed_batch_in_each_format(service, expected, tmp_path, capsys, fmt):
    out = tmp_path / f"flights.{fmt}"
    done = fleet_main(capsys, *batch(), "--workers", 2, "-o", out, env={"VANTROSK_API_URL": service.base_url})
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr
    assert f"{len(batch())} flights done" in done.stderr
    assert "2 failed (DATA_FETCH_FAILED 2)" in done.stderr
    failed = sorted([BROKEN_FID, MISSING_FID])
    assert f"DATA_FETCH_FAILED: {failed[0]}, {failed[1]} (reasons in {out})" in done.stderr
    assert_matches(read_output(fmt, out), expected)


def test_failed_flights_carry_the_logged_reason(service, expected, caplog):
    results = {r["fid"]: r for r in analyze_fleet(batch(), api_url=service.base_url, executor=InlineExecutor())}
    for fid in (MISSING_FID, BROKEN_FID):
        assert results[fid]["error"] == "DATA_FETCH_FAILED"
        assert results[fid]["reason"] == fetch_error_line(service.base_url, fid, caplog)
        assert results[fid]["samples_fetched"] is None
    assert "404 Client Error" in results[MISSING_FID]["reason"]
    for fid in recorded_fids() + SYNTHETIC_FIDS:
        result = results[fid]
        assert (result["error"], result["reason"]) == (None, None)
        assert result["samples_fetched"] >= result["samples_kept"] > 0
        assert list(result["metrics"]) == ["fetch", "filter", "detect", "total"]
        assert levels_of_result(result) == expected[fid]["levels"]

    frame = level_flights_frame(results.values())
    assert list(frame.columns) == ["fid", "start", "end", "duration_s", "altitude", "noise_method"]
    assert str(frame["start"].dt.tz) == "UTC"
    assert len(frame) == sum(len(e["levels"]) for e in expected.values())
    assert ((frame["end"] - frame["start"]).dt.total_seconds() == frame["duration_s"]).all()


@pytest.mark.parametrize(
    "settings",
    [
        {"noise_method": "DBSCAN", "minutes": 3},
        {"timezone": "America/New_York", "altitude": 20000, "simple_jump_threshold": 3000},
    ],
    ids=["dbscan", "new-york"],
)
def test_level_flights_equal_analyze_flight_for_other_settings(service, settings):
    # The two shortest recorded flights keep the DBSCAN case quick.
    fids = [SYNTHETIC_FIDS[0]] + [fid for fid in recorded_fids() if fid in (4, 7)]
    import numpy as np

    # numpy integers, as a frame's fid column gives them, are flights too
    run = analyze_fleet(np.array(fids), api_url=service.base_url, executor=InlineExecutor(), **settings)
    results = {r["fid"]: r for r in run}
    for fid in fids:
        want = reference(service.base_url, fid, **settings)
        assert (results[fid]["error"], levels_of_result(results[fid])) == (want["error"], want["levels"])
    if "timezone" in settings:
        starts = [lf["start"] for r in results.values() for lf in r["level_flights"]]
        assert starts and all(s.endswith(("-04:00", "-05:00")) for s in starts)


def test_filter_failure_is_reported_with_the_filters_message(service):
    # eps 0 is rejected by scikit-learn at the first fit.
    (result,) = analyze_fleet([100], api_url=service.base_url, noise_method="dbscan", dbscan_eps=0.0,
                              executor=InlineExecutor())  # fmt: skip
    assert result["error"] == "FILTERING_FAILED"
    assert result["reason"].startswith("DBSCAN filtering failed: ")
    assert result["samples_fetched"] > 0 and result["samples_kept"] is None


def test_traces_from_files_equal_the_same_flights_over_http(service, tmp_path, capsys):
    import pandas as pd

    fid = SYNTHETIC_FIDS[0]
    rows = json.loads(flight_json(fid))
    (tmp_path / f"{fid}-plain.json").write_bytes(flight_json(fid))
    pd.DataFrame(rows).to_csv(tmp_path / f"{fid + 1000}-table.csv", index=False)
    pd.DataFrame(rows).assign(time=lambda f: pd.to_datetime(f["time"])).to_parquet(tmp_path / f"{fid + 2000}.parquet")
    traces = sorted(str(p) for p in tmp_path.iterdir()) + ([str(FLIGHTS_DIR)] if FLIGHTS_DIR.is_dir() else [])

    done = fleet_main(capsys, "--traces", *traces, "--workers", 2)
    assert done.returncode == 0, done.stderr
    results = {r["fid"]: r for r in read_jsonl(done.stdout, is_text=True)}
    assert sorted(results) == sorted([fid, fid + 1000, fid + 2000, *recorded_fids()])
    http = {r["fid"]: r for r in analyze_fleet([fid, *recorded_fids()], api_url=service.base_url,
                                               executor=InlineExecutor())}  # fmt: skip
    for trace_fid, http_fid in [(fid, fid), (fid + 1000, fid), (fid + 2000, fid)] + [(f, f) for f in recorded_fids()]:
        assert levels_of_result(results[trace_fid]) == levels_of_result(http[http_fid])
        assert results[trace_fid]["samples_kept"] == http[http_fid]["samples_kept"]


def test_dask_local_cluster_gives_the_same_results_as_local_processes(service, tmp_path, capsys):
    distributed = pytest.importorskip("distributed")
    local = fleet_main(capsys, *batch(), "--api-url", service.base_url, "--workers", 2)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        dask = fleet_main(capsys, *batch(), "--api-url", service.base_url, "--scheduler", cluster.scheduler_address)
        with distributed.Client(cluster, set_as_default=False) as client:
            from_api = list(analyze_fleet(batch(), api_url=service.base_url, client=client))
            assert client.submit(sum, [1, 2]).result() == 3  # the caller's client stays open
    assert (local.returncode, dask.returncode) == (1, 1), dask.stderr
    assert "Traceback" not in dask.stderr

    def comparable(results):
        return {r["fid"]: {k: v for k, v in r.items() if k != "metrics"} for r in results}

    assert comparable(read_jsonl(dask.stdout, is_text=True)) == comparable(read_jsonl(local.stdout, is_text=True))
    assert comparable(from_api) == comparable(read_jsonl(local.stdout, is_text=True))


def test_closing_the_run_ends_its_worker_processes(service):
    import multiprocessing

    before = set(multiprocessing.active_children())
    run = analyze_fleet(range(5000, 9000), api_url=service.base_url, workers=2)
    assert next(run)["fid"] in range(5000, 9000)
    workers = set(multiprocessing.active_children()) - before
    assert len(workers) == 2
    run.close()
    for process in workers:
        process.join(10)
    assert not any(process.is_alive() for process in workers)


def _wait_for_lines(path, count, process, deadline=60):
    end = time.monotonic() + deadline
    while time.monotonic() < end and process.poll() is None:
        if path.exists() and path.read_bytes().count(b"\n") >= count:
            return
        time.sleep(0.05)
    raise AssertionError(f"fewer than {count} lines before the run ended or timed out")


def _start(*args):
    # A run started in the background of a script (`pytest ... &`) inherits
    # SIGINT ignored, and an ignored signal stays ignored across exec: the
    # command would then finish instead of stopping. A handled signal is reset
    # to its default by exec, so the command starts with Python's own
    # KeyboardInterrupt handler whatever this process was given.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        return subprocess.Popen(
            [sys.executable, "-m", "vantrosk.fleet", "--no-progress", *map(str, args)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True,
        )  # fmt: skip
    finally:
        signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("fmt", ["jsonl", "csv", "parquet"])
def test_resume_after_the_whole_command_was_killed(service, tmp_path, capsys, fmt):
    fids = range(1000, 1200)
    out = tmp_path / f"part.{fmt}"
    journal = out.with_name(out.name + ".journal.jsonl") if fmt == "parquet" else out
    process = _start("1000-1199", "--api-url", service.base_url, "--workers", 2, "-o", out)
    _wait_for_lines(journal, 40, process)
    os.killpg(process.pid, signal.SIGKILL)
    process.wait()
    process.stderr.close()

    done = fleet_main(capsys, "1000-1199", "--api-url", service.base_url, "--workers", 2, "-o", out, "--resume")
    assert done.returncode == 0, done.stderr
    assert "skipped as already done" in done.stderr
    if fmt == "jsonl":
        got = [r["fid"] for r in read_jsonl(out)]
    else:
        got = list(read_output(fmt, out))
    assert sorted(got) == list(fids)  # none missing, none twice
    assert not (fmt == "parquet" and journal.exists())


def test_interrupt_exits_130_with_complete_lines(service, tmp_path):
    out = tmp_path / "run.jsonl"
    process = _start("2000-2999", "--api-url", service.base_url, "--workers", 2, "-o", out)
    _wait_for_lines(out, 20, process)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 130, stderr
    assert "Traceback" not in stderr
    assert "flights done" in stderr
    assert stderr.splitlines()[-1] == (
        f"vantrosk-fleet: interrupted (finished flights are in {out}; the same command with --resume carries on)"
    )
    text = out.read_text()
    assert text.endswith("\n")
    results = read_jsonl(out)  # every line parses
    assert 20 <= len(results) < 1000
    assert all(r["error"] is None and r["fid"] in range(2000, 3000) for r in results)


def test_closed_pipe_ends_quietly(service):
    process = subprocess.Popen(
        [sys.executable, "-m", "vantrosk.fleet", "--no-progress", "3000-3999", "--api-url", service.base_url,
         "--workers", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )  # fmt: skip
    assert json.loads(process.stdout.readline())["fid"] in range(3000, 4000)
    process.stdout.close()
    stderr = process.stderr.read().decode()
    assert process.wait(timeout=60) == 141
    assert "Traceback" not in stderr and "BrokenPipe" not in stderr


def _rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's allocator keeps freed memory in quarantine, so resident memory shows no growth",
)
def test_memory_does_not_grow_with_the_number_of_flights(service):
    # Ids stream in on standard input; after the last one the command waits for more,
    # so its memory can be read with all 20,000 flights done.
    process = subprocess.Popen(
        [sys.executable, "-m", "vantrosk.fleet", "--no-progress", "--fids-file", "-", "--table", "recorded",
         "--workers", "1", "--api-url", service.base_url],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    ids = (f"{MISSING_FID + i}\n" for i in range(20_000))

    def feed_and_read(count):
        for _ in range(count):
            process.stdin.write(next(ids))
        process.stdin.flush()
        for _ in range(count):
            assert json.loads(process.stdout.readline())["error"] == "DATA_FETCH_FAILED"

    feed_and_read(1_000)
    after_first = _rss_kib(process.pid)
    for _ in range(19):
        feed_and_read(1_000)
    at_end = _rss_kib(process.pid)
    process.stdin.close()
    assert process.wait(timeout=60) == 1, process.stderr.read()
    assert at_end - after_first < 4 * 1024, (after_first, at_end)


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "no flights"),
        (["5-3"], "empty range"),
        (["12x"], "not a flight id"),
        (["1", "--resume"], "--resume needs --output"),
        (["1", "--format", "parquet"], "--format parquet needs --output"),
        (["1", "--retry-failed"], "--retry-failed needs --output"),
        (["1", "--give-up-after", "-1"], "must be at least 0"),
        (["1", "--timezone", "Mars/Olympus"], "unknown time zone"),
        (["1", "--workers", "0"], "must be at least 1"),
        (["1", "--noise-method", "kalman"], "invalid choice"),
        (["--traces", "/nonexistent/x.json"], "no such file"),
    ],
)
def test_usage_errors_exit_2_in_one_line(capsys, args, message):
    done = fleet_main(capsys, *args)
    assert done.returncode == 2
    assert message in done.stderr
    assert "Traceback" not in done.stderr and done.stdout == ""


def test_an_output_that_cannot_be_written_is_one_line_and_exit_3(tmp_path, capsys):
    done = fleet_main(capsys, "1", "-o", tmp_path / "missing" / "out.jsonl", "--workers", 1)
    assert done.returncode == 3
    assert done.stderr.startswith("vantrosk-fleet: ") and "No such file or directory" in done.stderr
    assert "Traceback" not in done.stderr and len(done.stderr.splitlines()) == 1


def test_help_and_usage_errors_load_no_analysis_library():
    # --help loads no more than the parser's own modules; a usage error no analysis library.
    code = (
        "import contextlib, io, sys\nfrom vantrosk.fleet.cli import main\n"
        "shown = io.StringIO()\n"
        "with contextlib.redirect_stdout(shown), contextlib.suppress(SystemExit):\n"
        "    main(['--help'])\n"
        "run_side = [m for m in ('vantrosk.fleet.api', 'vantrosk.fleet.running.worker') if m in sys.modules]\n"
        "status = main(['1', '--resume'])\n"
        "heavy = [m for m in ('vantrosk.quelmar', 'pandas', 'sklearn', 'pyarrow', 'distributed', 'tqdm')\n"
        "         if m in sys.modules]\n"
        "print(status, heavy, run_side, '--scheduler' in shown.getvalue(), '(default: 10000)' in shown.getvalue())"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "2 [] [] True True", done.stderr


def test_noise_method_in_any_case_and_fids_file(service, tmp_path, capsys):
    listing = tmp_path / "fids.txt"
    listing.write_text("# morning flights\n100\n\n101-101\n")
    done = fleet_main(capsys, "--fids-file", listing, "--noise-method", "SiMpLe", "--api-url", service.base_url,
                      "--workers", 1)  # fmt: skip
    assert done.returncode == 0, done.stderr
    results = read_jsonl(done.stdout, is_text=True)
    assert sorted(r["fid"] for r in results) == [100, 101]
    assert {r["noise_method"] for r in results} == {"simple"}


def test_plots_of_each_flight_and_of_the_fleet(service, tmp_path):
    # The command's exit 1 as a shell sees it: a fresh process, its worker processes and
    # its pictures, and nothing on standard error but the summary (no log line, no warning).
    pytest.importorskip("vantrosk.plot")
    pictures = tmp_path / "pictures"
    fids = [SYNTHETIC_FIDS[0], MISSING_FID]
    done = run_fleet(*fids, "--api-url", service.base_url, "--workers", 2, "--plots", pictures)
    assert done.returncode == 1, done.stderr
    summary, failed = done.stderr.splitlines()
    assert summary.startswith("vantrosk-fleet: 2 flights done in ")
    assert failed == f"vantrosk-fleet: DATA_FETCH_FAILED: {MISSING_FID} (reasons in the output)"
    for name in [*(f"{fid}.png" for fid in fids), "fleet.png"]:
        assert (pictures / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", name


def picture_title(path) -> str:
    from PIL import Image

    with Image.open(path) as image:
        return image.text["Title"]


def test_plots_after_resume_draw_the_fleet_of_the_whole_output_file(service, tmp_path, capsys):
    pytest.importorskip("vantrosk.plot")
    out, pictures = tmp_path / "out.jsonl", tmp_path / "pictures"
    first = fleet_main(capsys, SYNTHETIC_FIDS[0], MISSING_FID, "--api-url", service.base_url, "--workers", 1, "-o", out)
    assert first.returncode == 1, first.stderr
    levels = sum(len(r["level_flights"]) for r in read_jsonl(out))
    more = fleet_main(capsys, *SYNTHETIC_FIDS, "--api-url", service.base_url, "--workers", 1, "-o", out,
                      "--resume", "--plots", pictures)  # fmt: skip
    assert not (pictures / f"{SYNTHETIC_FIDS[0]}.png").exists()  # done before: not analysed again
    levels += len(read_jsonl(out)[-1]["level_flights"])
    title = picture_title(pictures / "fleet.png")
    assert title == f"Fleet · 3 flights · {levels} level flights · 1 failed", more.stderr


@pytest.mark.parametrize("fmt", ["jsonl", "csv", "parquet"])
def test_fleet_picture_from_a_results_file_alone(service, tmp_path, capsys, fmt):
    pytest.importorskip("vantrosk.plot")
    from vantrosk.fleet import read_fleet_results

    out, picture = tmp_path / f"out.{fmt}", tmp_path / "fleet.png"
    reference = tmp_path / "reference.jsonl"
    fids = [*SYNTHETIC_FIDS, MISSING_FID]
    for target in (out, reference):
        assert fleet_main(capsys, *fids, "--api-url", service.base_url, "--workers", 2, "-o", target).returncode == 1
    results = {r["fid"]: r for r in read_jsonl(reference)}
    read = read_fleet_results(out)
    assert sorted(read.flights) == sorted(fids) and read.failed == {MISSING_FID: "DATA_FETCH_FAILED"}
    expected = sorted((fid, datetime.fromisoformat(level["start"]), datetime.fromisoformat(level["end"]),
                       level["duration_s"], level["altitude"], r["noise_method"])
                      for fid, r in results.items() for level in r["level_flights"])  # fmt: skip
    assert sorted(read.level_flights.itertuples(index=False, name=None)) == expected
    drawn = subprocess.run([sys.executable, "-m", "vantrosk.plot", "fleet", str(out), "-o", str(picture)],
                           capture_output=True, text=True, timeout=120)  # fmt: skip
    assert drawn.returncode == 0, drawn.stderr
    assert picture_title(picture) == f"Fleet · 3 flights · {len(expected)} level flights · 1 failed"


@pytest.mark.parametrize("content,message", [
    (None, "no such results file"),
    ('{"fid": 1, "error": null, "level_flights": []}\nnot json\n',
     "not a jsonl results file of vantrosk-fleet (line 2: "),
    ('{"fid": 1, "error": null}\n', "not a jsonl results file of vantrosk-fleet (line 1 is not a flight's result)"),
])  # fmt: skip
def test_fleet_picture_of_a_missing_or_broken_results_file_is_one_line_and_exit_2(tmp_path, content, message):
    pytest.importorskip("vantrosk.plot")
    results = tmp_path / "out.jsonl"
    if content is not None:
        results.write_text(content)
    command = [sys.executable, "-m", "vantrosk.plot", "fleet", str(results), "-o", str(tmp_path / "f.png")]
    drawn = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert drawn.returncode == 2
    assert drawn.stderr.splitlines()[-1].startswith(f"python -m vantrosk.plot: error: {results}: {message}")
    assert "Traceback" not in drawn.stderr and not (tmp_path / "f.png").exists()


def _on_a_bare_terminal(command) -> tuple[int, str]:
    """Exit status and what the command showed on standard error, a terminal that reports
    no size (as under some CI runners)."""
    import pty

    controller, terminal = pty.openpty()
    process = subprocess.Popen(command, stderr=terminal, stdout=subprocess.DEVNULL)
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the command ended and the terminal closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(controller)
    return process.wait(timeout=60), shown.decode()


def test_progress_bar_on_a_terminal_counts_flights_and_failures(service, tmp_path):
    status, text = _on_a_bare_terminal(
        [sys.executable, "-m", "vantrosk.fleet", "1-12", "--table", "recorded", "--api-url", service.base_url,
         "--workers", "2", "-o", str(tmp_path / "out.jsonl")]
    )  # fmt: skip
    assert status == 1
    failures = 12 - len(recorded_fids())
    assert "12/12" in text and "flight/s" in text
    assert f"failed={failures}" in text


def test_progress_bar_of_analyze_fleet_on_a_terminal(service):
    code = (
        "import sys\nfrom vantrosk.fleet import analyze_fleet\n"
        f"results = list(analyze_fleet(range(100, 104), api_url={service.base_url!r}, workers=1, progress=True))\n"
        "sys.exit(len(results))"
    )
    status, text = _on_a_bare_terminal([sys.executable, "-c", code])
    assert status == 4, text
    assert "4/4" in text and "flight/s" in text
