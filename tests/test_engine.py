"""The columnar engine against the per-flight path on the library path: every output
field of every flight, or the flight handed back for a reason the engine owns up to."""

from __future__ import annotations

import math

import numpy as np
import pyarrow as pa
import pytest
from engine_flights import TICKS, batch, flights
from engine_reference import Reference, engine_results, iso_text, library_path

from conftest import load_real_flight, real_flight_params
from vantrosk import engine

FAILED = ("fetch_failed", "filter_failed", "detect_failed")


def _ticks(column) -> list:
    return pa.array(column).cast(pa.int64()).to_pylist() if pa.types.is_timestamp(column.type) else column.to_pylist()


def hand_back_reasons(times: list, values: list, method: str, reference: dict) -> list[str]:
    """Why the engine may hand this flight back: what the kernels cannot take bit for bit."""
    reasons = []
    if reference["status"] in FAILED:
        reasons.append(reference["status"])
    present = [t for t in times if t is not None]
    if len(present) < len(times):
        reasons.append("missing time")
    if len(set(present)) < len(present):
        reasons.append("equal times")
    finite = [v for v in values if v is not None and math.isfinite(v)]
    if times and all(v is None for v in values):
        reasons.append("no value")
    if any(abs(v) > 2**53 for v in finite):
        reasons.append("beyond 2**53")
    if method == "dbscan" and len(times) >= 20 and len(finite) < len(values):
        reasons.append("DBSCAN of a missing or infinite value")
    starts = [row["start_time"] for row in reference.get("level_flights", [])]
    if len(set(starts)) < len(starts):
        reasons.append("equal start texts")  # sort_values("start_time") orders them as numpy's quicksort does
    return reasons


def assert_engine_matches(table, offsets, settings: dict, *, time_unit="s", int_times=False, min_ok=0.5, **run):
    levels, flight_table = engine.run(table, offsets, time_column="time", value_column="value",
                                      time_unit=time_unit if int_times else None, **settings, **run)  # fmt: skip
    got = engine_results(levels, flight_table)
    assert len(got) == len(offsets) - 1
    times_column = table.column("time").combine_chunks()
    values_column = table.column("value").combine_chunks()
    ok = 0
    with library_path() as written:
        reference = Reference(written, **settings)
        for i, result in enumerate(got):
            a, b = int(offsets[i]), int(offsets[i + 1])
            times, values = times_column[a:b], values_column[a:b]
            expected = reference.flight(times, values, time_unit)
            assert result["filter_s"] >= 0 and result["detect_s"] >= 0
            if result["status"] == "handed_back":
                reasons = hand_back_reasons(_ticks(times), values.to_pylist(), settings.get("noise_method", ""),
                                            expected)  # fmt: skip
                assert reasons, (i, expected)
                continue
            assert expected["status"] not in FAILED, (i, expected, result)
            ok += result["status"] == "ok"
            for field in ("status", "samples_fetched", "samples_kept", "level_flights"):
                assert result[field] == expected[field], (i, field, expected, result)
    assert ok >= min_ok * len(got), (ok, len(got))
    return got


# --- generated flights -------------------------------------------------------------

SIMPLE_SETTINGS = [
    {},
    {"minutes": 0, "altitude": 0},
    {"minutes": 1, "altitude": 10000, "jump_threshold": 4999.5, "window_size": 1},
    {"minutes": 3, "altitude": -1, "jump_threshold": 1e9, "window_size": 2},
    {"minutes": 2, "altitude": 35000, "jump_threshold": 10, "window_size": 3},
    {"jump_threshold": math.inf, "window_size": 10**6},
    {"jump_threshold": 0, "window_size": 5},
    {"jump_threshold": math.nan, "window_size": 30},
]
LAYOUTS = [  # (unit, time type, zone of the timestamps, value type)
    ("s", "timestamp", "UTC", "float64"),
    ("ms", "timestamp", None, "int64"),
    ("us", "timestamp", "Europe/Paris", "float64"),
    ("ns", "timestamp", "UTC", "int64"),
    ("s", "int64", None, "int64"),
    ("ms", "int64", None, "float64"),
]
CASES = [(s, layout) for s in range(len(SIMPLE_SETTINGS)) for layout in LAYOUTS]  # 48 batches of 110 flights


