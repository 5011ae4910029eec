"""analyze_flight: the result record on each path, stage selection and stage pairs."""

import datetime

import pandas as pd
import pytest

import vantrosk.quelmar as quelmar
from conftest import (
    FLIGHTS_DIR,
    dbscan_on_real_flights,
    expected_level_flights,
    level_flight_rows,
    load_real_flight,
    real_flight_params,
    records_of,
)
from service import running_service

SAMPLES = pd.DataFrame({"time": pd.to_datetime(["2024-05-01T10:00:00Z"], utc=True), "value": [35000.0]})
CLEANED = pd.DataFrame({"time": pd.to_datetime(["2024-05-01T10:00:05Z"], utc=True), "value": [35010.0]})
LEVELS = pd.DataFrame(
    {
        "start_time": ["2024-05-01 10:00:00", "2024-05-01 11:30:00"],
        "end_time": ["2024-05-01 11:00:00", "2024-05-01 12:00:00"],
        "duration": ["01:00:00", "00:30:00"],
        "altitude": [35000, 37000],
    }
)
LEVELS_AS_DICT = {
    "start_time": {0: "2024-05-01 10:00:00", 1: "2024-05-01 11:30:00"},
    "end_time": {0: "2024-05-01 11:00:00", 1: "2024-05-01 12:00:00"},
    "duration": {0: "01:00:00", 1: "00:30:00"},
    "altitude": {0: 35000, 1: 37000},
}


class Staged(quelmar.AltitudeAnalyzer):
    """Stages replaced by canned stage pairs; every call is recorded."""

    def __init__(self, *args, fetched=(SAMPLES, 0.25), filtered=(CLEANED, 0.5), detected=(LEVELS, 1.0), **kwargs):
        super().__init__(*args, **kwargs)
        self.pairs = {"fetch_data": fetched, "filter": filtered, "detect_level_flights": detected}
        self.calls = []

    def fetch_data(self, fid):
        self.calls.append(("fetch_data", fid))
        return self.pairs["fetch_data"]

    def simple_noise_filter(self, df):
        self.calls.append(("simple_noise_filter", df))
        return self.pairs["filter"]

    def dbscan_noise_filter(self, df):
        self.calls.append(("dbscan_noise_filter", df))
        return self.pairs["filter"]

    def detect_level_flights(self, df):
        self.calls.append(("detect_level_flights", df))
        return self.pairs["detect_level_flights"]


def test_success_record_and_stage_chain(vantrosk_debug):
    fid = 10**20  # a fresh int object: the record must hold the argument itself
    analyzer = Staged(7)
    record = analyzer.analyze_flight(fid)

    assert list(record) == ["fid", "result", "metrics", "error"]
    assert record["fid"] is fid
    assert record["result"] == LEVELS_AS_DICT
    assert record["metrics"] == {"fetch": 0.25, "filter": 0.5, "detect": 1.0, "total": 1.75}
    assert list(record["metrics"]) == ["fetch", "filter", "detect", "total"]
    assert record["error"] is None
    # Each stage gets what the previous one delivered, the very objects.
    assert [name for name, _ in analyzer.calls] == ["fetch_data", "simple_noise_filter", "detect_level_flights"]
    assert analyzer.calls[0][1] is fid
    assert analyzer.calls[1][1] is SAMPLES
    assert analyzer.calls[2][1] is CLEANED
    assert records_of(vantrosk_debug) == [
        ("DEBUG", f"Starting analysis for flight {fid}"),
        ("DEBUG", f"Analysis for flight {fid} completed in 1.75s"),
    ]


