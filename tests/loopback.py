"""Servers on 127.0.0.1 for the network tests: canned HTTP answers over
keep-alive connections, and raw sockets that misbehave on purpose."""

from __future__ import annotations

import json
import socket
import threading
from urllib.parse import parse_qs, urlsplit


def free_port() -> int:
    """A port that nothing listens on (bound once, then released)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def read_request(connection: socket.socket) -> bytes | None:
    """The head of the next request on the connection (up to the blank
    line), or None once the client has closed it. GET requests carry no
    body, so nothing else is read."""
    head = b""
    while b"\r\n\r\n" not in head:
        try:
            chunk = connection.recv(65536)
        except OSError:
            return None
        if not chunk:
            return None
        head += chunk
    return head


def fid_of(head: bytes) -> int:
    target = head.split(b" ", 2)[1].decode("ascii")
    return int(parse_qs(urlsplit(target).query)["fid"][0])


def http_response(status: int, body: bytes | str | object, headers=(), reason="X") -> bytes:
    """A complete HTTP/1.1 answer; a body that is not bytes or str is sent as JSON."""
    if isinstance(body, str):
        body = body.encode()
    elif not isinstance(body, bytes):
        body = json.dumps(body).encode()
    lines = [f"HTTP/1.1 {status} {reason}", "Content-Type: application/json", f"Content-Length: {len(body)}", *headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class RawServer:
    """Listens on 127.0.0.1 and runs ``handle(connection)`` for each accepted
    connection on a daemon thread of its own; the connection is closed when
    ``handle`` returns. Leaving the ``with`` block stops accepting, closes the
    connections still open and waits for the threads."""

    def __init__(self, handle):
        self.handle = handle
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}/"
        self.stopping = threading.Event()
        self.connections: list[socket.socket] = []
        self.threads: list[threading.Thread] = []
        self.lock = threading.Lock()
        self.acceptor = threading.Thread(target=self._accept, name="raw-server", daemon=True)

    def __enter__(self):
        self.acceptor.start()
        return self

    def __exit__(self, *exc_info):
        self.stopping.set()
        self.acceptor.join()
        self.listener.close()
        with self.lock:
            for connection in self.connections:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            threads = list(self.threads)
        for thread in threads:
            thread.join(10)

    def _accept(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            connection.settimeout(None)
            thread = threading.Thread(target=self._serve, args=(connection,), daemon=True)
            with self.lock:
                # Finished connections are dropped so a long run keeps no trail.
                self.threads = [t for t in self.threads if t.is_alive()]
                self.threads.append(thread)
                self.connections.append(connection)
            thread.start()

    def _serve(self, connection):
        try:
            self.handle(connection)
        except OSError:
            pass
        finally:
            with self.lock:
                self.connections.remove(connection)
            connection.close()


def canned(answers: dict[int, bytes]):
    """A handler answering each request on a keep-alive connection with
    ``answers[fid]``, the full bytes of an HTTP answer."""

    def handle(connection):
        while (head := read_request(connection)) is not None:
            connection.sendall(answers[fid_of(head)])

    return handle
