"""Service flights of a worker's batch on the columnar engine give the per-flight path's results."""

from __future__ import annotations

import gzip
import json
import threading

import pytest

import vantrosk.fleet.running.fid_engine as fid_engine
from loopback import RawServer, canned, fid_of, http_response, read_request
from service.generator import generate_flight
from vantrosk.fleet.limits import Limits
from vantrosk.fleet.running.tasks import Task
from vantrosk.fleet.running.worker import analyse, analyse_batch
from vantrosk.fleet.settings import Settings

# fid -> the flight's options at the sample service's generator
FLIGHTS = {
    1: {},
    2: {"spikes": 3, "integer_values": True},
    3: {"nulls": 40, "spikes": 1},
    4: {"gaps": 2, "duplicates": 30, "unsorted": 20},
    5: {"rows": 30},
    6: {"rows": 2},
    7: {"rows": 3, "integer_values": True},
    8: {"nulls": 25, "integer_values": True},
    9: {"rows": 900, "spikes": 2, "start": "2024-10-27T00:30:00Z"},  # a clock going back in Europe
    10: {"rows": 2000, "spikes": 1, "start": "2024-03-31T00:10:00Z"},  # and one going forward
}
ALL_NULL = 11
MISSING = 12


def _answers() -> dict[int, bytes]:
    answers = {fid: http_response(200, generate_flight(fid, **options)) for fid, options in FLIGHTS.items()}
    answers[ALL_NULL] = http_response(200, [{"time": "2024-05-01T10:00:00Z", "value": None}] * 3)
    answers[MISSING] = http_response(404, {"error": "no such flight"})
    return answers


@pytest.fixture(scope="module")
def service():
    with RawServer(canned(_answers())) as server:
        yield server


def _without_timings(results: list[dict]) -> list[dict]:
    return [json.loads(json.dumps({k: v for k, v in r.items() if k != "metrics"})) for r in results]


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"timezone": "Europe/Amsterdam", "minutes": 1, "altitude": 5000},
        {"simple_jump_threshold": 800, "simple_window_size": 7},
        {"noise_method": "dbscan", "timezone": "America/New_York", "minutes": 2},
    ],
)
@pytest.mark.parametrize("source", ["service", "traces"])
def test_a_batch_on_the_engine_gives_the_per_flight_results(service, tmp_path, monkeypatch, options, source):
    settings = Settings(api_url=service.url, **options).complete()
    fids = [*FLIGHTS, ALL_NULL, MISSING]
    if source == "service":
        batch = [Task(settings, fid) for fid in fids]
    else:
        for fid, answer in _answers().items():
            if fid != MISSING:
                body = answer.split(b"\r\n\r\n", 1)[1]
                (tmp_path / f"{fid}.json.gz").write_bytes(gzip.compress(body))
        batch = [Task(settings, fid, trace=str(tmp_path / f"{fid}.json.gz")) for fid in fids]
    on_engine, declined = fid_engine.fids_on_engine(batch)
    engine_results, _ = analyse_batch(analyse, batch)
    monkeypatch.setattr(fid_engine, "ENABLED", False)
    per_flight, _ = analyse_batch(analyse, batch)
    assert _without_timings(engine_results) == _without_timings(per_flight)
    assert [r["fid"] for r in engine_results] == [t.fid for t in batch]
    # The engine took the flights it can (the failing ones are the per-flight path's to word).
    assert len(on_engine) >= (6 if options.get("noise_method") == "dbscan" else 8)
    assert {batch[i].fid for i in on_engine}.isdisjoint({ALL_NULL, MISSING})
    if source == "service":
        assert MISSING in {batch[i].fid for i in declined}
    assert all(on_engine[i]["metrics"]["fetch"] > 0 for i in on_engine)


def test_a_flight_past_its_deadline_leaves_the_rest_of_its_batch_on_the_engine():
    # The batch's flights are fetched at once; the one that trickles fails at its deadline
    # on the per-flight path, in its words, and holds back none of the others.
    answers, slow, stop = _answers(), 13, threading.Event()

    def handle(connection):
        while (head := read_request(connection)) is not None:
            if fid_of(head) != slow:
                connection.sendall(answers[fid_of(head)])
                continue
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n[")
            while not stop.wait(0.1):
                connection.sendall(b" ")

    with RawServer(handle) as server:
        try:
            settings = Settings(api_url=server.url).complete()
            batch = [Task(settings, fid, limits=Limits(flight_timeout=1)) for fid in [1, 2, slow, 3, 5]]
            on_engine, declined = fid_engine.fids_on_engine(batch)
            results, _ = analyse_batch(analyse, batch)
        finally:
            stop.set()
    assert sorted(batch[i].fid for i in on_engine) == [1, 2, 3, 5]
    assert not declined
    assert [r["fid"] for r in results] == [1, 2, slow, 3, 5]
    assert (
        results[2]["reason"]
        == f"Flight {slow} passed its deadline of 1 s while fetching its samples (--flight-timeout)"
    )
    assert all(r["error"] is None for i, r in enumerate(results) if i != 2)
