"""The analyzer settings of a fleet run, hashable so workers keep one analyzer per settings."""

from __future__ import annotations

from dataclasses import dataclass

DEFAULT_TABLE = "adc_l_r_a_4_alt_1013"


@dataclass(frozen=True)
class Settings:
    """Constructor arguments of ``AltitudeAnalyzer`` shared by every flight of a run.

    ``None`` for ``api_url``, ``simple_jump_threshold`` or ``simple_window_size``
    leaves the constructor's own default in force."""

    api_url: str | None = None
    table: str = DEFAULT_TABLE
    minutes: int = 2
    altitude: int = 10000
    timezone: str = "UTC"
    noise_method: str = "simple"
    dbscan_eps: float = 0.51
    simple_jump_threshold: int | None = None
    simple_window_size: int | None = None

    def analyzer_kwargs(self) -> dict:
        kwargs = {
            "table": self.table,
            "minutes": self.minutes,
            "altitude": self.altitude,
            "timezone": self.timezone,
            "noise_method": self.noise_method,
            "dbscan_eps": self.dbscan_eps,
        }
        for name in ("api_url", "simple_jump_threshold", "simple_window_size"):
            value = getattr(self, name)
            if value is not None:
                kwargs[name] = value
        return kwargs

    @property
    def method(self) -> str:
        # The analyzer stores the method lower-cased and runs DBSCAN only for "dbscan".
        return self.noise_method.lower()

    @property
    def timezone_name(self) -> str:
        # An empty time zone makes the analyzer use plain "UTC".
        return self.timezone or "UTC"
