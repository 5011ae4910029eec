"""Reference-leak detection for the extension's entry points.

Calls an entry point many times in a warmed-up process and checks that
neither the interpreter's allocated blocks nor the live objects of any type
grow with the number of calls."""

from __future__ import annotations

import gc
import sys
from collections import Counter

CALLS = 300
WARMUP = 100
# A leak of one block per call shows as >= CALLS; caches and free lists
# settling account for a few dozen at most.
BLOCK_BOUND = 100
TYPE_BOUND = CALLS // 4


def _live_types() -> Counter:
    return Counter(type(obj).__qualname__ for obj in gc.get_objects())


def _settle():
    for _ in range(3):
        gc.collect()


def _growth(run, calls):
    """Blocks and per-type object counts gained over `calls` calls."""
    # The type census is taken outside the two block counts so that its own
    # allocations do not count as growth.
    types_before = _live_types()
    _settle()
    blocks_before = sys.getallocatedblocks()
    run(calls)
    _settle()
    blocks_after = sys.getallocatedblocks()
    types_after = _live_types()
    grown = {name: types_after[name] - types_before.get(name, 0) for name in types_after}
    return blocks_after - blocks_before, {name: n for name, n in grown.items() if n > TYPE_BOUND}


def assert_no_leak(call, calls: int = CALLS, warmup: int = WARMUP, rounds: int = 3) -> None:
    """`call` is a no-argument callable; exceptions it raises are expected
    outcomes of the path under test and are swallowed after each call.

    Threads left over by other tests (servers finishing a request) allocate
    at their own pace, so a round may be disturbed; a real leak grows in
    every round, so one clean round out of `rounds` passes."""

    def run(times):
        for _ in range(times):
            try:
                call()
            except BaseException as error:  # noqa: B036  error paths are the point
                del error

    run(warmup)
    seen = []
    for _ in range(rounds):
        blocks, types = _growth(run, calls)
        if blocks < BLOCK_BOUND and not types:
            return
        seen.append((blocks, types))
    raise AssertionError(f"growth over {calls} calls in each of {rounds} rounds (blocks, types): {seen}")
