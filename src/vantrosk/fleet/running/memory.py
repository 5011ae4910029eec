"""What a local worker process may take of the machine's memory, and giving it back after a
flight that ran out."""

from __future__ import annotations

import contextlib
from collections.abc import Iterator


def cap_worker_memory(limit: int | None) -> None:
    """Let this process map at most ``limit`` bytes of private data beyond what it holds
    now, after its imports (heap and anonymous memory: the part a flight grows). Past it
    an allocation fails with MemoryError, which fails the flight, instead of the kernel's
    out-of-memory killer taking a worker or another program.

    The start is measured, not assumed: the numeric libraries reserve writable memory
    for their threads at import, a gigabyte or more that is mapped but never touched."""
    global _before_cap
    if limit is None:
        return
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_DATA)
    wanted = _data_size() + limit
    if hard != resource.RLIM_INFINITY:
        wanted = min(wanted, hard)
    if soft == resource.RLIM_INFINITY or wanted < soft:
        resource.setrlimit(resource.RLIMIT_DATA, (wanted, hard))
        _before_cap = soft


# The soft limit this process had before cap_worker_memory lowered it (None: not capped).
_before_cap: int | None = None


@contextlib.contextmanager
def as_start_up() -> Iterator[None]:
    """The block's memory counted as start-up, not as a flight's: the cap is lifted while it
    runs (imports of libraries that reserve memory for threads at load), then set again
    above the start by what the block left mapped."""
    if _before_cap is None:
        yield
        return
    import resource

    capped, hard = resource.getrlimit(resource.RLIMIT_DATA)
    before = _data_size()
    resource.setrlimit(resource.RLIMIT_DATA, (_before_cap, hard))
    try:
        yield
    finally:
        raised = capped + max(_data_size() - before, 0)
        if _before_cap != resource.RLIM_INFINITY:
            raised = min(raised, _before_cap)
        resource.setrlimit(resource.RLIMIT_DATA, (raised, hard))


def _data_size() -> int:
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmData:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def give_memory_back() -> None:
    """After a flight that ran out of memory: collect its cycles and hand freed heap to the
    kernel, so the next flight starts with the worker's whole allowance."""
    import ctypes
    import gc

    gc.collect()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):  # not glibc
        pass
