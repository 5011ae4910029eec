"""One stage call, on the extension, on the extension's library path, or on
the plain-Python baseline."""

from __future__ import annotations

import sys

import pandas as pd

import vantrosk.quelmar as quelmar
from bench.baseline import BaselineAnalyzer
from bench.inputs import Flight, stage_input

IMPLEMENTATIONS = {
    "module": quelmar.AltitudeAnalyzer,
    "baseline": BaselineAnalyzer,
    "library": quelmar.AltitudeAnalyzer,  # with the module's pd rebound around each call
}


def _pandas_stand_in():
    """All of pandas' names in a module that is not pandas: bound as the
    module's `pd`, the native stages' guard declines and the library calls run."""
    namespace = type(sys)("pandas")
    namespace.__dict__.update({k: v for k, v in vars(pd).items() if not k.startswith("__")})
    return namespace


def _on_library_path(method):
    stand_in = _pandas_stand_in()

    def call(argument):
        quelmar.pd = stand_in
        try:
            return method(argument)
        finally:
            quelmar.pd = pd

    return call


def stage_call(impl: str, stage: str, flight: Flight, base_url: str | None):
    """A call without arguments that runs the stage once and returns its result.

    The analyzer and the input are made here, outside whatever is timed."""
    options = {"table": flight.table}
    if base_url is not None:
        options["api_url"] = base_url
    analyzer = IMPLEMENTATIONS[impl](flight.fid, **options)
    method = getattr(analyzer, stage)
    if impl == "library":
        method = _on_library_path(method)
    argument = stage_input(flight, stage)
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
