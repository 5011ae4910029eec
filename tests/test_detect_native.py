"""The detection's native path: the same level-flight tables, log lines and
stage pairs as the pandas steps, and the pandas steps wherever the kernel
cannot vouch for a call."""

from __future__ import annotations

import datetime
import sys

import numpy as np
import pandas as pd
import pytest

from conftest import in_zone, load_real_flight, real_flight_params, records_of, utc_zones, zero_offset_zones
from vantrosk import _kernels

UNITS = ("s", "ms", "us", "ns")
TICKS = {"s": 1, "ms": 1_000, "us": 1_000_000, "ns": 1_000_000_000}
ZONES = ("UTC", "", "Europe/Amsterdam", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe")


class CountingClock:
    """A `time` whose readings step by a quarter second: two runs give the
    same elapsed time exactly when they read the clock alike."""

    def __init__(self):
        self.now = 1000.0

    def time(self):
        self.now += 0.25
        return self.now


def pandas_namespace():
    """pandas' names in a module that is not pandas: the detection cannot
    vouch for it and takes the pandas steps."""
    namespace = type(sys)("pandas")
    namespace.__dict__.update({k: v for k, v in vars(pd).items() if not k.startswith("__")})
    return namespace


@pytest.fixture
def grouping_calls(monkeypatch):
    """Counts the pandas steps' first call, the sort by time, which the
    native path never makes."""
    calls = []
    original = pd.DataFrame.sort_values

    def recording_sort_values(self, *args, **kwargs):
        if args[:1] == ("time",):
            calls.append(1)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(pd.DataFrame, "sort_values", recording_sort_values)
    return calls


@pytest.fixture
def strftime_calls(monkeypatch):
    """Counts the pandas text steps' strftime calls."""
    calls = []
    original = pd.arrays.DatetimeArray.strftime

    def recording_strftime(self, *args, **kwargs):
        calls.append(1)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(pd.arrays.DatetimeArray, "strftime", recording_strftime)
    return calls


def run_detection(q, monkeypatch, caplog, df, settings, library, make_analyzer=None):
    with monkeypatch.context() as patch:
        patch.setattr(q, "time", CountingClock())
        if library:
            patch.setattr(q, "pd", pandas_namespace())
        caplog.clear()
        analyzer = (make_analyzer or q.AltitudeAnalyzer)(1, **settings)
        frame, elapsed = analyzer.detect_level_flights(df)
    return frame, elapsed, records_of(caplog)


def assert_same_detection(q, monkeypatch, caplog, grouping_calls, df, settings, native=True, make_analyzer=None):
    """Runs both paths on `df` and compares everything the caller can see;
    `native` says whether the first run must have been the kernel's."""
    caplog.set_level("DEBUG", logger="vantrosk")
    before = df.copy()
    frame, elapsed, logs = run_detection(q, monkeypatch, caplog, df, settings, False, make_analyzer)
    assert (grouping_calls == []) is native
    expected_frame, expected_elapsed, expected_logs = run_detection(
        q, monkeypatch, caplog, df, settings, True, make_analyzer
    )
    assert grouping_calls, "the pandas steps did not run"
    pd.testing.assert_frame_equal(df, before, check_exact=True)
    assert logs == expected_logs
    assert type(elapsed) is float and elapsed == expected_elapsed
    assert type(frame) is type(expected_frame)
    assert frame.equals(expected_frame)
    pd.testing.assert_frame_equal(
        frame, expected_frame, check_exact=True, check_index_type=True, check_column_type=True
    )
    assert type(frame.index) is type(expected_frame.index)
    assert list(frame.index) == list(expected_frame.index)
    assert frame.columns.dtype == expected_frame.columns.dtype
    assert list(frame.dtypes) == list(expected_frame.dtypes)
    return frame, logs


def table_of(times, values, unit="us"):
    """A flight sample table from UTC times (ISO text or timestamps) in `unit`,
    parsed by numpy so that any year of the unit's range can be written."""
    if isinstance(times, pd.DatetimeIndex):
        times = times.tz_convert(None)
    ticks = np.array([np.datetime64(t, unit) for t in times], dtype=f"datetime64[{unit}]")
    return pd.DataFrame({"time": pd.Series(ticks).dt.tz_localize("UTC"), "value": values})


# --- the text kernel, value by value ---------------------------------------------

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
# Ticks of each unit from the year 1000 to 9999 (or as far as the unit reaches).
TICK_RANGES = {
    "s": (-30_610_224_000, 253_402_300_799),
    "ms": (-30_610_224_000_000, 253_402_300_799_999),
    "us": (-30_610_224_000_000_000, 253_402_300_799_999_999),
    "ns": (-(2**63) + 1, 2**63 - 1),
}


@pytest.mark.parametrize("unit", UNITS)
def test_time_text_is_pandas_strftime_of_utc_times(unit):
    rng = np.random.default_rng(len(unit))
    low, high = TICK_RANGES[unit]
    ticks = np.r_[rng.integers(low, high, 3000, dtype=np.int64), rng.integers(-(10**6), 10**6, 500), low, high, 0, -1]
    times = pd.Series(ticks.view(f"M8[{unit}]")).dt.tz_localize("UTC")
    expected = times.dt.strftime(TIME_FORMAT).tolist()
    written = [_kernels.utc_time_text(int(t), TICKS[unit]) for t in ticks]
    assert written == expected


@pytest.mark.parametrize("ticks, unit", [(-30_610_224_001, "s"), (253_402_300_800, "s"), (-(10**15), "s")])
def test_time_text_outside_the_four_digit_years_is_left_to_pandas(ticks, unit):
    assert _kernels.utc_time_text(ticks, TICKS[unit]) is None


def duration_function(td):
    return str(td).split()[-1].zfill(8)


@pytest.mark.parametrize("unit", UNITS)
def test_duration_text_is_the_duration_functions(unit):
    rng = np.random.default_rng(10 + len(unit))
    day = 86_400 * TICKS[unit]
    ticks = np.r_[
        rng.integers(0, 2**62 if unit != "s" else 10**15, 1000, dtype=np.int64),
        rng.integers(0, 3 * day, 1000),
        [k * TICKS[unit] for k in (0, 1, 59, 60, 3599, 3600, 86_399, 86_400, 90_061)],
        [day - 1, day + 1, 1, 999, 1000, 1001],
    ]
    spans = pd.Series(ticks.view(f"m8[{unit}]"))
    assert [_kernels.duration_text(int(t), TICKS[unit]) for t in ticks] == spans.apply(duration_function).tolist()


# --- generated traces, one hazard or more each -------------------------------


def level_profile(rng, count):
    """Altitudes of a flight in levels with climbs between them, feet as floats."""
    levels = rng.choice([2000.0, 10000.0, 24950.0, 35000.0, 35050.0, 36000.0, 41000.0], size=count // 50 + 2)
    values = np.repeat(levels, 50)[:count]
    return values + rng.choice([0.0, 0.0, 10.0, -10.0, 49.9, -49.9, 50.0, -50.0], size=count)


def generated(seed):
    """(df, settings) for one seed; the seed picks the hazards."""
    rng = np.random.default_rng(seed)
    kind = seed % 10
    unit = UNITS[(seed // 10) % 4]
    if seed % 50 == 7:
        count = int(rng.integers(10_000, 100_001))
    elif seed % 10 == 9:
        count = int(rng.integers(0, 4))
    else:
        count = int(rng.integers(5, 1500))
    step = rng.choice([1.0, 4.0, 30.0, 60.0, 299.0, 300.0])
    seconds = np.cumsum(rng.choice([step, step, step, 301.0, 300.0], size=count)) - step
    values = level_profile(rng, count)

    if kind == 1:  # integer altitudes, halves of hundreds among them
        values = np.round(values).astype(np.int64) + rng.choice([0, 50, -50, 150], size=count)
    elif kind == 2:  # ties in time: several samples at one instant, at different levels
        seconds = np.floor(seconds / (3 * step)) * (3 * step)
        values[rng.random(count) < 0.2] += 100.0
    elif kind == 3:  # NaN and infinities
        for special in (np.nan, np.inf, -np.inf):
            values[rng.random(count) < 0.03] = special
        if count > 20 and seed % 3 == 0:
            values[5:15] = np.inf  # a long level at infinity: astype(int) fails
    elif kind == 4:  # exact halves of hundreds everywhere
        values = (rng.integers(0, 800, size=count) * 50).astype(np.float64)
        values = np.repeat(values[: count // 20 + 1], 20)[:count]
    elif kind == 5:  # fractional seconds, in units that hold them
        seconds = seconds + rng.integers(0, 1000, size=count) / 1000.0
    elif kind == 6:  # unsorted rows
        order = rng.permutation(count)
        seconds, values = seconds[order], values[order]
    elif kind == 7:  # level flights of more than a day
        seconds = np.cumsum(rng.choice([60.0, 240.0, 3600.0 * 6], size=count))
    elif kind == 8:  # negative altitudes and -0.0
        values = values - 36000.0
        values[rng.random(count) < 0.1] = -0.0

    starts = ["2024-01-15 08:00", "2024-10-27 00:10", "2024-11-03 04:30", "2024-04-06 14:40", "2024-03-31 00:20"]
    start = pd.Timestamp(starts[int(rng.integers(0, len(starts)))], tz="UTC")
    ticks = np.round(seconds * TICKS[unit]).astype(np.int64) if count else np.zeros(0, dtype=np.int64)
    times = pd.Series(start.as_unit(unit) + pd.to_timedelta(ticks, unit=unit))
    df = pd.DataFrame({"time": times, "value": values})
    settings = {
        "minutes": int(rng.choice([0, 1, 2, 5, 10, -1])),
        "altitude": int(rng.choice([0, 10000, 34900, 35000, -40000])),
        "timezone": ZONES[seed % len(ZONES)],
    }
    return df, settings


GENERATED = range(520)


@pytest.mark.parametrize("first", GENERATED[::40], ids=lambda s: f"seeds{s}")
def test_generated_traces_match_the_pandas_steps(q, monkeypatch, caplog, grouping_calls, strftime_calls, first):
    for seed in range(first, first + 40):
        df, settings = generated(seed)
        grouping_calls.clear()
        strftime_calls.clear()
        frame, logs = assert_same_detection(q, monkeypatch, caplog, grouping_calls, df, settings)
        native_text = strftime_calls == [1, 1]  # the pandas steps' two columns only
        detected = logs[-1][1].startswith("Detected")
        if settings["timezone"] in ("UTC", "") and detected and frame["start_time"].is_unique:
            assert native_text, seed  # UTC text is written by the native path, unless the sort has ties
        elif not frame.empty:
            assert strftime_calls == [1, 1, 1, 1], seed


def fetched(path):
    df = pd.DataFrame(load_real_flight(path))
    df["time"] = pd.to_datetime(df["time"], utc=True)
    return df[["time", "value"]]


@pytest.mark.parametrize("filtered", [False, True], ids=["raw", "simple-filtered"])
@pytest.mark.parametrize("path", real_flight_params())
def test_recorded_flights_match_the_pandas_steps(q, monkeypatch, caplog, grouping_calls, path, filtered):
    df = fetched(path)
    if filtered:
        df, _ = q.AltitudeAnalyzer(1).simple_noise_filter(df)
    for zone in ("UTC", "Europe/Amsterdam"):
        grouping_calls.clear()
        assert_same_detection(q, monkeypatch, caplog, grouping_calls, df, {"timezone": zone})


# --- hazards, one by one ------------------------------------------------------

DAY = "2024-01-01 "


def at(*samples, unit="us"):
    return table_of([t if "-" in t else DAY + t for t, _ in samples], [v for _, v in samples], unit)


HAZARDS = {
    "empty": (table_of([], np.zeros(0)), {}),
    "one sample": (at(("10:00:00", 35000.0)), {}),
    "gap of exactly five minutes": (at(("10:00:00", 35000), ("10:05:00", 35000)), {"minutes": 2}),
    "gap five minutes and a tick": (at(("10:00:00", 35000), ("10:05:00.000001", 35000)), {"minutes": 2}),
    "gap five minutes and a nanosecond": (
        at(("10:00:00", 35000), ("10:05:00.000000001", 35000), unit="ns"),
        {"minutes": 2},
    ),
    "duration equal to the minimum": (at(("10:00:00", 35000), ("10:03:00", 35000)), {"minutes": 3}),
    "altitude equal to the minimum": (at(("10:00:00", 35000), ("10:04:00", 35000)), {"altitude": 35000}),
    "halves round to even": (
        at(("10:00:00", 34950.0), ("10:04:00", 35050.0), ("10:08:00", 250.0), ("10:12:00", 350.0)),
        {"altitude": 0},
    ),
    "nan between levels": (
        at(("10:00:00", 35000.0), ("10:04:00", np.nan), ("10:08:00", 35000.0), ("10:12:00", 35000.0)),
        {},
    ),
    "infinity as a level": (at(("10:00:00", np.inf), ("10:04:00", np.inf)), {}),
    "minus infinity": (at(("10:00:00", -np.inf), ("10:04:00", -np.inf)), {}),
    "ties at one instant": (
        at(*[("10:00:00", 35000.0 + 100 * (i % 3)) for i in range(40)], ("10:04:00", 35000.0)),
        {"minutes": 0},
    ),
    "sorted ties": (at(("10:00:00", 35000), ("10:00:00", 35000), ("10:04:00", 35000)), {}),
    "more than a day": (at(("00:00:00", 35000), ("2024-01-02 02:00:00", 35000)), {}),
    "fractional seconds": (at(("10:00:00", 35000), ("10:04:00.5", 35000), ("10:08:00.000250", 35000)), {}),
    "nanoseconds": (at(("10:00:00", 35000), ("10:04:00.000000007", 35000), unit="ns"), {}),
    "seconds unit": (at(("10:00:00", 35000), ("10:04:00", 35000), unit="s"), {}),
    "largest minutes taken": (at(("10:00:00", 35000), ("10:04:00", 35000), unit="s"), {"minutes": 100_000_000}),
    "lowest minutes taken": (at(("10:00:00", 35000), ("10:04:00", 35000), unit="ns"), {"minutes": -100_000_000}),
    "altitude at 2**53": (at(("10:00:00", 35000), ("10:04:00", 35000)), {"altitude": -(2**53)}),
    "negative minutes qualify single samples": (at(("10:00:00", 35000), ("10:00:00", 36000)), {"minutes": -1}),
    "autumn clock change inside a level flight": (
        table_of(
            pd.date_range("2024-10-27 00:30", "2024-10-27 01:50", freq="4min", tz="UTC"), [35000.0] * 16 + [36000.0] * 5
        ),
        {"timezone": "Europe/Amsterdam"},
    ),
    "local text out of time order": (
        table_of(
            ["2024-10-27 00:30", "2024-10-27 00:34", "2024-10-27 01:10", "2024-10-27 01:14"],
            [35000, 35000, 36000, 36000],
        ),
        {"timezone": "Europe/Amsterdam"},
    ),
    "year before 1000 fails in the text": (
        table_of(["0999-01-01 10:00", "0999-01-01 10:04"], [35000, 35000], unit="s"),
        {},
    ),
}


@pytest.mark.parametrize("df, settings", HAZARDS.values(), ids=HAZARDS.keys())
def test_hazards_match_the_pandas_steps(q, monkeypatch, caplog, grouping_calls, df, settings):
    assert_same_detection(q, monkeypatch, caplog, grouping_calls, df, settings)


# --- any zone pandas treats as UTC, any unit ------------------------------------

UTC_ZONES = utc_zones()
LEVELS_AT = [
    ("10:00:00", 35000.0),
    ("10:04:00", 35040.0),
    ("10:08:00", 35000.0),
    ("10:12:00", 36000.0),
    ("10:12:00", 36010.0),
    ("10:16:00", 36000.0),
    ("10:20:00", 36000.0),
    ("10:20:00", 8000.0),
    ("10:24:00", 8000.0),
]


def zoned(zone, unit, shape):
    """Level flights at 35000 and 36000 ft and a low one at 8000; "shuffled"
    is the same rows out of time order, ties (equal times) included."""
    df = at(*LEVELS_AT, unit=unit)
    if shape == "shuffled":
        df = df.iloc[[5, 1, 8, 3, 0, 7, 4, 2, 6]].reset_index(drop=True)
    df["time"] = in_zone(df["time"], zone)
    return df


@pytest.mark.parametrize("timezone", ["UTC", "Europe/Amsterdam"])
@pytest.mark.parametrize("shape", ["sorted", "shuffled"])
@pytest.mark.parametrize("unit", UNITS)
@pytest.mark.parametrize("zone", UTC_ZONES.values(), ids=UTC_ZONES.keys())
def test_every_utc_zone_and_unit_takes_the_native_path(
    q, monkeypatch, caplog, grouping_calls, zone, unit, shape, timezone
):
    frame, _ = assert_same_detection(
        q, monkeypatch, caplog, grouping_calls, zoned(zone, unit, shape), {"timezone": timezone}
    )
    assert len(frame) == 2


UTC_EDGES = {
    "empty": lambda zone: table_of([], np.zeros(0)).assign(time=lambda df: in_zone(df["time"], zone)),
    "one sample": lambda zone: zoned(zone, "us", "sorted").iloc[:1],
    "no level flight": lambda zone: zoned(zone, "ms", "sorted").iloc[:2],
    "all times equal": lambda zone: at(*[("10:00:00", 35000.0 + 100 * (i % 3)) for i in range(40)]).assign(
        time=lambda df: in_zone(df["time"], zone)
    ),
}


@pytest.mark.parametrize("edge", UTC_EDGES.values(), ids=UTC_EDGES.keys())
@pytest.mark.parametrize("zone", [UTC_ZONES["ZoneInfo('UTC')"], UTC_ZONES["pytz.utc"]], ids=["ZoneInfo", "pytz"])
def test_utc_zone_edges_take_the_native_path(q, monkeypatch, caplog, grouping_calls, zone, edge):
    df = edge(zone)
    assert df["time"].dt.tz is zone
    assert_same_detection(q, monkeypatch, caplog, grouping_calls, df, {"minutes": 0})


def test_a_parquet_round_trip_takes_the_native_path(q, monkeypatch, caplog, grouping_calls, tmp_path):
    pytest.importorskip("pyarrow")
    zoned(UTC_ZONES["timezone.utc"], "ns", "shuffled").to_parquet(tmp_path / "flight.parquet")
    df = pd.read_parquet(tmp_path / "flight.parquet")
    # pandas' own UTC object (zoneinfo's in pandas 3, pytz's in pandas 2.2), not the one written
    assert df["time"].dt.tz is not datetime.UTC and df["time"].dt.unit == "ns"
    frame, _ = assert_same_detection(q, monkeypatch, caplog, grouping_calls, df, {})
    assert len(frame) == 2


NOT_UTC = zero_offset_zones()


@pytest.mark.parametrize("zone", NOT_UTC.values(), ids=NOT_UTC.keys())
def test_zero_offset_zones_pandas_does_not_call_utc_take_the_pandas_steps(q, monkeypatch, caplog, grouping_calls, zone):
    assert_same_detection(q, monkeypatch, caplog, grouping_calls, zoned(zone, "us", "shuffled"), {}, native=False)


def test_a_missing_time_in_a_utc_zone_takes_the_pandas_steps(q, monkeypatch, caplog, grouping_calls):
    df = zoned(UTC_ZONES["ZoneInfo('UTC')"], "us", "sorted")
    df.loc[3, "time"] = pd.NaT
    assert_same_detection(q, monkeypatch, caplog, grouping_calls, df, {}, native=False)


@pytest.mark.filterwarnings("ignore:The 'future.infer_string' option is deprecated")
@pytest.mark.parametrize(
    "option, value", [("future.infer_string", False), ("future.infer_string", True), ("mode.string_storage", "python")]
)
def test_text_dtypes_follow_pandas_string_options(q, monkeypatch, caplog, grouping_calls, option, value):
    with pd.option_context(option, value):
        frame, _ = assert_same_detection(q, monkeypatch, caplog, grouping_calls, LEVEL, {})
    assert len(frame) == 1


def test_text_storage_changed_between_calls_is_followed(q, monkeypatch, caplog, grouping_calls):
    # The column labels of pyarrow text are made once: a change of storage
    # between calls must still give each call pandas' own labels and columns.
    for storage in ("pyarrow", "python", "pyarrow", "python"):
        with pd.option_context("mode.string_storage", storage):
            assert_same_detection(q, monkeypatch, caplog, grouping_calls, LEVEL, {})
        grouping_calls.clear()


def test_tables_do_not_share_their_column_labels(q):
    first, _ = q.AltitudeAnalyzer(1).detect_level_flights(LEVEL)
    second, _ = q.AltitudeAnalyzer(1).detect_level_flights(LEVEL)
    first.columns.name = "renamed"
    third, _ = q.AltitudeAnalyzer(1).detect_level_flights(LEVEL)
    assert second.columns.name is None and third.columns.name is None
    assert list(third.columns) == ["start_time", "end_time", "duration", "altitude"]


def test_tables_built_on_many_threads_at_once_are_each_whole(q):
    import threading

    expected, _ = q.AltitudeAnalyzer(1).detect_level_flights(LEVEL)
    frames, errors = [], []
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads inside the building of each table

    def detect():
        try:
            for _ in range(40):
                frames.append(q.AltitudeAnalyzer(1).detect_level_flights(LEVEL)[0])
        except BaseException as exc:  # reported below, with the thread's frames
            errors.append(exc)

    try:
        threads = [threading.Thread(target=detect) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert errors == [] and len(frames) == 320
    assert all(frame.equals(expected) and frame.columns.dtype == expected.columns.dtype for frame in frames)
    assert len({id(frame.columns) for frame in frames}) == len(frames)


def test_frame_builder_replaced_by_a_caller_is_not_used(q, monkeypatch, caplog, grouping_calls, replaced_frame_builder):
    assert_same_detection(q, monkeypatch, caplog, grouping_calls, LEVEL, {})
    assert replaced_frame_builder == []


def test_unknown_time_zone_set_after_construction_fails_alike(q, monkeypatch, caplog, grouping_calls):
    class Mars(q.AltitudeAnalyzer):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.timezone = "Mars/Olympus_Mons"

    df = at(("10:00:00", 35000), ("10:04:00", 35000))
    _, logs = assert_same_detection(q, monkeypatch, caplog, grouping_calls, df, {}, make_analyzer=Mars)
    assert logs[-1][0] == "ERROR" and logs[-1][1].startswith("Detection failed: ")


# --- when the kernel is used -------------------------------------------------

LEVEL = at(("10:00:00", 35000.0), ("10:04:00", 35000.0), ("10:08:00", 35000.0))


def with_column(df, **columns):
    df = df.copy()
    for name, column in columns.items():
        df[name] = column
    return df


class Frame(pd.DataFrame):
    pass


class Analyzer:
    """Settings on the class rather than the instance."""


FRAMES_OFF = {
    "a DataFrame subclass": Frame(LEVEL),
    "an extra column": with_column(LEVEL, extra=[1, 2, 3]),
    "columns swapped": LEVEL[["value", "time"]],
    "naive times": with_column(LEVEL, time=LEVEL["time"].dt.tz_localize(None)),
    "times in another zone": with_column(LEVEL, time=LEVEL["time"].dt.tz_convert("Europe/Amsterdam")),
    "float32 values": LEVEL.astype({"value": np.float32}),
    "int32 values": LEVEL.astype({"value": np.int32}),
    "object values": LEVEL.astype({"value": object}),
    "a missing time": with_column(
        LEVEL, time=pd.Series([LEVEL["time"][0], pd.NaT, LEVEL["time"][2]]).astype(LEVEL["time"].dtype)
    ),
    "labels of text": LEVEL.set_axis(["a", "b", "c"]),
    "int values beyond 2**53": at(("10:00:00", 2**62 + 1), ("10:04:00", 2**62 + 3)),
    "times whose differences overflow": table_of(
        pd.to_datetime(np.array([-(2**62), 2**62], dtype="datetime64[s]")).tz_localize("UTC"), [35000, 35000], "s"
    ),
}


@pytest.mark.parametrize("df", FRAMES_OFF.values(), ids=FRAMES_OFF.keys())
def test_frames_the_kernel_does_not_take_go_through_pandas(q, monkeypatch, caplog, grouping_calls, df):
    assert_same_detection(q, monkeypatch, caplog, grouping_calls, df, {}, native=False)


SETTINGS_OFF = {
    "minutes a bool": {"minutes": True},
    "minutes a float": {"minutes": 2.5},
    "minutes a numpy integer": {"minutes": np.int64(2)},
    "minutes beyond the kernel's range": {"minutes": 100_000_001},
    "altitude a float": {"altitude": 34999.5},
    "altitude beyond 2**53": {"altitude": 2**53 + 1},
    "altitude a bool": {"altitude": False},
}


@pytest.mark.parametrize("settings", SETTINGS_OFF.values(), ids=SETTINGS_OFF.keys())
def test_settings_the_kernel_does_not_take_go_through_pandas(q, monkeypatch, caplog, grouping_calls, settings):
    def make(fid):
        analyzer = q.AltitudeAnalyzer(fid)
        for name, value in settings.items():
            setattr(analyzer, name, value)  # as set, unconverted
        return analyzer

    assert_same_detection(q, monkeypatch, caplog, grouping_calls, LEVEL, {}, native=False, make_analyzer=make)


@pytest.mark.parametrize("setting", ["minutes", "altitude"])
def test_settings_read_through_a_property_are_read_as_the_pandas_steps_read_them(q, grouping_calls, setting):
    reads = []

    def read(self):
        reads.append(setting)
        return 2 if setting == "minutes" else 10000

    Counting = type("Counting", (q.AltitudeAnalyzer,), {setting: property(read, lambda self, value: None)})
    frame, _ = Counting(1).detect_level_flights(LEVEL)
    assert grouping_calls
    assert reads == [setting]
    assert len(frame) == 1


def test_missing_setting_fails_as_in_the_pandas_steps(q, monkeypatch, caplog, grouping_calls):
    def make(fid):
        analyzer = q.AltitudeAnalyzer(fid)
        del analyzer.altitude
        return analyzer

    _, logs = assert_same_detection(q, monkeypatch, caplog, grouping_calls, LEVEL, {}, native=False, make_analyzer=make)
    assert logs[-1] == ("ERROR", "Detection failed: 'AltitudeAnalyzer' object has no attribute 'altitude'")


def test_numpy_rebound_goes_through_pandas(q, monkeypatch, grouping_calls):
    expected, _ = q.AltitudeAnalyzer(1).detect_level_flights(LEVEL)
    assert grouping_calls == []
    namespace = type(sys)("numpy")
    namespace.__dict__.update({k: v for k, v in vars(np).items() if not k.startswith("__")})
    monkeypatch.setattr(q, "np", namespace)
    frame, _ = q.AltitudeAnalyzer(1).detect_level_flights(LEVEL)
    assert grouping_calls
    pd.testing.assert_frame_equal(frame, expected, check_exact=True)


def _release(parts, step):
    major, minor, patch = parts
    return f"{major}.{minor}.{patch + step}" if patch + step >= 0 else f"{major}.{minor - 1}.99"


RELEASES_OFF = {
    "release below": lambda: _release(_kernels.verified_pandas()[0], -1),
    "release above": lambda: ".".join(map(str, _kernels.verified_pandas()[1])),
    "pre-release": lambda: pd.__version__ + "rc1",
}


@pytest.mark.parametrize("version", RELEASES_OFF.values(), ids=RELEASES_OFF.keys())
def test_pandas_releases_not_verified_go_through_pandas(q, monkeypatch, caplog, grouping_calls, version):
    monkeypatch.setattr(pd, "__version__", version())
    assert_same_detection(q, monkeypatch, caplog, grouping_calls, LEVEL, {}, native=False)


def test_series_apply_still_receives_the_duration_function(q, monkeypatch, grouping_calls):
    seen = []
    original = pd.Series.apply

    def recording_apply(series, func, *args, **kwargs):
        seen.append(func.__qualname__)
        return original(series, func, *args, **kwargs)

    monkeypatch.setattr(pd.Series, "apply", recording_apply)
    q.AltitudeAnalyzer(1).detect_level_flights(LEVEL)
    assert seen == ["AltitudeAnalyzer.detect_level_flights.<locals>.<lambda>"]
    assert grouping_calls == []
