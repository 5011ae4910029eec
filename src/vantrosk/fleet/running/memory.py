"""What a local worker process may take of the machine's memory, and giving it back after a
flight that ran out."""

from __future__ import annotations


def cap_worker_memory(limit: int | None) -> None:
    """Let this process map at most ``limit`` bytes of private data beyond what it holds
    now, after its imports (heap and anonymous memory: the part a flight grows). Past it
    an allocation fails with MemoryError, which fails the flight, instead of the kernel's
    out-of-memory killer taking a worker or another program.

    The start is measured, not assumed: the numeric libraries reserve writable memory
    for their threads at import, a gigabyte or more that is mapped but never touched."""
    if limit is None:
        return
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_DATA)
    wanted = _data_size() + limit
    if hard != resource.RLIM_INFINITY:
        wanted = min(wanted, hard)
    if soft == resource.RLIM_INFINITY or wanted < soft:
        resource.setrlimit(resource.RLIMIT_DATA, (wanted, hard))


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
