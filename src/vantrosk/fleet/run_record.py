"""The settings a run's results depend on, as an output records them so that ``--resume``
appends only results of the same kind.

``run_record(options)`` turns a run's options (the keywords of ``analyze_fleet`` or
``analyze_samples``, or the command's options under the same names) into one plain dict:
every setting that changes a result, defaults filled in and values written one way, so
that the same run given in two ways records the same. A setting that does not change a
result (where flights run, the service's address, pictures) is accepted and left out."""

from __future__ import annotations

import json
from collections.abc import Callable, Mapping
from typing import Any

from .errors import OPTION, OptionError
from .settings import Settings

# The service's address is where the samples come from, not what is made of them: a run
# resumed against a mirror, or after the service moved, carries on.
_NOT_RECORDED_SETTINGS = ("api_url",)
# Options of the library's calls that change where or how fast flights run, never a result.
_RUN_OPTIONS = frozenset(
    {"workers", "executor", "client", "progress", "ordered", "plots", "plot_format", "engine", "limits",
     "give_up_after"}
)  # fmt: skip


def _text(value: Any) -> str:
    return str(value)


def _names(value: Any) -> list[str]:
    """A flight key of one column or several ("icao24,callsign" or a list) as its list of names."""
    if isinstance(value, str):
        return [name.strip() for name in value.split(",")]
    return [str(name) for name in value]


def _duration(value: Any) -> str:
    import pandas as pd

    try:  # the run itself refuses what is not a positive duration; here it is only written one way
        return str(pd.Timedelta(value))
    except (ValueError, TypeError):
        raise OptionError("split_gap", OPTION, f": not a duration: {value!r} (for example 30min, 1h, 90s)") from None


# The settings of the inputs that change a result: name -> (default, the value as recorded).
# A setting added here is recorded and checked from then on; an output recorded before it
# was added holds its default.
_INPUT_SETTINGS: dict[str, tuple[Any, Callable[[Any], Any]]] = {
    "time_unit": ("s", _text),
    "flight_column": (None, _names),
    "time_column": (None, _text),
    "altitude_column": (None, _text),
    "split_gap": (None, _duration),
    "altitude_unit": (None, _text),
    "keep_incomplete_keys": (False, bool),
    "drop_missing": (False, bool),
}


def recorded_names() -> list[str]:
    """Every setting a record holds, in its order."""
    return [name for name in Settings.names() if name not in _NOT_RECORDED_SETTINGS] + list(_INPUT_SETTINGS)


def default_of(name: str) -> Any:
    if name in _INPUT_SETTINGS:
        return _INPUT_SETTINGS[name][0]
    return run_record({})[name]


def run_record(options: Mapping[str, Any], function: str = "open_output") -> dict[str, Any]:
    """{setting: value} of every setting of ``options`` that changes a result, each one left
    out or None as its default; the analyzer's settings are checked as the run checks them."""
    analyzer = set(Settings.names())
    unknown = sorted(options.keys() - analyzer - _INPUT_SETTINGS.keys() - _RUN_OPTIONS)
    if unknown:
        raise TypeError(f"{function}() got an unexpected setting {unknown[0]!r}")
    settings = Settings.checked(function, {name: options[name] for name in options.keys() & analyzer}).complete()
    record: dict[str, Any] = {}
    for name in Settings.names():
        if name not in _NOT_RECORDED_SETTINGS:
            record[name] = settings.value(name)
    record["noise_method"], record["timezone"] = settings.method, settings.timezone_name
    record["dbscan_eps"] = float(record["dbscan_eps"])
    for name, (default, recorded) in _INPUT_SETTINGS.items():
        value = options.get(name)
        record[name] = default if value is None else recorded(value)
    return json.loads(json.dumps(record))  # as it reads back from a file


def differences(recorded: Mapping[str, Any], record: Mapping[str, Any]) -> dict[str, tuple[Any, Any]]:
    """{setting: (recorded, now)} of the settings in which ``record`` differs from what an
    output recorded; a setting the output's record lacks (recorded before the setting was)
    counts as its default, one this version does not know is left aside."""
    found = {}
    for name, value in record.items():
        before = recorded[name] if name in recorded else default_of(name)
        if before != value:
            found[name] = (before, value)
    return found
