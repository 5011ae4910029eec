"""The instants of a flight's level flights: those of the samples that bound each one.

The level-flight table gives its times as wall-clock text, which in the hour a clock goes
back stands for two instants. The engine's detection, on the same filtered table and with
the same settings, finds the same level flights on the same kernel and keeps each one's
bounding samples; its rows are taken only when their texts are the table's own."""

from __future__ import annotations

from typing import Any


def bounding_instants(filtered: Any, levels: Any, analyzer: Any) -> list[dict] | None:
    """Per row of ``levels``: "start" and "end" (ISO 8601 with the zone's offset) and their
    UTC nanoseconds; None when the engine is not built in or does not give the table's rows."""
    try:
        import pyarrow as pa

        from vantrosk import engine
    except ImportError:
        return None
    try:
        table = _table_of(pa, filtered)
        found, flights = engine.run(
            table, [0, table.num_rows], time_column="time", value_column="value", noise_method="none",
            minutes=analyzer.minutes, altitude=analyzer.altitude, zone=analyzer.timezone, threads=1,
        )  # fmt: skip
    except (TypeError, ValueError, pa.ArrowException):
        return None
    rows = pa.record_batch(found).to_pydict()
    if pa.record_batch(flights).column("status").to_pylist() != ["ok"]:
        return None
    given = [levels[name].tolist() for name in ("start_time", "end_time", "duration", "altitude")]
    if [rows["start_time"], rows["end_time"], rows["duration"], rows["altitude"]] != given:
        return None
    return [
        {"start": start_iso, "end": end_iso, "start_ns": start, "end_ns": end}
        for start_iso, end_iso, start, end in zip(
            rows["start_iso"], rows["end_iso"], rows["start"], rows["end"], strict=True
        )
    ]


def _table_of(pa: Any, filtered: Any) -> Any:
    """The frame's two columns as Arrow: straight from their numpy arrays where they are
    plain (a datetime column with a time zone, int64 or float64 values, NaN as missing,
    as pandas' own conversion takes it), else by that conversion."""
    import numpy as np

    times, values = filtered["time"], filtered["value"]
    unit = getattr(times.dtype, "unit", None)
    if unit is None or getattr(times.dtype, "tz", None) is None or values.dtype.kind not in "iuf":
        return pa.Table.from_pandas(filtered[["time", "value"]], preserve_index=False)
    instants = np.asarray(times.array.asi8, dtype=np.int64)
    if np.any(instants == np.iinfo(np.int64).min):  # NaT, which pandas' conversion makes missing
        return pa.Table.from_pandas(filtered[["time", "value"]], preserve_index=False)
    raw = values.to_numpy()
    missing = np.isnan(raw) if raw.dtype.kind == "f" else None
    return pa.table(
        {
            "time": pa.array(instants, type=pa.timestamp(unit, tz="UTC")),
            "value": pa.array(raw, mask=missing),
        }
    )
