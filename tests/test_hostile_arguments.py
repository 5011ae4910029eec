"""Arbitrary Python arguments: only the documented outcomes, never a crash,
a SystemError or an exception type nobody raised."""

import pytest
import pytz
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vantrosk.quelmar as quelmar
from conftest import root_handlers_removed

A = quelmar.AltitudeAnalyzer


class Boom(Exception):
    """Raised by the hostile objects below; must come out unchanged."""


class Fatal(BaseException):
    """Outside the Exception hierarchy; must come out unchanged too."""


class IntSub(int):
    pass


class StrSub(str):
    pass


def raising(method, error=Boom):
    def body(self, *args):
        raise error(method)

    return type(f"Raises{method.strip('_').title()}", (), {method: body})()


HOSTILE = st.one_of(
    st.integers(),
    st.integers(min_value=2**64, max_value=2**4000),
    st.booleans(),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(),
    st.text(alphabet=st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF), min_size=1),
    st.none(),
    st.binary(max_size=8),
    st.builds(IntSub, st.integers()),
    st.builds(StrSub, st.text(max_size=8)),
    st.sampled_from(["UTC", "", "Europe/Amsterdam", "utc", "Mars/Base", "DBSCAN", "simple"]),
    st.sampled_from(
        [
            raising("__float__"),
            raising("__index__"),
            raising("__str__"),
            raising("__eq__"),
            raising("__bool__"),
            raising("__float__", Fatal),
            raising("__index__", Fatal),
        ]
    ),
    st.lists(st.integers(), max_size=2),
)

PARAMETERS = [
    "fid",
    "table",
    "minutes",
    "altitude",
    "timezone",
    "api_url",
    "noise_method",
    "dbscan_eps",
    "simple_jump_threshold",
    "simple_window_size",
]


def expected_failure(kwargs):
    """The exception class the constructor must raise for these keyword
    arguments, or None when it must succeed."""
    eps = kwargs.get("dbscan_eps", 0.51)
    if not isinstance(eps, float):
        kind = type(eps)
        if getattr(kind, "__float__", None) is not None or getattr(kind, "__index__", None) is not None:
            try:
                float(eps)
            except BaseException as error:  # noqa: B036  whatever the conversion raises
                return type(error)
        else:
            return TypeError
    exact = {
        "fid": int,
        "minutes": int,
        "altitude": int,
        "simple_jump_threshold": int,
        "simple_window_size": int,
        "table": str,
        "timezone": str,
        "api_url": str,
        "noise_method": str,
    }
    for name in [
        "fid",
        "table",
        "minutes",
        "altitude",
        "timezone",
        "api_url",
        "noise_method",
        "simple_jump_threshold",
        "simple_window_size",
    ]:
        if name in kwargs and type(kwargs[name]) is not exact[name]:
            return TypeError
    zone = kwargs.get("timezone", "UTC")
    if zone:
        try:
            pytz.timezone(zone)
        except BaseException as error:  # noqa: B036
            return type(error)
    return None


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.dictionaries(st.sampled_from(PARAMETERS), HOSTILE, min_size=1))
def test_constructor_outcomes(kwargs):
    kwargs.setdefault("fid", 1)
    expected = expected_failure(kwargs)
    with root_handlers_removed():
        if expected is None:
            analyzer = A(**kwargs)
            assert type(analyzer.dbscan_eps) is float
            assert analyzer.fid is kwargs["fid"]
        else:
            with pytest.raises(BaseException) as info:
                A(**kwargs)
            assert type(info.value) is expected, (kwargs, info.value)


@settings(max_examples=200, deadline=None)
@given(st.lists(HOSTILE, max_size=13), st.dictionaries(st.text(max_size=12), HOSTILE, max_size=3))
def test_arbitrary_calls_raise_only_type_errors_or_their_own(args, kwargs):
    with root_handlers_removed():
        for func in (quelmar.AltitudeAnalyzer, quelmar.cli, quelmar._create_session, A.fetch_data, A.analyze_flight):
            try:
                func(*args, **kwargs)
            except (TypeError, OverflowError, Boom, Fatal, pytz.exceptions.UnknownTimeZoneError, NotImplementedError):
                pass
            except AttributeError as error:
                # A method called with something other than an analyzer as self.
                assert func in (A.fetch_data, A.analyze_flight), error
                assert str(error).endswith(" object has no attribute 'logger'"), error
            except SystemExit as error:
                # cli() without arguments parses the test runner's command line.
                assert func is quelmar.cli and not args and not kwargs and error.code == 2, error
            # Anything else (a SystemError above all) fails the test.


class Name(str):
    def startswith(self, prefix):
        return raising("__bool__")


@pytest.mark.parametrize(
    "record,error",
    [
        (object(), AttributeError),
        (type("R", (), {"name": 5})(), AttributeError),
        (type("R", (), {"name": Name("urllib3")})(), Boom),
        (type("R", (), {"name": property(lambda self: (_ for _ in ()).throw(Fatal("x")))})(), Fatal),
    ],
)
def test_filter_propagates_record_errors(record, error):
    with pytest.raises(error):
        quelmar.LoggerRedirectFilter().filter(record)


def test_filter_with_read_only_name_propagates():
    class Frozen:
        __slots__ = ()
        name = "urllib3.poolmanager"

    with pytest.raises(AttributeError):
        quelmar.LoggerRedirectFilter().filter(Frozen())
