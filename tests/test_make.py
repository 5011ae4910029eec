"""The Makefile's commands as the README gives them, read with ``make -n`` (nothing is built)."""

from __future__ import annotations

import re
import shutil
import subprocess

import pytest

from conftest import REPO_ROOT

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="make is not installed")


def planned(*args) -> str:
    return subprocess.run(["make", "-n", *args], cwd=REPO_ROOT, capture_output=True, text=True, check=True).stdout


def default_host() -> str:
    [host] = re.findall(r"'api_host',[^)]*?value: '([^']*)'", (REPO_ROOT / "meson.options").read_text())
    return host


@pytest.mark.parametrize("args,host", [(["API_HOST=127.0.0.1:8443"], "127.0.0.1:8443"), ([], None)])
def test_install_always_names_the_host_so_a_plain_install_restores_the_default(args, host):
    # The build folder keeps the options of its last configuration: a build without
    # -Dapi_host after one with it would keep the other host.
    assert re.findall(r"-Dapi_host=(\S+)", planned("install", *args)) == [host or default_host()]


def test_service_runs_from_the_repository_root_and_says_what_it_prints():
    commands = planned("service", "SERVICE_PORT=8080")
    assert "its base URL, for api_url or --api-url" in commands
    assert re.search(r"\.venv/bin/python -m service --port 8080\b", commands)


def test_pre_commit_hooks_run_the_checks_of_make_lint():
    yaml = pytest.importorskip("yaml")
    config = yaml.safe_load((REPO_ROOT / ".pre-commit-config.yaml").read_text())
    hooks = {hook["id"]: hook for repo in config["repos"] for hook in repo["hooks"]}
    assert set(hooks) == {"ruff-check", "ruff-format", "mypy", "clang-format"}
    lint = planned("lint")
    for hook in hooks.values():
        # The same tool from .venv with the same options, as `make lint` runs it.
        assert hook["language"] == "system"
        assert hook["entry"] in lint, hook["id"]


@pytest.mark.parametrize("target", ["bench", "bench-peers"])
def test_the_peers_benchmark_installs_polars_and_takes_its_arguments(target):
    commands = planned(target, "PEERS_BENCH_ARGS=--scale 0.1")
    assert re.search(r"pip install --quiet .*\"polars>=\d", commands)
    assert re.search(r"\.venv/bin/python -m bench\.peers --scale 0\.1$", commands, re.M)
