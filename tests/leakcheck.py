"""Reference-leak detection for the extension's entry points.

Calls an entry point many times in a warmed-up process and checks that
neither the interpreter's allocated blocks nor the live objects of any type
grow with the number of calls, nor the reference counts of the long-lived
objects the calls touch: a leaked reference to an object that exists anyway
(the module's function type, a constant, an exception being handled, the
caller's input) allocates nothing and shows only there."""

from __future__ import annotations

import gc
import sys
from collections import Counter

CALLS = 300
WARMUP = 100
# A leak of one block per call shows as >= CALLS; caches and free lists
# settling account for a few dozen at most.
BLOCK_BOUND = 100
# Slow paths (DBSCAN's ten fits, a request that waits for its timeout) run
# fewer calls; both bounds scale with the count, so the rate they allow stays
# one block per three calls and one object of a type per four calls.
BLOCKS_PER_CALL = BLOCK_BOUND / CALLS
OBJECTS_PER_CALL = 1 / 4
# Paths through scikit-learn or a whole analysis: pandas' and numpy's caches
# still grow by about two blocks per three calls after a hundred warm-up
# calls and settle below one per five only after several hundred. These
# paths warm up longer and measure up to eight rounds, so a bound of one
# block per two calls holds while one leaked object per call (a block each)
# fails.
LIBRARY_WARMUP = 300
LIBRARY_ROUNDS = 8
LIBRARY_BLOCKS_PER_CALL = 1 / 2


def module_objects() -> list:
    """The module's long-lived objects: its globals (types, functions,
    constants, the libraries it imported), the attributes its classes
    define, and the type of its functions."""
    import vantrosk.quelmar as quelmar

    objects = list(vars(quelmar).values())
    for cls in (quelmar.AltitudeAnalyzer, quelmar.LoggerRedirectFilter):
        objects += vars(cls).values()
    objects.append(type(quelmar.cli))
    return objects


def _reference_counts(objects) -> list[int]:
    return [sys.getrefcount(obj) for obj in objects]


def _live_types() -> Counter:
    return Counter(type(obj).__qualname__ for obj in gc.get_objects())


def _settle():
    for _ in range(3):
        gc.collect()
    # The interpreter's attribute cache keeps a reference to the name of each
    # of its last few thousand type lookups, in slots chosen by the name's
    # address. A call that looks names up by strings it builds afresh
    # (argparse's option destinations and handler names) leaves up to one of
    # them alive per slot, and how many depends on where earlier work left
    # free memory: a growth of up to thousands of blocks that is not the
    # call's. Emptying the cache at both counts keeps it out.
    sys._clear_internal_caches()


# A round costs time only while the caches are still settling; a worker of a
# parallel run may come to a path with colder caches than a serial run.
ROUNDS = 6


def assert_no_leak(
    call,
    calls: int = CALLS,
    warmup: int = WARMUP,
    rounds: int = ROUNDS,
    blocks_per_call: float = BLOCKS_PER_CALL,
    watched=(),
) -> None:
    """`call` is a no-argument callable; exceptions it raises are expected
    outcomes of the path under test and are swallowed after each call.
    The reference counts of `watched` and of the module's objects must not
    grow by one per call either (a leaked reference adds exactly one).

    The libraries fill caches of their own on first use of a code path
    (pandas' indexing engines, numpy's dtype and ufunc caches), and threads
    left over by other tests (servers finishing a request) allocate at their
    own pace; that growth stops or comes and goes, a leak does not. So a
    measurement of `calls` calls is repeated up to `rounds` times, and the
    check passes when one round stays within the bounds: a leak of a block or
    an object per call exceeds them in every round. Paths through
    scikit-learn or through a whole analysis, whose library caches take
    hundreds of calls to settle, run with LIBRARY_WARMUP, LIBRARY_ROUNDS and
    LIBRARY_BLOCKS_PER_CALL: a leaked reference still costs at least one
    block per call, and a leaked container shows in the type census whatever
    the block bound."""

    def run(times):
        for _ in range(times):
            try:
                call()
            except BaseException as error:  # noqa: B036  error paths are the point
                del error

    run(warmup)
    # The block count is the whole process's: another thread (a worker's
    # channel to the test runner, a server finishing a request) that frees
    # or allocates during a round moves it. With a long switch interval such
    # a thread runs only while this one waits on I/O, not in the middle of
    # the arithmetic of a round.
    switch_interval = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    try:
        _measure_rounds(run, calls, rounds, blocks_per_call, [*watched, *module_objects()])
    finally:
        sys.setswitchinterval(switch_interval)


def _measure_rounds(run, calls, rounds, blocks_per_call, watched):
    failure = None
    for _ in range(rounds):
        # The type census and the reference counts are taken outside the two
        # block counts so that their own allocations do not count as growth.
        types_before = _live_types()
        _settle()
        references_before = _reference_counts(watched)
        blocks_before = sys.getallocatedblocks()
        run(calls)
        _settle()
        blocks_after = sys.getallocatedblocks()
        references_after = _reference_counts(watched)
        types_after = _live_types()
        grown = {name: types_after[name] - types_before.get(name, 0) for name in types_after}
        grown = {name: count for name, count in grown.items() if count > calls * OBJECTS_PER_CALL}
        referenced = {
            _describe(obj): after - before
            for obj, before, after in zip(watched, references_before, references_after, strict=True)
            if after - before > calls * OBJECTS_PER_CALL
        }
        blocks = blocks_after - blocks_before
        if not grown and not referenced and blocks < calls * blocks_per_call:
            return
        failure = (
            f"over {calls} calls, live objects grew by {grown}, references to long-lived objects by "
            f"{referenced} and allocated blocks by {blocks}"
        )
    raise AssertionError(failure)


def _describe(obj) -> str:
    text = repr(obj) if isinstance(obj, (type, BaseException)) else object.__repr__(obj)
    return f"{type(obj).__qualname__} {text[:80]}"
