"""The module's function objects through their life: collection, re-entry, pickling."""

import copy
import pickle
import subprocess
import sys
import textwrap

import pandas
import pytest

import vantrosk.quelmar as quelmar


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_function_resurrected_after_collector_cleared_it_stays_usable():
    # The per-call lambda of detect_level_flights is caught, put in a cycle
    # whose finalizers bring it back after the collector has cleared it.
    result = run_python(
        """
        import gc, weakref, pandas as pd, vantrosk.quelmar as q
        cap = []; real = pd.Series.apply
        pd.Series.apply = lambda s, f, *a, **k: (cap.append(f), real(s, f, *a, **k))[1]
        t = pd.date_range("2024-01-01", periods=60, freq="10s", tz="UTC")
        q.AltitudeAnalyzer(1, minutes=1).detect_level_flights(pd.DataFrame({"time": t, "value": 35000}))
        pd.Series.apply = real; func = cap.pop()
        class LateFin:
            __slots__ = ("ref",)
            def __del__(self):
                global func; func = self.ref()
        class Cyclic(tuple):
            __slots__ = ()
            def __del__(self):
                self[1].ref = weakref.ref(self[0]); global latefin; del latefin
        latefin = LateFin(); cyc = tuple.__new__(Cyclic, (func, latefin)); func.cycle = cyc
        del func, cyc; gc.collect()
        print(repr(func).split(" at ")[0])
        print(func.__name__, func.__module__, func.__defaults__, func.__annotations__, func.__code__.co_varnames)
        print(vars(func), func(pd.Timedelta(seconds=70)))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "<function AltitudeAnalyzer.detect_level_flights.<locals>.<lambda>",
        "<lambda> vantrosk.quelmar None {} ('td',)",
        "{} 00:01:10",
    ]


@pytest.mark.parametrize(
    "stage,stack_mib",
    [
        ("simple_noise_filter", 5),
        ("dbscan_noise_filter", 5),
        ("detect_level_flights", 5),
        ("analyze_flight", 5),
        ("simple_noise_filter", 1),
    ],
)
def test_deep_reentry_raises_recursion_error(stage, stack_mib):
    # A logger that calls back into the stage it logs for; the Python
    # recursion limit is far above what the thread's stack can hold.
    result = run_python(
        f"""
        import sys, threading, pandas as pd, vantrosk.quelmar as q
        class Reentering:
            def debug(self, message):
                getattr(analyzer, {stage!r})(*arguments)
            warning = error = debug
        analyzer = q.AltitudeAnalyzer(1, api_url="http://127.0.0.1:9/")
        analyzer.logger = Reentering()
        times = pd.date_range("2024-01-01", periods=60, freq="10s", tz="UTC")
        arguments = (1,) if {stage!r} == "analyze_flight" else (pd.DataFrame({{"time": times, "value": 35000.0}}),)
        def run():
            try:
                getattr(analyzer, {stage!r})(*arguments)
            except RecursionError as e:
                print(type(e).__name__)
        sys.setrecursionlimit(100000)
        threading.stack_size({stack_mib} << 20)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        """
    )
    assert (result.returncode, result.stdout) == (0, "RecursionError\n"), result.stderr[-2000:]


def module_callables():
    function_type = type(quelmar.cli)
    found = [value for value in vars(quelmar).values() if type(value) is function_type]
    for cls in (quelmar.AltitudeAnalyzer, quelmar.LoggerRedirectFilter):
        found += [value for value in vars(cls).values() if type(value) is function_type]
    return found


@pytest.mark.parametrize("function", module_callables(), ids=lambda function: function.__qualname__)
def test_function_pickles_by_reference_like_a_python_function(function):
    for dumps in (pickle.dumps, pickle._dumps):  # the C pickler and the pure-Python one
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(dumps(function, protocol)) is function, (dumps, protocol)
    assert copy.copy(function) is function
    assert copy.deepcopy([function])[0] is function


def test_every_public_callable_is_covered():
    assert sorted(function.__qualname__ for function in module_callables()) == sorted(
        ["_create_session", "cli", "LoggerRedirectFilter.filter"]
        + [
            f"AltitudeAnalyzer.{name}"
            for name in (
                "__init__",
                "fetch_data",
                "simple_noise_filter",
                "dbscan_noise_filter",
                "detect_level_flights",
                "analyze_flight",
                "analyze",
            )
        ]
    )


def test_local_function_does_not_pickle_like_a_python_one(monkeypatch):
    # The per-call lambda of detect_level_flights lives in no namespace.
    captured = []
    apply = pandas.Series.apply
    monkeypatch.setattr(pandas.Series, "apply", lambda s, f, *a, **k: (captured.append(f), apply(s, f, *a, **k))[1])
    times = pandas.date_range("2024-01-01", periods=60, freq="10s", tz="UTC")
    quelmar.AltitudeAnalyzer(1, minutes=1).detect_level_flights(pandas.DataFrame({"time": times, "value": 35000}))
    monkeypatch.undo()

    def outer():
        return lambda td: td

    for function in (captured[0], outer()):
        with pytest.raises(AttributeError, match=r"^Can't get local object '.*<locals>\.<lambda>'$"):
            pickle.dumps(function)
