"""The type stubs describe the built module."""

import pathlib
import subprocess
import sys

import vantrosk.quelmar as quelmar

CONFIG = pathlib.Path(__file__).with_name("stubtest.ini")


def test_stubs_and_marker_are_installed():
    package = pathlib.Path(quelmar.__file__).parent
    assert (package / "quelmar.pyi").is_file()
    assert (package / "py.typed").is_file()


def test_stubtest_finds_no_difference(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "vantrosk.quelmar", "--mypy-config-file", str(CONFIG)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success: no issues found in 1 module" in done.stdout
