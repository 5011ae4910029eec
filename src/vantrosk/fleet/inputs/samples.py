"""One flight's rows taken from a table of many flights, and the flight sample table made of them.

The table a worker builds is the one ``fetch_data`` builds from a service answer that
holds the same rows in the same order: the time parsed as ``pd.to_datetime(..., utc=True)``
parses the text of those instants, the values of the type pandas infers from their JSON
(int64 when every value is an integer, float64 when any has a fraction or is missing,
object or text otherwise), missing values kept, the default index."""

from __future__ import annotations

import functools
import json
import re
from typing import Any, NamedTuple

from ..fids import Fid

# How the two columns of a flight are encoded:
TYPED = "typed"  # Arrow types as the engine read them (Parquet, a pandas or Dask frame)
TEXT = "text"  # the text of each field (CSV): numbers are told from text per flight
JSON = "json"  # the JSON text of each field (JSON lines): decoded as the service's answer would be

TIME_UNITS = ("s", "ms", "us", "ns")
_INTEGER = re.compile(r"[+-]?[0-9]+")
_NUMBER = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


class FlightSamples(NamedTuple):
    """The rows of one flight, in the order of the table: ``time`` and ``value`` are Arrow arrays."""

    fid: Fid
    time: Any
    value: Any
    encoding: str = TYPED
    time_unit: str = "s"  # of numeric times: seconds (or ms, us, ns) since the epoch


class FlightRows(NamedTuple):
    """Where the rows of one flight lie in Parquet files, for the worker to read them itself:
    ``spans`` of ``(file, first row, end row)`` in the order of the table, and the columns."""

    fid: Fid
    spans: tuple
    time_column: str
    altitude_column: str
    time_unit: str = "s"


def sample_table(samples: FlightSamples) -> Any:
    """The flight sample table of the rows: columns "time" (UTC) and "value", index 0..n-1."""
    import pandas as pd

    time, value = samples.time, samples.value
    if samples.encoding == JSON:
        time, value = _decoded(time), _decoded(value)
        times = _time_of_objects(time, samples.time_unit)
        values = _inferred(value)
    elif samples.encoding == TEXT:
        times = _time_of_text(time, samples.time_unit)
        values = _value_of_text(value)
    else:
        times = _time_of_arrow(time, samples.time_unit)
        values = _value_of_arrow(value)
    return pd.DataFrame({"time": times, "value": values})


# --- time -------------------------------------------------------------------------


@functools.cache
def _text_units() -> dict[int, str]:
    """The resolution ``pd.to_datetime(..., utc=True)`` gives to ISO texts with 0, 3, 6 and
    9 fractional digits: nanoseconds in pandas 2; microseconds unless nanoseconds are
    needed in pandas 3."""
    import pandas as pd

    texts = {0: "2000-01-01T00:00:00Z", 3: "2000-01-01T00:00:00.001Z", 6: "2000-01-01T00:00:00.000001Z",
             9: "2000-01-01T00:00:00.000000001Z"}  # fmt: skip
    return {digits: pd.to_datetime(pd.Series([text]), utc=True).dtype.unit for digits, text in texts.items()}


def _as_text_resolution(times: Any) -> Any:
    """UTC instants in the resolution their ISO text would be parsed to (the text of an
    instant carries as many fractional digits as it needs)."""
    import numpy as np

    units = _text_units()
    ns = times.dt.as_unit("ns").array.asi8 if len(times) else np.zeros(0, dtype="int64")
    ns = ns[~times.isna().to_numpy()]
    digits = 0
    for step, needed in ((1_000, 9), (1_000_000, 6), (1_000_000_000, 3)):
        if (ns % step).any():
            digits = needed
            break
    return times.dt.as_unit(units[digits])


_NANOSECONDS = {"s": 1_000_000_000, "ms": 1_000_000, "us": 1_000, "ns": 1}


