"""AltitudeAnalyzer.detect_level_flights: segmentation, thresholds, merging,
text rendering, logging and the failure path."""

from __future__ import annotations

import re

import pandas as pd
import pytest

from conftest import expected_level_flights, level_flight_rows, load_real_flight, real_flight_params, records_of

DAY = "2024-01-01"


def flight(*samples, extra=None):
    """A flight sample table from (time, feet) pairs; a bare "HH:MM:SS" is on DAY, UTC."""
    times = [t if " " in t else f"{DAY} {t}" for t, _ in samples]
    df = pd.DataFrame({"time": pd.to_datetime(times, utc=True), "value": [v for _, v in samples]})
    if extra is not None:
        df["extra"] = extra
    return df


def table(*rows):
    """The expected level-flight table, row labels 0 to n-1."""
    expected = pd.DataFrame(rows, columns=["start_time", "end_time", "duration", "altitude"])
    return expected.astype({"start_time": "str", "end_time": "str", "duration": "str", "altitude": "int64"})


@pytest.fixture
def analyzer(q):
    return q.AltitudeAnalyzer(1, minutes=2, altitude=10000)


def detected(analyzer, df):
    frame, elapsed = analyzer.detect_level_flights(df)
    assert isinstance(elapsed, float)
    return frame


def assert_empty_frame(frame):
    assert type(frame) is pd.DataFrame
    assert frame.shape == (0, 0)


def test_level_flight_table_and_log_lines(analyzer, clock, vantrosk_debug):
    clock(100.0, 101.25)
    df = flight(("10:00:00", 35010), ("10:04:00", 34980), ("10:08:00", 35040), ("10:12:00", 35020))
    frame, elapsed = analyzer.detect_level_flights(df)
    pd.testing.assert_frame_equal(frame, table(("2024-01-01 10:00:00", "2024-01-01 10:12:00", "00:12:00", 35000)))
    assert elapsed == 1.25
    assert records_of(vantrosk_debug) == [
        ("DEBUG", "Detecting level flights"),
        ("DEBUG", "Detected 1 level flights in 1.25s"),
    ]


def test_arguments(analyzer, q):
    frame, _ = analyzer.detect_level_flights(df=flight(("10:00:00", 35000), ("10:03:00", 35000)))
    assert frame["duration"].tolist() == ["00:03:00"]
    with pytest.raises(TypeError) as excinfo:
        analyzer.detect_level_flights()
    assert str(excinfo.value) == "AltitudeAnalyzer.detect_level_flights() missing 1 required positional argument: 'df'"


@pytest.mark.parametrize(
    "second_sample, rows",
    [
        ("10:05:00", [("2024-01-01 10:00:00", "2024-01-01 10:05:00", "00:05:00", 35000)]),
        ("10:05:01", []),  # more than 5 minutes: two single-sample segments
    ],
)
def test_gap_of_five_minutes(analyzer, second_sample, rows):
    frame = detected(analyzer, flight(("10:00:00", 35000), (second_sample, 35000)))
    if rows:
        pd.testing.assert_frame_equal(frame, table(*rows))
    else:
        assert_empty_frame(frame)


@pytest.mark.parametrize(
    "minutes, altitude, count",
    [
        (3, 10000, 1),
        (4, 10000, 0),  # duration equal to the minimum
        (3, 34900, 1),
        (3, 35000, 0),  # altitude equal to the minimum
    ],
)
def test_thresholds_are_strict(q, minutes, altitude, count):
    analyzer = q.AltitudeAnalyzer(1, minutes=minutes, altitude=altitude)
    df = flight(("10:00:00", 35000), ("10:02:00", 35000), ("10:04:00", 35000))
    assert len(detected(analyzer, df)) == count


def test_thresholds_read_at_each_call(analyzer):
    df = flight(("10:00:00", 35000), ("10:04:00", 35000))
    assert len(detected(analyzer, df)) == 1
    analyzer.minutes = 4
    assert len(detected(analyzer, df)) == 0
    analyzer.minutes = 3
    analyzer.altitude = 35000
    assert len(detected(analyzer, df)) == 0


