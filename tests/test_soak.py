"""Long runs and threads: thousands of analyses in one process keep their
memory, and analyzers working on eight threads at once give the records a
single thread gives."""

from __future__ import annotations

import gc
import logging
import re
import threading

import pytest

import vantrosk.quelmar as quelmar
from service import running_service

SOAK_ANALYSES = 2000
SOAK_FLIGHTS = 40  # fids cycled through; the service caches their bodies
# Resident memory may move by allocator and cache noise, not with the count.
SOAK_RSS_GROWTH_BOUND = 20 * 1024 * 1024


def resident_bytes() -> int:
    with open("/proc/self/status") as status:
        kilobytes = re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.MULTILINE).group(1)
    return int(kilobytes) * 1024


def comparable(record):
    """The record without its timings, which differ from run to run."""
    return {
        "fid": record["fid"],
        "result": record["result"],
        "error": record["error"],
        "metrics": list(record["metrics"]),
    }


@pytest.mark.soak
def test_two_thousand_analyses_keep_resident_memory(capsys):
    with running_service(cache_size=SOAK_FLIGHTS) as service:
        analyzer = quelmar.AltitudeAnalyzer(1, api_url=service.base_url)
        first = {fid: comparable(analyzer.analyze_flight(fid)) for fid in range(1, SOAK_FLIGHTS + 1)}
        assert all(record["error"] is None and record["result"] for record in first.values())
        # The first pass fills the service's cache, the libraries' caches and
        # the allocator's arenas; memory is measured from there on.
        gc.collect()
        start = resident_bytes()
        for n in range(SOAK_ANALYSES - SOAK_FLIGHTS):
            fid = n % SOAK_FLIGHTS + 1
            assert comparable(analyzer.analyze_flight(fid)) == first[fid]
        gc.collect()
        end = resident_bytes()
    with capsys.disabled():
        print(
            f"\nsoak: {SOAK_ANALYSES} analyses, resident memory {start / 2**20:.1f} MiB after the first "
            f"{SOAK_FLIGHTS}, {end / 2**20:.1f} MiB at the end"
        )
    assert end - start < SOAK_RSS_GROWTH_BOUND, (start, end)


THREADS = 8


@pytest.fixture(scope="module")
def small_flights():
    # Short synthetic flights keep the DBSCAN runs (silhouette scores grow
    # with the square of the rows) within a few seconds.
    with running_service(rows=300, spikes=2, nulls=0) as service:
        yield service


# The synthetic altitudes carry sub-foot jitter: an eps of 50 feet lets
# DBSCAN find the flight levels instead of calling every sample noise.
SETTINGS = {"simple": {}, "dbscan": {"noise_method": "dbscan", "dbscan_eps": 50.0}}
# Flight 2 has level flights; DBSCAN's ten fits per flight keep its list short.
FLIGHTS = {"simple": [1, 2, 3, 4, 5, 6], "dbscan": [2, 3]}


@pytest.mark.parametrize("method", SETTINGS)
def test_analyzers_on_eight_threads_give_the_single_thread_records(small_flights, method, caplog):
    caplog.set_level(logging.ERROR, logger="vantrosk")
    single = quelmar.AltitudeAnalyzer(1, api_url=small_flights.base_url, **SETTINGS[method])
    fids = FLIGHTS[method]
    expected = {fid: comparable(single.analyze_flight(fid)) for fid in fids}
    assert all(record["error"] is None for record in expected.values())
    assert any(record["result"] for record in expected.values())

    barrier = threading.Barrier(THREADS)
    outcomes: dict[int, list] = {}

    def work(index):
        analyzer = quelmar.AltitudeAnalyzer(1, api_url=small_flights.base_url, **SETTINGS[method])
        barrier.wait()
        order = fids[index % len(fids) :] + fids[: index % len(fids)]
        try:
            outcomes[index] = [(fid, comparable(analyzer.analyze_flight(fid))) for fid in order]
        except BaseException as error:  # noqa: B036  reported below, never lost
            outcomes[index] = error

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert sorted(outcomes) == list(range(THREADS))
    for index, outcome in outcomes.items():
        assert isinstance(outcome, list), (index, outcome)
        for fid, record in outcome:
            assert record == expected[fid], (index, fid)
    assert [r.getMessage() for r in caplog.records if r.name == "vantrosk"] == []


def test_one_analyzer_shared_by_eight_threads_through_its_stages(small_flights):
    # The data stages share nothing between calls; one analyzer's filters and
    # detection called from eight threads on one frame give one answer.
    analyzer = quelmar.AltitudeAnalyzer(1, api_url=small_flights.base_url)
    df, _ = analyzer.fetch_data(2)
    cleaned, _ = analyzer.simple_noise_filter(df)
    expected, _ = analyzer.detect_level_flights(cleaned)
    assert not expected.empty
    barrier = threading.Barrier(THREADS)
    results = []

    def work():
        barrier.wait()
        for _ in range(5):
            filtered, _ = analyzer.simple_noise_filter(df)
            found, _ = analyzer.detect_level_flights(filtered)
            results.append(found)

    threads = [threading.Thread(target=work) for _ in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == THREADS * 5
    assert all(found.equals(expected) for found in results)
