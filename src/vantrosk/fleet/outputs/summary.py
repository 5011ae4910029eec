"""What a run's summary says: flights done, with level flights, failed per error (naming the
first few of each), skipped and run again."""

from __future__ import annotations

from vantrosk.conventions import fid_sort_key

from ..fids import Fid
from ..results import failed_on_missing_altitudes

# Failed fids the summary names per error; the output holds every one.
SUMMARY_FIDS = 10


def _flights_text(count: int) -> str:
    return f"{count} flight" if count == 1 else f"{count} flights"


def _listed(fids: list[Fid], count: int) -> str:
    order = sorted(fids, key=fid_sort_key)
    more = count - len(order)
    return ", ".join(map(str, order)) + (f" and {more} more" if more > 0 else "")


class RunSummary:
    """Counts of a run's results, added as they come."""

    def __init__(self) -> None:
        self.done = self.with_levels = self.levels = self.failures = 0
        self.failed: dict[str, int] = {}
        self.failed_fids: dict[str, list[Fid]] = {}  # the first few of each error
        self.missing_altitudes: list[Fid] = []  # failed the DBSCAN filter on them (the first few)
        self.missing_count = 0

    def add(self, result: dict) -> None:
        self.done += 1
        error = result["error"]
        if error:
            self.failures += 1
            self.failed[error] = self.failed.get(error, 0) + 1
            named = self.failed_fids.setdefault(error, [])
            if len(named) < SUMMARY_FIDS:
                named.append(result["fid"])
            if failed_on_missing_altitudes(result):
                self.missing_count += 1
                if len(self.missing_altitudes) < SUMMARY_FIDS:
                    self.missing_altitudes.append(result["fid"])
        elif result["level_flights"]:
            self.with_levels += 1
            self.levels += len(result["level_flights"])

    def lines(self, prog: str, seconds: float, output: str | None, skipped: int = 0, rerun: int = 0) -> list[str]:
        """The summary: one line for the run, one per error naming its first flights."""
        rate = self.done / seconds if seconds > 0 else 0.0
        line = (
            f"{prog}: {_flights_text(self.done)} done in {seconds:.1f} s ({rate:.1f} flights/s): "
            f"{self.with_levels} with level flights ({self.levels} level flights), {self.failures} failed"
        )
        if self.failures:
            line += " (" + ", ".join(f"{k} {v}" for k, v in sorted(self.failed.items())) + ")"
        if skipped:
            line += f", {skipped} skipped as already done"
        if rerun:
            line += f", {rerun} run again after failing"
        lines = [line]
        for error, fids in sorted(self.failed_fids.items()):
            listed = _listed(fids, self.failed[error])
            where = f"in {output}" if output else "in the output"
            lines.append(f"{prog}: {error}: {listed} (reasons {where})")
        if self.missing_count:
            listed = _listed(self.missing_altitudes, self.missing_count)
            lines.append(f"{prog}: {_flights_text(self.missing_count)} failed the DBSCAN filter on missing altitudes "
                         f"({listed}); --drop-missing leaves those samples out")  # fmt: skip
        return lines
