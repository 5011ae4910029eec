"""What the fleet benchmarks share: where their flights and figures live, the recorded
flights they generate, a reader of a run's growing output, and BENCHMARKS.md's sections."""

from __future__ import annotations

import gzip
import re
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parent.parent
FLIGHTS = REPO_ROOT / "build" / "bench" / "fleet-flights"
RESULTS = REPO_ROOT / "build" / "bench" / "fleet.json"
ROWS = 3600  # samples of each generated one-hour flight


def _write_flight(fid: int) -> None:
    from service import flight_json

    path = FLIGHTS / f"{fid}-synthetic.json.gz"
    if not path.exists():
        path.write_bytes(gzip.compress(flight_json(fid, rows=ROWS, spikes=3), compresslevel=1))


def generate(count: int) -> None:
    FLIGHTS.mkdir(parents=True, exist_ok=True)
    with ProcessPoolExecutor() as pool:
        list(pool.map(_write_flight, range(count), chunksize=16))


class GrowingOutput:
    """The lines written so far to a run's output. Only the bytes added since the last
    look are read: rereading the whole file many times a second would take a share of
    the cores being measured."""

    def __init__(self, path: Path):
        self.path, self.seen, self.count = path, 0, 0

    def lines(self) -> int:
        if self.path.exists():
            with open(self.path, "rb") as handle:
                handle.seek(self.seen)
                chunk = handle.read()
            self.seen += len(chunk)
            self.count += chunk.count(b"\n")
        return self.count


def update_benchmarks(section: str, title: str = "## Fleet analysis", before: str | None = None) -> None:
    """Replace the section ``title`` of BENCHMARKS.md by ``section``; a new one goes in front of the
    section ``before`` when there is one, else at the end."""
    path = REPO_ROOT / "BENCHMARKS.md"
    text = path.read_text() if path.exists() else "# Benchmarks\n"
    pattern = re.compile(re.escape(title) + r"\n.*?(?=\n+## |\Z)", re.S)  # the blank lines before the next stay
    if pattern.search(text):
        text = pattern.sub(lambda _: section.rstrip("\n"), text)
    elif before and (found := re.search(r"^" + re.escape(before) + r"$", text, re.M)):
        text = text[: found.start()] + section.rstrip("\n") + "\n\n" + text[found.start() :]
    else:
        text = text.rstrip("\n") + "\n\n" + section
    path.write_text(text.rstrip("\n") + "\n")
