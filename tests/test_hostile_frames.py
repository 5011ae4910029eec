"""Arbitrary frames and non-frames fed to the three data stages: every call
ends in the stage's pair (result, early exit or logged failure) or in the
propagation of its unprotected first step; the input is never changed."""

from __future__ import annotations

import logging
import math
import sys

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vantrosk.quelmar as quelmar
from conftest import records_of, root_handlers_removed

SURROGATE = "bad \udcff text \ud800"

STAGES = {
    # name: (failure prefix, rows below which the stage exits early)
    "simple_noise_filter": ("Simple filtering failed: ", 1),
    "dbscan_noise_filter": ("DBSCAN filtering failed: ", 20),
    "detect_level_flights": ("Detection failed: ", 0),
}


class Subframe(pd.DataFrame):
    """A frame subclass that keeps its class through pandas' operations."""

    @property
    def _constructor(self):
        return Subframe


class SurrogateError(Exception):
    pass


class PoisonedValue(Subframe):
    """Reading the "value" column raises an error whose text holds lone
    surrogates; every other column reads normally."""

    @property
    def _constructor(self):
        return PoisonedValue

    def __getitem__(self, key):
        if isinstance(key, str) and key == "value" or isinstance(key, list) and "value" in key:
            raise SurrogateError(SURROGATE)
        return super().__getitem__(key)


def times_of(kind, n, draw):
    start = pd.Timestamp("2024-05-01 10:00")
    steps = draw(st.lists(st.integers(-600, 900), min_size=n, max_size=n))
    naive = pd.DatetimeIndex([start + pd.Timedelta(seconds=sum(steps[: i + 1])) for i in range(n)])
    if kind == "utc":
        return naive.tz_localize("UTC")
    if kind == "aware-other-zone":
        return naive.tz_localize("Asia/Kolkata")
    if kind == "naive":
        return naive
    if kind == "with-nat":
        values = list(naive.tz_localize("UTC"))
        if n:
            values[draw(st.integers(0, n - 1))] = pd.NaT
        return pd.DatetimeIndex(values)
    if kind == "text":
        return [t.isoformat() + "Z" for t in naive]
    if kind == "integers":
        return list(range(n))
    if kind == "booleans":
        return [i % 2 == 0 for i in range(n)]
    if kind == "objects":
        return [object() if i % 3 else "x" for i in range(n)]
    raise AssertionError(kind)


VALUE_ELEMENTS = {
    "floats": st.floats(allow_nan=True, allow_infinity=True),
    "cruise": st.sampled_from([35000.0, 35010.0, 34990.0, 36000.0, 52000.0, float("nan")]),
    "integers": st.integers(-(2**63), 2**63 - 1),
    "huge-integers": st.integers(2**64, 2**70),
    "booleans": st.booleans(),
    "text": st.text(max_size=3),
    "mixed": st.one_of(st.none(), st.floats(), st.text(max_size=2), st.integers()),
}

INDEX_KINDS = ["range", "shuffled", "duplicated", "text", "datetimes", "offset-range"]


