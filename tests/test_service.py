"""Tests for the sample flight-data service (generator, HTTP routes, CLI)."""

import gzip
import json
import os
import selectors
import signal
import ssl
import subprocess
import sys
import urllib.error
import urllib.request
from datetime import datetime
from itertools import pairwise
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from service import (  # noqa: E402
    DEFAULT_BASE_PATH,
    DEFAULT_REAL_TABLE,
    DEFAULT_TABLE,
    flight_json,
    generate_flight,
    running_service,
)

FLIGHTS = REPO.parent / "shared" / "flights"
needs_flights = pytest.mark.skipif(not FLIGHTS.is_dir(), reason="../shared/flights absent")
REAL_ROWS = {1: 2110, 2: 1088, 3: 16005, 4: 848, 5: 8294, 6: 10397, 7: 730, 8: 8681}


def seconds(row):
    return datetime.fromisoformat(row["time"].replace("Z", "+00:00")).timestamp()


def steps(rows):
    return [seconds(b) - seconds(a) for a, b in pairwise(rows)]


def level_holds(rows, tolerance=50.0):
    """{flight level in ft: longest time in s spent within tolerance of it}, FL290 up."""
    holds, start, level, prev = {}, None, None, None
    for row in rows + [{"time": rows[-1]["time"], "value": None}]:
        v = row["value"]
        near = round(v / 1000.0) * 1000 if v is not None else None
        here = near if near is not None and near >= 29000 and abs(v - near) <= tolerance else None
        if here != level:
            if level is not None:
                holds[level] = max(holds.get(level, 0.0), seconds(prev) - seconds(start))
            start, level = row, here
        prev = row
    return holds


def get(url, context=None):
    with urllib.request.urlopen(url, timeout=60, context=context) as resp:
        return resp.status, resp.headers.get("Content-Type"), resp.read()


def status_of(url):
    try:
        return get(url)[0]
    except urllib.error.HTTPError as err:
        return err.code


# --- generator ---------------------------------------------------------------


@pytest.mark.parametrize("fid", [0, 1, 42, 10**9])
def test_same_fid_same_flight_other_fid_other_flight(fid):
    assert flight_json(fid) == flight_json(fid)
    assert flight_json(fid) != flight_json(fid + 1)


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"rows": 3000, "integer_values": True},
        {"spikes": 3, "nulls": 4, "gaps": 2, "duplicates": 5, "unsorted": 3},
        {"rows": 777, "nulls": 9, "start": "2024-12-31T23:50:00Z"},
    ],
)
def test_json_bytes_match_rows(options):
    rows = generate_flight(11, **options)
    assert flight_json(11, **options) == json.dumps(rows, separators=(",", ":")).encode()


@pytest.mark.parametrize("fid,rows", [(0, None), (1, None), (2, None), (3, None), (4, 100_000)])
def test_profile_is_a_plausible_flight(fid, rows):
    flight = generate_flight(fid, rows=rows)
    values = [r["value"] for r in flight]
    assert all(r["time"].endswith("Z") for r in flight)
    assert all(1 <= d <= 10 for d in steps(flight))
    assert max(values[:20]) <= 100 and max(values[-20:]) <= 100  # taxi on the ground
    long_levels = [lvl for lvl, held in level_holds(flight).items() if held > 120]
    assert len(long_levels) >= 3


def test_start_sets_first_timestamp_and_crosses_midnight():
    flight = generate_flight(5, rows=400, start="2024-12-31T23:58:00Z")
    assert flight[0]["time"] == "2024-12-31T23:58:00Z"
    assert flight[-1]["time"].startswith("2025-01-01T")
    assert all(d > 0 for d in steps(flight))


@pytest.mark.parametrize("fid,count", [(0, 1), (3, 7), (8, 25)])
def test_spikes_are_isolated_jumps_of_20000_ft(fid, count):
    clean, noisy = generate_flight(fid), generate_flight(fid, spikes=count)
    changed = [i for i, (a, b) in enumerate(zip(clean, noisy, strict=True)) if a != b]
    assert len(changed) == count
    assert all(b - a > 1 for a, b in pairwise(changed))
    assert all(abs(noisy[i]["value"] - clean[i]["value"]) >= 20000 for i in changed)
    assert all(noisy[i]["time"] == clean[i]["time"] for i in changed)


