"""Texts drawn from kept coverage images land where matplotlib's own Agg canvas puts
them, at every angle and weight, and a text drawn from a kept image is the text
shaped afresh, pixel for pixel."""

from __future__ import annotations

import numpy as np
import pytest

pytest.importorskip("matplotlib")

from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

from vantrosk.plot import text_stamps  # noqa: E402

TEXTS = [  # (text, angle, weight, size)
    ("30,000", 0, "normal", 12),
    ("Altitude (ft)", 90, "normal", 13),
    ("FL350 · 36 min", 0, "bold", 12),
    ("107,700 ft", 30, "bold", 11),
    ("Flight level", 270, "normal", 13),
    ("gjpqy descenders", -45, "normal", 15),
]


def drawn(canvas_class, text, angle, weight, size):
    """The RGB pixels of a small figure holding one text, on the given canvas."""
    fig = Figure(figsize=(3, 3), dpi=100)
    canvas = canvas_class(fig)
    fig.text(0.37, 0.41, text, rotation=angle, fontweight=weight, fontsize=size, ha="center", va="center")
    canvas.draw()
    return np.asarray(canvas.buffer_rgba())[..., :3].copy()


def inked(pixels):
    """(left, top, right, bottom) of the pixels darker than the paper."""
    ys, xs = np.nonzero(pixels.min(axis=2) < 128)
    return xs.min(), ys.min(), xs.max(), ys.max()


@pytest.mark.parametrize(("text", "angle", "weight", "size"), TEXTS)
def test_a_stamped_text_lands_where_matplotlib_draws_it(text, angle, weight, size):
    ours = drawn(text_stamps.StampingCanvas, text, angle, weight, size)
    stock = drawn(FigureCanvasAgg, text, angle, weight, size)
    # matplotlib places each glyph at a fraction of a pixel, a stamp at a whole one
    assert np.abs(np.subtract(inked(ours), inked(stock))).max() <= (1 if angle == 0 else 2)
    # the same ink (a bold text has a third more), give or take antialiasing at the glyphs' edges
    assert abs(int((ours < 128).sum()) - int((stock < 128).sum())) <= 0.1 * (stock < 128).sum()


def test_a_kept_text_draws_as_the_text_shaped_afresh(monkeypatch):
    monkeypatch.setattr(text_stamps, "_shaped", type(text_stamps._shaped)())
    first = [drawn(text_stamps.StampingCanvas, *case) for case in TEXTS]  # every text shaped
    shaped = dict(text_stamps._shaped)
    assert {text for text, *_ in TEXTS} <= {key[0] for key in shaped}
    again = [drawn(text_stamps.StampingCanvas, *case) for case in TEXTS]  # every one from what was kept
    assert text_stamps._shaped == shaped
    for a, b in zip(first, again, strict=True):
        np.testing.assert_array_equal(a, b)


def test_texts_beyond_the_kept_number_push_out_the_oldest(monkeypatch):
    monkeypatch.setattr(text_stamps, "_shaped", type(text_stamps._shaped)())
    monkeypatch.setattr(text_stamps, "_SHAPED_KEPT", 2)
    for text in ("one", "two", "three"):
        drawn(text_stamps.StampingCanvas, text, 0, "normal", 12)
    kept = [key[0] for key in text_stamps._shaped]
    assert len(kept) == 2 and "three" in kept and "one" not in kept
