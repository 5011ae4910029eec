"""Parquet results: one row per level flight, as CSV. Rows go to a journal as flights
complete and the Parquet file is written when the run closes it; ``--resume`` reads both."""

from __future__ import annotations

import io
import json
import os
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from vantrosk.conventions import EMPTY_ZONE, zone_name

from ..fids import Fid, all_int64_text, fid_from_text, fid_key, fid_text
from .checks import checked_fid, complete_lines, json_object, refuse
from .rows import ROW_COLUMNS, Flight, keep_last, latest, row_groups, rows_of, trim_cut_line
from .settings_file import PARQUET_KEY, parquet_settings, read_settings, settings_file_of, write_settings


class ParquetWriter:
    """Rows go to a journal (``PATH.journal.jsonl``, the table's rows as JSON lines) as
    flights complete; closing turns the journal, with the rows of an earlier file when
    resuming, into the Parquet file.

    A Parquet file is only readable once its footer is written, so the journal is what
    survives a killed run; ``--resume`` reads both. The settings go to the file's metadata,
    and beside it while the journal stands for it."""

    def __init__(
        self,
        path: Path | None,
        timezone: str | None,
        append: bool = False,
        replaces: frozenset = frozenset(),
        record: dict[str, Any] | None = None,
    ):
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
        self.record = record
        write_settings(path, record)

    @staticmethod
    def exists(path: Path) -> bool:
        return path.exists() or journal_of(path).exists()

    @staticmethod
    def recorded(path: Path) -> list[dict[str, Any]]:
        """The records of the settings of the file's results and of its journal's."""
        found = [read_settings(path)]
        if path.exists():
            import pyarrow.parquet as pq

            try:
                found.append(parquet_settings(pq.read_schema(path).metadata))
            except Exception:  # a damaged file: the resume check that follows says what is wrong
                pass
        return [settings for settings in found if settings is not None]

    @staticmethod
    def journal_flights(journal: Path) -> Iterator[Flight]:
        with open(journal, encoding="utf-8") as handle:
            rows = (json.loads(line) for line in handle if line.endswith("\n"))
            for group in row_groups(rows):
                text = "".join(json.dumps(row, ensure_ascii=False) + "\n" for row in group)
                yield Flight(fid_from_text(group[0]["fid"]), group[0]["error"], text)

    @classmethod
    def previous(cls, path: Path) -> dict[Fid, str | None]:
        errors: dict[Fid, str | None] = {}
        if path.exists():
            import pyarrow.parquet as pq

            table = pq.read_table(path, columns=["fid", "error"])
            for fid, error in zip(table.column("fid").to_pylist(), table.column("error").to_pylist(), strict=True):
                errors[fid_key(fid)] = error
        journal = journal_of(path)
        if journal.exists():
            trim_cut_line(journal)
            in_journal, repeated = latest(cls.journal_flights(journal))
            if repeated:
                keep_last(journal, cls.journal_flights)
            errors.update(in_journal)
        return errors

    def write(self, result: dict, flush: bool = True) -> None:
        # The journal's fid is always text: a JSON reader given one type per column
        # takes names and numbers alike. The column's type is chosen at conversion.
        if self.timezone is None:
            self.timezone = result["timezone"]
        rows = [{**row, "fid": fid_text(row["fid"])} for row in rows_of(result)]
        self.stream.write("".join(json.dumps(row, ensure_ascii=False) + "\n" for row in rows))
        if flush:
            self.stream.flush()

    def flush(self) -> None:
        self.stream.flush()

    def close(self) -> None:
        self.stream.close()
        if self.append and latest(self.journal_flights(self.journal))[1]:
            keep_last(self.journal, self.journal_flights)  # a flight redone after a killed run
        # No zone given and no result to carry one (a run of no flights): the analyzer's default.
        zone = zone_name(EMPTY_ZONE if self.timezone is None else self.timezone)
        journal_to_parquet(self.journal, self.path, zone, keep_existing=self.append, record=self.record)
        self.journal.unlink()
        settings_file_of(self.path).unlink(missing_ok=True)


