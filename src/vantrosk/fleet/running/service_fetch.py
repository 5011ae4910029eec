"""A flight's samples from the service at a fraction of the analyzer's cost, or the analyzer's own fetch.

The analyzer's fetch spends most of a worker's time outside the request: it builds a
frame from a list of dicts and reads every time text on its own. For the answer a
service normally gives (status 200, a JSON array of ``{"time", "value"}`` objects in
ASCII, time texts of one layout) this fetch asks the same URL over a kept-alive
connection, decodes with msgspec into columns and builds the very frame the analyzer
would (same columns, types, values, index). Anything else (another status, a redirect, a
failed connection, a proxy or credentials from the environment, a body it does not
plainly understand, an answer past the cap) goes to the analyzer's own ``fetch_data``,
which then makes the request with its retries and reports the failure in its own words:
so results, failure texts included, are the analyzer's."""

from __future__ import annotations

import atexit
import functools
import http.client
import os
import re
import sys
import threading
import time
import zlib
from typing import Any
from urllib.parse import urlsplit

from ..inputs.sample_json import sample_columns, samples_frame

# What requests sends by default; Accept-Encoding is narrowed to what zlib decodes.
_HEADERS_SENT = ("User-Agent", "Accept", "Connection")
# Characters requests sends as they stand (it would escape others, and re-escape a stray %).
_SAFE_URL = re.compile(r"[A-Za-z0-9\-._~:/?=&+,;@!$'()*]+")
_CHUNK = 1 << 16
DEFAULT_TIMEOUT = 10  # seconds: the analysis module's DEFAULT_TIMEOUT


class _Declined(Exception):
    """This answer is left to the analyzer's own fetch; raised with True when the connection
    may serve the next request."""


@functools.cache
def _default_headers() -> dict[str, str]:
    import requests

    sent = requests.utils.default_headers()
    headers = {name: str(sent[name]) for name in _HEADERS_SENT if name in sent}
    headers["Accept-Encoding"] = "gzip, deflate"
    return headers


class _Open(dict[tuple[str, str, int], http.client.HTTPConnection]):
    """A thread's kept-alive connections, closed when the thread's state goes (a socket
    left to the garbage collector warns of itself)."""

    def __del__(self) -> None:
        self.close_all()

    def close_all(self) -> None:
        for connection in self.values():
            connection.close()
        self.clear()


class _Connections(threading.local):
    def __init__(self) -> None:
        self.open = _Open()


_connections = _Connections()
atexit.register(lambda: _connections.open.close_all())  # the main thread's, at exit


def fetch_samples(analyzer: Any, fid: object, answer_cap: int | None) -> tuple[Any, float]:
    """``analyzer.fetch_data(fid)``'s stage pair, from the fast path where it can take the answer."""
    if type(fid) is not int:
        return analyzer.fetch_data(fid)  # which refuses it in its own words
    start = time.time()
    try:
        frame = _fast_frame(analyzer, fid, answer_cap)
    except _Declined:
        return analyzer.fetch_data(fid)
    return frame, time.time() - start


@functools.lru_cache(maxsize=64)
def _endpoint(base: str) -> tuple[str, str, int, str] | None:
    """(scheme, host, port, path) of the URL before a flight's query, if the fast path may ask it."""
    if not _SAFE_URL.fullmatch(base):
        return None
    parts = urlsplit(base)
    if parts.scheme not in ("http", "https") or parts.username or parts.password or parts.fragment:
        return None
    if not parts.hostname or parts.query:
        return None
    import requests

    # The environment may give requests a proxy, credentials or another trust store.
    if requests.utils.get_environ_proxies(base) or requests.utils.get_netrc_auth(base):
        return None
    if parts.scheme == "https" and (os.environ.get("REQUESTS_CA_BUNDLE") or os.environ.get("CURL_CA_BUNDLE")):
        return None
    port = parts.port or (443 if parts.scheme == "https" else 80)
    return parts.scheme, parts.hostname, port, parts.path or "/"


