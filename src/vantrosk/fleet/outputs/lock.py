"""One run per output: an exclusive lock on a file beside the output, held for the whole run,
and one on the output file itself.

Two runs writing one output would each truncate or append to it and one would lose
the other's results; the second run stops before it reads or changes anything.

The output is known by two things, and both are locked. Its place: the directory and name
its path comes to once symbolic links are resolved, locked through ``NAME.lock`` in that
directory, so that every path to it (a link, another path to the directory) meets the same
lock, and so does a Parquet output that does not exist until its run ends or that is
replaced by a rename then. Its file, while there is one: a hard link is another name for
the same file, so the file itself is locked with ``flock``, which holds for the file
whatever name it is opened by (a rename that replaces the file leaves a new file behind,
free: the run that renames it is ending)."""

from __future__ import annotations

import fcntl
import os
import stat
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
        self.file_fds: dict[tuple[int, int], int] = {}  # (device, inode) of each output file locked -> its fd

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
                raise self._locked(holder) from None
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
        self.fd = fd
        try:
            self.hold_file()
        except BaseException:
            self.release()
            raise
        # Once both are held: whoever reads the pid finds the run holding everything.
        os.ftruncate(fd, 0)
        os.write(fd, f"{os.getpid()}\n".encode())
        return self

    def hold_file(self) -> None:
        """Lock the output file as it now is (made or replaced since the last call), so that
        a run given a hard link to it stops; nothing to lock while there is no file."""
        try:
            found = os.stat(self.output)
        except FileNotFoundError:
            return
        if not stat.S_ISREG(found.st_mode) or (found.st_dev, found.st_ino) in self.file_fds:
            return  # a device or a pipe (/dev/stdout) is no file another run could share
        try:
            fd = os.open(self.output, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except PermissionError:  # a file this run may write but not read
            fd = os.open(self.output, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        opened = os.fstat(fd)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise self._locked(_flock_holder(opened)) from None
        except BaseException:
            os.close(fd)
            raise
        self.file_fds[(opened.st_dev, opened.st_ino)] = fd

    def _locked(self, holder: str) -> OutputLocked:
        who = f" (pid {holder})" if holder else ""
        return OutputLocked(f"{self.output} is being written by another run{who}")

    def release(self) -> None:
        for fd in self.file_fds.values():
            os.close(fd)
        self.file_fds.clear()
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


def _flock_holder(file: os.stat_result) -> str:
    """The pid of the process holding a flock on the file, from the kernel's list of locks
    (Linux); "" where it cannot be told."""
    device = f"{os.major(file.st_dev):02x}:{os.minor(file.st_dev):02x}:{file.st_ino}"
    try:
        with open("/proc/locks", encoding="ascii", errors="replace") as handle:
            for line in handle:
                fields = line.split()
                if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == device and fields[4].isdigit():
                    return fields[4]
    except OSError:
        pass
    return ""
