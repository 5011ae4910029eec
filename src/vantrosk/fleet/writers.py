"""Result files: every flight written and flushed as it completes, so an interrupted run
keeps what it finished and ``--resume`` can carry on.

A flight is one line of JSON lines, one or more rows of CSV and Parquet (one per level
flight). Resuming reads the last result of each flight back; a flight run again
replaces its earlier result when the writer closes, so a file never holds one flight
twice."""

from __future__ import annotations

import csv
import io
import json
import os
import sys
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import NamedTuple

from vantrosk.conventions import zone_name

from .inputs import as_fid

ROW_COLUMNS = [
    "fid", "error", "reason", "samples_fetched", "samples_kept", "noise_method",
    "fetch_s", "filter_s", "detect_s", "total_s",
    "start", "end", "duration_s", "duration", "altitude",
]  # fmt: skip
_FLIGHT_COLUMNS = ROW_COLUMNS[:10]  # the same in every row of one flight
_METRIC_COLUMNS = {"fetch_s": "fetch", "filter_s": "filter", "detect_s": "detect", "total_s": "total"}
_LEVEL_COLUMNS = ("start", "end", "duration_s", "duration", "altitude")


class Flight(NamedTuple):
    """One flight's result as stored: its fid, its error (None for success) and its text."""

    fid: int | str
    error: str | None
    text: str


def rows_of(result: dict) -> list[dict]:
    """A flight as table rows: one per level flight, or one with empty level columns."""
    base = {name: result.get(name) for name in ROW_COLUMNS[:6]}
    for column, key in _METRIC_COLUMNS.items():
        base[column] = result["metrics"].get(key)
    levels = result["level_flights"] or [dict.fromkeys(_LEVEL_COLUMNS)]
    return [{**base, **{name: level[name] for name in _LEVEL_COLUMNS}} for level in levels]


def row_groups(rows: Iterable[dict]) -> Iterator[list[dict]]:
    """The rows of a table grouped by flight, in file order.

    A flight's rows are written together and share every column up to ``total_s``;
    a failed flight has one row. A run of the same flight appended after an earlier
    one differs in its stage seconds, so it starts a group of its own."""
    group: list[dict] = []
    for row in rows:
        key = [row[name] for name in _FLIGHT_COLUMNS]
        if group and (group[-1]["error"] or key != [group[-1][name] for name in _FLIGHT_COLUMNS]):
            yield group
            group = []
        group.append(row)
    if group:
        yield group


def trim_cut_line(path: Path) -> None:
    """Drop a last line a killed run left without its line feed."""
    with open(path, "r+b") as handle:
        size = handle.seek(0, os.SEEK_END)
        keep = size
        while keep > 0:
            step = min(keep, 1 << 16)
            handle.seek(keep - step)
            found = handle.read(step).rfind(b"\n")
            if found >= 0:
                keep = keep - step + found + 1
                break
            keep -= step
        if keep != size:
            handle.truncate(keep)


def latest(flights: Iterable[Flight]) -> tuple[dict, bool]:
    """{fid: error} of each flight's last result, and whether any flight is there twice."""
    errors: dict = {}
    count = 0
    for flight in flights:
        errors[flight.fid] = flight.error
        count += 1
    return errors, count != len(errors)


def keep_last(path: Path, flights, header: str = "") -> None:
    """Rewrite the file with only the last result of each flight, in file order."""
    last = {}
    for index, flight in enumerate(flights(path)):
        last[flight.fid] = index
    partial = path.with_name(path.name + ".partial")
    with open(partial, "w", encoding="utf-8", newline="") as out:
        out.write(header)
        for index, flight in enumerate(flights(path)):
            if last[flight.fid] == index:
                out.write(flight.text)
    os.replace(partial, path)


