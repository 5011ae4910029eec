"""Constructing an analyzer: checks, attributes, logging filters, its session."""

import logging

import pytest
import pytz
import requests

import vantrosk.quelmar as quelmar
from conftest import root_handlers_removed

A = quelmar.AltitudeAnalyzer


class IntSub(int):
    pass


class StrSub(str):
    pass


def test_defaults():
    analyzer = A(42)
    assert vars(analyzer).keys() == {
        "logger",
        "table",
        "fid",
        "minutes",
        "altitude",
        "timezone",
        "api_url",
        "noise_method",
        "dbscan_eps",
        "simple_jump_threshold",
        "simple_window_size",
        "session",
    }
    assert list(vars(analyzer)) == [
        "logger",
        "table",
        "fid",
        "minutes",
        "altitude",
        "timezone",
        "api_url",
        "noise_method",
        "dbscan_eps",
        "simple_jump_threshold",
        "simple_window_size",
        "session",
    ]
    assert analyzer.logger is logging.getLogger("vantrosk")
    assert analyzer.table == "adc_l_r_a_4_alt_1013"
    assert analyzer.fid == 42
    assert (analyzer.minutes, analyzer.altitude) == (2, 10000)
    assert analyzer.timezone is pytz.timezone("UTC")
    assert analyzer.api_url == quelmar.DEFAULT_API_URL
    assert analyzer.noise_method == "simple"
    assert analyzer.dbscan_eps == 0.51 and type(analyzer.dbscan_eps) is float
    assert (analyzer.simple_jump_threshold, analyzer.simple_window_size) == (5000, 30)
    assert type(analyzer.session) is requests.Session


def test_given_values():
    analyzer = A(7, "tbl", 5, 3000, "Europe/Amsterdam", "http://h/", "DBSCAN", 1, 10, 4)
    assert analyzer.timezone is pytz.timezone("Europe/Amsterdam")
    assert analyzer.noise_method == "dbscan"
    assert analyzer.dbscan_eps == 1.0 and type(analyzer.dbscan_eps) is float
    assert (analyzer.table, analyzer.minutes, analyzer.altitude, analyzer.api_url) == ("tbl", 5, 3000, "http://h/")
    assert A(1, timezone="").timezone == "UTC" and type(A(1, timezone="").timezone) is str
    assert A(1, noise_method="Whatever").noise_method == "whatever"


class Eps:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Index:
    def __index__(self):
        return 3


@pytest.mark.parametrize("eps,stored", [(Eps(0.25), 0.25), (Index(), 3.0), (True, 1.0), (float("inf"), float("inf"))])
def test_dbscan_eps_accepts_real_numbers(eps, stored):
    assert A(1, dbscan_eps=eps).dbscan_eps == stored


BAD_ARGUMENTS = [
    # (keyword arguments, parameter named, actual type name, has subclass note)
    ({"fid": True}, "fid", "bool", True),
    ({"fid": "42"}, "fid", "str", False),
    ({"fid": None}, "fid", "NoneType", False),
    ({"fid": 4.0}, "fid", "float", False),
    ({"fid": IntSub(4)}, "fid", "IntSub", True),
    ({"fid": 1, "table": StrSub("t")}, "table", "StrSub", True),
    ({"fid": 1, "table": None}, "table", "NoneType", False),
    ({"fid": 1, "minutes": 2.5}, "minutes", "float", False),
    ({"fid": 1, "altitude": False}, "altitude", "bool", True),
    ({"fid": 1, "timezone": None}, "timezone", "NoneType", False),
    ({"fid": 1, "api_url": b"http://x/"}, "api_url", "bytes", False),
    ({"fid": 1, "noise_method": 1}, "noise_method", "int", False),
    ({"fid": 1, "simple_jump_threshold": 5000.0}, "simple_jump_threshold", "float", False),
    ({"fid": 1, "simple_window_size": "30"}, "simple_window_size", "str", False),
    # The first failing check in parameter order wins.
    ({"fid": None, "table": None, "simple_window_size": None}, "fid", "NoneType", False),
    ({"fid": 1, "simple_window_size": None, "timezone": 3}, "timezone", "int", False),
]


