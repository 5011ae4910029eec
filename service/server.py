"""HTTP service answering ``GET {base}{table}/?fid={n}`` with a flight's rows.

Every table in ``tables`` serves the synthetic flight for any fid >= 0.  When
a folder of recorded flights (``{fid}-{name}.json.gz``) is given, those fids
are answered from the files instead, in every table, and the extra table
``real_table`` serves the recorded flights alone (404 for other fids).
"""

from __future__ import annotations

import gzip
import json
import re
import ssl
import threading
from collections import OrderedDict
from collections.abc import Iterator
from contextlib import contextmanager
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import NamedTuple
from urllib.parse import parse_qs, urlsplit

from .generator import FLIGHT_OPTIONS, flight_json

__all__ = [
    "DEFAULT_BASE_PATH",
    "DEFAULT_TABLE",
    "DEFAULT_REAL_TABLE",
    "FlightServer",
    "RequestRecord",
    "find_flight_files",
    "running_service",
]

DEFAULT_BASE_PATH = "/dev/morlisk/data/"
DEFAULT_TABLE = "adc_l_r_a_4_alt_1013"
DEFAULT_REAL_TABLE = "recorded"

_FLIGHT_FILE = re.compile(r"([0-9]+)-.+\.json\.gz")
_FID = re.compile(r"[0-9]{1,18}")


class RequestRecord(NamedTuple):
    method: str
    path: str
    status: int


def find_flight_files(folder) -> dict[int, Path]:
    """Map fid -> file for every ``{fid}-{name}.json.gz`` in ``folder``."""
    found: dict[int, Path] = {}
    for path in sorted(Path(folder).iterdir()):
        m = _FLIGHT_FILE.fullmatch(path.name)
        if m and path.is_file():
            fid = int(m.group(1))
            if fid in found:
                raise ValueError(f"two files for fid {fid}: {found[fid].name}, {path.name}")
            found[fid] = path
    return found


def _normalise_base(path: str) -> str:
    path = "/" + path.strip("/")
    return path if path == "/" else path + "/"


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so clients can reuse connections
    server_version = "vantrosk-flights/1"
    timeout = 30  # an idle keep-alive connection must not pin a thread forever
    # Headers and body go out in separate writes; with Nagle's algorithm on,
    # the second waits for the client's delayed ACK (about 40 ms a response).
    disable_nagle_algorithm = True
    server: FlightServer

    def do_GET(self):
        self._answer(send_body=True)

    def do_HEAD(self):
        self._answer(send_body=False)

    def _answer(self, send_body: bool):
        status, body = self.server.resolve(self.path)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def log_request(self, code="-", size="-"):
        self.server._record(self.command or "-", self.path or "-", int(code) if code != "-" else 0)
        if self.server.verbose:
            super().log_request(code, size)

    def log_message(self, format, *args):
        if self.server.verbose:
            super().log_message(format, *args)


