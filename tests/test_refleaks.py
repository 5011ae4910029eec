"""Every public callable, on its success path and each error path, leaves no
references behind."""

import logging

import pytest

import vantrosk.quelmar as quelmar
from conftest import root_handlers_removed
from leakcheck import assert_no_leak

A = quelmar.AltitudeAnalyzer


def make_record(name):
    return logging.LogRecord(name, logging.DEBUG, __file__, 1, "m", None, None)


class RaisingFloat:
    def __float__(self):
        raise ValueError("no float")


ENTRY_POINTS = {
    "construct-defaults": lambda: A(1),
    "construct-all-keywords": lambda: A(fid=1, table="t", minutes=1, altitude=1, timezone="Europe/Paris",
                                        api_url="http://x/", noise_method="DBSCAN", dbscan_eps=1,
                                        simple_jump_threshold=1, simple_window_size=1),
    "construct-empty-timezone": lambda: A(1, timezone=""),
    "construct-bad-fid-subclass-note": lambda: A(True),
    "construct-bad-window": lambda: A(1, simple_window_size=None),
    "construct-bad-eps": lambda: A(1, dbscan_eps="x"),
    "construct-raising-float": lambda: A(1, dbscan_eps=RaisingFloat()),
    "construct-unknown-timezone": lambda: A(1, timezone="Nowhere/Never"),
    "bind-missing": lambda: A(),
    "bind-too-many": lambda: A(*range(12)),
    "bind-unexpected-keyword-suggestion": lambda: A(1, tabel="x"),
    "bind-multiple-values": lambda: A(1, fid=2),
    "session": lambda: quelmar._create_session(),
    "session-with-argument": lambda: quelmar._create_session(1),
    "cli-with-argument": lambda: quelmar.cli(1),
    "filter-renames": lambda: quelmar.LoggerRedirectFilter().filter(make_record("urllib3.connectionpool")),
    "filter-keeps": lambda: quelmar.LoggerRedirectFilter().filter(make_record("vantrosk")),
    "filter-bad-record": lambda: quelmar.LoggerRedirectFilter().filter(object()),
    "fetch-bad-fid": lambda: A.fetch_data(None, True),
    "analyze-flight-bad-fid": lambda: A.analyze_flight(None, "1"),
    "analyze-too-many": lambda: A.analyze(None, 1, 2),
}


@pytest.mark.parametrize("call", ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
def test_no_reference_leaks(call):
    with root_handlers_removed():
        assert_no_leak(call)


def test_leak_check_detects_a_leak():
    kept = []
    with pytest.raises(AssertionError):
        assert_no_leak(lambda: kept.append(object()))


def test_construction_with_a_handler_grows_only_by_its_filters():
    handler = logging.NullHandler()
    with root_handlers_removed() as root:
        root.addHandler(handler)
        # The one filter per construction is the only growth; clearing it
        # after each call leaves nothing else behind.
        assert_no_leak(lambda: (A(1), handler.filters.clear()))
        A(1)
        A(1)
    assert len(handler.filters) == 2