@pytest.mark.parametrize(
    "stages,metrics,error,log_line,calls",
    [
        (
            {"fetched": (None, 0.125)},
            {"fetch": 0.125},
            "DATA_FETCH_FAILED",
            "No data available for flight 7",
            ["fetch_data"],
        ),
        (
            {"fetched": (pd.DataFrame(), 0.125)},
            {"fetch": 0.125},
            "DATA_FETCH_FAILED",
            "No data available for flight 7",
            ["fetch_data"],
        ),
        (
            {"filtered": (None, 0.5)},
            {"fetch": 0.25, "filter": 0.5},
            "FILTERING_FAILED",
            "Filtering produced no usable data for flight 7",
            ["fetch_data", "simple_noise_filter"],
        ),
        (
            {"filtered": (pd.DataFrame({"time": [], "value": []}), 0.0)},
            {"fetch": 0.25, "filter": 0.0},
            "FILTERING_FAILED",
            "Filtering produced no usable data for flight 7",
            ["fetch_data", "simple_noise_filter"],
        ),
    ],
    ids=["fetch-none", "fetch-empty", "filter-none", "filter-empty"],
)
def test_failure_records(vantrosk_debug, stages, metrics, error, log_line, calls):
    analyzer = Staged(7, **stages)
    record = analyzer.analyze_flight(7)

    assert record == {"fid": 7, "result": {}, "metrics": metrics, "error": error}
    assert list(record) == ["fid", "result", "metrics", "error"]
    assert [name for name, _ in analyzer.calls] == calls
    assert records_of(vantrosk_debug) == [("DEBUG", "Starting analysis for flight 7"), ("ERROR", log_line)]


def test_empty_detection_is_a_success_without_flights(vantrosk_debug):
    record = Staged(7, detected=(pd.DataFrame(), 0.0625)).analyze_flight(7)

    assert record == {
        "fid": 7,
        "result": {},
        "metrics": {"fetch": 0.25, "filter": 0.5, "detect": 0.0625, "total": 0.8125},
        "error": None,
    }
    assert records_of(vantrosk_debug)[-1] == ("DEBUG", "Analysis for flight 7 completed in 0.81s")


def test_total_is_the_builtin_sum():
    # The built-in sum compensates rounding (CPython 3.12+): a plain chain of
    # additions would give 0.6000000000000001 here.
    record = Staged(7, fetched=(SAMPLES, 0.1), filtered=(CLEANED, 0.2), detected=(LEVELS, 0.3)).analyze_flight(7)
    assert record["metrics"]["total"] == 0.6


def test_total_uses_the_sum_global(monkeypatch):
    seen = []

    def fake_sum(values):
        seen.append(list(values))
        return 2.5

    monkeypatch.setattr(quelmar, "sum", fake_sum, raising=False)
    record = Staged(7).analyze_flight(7)
    assert seen == [[0.25, 0.5, 1.0]]
    assert record["metrics"]["total"] == 2.5


@pytest.mark.parametrize(
    "constructed,assigned,chosen",
    [
        ("simple", None, "simple_noise_filter"),
        ("dbscan", None, "dbscan_noise_filter"),
        ("DBSCAN", None, "dbscan_noise_filter"),  # lower-cased by the constructor
        ("dbscan", "DBSCAN", "simple_noise_filter"),  # compared as stored, case-sensitively
        ("simple", "dbscan", "dbscan_noise_filter"),
        ("simple", "kmeans", "simple_noise_filter"),
    ],
)
def test_filter_follows_noise_method_at_call_time(constructed, assigned, chosen):
    analyzer = Staged(7, noise_method=constructed)
    if assigned is not None:
        analyzer.noise_method = assigned
    analyzer.analyze_flight(7)
    assert [name for name, _ in analyzer.calls][1] == chosen


def test_instance_attributes_replace_stages():
    analyzer = quelmar.AltitudeAnalyzer(7)
    analyzer.fetch_data = lambda fid: (None, 0.5)
    assert analyzer.analyze_flight(7) == {
        "fid": 7,
        "result": {},
        "metrics": {"fetch": 0.5},
        "error": "DATA_FETCH_FAILED",
    }


def generator_of(*items):
    yield from items


