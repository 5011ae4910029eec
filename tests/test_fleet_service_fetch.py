"""The fleet's fast fetch of a flight against the analyzer's own ``fetch_data``: the same
stage result for every answer, from one request where the answer is the usual kind."""

from __future__ import annotations

import gzip
import json
import random
import threading

import pandas as pd
import pytest

from loopback import RawServer, fid_of, http_response, read_request
from vantrosk.fleet.inputs.iso_instants import instants_of
from vantrosk.fleet.running.service_fetch import fetch_samples
from vantrosk.fleet.running.worker import analyzer_for
from vantrosk.fleet.settings import Settings


def _rows(times, values, **extra):
    return [{"time": t, "value": v, **extra} for t, v in zip(times, values, strict=True)]


TIMES = ["2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z", "2024-05-01T10:00:01Z", "2024-05-01T09:59:58Z"]

# fid -> (body, whether one request answers it: the fast path takes it)
ANSWERS: dict[int, tuple[object, bool]] = {
    1: (_rows(TIMES, [35000, 35010, 35010, 34990]), True),
    2: (_rows(TIMES, [35000.5, None, 35010, -1]), True),
    3: (_rows(TIMES, [None, None, None, None]), True),
    4: ([{"value": 1, "extra": "x", "time": t} for t in TIMES], True),
    5: (_rows(["2024-05-01 10:00:00.250+02:00", "2024-05-01 10:00:01.500-03:30"], [1, 2]), True),
    6: (_rows(["2024-05-01T10:00:00.123456789", "2024-05-01T10:00:00.000000001"], [1, 2]), True),
    7: (_rows(TIMES[:2], [2**63, 5]), True),
    8: ('[{"time": "2024-05-01T10:00:00Z", "value": 1, "value": 2}]', True),
    9: (_rows(["2024-05-01T10:00:00Z", "2024-05-01T10:00:01+00:00"], [1, 2]), True),  # two layouts: pandas reads
    15: (_rows(TIMES[:1], [1], name="Zürich"), True),  # escaped as ASCII
    19: (_rows(["1 May 2024 10:00"], [1]), True),
    # Answers left to the analyzer's fetch (one request of each fetch, or its retries)
    10: (_rows(["2024-02-30T10:00:00Z"], [1]), False),  # no such day
    11: (_rows(TIMES[:2], [True, 2]), False),
    12: ([], False),
    13: ({"time": TIMES, "value": [1, 2, 3, 4]}, False),
    14: ("not json", False),
    22: ('[{"time": "2024-05-01T10:00:00Z", "value": 1, "name": "Zürich"}]', False),  # UTF-8
    16: ('[{"time": "2024-05-01T10:00:00Z", "value": NaN}]', False),
    17: ([{"time": TIMES[0]}], False),
    18: (_rows([1714557600, 1714557601], [1, 2]), False),
    23: (_rows(["2024-05-01T10:00:00Z", "2024-05-01 10:00:01"], [1, 2]), False),  # pandas refuses
}
STATUS = {20: 404, 21: 403}


@pytest.fixture(scope="module")
def service():
    counts: dict[int, int] = {}
    lock = threading.Lock()

    def handle(connection):
        while (head := read_request(connection)) is not None:
            fid = fid_of(head)
            with lock:
                counts[fid] = counts.get(fid, 0) + 1
            if fid in STATUS:
                connection.sendall(http_response(STATUS[fid], {"error": "no"}))
                continue
            body, _ = ANSWERS.get(fid % 100, ([], False))
            if fid >= 100:  # the same answer compressed, and the connection closed after it
                raw = body.encode() if isinstance(body, str) else json.dumps(body).encode()
                connection.sendall(
                    http_response(200, gzip.compress(raw), headers=["Content-Encoding: gzip", "Connection: close"])
                )
                return
            connection.sendall(http_response(200, body))

    with RawServer(handle) as server:
        server.counts = counts
        yield server


def _analyzer(url, cap=None):
    return analyzer_for(Settings(api_url=url).complete(), cap)


def _same_stage(fast, specified):
    assert isinstance(fast[1], float)
    if specified[0] is None:
        assert fast[0] is None
    else:
        pd.testing.assert_frame_equal(fast[0], specified[0], check_exact=True)
        assert fast[0].index.equals(specified[0].index)