def index_of(kind, n, draw):
    if kind == "range":
        return None
    if kind == "shuffled":
        return draw(st.permutations(list(range(n))))
    if kind == "duplicated":
        return [i // 2 for i in range(n)]
    if kind == "text":
        return [f"r{i}" for i in range(n)]
    if kind == "datetimes":
        return pd.date_range("2000-01-01", periods=n, freq="D")
    if kind == "offset-range":
        return pd.RangeIndex(100, 100 + 3 * n, 3)
    raise AssertionError(kind)


@st.composite
def frames(draw):
    n = draw(st.sampled_from([0, 1, 2, 3, 19, 20, 24]))
    time_kind = draw(
        st.sampled_from(["utc", "aware-other-zone", "naive", "with-nat", "text", "integers", "booleans", "objects"])
    )
    values = draw(st.lists(VALUE_ELEMENTS[draw(st.sampled_from(sorted(VALUE_ELEMENTS)))], min_size=n, max_size=n))
    columns = {"time": times_of(time_kind, n, draw), "value": values, "extra": list(range(n))}
    names = draw(st.lists(st.sampled_from(["time", "value", "extra"]), max_size=4))
    if not names and draw(st.booleans()):
        names = ["time", "value"]
    df = pd.DataFrame(
        {f"c{i}": columns[name] for i, name in enumerate(names)},
        index=index_of(draw(st.sampled_from(INDEX_KINDS)), n, draw),
    )
    if names:
        df.columns = names  # duplicated labels stay duplicated
    elif n and draw(st.booleans()):
        df = pd.DataFrame(index=range(n))  # rows but no columns
    if draw(st.booleans()):
        df = Subframe(df)
    return df


NOT_FRAMES = st.one_of(
    st.none(),
    st.integers(),
    st.text(max_size=4),
    st.lists(st.integers(), max_size=3),
    st.just({"time": [1], "value": [2]}),
    st.just(pd.Series([1.0, 2.0], name="value")),
    st.just(np.zeros((3, 2))),
    st.just(object()),
)


def snapshot(df):
    return df.copy(deep=True), list(df.columns), list(df.index), type(df)


def unchanged(df, before):
    copy, columns, index, kind = before
    # NaN != NaN, so frames are compared through pandas' own equality.
    return type(df) is kind and list(df.columns) == columns and list(df.index) == index and df.equals(copy)


def check_stage_outcome(analyzer, stage, df, caplog):
    prefix, minimum_rows = STAGES[stage]
    before = snapshot(df) if isinstance(df, pd.DataFrame) else None
    caplog.clear()
    try:
        pair = getattr(analyzer, stage)(df)
    except SystemError:  # pragma: no cover  the failure this test exists for
        raise
    except Exception as error:
        # Only the unprotected first step may raise: reading `empty` (or the
        # row count) of something that is neither a frame nor a Series.
        assert not isinstance(df, (pd.DataFrame, pd.Series)), (stage, error)
        assert isinstance(error, (AttributeError, TypeError)), (stage, repr(error))
        assert records_of(caplog) == [], records_of(caplog)
        return None
    assert type(pair) is tuple and len(pair) == 2, pair
    result, elapsed = pair
    assert type(elapsed) is float and math.isfinite(elapsed), elapsed
    # Detection reads nothing before its protected region; a filter lets a
    # Series past `empty`, and the failure is then the logged one.
    assert stage == "detect_level_flights" or isinstance(df, (pd.DataFrame, pd.Series)), df
    assert before is None or unchanged(df, before), stage
    lines = records_of(caplog)
    early = stage != "detect_level_flights" and (df.empty or len(df) < minimum_rows)
    if early:
        assert result is df and elapsed == 0.0
        assert [level for level, _ in lines] == ["WARNING"]
    elif lines and lines[-1][0] == "ERROR":
        assert lines[-1][1].startswith(prefix), lines
        if stage == "detect_level_flights":
            assert type(result) is pd.DataFrame and result.empty and result.columns.empty
        else:
            assert result is None
    else:
        assert isinstance(result, pd.DataFrame), result
        assert [level for level, _ in lines if level != "DEBUG"] == [], lines
    return result


@pytest.fixture(scope="module")
def analyzers():
    with root_handlers_removed():
        return {
            "default": quelmar.AltitudeAnalyzer(1, minutes=0, altitude=0),
            "odd": quelmar.AltitudeAnalyzer(
                1, timezone="", simple_window_size=0, simple_jump_threshold=-1, dbscan_eps=1e300
            ),
        }


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger="vantrosk")
    return caplog


EXAMPLES = {"simple_noise_filter": 300, "dbscan_noise_filter": 60, "detect_level_flights": 300}


@pytest.mark.parametrize("stage", STAGES)
def test_stage_on_arbitrary_frames(stage, analyzers, debug_log):
    @settings(
        max_examples=EXAMPLES[stage],
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
    )
    @given(df=st.one_of(frames(), NOT_FRAMES), which=st.sampled_from(sorted(analyzers)))
    def run(df, which):
        check_stage_outcome(analyzers[which], stage, df, debug_log)

    run()


WELL_FORMED = pd.DataFrame(
    {
        "time": pd.date_range("2024-05-01 10:00", periods=30, freq="30s", tz="UTC"),
        "value": [35000.0] * 30,
    }
)


@pytest.mark.parametrize("stage", STAGES)
def test_well_formed_frame_subclass_is_processed(stage, analyzers, debug_log):
    result = check_stage_outcome(analyzers["default"], stage, Subframe(WELL_FORMED), debug_log)
    assert isinstance(result, pd.DataFrame) and not result.empty


@pytest.mark.parametrize("stage", STAGES)
def test_surrogates_in_an_error_text_reach_the_log_line(stage, analyzers, debug_log):
    prefix, _ = STAGES[stage]
    result, _ = getattr(analyzers["default"], stage)(PoisonedValue(WELL_FORMED))
    assert records_of(debug_log)[-1] == ("ERROR", prefix + SURROGATE)
    assert result is None or result.empty


def test_surrogates_reach_the_run_and_command_line_lines(debug_log, monkeypatch):
    class FailingFlight(quelmar.AltitudeAnalyzer):
        def analyze_flight(self, fid):
            raise SurrogateError(SURROGATE)

    class FailingRun(quelmar.AltitudeAnalyzer):
        def analyze(self, silent):
            raise SurrogateError(SURROGATE)

    with pytest.raises(BaseException) as info:
        FailingFlight(1).analyze(True)
    assert info.value.args == ("error",)
    # The root logger keeps pytest's handlers, so basicConfig changes nothing.
    monkeypatch.setattr(quelmar, "AltitudeAnalyzer", FailingRun)
    monkeypatch.setattr(sys, "argv", ["vantrosk", "--fid", "1"])
    with pytest.raises(BaseException) as info:
        quelmar.cli()
    assert info.value.args == ("error",)
    assert [line for line in records_of(debug_log) if line[0] == "ERROR"] == [
        ("ERROR", "Something get wrong " + SURROGATE),
        ("ERROR", "Something get wrong: " + SURROGATE),
    ]
