"""File names of flight pictures, made from flight ids that come from the data.

A name stays inside its folder whatever the id holds (separators, "..", NUL, control
characters, thousands of characters), and two different ids never share a name: the
encoding keeps letters, digits, "_", "-" and inner dots, writes every other character as
"%XX" of its UTF-8 bytes, and can be read back; a name too long for a file system keeps
its start and ends with a digest of the whole id after a "~", which the encoding never
writes otherwise."""

from __future__ import annotations

import hashlib
import re

from .fids import Fid

_KEPT = re.compile(r"[A-Za-z0-9_-]")
RESERVED = {"fleet"}  # the fleet picture's own name
MAX_NAME = 200  # bytes before the suffix; file systems allow 255


def picture_stem(fid: Fid) -> str:
    """The file name (without suffix) of a flight's picture."""
    if isinstance(fid, int) and not isinstance(fid, bool):
        return str(fid)
    text = str(fid)
    out = []
    for position, char in enumerate(text):
        if _KEPT.fullmatch(char) or (char == "." and position > 0):
            out.append(char)
        else:
            out.append("".join(f"%{byte:02X}" for byte in char.encode("utf-8", "surrogatepass")))
    stem = "".join(out)
    if stem in RESERVED:
        stem = f"%{ord(stem[0]):02X}{stem[1:]}"
    if not stem:
        stem = "%"  # the empty id
    if len(stem) > MAX_NAME:
        digest = hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:32]
        stem = stem[: MAX_NAME - 33] + "~" + digest
    return stem


def picture_name(fid: Fid, picture_format: str) -> str:
    return f"{picture_stem(fid)}.{picture_format}"