def test_nothing_qualifies(q, clock, vantrosk_debug):
    analyzer = q.AltitudeAnalyzer(1, minutes=0, altitude=0)
    clock(10.0, 10.5)
    # each sample is its own segment of duration zero
    frame, elapsed = analyzer.detect_level_flights(flight(("10:00:00", 35000), ("10:01:00", 36000)))
    assert_empty_frame(frame)
    assert elapsed == 0.5
    assert records_of(vantrosk_debug) == [("DEBUG", "Detecting level flights"), ("DEBUG", "No level flights detected")]


@pytest.mark.parametrize("value, altitude", [(34950, 35000), (35050, 35000), (250, 200), (350, 400), (35049.9, 35000)])
def test_rounding_half_to_even(q, value, altitude):
    analyzer = q.AltitudeAnalyzer(1, minutes=0, altitude=0)
    frame = detected(analyzer, flight(("10:00:00", value), ("10:01:00", value)))
    assert frame["altitude"].tolist() == [altitude]


def test_values_rounding_alike_form_one_segment(analyzer):
    df = flight(("10:00:00", 34950), ("10:01:00", 35050), ("10:02:00", 34960), ("10:03:00", 35049))
    pd.testing.assert_frame_equal(
        detected(analyzer, df), table(("2024-01-01 10:00:00", "2024-01-01 10:03:00", "00:03:00", 35000))
    )


# Two qualifying 35000 ft segments (10:00-10:10 and from 10:30 on) around the part in between.
@pytest.mark.parametrize(
    "between, rows",
    [
        pytest.param(
            [],
            [("2024-01-01 10:00:00", "2024-01-01 10:40:00", "00:40:00", 35000)],
            id="data-gap",
        ),
        pytest.param(
            [("10:12:00", 36000), ("10:13:00", 36000)],
            [("2024-01-01 10:00:00", "2024-01-01 10:40:00", "00:40:00", 35000)],
            id="short-climb",
        ),
        pytest.param(
            [("10:12:00", 36000), ("10:16:00", 36000), ("10:20:00", 36000)],
            [
                ("2024-01-01 10:00:00", "2024-01-01 10:10:00", "00:10:00", 35000),
                ("2024-01-01 10:12:00", "2024-01-01 10:20:00", "00:08:00", 36000),
                ("2024-01-01 10:30:00", "2024-01-01 10:40:00", "00:10:00", 35000),
            ],
            id="level-between",
        ),
    ],
)
def test_merging(analyzer, between, rows):
    df = flight(
        ("10:00:00", 35000),
        ("10:05:00", 35000),
        ("10:10:00", 35000),
        *between,
        ("10:30:00", 35000),
        ("10:35:00", 35000),
        ("10:40:00", 35000),
    )
    pd.testing.assert_frame_equal(detected(analyzer, df), table(*rows))


def test_duration_text_drops_days(analyzer):
    df = flight(
        ("00:00:00", 35000),
        ("00:04:00", 35000),
        ("2024-01-02 01:56:00", 35000),
        ("2024-01-02 02:00:00", 35000),
    )
    pd.testing.assert_frame_equal(
        detected(analyzer, df), table(("2024-01-01 00:00:00", "2024-01-02 02:00:00", "02:00:00", 35000))
    )


def test_duration_function_is_a_new_lambda_per_call(analyzer, q, monkeypatch):
    seen = []
    original = pd.Series.apply

    def recording_apply(series, func, *args, **kwargs):
        seen.append((func, args, kwargs))
        return original(series, func, *args, **kwargs)

    monkeypatch.setattr(pd.Series, "apply", recording_apply)
    df = flight(("10:00:00", 35000), ("10:04:00", 35000))
    detected(analyzer, df)
    detected(analyzer, df)
    (first, first_args, first_kwargs), (second, _, _) = seen
    assert first is not second
    assert (first_args, first_kwargs) == ((), {})
    assert first.__name__ == "<lambda>"
    assert first.__qualname__ == "AltitudeAnalyzer.detect_level_flights.<locals>.<lambda>"
    assert first.__module__ == q.__name__
    assert first(pd.Timedelta(minutes=3)) == "00:03:00"
    assert first(pd.Timedelta(days=1, hours=2)) == "02:00:00"
    assert first(pd.Timedelta(hours=2, seconds=1.5)) == "02:00:01.500000"