@pytest.mark.parametrize("fid", [*ANSWERS, *(100 + fid for fid in ANSWERS), *STATUS])
def test_fast_fetch_gives_the_analyzers_stage_result(service, fid):
    analyzer = _analyzer(service.url)
    specified = analyzer.fetch_data(fid)
    before = service.counts[fid]
    fast = fetch_samples(analyzer, fid, None)
    _same_stage(fast, specified)
    if fid % 100 in ANSWERS and ANSWERS[fid % 100][1]:
        assert service.counts[fid] - before == 1  # the fast path took it, in one request
    else:
        assert service.counts[fid] - before == 2  # declined, then asked again by the analyzer's fetch


def test_an_answer_past_the_cap_is_the_capped_fetchs_failure(service):
    capped = _analyzer(service.url, cap=64)
    with_cap = fetch_samples(capped, 1, 64)
    assert with_cap[0] is None
    assert capped.fetch_data(1)[0] is None
    uncapped = fetch_samples(_analyzer(service.url), 1, None)
    assert len(uncapped[0]) == len(TIMES)


def test_a_service_that_does_not_answer_fails_as_the_analyzers_fetch(caplog, monkeypatch):
    from urllib3.util.retry import Retry

    import vantrosk.quelmar as quelmar

    monkeypatch.setattr(quelmar, "DEFAULT_RETRY_STRATEGY", Retry(total=0))  # no pauses between attempts
    analyzer = quelmar.AltitudeAnalyzer(0, api_url="http://127.0.0.1:9/")  # the discard port: nothing listens
    with caplog.at_level("ERROR", logger="vantrosk"):
        frame, _ = fetch_samples(analyzer, 7, None)
    assert frame is None
    assert [r.getMessage().split(":")[0] for r in caplog.records] == ["API request failed for FID 7"]


def _layout_texts(rng: random.Random, count: int) -> list[str]:
    fraction = rng.choice([0, 0, 1, 3, 6, 7, 9])
    zone = rng.choice(["", "Z", "+hh:mm", "+hhmm"])
    separator = rng.choice("T ")
    texts = []
    for _ in range(count):
        text = (
            f"{rng.randint(1990, 2100):04d}-{rng.randint(1, 12):02d}-{rng.randint(1, 31):02d}{separator}"
            f"{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:{rng.randint(0, 59):02d}"
        )
        if fraction:
            text += "." + "".join(rng.choice("0123456789") for _ in range(fraction))
        if zone.startswith("+"):
            hours, minutes = rng.randint(0, 14), rng.choice([0, 30, 45])
            text += f"{rng.choice('+-')}{hours:02d}" + (":" if ":" in zone else "") + f"{minutes:02d}"
        texts.append(text + (zone if zone == "Z" else ""))
    return texts


def test_time_texts_of_one_layout_read_as_pandas_reads_them():
    rng = random.Random(20261219)
    taken = 0
    for _ in range(300):
        texts = _layout_texts(rng, rng.randint(1, 40))
        try:
            expected = pd.to_datetime(pd.Series(texts, name="time"), utc=True)
        except ValueError:
            expected = None  # day 31 of a short month: pandas refuses, and so must the fast reading
        got = instants_of(texts)
        if got is None:
            assert expected is None, texts
            continue
        assert expected is not None, texts
        pd.testing.assert_series_equal(got, expected, check_exact=True)
        taken += 1
    assert taken > 150  # most layouts are read here, not handed to pandas


@pytest.mark.parametrize(
    "texts",
    [
        ["2024-05-01T10:00:00Z", "2024-05-01T10:00:00z"],
        ["2024-05-01T10:00:60Z"],
        ["2024-05-01T24:00:00Z"],
        ["1601-05-01T10:00:00Z"],
        ["2024-05-01T10:00:00+25:00"],
        ["2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z\n"],
        ["2024-05-01T10:00:00Z", "2024-05-01T1O:00:00Z"],
        ["２０２４-05-01T10:00:00Z"],
    ],
)
def test_texts_not_plainly_of_one_layout_are_left_to_pandas(texts):
    assert instants_of(texts) is None


