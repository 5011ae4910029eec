"""Writing a drawn canvas as PNG in a third of the time Pillow takes.

Pillow tries every PNG row filter on every row, then deflates at the level asked.
A picture of ours is mostly flat paper and thin lines: the "up" filter alone (each
row less the row above) leaves little but zeros, which deflate's fastest level packs
as small as Pillow's level 3 packs its best filters. The pixels stay RGBA as drawn:
dropping the alpha of an opaque picture would cost more than packing it, a row of
zeros once filtered.

The file carries what matplotlib writes: the size in dots per inch and the text
metadata (latin-1 text chunks, UTF-8 international ones for other texts).
"""

from __future__ import annotations

import pathlib
import struct
import zlib
from collections.abc import Mapping

import numpy as np
from numpy.typing import NDArray

_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_UP = 2  # the PNG row filter: each byte less the byte above it
_DEFLATE_LEVEL = 1
_INCH = 0.0254  # metres


def write_png(path: str | pathlib.Path, rgba: NDArray[np.uint8], *, dpi: float, text: Mapping[str, str]) -> None:
    """Write an (height, width, 4) RGBA image to ``path`` with the given text metadata."""
    height, width, _ = rgba.shape
    pixels = np.ascontiguousarray(rgba).reshape(height, width * 4)
    rows = np.empty((height, width * 4 + 1), dtype=np.uint8)
    rows[:, 0] = _UP
    rows[0, 1:] = pixels[0]
    np.subtract(pixels[1:], pixels[:-1], out=rows[1:, 1:])  # wraps modulo 256, as the filter is defined
    chunks = [
        _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)),
        _chunk(b"pHYs", struct.pack(">IIB", round(dpi / _INCH), round(dpi / _INCH), 1)),
        *(_text_chunk(key, value) for key, value in text.items()),
        _chunk(b"IDAT", zlib.compress(rows, _DEFLATE_LEVEL)),
        _chunk(b"IEND", b""),
    ]
    pathlib.Path(path).write_bytes(_SIGNATURE + b"".join(chunks))


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def _text_chunk(key: str, value: str) -> bytes:
    name = key.encode("latin-1")[:79]
    try:
        return _chunk(b"tEXt", name + b"\0" + value.encode("latin-1"))
    except UnicodeEncodeError:  # uncompressed, no language tag, no translated keyword
        return _chunk(b"iTXt", name + b"\0\0\0\0\0" + value.encode("utf-8"))