@pytest.mark.parametrize("stage", ["fetch_data", "filter", "detect_level_flights"])
@pytest.mark.parametrize(
    "pair,error,message",
    [
        ((SAMPLES, 0.25, "extra"), ValueError, "too many values to unpack (expected 2, got 3)"),
        ([SAMPLES], ValueError, "not enough values to unpack (expected 2, got 1)"),
        ((), ValueError, "not enough values to unpack (expected 2, got 0)"),
        (lambda: generator_of(SAMPLES, 0.25, 0.5), ValueError, "too many values to unpack (expected 2)"),
        (0.25, TypeError, "cannot unpack non-iterable float object"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
    ],
    ids=["three", "one", "none", "long-generator", "float", "None"],
)
def test_stage_pair_of_wrong_shape_raises(stage, pair, error, message):
    analyzer = Staged(7)
    analyzer.pairs[stage] = pair() if callable(pair) else pair
    with pytest.raises(error) as caught:
        analyzer.analyze_flight(7)
    assert str(caught.value) == message


@pytest.mark.parametrize("stage", ["fetch_data", "filter", "detect_level_flights"])
def test_any_iterable_of_two_is_a_stage_pair(stage):
    analyzer = Staged(7)
    frame, seconds = analyzer.pairs[stage]
    analyzer.pairs[stage] = generator_of(frame, seconds)
    record = analyzer.analyze_flight(7)
    assert record["error"] is None
    assert record["metrics"]["total"] == 1.75


def test_stage_exceptions_propagate_unchanged():
    class Failing(Staged):
        def detect_level_flights(self, df):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="^boom$"):
        Failing(7).analyze_flight(7)


@pytest.mark.parametrize("fid,actual", [(True, "bool"), ("42", "str"), (None, "NoneType"), (7.0, "float")])
def test_fid_must_be_an_int_before_anything_runs(vantrosk_debug, fid, actual):
    analyzer = Staged(7)
    with pytest.raises(TypeError) as caught:
        analyzer.analyze_flight(fid)
    assert str(caught.value) == f"Argument 'fid' has incorrect type (expected int, got {actual})"
    assert analyzer.calls == []
    assert records_of(vantrosk_debug) == []


# End to end through the sample service, on the recorded flights.

LEVEL_FLIGHT_COLUMNS = ["start_time", "end_time", "duration", "altitude"]


def as_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S")


def as_span(text):
    hours, minutes, seconds = (int(part) for part in text.split(":"))
    return datetime.timedelta(hours=hours, minutes=minutes, seconds=seconds)


@pytest.fixture(scope="module")
def flight_service():
    if not FLIGHTS_DIR.is_dir():
        pytest.skip("../shared/flights is absent")
    with running_service(flights_dir=FLIGHTS_DIR) as service:
        yield service


@pytest.mark.parametrize("method", ["simple", pytest.param("dbscan", marks=dbscan_on_real_flights)])
@pytest.mark.parametrize("path", real_flight_params())
def test_real_flights_end_to_end(flight_service, path, method):
    fid = int(path.name.split("-", 1)[0])
    # DBSCAN cannot cluster missing values: a flight with nulls fails that filter.
    has_nulls = any(row["value"] is None for row in load_real_flight(path))
    analyzer = quelmar.AltitudeAnalyzer(fid, api_url=flight_service.base_url, noise_method=method)
    record = analyzer.analyze_flight(fid)

    assert list(record) == ["fid", "result", "metrics", "error"]
    assert record["fid"] == fid
    metrics = record["metrics"]
    assert all(isinstance(value, float) and value >= 0 for value in metrics.values())
    expected = expected_level_flights(path, method)
    assert record["error"] == expected["error"]
    assert level_flight_rows(record["result"]) == expected["level_flights"]
    if method == "dbscan" and has_nulls:
        assert record["error"] == "FILTERING_FAILED"
        assert list(metrics) == ["fetch", "filter"]
        assert record["result"] == {}
        return
    assert record["error"] is None
    assert list(metrics) == ["fetch", "filter", "detect", "total"]
    assert metrics["total"] == sum([metrics["fetch"], metrics["filter"], metrics["detect"]])

    result = record["result"]
    if not expected["level_flights"]:
        assert result == {}
        return
    assert list(result) == LEVEL_FLIGHT_COLUMNS
    labels = list(result["start_time"])
    assert all(list(result[column]) == labels for column in LEVEL_FLIGHT_COLUMNS)
    starts = [result["start_time"][label] for label in labels]
    assert starts == sorted(starts)
    for label in labels:
        start, end = as_time(result["start_time"][label]), as_time(result["end_time"][label])
        duration = as_span(result["duration"][label])
        altitude = result["altitude"][label]
        assert type(altitude) is int and altitude % 100 == 0
        assert altitude > analyzer.altitude
        assert duration > datetime.timedelta(minutes=analyzer.minutes)
        assert end - start == duration
