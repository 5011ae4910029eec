"""AltitudeAnalyzer.fetch_data against real local servers on loopback."""

from __future__ import annotations

import json
import logging
import re
import socket
import threading

import pandas as pd
import pytest
import requests
from urllib3.util.retry import Retry
from werkzeug import Response

import vantrosk.quelmar as quelmar
from conftest import FLIGHTS_DIR, load_real_flight, real_flight_params, records_of
from service import generate_flight, running_service

TABLE = "adc_l_r_a_4_alt_1013"
PATH = f"/{TABLE}/"
FID = 7  # the analyzer is built with fid 1: the argument must win


@pytest.fixture
def fast_retries(monkeypatch):
    """Three retries of 500/503 without pauses, for analyzers built afterwards."""
    monkeypatch.setattr(
        quelmar, "DEFAULT_RETRY_STRATEGY", Retry(total=3, backoff_factor=0, status_forcelist=[500, 503])
    )


@pytest.fixture
def make_analyzer(httpserver):
    def make(api_url=None, **options):
        return quelmar.AltitudeAnalyzer(1, api_url=api_url or httpserver.url_for("/"), **options)

    return make


def serve(httpserver, body, status=200, path=PATH):
    text = body if isinstance(body, str) else json.dumps(body)
    httpserver.expect_request(path, query_string=f"fid={FID}").respond_with_data(
        text, status=status, content_type="application/json"
    )


def utc(*texts):
    return [pd.Timestamp(t, tz="UTC") for t in texts]


# ---------------------------------------------------------------- good answers

GOOD = [
    pytest.param(
        [
            {"time": "2024-05-01T10:00:00Z", "value": 1000},
            {"time": "2024-05-01T10:00:05Z", "value": 1200},
            {"time": "2024-05-01T10:00:10Z", "value": 1400},
        ],
        utc("2024-05-01 10:00:00", "2024-05-01 10:00:05", "2024-05-01 10:00:10"),
        [1000, 1200, 1400],
        "int64",
        id="three-samples",
    ),
    pytest.param(
        [
            {"value": 35000.5, "time": "2024-05-01T10:00:00Z", "callsign": "VT1"},
            {"value": 35010.0, "time": "2024-05-01T10:00:04Z", "callsign": "VT1"},
        ],
        utc("2024-05-01 10:00:00", "2024-05-01 10:00:04"),
        [35000.5, 35010.0],
        "float64",
        id="keys-reordered-and-extra",
    ),
    pytest.param(
        [
            {"time": "2024-05-01T10:00:10Z", "value": 3},
            {"time": "2024-05-01T10:00:00Z", "value": 1},
            {"time": "2024-05-01T10:00:10Z", "value": 3},
            {"time": "2024-05-01T10:00:05Z", "value": 2},
        ],
        utc("2024-05-01 10:00:10", "2024-05-01 10:00:00", "2024-05-01 10:00:10", "2024-05-01 10:00:05"),
        [3, 1, 3, 2],
        "int64",
        id="unsorted-and-duplicate",
    ),
    pytest.param(
        [
            {"time": "2024-05-01T12:00:00+02:00", "value": 100},
            {"time": "2024-05-01T23:30:00+02:00", "value": 200},
        ],
        utc("2024-05-01 10:00:00", "2024-05-01 21:30:00"),
        [100, 200],
        "int64",
        id="offset",
    ),
    pytest.param(
        [
            {"time": "2024-05-01T12:00:00", "value": 100},
            {"time": "2024-05-01T23:30:00", "value": 200},
        ],
        utc("2024-05-01 12:00:00", "2024-05-01 23:30:00"),
        [100, 200],
        "int64",
        id="naive",
    ),
    pytest.param(
        [
            {"time": "2024-05-01T10:00:00Z", "value": 500},
            {"time": "2024-05-01T10:00:01Z", "value": None},
        ],
        utc("2024-05-01 10:00:00", "2024-05-01 10:00:01"),
        [500.0, None],
        "float64",
        id="null-value",
    ),
    pytest.param(
        {"time": ["2024-05-01T10:00:00Z", "2024-05-01T10:00:08Z"], "value": [10, 20]},
        utc("2024-05-01 10:00:00", "2024-05-01 10:00:08"),
        [10, 20],
        "int64",
        id="object-of-arrays",
    ),
]


