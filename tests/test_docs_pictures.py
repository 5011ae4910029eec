"""The README's pictures of what counts as a level flight, and the figures it quotes,
measured again on the recorded flights by the script that draws them."""

from __future__ import annotations

import subprocess
import sys

import pytest

from conftest import FLIGHTS_DIR, REPO_ROOT

pytest.importorskip("matplotlib")
pytestmark = pytest.mark.skipif(not FLIGHTS_DIR.is_dir(), reason="../shared/flights is absent")

# Picture, then what the script measures on the samples, as the README quotes it.
CLAIMS = {
    "level-rounding.png": ["20:22:01 to 2020-06-30 20:32:36 (00:10:35)", "from 20:21:30 to 20:36:15 (14 min 45 s)"],
    "level-strictly-above.png": ["508 samples", "from 12:18:50 to 14:11:20 (1 h 52 min 30 s)",
                                 "reported with altitude 10000: False", "14:11:20', '01:52:30']]"],
    "level-merged-across-an-excursion.png": ["18:30:33 to 2018-05-30 19:34:32 (01:03:59)", "1,950 ft at 19:08:31"],
    "level-kept-glitch.png": ["12:16:10 to 2022-07-13 12:18:50 (00:02:40), 161 kept samples",
                              "35,975 ft at 12:16:08", "12:16:08'], ['2022-07-13 12:22:39'"],
}  # fmt: skip


@pytest.fixture(scope="module")
def drawn(tmp_path_factory):
    out = tmp_path_factory.mktemp("docs")
    done = subprocess.run([sys.executable, str(REPO_ROOT / "docs" / "make_level_pictures.py"),
                           "--flights", str(FLIGHTS_DIR), "--out", str(out)],
                          cwd=REPO_ROOT, capture_output=True, text=True, timeout=240)  # fmt: skip
    assert done.returncode == 0, done.stderr
    return out, dict(line.split(": ", 1) for line in done.stdout.splitlines())


@pytest.mark.parametrize("picture", sorted(CLAIMS))
def test_each_picture_is_drawn_and_its_figures_are_the_readmes(drawn, picture):
    out, measured = drawn
    assert (out / picture).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    for fragment in CLAIMS[picture]:
        assert fragment in measured[picture]
    assert f"docs/{picture}" in (REPO_ROOT / "README.md").read_text(encoding="utf-8")
