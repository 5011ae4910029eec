"""The simple filter's native path: the frame, the log lines and the stage
pair pandas' own calls give, bit for bit, and pandas itself wherever the
kernels cannot promise that."""

from __future__ import annotations

import datetime
import math
import sys
import warnings

import numpy as np
import pandas as pd
import pandas._libs.window.aggregations as window_aggregations
import pytest

from conftest import FakeClock, in_zone, load_real_flight, real_flight_params, records_of, utc_zones, zero_offset_zones
from vantrosk import _kernels

UNITS = ["s", "ms", "us", "ns"]
TICKS = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}
START = 1_714_550_400  # 2024-05-01 08:00:00 UTC


@pytest.fixture
def pandas_rolls(monkeypatch):
    """Counts pandas' rolling quantile passes, without touching anything the
    filter inspects: the library path makes two per call, the native none."""
    calls = []
    original = window_aggregations.roll_quantile

    def recording(*args, **kwargs):
        calls.append(1)
        return original(*args, **kwargs)

    monkeypatch.setattr(window_aggregations, "roll_quantile", recording)
    return calls


def pandas_copy():
    """A stand-in for the module's `pd` with all of pandas' names: the guard
    no longer sees pandas, and the filter (which never reads `pd`) runs the
    library calls."""
    namespace = type(sys)("pandas")
    namespace.__dict__.update({k: v for k, v in vars(pd).items() if not k.startswith("__")})
    return namespace


# --- inputs ------------------------------------------------------------------


