"""What importing the module gives: globals, constants, classes, introspection."""

import argparse
import inspect
import logging
import os
import subprocess
import sys
import time
import typing
import warnings

import numpy
import pandas
import pytest
import pytz
import requests
import sklearn.cluster
import sklearn.metrics
import urllib3
from requests.adapters import HTTPAdapter
from urllib3.util.retry import Retry

import vantrosk.quelmar as quelmar

IMPORT_ADDED = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

EXPECTED_GLOBALS = [
    ("time", time),
    ("pytz", pytz),
    ("logging", logging),
    ("argparse", argparse),
    ("np", numpy),
    ("pd", pandas),
    ("requests", requests),
    ("urllib3", urllib3),
    ("warnings", warnings),
    ("HTTPAdapter", HTTPAdapter),
    ("Retry", Retry),
    ("DBSCAN", sklearn.cluster.DBSCAN),
    ("silhouette_score", sklearn.metrics.silhouette_score),
    ("Dict", typing.Dict),  # noqa: UP006  the module binds the typing alias
    ("List", typing.List),  # noqa: UP006  the module binds the typing alias
    ("Optional", typing.Optional),
    ("Tuple", typing.Tuple),  # noqa: UP006  the module binds the typing alias
    ("Any", typing.Any),
    ("Union", typing.Union),
]


