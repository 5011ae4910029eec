"""An exception the module raises while another is handled gets it as __context__, as in Python."""

import pytest


class FailingSession:
    def get(self, url, timeout):
        raise ValueError("boom")


def fetch_without_requests_global(q, analyzer, monkeypatch):
    # The except clause reads the global `requests` while ValueError("boom") is handled.
    analyzer.session = FailingSession()
    monkeypatch.delattr(q, "requests")
    analyzer.fetch_data(1)


def fetch_with_non_exception_clause(q, analyzer, monkeypatch):
    analyzer.session = FailingSession()
    monkeypatch.setattr(q.requests.exceptions, "RequestException", 5)
    analyzer.fetch_data(1)


def while_handling_division(call):
    def run(q, analyzer, monkeypatch):
        try:
            1 / 0  # noqa: B018  the division is the point
        except ZeroDivisionError:
            call(q, analyzer, monkeypatch)

    return run


def fetch_returning(value):
    def run(q, analyzer, monkeypatch):
        analyzer.fetch_data = lambda fid: value
        analyzer.analyze_flight(1)

    return run


class Int(int):
    pass


CASES = [
    # raising site, how it is reached, expected exception, expected context
    ("global lookup", fetch_without_requests_global, NameError, "ValueError('boom')"),
    ("except clause check", fetch_with_non_exception_clause, TypeError, "ValueError('boom')"),
    (
        "exact type",
        while_handling_division(lambda q, a, m: a.fetch_data(True)),
        TypeError,
        "ZeroDivisionError('division by zero')",
    ),
    (
        "exact type, subclass",
        while_handling_division(lambda q, a, m: a.fetch_data(Int(1))),
        TypeError,
        "ZeroDivisionError('division by zero')",
    ),
    (
        "argument binding",
        while_handling_division(lambda q, a, m: q.cli(1)),
        TypeError,
        "ZeroDivisionError('division by zero')",
    ),
    (
        "unpack, too many",
        while_handling_division(fetch_returning((1, 2, 3))),
        ValueError,
        "ZeroDivisionError('division by zero')",
    ),
    (
        "unpack, too few",
        while_handling_division(fetch_returning([1])),
        ValueError,
        "ZeroDivisionError('division by zero')",
    ),
    (
        "unpack, not iterable",
        while_handling_division(fetch_returning(None)),
        TypeError,
        "ZeroDivisionError('division by zero')",
    ),
]


@pytest.mark.parametrize("reach,expected,context", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_raised_exception_has_handled_one_as_context(q, monkeypatch, reach, expected, context):
    analyzer = q.AltitudeAnalyzer(1)
    with pytest.raises(expected) as raised:
        reach(q, analyzer, monkeypatch)
    assert repr(raised.value.__context__) == context
    assert raised.value.__cause__ is None and not raised.value.__suppress_context__


def test_name_error_names_the_missing_global(q, monkeypatch):
    analyzer = q.AltitudeAnalyzer(1)
    with pytest.raises(NameError, match="^name 'requests' is not defined$") as raised:
        fetch_without_requests_global(q, analyzer, monkeypatch)
    assert raised.value.name == "requests"
