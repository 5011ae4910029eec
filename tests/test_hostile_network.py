"""fetch_data against loopback servers that misbehave at the socket level:
every fault ends as the handled failure with its one error line, and the
process goes on fetching normally afterwards."""

from __future__ import annotations

import json
import socket
import struct
import threading

import pytest
from urllib3.util.retry import Retry

import vantrosk.quelmar as quelmar
from conftest import records_of
from loopback import RawServer, canned, http_response, read_request

FID = 7
TABLE = "adc_l_r_a_4_alt_1013"
API = f"API request failed for FID {FID}: "
PARSE = f"Data parsing error for FID {FID}: "
SAMPLE = b'[{"time": "2024-05-01T10:00:00Z", "value": 35000}]'


def reset(connection):
    # SO_LINGER with a zero timeout turns close() into a TCP reset.
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.close()


def reset_mid_body(connection):
    read_request(connection)
    connection.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n" + SAMPLE[:20]
    )
    reset(connection)


def short_body(connection):
    read_request(connection)
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + SAMPLE)


def truncated_chunked(connection):
    read_request(connection)
    connection.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + b"%x\r\n" % len(SAMPLE) + SAMPLE[:10])


def broken_chunk_size(connection):
    read_request(connection)
    connection.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + SAMPLE + b"\r\n0\r\n\r\n")


def broken_gzip(connection):
    read_request(connection)
    body = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03this is not deflate data"
    connection.sendall(http_response(200, body, headers=["Content-Encoding: gzip"]))


def never_answers(connection):
    read_request(connection)
    connection.recv(1)  # until the client gives up and closes


def garbage_status_line(connection):
    read_request(connection)
    connection.sendall(b"SPLORK 200 whatever\r\n\r\n" + SAMPLE)


def http_0_9(connection):
    # An HTTP/0.9 answer is the bare body, no status line and no headers.
    read_request(connection)
    connection.sendall(SAMPLE)


def non_numeric_status(connection):
    read_request(connection)
    connection.sendall(b"HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\n[]")


def closes_without_answer(connection):
    read_request(connection)


def resets_at_once(connection):
    reset(connection)


FAULTS = [
    pytest.param(reset_mid_body, "Connection broken", id="reset-mid-body"),
    pytest.param(short_body, "Connection broken", id="body-shorter-than-content-length"),
    pytest.param(truncated_chunked, "Connection broken", id="truncated-chunked-body"),
    pytest.param(broken_chunk_size, "Connection broken", id="unparsable-chunk-size"),
    pytest.param(
        broken_gzip,
        "Received response with content-encoding: gzip, but failed to decode it",
        id="gzip-header-broken-body",
    ),
    pytest.param(never_answers, "Read timed out. (read timeout=0.3)", id="accepts-never-answers"),
    pytest.param(garbage_status_line, "Max retries exceeded", id="garbage-status-line"),
    pytest.param(http_0_9, "Max retries exceeded", id="http-0.9-answer"),
    pytest.param(non_numeric_status, "Max retries exceeded", id="non-numeric-status"),
    pytest.param(closes_without_answer, "Max retries exceeded", id="closes-without-answer"),
    pytest.param(resets_at_once, "Max retries exceeded", id="reset-on-accept"),
]


@pytest.fixture
def quick_policy(monkeypatch):
    """Three retries without pauses for sessions made from now on, and a
    short timeout for the requests."""
    monkeypatch.setattr(
        quelmar, "DEFAULT_RETRY_STRATEGY", Retry(total=3, backoff_factor=0, status_forcelist=[429, 500, 502, 503, 504])
    )
    monkeypatch.setattr(quelmar, "DEFAULT_TIMEOUT", 0.3)


@pytest.fixture
def healthy_server():
    with RawServer(canned({FID: http_response(200, SAMPLE)})) as server:
        yield server


def assert_healthy(analyzer, server):
    """A well-behaved answer still goes through, on the same analyzer."""
    analyzer.api_url = server.url
    df, elapsed = analyzer.fetch_data(FID)
    assert list(df.columns) == ["time", "value"] and list(df["value"]) == [35000]
    assert type(elapsed) is float


@pytest.mark.parametrize("fault, text", FAULTS)
def test_fault_is_a_handled_request_failure(quick_policy, vantrosk_debug, healthy_server, fault, text):
    before = set(threading.enumerate())  # threads of earlier tests may end meanwhile: only new ones count
    with RawServer(fault) as server:
        analyzer = quelmar.AltitudeAnalyzer(1, api_url=server.url)
        df, elapsed = analyzer.fetch_data(FID)
    assert df is None and type(elapsed) is float
    lines = records_of(vantrosk_debug)
    assert lines[0] == ("DEBUG", f"Fetching data for {TABLE}/{FID}")
    assert [level for level, _ in lines] == ["DEBUG", "ERROR"], lines
    assert lines[1][1].startswith(API) and text in lines[1][1], lines[1][1]
    assert [t for t in threading.enumerate() if t not in before] == []  # no thread left behind
    assert_healthy(analyzer, healthy_server)


HUNDRED_MB = 100 * 1024 * 1024


def huge_answer(body_tail: bytes):
    def handle(connection):
        read_request(connection)
        padding = HUNDRED_MB - len(body_tail)
        connection.sendall(
            b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % HUNDRED_MB
        )
        # Leading whitespace is valid JSON; sent in pieces so the server
        # never holds the whole body.
        piece = b" " * (1 << 20)
        while padding > 0:
            connection.sendall(piece[: min(padding, len(piece))])
            padding -= len(piece)
        connection.sendall(body_tail)

    return handle


@pytest.mark.slow
def test_hundred_megabyte_body_is_read_and_parsed(quick_policy, vantrosk_debug, healthy_server):
    with RawServer(huge_answer(SAMPLE)) as server:
        analyzer = quelmar.AltitudeAnalyzer(1, api_url=server.url)
        df, _ = analyzer.fetch_data(FID)
    assert list(df["value"]) == [35000] and str(df["time"].dt.tz) == "UTC"
    assert [level for level, _ in records_of(vantrosk_debug)] == ["DEBUG", "DEBUG"]
    assert_healthy(analyzer, healthy_server)


@pytest.mark.slow
def test_hundred_megabyte_body_without_samples_is_a_parsing_error(quick_policy, vantrosk_debug, healthy_server):
    with RawServer(huge_answer(json.dumps({"other": 1}).encode())) as server:
        analyzer = quelmar.AltitudeAnalyzer(1, api_url=server.url)
        df, _ = analyzer.fetch_data(FID)
    assert df is None
    assert records_of(vantrosk_debug)[-1] == ("ERROR", PARSE + "If using all scalar values, you must pass an index")
    assert_healthy(analyzer, healthy_server)
