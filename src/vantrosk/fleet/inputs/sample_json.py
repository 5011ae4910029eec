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

from .iso_instants import instant_nanoseconds, instants_of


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


def sample_lists(body: bytes, *, other_keys: bool) -> tuple[list[str], list[Any]] | None:
    """The time texts and values of ``body``, or None where it is not plainly the usual JSON."""
    decoders = _decoders()
    if decoders is None:
        return None
    try:
        samples = decoders[0 if other_keys else 1].decode(body)
    except Exception:
        return None
    if not samples:
        return None
    return [s.time for s in samples], [s.value for s in samples]


@functools.cache
def _native_reader() -> Any:
    """The engine's reader of the usual JSON, or None where the engine is not built."""
    try:
        from vantrosk.engine import _native
    except ImportError:
        return None
    return _native.sample_columns


def sample_columns(body: bytes, *, other_keys: bool) -> tuple[Any, Any] | None:
    """(UTC nanoseconds as int64, values as int64 or float64 with NaN for null) of ``body``,
    the columns of the frame pandas would build; None where pandas would build another kind
    of column (values all null or past int64) or the body is not plainly the usual JSON."""
    import numpy as np

    # The body as the service mostly sends it (the two keys, no escapes, one time layout) is
    # read in one native pass; whatever that pass refuses takes the decoding below.
    reader = _native_reader()
    native = None if reader is None or type(body) is not bytes else reader(body)
    if native is not None:
        instants, values, float_values = native
        return np.frombuffer(instants, np.int64), np.frombuffer(values, np.float64 if float_values else np.int64)
    lists = sample_lists(body, other_keys=other_keys)
    if lists is None:
        return None
    times, values = lists
    instants = instant_nanoseconds(times)
    if instants is None:
        return None
    kinds = set(map(type, values))
    if kinds == {int}:
        try:
            return instants, np.array(values, dtype=np.int64)
        except OverflowError:
            return None  # pandas makes uint64 or objects of them
    if kinds == {type(None)}:
        return None  # a column of objects to pandas
    if int in kinds and any(type(v) is int and not -(2**63) <= v < 2**63 for v in values):
        return None
    if type(None) in kinds:
        values = [np.nan if v is None else v for v in values]
    return instants, np.array(values, dtype=np.float64)


def samples_frame(body: bytes, *, other_keys: bool) -> Any:
    """The flight sample table of ``body``, or None where it is not plainly the usual JSON.

    ``other_keys``: whether objects may carry further keys (dropped, as the fetch drops
    them); a trace's further keys are the reader's to check, so it says False."""
    lists = sample_lists(body, other_keys=other_keys)
    return None if lists is None else _frame(*lists)


def _frame(times: list[str], values: list[Any]) -> Any:
    import pandas as pd

    instants = instants_of(times)
    if instants is None:
        try:
            instants = pd.to_datetime(pd.Series(times, name="time"), utc=True)
        except Exception:
            return None
    return pd.DataFrame({"time": instants, "value": pd.Series(values, name="value")})