@pytest.mark.parametrize("body, times, values, dtype", GOOD)
def test_answer_becomes_the_sample_table(httpserver, make_analyzer, clock, vantrosk_debug, body, times, values, dtype):
    clock(100.0, 101.5)
    serve(httpserver, body)
    analyzer = make_analyzer()
    before = dict(vars(analyzer))

    result = analyzer.fetch_data(FID)

    assert isinstance(result, tuple) and len(result) == 2
    df, elapsed = result
    assert elapsed == 1.5
    assert list(df.columns) == ["time", "value"]
    assert list(df.index) == list(range(len(times)))
    assert isinstance(df.index, pd.RangeIndex)
    assert str(df["time"].dt.tz) == "UTC"
    assert list(df["time"]) == times
    assert str(df["value"].dtype) == dtype
    assert [None if pd.isna(v) else v for v in df["value"]] == values
    assert records_of(vantrosk_debug) == [
        ("DEBUG", f"Fetching data for {TABLE}/{FID}"),
        ("DEBUG", f"Fetched {len(times)} records in 1.50s"),
    ]
    assert vars(analyzer).keys() == before.keys()
    assert all(vars(analyzer)[k] is v for k, v in before.items())


def test_object_of_empty_arrays_is_an_empty_table(httpserver, make_analyzer, clock, vantrosk_debug):
    clock(100.0, 101.5)
    serve(httpserver, {"time": [], "value": []})
    df, elapsed = make_analyzer().fetch_data(FID)
    assert df is not None and df.empty
    assert list(df.columns) == ["time", "value"]
    assert str(df["time"].dt.tz) == "UTC"
    assert elapsed == 1.5
    assert records_of(vantrosk_debug)[-1] == ("DEBUG", "Fetched 0 records in 1.50s")


def test_request_is_a_plain_get_with_the_current_timeout(httpserver, make_analyzer, monkeypatch):
    serve(httpserver, [{"time": "2024-05-01T10:00:00Z", "value": 1}])
    analyzer = make_analyzer()
    calls = []
    real_get = analyzer.session.get

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real_get(*args, **kwargs)

    monkeypatch.setattr(analyzer.session, "get", spy)
    monkeypatch.setattr(quelmar, "DEFAULT_TIMEOUT", 4.5)  # read at the call, not at construction
    df, _ = analyzer.fetch_data(FID)

    assert len(df) == 1
    assert calls == [((httpserver.url_for(f"{PATH}?fid={FID}"),), {"timeout": 4.5})]
    ((request, _response),) = httpserver.log
    assert request.method == "GET"
    assert request.query_string == b"fid=7"
    assert request.get_data() == b""


def test_url_is_plain_concatenation(httpserver, make_analyzer):
    httpserver.expect_request("/dataflights2/", query_string="fid=7").respond_with_json(
        [{"time": "2024-05-01T10:00:00Z", "value": 1}]
    )
    analyzer = make_analyzer(api_url=httpserver.url_for("/data"), table="flights2")
    df, _ = analyzer.fetch_data(FID)
    assert len(df) == 1
    assert [r.path for r, _ in httpserver.log] == ["/dataflights2/"]


# ---------------------------------------------------------- handled failures

PARSE = "Data parsing error for FID 7: "
API = "API request failed for FID 7: "


def pandas_error_text(action):
    """The text pandas gives for an input; its wording varies across releases."""
    with pytest.raises(ValueError) as info:
        action()
    return str(info.value)


UNPARSABLE_TIME = pandas_error_text(lambda: pd.to_datetime(pd.Series(["not a time"]), utc=True))

BAD_BODIES = [
    pytest.param("this is not json", [API + "Expecting value: line 1 column 1 (char 0)"], id="not-json"),
    pytest.param(
        {"time": "2024-05-01T10:00:00Z", "value": 1},
        [PARSE + "If using all scalar values, you must pass an index"],
        id="object-of-scalars",
    ),
    pytest.param([], [PARSE + "'time'"], id="empty-array"),
    pytest.param(
        [{"time": "2024-05-01T10:00:00Z", "alt": 1}, {"time": "2024-05-01T10:00:05Z", "alt": 2}],
        ["Fetched 2 records in 1.50s", PARSE + "\"['value'] not in index\""],
        id="no-value-key",
    ),
    pytest.param(
        [{"time": "not a time", "value": 1}],
        [PARSE + UNPARSABLE_TIME],
        id="unparsable-time",
    ),
]


