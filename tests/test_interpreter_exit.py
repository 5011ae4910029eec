"""Interpreter exit while daemon threads are inside the module.

At exit CPython ends a daemon thread that wants the GIL back with
pthread_exit, which unwinds the C++ frames of the module with a forced
unwind; the process must still exit cleanly, whatever the thread was doing.
Each case runs in a subprocess of its own, a few times, since where the
threads are when the interpreter finalizes differs from run to run."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from service import running_service

RUNS = 3

# Four daemon threads loop on `work()` while the main thread sleeps and
# returns; the setup builds what the work needs before the threads start.
PROGRAM = """
import threading, time
import numpy as np, pandas as pd
import vantrosk.quelmar as q
import vantrosk._kernels as kernels

times = pd.date_range("2024-01-01", periods=3000, freq="4s", tz="UTC")
values = np.where(np.arange(3000) % 97 == 0, 60000, 30000 + np.arange(3000) % 400)
df = pd.DataFrame({"time": times, "value": values})
level = pd.DataFrame({"time": times, "value": 35000})
api_url = API_URL
SETUP

def loop():
    while True:
        work()

for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(1)
print("main returns", flush=True)
"""

CASES = {
    "simple filter": ("", "def work(): q.AltitudeAnalyzer(1).simple_noise_filter(df)"),
    "DBSCAN filter": (
        "",
        "def work(): q.AltitudeAnalyzer(1, noise_method='dbscan').dbscan_noise_filter(df)",
    ),
    # Not the DBSCAN filter through scikit-learn: numpy's np.unique (numpy 2.5)
    # aborts the process itself when a daemon thread is ended inside it.
    "plain pandas (the control)": ("", "def work(): df['value'].rolling(30, center=True).median()"),
    "detection": ("", "def work(): q.AltitudeAnalyzer(1, minutes=1).detect_level_flights(level)"),
    "failing stage inside an except block": (
        "",
        "def work():\n"
        "    try:\n"
        "        raise KeyError('outer')\n"
        "    except KeyError:\n"
        "        q.AltitudeAnalyzer(1).simple_noise_filter(None)",
    ),
    "fetch": ("", "def work(): q.AltitudeAnalyzer(1, api_url=api_url).fetch_data()"),
    "whole analysis": ("", "def work(): q.AltitudeAnalyzer(1, api_url=api_url, minutes=1).analyze_flight(1)"),
    "kernels": (
        "column = df['value'].to_numpy(dtype='float64'); labels = np.zeros(3000, dtype='int64')",
        "def work():\n"
        "    kernels.dbscan_labels(column, 0.51, 5)\n"
        "    kernels.silhouette(column, labels)\n"
        "    kernels.summation_chunk(10367)",
    ),
}


@pytest.fixture(scope="module")
def api_url():
    with running_service() as svc:
        yield svc.base_url


@pytest.mark.parametrize("case", CASES)
def test_exit_with_daemon_threads_inside_the_module(case, api_url):
    setup, work = CASES[case]
    program = textwrap.dedent(PROGRAM).replace("API_URL", repr(api_url)).replace("SETUP", setup + "\n" + work)
    for run in range(RUNS):
        result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
        assert (result.returncode, result.stdout) == (0, "main returns\n"), (run, result.stderr[-3000:])
