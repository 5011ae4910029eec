"""How much one flight may take: the size a trace may inflate to (a file or a service
answer), the memory a local worker may hold, and the wall-clock time a flight may run.

A gzip bomb, a service that streams without end or a flight that never finishes would
otherwise take a worker, or the machine, with it; with these caps such a flight fails
alone, with a reason, and the run goes on. The defaults follow the machine: its memory
shared out among the workers."""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from .errors import TraceTooLarge

if TYPE_CHECKING:
    from _typeshed import SupportsRead

# A worker's share of the machine's memory is this fraction of it over the workers; the
# rest is for the parent, the service on the same machine and everything else.
MEMORY_FRACTION = 0.75
# Decoded JSON costs about this many times its text in Python objects and frames.
INFLATION = 16
TRACE_CAP_BOUNDS = (32 << 20, 1 << 30)
DEFAULT_FLIGHT_TIMEOUT = 300.0  # seconds
# Flights in a row that could not connect to the service, with no other result
# between them, after which a run stops: the service is down, and each further
# flight would spend its retries (about 6 s) failing the same way.
GIVE_UP_AFTER = 10

_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
_SIZE = re.compile(r"([0-9]+(?:\.[0-9]+)?)\s*([KMGT]?)(?:I?B)?", re.IGNORECASE)


def parse_size(text: str) -> int:
    """``"512M"`` -> 536870912 (K, M, G, T are powers of 1024; KiB or KB alike); 0 or none (no cap) -> 0."""
    if text.strip().lower() in ("none", "off"):
        return 0
    match = _SIZE.fullmatch(text.strip())
    if not match:
        raise ValueError(f"not a size: {text!r} (e.g. 512M, 2G, or none)")
    return int(float(match.group(1)) * _UNITS[match.group(2).upper()])


def format_size(size: int) -> str:
    for unit in ("TiB", "GiB", "MiB", "KiB"):
        scale = _UNITS[unit[0]]
        if size >= scale:
            return f"{size / scale:.3g} {unit}"
    return f"{size} bytes"


def machine_memory() -> int:
    """Physical memory, or the container's memory limit when that is lower."""
    total = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    for path in ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"):
        try:
            with open(path) as handle:
                text = handle.read().strip()
        except OSError:
            continue
        if text.isdigit():
            total = min(total, int(text))
    return total


def default_worker_memory(workers: int) -> int:
    return int(machine_memory() * MEMORY_FRACTION / max(workers, 1))


def default_trace_cap(workers: int) -> int:
    low, high = TRACE_CAP_BOUNDS
    return max(low, min(high, default_worker_memory(workers) // INFLATION))


@dataclass(frozen=True)
class Limits:
    """The caps of one run, exactly as given; None switches a cap off. ``for_workers``
    fills in the machine's defaults for those not given."""

    flight_timeout: float | None = DEFAULT_FLIGHT_TIMEOUT
    max_trace_size: int | None = None
    max_worker_memory: int | None = None

    @classmethod
    def for_workers(cls, workers: int, **given: Any) -> Limits:
        """The machine's defaults for ``workers`` workers, where ``given`` leaves a cap unset."""
        given.setdefault("max_trace_size", default_trace_cap(workers))
        given.setdefault("max_worker_memory", default_worker_memory(workers))
        return cls(**given)


def too_large(cap: int) -> str:
    return f"it inflates to more than {format_size(cap)}, the cap for a trace (--max-trace-size)"


def read_capped(handle: SupportsRead[bytes], cap: int | None) -> bytes:
    """All of ``handle`` (a binary stream, e.g. a gzip reader), or TraceTooLarge past ``cap`` bytes."""
    if cap is None:
        return handle.read()
    data = handle.read(cap + 1)
    if len(data) > cap:
        raise TraceTooLarge(too_large(cap))
    return data


def check_file_size(path: str | os.PathLike[str], cap: int | None) -> None:
    if cap is not None and os.stat(path).st_size > cap:
        raise TraceTooLarge(too_large(cap))


def check_parquet_size(path: str | os.PathLike[str], cap: int | None) -> None:
    """A Parquet file's decoded size from its footer: encoded pages can shrink a column of
    equal values to nothing, so rows count at the 16 bytes of a time and a value at least."""
    if cap is None:
        return
    import pyarrow.parquet as pq

    metadata = pq.ParquetFile(path).metadata
    decoded = sum(metadata.row_group(i).total_byte_size for i in range(metadata.num_row_groups))
    if max(decoded, 16 * metadata.num_rows) > cap:
        raise TraceTooLarge(too_large(cap))
