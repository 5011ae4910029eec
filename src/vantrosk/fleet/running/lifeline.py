"""No process of a run outlives it: local workers and their fork server end with the run's
process, however it ends (SIGKILL included).

Without this a killed run leaves its workers waiting on their task queue forever (each
holds both ends of the queue's pipe, so it never sees the parent go) and the fork
server with them (it waits for every worker to close its end of a pipe). Two watches:

- the kernel's: ``PR_SET_PDEATHSIG`` sends SIGKILL to the fork server when the run's
  process dies and to each worker when the fork server dies, even while a worker is
  deep in a library call that holds the interpreter lock;
- the worker's own: a thread that waits on the sentinel multiprocessing gives every
  child (a pipe whose other end only the run's process holds) and ends the worker
  once it reads end-of-file."""

from __future__ import annotations

import ctypes
import os
import signal
import sys
import threading
from types import FrameType

_PR_SET_PDEATHSIG = 1


def die_with_parent() -> bool:
    """Ask the kernel for SIGKILL when this process's parent ends (Linux; elsewhere a no-op).

    The parent is the thread that forked this process; a process whose parent is
    already gone (adopted by init or a subreaper) ends at once."""
    if not sys.platform.startswith("linux"):
        return False
    parent = os.getppid()
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
            return False
    except (OSError, AttributeError):
        return False
    if os.getppid() != parent or parent == 1:  # the parent went before the request took effect
        os.kill(os.getpid(), signal.SIGKILL)
    return True


def watch_run_process() -> None:
    """In a local worker: end this process when the run's process (the pool's owner) ends."""
    import multiprocessing
    from multiprocessing.connection import wait

    parent = multiprocessing.parent_process()
    sentinel = getattr(parent, "_sentinel", None)
    if sentinel is None:
        return

    def watch() -> None:
        wait([sentinel])
        os.kill(os.getpid(), signal.SIGKILL)

    threading.Thread(target=watch, name="vantrosk-run-watch", daemon=True).start()


def _in_fork_server() -> bool:
    frame: FrameType | None = sys._getframe(1)
    while frame is not None:
        code = frame.f_code
        if code.co_name == "main" and code.co_filename.endswith(os.path.join("multiprocessing", "forkserver.py")):
            return True
        frame = frame.f_back
    return False


def guard_fork_server() -> None:
    """Imported by the fork server as one of its preloaded modules (see LocalWorkers).

    The kernel's "parent" is the thread that started the server (the one that first
    submitted to a pool): a program that runs fleets from a thread that ends before
    the pool does loses the server, and the next pool starts a new one."""
    if _in_fork_server():
        die_with_parent()
