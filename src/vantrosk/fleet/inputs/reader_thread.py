"""Record batches read on a thread of their own, handed over through a short queue.

DuckDB's sort runs for seconds inside one call and keeps Ctrl-C from the main thread
until it returns; waiting for batches on a queue instead, the main thread takes
KeyboardInterrupt at once, and stopping interrupts the reader."""

from __future__ import annotations

import queue
import sys
import threading
from collections.abc import Callable, Generator, Iterable
from typing import Any

_END = object()


class ReadFailed(Exception):
    """The reader thread failed; the cause is the reader's own exception."""


def first_line(exc: BaseException) -> str:
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


def read_aside(
    batches: Callable[[], Iterable[Any]], on_stop: Callable[[], None] | None = None, depth: int = 4
) -> Generator[Any]:
    """What ``batches()`` yields, called and iterated on a reader thread. Closing this
    generator (or an exception in the consumer) stops the reader: ``on_stop`` interrupts
    a read in progress. A failure of the reader raises ``ReadFailed`` from it. At most
    ``depth`` items wait to be taken."""
    handed: queue.Queue = queue.Queue(maxsize=depth)
    stop = threading.Event()

    def hand_over(item: Any) -> bool:
        while not stop.is_set():
            try:
                handed.put(item, timeout=0.1)
                return True
            except queue.Full:
                continue
        return False

    def read() -> None:
        try:
            for batch in batches():
                if not hand_over(batch):
                    return
            hand_over(_END)
        except BaseException as exc:  # handed to the consumer's thread, which raises it
            hand_over(exc)

    reader = threading.Thread(target=read, name="vantrosk-table-reader", daemon=True)
    reader.start()
    try:
        while True:
            item = handed.get()
            if item is _END:
                return
            if isinstance(item, BaseException):
                raise ReadFailed(first_line(item)) from item
            yield item
    finally:
        stop.set()
        if on_stop is not None:
            on_stop()
        # A generator collected while the interpreter exits (its reader no longer runs) or on
        # its reader's own thread must not wait for it.
        if not sys.is_finalizing() and reader is not threading.current_thread():
            reader.join()
