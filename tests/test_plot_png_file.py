"""PNG files written from a drawn canvas read back, by Pillow, as the very pixels drawn,
with their size in dots per inch and their text metadata."""

from __future__ import annotations

import numpy as np
import pytest

PIL = pytest.importorskip("PIL.Image")

from vantrosk.plot.png_file import write_png  # noqa: E402


def image(opaque):
    rng = np.random.default_rng(7)
    rgba = rng.integers(0, 256, size=(37, 53, 4), dtype=np.uint8)
    rgba[10:20] = 255  # flat paper, as most of a picture is
    rgba[..., 3] = 255 if opaque else rng.integers(0, 256, size=(37, 53), dtype=np.uint8)
    return rgba


@pytest.mark.parametrize(
    ("opaque", "title"),
    [(True, "Flight 6 · simple filter · 3 level flights"), (False, "Flight ² · 航班 · 0 level flights")],
)
def test_a_written_png_reads_back_as_the_pixels_and_metadata_given(tmp_path, opaque, title):
    rgba = image(opaque)
    path = tmp_path / "picture.png"
    write_png(path, rgba, dpi=100, text={"Software": "vantrosk", "Title": title})
    with PIL.open(path) as read:
        read.load()
        assert read.mode == "RGBA"
        np.testing.assert_array_equal(np.asarray(read), rgba)
        assert read.text == {"Software": "vantrosk", "Title": title}
        assert [round(d) for d in read.info["dpi"]] == [100, 100]
