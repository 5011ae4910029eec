"""Shared fixtures: the installed module, the real flights, log capture."""

from __future__ import annotations

import contextlib
import gzip
import json
import logging
import pathlib
import sys

import pytest

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
FLIGHTS_DIR = REPO_ROOT.parent / "shared" / "flights"

# The sample service lives in the repository, not in the installed package.
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

import vantrosk.quelmar as quelmar  # noqa: E402  (the installed extension)


def _printable(text: str) -> str:
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    """Lone surrogates (the hostile-text tests log them) escaped in the report.

    pytest-xdist ships each report from its worker as UTF-8; a captured log
    line with a lone surrogate would otherwise kill the worker."""
    report = yield
    report.sections = [(title, _printable(text)) for title, text in report.sections]
    if report.longrepr is not None:
        text = str(report.longrepr)
        if _printable(text) != text:
            report.longrepr = _printable(text)
    return report


@pytest.fixture
def q():
    return quelmar


class FakeClock:
    """Stands in for the module's `time`: time() hands out the given readings
    in turn and, with `events`, appends "clock" to it at each reading."""

    def __init__(self, *readings, events=None):
        self.readings = list(readings)
        self.events = events

    def time(self):
        if self.events is not None:
            self.events.append("clock")
        return self.readings.pop(0)


@pytest.fixture
def clock(monkeypatch):
    """clock(*readings, events=None) rebinds the module's `time` to a
    FakeClock for the test and returns it."""

    def install(*readings, events=None):
        fake = FakeClock(*readings, events=events)
        monkeypatch.setattr(quelmar, "time", fake)
        return fake

    return install


# DBSCAN on a long recorded flight holds every sample's neighbourhood (1.4 GiB
# at the peak for the 16000-sample one, more under the sanitizer); the
# sanitizer run (--dist loadgroup) keeps the tests with this mark on one
# worker so that they do not add up.
dbscan_on_real_flights = [pytest.mark.slow, pytest.mark.xdist_group("dbscan-on-real-flights")]


def real_flight_files() -> list[pathlib.Path]:
    if not FLIGHTS_DIR.is_dir():
        return []
    return sorted(FLIGHTS_DIR.glob("*.json.gz"), key=lambda p: int(p.name.split("-", 1)[0]))


def load_real_flight(path: pathlib.Path) -> list[dict]:
    with gzip.open(path, "rt", encoding="utf-8") as handle:
        return json.load(handle)


def real_flight_params():
    files = real_flight_files()
    if not files:
        return [pytest.param(None, marks=pytest.mark.skip(reason="../shared/flights is absent"))]
    return [pytest.param(path, id=path.name.split(".", 1)[0]) for path in files]


EXPECTED_LEVEL_FLIGHTS = REPO_ROOT / "tests" / "expected" / "level_flights.json"


def expected_level_flights(path: pathlib.Path, key: str) -> dict:
    """The recorded answer for a real flight: {"error": ..., "level_flights": rows}.

    `key` is "simple" or "dbscan" (the whole analysis with that method) or
    "unfiltered" (detect_level_flights on the samples as fetched); each row is
    [start_time, end_time, duration, altitude]. Written by
    tests/expected/record_level_flights.py and checked against a plot of each
    trace."""
    with EXPECTED_LEVEL_FLIGHTS.open(encoding="utf-8") as handle:
        return json.load(handle)[path.name.split(".", 1)[0]][key]


def level_flight_rows(result: dict) -> list[list]:
    """The rows of a level-flight table given as DataFrame.to_dict(), in label order."""
    columns = ("start_time", "end_time", "duration", "altitude")
    return [[result[column][label] for column in columns] for label in result.get("start_time", {})]


@contextlib.contextmanager
def root_handlers_removed():
    """The root logger without handlers for the duration of the block.

    pytest attaches its capture handlers to the root logger at the start of
    each test phase, so this must run inside the test body, not in a fixture."""
    root = logging.getLogger()
    saved = root.handlers[:]
    root.handlers[:] = []
    try:
        yield root
    finally:
        root.handlers[:] = saved


@pytest.fixture
def vantrosk_debug(caplog):
    """Captures the module's records at debug level."""
    caplog.set_level(logging.DEBUG, logger="vantrosk")
    return caplog


@pytest.fixture
def replaced_frame_builder(monkeypatch):
    """DataFrame._from_arrays replaced by a caller's wrapper that records its
    calls: the native paths must not use a builder that is not pandas' own."""
    import pandas as pd

    calls = []
    original = pd.DataFrame._from_arrays.__func__

    def recording_from_arrays(cls, *args, **kwargs):
        calls.append(1)
        return original(cls, *args, **kwargs)

    monkeypatch.setattr(pd.DataFrame, "_from_arrays", classmethod(recording_from_arrays))
    return calls


def records_of(caplog, logger="vantrosk"):
    """(level name, message) of the records the given logger wrote."""
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == logger]


def utc_zones() -> dict:
    """The zone objects pandas treats as UTC (its timezones.is_utc is true of
    each), as a UTC column may carry them: datetime's, the one pd.read_parquet
    gives (zoneinfo's cached UTC), pytz's and dateutil's."""
    import datetime
    import zoneinfo

    import dateutil.tz
    import pytz

    return {
        "timezone.utc": datetime.UTC,
        "ZoneInfo('UTC')": zoneinfo.ZoneInfo("UTC"),
        "pytz.utc": pytz.utc,
        "pytz.timezone('UTC')": pytz.timezone("UTC"),
        "dateutil tzutc()": dateutil.tz.tzutc(),
        "dateutil gettz('UTC')": dateutil.tz.gettz("UTC"),
    }


def zero_offset_zones() -> dict:
    """Zones of offset zero that pandas does not treat as UTC."""
    import datetime
    import zoneinfo

    return {
        "ZoneInfo('Etc/UTC')": zoneinfo.ZoneInfo("Etc/UTC"),
        "uncached ZoneInfo('UTC')": zoneinfo.ZoneInfo.no_cache("UTC"),
        "timezone(timedelta(0), 'Z')": datetime.timezone(datetime.timedelta(0), "Z"),
    }


def in_zone(times, zone):
    """tz-aware times (a Series or an array) as a Series carrying `zone` itself."""
    import pandas as pd

    converted = pd.Series(times).dt.tz_convert(zone)
    assert converted.dt.tz is zone
    return converted