def _library_trace(body: bytes):
    frame = pd.DataFrame(json.loads(body))
    frame["time"] = pd.to_datetime(frame["time"], utc=True)
    return frame[["time", "value"]]


TRACES = [
    fid for fid, (body, _) in ANSWERS.items() if isinstance(body, list) and body and all("value" in r for r in body)
]


@pytest.mark.parametrize("fid", TRACES)
@pytest.mark.parametrize("suffix", [".json", ".json.gz"])
def test_a_trace_file_reads_as_the_library_builds_it(tmp_path, fid, suffix):
    from vantrosk.fleet.inputs.traces import load_trace

    body = json.dumps(ANSWERS[fid][0]).encode()
    path = tmp_path / f"{fid}{suffix}"
    path.write_bytes(gzip.compress(body) if suffix.endswith(".gz") else body)
    try:
        expected = _library_trace(body)
    except (KeyError, ValueError) as exc:
        with pytest.raises(type(exc)):
            load_trace(path)
        return
    pd.testing.assert_frame_equal(load_trace(path), expected, check_exact=True)


def _library_columns(body: bytes):
    """The columns of the frame the analyzer's fetch builds from ``body``: nanoseconds and values."""
    frame = pd.DataFrame(json.loads(body))
    instants = pd.to_datetime(frame["time"], utc=True).dt.tz_convert(None).dt.as_unit("ns")
    return instants.to_numpy().view("int64"), frame["value"].to_numpy()


def _same_columns(got, expected):
    assert got is not None and expected is not None
    for column, wanted in zip(got, expected, strict=True):
        assert column.dtype == wanted.dtype
        assert column.tobytes() == wanted.tobytes()  # NaN for null and the sign of zero included


def _without_native(monkeypatch, body: bytes, other_keys: bool):
    from vantrosk.fleet.inputs import sample_json

    with monkeypatch.context() as patched:
        patched.setattr(sample_json, "_native_reader", lambda: None)
        return sample_json.sample_columns(body, other_keys=other_keys)


# Bodies of the usual JSON, as the service might send them: read in the engine's one pass.
USUAL = [
    b'[{"time":"2024-05-01T10:00:00Z","value":35000},{"time":"2024-05-01T10:00:01Z","value":-7}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":35000.5},{"time":"2024-05-01T09:59:59Z","value":null}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":9223372036854775807},{"time":"2024-05-01T10:00:01Z","value":1}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":-9223372036854775808}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":9007199254740993},{"time":"2024-05-01T10:00:01Z","value":0.5}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":-0.0},{"time":"2024-05-01T10:00:01Z","value":-0}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":1e5},{"time":"2024-05-01T10:00:01Z","value":2.5E-3}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":1e-320},{"time":"2024-05-01T10:00:01Z","value":1.7976931348623157e308}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":0.1000000000000000055511151231257827}]',
    b'[{"value":1,"time":"2024-05-01T10:00:00Z"},{"time":"2024-05-01T10:00:01Z","value":2}]',
    b' [ {"time" : "2024-05-01T10:00:00Z" ,\n\t"value" : 3 } ,\r\n{"time":"2024-05-01T10:00:01Z","value":4}] \n',
    b'[{"time":"2024-05-01 10:00:00.250+02:00","value":1},{"time":"2024-05-01 10:00:01.500-03:30","value":2}]',
    b'[{"time":"2024-05-01T10:00:00.123456789","value":1},{"time":"2024-05-01T10:00:00.000000001","value":2}]',
    b'[{"time":"2024-02-29T23:59:59+0545","value":1},{"time":"1680-01-01T00:00:00-0100","value":2}]',
    b'[{"time":"2260-12-31T23:59:59.9Z","value":1}]',
]