def test_globals_in_binding_order():
    # Read in a fresh process: rebinding a global in another test reorders the dict.
    listed = subprocess.run(
        [sys.executable, "-c", "import vantrosk.quelmar as q; print(*vars(q))"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()
    names = [name for name in listed if name not in IMPORT_ADDED]
    assert names == [name for name, _ in EXPECTED_GLOBALS] + [
        "DEFAULT_API_URL",
        "DEFAULT_JUMP_THRESHOLD",
        "DEFAULT_WINDOW_SIZE",
        "DEFAULT_TIMEOUT",
        "DEFAULT_RETRY_STRATEGY",
        "_create_session",
        "LoggerRedirectFilter",
        "AltitudeAnalyzer",
        "cli",
    ]
    for name, value in EXPECTED_GLOBALS:
        assert getattr(quelmar, name) is value, name


def test_module_identity():
    assert quelmar.__name__ == "vantrosk.quelmar"
    assert quelmar.__doc__ == (
        "\nAdvanced Aircraft Vantrosk Tool\nCombines simple filtering and DBSCAN-based noise detection methods\n"
    )


def test_constants():
    assert quelmar.DEFAULT_API_URL.startswith("https://")
    assert quelmar.DEFAULT_API_URL.endswith("/dev/morlisk/data/")
    assert type(quelmar.DEFAULT_JUMP_THRESHOLD) is int and quelmar.DEFAULT_JUMP_THRESHOLD == 5000
    assert type(quelmar.DEFAULT_WINDOW_SIZE) is int and quelmar.DEFAULT_WINDOW_SIZE == 30
    assert type(quelmar.DEFAULT_TIMEOUT) is int and quelmar.DEFAULT_TIMEOUT == 10
    retry = quelmar.DEFAULT_RETRY_STRATEGY
    assert type(retry) is Retry
    assert retry.total == 3
    assert retry.backoff_factor == 1 and type(retry.backoff_factor) is int
    assert list(retry.status_forcelist) == [429, 500, 502, 503, 504]


def test_classes():
    A, F = quelmar.AltitudeAnalyzer, quelmar.LoggerRedirectFilter
    assert A.__bases__ == (object,)
    assert F.__bases__ == (logging.Filter,)
    assert type(A) is type and type(F) is type
    assert A.__module__ == F.__module__ == "vantrosk.quelmar"
    assert A.__qualname__ == "AltitudeAnalyzer" and F.__qualname__ == "LoggerRedirectFilter"
    assert A.__doc__ == "Core class for processing altitude data with multiple noise detection methods"
    assert F.__doc__ is None
    own = [name for name in vars(A) if not name.startswith("__") or name == "__init__"]
    assert own == [
        "__init__",
        "fetch_data",
        "simple_noise_filter",
        "dbscan_noise_filter",
        "detect_level_flights",
        "analyze_flight",
        "analyze",
    ]
    assert [name for name in vars(F) if not name.startswith("__")] == ["filter"]


INIT_ANNOTATIONS = {
    "fid": "int",
    "table": "str",
    "minutes": "int",
    "altitude": "int",
    "timezone": "str",
    "api_url": "str",
    "noise_method": "str",
    "dbscan_eps": "float",
    "simple_jump_threshold": "int",
    "simple_window_size": "int",
}
STAGE = "Tuple[Optional[pd.DataFrame], float]"

SURFACE = [
    # (object path, parameters, annotations, docstring)
    ("_create_session", [], {"return": "requests.Session"}, "Create configured HTTP session with retry logic"),
    ("LoggerRedirectFilter.filter", ["self", "record"], {}, None),
    ("AltitudeAnalyzer.__init__", ["self", *INIT_ANNOTATIONS], INIT_ANNOTATIONS, None),
    (
        "AltitudeAnalyzer.fetch_data",
        ["self", "fid"],
        {"fid": "int", "return": STAGE},
        "Fetch data from API endpoint for a single flight",
    ),
    (
        "AltitudeAnalyzer.simple_noise_filter",
        ["self", "df"],
        {"df": "pd.DataFrame", "return": STAGE},
        "Simple noise detection using Z-scores and difference filtering",
    ),
    (
        "AltitudeAnalyzer.dbscan_noise_filter",
        ["self", "df"],
        {"df": "pd.DataFrame", "return": STAGE},
        "DBSCAN-based noise detection with parameter optimization",
    ),
    (
        "AltitudeAnalyzer.detect_level_flights",
        ["self", "df"],
        {"df": "pd.DataFrame", "return": "Tuple[pd.DataFrame, float]"},
        "Identify level flight segments",
    ),
    (
        "AltitudeAnalyzer.analyze_flight",
        ["self", "fid"],
        {"fid": "int", "return": "Dict[Any]"},
        "Analyze a single flight",
    ),
    (
        "AltitudeAnalyzer.analyze",
        ["self", "silent"],
        {"silent": "bool", "return": "Dict[Any]"},
        "Analyze configured flight",
    ),
    ("cli", [], {}, "Command-line entry point"),
]


def resolve(path):
    obj = quelmar
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("path,parameters,annotations,doc", SURFACE, ids=[s[0] for s in SURFACE])
def test_callable_introspection(path, parameters, annotations, doc):
    func = resolve(path)
    assert func.__qualname__ == path
    assert func.__name__ == path.rsplit(".", 1)[-1]
    assert func.__module__ == "vantrosk.quelmar"
    assert func.__annotations__ == annotations
    assert list(func.__annotations__) == list(annotations)
    assert func.__kwdefaults__ is None
    if doc is not None:
        assert func.__doc__ == doc
    elif path != "AltitudeAnalyzer.__init__":
        assert func.__doc__ is None
    signature = inspect.signature(func)
    assert list(signature.parameters) == parameters
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())
    for name, text in annotations.items():
        if name == "return":
            assert signature.return_annotation == text
        else:
            assert signature.parameters[name].annotation == text
    if path not in ("AltitudeAnalyzer.__init__", "AltitudeAnalyzer.analyze"):
        assert func.__defaults__ is None


def test_constructor_defaults_and_docstring():
    init = quelmar.AltitudeAnalyzer.__init__
    assert init.__defaults__ == (
        "adc_l_r_a_4_alt_1013",
        2,
        10000,
        "UTC",
        quelmar.DEFAULT_API_URL,
        "simple",
        0.51,
        5000,
        30,
    )
    assert inspect.signature(init).return_annotation is inspect.Signature.empty
    lines = [
        "Initialize analyzer with configuration parameters",
        "",
        ":param table: Data table identifier",
        ":param fid: Flight ID or list of Flight IDs",
        ":param minutes: Minimum duration for level flight (minutes)",
        ":param altitude: Minimum altitude threshold (feet)",
        ":param timezone: Timezone for output formatting",
        ":param api_url: Base URL for data API",
        ":param noise_method: Noise detection method ('simple' or 'dbscan')",
        ":param dbscan_eps: DBSCAN epsilon parameter",
        ":param simple_jump_threshold: Jump threshold for simple method",
        ":param simple_window_size: Window size for simple method",
    ]
    expected = "\n" + "\n".join(("        " + line) if line else "" for line in lines) + "\n        "
    assert init.__doc__ == expected
    assert quelmar.AltitudeAnalyzer.analyze.__defaults__ == (False,)


def test_methods_bind_like_functions():
    A = quelmar.AltitudeAnalyzer
    analyzer = A.__new__(A)
    bound = analyzer.fetch_data
    assert bound.__self__ is analyzer and bound.__func__ is A.__dict__["fetch_data"]
    assert A.fetch_data is A.__dict__["fetch_data"]
    assert str(inspect.signature(bound)) == "(fid: 'int') -> 'Tuple[Optional[pd.DataFrame], float]'"
    assert inspect.isroutine(A.fetch_data)
    assert repr(A.fetch_data).startswith("<function AltitudeAnalyzer.fetch_data at 0x")


def test_help_shows_true_signatures():
    text = subprocess.run(
        [sys.executable, "-c", "import vantrosk.quelmar as q; help(q.AltitudeAnalyzer)"],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "PAGER": "cat", "TERM": "dumb"},
    ).stdout
    assert "analyze(self, silent: 'bool' = False) -> 'Dict[Any]'" in text
    assert "simple_window_size: 'int' = 30" in text
    assert "Core class for processing altitude data" in text


