"""Argument binding errors read exactly like a plain Python function's."""

import pytest

import vantrosk.quelmar as quelmar


class Reference:
    """Plain Python functions with the same signatures and qualified names."""

    def __init__(
        self,
        fid,
        table="adc_l_r_a_4_alt_1013",
        minutes=2,
        altitude=10000,
        timezone="UTC",
        api_url="x",
        noise_method="simple",
        dbscan_eps=0.51,
        simple_jump_threshold=5000,
        simple_window_size=30,
    ):
        pass

    def fetch_data(self, fid):
        pass

    def detect_level_flights(self, df):
        pass

    def analyze(self, silent=False):
        pass


def reference_cli():
    pass


reference_cli.__qualname__ = "cli"
for _name, _func in vars(Reference).items():
    if callable(_func):
        _func.__qualname__ = "AltitudeAnalyzer." + _name


def message(call):
    with pytest.raises(TypeError) as info:
        call()
    return str(info.value)


A = quelmar.AltitudeAnalyzer
CASES = [
    # (id, call on the module's callable, the same call on the reference)
    ("init-missing-fid", lambda f: f.__init__(object()), "__init__"),
    ("init-missing-self-and-fid", lambda f: f.__init__(), "__init__"),
    ("init-too-many", lambda f: f.__init__(*range(12)), "__init__"),
    ("init-typo-keyword", lambda f: f.__init__(None, 1, tabel="x"), "__init__"),
    ("init-unrelated-keyword", lambda f: f.__init__(None, 1, zzzzzz=1), "__init__"),
    ("init-self-keyword", lambda f: f.__init__(None, 1, slef=1), "__init__"),
    ("init-twice", lambda f: f.__init__(None, 1, fid=2), "__init__"),
    ("init-keyword-error-before-too-many", lambda f: f.__init__(*range(12), bogus=1), "__init__"),
    ("init-twice-before-too-many", lambda f: f.__init__(*range(12), fid=1), "__init__"),
    ("init-keywords-left-to-right", lambda f: f.__init__(None, 1, fid=2, bogus=3), "__init__"),
    ("init-non-string-keyword", lambda f: f.__init__(None, 1, **{1: 2}), "__init__"),
    ("fetch-no-args", lambda f: f.fetch_data(None), "fetch_data"),
    ("fetch-too-many", lambda f: f.fetch_data(None, 1, 2), "fetch_data"),
    ("fetch-one-too-many", lambda f: f.fetch_data(None, 1, 2, 3), "fetch_data"),
    ("detect-keyword", lambda f: f.detect_level_flights(None, frame=1), "detect_level_flights"),
    ("analyze-too-many", lambda f: f.analyze(None, False, True), "analyze"),
    ("analyze-twice", lambda f: f.analyze(None, False, silent=True), "analyze"),
]


@pytest.mark.parametrize("call,name", [(c[1], c[2]) for c in CASES], ids=[c[0] for c in CASES])
def test_unbound_calls_word_errors_like_python(call, name):
    ours = quelmar.AltitudeAnalyzer
    assert message(lambda: call(ours)) == message(lambda: call(Reference))


@pytest.mark.parametrize(
    "call",
    [
        lambda o: o.analyze(False, True),
        lambda o: o.analyze(sillent=True),
        lambda o: o.fetch_data(),
        lambda o: o.fetch_data(1, 2),
        lambda o: o.fetch_data(1, fid=1),
    ],
)
def test_bound_calls_word_errors_like_python(call):
    ours = A.__new__(A)
    assert message(lambda: call(ours)) == message(lambda: call(Reference.__new__(Reference)))


@pytest.mark.parametrize("args,kwargs", [((1,), {}), ((), {"x": 1}), ((1, 2), {})])
def test_zero_argument_functions(args, kwargs):
    assert message(lambda: quelmar.cli(*args, **kwargs)) == message(lambda: reference_cli(*args, **kwargs))
    session_message = message(lambda: quelmar._create_session(*args, **kwargs))
    assert session_message == message(lambda: reference_cli(*args, **kwargs)).replace("cli()", "_create_session()")


def test_exact_messages():
    assert message(lambda: A()) == "AltitudeAnalyzer.__init__() missing 1 required positional argument: 'fid'"
    assert message(lambda: A(*range(11))) == (
        "AltitudeAnalyzer.__init__() takes from 2 to 11 positional arguments but 12 were given"
    )
    assert message(lambda: A(1, tabel="x")) == (
        "AltitudeAnalyzer.__init__() got an unexpected keyword argument 'tabel'. Did you mean 'table'?"
    )
    assert message(lambda: A(1, fid=1)) == "AltitudeAnalyzer.__init__() got multiple values for argument 'fid'"
    assert message(lambda: quelmar.cli(1)) == "cli() takes 0 positional arguments but 1 was given"


def test_keyword_arguments_bind_by_name():
    analyzer = A(simple_window_size=7, fid=3, timezone="", dbscan_eps=2)
    assert (analyzer.fid, analyzer.simple_window_size, analyzer.timezone, analyzer.dbscan_eps) == (3, 7, "UTC", 2.0)
    # The filter method takes its record by keyword too.
    record = type("Record", (), {"name": "urllib3.x"})()
    assert quelmar.LoggerRedirectFilter().filter(record=record) is True
