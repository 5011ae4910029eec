"""DuckDB's spill folders: where its sort writes what does not fit in its memory (hundreds
of megabytes for a large table).

A folder is removed when its table closes, and at exit for a run that ends without closing
it (SIGTERM, which the command turns into an orderly stop). A run killed outright (SIGKILL,
out of memory) cannot remove anything, so every folder holds a lock its run keeps for as
long as it lives, and the next run that makes a folder removes those whose lock is free.
A folder is given its final name only once its lock is held, so no run ever takes a folder
being made for a stale one."""

from __future__ import annotations

import atexit
import fcntl
import os
import shutil
import tempfile

PREFIX = "vantrosk-duckdb-"
_MAKING = ".vantrosk-duckdb-making-"  # not PREFIX: never taken for a stale folder
_LOCK = "run.lock"

# Folder of this process -> (the descriptor holding its lock, the pid that made it: a
# process forked from this one inherits the table, and must not remove the folders at its exit).
_held: dict[str, tuple[int, int]] = {}


def make_spill_folder() -> str:
    """A new spill folder in the temporary directory, locked for this process's life;
    stale ones there removed first."""
    root = tempfile.gettempdir()
    remove_stale(root)
    making = tempfile.mkdtemp(prefix=_MAKING, dir=root)
    fd = os.open(os.path.join(making, _LOCK), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)  # nobody else knows the folder yet: at once
        folder = os.path.join(root, PREFIX + os.path.basename(making)[len(_MAKING) :])
        os.rename(making, folder)
    except BaseException:
        os.close(fd)
        shutil.rmtree(making, ignore_errors=True)
        raise
    _held[folder] = (fd, os.getpid())
    return folder


def remove_spill_folder(folder: str) -> None:
    held = _held.pop(folder, None)
    shutil.rmtree(folder, ignore_errors=True)
    if held is not None:
        os.close(held[0])  # after the folder is gone: never there unlocked while this run lives


def remove_stale(root: str) -> None:
    """Remove the spill folders in ``root`` whose run is no longer alive (their lock is free).
    A folder without a lock (made by an older version) or of another user is left alone."""
    try:
        entries = [
            entry.path for entry in os.scandir(root)
            if entry.name.startswith(PREFIX) and entry.is_dir(follow_symlinks=False)
            and entry.stat(follow_symlinks=False).st_uid == os.getuid()
        ]  # fmt: skip
    except OSError:
        return
    for folder in entries:
        if folder in _held:
            continue
        try:
            fd = os.open(os.path.join(folder, _LOCK), os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:  # held: its run is alive
            os.close(fd)
            continue
        shutil.rmtree(folder, ignore_errors=True)
        os.close(fd)


def _remove_held() -> None:
    for folder, (_, maker) in list(_held.items()):
        if maker == os.getpid():
            remove_spill_folder(folder)


atexit.register(_remove_held)
