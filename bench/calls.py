"""One stage call, on the extension (its native paths, or forced through the
library calls) or on the plain-Python baseline."""

from __future__ import annotations

import contextlib
import types

import pandas as pd

import vantrosk.quelmar as quelmar
from bench.baseline import BaselineAnalyzer
from bench.inputs import Flight, stage_input

IMPLEMENTATIONS = {"module": quelmar.AltitudeAnalyzer, "library": quelmar.AltitudeAnalyzer,
                   "baseline": BaselineAnalyzer}


@contextlib.contextmanager
def library_calls():
    """The module's `pd` rebound to a namespace of pandas' names that is not
    pandas itself: the native paths cannot vouch for it and every stage makes
    its library calls."""
    namespace = types.ModuleType("pandas")
    namespace.__dict__.update({k: v for k, v in vars(pd).items() if not k.startswith("__")})
    saved = quelmar.pd
    quelmar.pd = namespace
    try:
        yield
    finally:
        quelmar.pd = saved


def stage_call(impl: str, stage: str, flight: Flight, base_url: str | None):
    """A call without arguments that runs the stage once and returns its result.

    The analyzer and the input are made here, outside whatever is timed."""
    options = {"table": flight.table}
    if base_url is not None:
        options["api_url"] = base_url
    analyzer = IMPLEMENTATIONS[impl](flight.fid, **options)
    method = getattr(analyzer, stage)
    argument = stage_input(flight, stage)
    if impl == "library":
        def through_library():
            with library_calls():
                return method(argument)

        return through_library
    return lambda: method(argument)


def _same_frame(left, right):
    if left is None or right is None:
        assert left is None and right is None, (left, right)
    else:
        pd.testing.assert_frame_equal(left, right)


def assert_same_result(stage: str, module_result, baseline_result):
    """The extension and the baseline agree, elapsed times apart."""
    if stage == "analyze_flight":
        assert list(module_result) == list(baseline_result)
        for key in ("fid", "result", "error"):
            assert module_result[key] == baseline_result[key], key
        assert list(module_result["metrics"]) == list(baseline_result["metrics"])
        return
    assert type(module_result) is tuple and len(module_result) == 2
    assert type(module_result[1]) is float
    _same_frame(module_result[0], baseline_result[0])
