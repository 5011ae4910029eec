"""The analyzer settings of a fleet run, hashable so workers keep one analyzer per settings.

The defaults are the analyzer's own, read from ``AltitudeAnalyzer.__init__``'s
signature; nothing here repeats them. Reading them imports the analysis module,
so it happens only where a run needs a value: in the workers, for ``--help``."""

from __future__ import annotations

import functools
from dataclasses import dataclass, fields, replace

from vantrosk.conventions import zone_name


@functools.cache
def analyzer_defaults() -> dict:
    """{parameter: default} of ``AltitudeAnalyzer.__init__``, ``fid`` and ``self`` aside."""
    import inspect

    from vantrosk.quelmar import AltitudeAnalyzer

    parameters = inspect.signature(AltitudeAnalyzer.__init__).parameters.values()
    return {p.name: p.default for p in parameters if p.default is not inspect.Parameter.empty}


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

    @classmethod
    def names(cls) -> list[str]:
        return [field.name for field in fields(cls)]

    def analyzer_kwargs(self) -> dict:
        return {name: getattr(self, name) for name in self.names() if getattr(self, name) is not None}

    def complete(self) -> Settings:
        """These settings with the analyzer's default in place of every ``None``."""
        defaults = analyzer_defaults()
        return replace(self, **{name: defaults[name] for name in self.names() if getattr(self, name) is None})

    def value(self, name: str):
        given = getattr(self, name)
        return analyzer_defaults()[name] if given is None else given

    @property
    def method(self) -> str:
        # The analyzer stores the method lower-cased and runs DBSCAN only for "dbscan".
        return self.value("noise_method").lower()

    @property
    def timezone_name(self) -> str:
        return zone_name(self.value("timezone"))

    def service_address(self) -> str:
        return self.value("api_url")