@pytest.mark.parametrize(
    "timezone, start, end",
    [
        ("", "2024-01-15 10:00:00", "2024-01-15 10:04:00"),  # stored as the text "UTC"
        ("UTC", "2024-01-15 10:00:00", "2024-01-15 10:04:00"),
        ("Europe/Amsterdam", "2024-01-15 11:00:00", "2024-01-15 11:04:00"),
        ("Asia/Kolkata", "2024-01-15 15:30:00", "2024-01-15 15:34:00"),
        ("America/New_York", "2024-01-15 05:00:00", "2024-01-15 05:04:00"),
    ],
)
def test_time_zone_of_the_text(q, timezone, start, end):
    analyzer = q.AltitudeAnalyzer(1, timezone=timezone)
    df = flight(("2024-01-15 10:00:00", 35000), ("2024-01-15 10:04:00", 35000))
    pd.testing.assert_frame_equal(detected(analyzer, df), table((start, end, "00:04:00", 35000)))


def test_rows_sorted_by_start_time_text_keep_their_labels(q):
    # On the night clocks go back, 00:30 UTC is 02:30 CEST and 01:10 UTC is
    # 02:10 CET: the later level flight sorts first by its text.
    analyzer = q.AltitudeAnalyzer(1, timezone="Europe/Amsterdam")
    df = flight(
        ("2024-10-27 00:30:00", 35000),
        ("2024-10-27 00:34:00", 35000),
        ("2024-10-27 01:10:00", 36000),
        ("2024-10-27 01:14:00", 36000),
    )
    expected = table(
        ("2024-10-27 02:30:00", "2024-10-27 02:34:00", "00:04:00", 35000),
        ("2024-10-27 02:10:00", "2024-10-27 02:14:00", "00:04:00", 36000),
    ).iloc[[1, 0]]
    pd.testing.assert_frame_equal(detected(analyzer, df), expected)


def error_text(action):
    """The text of the exception that pandas itself raises for `action`."""
    try:
        action()
    except Exception as exc:
        return str(exc)
    raise AssertionError("no exception raised")


def tz_convert(times, zone):
    return lambda: pd.Series(pd.to_datetime(times)).dt.tz_convert(zone)


@pytest.mark.parametrize(
    "make_input, message",
    [
        pytest.param(lambda: flight(("10:00:00", 35000)).drop(columns=["value"]), "'value'", id="no-value"),
        pytest.param(lambda: flight(("10:00:00", 35000)).drop(columns=["time"]), "'time'", id="no-time"),
        pytest.param(
            lambda: pd.DataFrame(
                {"time": pd.to_datetime([f"{DAY} 10:00:00", f"{DAY} 10:04:00"]), "value": [35000, 35000]}
            ),
            error_text(tz_convert([f"{DAY} 10:00:00"], "UTC")),
            id="naive-time",
        ),
        pytest.param(lambda: None, "'NoneType' object has no attribute 'sort_values'", id="not-a-frame"),
    ],
)
def test_failure_is_logged_and_returns_empty_frame(analyzer, clock, vantrosk_debug, make_input, message):
    clock(5.0, 7.5)
    frame, elapsed = analyzer.detect_level_flights(make_input())
    assert_empty_frame(frame)
    assert elapsed == 2.5
    assert records_of(vantrosk_debug) == [
        ("DEBUG", "Detecting level flights"),
        ("ERROR", f"Detection failed: {message}"),
    ]


def test_unknown_time_zone_fails(analyzer, vantrosk_debug):
    analyzer.timezone = "Mars/Olympus_Mons"
    frame = detected(analyzer, flight(("10:00:00", 35000), ("10:04:00", 35000)))
    assert_empty_frame(frame)
    message = error_text(tz_convert([f"{DAY} 10:00:00+00:00"], "Mars/Olympus_Mons"))
    assert records_of(vantrosk_debug)[-1] == ("ERROR", f"Detection failed: {message}")


def test_input_left_unchanged(analyzer):
    df = flight(("10:04:00", 35000), ("10:00:00", 35000), ("10:08:00", 34990), extra=["a", "b", "c"])
    before = df.copy()
    assert len(detected(analyzer, df)) == 1
    pd.testing.assert_frame_equal(df, before)
    assert df.columns.tolist() == ["time", "value", "extra"]