@pytest.mark.parametrize(("settings_index", "layout"), CASES)
def test_generated_flights_match_the_library_path(settings_index, layout):
    settings = SIMPLE_SETTINGS[settings_index]
    unit, time_type, tz, value_type = layout
    made = flights(settings_index * 100 + LAYOUTS.index(layout), 110, unit, settings.get("minutes", 2))
    table, offsets = batch(made, unit, time_type=time_type, tz=tz, value_type=value_type)
    got = assert_engine_matches(table, offsets, settings, time_unit=unit, int_times=time_type == "int64", threads=3)
    statuses = {r["status"] for r in got}
    assert {"ok", "no_samples", "handed_back"} <= statuses


DBSCAN_SETTINGS = [{"noise_method": "dbscan"}, {"noise_method": "DBSCAN", "dbscan_eps": 30.0, "minutes": 0},
                   {"noise_method": "dbscan", "dbscan_eps": 1, "zone": "America/New_York"}]  # fmt: skip


@pytest.mark.parametrize("settings", DBSCAN_SETTINGS)
@pytest.mark.parametrize("layout", [LAYOUTS[0], LAYOUTS[3]])
def test_dbscan_flights_match_the_library_path(settings, layout):
    unit, time_type, tz, value_type = layout
    made = flights(7 + DBSCAN_SETTINGS.index(settings), 24, unit, settings.get("minutes", 2))
    table, offsets = batch(made, unit, time_type=time_type, tz=tz, value_type=value_type)
    assert_engine_matches(table, offsets, settings, time_unit=unit, threads=4, min_ok=0.3)


# --- real flights ------------------------------------------------------------------


def real_batch(path, unit="s"):
    records = load_real_flight(path)
    times = pa.array([r["time"].rstrip("Z") for r in records]).cast(pa.timestamp(unit)).cast(pa.timestamp(unit, "UTC"))
    values = pa.array([r["value"] for r in records])
    if pa.types.is_null(values.type):
        values = values.cast(pa.float64())
    table = pa.table({"time": times, "value": values})
    return table, np.array([0, len(records)], dtype=np.int64)


@pytest.mark.parametrize("zone", ["", "Europe/Amsterdam"])
@pytest.mark.parametrize("path", real_flight_params())
def test_recorded_flights_match_the_library_path(path, zone):
    table, offsets = real_batch(path)
    got = assert_engine_matches(table, offsets, {"zone": zone}, min_ok=1.0)
    assert got[0]["samples_kept"] > 0


@pytest.mark.parametrize("path", real_flight_params())
def test_recorded_flights_match_with_dbscan(path):
    table, offsets = real_batch(path)
    if len(table) > 3000:
        pytest.skip("scikit-learn's silhouette on a long flight is the bench sweep's")
    missing = table.column("value").null_count > 0  # scikit-learn refuses NaN: the flight goes back
    assert_engine_matches(table, offsets, {"noise_method": "dbscan"}, min_ok=0.0 if missing else 1.0)


# --- time zones --------------------------------------------------------------------

# UTC instants of clock changes: Amsterdam and New York in 2024, Lord Howe's half-hour steps.
CLOCK_CHANGES = {
    "Europe/Amsterdam": ["2024-03-31T01:00:00", "2024-10-27T01:00:00"],
    "America/New_York": ["2024-03-10T07:00:00", "2024-11-03T06:00:00"],
    "Australia/Lord_Howe": ["2024-04-06T15:00:00", "2024-10-05T15:30:00"],
}


