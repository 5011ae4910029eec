"""A wall-clock deadline for one flight, in whichever thread the flight runs.

The service's read timeout is per read: a service that answers one byte every few
seconds never trips it, and the flight would hold its worker for hours. When a
flight's deadline passes, ``FlightTimeout`` is raised in the flight's thread:

- in a process's main thread (local workers, ``--workers 1``) by SIGALRM, whose
  handler runs even while the thread waits in a socket read: the read is interrupted;
- in any other thread (Dask's worker threads) by a watchdog thread, as an
  asynchronous exception that the thread raises at its next Python instruction, so
  at the latest when its current read returns (the service's read timeout).

``FlightTimeout`` derives from BaseException, like KeyboardInterrupt, so the
analyzer's and the libraries' ``except Exception`` handlers let it pass and it ends
the flight wherever it is."""

from __future__ import annotations

import ctypes
import heapq
import itertools
import os
import signal
import threading
import time
from types import FrameType

from ..errors import FlightTimeout


class _Token:
    __slots__ = ("thread_id", "fired", "done", "lock")

    def __init__(self) -> None:
        self.thread_id = threading.get_ident()
        self.fired = False
        self.done = False
        self.lock = threading.Lock()


class deadline:
    """``with deadline(seconds):`` raises FlightTimeout in this thread once ``seconds`` pass
    (None: never). Leaving the block disarms it; a FlightTimeout that is still on its
    way is withdrawn, so none reaches the code after the block."""

    def __init__(self, seconds: float | None):
        self.seconds = seconds
        self.token: _Token | None = None
        self.by_alarm = False

    def __enter__(self) -> deadline:
        if self.seconds is None:
            return self
        self.token = _Token()
        self.by_alarm = _alarm_usable()
        if self.by_alarm:
            _Alarm.arm(self.token, self.seconds)
        else:
            _watchdog().arm(self.token, self.seconds)
        return self

    def __exit__(self, *exc_info: object) -> None:
        token = self.token
        if token is None:
            return
        if self.by_alarm:
            _Alarm.disarm(token)
            return
        with token.lock:
            token.done = True
            if token.fired:
                _set_async_exc(token.thread_id, None)

    @property
    def expired(self) -> bool:
        return self.token is not None and self.token.fired


# -- SIGALRM in the main thread ---------------------------------------------------------


def _alarm_usable() -> bool:
    """Whether this thread may take SIGALRM: the main thread, with no handler of someone else's."""
    if threading.current_thread() is not threading.main_thread():
        return False
    handler = signal.getsignal(signal.SIGALRM)
    return handler in (signal.SIG_DFL, _Alarm.handle)


class _Alarm:
    current: _Token | None = None

    @staticmethod
    def handle(signum: int, frame: FrameType | None) -> None:
        token = _Alarm.current
        if token is not None and not token.done:
            token.fired = True
            raise FlightTimeout()

    @classmethod
    def arm(cls, token: _Token, seconds: float) -> None:
        if signal.getsignal(signal.SIGALRM) is not cls.handle:
            signal.signal(signal.SIGALRM, cls.handle)
        cls.current = token
        signal.setitimer(signal.ITIMER_REAL, max(seconds, 1e-6))

    @classmethod
    def disarm(cls, token: _Token) -> None:
        token.done = True  # a signal already on its way finds the token done
        signal.setitimer(signal.ITIMER_REAL, 0)
        cls.current = None


# -- a watchdog thread for the other threads --------------------------------------------

_set_async = ctypes.pythonapi.PyThreadState_SetAsyncExc
_set_async.argtypes = [ctypes.c_ulong, ctypes.c_void_p]
_set_async.restype = ctypes.c_int


def _set_async_exc(thread_id: int, exc_type: type[BaseException] | None) -> None:
    # The interpreter keeps its own reference to the type; NULL withdraws a pending one.
    _set_async(thread_id, None if exc_type is None else id(exc_type))


class _Watchdog:
    def __init__(self) -> None:
        self.pid = os.getpid()
        self.heap: list[tuple[float, int, _Token]] = []
        self.order = itertools.count()
        self.wake = threading.Condition()
        threading.Thread(target=self._run, name="vantrosk-flight-deadlines", daemon=True).start()

    def arm(self, token: _Token, seconds: float) -> None:
        with self.wake:
            # Flights done long before their deadline leave entries behind: at a few
            # thousand flights a second they would pile up for the whole deadline.
            if len(self.heap) > 1024 and sum(not entry[2].done for entry in self.heap) < len(self.heap) // 2:
                self.heap = [entry for entry in self.heap if not entry[2].done]
                heapq.heapify(self.heap)
            heapq.heappush(self.heap, (time.monotonic() + seconds, next(self.order), token))
            self.wake.notify()

    def _run(self) -> None:
        while True:
            with self.wake:
                while self.heap and self.heap[0][2].done:
                    heapq.heappop(self.heap)
                if not self.heap:
                    self.wake.wait()
                    continue
                when, _, token = self.heap[0]
                left = when - time.monotonic()
                if left > 0:
                    self.wake.wait(left)
                    continue
                heapq.heappop(self.heap)
            with token.lock:
                if not token.done:
                    token.fired = True
                    _set_async_exc(token.thread_id, FlightTimeout)


_watchdog_lock = threading.Lock()
_the_watchdog: _Watchdog | None = None


def _watchdog() -> _Watchdog:
    global _the_watchdog
    with _watchdog_lock:
        # A forked child has no copy of the thread: it starts its own.
        if _the_watchdog is None or _the_watchdog.pid != os.getpid():
            _the_watchdog = _Watchdog()
        return _the_watchdog