def test_function_type_is_not_a_module_global():
    func_type = type(quelmar.cli)
    assert func_type not in [value for value in vars(quelmar).values() if isinstance(value, type)]
    with pytest.raises(TypeError):
        func_type()


def test_rebinding_constants_keeps_constructor_defaults(monkeypatch):
    before = quelmar.AltitudeAnalyzer.__init__.__defaults__
    monkeypatch.setattr(quelmar, "DEFAULT_API_URL", "http://elsewhere/")
    monkeypatch.setattr(quelmar, "DEFAULT_JUMP_THRESHOLD", 1)
    monkeypatch.setattr(quelmar, "DEFAULT_WINDOW_SIZE", 2)
    assert quelmar.AltitudeAnalyzer.__init__.__defaults__ == before
    analyzer = quelmar.AltitudeAnalyzer(1)
    assert (analyzer.api_url, analyzer.simple_jump_threshold, analyzer.simple_window_size) == (
        before[4],
        5000,
        30,
    )


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)


def test_import_is_silent_and_installs_warning_filters():
    result = run_python(
        "import warnings, urllib3\n"
        "import vantrosk.quelmar\n"
        "warnings.warn('later', FutureWarning)\n"
        "warnings.warn('insecure', urllib3.exceptions.InsecureRequestWarning)\n"
        "warnings.warn('other', UserWarning)\n"
    )
    assert result.returncode == 0
    assert result.stdout == ""
    # Only the unrelated warning is shown.
    assert "UserWarning: other" in result.stderr
    assert "FutureWarning" not in result.stderr and "insecure" not in result.stderr


def test_reimport_returns_same_module_without_rerunning_body():
    result = run_python(
        "import sys, warnings\n"
        "import vantrosk.quelmar as first\n"
        "count = len(warnings.filters)\n"
        "first.DEFAULT_TIMEOUT = 99\n"
        "del sys.modules['vantrosk.quelmar']\n"
        "import vantrosk.quelmar as second\n"
        "assert second is first, 'new module object'\n"
        "assert second.DEFAULT_TIMEOUT == 99, 'body ran again'\n"
        "assert len(warnings.filters) == count, 'filters added twice'\n"
        "print('ok')\n"
    )
    assert result.stdout == "ok\n", result.stderr