def journal_of(path: Path) -> Path:
    return path.with_name(path.name + ".journal.jsonl")


_CHUNK_ROWS = 50_000


def parquet_schema(timezone: str, int_fids: bool) -> Any:
    import pyarrow as pa

    when = pa.timestamp("us", tz=timezone)
    types = {
        "fid": pa.int64() if int_fids else pa.string(),
        "samples_fetched": pa.int64(), "samples_kept": pa.int64(),
        "fetch_s": pa.float64(), "filter_s": pa.float64(), "detect_s": pa.float64(), "total_s": pa.float64(),
        "start": when, "end": when, "duration_s": pa.int64(), "altitude": pa.int64(),
    }  # fmt: skip
    return pa.schema([(name, types.get(name, pa.string())) for name in ROW_COLUMNS])


def journal_to_parquet(
    journal: Path, path: Path, timezone: str, keep_existing: bool, record: dict[str, Any] | None = None
) -> None:
    """The Parquet file of the journal's rows after those of ``path`` (when kept), an
    earlier row of a flight the journal holds again left out; ``record``, the settings of
    its results, goes to its key-value metadata.

    The fid column is int64 when every fid is an int (by the fid rule), else text."""
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.json as pj
    import pyarrow.parquet as pq

    existing = pq.ParquetFile(path) if keep_existing and path.exists() else None
    with open(journal, encoding="utf-8") as handle:
        again = {json.loads(line)["fid"] for line in handle}
    int_fids = all_int64_text(again)
    if existing is not None:
        int_fids = int_fids and pa.types.is_integer(existing.schema_arrow.field("fid").type)
        timezone = getattr(existing.schema_arrow.field("start").type, "tz", None) or timezone
    schema = parquet_schema(timezone, int_fids)
    if record is not None:
        schema = schema.with_metadata({PARQUET_KEY: json.dumps(record, ensure_ascii=False).encode()})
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


def done_fids(path: Path) -> set[Fid]:
    """The fids of the file and its journal, both read whole."""
    done: set[Fid] = set()
    if path.exists():
        import pyarrow.parquet as pq

        try:
            table = pq.read_table(path)  # whole: a file whose footer reads but whose pages do not is refused too
        except Exception as exc:  # pyarrow raises ArrowInvalid, OSError and others for a damaged file
            raise refuse(path, None, f"not a readable Parquet file ({exc})") from None
        missing = [name for name in ROW_COLUMNS if name not in table.column_names]
        if missing:
            raise refuse(path, None, f"not a result file of vantrosk-fleet (no column {missing[0]})")
        done.update(fid_key(fid) for fid in table.column("fid").to_pylist())
    journal = journal_of(path)
    if journal.exists():
        for number, line in enumerate(complete_lines(journal), 1):
            row = json_object(journal, number, line)
            if list(row) != ROW_COLUMNS:
                raise refuse(journal, number, "not a result row of vantrosk-fleet")
            done.add(checked_fid(journal, number, row["fid"]))
    return done


_READ_BACK = ["fid", "error", "start", "end", "duration_s", "altitude", "noise_method"]


def read_rows(path: Path) -> Iterator[dict]:
    """The rows of the file, then those of its journal (a run that has not closed the file yet)."""
    if path.exists():
        import pyarrow.parquet as pq

        table = pq.read_table(path, columns=_READ_BACK)
        for row in table.to_pylist():
            row["fid"] = fid_key(row["fid"])
            for column in ("start", "end"):
                if row[column] is not None:
                    row[column] = row[column].isoformat()
            yield row
    journal = journal_of(path)
    if journal.exists():
        with open(journal, encoding="utf-8") as handle:
            for line in handle:
                if line.endswith("\n"):
                    row = json.loads(line)
                    row["fid"] = fid_from_text(row["fid"])
                    yield row


def exists(path: Path) -> bool:
    return path.exists() or journal_of(path).exists()
