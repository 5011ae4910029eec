"""Import time of vantrosk.quelmar beyond that of the libraries it imports.

Fresh interpreters only, since a second import in one process costs nothing.
Two measurements:

- "after dependencies": one process imports every library the module body
  imports, then the module; the second interval is the module's own cost
  (loading the shared object, running the body, building the classes).
- "difference": the median import of the module alone in fresh processes
  minus the median import of the libraries alone, run alternately. It agrees
  with the first within the noise of importing pandas and scikit-learn.
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys

from bench.conftest import extra_results
from bench.inputs import REPO_ROOT

RUNS = int(os.environ.get("BENCH_IMPORT_RUNS", "8"))
# The difference of two imports of pandas and scikit-learn resolves tens of
# milliseconds at best; a few runs show that it agrees.
DIFFERENCE_RUNS = int(os.environ.get("BENCH_IMPORT_DIFFERENCE_RUNS", "4"))

# What the module body imports, in its order.
DEPENDENCIES = (
    "import time, pytz, logging, argparse, numpy, pandas, requests, urllib3, warnings\n"
    "from requests.adapters import HTTPAdapter\n"
    "from urllib3.util.retry import Retry\n"
    "from sklearn.cluster import DBSCAN\n"
    "from sklearn.metrics import silhouette_score\n"
    "from typing import Dict, List, Optional, Tuple, Any, Union\n"
)

PROGRAMS = {
    "after_dependencies": (
        "import time as _t\n_a = _t.perf_counter()\n"
        + DEPENDENCIES
        + "_b = _t.perf_counter()\nimport vantrosk.quelmar\n_c = _t.perf_counter()\n"
        "print(_b - _a, _c - _b)\n"
    ),
    "module_alone": (
        "import time as _t\n_a = _t.perf_counter()\nimport vantrosk.quelmar\n_b = _t.perf_counter()\nprint(_b - _a)\n"
    ),
    "dependencies_alone": (
        "import time as _t\n_a = _t.perf_counter()\n" + DEPENDENCIES + "_b = _t.perf_counter()\nprint(_b - _a)\n"
    ),
}


def run(program: str) -> list[float]:
    # -I: no user site, no PYTHON* variables, no current directory on the path.
    done = subprocess.run(
        [sys.executable, "-I", "-c", program], cwd=REPO_ROOT, capture_output=True, text=True, check=True
    )
    return [float(x) for x in done.stdout.split()]


def test_import_overhead():
    samples = {name: [] for name in ("dependencies", "own", "module_alone", "dependencies_alone")}
    run(PROGRAMS["after_dependencies"])  # warm the file cache
    for i in range(RUNS):
        dependencies, own = run(PROGRAMS["after_dependencies"])
        samples["dependencies"].append(dependencies)
        samples["own"].append(own)
        if i < DIFFERENCE_RUNS:
            samples["module_alone"] += run(PROGRAMS["module_alone"])
            samples["dependencies_alone"] += run(PROGRAMS["dependencies_alone"])
    result = {name: sorted(values) for name, values in samples.items()}
    result["difference"] = statistics.median(samples["module_alone"]) - statistics.median(samples["dependencies_alone"])
    extra_results["imports"] = result
