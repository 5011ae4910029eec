"""Drawing and writing figures: the pictures' style held by one thread at a time, a
flight figure kept for the thread's next flight, and writing a figure to a file.

A flight figure costs more to build than to fill: its axes, their ticks, the fonts'
metrics (cached per canvas) and the Agg buffer are the same from one flight to the
next. So ``save_figure`` does not throw a flight figure away: it takes out what the
flight drew and keeps the rest for the next ``plot_flight`` of the same thread. Only
figures that ``plot_flight`` made itself are kept, one per thread, and only while the
caller's matplotlib settings stay those they were made under.

``matplotlib.rc_context`` changes the process's settings while it is open: two threads
drawing at once would each restore the settings under the other (and leave the
pictures' style in force for good). ``styled`` lets one thread at a time draw.
"""

from __future__ import annotations

import pathlib
import sys
import threading
import weakref
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, cast

import matplotlib
import numpy as np
from matplotlib.axes import Axes
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.transforms import Bbox

from .png_file import write_png
from .style import DPI, FIGSIZE, STYLE

_DRAWING = threading.RLock()
_kept = threading.local()  # .figure: a flight figure ready for the thread's next flight
_reusable: weakref.WeakKeyDictionary[Figure, dict[str, Any]] = weakref.WeakKeyDictionary()


@contextmanager
def styled() -> Iterator[None]:
    """The pictures' style in force, this thread alone drawing."""
    with _DRAWING, matplotlib.rc_context(STYLE):
        yield


def kept_flight_figure() -> Figure | None:
    """The thread's kept flight figure, emptied, or None. Call inside ``styled``."""
    fig = getattr(_kept, "figure", None)
    _kept.figure = None
    if fig is None or _reusable.get(fig) != _settings():
        return None  # the caller's settings changed since it was made: a fresh one then
    return fig


def adopt(fig: Figure) -> None:
    """Mark a flight figure that ``plot_flight`` made as one to keep after saving."""
    _reusable[fig] = _settings()


def _settings() -> dict[str, Any]:
    """The matplotlib settings in force: what a figure is made under. Read as stored:
    reading them one by one checks each name, and "backend" may choose a backend."""
    return dict.copy(cast(dict[str, Any], matplotlib.rcParams))


def save_figure(fig: Figure, path: str | pathlib.Path, *, size: tuple[int, int] = (1600, 900)) -> None:
    """Write ``fig`` to ``path`` (PNG or SVG, by suffix) at ``size`` pixels, then close it.

    The figure is closed even when writing fails, so drawing a fleet of thousands
    of flights does not pile up figures; a closed figure may be reused by a later
    picture. SVG is written at the same size in inches (100 pixels to the inch). The
    picture's title ("Flight 6 · simple filter · ...", "Fleet · 120 flights · ...")
    goes into the file's Title metadata too."""
    path = pathlib.Path(path)
    fmt = path.suffix.lower().lstrip(".")
    with styled():
        try:
            if fmt not in ("png", "svg"):
                raise ValueError(f"cannot save a figure as {path.name!r}: use a .png or .svg name")
            width, height = size
            fig.set_size_inches(width / DPI, height / DPI)
            title = fig.get_suptitle() or (fig.axes[0].get_title(loc="left") if fig.axes else "")
            if fmt == "png" and fig in _reusable and fig.dpi == DPI and isinstance(fig.canvas, FigureCanvasAgg):
                _print_laid_out(fig, fig.canvas, path, title)
            else:
                png = {"pil_kwargs": {"compress_level": 3}} if fmt == "png" else {}  # two thirds of level 6's time
                fig.savefig(path, format=fmt, dpi=DPI, facecolor=fig.get_facecolor(), transparent=False,
                            metadata={"Title": title} if title else None, **png)  # fmt: skip
        finally:
            if fig in _reusable and _as_made(fig):
                _keep(fig)
            else:
                _close(fig)


def _print_laid_out(fig: Figure, canvas: FigureCanvasAgg, path: pathlib.Path, title: str) -> None:
    """A flight figure to PNG in one draw. Its margins are laid out in pixels for the size
    first: savefig, seeing a layout engine, would draw the whole figure once more without
    rendering it to lay it out (a third of the cost of a picture), and a legend the layout
    makes anew would only be drawn by the draw after. The file carries the metadata
    matplotlib writes."""
    engine = fig.get_layout_engine()
    if engine is not None:
        engine.execute(fig)
    FigureCanvasAgg.draw(canvas)
    text = {"Software": f"Matplotlib version{matplotlib.__version__}, https://matplotlib.org/"}
    if title:
        text["Title"] = title
    write_png(path, np.asarray(canvas.buffer_rgba()), dpi=fig.dpi, text=text)


def _as_made(fig: Figure) -> bool:
    """Whether the figure holds only what ``plot_flight`` puts there (a caller may add more)."""
    figure_level = [*fig.texts, *fig.images, *fig.lines, *fig.patches, *fig.artists, *fig.subfigs]
    return len(fig.axes) == 1 and not figure_level and not fig.get_suptitle()


def _keep(fig: Figure) -> None:
    """Empty a flight figure of what its flight drew and keep it for the thread's next one."""
    ax = fig.axes[0]
    for artist in [*ax.collections, *ax.lines, *ax.patches, *ax.texts, *ax.images, *fig.legends]:
        artist.remove()
    engine = fig.get_layout_engine()
    forget = getattr(engine, "forget_legend", None)
    if forget is not None:
        forget()
    _fresh_axes(ax)
    fig.set_size_inches(*FIGSIZE)
    _kept.figure = fig


def _fresh_axes(ax: Axes) -> None:
    """The axes' state as a new axes has it, short of the ticks and fonts that are the same."""
    ax.set_title("", loc="left")
    ax.set_xlabel("")
    ax.set_ylabel("")
    ax.set_xscale("linear")  # and the default locators and formatters
    ax.set_yscale("linear")
    ax.dataLim.set_points(Bbox.null().get_points())
    ax.ignore_existing_data_limits = True
    ax.set_xlim(0, 1, auto=True)
    ax.set_ylim(0, 1, auto=True)


def _close(fig: Figure) -> None:
    """Free a figure; one that pyplot manages is also dropped from pyplot's list."""
    pyplot = sys.modules.get("matplotlib.pyplot")
    if pyplot is not None:
        pyplot.close(fig)
    fig.clear()
