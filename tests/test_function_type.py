"""The module's function objects through their life: collection, re-entry, pickling."""

import subprocess
import sys
import textwrap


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