# Bodies the one pass refuses: the decoding in Python reads them as before, or leaves them
# to the analyzer's fetch.
UNUSUAL = [
    b'[{"time":"2024-05-01T10:00:00Z","value":1,"extra":"x"}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":1,"value":2}]',
    b'[{"time":"2024-05-01T10:00:00Z","time":"2024-05-01T10:00:01Z","value":2}]',
    b'[{"time":"2024-05-01T10:00:00\\u005a","value":1}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":1,"name":"Z\xc3\xbcrich"}]',
    b"[]",
    b'[{"time":"2024-05-01T10:00:00Z","value":null}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":9223372036854775808}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":1.5},{"time":"2024-05-01T10:00:01Z","value":-9223372036854775809}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":1e400}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":NaN}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":01}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":1.}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":+1}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":true}]',
    b'[{"time":"2024-05-01T10:00:00Z"}]',
    b'[{"time":1714557600,"value":1}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":1}] x',
    b'[{"time":"2024-05-01T10:00:00Z","value":1},]',
    b'{"time":"2024-05-01T10:00:00Z","value":1}',
    b'[{"time":"2024-05-01T10:00:00Z","value":1},{"time":"2024-05-01T10:00:01+00:00","value":2}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":1},{"time":"2024-05-01T10:00:00z","value":2}]',
    b'[{"time":"2024-02-30T10:00:00Z","value":1}]',
    b'[{"time":"2024-05-01T10:00:60Z","value":1}]',
    b'[{"time":"2024-05-01T10:00:00+24:00","value":1}]',
    b'[{"time":"1679-12-31T23:59:59Z","value":1}]',
    b'[{"time":"2024-05-01T10:00:00.1234567890Z","value":1}]',
    b'[{"time":"2024-05-01T10:00:00+05:3","value":1}]',
    b'[{"time":"2024-05-01T10:00:00Z","value":1',
]


@pytest.mark.parametrize("body", USUAL)
@pytest.mark.parametrize("other_keys", [True, False])
def test_the_usual_json_is_read_in_one_pass_as_the_library_reads_it(monkeypatch, body, other_keys):
    from vantrosk.engine import _native
    from vantrosk.fleet.inputs.sample_json import sample_columns

    assert _native.sample_columns(body) is not None
    _same_columns(sample_columns(body, other_keys=other_keys), _library_columns(body))
    _same_columns(sample_columns(body, other_keys=other_keys), _without_native(monkeypatch, body, other_keys))


@pytest.mark.parametrize("body", UNUSUAL)
@pytest.mark.parametrize("other_keys", [True, False])
def test_json_not_plainly_the_usual_kind_is_decoded_as_before(monkeypatch, body, other_keys):
    from vantrosk.engine import _native
    from vantrosk.fleet.inputs.sample_json import sample_columns

    assert _native.sample_columns(body) is None
    before = _without_native(monkeypatch, body, other_keys)
    got = sample_columns(body, other_keys=other_keys)
    if before is None:
        assert got is None
    else:
        _same_columns(got, before)


def test_service_flights_read_in_one_pass_as_the_library_reads_them():
    from service import flight_json
    from vantrosk.engine import _native
    from vantrosk.fleet.inputs.sample_json import sample_columns

    rng = random.Random(20261220)
    for fid in range(40):
        options = {"rows": rng.randint(40, 600), "spikes": rng.randint(0, 3), "nulls": rng.randint(0, 9),
                   "unsorted": rng.randint(0, 5), "integer_values": rng.random() < 0.5}  # fmt: skip
        body = flight_json(fid, **options)
        assert _native.sample_columns(body) is not None
        _same_columns(sample_columns(body, other_keys=True), _library_columns(body))


def test_time_texts_of_one_layout_read_in_one_pass_as_pandas_reads_them(monkeypatch):
    from vantrosk.fleet.inputs.sample_json import sample_columns

    rng = random.Random(20261221)
    taken = 0
    for _ in range(300):
        texts = _layout_texts(rng, rng.randint(1, 40))
        body = json.dumps(_rows(texts, [rng.choice([1, 2.5, None]) for _ in texts])).encode()
        before = _without_native(monkeypatch, body, True)
        got = sample_columns(body, other_keys=True)
        if before is None:
            assert got is None, texts
            continue
        _same_columns(got, before)
        taken += 1
    assert taken > 150


def test_the_one_pass_takes_bytes_only():
    from vantrosk.engine import _native

    body = b'[{"time":"2024-05-01T10:00:00Z","value":1}]'
    for other in (bytearray(body), memoryview(body), body.decode()):
        with pytest.raises(TypeError, match="body must be bytes"):
            _native.sample_columns(other)