def _timestamps_in_text_resolution(naive: Any) -> Any:
    """What ``_as_text_resolution`` makes of naive Arrow timestamps read as UTC, worked out
    on their integers (a fifth of the time, the same instants and unit); None for a column
    with gaps or instants beyond what nanoseconds hold, which take the general way."""
    import pandas as pd

    scale = _NANOSECONDS[naive.type.unit]
    if naive.null_count or not len(naive):
        return None
    ticks = naive.to_numpy().view("int64")
    bound = (2**63 - 1) // scale  # the general way converts to nanoseconds first
    if ticks.max() > bound or ticks.min() < -bound:
        return None
    ns = ticks * scale
    digits = 0
    for step, needed in ((1_000, 9), (1_000_000, 6), (1_000_000_000, 3)):
        if (ns % step).any():
            digits = needed
            break
    instants = ns.view("datetime64[ns]").astype(f"datetime64[{_text_units()[digits]}]")
    return pd.Series(pd.DatetimeIndex(instants).tz_localize("UTC"))


def _series(values: Any) -> Any:
    import pandas as pd

    return pd.Series(values)


def _time_of_numbers(numbers: Any, unit: str) -> Any:
    import pandas as pd

    return _as_text_resolution(pd.to_datetime(_series(numbers), unit=unit, utc=True))


def _time_of_arrow(array: Any, unit: str) -> Any:
    import pyarrow as pa

    array = plain_array(array)
    kind = array.type
    if pa.types.is_timestamp(kind):
        # A time without a zone is UTC, as a text without an offset is.
        import pandas as pd

        naive = array.cast(pa.timestamp(kind.unit))
        whole = _timestamps_in_text_resolution(naive)
        if whole is not None:
            return whole
        times = pd.Series(naive.to_numpy(zero_copy_only=False)).dt.tz_localize("UTC")
        return _as_text_resolution(times)
    if pa.types.is_date(kind):
        return _time_of_arrow(array.cast(pa.timestamp("s")), unit)
    if pa.types.is_integer(kind) or pa.types.is_floating(kind):
        return _time_of_numbers(array.to_numpy(zero_copy_only=False), unit)
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        return _time_of_text(array, unit)
    raise ValueError(f"times of type {kind} are neither text, datetimes nor numbers")


def _time_of_text(array: Any, unit: str) -> Any:
    import pandas as pd
    import pyarrow as pa
    import pyarrow.compute as pc

    array = plain_array(array).cast(pa.string())
    present = array.drop_null()
    if len(present) and pc.all(pc.match_substring_regex(present, f"^{_NUMBER.pattern}$")).as_py():
        return _time_of_numbers(array.cast(pa.float64()).to_numpy(zero_copy_only=False), unit)
    return pd.to_datetime(_series(array.to_pylist()), utc=True)


def _time_of_objects(values: list, unit: str) -> Any:
    import pandas as pd

    present = [v for v in values if v is not None]
    if present and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in present):
        return _time_of_numbers([float("nan") if v is None else v for v in values], unit)
    return pd.to_datetime(_series(values), utc=True)


def numeric_times(array: Any, encoding: str) -> Any:
    """The present numeric times of a time column as float64 (numpy), as the flight's table
    would count them in its unit; None when the times are not numbers (text, datetimes)."""
    import numpy as np
    import pyarrow as pa

    if encoding == JSON:
        present = [v for v in _decoded(array) if v is not None]
        if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in present):
            return None
        numbers = np.array(present, dtype="float64")
    else:
        array = plain_array(array)
        if pa.types.is_string(array.type):
            import pyarrow.compute as pc

            present = array.drop_null()
            if not (len(present) and pc.all(pc.match_substring_regex(present, f"^{_NUMBER.pattern}$")).as_py()):
                return None
            array = present.cast(pa.float64())
        elif not (pa.types.is_integer(array.type) or pa.types.is_floating(array.type)):
            return None
        numbers = numpy_of(array.drop_null() if array.null_count else array).astype("float64")
    return numbers[~np.isnan(numbers)]


# --- value ------------------------------------------------------------------------


def _inferred(values: list) -> Any:
    """The values as pandas infers them from decoded JSON (``pd.DataFrame`` of the rows)."""
    import pandas as pd

    return pd.DataFrame({"value": values})["value"]