class _LineWriter:
    """A text file written a flight at a time: one write and one flush per flight, so a
    killed run never leaves half a flight. ``path`` None is standard output."""

    HEADER = ""

    def __init__(self, path: Path | None, timezone: str, append: bool = False, replaces: frozenset = frozenset()):
        self.path = path
        self.replaces = replaces  # fids whose earlier result in the file a result of this run replaces
        self.replaced = False
        if path is None:
            self.stream = sys.stdout
            header = True
        else:
            if append and path.exists():
                trim_cut_line(path)
            header = not append or not path.exists() or path.stat().st_size == 0
            self.stream = open(path, "a" if append else "w", encoding="utf-8", newline="")
        if header and self.HEADER:
            self.stream.write(self.HEADER)

    @staticmethod
    def exists(path: Path) -> bool:
        return path.exists()

    @staticmethod
    def flights(path: Path) -> Iterator[Flight]:
        raise NotImplementedError

    @staticmethod
    def text(result: dict) -> str:
        raise NotImplementedError

    @classmethod
    def previous(cls, path: Path) -> dict:
        """{fid: error} of the file's flights; a file holding a flight twice (a run killed
        while it redid flights) is rewritten first with only the last of each."""
        trim_cut_line(path)
        errors, repeated = latest(cls.flights(path))
        if repeated:
            keep_last(path, cls.flights, cls.HEADER)
        return errors

    def write(self, result: dict):
        if result["fid"] in self.replaces:
            self.replaced = True
        self.stream.write(self.text(result))
        self.stream.flush()

    def close(self):
        if self.path is None:
            self.stream.flush()
            return
        self.stream.close()
        if self.replaced:
            keep_last(self.path, self.flights, self.HEADER)


class JsonlWriter(_LineWriter):
    """One self-contained JSON line per flight."""

    @staticmethod
    def flights(path: Path) -> Iterator[Flight]:
        with open(path, encoding="utf-8") as handle:
            for line in handle:
                if line.endswith("\n"):
                    result = json.loads(line)
                    yield Flight(as_fid(result["fid"]), result["error"], line)

    @staticmethod
    def text(result: dict) -> str:
        return json.dumps(result, ensure_ascii=False) + "\n"


class CsvWriter(_LineWriter):
    """One row per level flight; a flight without any is one row with empty level columns."""

    HEADER = ",".join(ROW_COLUMNS) + "\r\n"

    @staticmethod
    def flights(path: Path) -> Iterator[Flight]:
        with open(path, encoding="utf-8", newline="") as handle:
            for group in row_groups(csv.DictReader(handle)):
                first = group[0]
                yield Flight(as_fid(first["fid"]), first["error"] or None, _csv_text(group))

    @staticmethod
    def text(result: dict) -> str:
        return _csv_text(rows_of(result))


def _csv_text(rows: list[dict]) -> str:
    buffer = io.StringIO()
    csv.DictWriter(buffer, ROW_COLUMNS).writerows(rows)
    return buffer.getvalue()


class ParquetWriter:
    """Rows go to a journal (``PATH.journal.jsonl``, the table's rows as JSON lines) as
    flights complete; closing turns the journal, with the rows of an earlier file when
    resuming, into the Parquet file.

    A Parquet file is only readable once its footer is written, so the journal is what
    survives a killed run; ``--resume`` reads both."""

    def __init__(self, path: Path | None, timezone: str, append: bool = False, replaces: frozenset = frozenset()):
        import pyarrow  # noqa: F401  (fail before any work when the extra is missing)

        if path is None:
            raise ValueError("Parquet output needs a file")
        self.path = path
        self.timezone = timezone  # None: the zone the results carry
        self.journal = journal_of(path)
        self.append = append
        if not append:
            self.journal.unlink(missing_ok=True)
        elif self.journal.exists():
            trim_cut_line(self.journal)
        self.stream = open(self.journal, "a", encoding="utf-8")

    @staticmethod
    def exists(path: Path) -> bool:
        return path.exists() or journal_of(path).exists()

    @staticmethod
    def journal_flights(journal: Path) -> Iterator[Flight]:
        with open(journal, encoding="utf-8") as handle:
            rows = (json.loads(line) for line in handle if line.endswith("\n"))
            for group in row_groups(rows):
                text = "".join(json.dumps(row, ensure_ascii=False) + "\n" for row in group)
                yield Flight(as_fid(group[0]["fid"]), group[0]["error"], text)

    @classmethod
    def previous(cls, path: Path) -> dict:
        errors: dict = {}
        if path.exists():
            import pyarrow.parquet as pq

            table = pq.read_table(path, columns=["fid", "error"])
            for fid, error in zip(table.column("fid").to_pylist(), table.column("error").to_pylist(), strict=True):
                errors[as_fid(fid)] = error
        journal = journal_of(path)
        if journal.exists():
            trim_cut_line(journal)
            in_journal, repeated = latest(cls.journal_flights(journal))
            if repeated:
                keep_last(journal, cls.journal_flights)
            errors.update(in_journal)
        return errors

    def write(self, result: dict):
        # The journal's fid is always text: a JSON reader given one type per column
        # takes names and numbers alike. The column's type is chosen at conversion.
        if self.timezone is None:
            self.timezone = result["timezone"]
        rows = [{**row, "fid": str(row["fid"])} for row in rows_of(result)]
        self.stream.write("".join(json.dumps(row, ensure_ascii=False) + "\n" for row in rows))
        self.stream.flush()

    def close(self):
        self.stream.close()
        if self.append and latest(self.journal_flights(self.journal))[1]:
            keep_last(self.journal, self.journal_flights)  # a flight redone after a killed run
        journal_to_parquet(self.journal, self.path, zone_name(self.timezone), keep_existing=self.append)
        self.journal.unlink()


