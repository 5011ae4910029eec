"""An Agg canvas that rasterises each text once and stamps it from then on.

Recent matplotlib shapes and renders a text glyph by glyph in Python, a few
milliseconds for a tick label: the texts of a flight picture (ticks, axis labels,
the legend, level-flight labels) were a third of its cost. Most of them come back
picture after picture ("30,000", "Altitude (ft)", "minimum altitude 10,000 ft"), so
the canvas shapes a text once, for its measure and its coverage image at a
whole-pixel origin (as matplotlib did up to 3.10), keeps both, and later measures
and draws only look them up and blend the image in.

A text is shaped anew whenever anything that shapes it differs: the string, the font
files, the size, the dpi or the hinting setting (the angle is applied by the blend). Math
text, and text with font features or a language of its own, take matplotlib's own way.
"""

from __future__ import annotations

import math
from collections import OrderedDict
from typing import TYPE_CHECKING, Any

import matplotlib
import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg, RendererAgg, get_hinting_flag
from matplotlib.font_manager import fontManager, get_font
from numpy.typing import NDArray

if TYPE_CHECKING:
    from matplotlib.typing import RcKeyType

# A stamp: the text's coverage image, its offset from the text's origin (pixels,
# x right and y down before rotation) and its descent.
_Stamp = tuple[NDArray[np.uint8], float, float, float]


class _Shaped:
    """A text shaped once: its extent (width, height, descent in pixels) and its stamps
    (antialiased or not), made from the one shaping."""

    __slots__ = ("extent", "stamps")

    def __init__(self, extent: tuple[float, float, float]) -> None:
        self.extent = extent
        self.stamps: dict[bool, _Stamp] = {}


# (font files, size, dpi): a font's ascent, descent and line gap in pixels, as
# matplotlib reads them from its tables for the layout of every text.
_line_metrics: dict[tuple[Any, ...], tuple[float | None, float | None, float | None]] = {}

_SHAPED_KEPT = 4096  # a few hundred texts a picture, most of them shared by the next
_shaped: OrderedDict[tuple[Any, ...], _Shaped] = OrderedDict()


class StampingRenderer(RendererAgg):
    """``RendererAgg`` that shapes each plain text once: measured and drawn from what it kept."""

    def get_text_width_height_descent(self, s: str, prop: Any, ismath: Any) -> tuple[float, float, float]:
        if ismath:  # math and TeX: matplotlib's own way
            return super().get_text_width_height_descent(s, prop, ismath)
        return self._shaped_text(s, prop, antialiased=True).extent

    def _get_font_height_metrics(self, prop: Any) -> tuple[float | None, float | None, float | None]:
        """The font's line metrics for text layout (newer matplotlib asks its renderer
        first): read from the font's tables once, not for every text laid out."""
        files = _font_files(prop)
        key = (files, prop.get_size_in_points(), self.dpi)
        metrics = _line_metrics.get(key)
        if metrics is None:
            metrics = _line_metrics[key] = _font_line_metrics(get_font(list(files)), key[1], self.dpi)
        return metrics

    def draw_text(self, gc: Any, x: float, y: float, s: str, prop: Any, angle: float, ismath: Any = False,
                  mtext: Any = None) -> None:  # fmt: skip
        if ismath or not s or _shaped_apart(mtext):
            super().draw_text(gc, x, y, s, prop, angle, ismath=ismath, mtext=mtext)
            return
        antialiased = bool(gc.get_antialiased())
        image, x_offset, y_offset, descent = self._shaped_text(s, prop, antialiased).stamps[antialiased]
        if image.size == 0:
            return  # only blanks: nothing to blend
        radians = math.radians(angle)
        x = round(x + x_offset + descent * math.sin(radians))
        y = round(y + y_offset + descent * math.cos(radians))
        self._renderer.draw_text_image(image, x, y + 1, angle, gc)

    def _shaped_text(self, s: str, prop: Any, antialiased: bool) -> _Shaped:
        """The text shaped with the font, size and hinting in force, with a stamp of the
        given antialiasing: kept, or shaped and rasterised now."""
        flags = get_hinting_flag()
        files = _font_files(prop)
        key = (s, files, prop.get_size_in_points(), self.dpi, str(flags))
        shaped = _shaped.get(key)
        if shaped is not None:
            _shaped.move_to_end(key)
            if antialiased in shaped.stamps:
                return shaped
        font = self._prepare_font(prop)
        font.set_text(s, 0, flags=flags)  # the angle is applied when the stamp is blended
        if shaped is None:
            width, height = font.get_width_height()  # 26.6 fixed point, as the descent
            shaped = _Shaped((width / 64.0, height / 64.0, font.get_descent() / 64.0))
            _shaped[key] = shaped
            if len(_shaped) > _SHAPED_KEPT:
                _shaped.popitem(last=False)
        font.draw_glyphs_to_bitmap(antialiased=antialiased)
        x_offset, y_offset = font.get_bitmap_offset()
        image = np.array(font.get_image(), dtype=np.uint8, copy=True)
        shaped.stamps[antialiased] = (image, x_offset / 64.0, y_offset / 64.0, shaped.extent[2])
        return shaped


_FAMILY_SETTINGS: tuple[RcKeyType, ...] = (
    "font.family",
    "font.serif",
    "font.sans-serif",
    "font.cursive",
    "font.fantasy",
    "font.monospace",
)
_files_of: dict[tuple[Any, ...], tuple[Any, ...]] = {}


def _font_files(prop: Any) -> tuple[Any, ...]:
    """The font files matplotlib draws ``prop`` with. Finding them costs a third of a
    millisecond, and text layout asks for every text: kept per font description,
    the families the settings name and the fonts known."""
    rc = matplotlib.rcParams
    key = (
        tuple(prop.get_family()), prop.get_slant(), prop.get_variant(), prop.get_weight(), prop.get_stretch(),
        prop.get_file(), tuple(tuple(rc[name]) for name in _FAMILY_SETTINGS), len(fontManager.ttflist),
    )  # fmt: skip
    files = _files_of.get(key)
    if files is None:
        files = _files_of[key] = tuple(fontManager._find_fonts_by_props(prop))
    return files


def _font_line_metrics(font: Any, size: float, dpi: float) -> tuple[float | None, float | None, float | None]:
    """Ascent, descent and line gap in pixels from the font's OS/2 table, else its hhea table,
    as matplotlib's text layout reads them; (None, None, None) when it has neither."""
    for table_name, gap_key, ascent_key, descent_key in (
        ("OS/2", "sTypoLineGap", "sTypoAscender", "sTypoDescender"),
        ("hhea", "lineGap", "ascent", "descent"),
    ):
        table = font.get_sfnt_table(table_name)
        if table is None:
            continue
        scale = 1 / font.get_sfnt_table("head")["unitsPerEm"] * size * dpi / 72
        return table[ascent_key] * scale, -table[descent_key] * scale, table[gap_key] * scale
    return None, None, None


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