def _value_of_arrow(array: Any) -> Any:
    import pyarrow as pa

    array = plain_array(array)
    kind = array.type
    has_nulls = array.null_count > 0
    if len(array) and array.null_count == len(array):
        return _inferred([None] * len(array))
    if pa.types.is_floating(kind) or pa.types.is_decimal(kind):
        # JSON writes a float with its fraction ("1525.0"), so a float column stays float64.
        return array.cast(pa.float64()).to_numpy(zero_copy_only=False)
    if pa.types.is_integer(kind) and not (pa.types.is_uint64(kind) and _too_large(array)):
        # Integers with a missing one become float64, as pandas makes [1525, None].
        return array.cast(pa.float64() if has_nulls else pa.int64()).to_numpy(zero_copy_only=False)
    if pa.types.is_boolean(kind) and not has_nulls:
        return array.to_numpy(zero_copy_only=False)
    return _inferred(array.to_pylist())


def _too_large(array: Any) -> bool:
    import pyarrow.compute as pc

    return (pc.max(array).as_py() or 0) > 2**63 - 1


def _value_of_text(array: Any) -> Any:
    """Numbers told from text per flight: all integers give int64, any fraction (or a missing
    value) float64, anything else the text itself."""
    import pyarrow as pa
    import pyarrow.compute as pc

    array = plain_array(array).cast(pa.string())
    present = array.drop_null()
    if len(present) == 0:
        return _inferred([None] * len(array))
    if pc.all(pc.match_substring_regex(present, f"^{_INTEGER.pattern}$")).as_py():
        try:
            integers = array.cast(pa.int64())
        except pa.ArrowInvalid:  # beyond int64: let pandas decide, as it would for JSON
            return _inferred([None if t is None else int(t) for t in array.to_pylist()])
        return _value_of_arrow(integers)
    if pc.all(pc.match_substring_regex(present, f"^{_NUMBER.pattern}$")).as_py():
        return array.cast(pa.float64()).to_numpy(zero_copy_only=False)
    return _inferred(array.to_pylist())


def numbers_of_text(array: Any) -> Any:
    """A flight's altitudes given as text, as an Arrow array of what ``_value_of_text`` reads
    in them (a column Dask turned from objects into strings reads back as its numbers)."""
    import pyarrow as pa

    return pa.array(_value_of_text(array))


def first_non_number(values: list) -> int | None:
    """Where in a column of altitudes the first text other than a number's stands (or else
    the first text), which no filter can take; None when there is no text."""
    texts = [i for i, v in enumerate(values) if isinstance(v, (str, bytes))]
    for i in texts:
        value = values[i]
        if not _NUMBER.fullmatch((value if isinstance(value, str) else value.decode(errors="replace")).strip()):
            return i
    return texts[0] if texts else None


# --- helpers ----------------------------------------------------------------------


def plain_array(array: Any) -> Any:
    """A plain Arrow array: chunks combined, dictionaries decoded, views and large types as
    the ordinary ones."""
    import pyarrow as pa

    if isinstance(array, pa.ChunkedArray):
        array = array.combine_chunks()
    if pa.types.is_dictionary(array.type):
        array = array.dictionary_decode()
    if pa.types.is_string_view(array.type) or pa.types.is_large_string(array.type):
        array = array.cast(pa.string())
    return array


def _decoded(array: Any) -> list:
    """The JSON texts of one column decoded in one go (a missing field is null)."""
    texts = plain_array(array).to_pylist()
    return json.loads("[" + ",".join("null" if t is None else t for t in texts) + "]")


def numpy_of(array: Any) -> Any:
    """A numpy array of a plain Arrow array of numbers or booleans without gaps, read from its
    buffers: ``Array.to_numpy`` imports pandas (most of a second) to look for extension types,
    which a run on the engine otherwise never loads."""
    import numpy as np
    import pyarrow as pa

    kind = array.type
    if array.null_count or not (pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_boolean(kind)):
        return array.to_numpy(zero_copy_only=False)
    data = array.buffers()[1]
    if pa.types.is_boolean(kind):
        bits = np.unpackbits(np.frombuffer(data, dtype=np.uint8), bitorder="little")
        return bits[array.offset : array.offset + len(array)].astype(bool)
    dtype = np.dtype(f"{'f' if pa.types.is_floating(kind) else 'i' if pa.types.is_signed_integer(kind) else 'u'}"
                     f"{kind.bit_width // 8}")  # fmt: skip
    return np.frombuffer(data, dtype=dtype, count=len(array), offset=array.offset * dtype.itemsize)