@pytest.mark.parametrize("fid,count", [(0, 1), (3, 30)])
def test_nulls_blank_values_only(fid, count):
    clean, noisy = generate_flight(fid), generate_flight(fid, nulls=count)
    changed = [i for i, (a, b) in enumerate(zip(clean, noisy, strict=True)) if a != b]
    assert len(changed) == count
    assert all(noisy[i] == {"time": clean[i]["time"], "value": None} for i in changed)


@pytest.mark.parametrize("fid,count", [(0, 1), (6, 4)])
def test_gaps_are_silences_over_five_minutes(fid, count):
    clean, noisy = generate_flight(fid, rows=5000), generate_flight(fid, rows=5000, gaps=count)
    assert len(noisy) == len(clean)
    noisy_steps = steps(noisy)
    assert sum(d > 300 for d in noisy_steps) == count
    assert all(1 <= d <= 10 for d in noisy_steps if d <= 300)


@pytest.mark.parametrize("fid,count", [(0, 1), (2, 12)])
def test_duplicates_repeat_rows_back_to_back(fid, count):
    clean, noisy = generate_flight(fid), generate_flight(fid, duplicates=count)
    assert len(noisy) == len(clean) + count
    deduped = [r for i, r in enumerate(noisy) if i == 0 or r != noisy[i - 1]]
    assert deduped == clean


@pytest.mark.parametrize("fid,count", [(0, 1), (4, 10)])
def test_unsorted_swaps_nearby_rows(fid, count):
    clean, noisy = generate_flight(fid), generate_flight(fid, unsorted=count)
    assert noisy != clean
    assert sorted(noisy, key=seconds) == clean
    backwards = sum(d < 0 for d in steps(noisy))
    assert count <= backwards <= 2 * count


def test_integer_values_round_the_float_flight():
    floats, ints = generate_flight(9), generate_flight(9, integer_values=True)
    assert all(type(r["value"]) is int for r in ints)
    assert all(type(r["value"]) is float for r in floats)
    assert all(abs(a["value"] - b["value"]) <= 0.55 for a, b in zip(floats, ints, strict=True))


@pytest.mark.parametrize(
    "rows,options",
    [
        (2, {}),
        (1000, {}),
        (10_000, {"integer_values": True}),
        (12_345, {"spikes": 3, "nulls": 4, "gaps": 2, "duplicates": 5, "unsorted": 3}),
    ],
)
def test_exact_row_count(rows, options):
    assert len(generate_flight(21, rows=rows, **options)) == rows


@pytest.mark.parametrize(
    "fid,options",
    [
        (-1, {}),
        (True, {}),
        (0, {"rows": 1}),
        (0, {"spikes": -1}),
        (0, {"rows": 20, "spikes": 15}),
        (0, {"rows": 20, "unsorted": 5}),
    ],
)
def test_impossible_requests_are_refused(fid, options):
    with pytest.raises(ValueError):
        generate_flight(fid, **options)


# --- HTTP --------------------------------------------------------------------


@pytest.fixture(scope="module")
def svc():
    with running_service(FLIGHTS if FLIGHTS.is_dir() else None) as server:
        yield server


def test_synthetic_flight_served_as_json(svc):
    assert svc.base_url.startswith("http://127.0.0.1:")
    assert svc.base_url.endswith(DEFAULT_BASE_PATH)
    status, ctype, body = get(f"{svc.base_url}{DEFAULT_TABLE}/?fid=123")
    assert (status, ctype) == (200, "application/json")
    assert body == flight_json(123)


