"""The analyzer settings of a fleet run, hashable so workers keep one analyzer per settings.

The defaults are the analyzer's own constructor defaults, written out here so that the
command's start and ``--help`` need not import the analysis module (with pandas and
scikit-learn, seconds); a test holds them equal to ``AltitudeAnalyzer.__init__``'s
signature."""

from __future__ import annotations

import numbers
from dataclasses import dataclass, fields, replace
from typing import Any

from vantrosk._build import API_HOST
from vantrosk.conventions import zone_name

from .errors import OPTION, OptionError, OptionTypeError

NOISE_METHODS = ("simple", "dbscan")
_TEXTS = ("table", "timezone", "api_url", "noise_method")
_INTEGERS = ("minutes", "altitude", "simple_jump_threshold", "simple_window_size")


_ANALYZER_DEFAULTS: dict[str, Any] = {
    "table": "adc_l_r_a_4_alt_1013",
    "minutes": 2,
    "altitude": 10000,
    "timezone": "UTC",
    "api_url": f"https://{API_HOST}/dev/morlisk/data/",
    "noise_method": "simple",
    "dbscan_eps": 0.51,
    "simple_jump_threshold": 5000,
    "simple_window_size": 30,
}


def analyzer_defaults() -> dict[str, Any]:
    """{parameter: default} of ``AltitudeAnalyzer.__init__``, ``fid`` and ``self`` aside."""
    return dict(_ANALYZER_DEFAULTS)


@dataclass(frozen=True)
class Settings:
    """Constructor arguments of ``AltitudeAnalyzer`` shared by every flight of a run.

    ``None`` leaves the constructor's own default in force; ``complete()`` fills them in."""

    table: str | None = None
    minutes: int | None = None
    altitude: int | None = None
    timezone: str | None = None
    api_url: str | None = None
    noise_method: str | None = None
    dbscan_eps: float | None = None
    simple_jump_threshold: int | None = None
    simple_window_size: int | None = None
    # Of the run's samples, not of the analyzer: the unit their altitudes are read in ("ft"
    # or "m", converted to feet before the analysis); None for fids and traces (feet).
    altitude_unit: str | None = None

    @classmethod
    def checked(cls, function: str, options: dict[str, Any]) -> Settings:
        """The settings of ``options`` (a call's keywords), each checked before any flight runs:
        an unknown keyword, a value of a type the analyzer refuses, an unknown method or
        time zone raise here, naming the parameter, instead of failing every flight."""
        unknown = sorted(options.keys() - set(cls.names()))
        if unknown:
            raise TypeError(f"{function}() got an unexpected keyword argument {unknown[0]!r}")
        given = {name: value for name, value in options.items() if value is not None}
        for name, value in given.items():
            if name in _TEXTS and not isinstance(value, str):
                raise OptionTypeError(name, OPTION, f": a text, got {type(value).__name__}")
            if name in _INTEGERS:
                if not isinstance(value, numbers.Integral) or isinstance(value, bool):
                    raise OptionTypeError(name, OPTION, f": an integer, got {type(value).__name__}")
                given[name] = int(value)  # numpy's integers too: the analyzer takes exactly int
            if name == "dbscan_eps" and not isinstance(value, numbers.Real):
                raise OptionTypeError(name, OPTION, f": a number, got {type(value).__name__}")
        method = given.get("noise_method")
        if method is not None and method.lower() not in NOISE_METHODS:
            raise OptionError("noise_method", OPTION, f": one of {', '.join(NOISE_METHODS)}, got {method!r}")
        zone = given.get("timezone")
        if zone:
            import pytz

            try:
                pytz.timezone(zone)
            except pytz.UnknownTimeZoneError:
                raise OptionError("timezone", OPTION, f": unknown time zone {zone!r}") from None
        return cls(**given)

    @classmethod
    def names(cls) -> list[str]:
        """The analyzer's parameters among the fields."""
        return [field.name for field in fields(cls) if field.name != "altitude_unit"]

    def analyzer_kwargs(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in self.names() if getattr(self, name) is not None}

    def complete(self) -> Settings:
        """These settings with the analyzer's default in place of every ``None``."""
        defaults = analyzer_defaults()
        return replace(self, **{name: defaults[name] for name in self.names() if getattr(self, name) is None})

    def value(self, name: str) -> Any:
        given = getattr(self, name)
        return analyzer_defaults()[name] if given is None else given

    @property
    def method(self) -> str:
        # The analyzer stores the method lower-cased and runs DBSCAN only for "dbscan".
        return str(self.value("noise_method")).lower()

    @property
    def timezone_name(self) -> str:
        return zone_name(self.value("timezone"))

    def service_address(self) -> str:
        return str(self.value("api_url"))
