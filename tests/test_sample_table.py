"""The pandas releases the native stages are verified against."""

from __future__ import annotations

import pathlib
import re
import tomllib

import pandas as pd

from vantrosk import _kernels

PYPROJECT = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"


def release(text):
    return tuple(int(part) for part in re.match(r"(\d+)\.(\d+)\.(\d+)", text).groups())


def test_installed_pandas_is_a_verified_release():
    # make test runs this at the newest pandas the package allows,
    # make test-oldest at its lower bound.
    lowest, first_unverified = _kernels.verified_pandas()
    assert lowest <= release(pd.__version__) < first_unverified, pd.__version__


def test_verified_range_starts_at_the_lowest_pandas_the_package_admits():
    dependencies = tomllib.loads(PYPROJECT.read_text())["project"]["dependencies"]
    (bound,) = [d.split(">=")[1] for d in dependencies if d.startswith("pandas>=")]
    assert _kernels.verified_pandas()[0] == release(bound)