def fetched_columns(analyzer: Any, fid: int, answer_cap: int | None) -> tuple[Any, Any] | None:
    """(UTC nanoseconds, values) of the frame ``analyzer.fetch_data(fid)`` would give, from one
    request, or None where the fast path leaves this flight to the analyzer's own fetch.
    ``analyzer`` is anything with the analyzer's ``api_url`` and ``table``."""
    try:
        body = _fast_body(analyzer, fid, answer_cap)
    except _Declined:
        return None
    return sample_columns(body, other_keys=True)


def _fast_body(analyzer: Any, fid: int, answer_cap: int | None) -> bytes:
    endpoint = _endpoint(f"{analyzer.api_url}{analyzer.table}/")
    if endpoint is None:
        raise _Declined
    # The module's timeout, read afresh as its fetch reads it; its value while it is not loaded.
    quelmar = sys.modules.get("vantrosk.quelmar")
    timeout = DEFAULT_TIMEOUT if quelmar is None else quelmar.DEFAULT_TIMEOUT
    body = _get(endpoint, f"{endpoint[3]}?fid={fid}", timeout, answer_cap)
    if not body.isascii():
        raise _Declined  # requests may decode other text otherwise
    return body


def _fast_frame(analyzer: Any, fid: int, answer_cap: int | None) -> Any:
    frame = samples_frame(_fast_body(analyzer, fid, answer_cap), other_keys=True)
    if frame is None:
        raise _Declined
    return frame


def _get(endpoint: tuple[str, str, int, str], target: str, timeout: float, cap: int | None) -> bytes:
    scheme, host, port, _ = endpoint
    key = (scheme, host, port)
    for attempt in (0, 1):
        connection = _connections.open.get(key)
        reused = connection is not None
        if connection is None:
            connection = _connections.open[key] = _connect(scheme, host, port, timeout)
        elif connection.sock is not None:
            connection.sock.settimeout(timeout)  # the timeout is read afresh for every request
        try:
            connection.request("GET", target, headers=_default_headers())
            response = connection.getresponse()
            body = _body(response, cap)
        except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as exc:
            _close(key)
            if reused and attempt == 0:
                continue  # the service closed a kept-alive connection: ask once on a new one
            raise _Declined from exc
        except _Declined as declined:
            if not declined.args:  # the answer was not read to its end
                _close(key)
            raise
        except Exception as exc:
            _close(key)
            raise _Declined from exc
        if response.will_close:
            _close(key)
        return body
    raise _Declined


def _connect(scheme: str, host: str, port: int, timeout: float) -> http.client.HTTPConnection:
    if scheme == "http":
        return http.client.HTTPConnection(host, port, timeout=timeout)
    import ssl

    import certifi

    context = ssl.create_default_context(cafile=certifi.where())
    return http.client.HTTPSConnection(host, port, timeout=timeout, context=context)


def _close(key: tuple[str, str, int]) -> None:
    connection = _connections.open.pop(key, None)
    if connection is not None:
        connection.close()


# Bytes of an error answer read to its end, so that the connection serves the next flight.
_ERROR_BODY = 1 << 16


def _body(response: http.client.HTTPResponse, cap: int | None) -> bytes:
    if response.status != 200:
        length = response.getheader("Content-Length", "")
        if length.isdigit() and int(length) <= _ERROR_BODY and not response.will_close:
            response.read()
            raise _Declined(True)
        raise _Declined
    encoding = (response.getheader("Content-Encoding") or "identity").strip().lower()
    if encoding not in ("identity", "gzip", "deflate"):
        raise _Declined
    inflate = None if encoding == "identity" else zlib.decompressobj(wbits=47 if encoding == "gzip" else 15)
    limit = None if cap is None else cap + 1
    parts: list[bytes] = []
    size = 0
    while chunk := response.read(_CHUNK):
        if inflate is not None:
            chunk = inflate.decompress(chunk, 0 if limit is None else max(limit - size, 1))
            if inflate.unconsumed_tail:
                raise _Declined  # past the cap
        size += len(chunk)
        if limit is not None and size >= limit:
            raise _Declined
        parts.append(chunk)
    if inflate is not None:
        parts.append(inflate.flush())
        if not inflate.eof:
            raise _Declined
    return b"".join(parts)