def level_flights_around(instants_ns: list[int], unit="ns"):
    """Flights of three samples at 35000 ft: a level flight starting `before` the instant
    and ending `after` it, for a spread of distances."""
    made = []
    for instant in instants_ns:
        for before, after in ((1, 1), (3600, 1), (1, 3600), (0, 600), (600, 0), (1800, 1800)):
            for fraction in (0, 1, 999, 500_000_000):
                start = instant - before * 10**9 + fraction
                end = instant + after * 10**9 + fraction
                made.append(([start, (start + end) // 2, end], [35000.0, 35000.0, 35000.0]))
    return made


@pytest.mark.parametrize("zone", sorted(CLOCK_CHANGES))
def test_texts_at_clock_changes_match_the_library_path(zone):
    instants = [int(np.datetime64(text, "ns").astype(np.int64)) for text in CLOCK_CHANGES[zone]]
    table, offsets = batch(level_flights_around(instants), "ns")
    got = assert_engine_matches(table, offsets, {"minutes": 0, "zone": zone}, min_ok=1.0)
    offsets_seen = {row["start_iso"][-6:] for r in got for row in r["level_flights"]}
    assert len(offsets_seen) == 2  # both sides of each change


ZONES = [
    "Europe/Amsterdam", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata", "Pacific/Chatham",
    "America/St_Johns", "Africa/Casablanca", "Europe/Dublin", "Asia/Kathmandu", "EST", "Etc/GMT+5", "UTC",
]  # fmt: skip


@pytest.mark.parametrize("zone", ZONES)
def test_zone_texts_match_pandas_over_many_instants(zone):
    """Texts of instants spread over 1900-2100 and packed around every transition, each
    the start of a level flight, against pandas' tz_convert and strftime and Python's
    isoformat."""
    import pandas as pd
    import pytz

    tz = pytz.timezone(zone)
    rng = np.random.default_rng(len(zone))
    spread = rng.integers(-2_208_988_800, 4_102_444_800, 2000) * 10**9 + rng.integers(0, 10**9, 2000)
    around = [int(pd.Timestamp(t).value) for t in getattr(tz, "_utc_transition_times", [])[1:]]
    near = [t + d for t in around for d in (-(10**9), -1, 0, 1, 10**9)]
    instants = sorted(set(int(x) for x in spread) | set(near))
    instants = [t for t in instants if -2_208_988_800 * 10**9 <= t <= 4_102_444_800 * 10**9]
    made = [([t, t + 10**9], [35000.0, 35000.0]) for t in instants]
    table, offsets = batch(made, "ns")
    levels, _ = engine.run(table, offsets, time_column="time", value_column="value", minutes=0, zone=zone)
    rows = pa.record_batch(levels).to_pydict()
    assert rows["flight"] == list(range(len(instants)))
    expected = pd.Series(pd.to_datetime(instants, unit="ns", utc=True)).dt.tz_convert(tz)
    assert rows["start_time"] == expected.dt.strftime("%Y-%m-%d %H:%M:%S").tolist()
    assert rows["start_iso"] == [iso_text(t, tz) for t in instants]
    assert rows["start"] == instants


# --- the call ----------------------------------------------------------------------

SMALL = [([1_714_550_400 + k for k in range(200)], [35000.0] * 200)]


def small_table():
    return batch(SMALL + [([], [])], "s")


@pytest.mark.parametrize("shape", ["table", "chunked table", "record batch", "reader"])
def test_every_arrow_shape_gives_the_same_columns(shape):
    table, offsets = batch(flights(3, 30, "ms"), "ms")
    whole = engine_results(*engine.run(table, offsets, time_column="time", value_column="value", threads=2))
    if shape == "chunked table":
        source = pa.Table.from_batches(table.to_batches(max_chunksize=7))
    elif shape == "record batch":
        source = table.combine_chunks().to_batches()[0]
    elif shape == "reader":
        source = pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=13))
    else:
        source = table
    got = engine_results(*engine.run(source, offsets, time_column="time", value_column="value", threads=2))
    strip = [{k: v for k, v in r.items() if not k.endswith("_s")} for r in got]
    assert strip == [{k: v for k, v in r.items() if not k.endswith("_s")} for r in whole]
    assert sum(len(r["level_flights"]) for r in got) > 0


def test_sliced_batches_read_their_own_rows():
    table, offsets = batch(flights(4, 20, "s"), "s")
    extra = pa.table({"time": table.column("time").slice(0, 50), "value": table.column("value").slice(0, 50)})
    shifted = pa.concat_tables([extra, table]).combine_chunks().to_batches()[0].slice(50)
    a = engine_results(*engine.run(table, offsets, time_column="time", value_column="value"))
    b = engine_results(*engine.run(shifted, offsets, time_column="time", value_column="value"))
    assert [r["level_flights"] for r in a] == [r["level_flights"] for r in b]


def test_columns_import_into_pyarrow_with_their_types():
    table, offsets = small_table()
    levels, flight_table = engine.run(table, offsets, time_column="time", value_column="value")
    level_batch, flight_batch = pa.record_batch(levels), pa.record_batch(flight_table)
    assert level_batch.schema.names == ["flight", "start", "end", "altitude", "start_time", "end_time", "duration",
                                        "start_iso", "end_iso"]  # fmt: skip
    assert [str(t) for t in flight_batch.schema.types] == ["int64", "large_string", "int64", "int64", "double",
                                                           "double"]  # fmt: skip
    assert flight_batch.column("status").to_pylist() == ["ok", "no_samples"]
    assert flight_batch.column("samples_kept").to_pylist() == [200, None]
    assert level_batch.to_pylist()[0]["duration"] == "00:03:19"
    del levels, flight_table  # the imported columns keep the memory alive
    assert level_batch.column("start_time").to_pylist() == ["2024-05-01 08:00:00"]
    assert len(pa.record_batch(engine.run(table, offsets, time_column="time", value_column="value")[1])) == 2


@pytest.mark.parametrize(
    ("columns", "kwargs", "error"),
    [
        ({"time": pa.array([1, 2], pa.int64()), "value": pa.array([1.0, 2.0])}, {}, TypeError),  # no time_unit
        ({"time": pa.array(["a", "b"]), "value": pa.array([1.0, 2.0])}, {}, TypeError),
        ({"time": pa.array([1, 2], pa.timestamp("s")), "value": pa.array([1, 2], pa.int32())}, {}, TypeError),
        ({"time": pa.array([1, 2], pa.timestamp("s")), "value": pa.array(["1", "2"])}, {}, TypeError),
        ({"when": pa.array([1, 2], pa.timestamp("s")), "value": pa.array([1.0, 2.0])}, {}, KeyError),
        ({"time": pa.array([1, 2], pa.timestamp("s")), "value": pa.array([1.0, 2.0])}, {"offsets": [0, 3]},
         ValueError),
        ({"time": pa.array([1, 2], pa.timestamp("s")), "value": pa.array([1.0, 2.0])}, {"offsets": [1, 0]},
         ValueError),
        ({"time": pa.array([1, 2], pa.timestamp("s")), "value": pa.array([1.0, 2.0])}, {"offsets": []}, ValueError),
        ({"time": pa.array([1, 2], pa.timestamp("s")), "value": pa.array([1.0, 2.0])}, {"minutes": 2.0}, TypeError),
        ({"time": pa.array([1, 2], pa.timestamp("s")), "value": pa.array([1.0, 2.0])}, {"flight_timeout": -1},
         ValueError),
    ],
)  # fmt: skip
def test_unusable_arguments_raise(columns, kwargs, error):
    offsets = kwargs.pop("offsets", [0, 2])
    with pytest.raises(error):
        engine.run(pa.table(columns), offsets, time_column="time", value_column="value", **kwargs)


def test_an_object_without_arrow_columns_is_refused():
    with pytest.raises(TypeError, match="__arrow_c_stream__"):
        engine.run({"time": [1], "value": [2]}, [0, 1], time_column="time", value_column="value")


@pytest.mark.parametrize(
    "settings",
    [{"window_size": 0}, {"minutes": 10**9}, {"altitude": 2**60}, {"jump_threshold": 2**60}],
)
def test_settings_beyond_the_kernels_hand_every_flight_back(settings):
    table, offsets = small_table()
    _, flight_table = engine.run(table, offsets, time_column="time", value_column="value", **settings)
    assert pa.record_batch(flight_table).column("status").to_pylist() == ["handed_back", "handed_back"]


@pytest.mark.parametrize("distribution", ["pandas", "scikit-learn", "numpy", "pyarrow", "no-such-distribution"])
def test_installed_versions_are_those_the_package_metadata_gives(distribution):
    from importlib import metadata

    try:
        expected = metadata.version(distribution)
    except metadata.PackageNotFoundError:
        expected = None
    assert engine._installed_version(distribution) == expected


def test_a_deadline_of_zero_times_out_every_flight_the_engine_takes():
    table, offsets = batch(flights(5, 30, "s"), "s")
    _, flight_table = engine.run(table, offsets, time_column="time", value_column="value")
    untimed = pa.record_batch(flight_table).column("status").to_pylist()
    levels, flight_table = engine.run(table, offsets, time_column="time", value_column="value", flight_timeout=0)
    statuses = pa.record_batch(flight_table).column("status").to_pylist()
    for before, after in zip(untimed, statuses, strict=True):
        if before == "no_samples":
            assert after == before
        else:  # a flight handed back for what detection meets is out of time before it gets there
            assert after in (("timeout", "handed_back") if before == "handed_back" else ("timeout",))
    assert "timeout" in statuses and len(levels) == 0


@pytest.mark.parametrize("threads", [1, 2, 8, 64])
def test_any_number_of_threads_gives_the_same_columns(threads):
    table, offsets = batch(flights(6, 90, "us"), "us")
    got = engine_results(*engine.run(table, offsets, time_column="time", value_column="value", threads=threads))
    one = engine_results(*engine.run(table, offsets, time_column="time", value_column="value", threads=1))
    assert [(r["status"], r["level_flights"]) for r in got] == [(r["status"], r["level_flights"]) for r in one]


def test_ctrl_c_stops_the_pool_and_raises():
    """KeyboardInterrupt raised by a signal handler reaches the caller from inside the
    native call (the calling thread looks for signals while the pool works), and the
    engine runs again afterwards."""
    import inspect
    import signal

    source, first = inspect.getsourcelines(engine.run)
    call_line = first + next(k for k, line in enumerate(source) if "_native.run(" in line)
    fired = []

    def handler(signum, frame):
        # Only while run() waits in the native call: a firing on its Python lines is let pass.
        if frame is not None and frame.f_code is engine.run.__code__ and frame.f_lineno == call_line and not fired:
            fired.append(True)
            raise KeyboardInterrupt

    rng = np.random.default_rng(0)
    rows = 20_000
    made = [(list(range(k * rows, (k + 1) * rows)), list(rng.integers(0, 40_000, rows).astype(float)))
            for k in range(100)]  # fmt: skip
    table, offsets = batch(made, "s")
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
    try:
        with pytest.raises(KeyboardInterrupt):
            engine.run(table, offsets, time_column="time", value_column="value", noise_method="dbscan", threads=1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, previous)
    assert fired == [True]
    table, offsets = small_table()
    _, flight_table = engine.run(table, offsets, time_column="time", value_column="value")
    assert pa.record_batch(flight_table).column("status").to_pylist() == ["ok", "no_samples"]


@pytest.mark.parametrize("stop_kind", ["event", "failing"])
def test_a_call_on_another_thread_ends_when_its_stop_is_set(stop_kind):
    """A call made from another thread (which sees no signals) ends once its stop object is
    set, raising InterruptedError; a stop object that fails raises its own error."""
    import threading

    class Failing:
        def is_set(self):
            raise LookupError("no such stop")

    rng = np.random.default_rng(1)
    rows = 20_000
    made = [(list(range(k * rows, (k + 1) * rows)), list(rng.integers(0, 40_000, rows).astype(float)))
            for k in range(100)]  # fmt: skip
    table, offsets = batch(made, "s")
    stop = threading.Event() if stop_kind == "event" else Failing()
    raised: list[BaseException] = []

    def call():
        try:
            engine.run(table, offsets, time_column="time", value_column="value", noise_method="dbscan", threads=1,
                       stop=stop)  # fmt: skip
        except BaseException as exc:
            raised.append(exc)

    caller = threading.Thread(target=call)
    caller.start()
    if stop_kind == "event":
        stop.set()
    caller.join(timeout=60)
    assert not caller.is_alive()
    expected = InterruptedError if stop_kind == "event" else LookupError
    assert len(raised) == 1 and type(raised[0]) is expected, raised


def test_the_engine_imports_neither_pandas_nor_scikit_learn():
    import subprocess
    import sys

    # pyarrow imports pandas when it can: here it cannot, and neither can the engine.
    code = """if True:
        import sys
        class Refused:
            def find_spec(self, name, path, target=None):
                if name.partition(".")[0] in ("pandas", "sklearn"):
                    raise ImportError(name)
        sys.meta_path.insert(0, Refused())
        import pyarrow as pa
        from vantrosk import engine
        t = pa.table({"time": pa.array([0, 60, 200], pa.timestamp("s")), "value": pa.array([1.0, 2.0, 3.0])})
        levels, _ = engine.run(t, [0, 3], time_column="time", value_column="value", minutes=0, altitude=-5)
        print(pa.record_batch(levels).column("duration").to_pylist())
    """
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "['00:03:20']"


def test_ticks_table_is_what_the_units_mean():
    assert TICKS == {"s": 1, "ms": 1000, "us": 10**6, "ns": 10**9}