@pytest.mark.parametrize("body, lines", BAD_BODIES)
def test_bad_bodies_give_none(httpserver, make_analyzer, clock, vantrosk_debug, body, lines):
    serve(httpserver, body)
    analyzer = make_analyzer()
    clock(100.0, 101.5, 103.25)
    before = dict(vars(analyzer))

    df, elapsed = analyzer.fetch_data(FID)

    assert df is None
    # With the "Fetched" line the clock was read once more before the failure.
    assert elapsed == (3.25 if len(lines) == 2 else 1.5)
    levels = ["DEBUG"] * (len(lines) - 1) + ["ERROR"]
    assert records_of(vantrosk_debug) == [
        ("DEBUG", f"Fetching data for {TABLE}/{FID}"),
        *zip(levels, lines, strict=True),
    ]
    assert all(vars(analyzer)[k] is v for k, v in before.items())


STATUSES = [
    pytest.param(404, 1, "404 Client Error: NOT FOUND for url: {url}", id="404"),
    pytest.param(400, 1, "400 Client Error: BAD REQUEST for url: {url}", id="400"),
    pytest.param(
        500,
        4,
        "HTTPConnectionPool(host='localhost', port={port}): Max retries exceeded with url: {path} "
        "(Caused by ResponseError('too many 500 error responses'))",
        id="500-retried",
    ),
    pytest.param(
        503,
        4,
        "HTTPConnectionPool(host='localhost', port={port}): Max retries exceeded with url: {path} "
        "(Caused by ResponseError('too many 503 error responses'))",
        id="503-retried",
    ),
]


@pytest.mark.parametrize("status, requests_seen, error", STATUSES)
def test_error_statuses(httpserver, fast_retries, make_analyzer, vantrosk_debug, status, requests_seen, error):
    serve(httpserver, {"error": "no"}, status=status)
    df, elapsed = make_analyzer().fetch_data(FID)

    assert df is None and isinstance(elapsed, float)
    assert len(httpserver.log) == requests_seen
    text = error.format(url=httpserver.url_for(f"{PATH}?fid={FID}"), port=httpserver.port, path=f"{PATH}?fid={FID}")
    assert records_of(vantrosk_debug)[-1] == ("ERROR", API + text)
    assert [r for r in records_of(vantrosk_debug) if r[0] == "ERROR"] == [("ERROR", API + text)]


def test_503_then_200_succeeds(httpserver, fast_retries, make_analyzer, vantrosk_debug):
    url_args = dict(uri=PATH, query_string=f"fid={FID}")
    httpserver.expect_ordered_request(**url_args).respond_with_data("busy", status=503)
    httpserver.expect_ordered_request(**url_args).respond_with_json([{"time": "2024-05-01T10:00:00Z", "value": 9}])

    df, _ = make_analyzer().fetch_data(FID)

    assert list(df["value"]) == [9]
    assert [response.status_code for _, response in httpserver.log] == [503, 200]
    assert [level for level, _ in records_of(vantrosk_debug)] == ["DEBUG", "DEBUG"]


def test_connection_refused(fast_retries, vantrosk_debug):
    with socket.socket() as probe:  # a port nobody listens on
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    analyzer = quelmar.AltitudeAnalyzer(1, api_url=f"http://127.0.0.1:{port}/")

    df, _ = analyzer.fetch_data(FID)

    assert df is None
    # urllib3 names the connection by its repr: "HTTPConnection(host=..., port=...)"
    # in newer releases, "<urllib3.connection.HTTPConnection object at 0x...>" before.
    connection = (
        rf"(HTTPConnection\(host='127\.0\.0\.1', port={port}\)"
        r"|<urllib3\.connection\.HTTPConnection object at 0x[0-9a-f]+>)"
    )
    level, message = records_of(vantrosk_debug)[-1]
    assert level == "ERROR"
    assert re.fullmatch(
        re.escape(
            API + f"HTTPConnectionPool(host='127.0.0.1', port={port}): Max retries exceeded with url: "
            f"{PATH}?fid=7 (Caused by NewConnectionError("
        )
        + rf"([\"']){connection}: Failed to establish a new connection: \[Errno 111\] Connection refused\1\)\)",
        message,
    ), message


