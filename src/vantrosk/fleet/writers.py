"""Result files: every flight written and flushed as it completes, so an interrupted run
keeps what it finished and ``--resume`` can carry on."""

from __future__ import annotations

import csv
import io
import json
import os
from pathlib import Path

FORMATS = ("jsonl", "csv", "parquet")
ROW_COLUMNS = [
    "fid", "error", "reason", "samples_fetched", "samples_kept", "noise_method",
    "fetch_s", "filter_s", "detect_s", "total_s",
    "start", "end", "duration_s", "duration", "altitude",
]  # fmt: skip
_METRIC_COLUMNS = {"fetch_s": "fetch", "filter_s": "filter", "detect_s": "detect", "total_s": "total"}
_LEVEL_COLUMNS = ("start", "end", "duration_s", "duration", "altitude")


def format_of(path: str | None, given: str | None) -> str:
    if given:
        return given
    if path is not None:
        for name in FORMATS:
            if path.endswith("." + name):
                return name
    return "jsonl"


def rows_of(result: dict) -> list[dict]:
    """A flight as table rows: one per level flight, or one with empty level columns."""
    base = {name: result.get(name) for name in ROW_COLUMNS[:6]}
    for column, key in _METRIC_COLUMNS.items():
        base[column] = result["metrics"].get(key)
    levels = result["level_flights"] or [dict.fromkeys(_LEVEL_COLUMNS)]
    return [{**base, **{name: level[name] for name in _LEVEL_COLUMNS}} for level in levels]


def _parse_fid(text: str) -> int | str:
    return int(text) if text.isdigit() else text


def _complete_part(path: Path) -> int:
    """Length of the file up to its last line feed: a line cut by a killed run is dropped."""
    with open(path, "rb") as handle:
        data = handle.read()
    return data.rfind(b"\n") + 1


class JsonlWriter:
    def __init__(self, stream, owned: bool = True):
        self.stream = stream
        self.owned = owned

    @classmethod
    def open(cls, path: Path, append: bool):
        if append:
            with open(path, "r+b") as handle:
                handle.truncate(_complete_part(path))
        return cls(open(path, "a" if append else "w", encoding="utf-8"))

    @staticmethod
    def done_fids(path: Path) -> set:
        done = set()
        with open(path, encoding="utf-8") as handle:
            for line in handle:
                if line.endswith("\n"):
                    done.add(json.loads(line)["fid"])
        return done

    def write(self, result: dict):
        self.stream.write(json.dumps(result, ensure_ascii=False) + "\n")
        self.stream.flush()

    def close(self):
        if self.owned:
            self.stream.close()


class CsvWriter:
    def __init__(self, stream, header: bool):
        self.stream = stream
        if header:
            self._emit([dict(zip(ROW_COLUMNS, ROW_COLUMNS, strict=True))])

    @classmethod
    def open(cls, path: Path, append: bool):
        if append:
            with open(path, "r+b") as handle:
                handle.truncate(_complete_part(path))
        header = not append or path.stat().st_size == 0
        return cls(open(path, "a" if append else "w", encoding="utf-8", newline=""), header)

    @staticmethod
    def done_fids(path: Path) -> set:
        with open(path, encoding="utf-8", newline="") as handle:
            texts = {row["fid"] for row in csv.DictReader(handle)}
        # A fid is a number or text ("007" from a table's key): the text stays beside the number.
        return texts | {_parse_fid(text) for text in texts}

    def _emit(self, rows):
        # A flight's rows go out in one write, so a killed run never leaves half a flight.
        buffer = io.StringIO()
        csv.DictWriter(buffer, ROW_COLUMNS).writerows(rows)
        self.stream.write(buffer.getvalue())
        self.stream.flush()

    def write(self, result: dict):
        self._emit(rows_of(result))

    def close(self):
        self.stream.close()