@pytest.mark.parametrize(
    "target",
    [
        f"{DEFAULT_TABLE}x/?fid=1",
        f"{DEFAULT_TABLE}/extra/?fid=1",
        f"{DEFAULT_REAL_TABLE}/?fid=99",
        "/elsewhere/{t}/?fid=1",
    ],
)
def test_unknown_table_or_flight_is_404(svc, target):
    if target.startswith("/"):
        url = svc.base_url.split(DEFAULT_BASE_PATH)[0] + target.format(t=DEFAULT_TABLE)
    else:
        url = svc.base_url + target
    assert status_of(url) == 404


@pytest.mark.parametrize(
    "query",
    [
        "",
        "?fid=",
        "?fid=abc",
        "?fid=-1",
        "?fid=1.5",
        "?fid=%2B1",
        "?fid=%D9%A1",
        "?fid=1&fid=2",
        "?id=1",
    ],
)
def test_malformed_fid_is_400(svc, query):
    assert status_of(f"{svc.base_url}{DEFAULT_TABLE}/{query}") == 400


def test_request_log_records_status(svc):
    before = svc.request_count
    status_of(f"{svc.base_url}{DEFAULT_TABLE}/?fid=5")
    status_of(f"{svc.base_url}{DEFAULT_TABLE}/?fid=oops")
    assert svc.request_count == before + 2
    assert [r.status for r in svc.requests[-2:]] == [200, 400]
    assert svc.requests[-1].path.endswith("?fid=oops")


def test_base_path_tables_and_flight_options_are_configurable():
    options = {"spikes": 2, "rows": 4000, "integer_values": True}
    with running_service(base_path="custom/root", tables=["a", "b"], **options) as svc:
        assert svc.base_url.endswith("/custom/root/")
        for table in ("a", "b"):
            assert get(f"{svc.base_url}{table}/?fid=3")[2] == flight_json(3, **options)
        assert status_of(f"{svc.base_url}{DEFAULT_TABLE}/?fid=3") == 404


def test_synthetic_flights_can_be_switched_off():
    with running_service(synthetic=False) as svc:
        assert status_of(svc.url(1)) == 404


@needs_flights
@pytest.mark.parametrize("fid,rows", sorted(REAL_ROWS.items()))
def test_real_flights_served_with_their_row_count(svc, fid, rows):
    for table in (DEFAULT_TABLE, DEFAULT_REAL_TABLE):
        flight = json.loads(get(svc.url(fid, table))[2])
        assert len(flight) == rows
    assert flight == json.loads(gzip.decompress(next(FLIGHTS.glob(f"{fid}-*.json.gz")).read_bytes()))


def test_https_with_self_signed_certificate(tmp_path):
    trustme = pytest.importorskip("trustme")
    ca = trustme.CA()
    pem = tmp_path / "server.pem"
    ca.issue_cert("127.0.0.1").private_key_and_cert_chain_pem.write_to_path(str(pem))
    trusted = ssl.create_default_context()
    ca.configure_trust(trusted)
    with running_service(certfile=pem) as svc:
        assert svc.base_url.startswith("https://127.0.0.1:")
        with pytest.raises(urllib.error.URLError):
            get(svc.url(8), context=ssl.create_default_context())
        # A failed handshake must not take the server down.
        status, _, body = get(svc.url(8), context=trusted)
        assert status == 200 and body == flight_json(8)


# --- command line -------------------------------------------------------------


def read_line(proc, limit=60):
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    if not sel.select(limit):  # guard against a hang, not a timing check
        proc.kill()
        pytest.fail("service printed no URL")
    return proc.stdout.readline()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_command_line_prints_url_and_stops_on_signal(sig):
    cmd = [
        sys.executable,
        "-m",
        "service",
        "--port",
        "0",
        "--rows",
        "500",
        "--nulls",
        "3",
        "--table",
        "t1",
        "--base-path",
        "/api/v2/",
    ]
    proc = subprocess.Popen(
        cmd,
        cwd=REPO,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONUNBUFFERED": "0"},
    )
    try:
        url = read_line(proc).strip()
        assert url.startswith("http://127.0.0.1:") and url.endswith("/api/v2/")
        body = get(f"{url}t1/?fid=4")[2]
        assert body == flight_json(4, rows=500, nulls=3)
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err
    assert out == ""
    assert err == ""
