"""The fleet picture of a run: every flight by fid, its level flights and its failure."""

from __future__ import annotations

from pathlib import Path

from vantrosk.conventions import fid_sort_key

from ..fids import Fid
from ..results import level_flights_frame
from .read_back import read_fleet_results


class FleetPicture:
    """The flights of the run, their level flights and failures, for the fleet picture."""

    def __init__(self) -> None:
        self.levels: list[dict] = []
        self.fids: list[Fid] = []
        self.failures: dict[Fid, str] = {}

    def add(self, result: dict) -> None:
        self.fids.append(result["fid"])
        if result["error"]:
            self.failures[result["fid"]] = result["error"]
        if result["level_flights"]:
            self.levels.append({k: result[k] for k in ("fid", "level_flights", "noise_method", "timezone")})

    def draw(self, directory: str, picture_format: str, output: str | None, fmt: str) -> None:
        """``directory/fleet.FORMAT``: of the whole output file when there is one (with a
        resumed run, the flights of earlier runs too), else of this run's flights."""
        from vantrosk.plot import plot_fleet, save_figure

        if output is not None:
            whole = read_fleet_results(output, fmt)
            levels, fids, failures = whole.level_flights, whole.flights, whole.failed
        else:
            levels, fids, failures = level_flights_frame(self.levels), self.fids, self.failures
        # Flights finish in any order; the picture lists them by fid (numbers before names).
        order = sorted(fids, key=fid_sort_key)
        figure = plot_fleet(levels, flights=order, failed=failures)
        save_figure(figure, Path(directory) / f"fleet.{picture_format}")