class ParquetWriter:
    """Rows go to a journal (``PATH.journal.jsonl``) as flights complete; closing turns the
    journal, with the rows of an earlier file when resuming, into the Parquet file.

    A Parquet file is only readable once its footer is written, so the journal is what
    survives a killed run; ``--resume`` reads both."""

    def __init__(self, path: Path, timezone: str, append: bool):
        import pyarrow  # noqa: F401  (fail before any work when the extra is missing)

        self.path = path
        self.timezone = timezone
        self.journal = journal_of(path)
        if not append:
            self.journal.unlink(missing_ok=True)
        elif self.journal.exists():
            with open(self.journal, "r+b") as handle:
                handle.truncate(_complete_part(self.journal))
        self.stream = open(self.journal, "a", encoding="utf-8")
        self.append = append

    @staticmethod
    def done_fids(path: Path) -> set:
        done = set()
        if path.exists():
            import pyarrow.parquet as pq

            done.update(pq.read_table(path, columns=["fid"]).column("fid").to_pylist())
        journal = journal_of(path)
        if journal.exists():
            with open(journal, encoding="utf-8") as handle:
                done.update(json.loads(line)["fid"] for line in handle if line.endswith("\n"))
        return done

    def write(self, result: dict):
        self.stream.write("".join(json.dumps(row, ensure_ascii=False) + "\n" for row in rows_of(result)))
        self.stream.flush()

    def close(self):
        self.stream.close()
        _journal_to_parquet(self.journal, self.path, self.timezone, keep_existing=self.append)
        self.journal.unlink()


def journal_of(path: Path) -> Path:
    return path.with_name(path.name + ".journal.jsonl")


_CHUNK_ROWS = 50_000


def _journal_to_parquet(journal: Path, path: Path, timezone: str, keep_existing: bool):
    import pandas as pd
    import pyarrow as pa
    import pyarrow.parquet as pq

    existing = pq.read_table(path) if keep_existing and path.exists() else None
    with open(journal, encoding="utf-8") as handle:
        int_fids = all(isinstance(json.loads(line)["fid"], int) for line in handle)
    if existing is not None:
        int_fids = int_fids and pa.types.is_integer(existing.schema.field("fid").type)
        timezone = getattr(existing.schema.field("start").type, "tz", None) or timezone
    when = pa.timestamp("us", tz=timezone)
    types = {
        "fid": pa.int64() if int_fids else pa.string(),
        "samples_fetched": pa.int64(), "samples_kept": pa.int64(),
        "fetch_s": pa.float64(), "filter_s": pa.float64(), "detect_s": pa.float64(), "total_s": pa.float64(),
        "start": when, "end": when, "duration_s": pa.int64(), "altitude": pa.int64(),
    }  # fmt: skip
    schema = pa.schema([(name, types.get(name, pa.string())) for name in ROW_COLUMNS])
    partial = path.with_name(path.name + ".partial")
    with pq.ParquetWriter(partial, schema) as out:
        if existing is not None:
            out.write_table(existing.cast(schema))
        with open(journal, encoding="utf-8") as handle:
            while True:
                lines = [line for _, line in zip(range(_CHUNK_ROWS), handle, strict=False)]
                if not lines:
                    break
                frame = pd.DataFrame([json.loads(line) for line in lines], columns=ROW_COLUMNS)
                if not int_fids:
                    frame["fid"] = frame["fid"].astype(str)
                for column in ("start", "end"):
                    frame[column] = pd.to_datetime(frame[column], utc=True, format="ISO8601")
                out.write_table(pa.Table.from_pandas(frame, schema=schema, preserve_index=False))
    os.replace(partial, path)


def open_writer(fmt: str, path: str | None, append: bool, timezone: str):
    """The writer for ``fmt``; ``path`` None means standard output (jsonl only)."""
    if path is None:
        import sys

        return JsonlWriter(sys.stdout, owned=False)
    target = Path(path)
    if fmt == "jsonl":
        return JsonlWriter.open(target, append)
    if fmt == "csv":
        return CsvWriter.open(target, append)
    return ParquetWriter(target, timezone, append)


def has_results(fmt: str, path: str) -> bool:
    """Whether a run already wrote to ``path`` (for Parquet, maybe only its journal)."""
    target = Path(path)
    return target.exists() or (fmt == "parquet" and journal_of(target).exists())


def done_fids(fmt: str, path: str) -> set:
    target = Path(path)
    if fmt == "parquet":
        return ParquetWriter.done_fids(target)
    if not target.exists():
        return set()
    return (JsonlWriter if fmt == "jsonl" else CsvWriter).done_fids(target)