def sample_times(rng, size, unit, shape):
    """Tick values of `unit`: sorted 1-10 s apart, with ties, shuffled, both, or a few rows out of place."""
    steps = rng.integers(1, 11, size) * TICKS[unit]
    if shape in ("ties", "shuffled ties"):
        steps[rng.random(size) < 0.3] = 0
    ticks = START * TICKS[unit] + np.cumsum(steps) - steps[0]
    if shape in ("shuffled", "shuffled ties"):
        rng.shuffle(ticks)
    if shape == "nearly sorted":
        for _ in range(max(size // 40, 1)):
            a, b = rng.integers(0, size, 2)
            ticks[[a, b]] = ticks[[b, a]]
    return ticks


def time_column(ticks, unit):
    return pd.Series(ticks.astype(f"datetime64[{unit}]")).dt.tz_localize("UTC").array


def sample_values(rng, size, integral):
    """Cruise levels and climbs, spikes, repeats; for floats also NaN, +-inf, -0.0, thirds of feet."""
    levels = rng.choice([0, 3000, 12000, 35000, 35100, 36000], size=size // 50 + 1)
    values = np.repeat(levels, 50)[:size] + rng.integers(-3, 4, size) * rng.choice([0, 1, 10])
    spikes = rng.random(size) < 0.05
    values[spikes] += rng.choice([-20000, 5000, 4999, 5001, 30000], spikes.sum())
    if integral:
        return values.astype(np.int64)
    values = values.astype(np.float64)
    if rng.random() < 0.5:
        values = np.round(values / 3 * 100) / 100 * 3 + 0.000001 * rng.integers(0, 3, size)
    for special, share in ((np.nan, 0.03), (np.inf, 0.01), (-np.inf, 0.01), (-0.0, 0.02), (0.0, 0.02)):
        if rng.random() < 0.5:
            values[rng.random(size) < share] = special
    return values


def sample_index(rng, size):
    kind = rng.integers(0, 4)
    if kind == 0:
        return None
    if kind == 1:
        return pd.RangeIndex(7, 7 + 3 * size, 3)
    if kind == 2:
        return pd.Index(rng.permutation(size) * 2 + 100, dtype=np.int64)
    return pd.Index(rng.integers(0, max(size // 3, 1), size), dtype=np.int64)  # duplicate labels


def generated(seed):
    """(frame, jump threshold, window size) of one generated input."""
    rng = np.random.default_rng(seed)
    if seed % 100 == 99:
        size = int(rng.integers(20_000, 100_001))
    elif seed % 5 == 0:
        size = int(rng.integers(1, 8))
    else:
        size = int(rng.integers(8, 700))
    unit = UNITS[seed % 4]
    shape = ["sorted", "ties", "shuffled", "shuffled ties", "nearly sorted"][(seed // 4) % 5]
    values = sample_values(rng, size, integral=bool(seed % 3 == 0))
    times = time_column(sample_times(rng, size, unit, shape), unit)
    df = pd.DataFrame({"time": times, "value": values}, index=sample_index(rng, size))
    if seed % 7 == 3:  # strided columns: a reversed frame, or every other row
        df = df.iloc[:: (-1, 2, -3)[seed % 3]]
        size = len(df)
    threshold = [5000, 5000, 4999.5, 1, 0, -1, 2.5, 10**15, math.inf, math.nan, 2**53, 1e-300][seed % 12]
    kept = max(size // 2, 1)
    window = [30, 30, 1, 2, 3, 4, 5, kept, kept + 1, kept - 1, size, 10**6, 10**30][(seed // 12) % 13]
    return df, threshold, max(window, 1)


def fetched_flight(path):
    df = pd.DataFrame(load_real_flight(path))
    df["time"] = pd.to_datetime(df["time"], utc=True)
    return df[["time", "value"]]


# --- native against pandas -----------------------------------------------------


def run_filter(q, monkeypatch, caplog, df, threshold, window, library, logger=None, readings=(1000.0, 1000.375)):
    clock = FakeClock(*readings)
    with monkeypatch.context() as patch:
        patch.setattr(q, "time", clock)
        if library:
            patch.setattr(q, "pd", pandas_copy())
        analyzer = q.AltitudeAnalyzer(1)
        analyzer.simple_jump_threshold = threshold
        analyzer.simple_window_size = window
        if logger is not None:
            analyzer.logger = logger
        caplog.clear()
        pair = analyzer.simple_noise_filter(df)
    assert clock.readings == []  # as many readings as the library path takes
    return pair, records_of(caplog)


def assert_same_frame(frame, expected):
    pd.testing.assert_frame_equal(
        frame, expected, check_exact=True, check_index_type=True, check_column_type=True, check_flags=True
    )
    assert frame.equals(expected)
    assert type(frame.index) is type(expected.index)
    assert frame.index.equals(expected.index) and frame.index.name == expected.index.name
    assert list(frame.columns) == list(expected.columns) and frame.columns.dtype == expected.columns.dtype
    if frame["value"].dtype == np.float64:  # -0.0 stays -0.0, each NaN its own bits
        assert frame["value"].to_numpy().tobytes() == expected["value"].to_numpy().tobytes()
    assert frame.attrs == expected.attrs


def assert_same_run(q, monkeypatch, caplog, pandas_rolls, df, threshold=5000, window=30, logger=None):
    caplog.set_level("DEBUG", logger="vantrosk")
    before = df.copy()
    (frame, elapsed), logs = run_filter(q, monkeypatch, caplog, df, threshold, window, False, logger)
    assert pandas_rolls == []  # the kernels computed it
    (expected, expected_elapsed), expected_logs = run_filter(
        q, monkeypatch, caplog, df, threshold, window, True, logger
    )
    assert len(pandas_rolls) == 2
    pandas_rolls.clear()
    assert logs == expected_logs
    assert type(elapsed) is type(expected_elapsed) is float and elapsed == expected_elapsed
    if expected is None:
        assert frame is None
    else:
        assert_same_frame(frame, expected)
    pd.testing.assert_frame_equal(df, before, check_exact=True)  # the input is untouched
    return frame, logs


@pytest.mark.parametrize("path", real_flight_params())
def test_native_matches_pandas_on_recorded_flights(q, monkeypatch, caplog, pandas_rolls, path):
    df = fetched_flight(path)
    assert_same_run(q, monkeypatch, caplog, pandas_rolls, df)
    # The same flight out of time order, as a service may send it.
    shuffled = df.sample(frac=1, random_state=len(df)).reset_index(drop=True)
    assert_same_run(q, monkeypatch, caplog, pandas_rolls, shuffled, 500, 7)


GENERATED_SEEDS = range(600)


@pytest.mark.parametrize("first_seed", GENERATED_SEEDS[::25], ids=lambda s: f"seeds{s}")
def test_native_matches_pandas_on_generated_inputs(q, monkeypatch, caplog, pandas_rolls, first_seed):
    for seed in range(first_seed, first_seed + 25):
        df, threshold, window = generated(seed)
        try:
            assert_same_run(q, monkeypatch, caplog, pandas_rolls, df, threshold, window)
        except AssertionError as failure:
            raise AssertionError(f"seed {seed}: {failure}") from None


EDGES = {
    # One row each side of the exact threshold, and a spike that takes the row after it along.
    "jump equal to the threshold": ([1000, 6000, 6000, 1001, 6000.5], 5000, 30),
    "NaN passes and hides the next jump": ([1000.0, math.nan, 30000.0, 1000.0, 1000.0], 5000, 30),
    "infinity is missing in the windows": ([1000.0, math.inf, 1000.0, 1010.0, -math.inf, 1020.0, 990.0], 10**9, 3),
    "a window of infinities only": ([math.inf, math.inf, -math.inf, math.inf], math.inf, 1),
    "values on both bounds": ([0, 0, 10, 10, 25, -15, 10, 0], 10**6, 4),
    "constant values": ([2500] * 40, 5000, 30),
    "three rows": ([1.0, 2.0, 300.0], 5000, 30),
    "one row": ([7], 5000, 30),
    "window larger than any row count": ([1.0, 5.0, 2.0, 8.0, 3.0], 5000, 10**40),
    "window of one": ([1.0, 5.0, 2.0, 8.0, 3.0, math.nan], 5000, 1),
    "all rows NaN": ([math.nan] * 5, 5000, 30),
    "threshold NaN keeps only missing jumps": ([1.0, 1.0, math.nan, 5.0], math.nan, 30),
    "signed zeros": ([-0.0, 0.0, -0.0, 0.0, 1.0, -0.0], 5000, 3),
    "largest exact integers": ([2**53, -(2**53), 2**53, 2**53 - 1], 2**53, 2),
}


@pytest.mark.parametrize("values, threshold, window", EDGES.values(), ids=EDGES.keys())
def test_native_matches_pandas_on_edge_values(q, monkeypatch, caplog, pandas_rolls, values, threshold, window):
    times = time_column(START * 10**6 + np.arange(len(values)) * 10**6, "us")
    assert_same_run(
        q, monkeypatch, caplog, pandas_rolls, pd.DataFrame({"time": times, "value": values}), threshold, window
    )


def test_equal_times_come_in_numpys_quicksort_order(q, monkeypatch, caplog, pandas_rolls):
    # Hundreds of rows on few distinct times: an unstable sort shows.
    rng = np.random.default_rng(3)
    ticks = START + rng.integers(0, 20, 5000)
    df = pd.DataFrame({"time": time_column(ticks, "s"), "value": rng.integers(0, 100, 5000) * 1000})
    frame, _ = assert_same_run(q, monkeypatch, caplog, pandas_rolls, df, 50_000, 3)
    kept = set(frame.index)
    stable = [label for label in np.argsort(ticks, kind="stable") if label in kept]
    assert list(frame.index) != stable  # the ties really were in an unstable order


class FailingLogger:
    """Raises at the count line, inside the filter's protected part."""

    def __init__(self):
        self.lines = []

    def debug(self, message):
        self.lines.append(message)
        if message.startswith("Filtered"):
            raise RuntimeError("count line refused")

    warning = error = debug


def test_failure_at_the_count_line_is_handled_alike(q, monkeypatch, caplog, pandas_rolls):
    df, _, _ = generated(7)
    native, library = FailingLogger(), FailingLogger()
    readings = (1000.0, 1000.375, 1000.5)  # the handler reads the clock once more
    (frame, elapsed), _ = run_filter(q, monkeypatch, caplog, df, 5000, 30, False, native, readings)
    assert pandas_rolls == []
    (expected, expected_elapsed), _ = run_filter(q, monkeypatch, caplog, df, 5000, 30, True, library, readings)
    assert len(pandas_rolls) == 2
    assert frame is None and expected is None and elapsed == expected_elapsed == 0.5
    assert native.lines == library.lines
    assert native.lines[-1] == "Simple filtering failed: count line refused"


# --- when the native path is taken -------------------------------------------


def plain_frame(rows=60):
    times = time_column(START * 10**9 + np.arange(rows) * 4 * 10**9, "ns")
    return pd.DataFrame({"time": times, "value": 35000.0 + (np.arange(rows) % 5) * 10})


def with_attrs():
    df = plain_frame()
    df.attrs["source"] = "service"
    return df


def without_duplicate_labels():
    return plain_frame().set_flags(allows_duplicate_labels=False)


class FrameSubclass(pd.DataFrame):
    pass


def retimed(convert):
    df = plain_frame()
    df["time"] = convert(df["time"])
    return df


def with_nat():
    df = plain_frame()
    df.loc[5, "time"] = pd.NaT
    return df


def revalued(values):
    df = plain_frame()
    return pd.DataFrame({"time": df["time"], "value": values})


def spied(owner, name):
    original = getattr(owner, name)

    def method(*args, **kwargs):
        return original(*args, **kwargs)

    return method


def release_below():
    major, minor, patch = _kernels.verified_pandas()[0]
    return f"{major}.{minor}.{patch - 1}" if patch else f"{major}.{minor - 1}.99"


SWITCHED_OFF = {
    "pd rebound": lambda q, mp: mp.setattr(q, "pd", pandas_copy()),
    "np rebound": lambda q, mp: mp.setattr(q, "np", type(sys)("numpy")),
    "release below": lambda q, mp: mp.setattr(pd, "__version__", release_below()),
    "release above": lambda q, mp: mp.setattr(pd, "__version__", ".".join(map(str, _kernels.verified_pandas()[1]))),
    "pre-release": lambda q, mp: mp.setattr(pd, "__version__", pd.__version__ + "rc1"),
    "Series.rolling replaced": lambda q, mp: mp.setattr(pd.Series, "rolling", spied(pd.Series, "rolling")),
    "DataFrame.sort_values replaced": lambda q, mp: mp.setattr(
        pd.DataFrame, "sort_values", spied(pd.DataFrame, "sort_values")
    ),
    "Rolling.quantile replaced": lambda q, mp: mp.setattr(
        pd.core.window.rolling.Rolling, "quantile", spied(pd.core.window.rolling.Rolling, "quantile")
    ),
}


def test_frame_builder_replaced_by_a_caller_is_not_used(q, monkeypatch, caplog, pandas_rolls, replaced_frame_builder):
    for seed in GENERATED_SEEDS[1:40:3]:  # sorted and shuffled, with and without ties
        df, threshold, window = generated(seed)
        assert_same_run(q, monkeypatch, caplog, pandas_rolls, df, threshold, window)
    assert replaced_frame_builder == []


def test_result_labels_are_its_own(q):
    df = plain_frame()
    df.loc[10, "value"] = 90_000.0  # a spike: rows are taken, not copied whole
    frame, _ = q.AltitudeAnalyzer(1).simple_noise_filter(df)
    assert len(frame) < len(df)
    frame.columns.name = "renamed"
    frame.index.name = "row"
    assert df.columns.name is None and df.index.name is None
    again, _ = q.AltitudeAnalyzer(1).simple_noise_filter(df)
    assert again.columns.name is None and again.index.name is None


@pytest.mark.parametrize("switch", SWITCHED_OFF.values(), ids=SWITCHED_OFF.keys())
def test_each_library_condition_alone_sends_the_call_to_pandas(q, monkeypatch, pandas_rolls, switch):
    analyzer = q.AltitudeAnalyzer(1)
    expected, _ = analyzer.simple_noise_filter(plain_frame())
    assert pandas_rolls == []  # the native path, with everything as imported
    switch(q, monkeypatch)
    frame, _ = analyzer.simple_noise_filter(plain_frame())
    assert len(pandas_rolls) == 2
    assert_same_frame(frame, expected)


FRAMES_OFF = {
    "a DataFrame subclass": lambda: FrameSubclass(plain_frame()),
    "a third column": lambda: plain_frame().assign(extra=1),
    "columns in the other order": lambda: plain_frame()[["value", "time"]],
    "a named Index of other labels": lambda: plain_frame().rename(columns={"value": "Value"}),
    "MultiIndex columns": lambda: plain_frame().set_axis(
        pd.MultiIndex.from_tuples([("time", ""), ("value", "")]), axis=1
    ),
    "naive times": lambda: retimed(lambda s: s.dt.tz_localize(None)),
    "another time zone": lambda: retimed(lambda s: s.dt.tz_convert("Europe/Paris")),
    "a NaT": with_nat,
    "float32 values": lambda: plain_frame().astype({"value": np.float32}),
    "int32 values": lambda: revalued(np.arange(60, dtype=np.int32)),
    "object values": lambda: plain_frame().astype({"value": object}),
    "nullable Int64 values": lambda: revalued(pd.array(np.arange(60), dtype="Int64")),
    "bool values": lambda: revalued(np.arange(60) % 2 == 0),
    "int64 beyond 2**53": lambda: revalued(np.r_[np.full(30, 2**53 + 1), np.full(30, 7)]),
    "a float index": lambda: plain_frame().set_axis(np.arange(60) * 0.5),
    "a text index": lambda: plain_frame().set_axis([f"r{i}" for i in range(60)]),
    "a DatetimeIndex": lambda: plain_frame().set_axis(pd.date_range("2024", periods=60)),
    "attrs": with_attrs,
    "duplicate labels disallowed": without_duplicate_labels,
}


@pytest.mark.filterwarnings("ignore:Setting a new column on a DataFrame with a MultiIndex")
@pytest.mark.parametrize("make", FRAMES_OFF.values(), ids=FRAMES_OFF.keys())
def test_frames_the_kernels_do_not_take_go_to_pandas(q, monkeypatch, caplog, pandas_rolls, make):
    (frame, elapsed), logs = run_filter(q, monkeypatch, caplog, make(), 5000, 30, False)
    calls = len(pandas_rolls)
    (expected, expected_elapsed), expected_logs = run_filter(q, monkeypatch, caplog, make(), 5000, 30, True)
    assert calls == 2 or (frame is None and calls == 0)  # some fail in pandas before the windows
    assert logs == expected_logs and elapsed == expected_elapsed
    if expected is None:
        assert frame is None
    else:
        assert_same_frame(frame, expected)


class PropertySettings:
    reads = []

    @property
    def simple_jump_threshold(self):
        self.reads.append("threshold")
        return 5000

    @simple_jump_threshold.setter
    def simple_jump_threshold(self, value):
        pass


SETTINGS_OFF = {
    "threshold bool": dict(simple_jump_threshold=True),
    "threshold numpy float": dict(simple_jump_threshold=np.float64(5000.0)),
    "threshold int beyond 2**53": dict(simple_jump_threshold=2**53 + 1),
    "threshold text": dict(simple_jump_threshold="5000"),
    "window 0": dict(simple_window_size=0),
    "window negative": dict(simple_window_size=-3),
    "window bool": dict(simple_window_size=True),
    "window float": dict(simple_window_size=5.0),
    "window numpy int": dict(simple_window_size=np.int64(5)),
    "window below -2**63": dict(simple_window_size=-(2**70)),
}


@pytest.mark.parametrize("settings", SETTINGS_OFF.values(), ids=SETTINGS_OFF.keys())
def test_settings_the_kernels_do_not_take_go_to_pandas(q, monkeypatch, caplog, pandas_rolls, settings):
    caplog.set_level("DEBUG", logger="vantrosk")
    threshold = settings.get("simple_jump_threshold", 5000)
    window = settings.get("simple_window_size", 30)
    (frame, elapsed), logs = run_filter(q, monkeypatch, caplog, plain_frame(), threshold, window, False)
    native_calls = len(pandas_rolls)
    (expected, _), expected_logs = run_filter(q, monkeypatch, caplog, plain_frame(), threshold, window, True)
    assert native_calls == len(pandas_rolls) - native_calls  # both took pandas' path, as far as it went
    assert logs == expected_logs
    if expected is None:
        assert frame is None and "Simple filtering failed" in logs[-1][1]
    else:
        assert_same_frame(frame, expected)


def test_a_setting_read_through_a_property_is_read_by_the_library_calls(q, pandas_rolls):
    class Counting(PropertySettings, q.AltitudeAnalyzer):
        pass

    PropertySettings.reads.clear()
    Counting(1).simple_noise_filter(plain_frame())
    assert PropertySettings.reads == ["threshold"] and len(pandas_rolls) == 2


def test_a_class_default_is_not_a_plain_setting(q, pandas_rolls):
    class Defaulted(q.AltitudeAnalyzer):
        simple_window_size = 5

    analyzer = Defaulted(1)
    del analyzer.simple_window_size  # the class attribute shows through
    frame, _ = analyzer.simple_noise_filter(plain_frame())
    assert len(pandas_rolls) == 2 and len(frame) == 60


@pytest.mark.parametrize("threshold, window", [(5000, 30), (2.5, 1), (-(2**53), 10**30), (math.inf, 2**63)])
def test_plain_settings_take_the_native_path(q, pandas_rolls, threshold, window):
    analyzer = q.AltitudeAnalyzer(1)
    analyzer.simple_jump_threshold = threshold
    analyzer.simple_window_size = window
    frame, _ = analyzer.simple_noise_filter(plain_frame())
    assert pandas_rolls == [] and frame is not None


@pytest.mark.parametrize("unit", UNITS)
def test_every_time_unit_takes_the_native_path(q, pandas_rolls, unit):
    df = pd.DataFrame(
        {"time": time_column(START * TICKS[unit] + np.arange(40) * TICKS[unit], unit), "value": np.arange(40)}
    )
    frame, _ = q.AltitudeAnalyzer(1).simple_noise_filter(df)
    assert pandas_rolls == [] and len(frame) == 40


UTC_ZONES = utc_zones()
SHAPES = ["sorted", "ties", "shuffled ties"]


def zoned_frame(zone, unit, shape, size=300):
    rng = np.random.default_rng(len(unit) * 10 + SHAPES.index(shape))
    times = in_zone(time_column(sample_times(rng, size, unit, shape), unit), zone)
    return pd.DataFrame({"time": times, "value": sample_values(rng, size, integral=unit == "s")})


def assert_zone_kept(q, monkeypatch, caplog, pandas_rolls, df, zone):
    """Both paths give the same frame and log lines, the kernels computed the
    first, and both frames' times carry the input's zone object itself."""
    frame, _ = assert_same_run(q, monkeypatch, caplog, pandas_rolls, df, 5000, 7)
    (expected, _), _ = run_filter(q, monkeypatch, caplog, df, 5000, 7, True)
    assert frame["time"].dt.tz is zone and expected["time"].dt.tz is zone
    assert frame["time"].dtype == df["time"].dtype


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("unit", UNITS)
@pytest.mark.parametrize("zone", UTC_ZONES.values(), ids=UTC_ZONES.keys())
def test_every_utc_zone_and_unit_takes_the_native_path(q, monkeypatch, caplog, pandas_rolls, zone, unit, shape):
    assert_zone_kept(q, monkeypatch, caplog, pandas_rolls, zoned_frame(zone, unit, shape), zone)


UTC_EDGES = {
    "one row": lambda zone: zoned_frame(zone, "us", "sorted", size=1),
    "all times equal": lambda zone: pd.DataFrame(
        {"time": in_zone(time_column(np.full(40, START * 10**6), "us"), zone), "value": np.arange(40) % 3 * 6000.0}
    ),
}


@pytest.mark.parametrize("edge", UTC_EDGES.values(), ids=UTC_EDGES.keys())
@pytest.mark.parametrize("zone", [UTC_ZONES["ZoneInfo('UTC')"], UTC_ZONES["pytz.utc"]], ids=["ZoneInfo", "pytz"])
def test_utc_zone_edges_take_the_native_path(q, monkeypatch, caplog, pandas_rolls, zone, edge):
    assert_zone_kept(q, monkeypatch, caplog, pandas_rolls, edge(zone), zone)


@pytest.mark.parametrize("zone", UTC_ZONES.values(), ids=UTC_ZONES.keys())
def test_an_empty_frame_in_a_utc_zone_is_refused_alike(q, monkeypatch, caplog, zone):
    df = pd.DataFrame(
        {
            "time": in_zone(time_column(np.array([], dtype=np.int64), "us"), zone),
            "value": np.array([], dtype=np.float64),
        }
    )
    outcomes = []
    for library in (False, True):
        with monkeypatch.context() as patch:
            if library:
                patch.setattr(q, "pd", pandas_copy())
            caplog.clear()
            frame, elapsed = q.AltitudeAnalyzer(1).simple_noise_filter(df)
            outcomes.append((frame, type(elapsed), records_of(caplog)))
    (frame, elapsed_type, logs), (expected, expected_type, expected_logs) = outcomes
    assert logs == expected_logs == [("WARNING", "Empty DataFrame received for filtering")]
    assert elapsed_type is expected_type
    pd.testing.assert_frame_equal(frame, expected)
    assert frame["time"].dt.tz is expected["time"].dt.tz is zone


def test_a_parquet_round_trip_takes_the_native_path(q, monkeypatch, caplog, pandas_rolls, tmp_path):
    pytest.importorskip("pyarrow")
    written = zoned_frame(UTC_ZONES["timezone.utc"], "ns", "ties")
    written.to_parquet(tmp_path / "flight.parquet")
    df = pd.read_parquet(tmp_path / "flight.parquet")
    # pandas' own UTC object (zoneinfo's in pandas 3, pytz's in pandas 2.2), not the one written
    zone = df["time"].dt.tz
    assert zone is not datetime.UTC
    assert_zone_kept(q, monkeypatch, caplog, pandas_rolls, df, zone)


NOT_UTC = zero_offset_zones()


@pytest.mark.parametrize("zone", NOT_UTC.values(), ids=NOT_UTC.keys())
def test_zero_offset_zones_pandas_does_not_call_utc_take_the_library_path(q, monkeypatch, caplog, pandas_rolls, zone):
    df = zoned_frame(zone, "us", "ties")
    (frame, _), _ = run_filter(q, monkeypatch, caplog, df, 5000, 7, False)
    assert len(pandas_rolls) == 2 and frame["time"].dt.tz is zone


def test_a_missing_time_in_a_utc_zone_takes_the_library_path(q, monkeypatch, caplog, pandas_rolls):
    df = zoned_frame(UTC_ZONES["ZoneInfo('UTC')"], "us", "sorted", size=20)
    df.loc[5, "time"] = pd.NaT
    (frame, _), _ = run_filter(q, monkeypatch, caplog, df, 5000, 7, False)
    assert len(pandas_rolls) == 2


EXTREMES = {
    "overflowing spreads": [1e308, -1e308, 1.7e308, -1.7e308, 1e308, 5.0, -1e308],
    "subnormal spreads": [5e-324, 0.0, 1e-310, -5e-324, 2e-323, 0.0, 1e-320],
    "missing and infinite": [math.nan, math.inf, -math.inf, 1.0, math.inf, math.nan, -math.inf, 2.0],
}


@pytest.mark.parametrize("values", EXTREMES.values(), ids=EXTREMES.keys())
@pytest.mark.parametrize("strict", ["numpy raises", "warnings are errors"])
def test_native_matches_pandas_under_strict_floating_point_handling(
    q, monkeypatch, caplog, pandas_rolls, values, strict
):
    # pandas' arithmetic on these overflows, underflows and meets NaN; the
    # library path neither raises nor warns, whatever numpy's error state.
    times = time_column(START * 10**6 + np.arange(len(values)) * 10**6, "us")
    df = pd.DataFrame({"time": times, "value": values})
    with np.errstate(all="raise") if strict == "numpy raises" else warnings.catch_warnings():
        if strict == "warnings are errors":
            warnings.simplefilter("error")
            # As the module's import leaves it: pandas 2.2 takes the library
            # path's column stores on a frame only C refers to for chained
            # assignments and says so in a FutureWarning.
            warnings.filterwarnings("ignore", category=FutureWarning)
        for window in (1, 2, 3):
            frame, logs = assert_same_run(q, monkeypatch, caplog, pandas_rolls, df, math.inf, window)
            assert frame is not None, logs


@pytest.mark.parametrize("dropped", [[], [0], [0, 20], [10], [0, 10]], ids=str)
def test_the_index_type_follows_each_step(q, monkeypatch, caplog, pandas_rolls, dropped):
    # Falling times: the sort reverses a RangeIndex, which stays one while
    # every step leaves evenly spaced labels; spikes make the jump test drop rows.
    values = np.full(21, 35000.0)
    values[dropped] = 90000.0
    ticks = START * 10**6 + np.arange(21)[::-1] * 30 * 10**6
    df = pd.DataFrame({"time": time_column(ticks, "us"), "value": values})
    assert_same_run(q, monkeypatch, caplog, pandas_rolls, df)