class FlightServer(ThreadingHTTPServer):
    """Threaded flight-data server; ``serve_forever`` it or use :func:`running_service`."""

    daemon_threads = True
    block_on_close = False

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        base_path: str = DEFAULT_BASE_PATH,
        tables=(DEFAULT_TABLE,),
        flights_dir=None,
        real_table: str | None = DEFAULT_REAL_TABLE,
        synthetic: bool = True,
        flight_options: dict | None = None,
        certfile=None,
        keyfile=None,
        verbose: bool = False,
        cache_size: int = 64,
        broken_fids=(),
        missing_fids=(),
    ):
        tables = [tables] if isinstance(tables, str) else list(tables)
        for name in [*tables, real_table or "x"]:
            if not name or "/" in name or "?" in name:
                raise ValueError(f"bad table name {name!r}")
        if real_table in tables:
            raise ValueError(f"real_table {real_table!r} is also a synthetic table")
        options = dict(flight_options or {})
        unknown = set(options) - set(FLIGHT_OPTIONS)
        if unknown:
            raise TypeError(f"unknown flight options: {', '.join(sorted(unknown))}")
        for name in ("rows", "spikes", "nulls", "gaps", "duplicates", "unsorted"):
            value = options.get(name)
            if value is not None and (not isinstance(value, int) or isinstance(value, bool) or value < 0):
                raise ValueError(f"{name} must be a non-negative integer")

        self.base_path = _normalise_base(base_path)
        self.tables = frozenset(tables)
        self.real_table = real_table
        self.synthetic = synthetic
        self.flight_options = options
        self.flights = find_flight_files(flights_dir) if flights_dir is not None else {}
        self.verbose = verbose
        self.cache_size = cache_size
        # Flights answered 200 with a body cut off mid-array, as a dropped upstream would.
        self.broken_fids = frozenset(broken_fids)
        self.missing_fids = frozenset(missing_fids)
        self._cache: OrderedDict[tuple[str, int], bytes] = OrderedDict()
        self._cache_lock = threading.Lock()
        self._build_lock = threading.Lock()
        self._log: list[RequestRecord] = []
        self._log_lock = threading.Lock()

        super().__init__((host, port), _Handler)
        self.tls = certfile is not None
        if self.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(certfile, keyfile)
            # Handshake in the request thread, so one slow client cannot
            # stall accept() for everybody else.
            self.socket = ctx.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)
        elif keyfile is not None:
            raise ValueError("keyfile given without certfile")

    @property
    def base_url(self) -> str:
        host, port = self.server_address[:2]
        if host in ("", "0.0.0.0"):
            host = "127.0.0.1"
        return f"{'https' if self.tls else 'http'}://{host}:{port}{self.base_path}"

    def url(self, fid, table: str = DEFAULT_TABLE) -> str:
        return f"{self.base_url}{table}/?fid={fid}"

    @property
    def requests(self) -> list[RequestRecord]:
        with self._log_lock:
            return list(self._log)

    @property
    def request_count(self) -> int:
        with self._log_lock:
            return len(self._log)

    def _record(self, method: str, path: str, status: int):
        with self._log_lock:
            self._log.append(RequestRecord(method, path, status))

    def handle_error(self, request, client_address):
        # Dropped connections and failed TLS handshakes are routine here.
        if self.verbose:
            super().handle_error(request, client_address)

    def resolve(self, target: str) -> tuple[int, bytes]:
        """(status, JSON body) for a request target such as ``/base/t/?fid=1``."""
        parts = urlsplit(target)
        path = parts.path
        if not path.startswith(self.base_path):
            return _error(HTTPStatus.NOT_FOUND, "not under " + self.base_path)
        table = path[len(self.base_path) :]
        table = table[:-1] if table.endswith("/") else table
        if table not in self.tables and table != self.real_table:
            return _error(HTTPStatus.NOT_FOUND, "unknown table")
        fids = parse_qs(parts.query, keep_blank_values=True).get("fid", [])
        if len(fids) != 1:
            return _error(HTTPStatus.BAD_REQUEST, "exactly one fid parameter is required")
        if not _FID.fullmatch(fids[0]):
            return _error(HTTPStatus.BAD_REQUEST, "fid must be a non-negative decimal integer")
        fid = int(fids[0])
        if fid in self.broken_fids:
            return HTTPStatus.OK, BROKEN_BODY
        if fid in self.missing_fids:
            return _error(HTTPStatus.NOT_FOUND, "unknown flight")
        if fid in self.flights:
            source = "real"
        elif table == self.real_table or not self.synthetic:
            return _error(HTTPStatus.NOT_FOUND, "unknown flight")
        else:
            source = "synthetic"
        try:
            return HTTPStatus.OK, self._body(source, fid)
        except (OSError, ValueError) as exc:
            # e.g. more faults requested than this flight has rows for
            return _error(HTTPStatus.INTERNAL_SERVER_ERROR, str(exc))

    def preload(self) -> int:
        """Read recorded flights into the cache now (as many as it holds); returns how many.

        Done before forking, the bodies are shared by every process, and no answer
        waits on a file read and a decompression."""
        loaded = 0
        for fid in sorted(self.flights)[: max(self.cache_size, 0)]:
            self._body("real", fid)
            loaded += 1
        return loaded

    def _body(self, source: str, fid: int) -> bytes:
        key = (source, fid)
        with self._cache_lock:
            body = self._cache.get(key)
            if body is not None:
                self._cache.move_to_end(key)
                return body
        # Built outside the cache lock so cached answers never wait on a
        # million-row flight; the build lock stops two threads building one.
        with self._build_lock:
            with self._cache_lock:
                body = self._cache.get(key)
            if body is None:
                if source == "real":
                    body = gzip.decompress(self.flights[fid].read_bytes())
                else:
                    body = flight_json(fid, **self.flight_options)
            with self._cache_lock:
                self._cache[key] = body
                self._cache.move_to_end(key)
                while len(self._cache) > max(self.cache_size, 1):
                    self._cache.popitem(last=False)
        return body


BROKEN_BODY = b'[{"time": "2024-05-01T10:00:00Z", "value": 1200.0}, {"time": "2024-05-01T10:00:'


def _error(status: HTTPStatus, message: str) -> tuple[int, bytes]:
    return status, json.dumps({"error": message}).encode()


@contextmanager
def running_service(flights_dir=None, **options) -> Iterator[FlightServer]:
    """Run a :class:`FlightServer` in a daemon thread for the ``with`` block.

    ``options`` takes the server's keyword arguments (host, port, base_path,
    tables, real_table, synthetic, certfile, keyfile, verbose, cache_size,
    broken_fids, missing_fids)
    and, directly, any flight option such as ``spikes=3``.
    """
    flight_options = dict(options.pop("flight_options", None) or {})
    for name in FLIGHT_OPTIONS:
        if name in options:
            flight_options[name] = options.pop(name)
    server = FlightServer(flights_dir=flights_dir, flight_options=flight_options, **options)
    thread = threading.Thread(target=server.serve_forever, name="flight-service", daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