def journal_of(path: Path) -> Path:
    return path.with_name(path.name + ".journal.jsonl")


_CHUNK_ROWS = 50_000


def parquet_schema(timezone: str, int_fids: bool):
    import pyarrow as pa

    when = pa.timestamp("us", tz=timezone)
    types = {
        "fid": pa.int64() if int_fids else pa.string(),
        "samples_fetched": pa.int64(), "samples_kept": pa.int64(),
        "fetch_s": pa.float64(), "filter_s": pa.float64(), "detect_s": pa.float64(), "total_s": pa.float64(),
        "start": when, "end": when, "duration_s": pa.int64(), "altitude": pa.int64(),
    }  # fmt: skip
    return pa.schema([(name, types.get(name, pa.string())) for name in ROW_COLUMNS])


def journal_to_parquet(journal: Path, path: Path, timezone: str, keep_existing: bool):
    """The Parquet file of the journal's rows after those of ``path`` (when kept), an
    earlier row of a flight the journal holds again left out.

    The fid column is int64 when every fid is a number, else text."""
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.json as pj
    import pyarrow.parquet as pq

    existing = pq.ParquetFile(path) if keep_existing and path.exists() else None
    with open(journal, encoding="utf-8") as handle:
        again = {json.loads(line)["fid"] for line in handle}
    int_fids = all(fid.isdigit() for fid in again)
    if existing is not None:
        int_fids = int_fids and pa.types.is_integer(existing.schema_arrow.field("fid").type)
        timezone = getattr(existing.schema_arrow.field("start").type, "tz", None) or timezone
    schema = parquet_schema(timezone, int_fids)
    text_schema = pa.schema([field.with_type(pa.string()) if field.name == "fid" else field for field in schema])
    partial = path.with_name(path.name + ".partial")
    with pq.ParquetWriter(partial, schema) as out:
        if existing is not None:
            redone = pa.array(sorted(again), pa.string())
            for batch in existing.iter_batches(batch_size=_CHUNK_ROWS):
                batch = pa.Table.from_batches([batch])
                kept = batch.filter(pc.invert(pc.is_in(pc.cast(batch["fid"], pa.string()), redone)))
                out.write_table(kept.cast(schema))
        options = pj.ParseOptions(explicit_schema=text_schema)
        with open(journal, "rb") as handle:
            while True:
                lines = b"".join(line for _, line in zip(range(_CHUNK_ROWS), handle, strict=False))
                if not lines:
                    break
                out.write_table(pj.read_json(io.BytesIO(lines), parse_options=options).cast(schema))
    os.replace(partial, path)


WRITERS = {"jsonl": JsonlWriter, "csv": CsvWriter, "parquet": ParquetWriter}
FORMATS = tuple(WRITERS)


def format_of(path: str | None, given: str | None) -> str:
    if given:
        return given
    if path is not None:
        for name in FORMATS:
            if path.endswith("." + name):
                return name
    return "jsonl"