def test_server_slower_than_the_timeout(httpserver, make_analyzer, monkeypatch, vantrosk_debug):
    monkeypatch.setattr(quelmar, "DEFAULT_RETRY_STRATEGY", Retry(total=0, backoff_factor=0))
    monkeypatch.setattr(quelmar, "DEFAULT_TIMEOUT", 0.2)
    release = threading.Event()

    def slow(request):
        release.wait(10)
        return Response("[]", content_type="application/json")

    httpserver.expect_request(PATH).respond_with_handler(slow)
    try:
        df, _ = make_analyzer().fetch_data(FID)
    finally:
        release.set()

    assert df is None
    assert records_of(vantrosk_debug)[-1] == (
        "ERROR",
        API + f"HTTPConnectionPool(host='localhost', port={httpserver.port}): Max retries exceeded with url: "
        f"{PATH}?fid=7 (Caused by ReadTimeoutError(\"HTTPConnectionPool(host='localhost', "
        f'port={httpserver.port}): Read timed out. (read timeout=0.2)"))',
    )


def test_error_time_is_read_after_the_error_line(httpserver, make_analyzer, vantrosk_debug, clock):
    serve(httpserver, [])
    analyzer = make_analyzer()
    events = []
    clock(10.0, 12.0, events=events)

    class Recorder(logging.Handler):
        def emit(self, record):
            events.append(record.levelname)

    recorder = Recorder(logging.DEBUG)
    logger = logging.getLogger("vantrosk")
    logger.addHandler(recorder)
    # vantrosk_debug sets the level through setLevel, which also clears the
    # logger's cache of enabled levels; assigning `level` would leave an
    # earlier test's cached "debug is off" in place.
    try:
        assert analyzer.fetch_data(FID) == (None, 2.0)
    finally:
        logger.removeHandler(recorder)
    assert events == ["DEBUG", "clock", "ERROR", "clock"]


# ------------------------------------------------------------------- TLS


@pytest.fixture(scope="module")
def tls_service(tmp_path_factory):
    trustme = pytest.importorskip("trustme")
    ca = trustme.CA()
    folder = tmp_path_factory.mktemp("tls")
    cert = ca.issue_cert("127.0.0.1", "localhost")
    cert.private_key_and_cert_chain_pem.write_to_path(str(folder / "server.pem"))
    ca.cert_pem.write_to_path(str(folder / "ca.pem"))
    with running_service(certfile=str(folder / "server.pem")) as svc:
        yield svc, str(folder / "ca.pem")


@pytest.fixture
def no_ca_bundle_env(monkeypatch):
    # requests lets these variables override a session's `verify`.
    monkeypatch.delenv("REQUESTS_CA_BUNDLE", raising=False)
    monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)


def test_untrusted_certificate_fails(tls_service, no_ca_bundle_env, fast_retries, vantrosk_debug):
    svc, _ = tls_service
    df, _ = quelmar.AltitudeAnalyzer(1, api_url=svc.base_url).fetch_data(FID)

    assert df is None
    level, message = records_of(vantrosk_debug)[-1]
    assert level == "ERROR"
    port = svc.server_address[1]
    assert message.startswith(
        API + f"HTTPSConnectionPool(host='127.0.0.1', port={port}): Max retries exceeded with url: "
        f"/dev/morlisk/data/{TABLE}/?fid=7 (Caused by SSLError(SSLCertVerificationError("
    )
    assert "CERTIFICATE_VERIFY_FAILED" in message


def test_certificate_trusted_through_the_session(tls_service, no_ca_bundle_env, vantrosk_debug):
    svc, ca_path = tls_service
    analyzer = quelmar.AltitudeAnalyzer(1, api_url=svc.base_url)
    analyzer.session.verify = ca_path

    df, _ = analyzer.fetch_data(FID)

    assert len(df) == len(generate_flight(FID))
    assert list(df.columns) == ["time", "value"]
    assert [level for level, _ in records_of(vantrosk_debug)] == ["DEBUG", "DEBUG"]


# ------------------------------------------------- checks and propagation


@pytest.mark.parametrize("fid, got", [(True, "bool"), ("42", "str"), (None, "NoneType"), (7.0, "float")])
def test_fid_of_wrong_type_sends_nothing(httpserver, make_analyzer, vantrosk_debug, fid, got):
    # A base address of this test's own: a late request of an earlier test
    # on the shared server does not count.
    analyzer = make_analyzer(api_url=httpserver.url_for(f"/wrong-type-fid-{got}/"))
    with pytest.raises(TypeError) as raised:
        analyzer.fetch_data(fid)
    assert str(raised.value) == f"Argument 'fid' has incorrect type (expected int, got {got})"
    assert [request.path for request, _ in httpserver.log if "wrong-type-fid" in request.path] == []
    assert records_of(vantrosk_debug) == []


