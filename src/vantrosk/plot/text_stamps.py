"""An Agg canvas that rasterises each text once and stamps it from then on.

Recent matplotlib shapes and renders a text glyph by glyph in Python, a few
milliseconds for a tick label: the texts of a flight picture (ticks, axis labels,
the legend, level-flight labels) were a third of its cost. Most of them come back
picture after picture ("30,000", "Altitude (ft)", "minimum altitude 10,000 ft"), so
the canvas rasterises a text into one coverage image at a whole-pixel origin (as
matplotlib did up to 3.10), keeps the image, and later draws only blend it in.

A text is rasterised anew whenever anything that shapes it differs: the string, the
font files, the size, the dpi, the angle, antialiasing or the hinting setting. Math
text, and text with font features or a language of its own, take matplotlib's own way.
"""

from __future__ import annotations

import math
from collections import OrderedDict
from typing import Any

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg, RendererAgg, get_hinting_flag
from matplotlib.font_manager import fontManager
from numpy.typing import NDArray

# A stamp: the text's coverage image, its offset from the text's origin (pixels,
# x right and y down before rotation) and its descent.
_Stamp = tuple[NDArray[np.uint8], float, float, float]

_STAMPS_KEPT = 4096  # a few hundred texts a picture, most of them shared by the next
_stamps: OrderedDict[tuple[Any, ...], _Stamp] = OrderedDict()


class StampingRenderer(RendererAgg):
    """``RendererAgg`` whose plain texts are drawn from kept coverage images."""

    def draw_text(self, gc: Any, x: float, y: float, s: str, prop: Any, angle: float, ismath: Any = False,
                  mtext: Any = None) -> None:  # fmt: skip
        if ismath or not s or _shaped_apart(mtext):
            super().draw_text(gc, x, y, s, prop, angle, ismath=ismath, mtext=mtext)
            return
        image, x_offset, y_offset, descent = self._stamp(s, prop, gc.get_antialiased())
        if image.size == 0:
            return  # only blanks: nothing to blend
        radians = math.radians(angle)
        x = round(x + x_offset + descent * math.sin(radians))
        y = round(y + y_offset + descent * math.cos(radians))
        self._renderer.draw_text_image(image, x, y + 1, angle, gc)

    def _stamp(self, s: str, prop: Any, antialiased: bool) -> _Stamp:
        flags = get_hinting_flag()
        files = tuple(fontManager._find_fonts_by_props(prop))
        key = (s, files, prop.get_size_in_points(), self.dpi, bool(antialiased), str(flags))
        stamp = _stamps.get(key)
        if stamp is not None:
            _stamps.move_to_end(key)
            return stamp
        font = self._prepare_font(prop)
        font.set_text(s, 0, flags=flags)  # the angle is applied when the image is blended
        font.draw_glyphs_to_bitmap(antialiased=antialiased)
        x_offset, y_offset = font.get_bitmap_offset()
        image = np.array(font.get_image(), dtype=np.uint8, copy=True)
        stamp = (image, x_offset / 64.0, y_offset / 64.0, font.get_descent() / 64.0)
        _stamps[key] = stamp
        if len(_stamps) > _STAMPS_KEPT:
            _stamps.popitem(last=False)
        return stamp


def _shaped_apart(mtext: Any) -> bool:
    """Whether the text asks for font features or a language of its own (newer matplotlib)."""
    if mtext is None:
        return False
    features = getattr(mtext, "get_fontfeatures", None)
    language = getattr(mtext, "get_language", None)
    return bool(features is not None and features()) or bool(language is not None and language())


class StampingCanvas(FigureCanvasAgg):
    """``FigureCanvasAgg`` drawing with a ``StampingRenderer``."""

    def get_renderer(self) -> RendererAgg:
        width, height = self.get_width_height(physical=True)
        key = (width, height, self.figure.dpi)
        if self._lastKey != key:
            self.renderer = StampingRenderer(width, height, self.figure.dpi)
            self._lastKey = key
        return self.renderer
