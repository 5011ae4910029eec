"""One run per output: an exclusive lock on a file beside the output, held for the whole run.

Two runs writing one output would each truncate or append to it and one would lose
the other's results; the second run stops before it reads or changes anything."""

from __future__ import annotations

import fcntl
import os
from pathlib import Path

from ..errors import OutputLocked


def lock_path_of(output: str | os.PathLike) -> Path:
    # The real path, so that a symbolic link and its target share one lock.
    real = Path(os.path.realpath(output))
    return real.with_name(real.name + ".lock")


class OutputLock:
    """``PATH.lock`` locked with ``flock`` for the life of the object (or its ``with`` block).

    The kernel drops the lock when the process ends, however it ends, so a killed run
    never leaves a stale lock; the file itself is removed when the lock is released."""

    def __init__(self, output: str | os.PathLike):
        self.output = os.fspath(output)
        self.path = lock_path_of(output)
        self.fd: int | None = None

    def acquire(self) -> OutputLock:
        while True:
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
            except OSError as exc:  # named after the output, which is what the user gave
                raise type(exc)(exc.errno, exc.strerror, self.output) from None
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                holder = _read_holder(fd)
                os.close(fd)
                who = f" (pid {holder})" if holder else ""
                raise OutputLocked(f"{self.output} is being written by another run{who}") from None
            except BaseException:
                os.close(fd)
                raise
            # A run that just finished may have removed the file between our open and
            # our lock: then we hold a lock nobody else can see; take the new file.
            try:
                same = os.path.samestat(os.fstat(fd), os.stat(self.path))
            except FileNotFoundError:
                same = False
            if same:
                break
            os.close(fd)
        os.ftruncate(fd, 0)
        os.write(fd, f"{os.getpid()}\n".encode())
        self.fd = fd
        return self

    def release(self) -> None:
        if self.fd is None:
            return
        # Removed while still locked, so a run that opens it meanwhile sees a stale inode.
        try:
            self.path.unlink()
        except FileNotFoundError:
            pass
        os.close(self.fd)
        self.fd = None

    def __enter__(self) -> OutputLock:
        return self if self.fd is not None else self.acquire()

    def __exit__(self, *exc_info: object) -> None:
        self.release()


def _read_holder(fd: int) -> str:
    try:
        text = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
    except OSError:
        return ""
    return text if text.isdigit() else ""