class ScriptedLogger:
    """A stand-in logger that records its calls and raises on one message."""

    def __init__(self, raise_on, exception):
        self.raise_on, self.exception, self.calls = raise_on, exception, []

    def _log(self, level, message):
        self.calls.append((level, message))
        if message.startswith(self.raise_on):
            raise self.exception

    def debug(self, message):
        self._log("debug", message)

    def error(self, message):
        self._log("error", message)


LEVEL = flight(("10:00:00", 35000), ("10:04:00", 35000))
NOT_LEVEL = flight(("10:00:00", 35000))


@pytest.mark.parametrize(
    "df, readings, raise_on, calls",
    [
        pytest.param(
            LEVEL, (1.0, 1.0, 3.0), "Detected", [("debug", "Detected 1 level flights in 0.00s")], id="success-line"
        ),
        pytest.param(NOT_LEVEL, (1.0, 3.0), "No level", [("debug", "No level flights detected")], id="no-flights-line"),
    ],
)
def test_failing_log_call_inside_detection_is_handled(analyzer, clock, df, readings, raise_on, calls):
    clock(*readings)
    analyzer.logger = ScriptedLogger(raise_on, ValueError("log down"))
    frame, elapsed = analyzer.detect_level_flights(df)
    assert_empty_frame(frame)
    assert elapsed == 2.0
    assert analyzer.logger.calls == [
        ("debug", "Detecting level flights"),
        *calls,
        ("error", "Detection failed: log down"),
    ]


def test_failures_outside_the_handler_propagate(analyzer):
    analyzer.logger = ScriptedLogger("Detecting", ValueError("entry"))
    with pytest.raises(ValueError, match="^entry$"):
        analyzer.detect_level_flights(LEVEL)

    analyzer.logger = ScriptedLogger("Detection failed", RuntimeError("handler"))
    with pytest.raises(RuntimeError, match="^handler$") as excinfo:
        analyzer.detect_level_flights(LEVEL.drop(columns=["value"]))
    assert repr(excinfo.value.__context__) == "KeyError('value')"

    del analyzer.logger
    with pytest.raises(AttributeError):
        analyzer.detect_level_flights(LEVEL)


def test_keyboard_interrupt_is_not_caught(analyzer, vantrosk_debug):
    class Interrupting:
        def sort_values(self, column):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        analyzer.detect_level_flights(Interrupting())
    assert records_of(vantrosk_debug) == [("DEBUG", "Detecting level flights")]


def fetched_frame(path):
    df = pd.DataFrame(load_real_flight(path))
    df["time"] = pd.to_datetime(df["time"], utc=True)
    return df[["time", "value"]]


TIME_TEXT = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")
DURATION_TEXT = re.compile(r"\d\d:\d\d:\d\d")


@pytest.mark.parametrize("path", real_flight_params())
def test_real_flight(q, path, vantrosk_debug):
    analyzer = q.AltitudeAnalyzer(1)
    df = fetched_frame(path)
    before = df.copy()
    frame, elapsed = analyzer.detect_level_flights(df)
    pd.testing.assert_frame_equal(df, before)
    assert isinstance(elapsed, float) and elapsed >= 0
    messages = [m for _, m in records_of(vantrosk_debug)]
    assert level_flight_rows(frame.to_dict()) == expected_level_flights(path, "unfiltered")["level_flights"]
    if frame.empty:
        assert_empty_frame(frame)
        assert messages == ["Detecting level flights", "No level flights detected"]
        return
    assert messages[0] == "Detecting level flights"
    assert re.fullmatch(rf"Detected {len(frame)} level flights in \d+\.\d\ds", messages[1])
    assert len(messages) == 2
    assert frame.columns.tolist() == ["start_time", "end_time", "duration", "altitude"]
    assert str(frame["altitude"].dtype) == "int64"
    assert (frame["altitude"] > analyzer.altitude).all() and (frame["altitude"] % 100 == 0).all()
    assert frame["start_time"].is_monotonic_increasing
    assert sorted(frame.index) == list(range(len(frame)))
    for start, end, duration in zip(frame["start_time"], frame["end_time"], frame["duration"], strict=True):
        assert TIME_TEXT.fullmatch(start) and TIME_TEXT.fullmatch(end) and DURATION_TEXT.fullmatch(duration)
        span = pd.Timestamp(end) - pd.Timestamp(start)
        assert span > pd.Timedelta(minutes=analyzer.minutes)
        assert pd.Timedelta(duration) == span