class Interrupting:
    def get(self, *args, **kwargs):
        raise KeyboardInterrupt


PROPAGATING = [
    pytest.param(
        lambda analyzer, mp, server: serve(server, [{"time": True, "value": 1}]),
        TypeError,
        "dtype bool cannot be converted to datetime64[ns]",
        id="pandas-type-error",
    ),
    pytest.param(
        lambda analyzer, mp, server: (serve(server, []), mp.delattr(quelmar, "pd")),
        NameError,
        "name 'pd' is not defined",
        id="missing-global",
    ),
    pytest.param(
        lambda analyzer, mp, server: mp.setattr(analyzer, "session", Interrupting()),
        KeyboardInterrupt,
        "",
        id="interrupt",
    ),
]


@pytest.mark.parametrize("arrange, error, text", PROPAGATING)
def test_other_exceptions_propagate_unlogged(
    httpserver, make_analyzer, monkeypatch, vantrosk_debug, arrange, error, text
):
    analyzer = make_analyzer()
    arrange(analyzer, monkeypatch, httpserver)
    with pytest.raises(error) as raised:
        analyzer.fetch_data(FID)
    assert type(raised.value) is error and str(raised.value) == text
    assert records_of(vantrosk_debug) == [("DEBUG", f"Fetching data for {TABLE}/{FID}")]


def test_request_exception_is_looked_up_when_an_exception_arrives(
    httpserver, make_analyzer, monkeypatch, vantrosk_debug
):
    serve(httpserver, {"error": "gone"}, status=404)
    analyzer = make_analyzer()

    class OtherRequests:  # stands in for the library: nothing counts as a request error
        class exceptions:
            RequestException = LookupError

    monkeypatch.setattr(quelmar, "requests", OtherRequests)
    with pytest.raises(requests.exceptions.HTTPError) as raised:
        analyzer.fetch_data(FID)
    assert str(raised.value).startswith("404 Client Error")
    assert records_of(vantrosk_debug) == [("DEBUG", f"Fetching data for {TABLE}/{FID}")]


# ------------------------------------------------------- whole flights


@pytest.fixture(scope="module")
def flight_service():
    with running_service(flights_dir=FLIGHTS_DIR if FLIGHTS_DIR.is_dir() else None) as svc:
        yield svc


@pytest.mark.parametrize("path", real_flight_params())
def test_real_flights_arrive_whole(flight_service, path, vantrosk_debug):
    fid = int(path.name.split("-", 1)[0])
    rows = load_real_flight(path)

    df, _ = quelmar.AltitudeAnalyzer(1, api_url=flight_service.base_url).fetch_data(fid)

    assert len(df) == len(rows)
    assert list(df.columns) == ["time", "value"]
    assert str(df["time"].dt.tz) == "UTC"
    assert df["value"].isna().sum() == sum(r["value"] is None for r in rows)
    assert records_of(vantrosk_debug)[-1][1].startswith(f"Fetched {len(rows)} records in ")


def test_synthetic_flight_from_the_service(flight_service):
    expected = generate_flight(123)
    df, _ = quelmar.AltitudeAnalyzer(1, api_url=flight_service.base_url).fetch_data(123)
    assert len(df) == len(expected)
    assert df["time"].iloc[0] == pd.Timestamp(expected[0]["time"])
    assert df["value"].iloc[-1] == expected[-1]["value"]


def test_a_clause_that_is_not_an_exception_class(httpserver, make_analyzer, monkeypatch):
    serve(httpserver, {"error": "gone"}, status=404)
    analyzer = make_analyzer()

    class BrokenRequests:
        class exceptions:
            RequestException = "not a class"

    monkeypatch.setattr(quelmar, "requests", BrokenRequests)
    with pytest.raises(TypeError) as raised:
        analyzer.fetch_data(FID)
    assert str(raised.value) == "catching classes that do not inherit from BaseException is not allowed"
    assert isinstance(raised.value.__context__, requests.exceptions.HTTPError)
