"""A flight's samples from JSON bytes at a fraction of pandas' cost, when the JSON is the usual kind.

The analyzer (and a trace read like its fetch) builds the flight sample table with
``pd.DataFrame(json.loads(body))`` and ``pd.to_datetime(df["time"], utc=True)``: a frame
from a list of dicts, then every time text read on its own. For a JSON array of
``{"time": text, "value": number or null}`` objects, msgspec decodes the columns directly
and ``instants_of`` reads time texts of one layout at array speed; the frame built from
them is the one pandas builds (same columns, types, values, index). Anything else gives
None, and the caller takes its own, general path."""

from __future__ import annotations

import functools
from typing import Any

from .iso_instants import instants_of


@functools.cache
def _decoders() -> tuple[Any, Any] | None:
    """(extra keys allowed, extra keys refused), or None without msgspec."""
    try:
        import msgspec
    except ImportError:
        return None

    class Sample(msgspec.Struct):
        time: str
        value: int | float | None

    class OnlySample(msgspec.Struct, forbid_unknown_fields=True):
        time: str
        value: int | float | None

    return msgspec.json.Decoder(list[Sample]), msgspec.json.Decoder(list[OnlySample])


def samples_frame(body: bytes, *, other_keys: bool) -> Any:
    """The flight sample table of ``body``, or None where it is not plainly the usual JSON.

    ``other_keys``: whether objects may carry further keys (dropped, as the fetch drops
    them); a trace's further keys are the reader's to check, so it says False."""
    decoders = _decoders()
    if decoders is None:
        return None
    try:
        samples = decoders[0 if other_keys else 1].decode(body)
    except Exception:
        return None
    if not samples:
        return None
    return _frame([s.time for s in samples], [s.value for s in samples])


def _frame(times: list[str], values: list[Any]) -> Any:
    import pandas as pd

    instants = instants_of(times)
    if instants is None:
        try:
            instants = pd.to_datetime(pd.Series(times, name="time"), utc=True)
        except Exception:
            return None
    return pd.DataFrame({"time": instants, "value": pd.Series(values, name="value")})
