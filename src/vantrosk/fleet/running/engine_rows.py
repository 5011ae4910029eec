"""One call of the columnar engine on whole flights, and each flight's result from its columns,
the dict the per-flight path gives."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import Any

from ..fids import Fid
from ..limits import Limits
from ..results import DATA_FETCH_FAILED, FILTERING_FAILED
from ..settings import Settings


class EngineTally:
    """How many flights each path served, for the run's summary and log, and how many rows
    of the table were left out for a missing part of their key."""

    def __init__(self) -> None:
        self.engine = 0
        self.handed_back = 0
        self.left_out_rows = 0


def engine_call(
    time: Any,
    value: Any,
    offsets: list[int],
    unit: str | None,
    settings: Settings,
    limits: Limits,
    threads: int,
    stop: Any = None,
) -> tuple[dict[str, list], dict[str, list]]:
    """The engine's (level flights, flights) columns, as lists, for flights ``offsets`` of the columns."""
    from vantrosk import engine

    levels, flights = engine.run(
        _batch(time, value), offsets, time_column="time", value_column="value", time_unit=unit,
        noise_method=settings.method, minutes=settings.value("minutes"), altitude=settings.value("altitude"),
        jump_threshold=settings.value("simple_jump_threshold"), window_size=settings.value("simple_window_size"),
        dbscan_eps=settings.value("dbscan_eps"), zone=settings.value("timezone") or "UTC", threads=threads,
        flight_timeout=limits.flight_timeout, stop=stop,
    )  # fmt: skip
    return _as_columns(levels), _as_columns(flights)


def _batch(time: Any, value: Any) -> Any:
    import pyarrow as pa

    return pa.record_batch([time, value], names=["time", "value"])


def _as_columns(columns: Any) -> dict[str, list]:
    from vantrosk import engine

    return engine.table_lists(columns)


def engine_settings(settings: Settings, limits: Limits, threads: int, stop: Any = None) -> tuple:
    """The run's settings as the engine's native calls take them."""
    from vantrosk import engine

    return engine.call_settings(
        settings.method, settings.value("minutes"), settings.value("altitude"), settings.value("simple_jump_threshold"),
        settings.value("simple_window_size"), settings.value("dbscan_eps"), settings.value("timezone") or "UTC",
        threads, limits.flight_timeout, stop,
    )  # fmt: skip


def engine_records[R](
    fids: list[Fid],
    levels: dict[str, list],
    flights: dict[str, list],
    per_flight: set[int],
    settings: Settings,
    limits: Limits,
    tally: EngineTally,
    hand_back: Callable[[int], R],
) -> Iterator[dict | R]:
    """Each flight's result, in the order of ``fids``: from the engine's columns, or from
    ``hand_back(index)`` for a flight the engine handed back or one of ``per_flight``."""
    by_flight: dict[int, list[dict]] = {}
    for row in range(len(levels["flight"])):
        by_flight.setdefault(levels["flight"][row], []).append(
            {
                "start": levels["start_iso"][row],
                "end": levels["end_iso"][row],
                "duration_s": (levels["end"][row] - levels["start"][row]) // 1_000_000_000,
                "duration": levels["duration"][row],
                "altitude": levels["altitude"][row],
            }
        )
    for index, fid in enumerate(fids):
        status = flights["status"][index]
        if status == "handed_back" or index in per_flight:
            tally.handed_back += 1
            yield hand_back(index)
            continue
        tally.engine += 1
        filter_s, detect_s = flights["filter_s"][index], flights["detect_s"][index]
        result: dict[str, Any] = {
            "fid": fid,
            "error": None,
            "reason": None,
            "samples_fetched": flights["samples_fetched"][index],
            "samples_kept": flights["samples_kept"][index],
            "noise_method": settings.method,
            "timezone": settings.timezone_name,
            "metrics": {"fetch": 0.0, "filter": filter_s, "detect": detect_s, "total": filter_s + detect_s},
            "level_flights": by_flight.get(index, []),
        }
        if status == "no_samples":
            result.update(error=DATA_FETCH_FAILED, reason="the flight has no samples", samples_fetched=0)
            result["metrics"] = {"fetch": 0.0}
        elif status == "filtered_out":
            result.update(error=FILTERING_FAILED, reason="the filter kept no samples", samples_kept=0)
            result["metrics"] = {"fetch": 0.0, "filter": filter_s}
        elif status == "timeout":
            result.update(
                error=FILTERING_FAILED, level_flights=[],
                reason=f"Flight {fid} passed its deadline of {limits.flight_timeout:g} s while filtering its "
                "samples (--flight-timeout)",
            )  # fmt: skip
        yield result