@pytest.mark.parametrize("kwargs,name,actual,note", BAD_ARGUMENTS)
def test_exact_type_checks(kwargs, name, actual, note):
    with pytest.raises(TypeError) as info:
        A(**kwargs)
    expected = "int" if name in ("fid", "minutes", "altitude", "simple_jump_threshold", "simple_window_size") else "str"
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {actual})"
    notes = getattr(info.value, "__notes__", [])
    if note:
        assert len(notes) == 1 and "ubclasses of built-in types are not accepted" in notes[0]
    else:
        assert notes == []


def test_eps_conversion_comes_before_type_checks():
    with pytest.raises(TypeError) as info:
        A(fid=None, dbscan_eps="0.5")
    assert str(info.value) == "must be real number, not str"


def test_checks_run_before_the_body():
    handler = logging.NullHandler()
    with root_handlers_removed() as root:
        root.addHandler(handler)
        with pytest.raises(TypeError):
            A(True)
    assert handler.filters == []


def test_unknown_timezone_leaves_instance_half_built():
    analyzer = A.__new__(A)
    with pytest.raises(pytz.exceptions.UnknownTimeZoneError):
        analyzer.__init__(5, timezone="Mars/Olympus")
    assert list(vars(analyzer)) == ["logger", "table", "fid", "minutes", "altitude"]


def test_filters_accumulate_on_root_handlers():
    first, second, late = logging.NullHandler(), logging.NullHandler(), logging.NullHandler()
    with root_handlers_removed() as root:
        A(1)  # no handlers: nothing to install, and no failure
        root.addHandler(first)
        root.addHandler(second)
        A(1)
        A(2)
        root.addHandler(late)
    for handler in (first, second):
        assert len(handler.filters) == 2
        assert all(type(f) is quelmar.LoggerRedirectFilter for f in handler.filters)
    assert len({id(f) for f in first.filters + second.filters}) == 4
    assert late.filters == []


@pytest.mark.parametrize(
    "name,renamed",
    [
        ("urllib3", True),
        ("urllib3.connectionpool", True),
        ("urllib3x", True),
        ("requests", False),
        ("vantrosk", False),
        ("my.urllib3", False),
    ],
)
def test_redirect_filter(name, renamed):
    record = logging.LogRecord(name, logging.DEBUG, __file__, 1, "msg", None, None)
    assert quelmar.LoggerRedirectFilter().filter(record) is True
    assert record.name == ("vantrosk.quelmar" if renamed else name)


def test_redirect_filter_reads_module_name_at_each_call(monkeypatch):
    monkeypatch.setattr(quelmar, "__name__", "renamed")
    record = logging.LogRecord("urllib3", logging.DEBUG, __file__, 1, "msg", None, None)
    quelmar.LoggerRedirectFilter().filter(record)
    assert record.name == "renamed"


def test_urllib3_records_reach_root_handlers_renamed():
    seen = []

    class Collect(logging.Handler):
        def emit(self, record):
            seen.append(record.name)

    with root_handlers_removed() as root:
        root.addHandler(Collect())
        A(1)
        logging.getLogger("urllib3.connectionpool").warning("hello")
        logging.getLogger("vantrosk").warning("own")
    assert seen == ["vantrosk.quelmar", "vantrosk"]


def test_sessions():
    first, second = quelmar._create_session(), quelmar._create_session()
    assert type(first) is requests.Session and first is not second
    adapter = first.get_adapter("https://example.invalid/")
    assert adapter is first.get_adapter("http://example.invalid/")
    assert adapter is not second.get_adapter("https://example.invalid/")
    assert adapter.max_retries is quelmar.DEFAULT_RETRY_STRATEGY
    assert second.get_adapter("http://x/").max_retries is quelmar.DEFAULT_RETRY_STRATEGY
    assert A(1).session is not A(1).session


def test_rebinding_retry_strategy_affects_later_sessions_only(monkeypatch):
    earlier = A(1).session
    replacement = quelmar.Retry(total=0)
    monkeypatch.setattr(quelmar, "DEFAULT_RETRY_STRATEGY", replacement)
    later = A(1).session
    assert later.get_adapter("https://x/").max_retries is replacement
    assert earlier.get_adapter("https://x/").max_retries is not replacement


def test_session_globals_are_looked_up_at_each_call(monkeypatch):
    monkeypatch.delattr(quelmar, "HTTPAdapter")
    with pytest.raises(NameError, match="^name 'HTTPAdapter' is not defined$"):
        quelmar._create_session()
    with pytest.raises(NameError):
        A(1)