def test_failed_body_leaves_nothing_behind_and_retry_starts_over():
    result = run_python(
        "import builtins, sys\n"
        "real_import = builtins.__import__\n"
        "def failing(name, *args, **kwargs):\n"
        "    if name == 'sklearn.cluster':\n"
        "        raise ModuleNotFoundError(\"No module named 'sklearn.cluster'\")\n"
        "    return real_import(name, *args, **kwargs)\n"
        "builtins.__import__ = failing\n"
        "try:\n"
        "    import vantrosk.quelmar\n"
        "except ModuleNotFoundError as e:\n"
        "    print('failed:', e)\n"
        "assert 'vantrosk.quelmar' not in sys.modules\n"
        "builtins.__import__ = real_import\n"
        "import vantrosk.quelmar as q\n"
        "print(sorted(n for n in vars(q) if not n.startswith('__'))[:3], q.cli.__name__)\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "failed: No module named 'sklearn.cluster'\n['AltitudeAnalyzer', 'Any', 'DBSCAN'] cli\n"


def test_from_import_of_a_missing_name():
    result = run_python(
        "import sklearn.metrics\n"
        "del sklearn.metrics.silhouette_score\n"
        "try:\n"
        "    import vantrosk.quelmar\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e)\n"
    )
    assert result.stdout == "ImportError cannot import name silhouette_score\n", result.stderr


def test_from_import_falls_back_to_loaded_submodule():
    # requests.adapters is found as an attribute normally; removing the
    # attribute leaves the loaded submodule in sys.modules to fall back on.
    result = run_python(
        "import sys, typing, types\n"
        # The libraries come in first: older numpy reads typing.Dict while importing.
        "import numpy.ma, pandas, sklearn.cluster, sklearn.metrics, requests, urllib3, pytz\n"
        "fake = types.ModuleType('typing.Dict')\n"
        "sys.modules['typing.Dict'] = fake\n"
        "real = typing.Dict\n"
        "del typing.Dict\n"
        "import vantrosk.quelmar as q\n"
        "print(q.Dict is fake)\n"
    )
    assert result.stdout == "True\n", result.stderr


REFUSED = "ImportError | Interpreter change detected - this module can only be loaded into one interpreter per process."


@pytest.mark.parametrize("config", ["legacy", "isolated"])
@pytest.mark.parametrize("main_first", [True, False], ids=["main-first", "sub-first"])
def test_subinterpreter_import_is_refused(config, main_first):
    # A refused import leaves nothing behind: the main interpreter can import
    # afterwards, and every sub-interpreter is refused the same way.
    result = run_python(
        "import _interpreters\n"
        "def import_in_sub():\n"
        f"    interp = _interpreters.create({config!r})\n"
        "    error = _interpreters.exec(interp, 'import vantrosk.quelmar')\n"
        "    _interpreters.destroy(interp)\n"
        "    print(error.type.__name__, '|', error.msg)\n"
        f"if {main_first}:\n"
        "    import vantrosk.quelmar\n"
        "import_in_sub()\n"
        "import vantrosk.quelmar as q\n"
        "print(q.DEFAULT_TIMEOUT)\n"
        "import_in_sub()\n"
    )
    assert result.stdout.splitlines() == [REFUSED, "10", REFUSED], result.stderr


def test_exec_step_on_another_module_object_is_refused():
    result = run_python(
        "import ctypes, types\n"
        "import vantrosk.quelmar as q\n"
        "api = ctypes.pythonapi\n"
        "api.PyModule_GetDef.restype = ctypes.c_void_p\n"
        "api.PyModule_GetDef.argtypes = [ctypes.py_object]\n"
        "api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]\n"
        "api.PyModule_ExecDef.restype = ctypes.c_int\n"
        "other = types.ModuleType('vantrosk.quelmar')\n"
        "try:\n"
        "    api.PyModule_ExecDef(other, api.PyModule_GetDef(q))\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    assert result.stdout == "Module 'quelmar' has already been imported. Re-initialisation is not supported.\n", (
        result.stderr
    )
