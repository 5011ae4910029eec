"""Tables of many flights (Parquet, CSV, JSON lines; files, folders, globs) read as a stream of flights.

DuckDB reads the files and, unless every flight's rows already stand together, sorts the rows
by flight key and position in the files, out of core within a memory limit; a table of Parquet
files whose flights already stand together is read in order by pyarrow's dataset scanner
instead. Each flight is handed on as soon as its last row has been read, its rows in the order
of the files, so the whole table is never held.

Where the workers are processes of this machine and a Parquet table's flights stand together,
only the key columns are read here: each flight is handed on as where its rows lie
(``FlightRows``), and its worker reads them (``table_rows``).

Column names and paths reach DuckDB only as bound parameters (the file list and the
reader's options) and through positional aliases that this module makes up: no text from
the data or the command line is ever part of the SQL."""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ..errors import OPTION, MissingExtra, TableError
from .column_types import unified_types
from .parquet_scan import BATCH_ROWS, parquet_dataset, parquet_names, scanned
from .reader_thread import ReadFailed, first_line, read_aside
from .samples import JSON, TEXT, TYPED, FlightRows, FlightSamples
from .spill import make_spill_folder, remove_spill_folder
from .table_chunks import FlightChunk, chunks_of, ordered
from .table_files import CSV, JSON_LINES, PARQUET, check_time_unit, find_tables, parse_split_gap, resolve_columns
from .table_flights import LeftOut, assemble, located, split_flights
from .table_rows import readable_in_workers
from .units import altitude_unit_of, check_table_times

if TYPE_CHECKING:
    import duckdb

# DuckDB's share of the parent: its sort spills to a temporary folder beyond this. Each
# thread pins blocks of its own while the sorted rows stream out, so the threads are few.
DUCKDB_MEMORY = "256MB"
DUCKDB_THREADS = 4


class SampleTable:
    """The flights of table files, read with DuckDB (and pyarrow), one ``FlightSamples`` each.

    Opening it reads the schema, checks the columns and the numeric times of the first rows
    (``units``), and tells the altitudes' unit; ``flights`` counts the flight keys
    (one pass over the key columns, which also tells whether each flight's rows stand
    together); iterating streams the flights. ``close()`` ends the DuckDB connection and
    removes its spill folder."""

    def __init__(
        self,
        paths: str | os.PathLike | Iterable[str | os.PathLike],
        *,
        flight_column: Any = None,
        time_column: str | None = None,
        altitude_column: str | None = None,
        time_unit: str = "s",
        split_gap: Any = None,
        rows_in_workers: bool = False,
        altitude_unit: str | None = None,
        keep_incomplete_keys: bool = False,
    ):
        self.time_unit = check_time_unit(time_unit)
        self.split_gap = parse_split_gap(split_gap)
        self.left_out = None if keep_incomplete_keys else LeftOut()  # rows whose key lacks a part
        paths = [os.fspath(p) for p in ([paths] if isinstance(paths, (str, os.PathLike)) else paths)]
        self.format, self.files, self.hive = find_tables(paths)
        # pyarrow reads partition folders only below one root: a single folder given alone.
        self._root = paths[0] if len(paths) == 1 and os.path.isdir(paths[0]) else None
        # Whether the workers may read their flights' rows from the files themselves:
        # only processes of this machine see the same files.
        self.rows_in_workers = rows_in_workers
        self._spill: str | None = None
        self._connection: duckdb.DuckDBPyConnection | None = None
        self._grouped: bool | None = None
        self._count: int | None = None
        if not self._plain_parquet:
            _need_duckdb()
        where = self.files[0] if len(self.files) == 1 else f"{Path(self.files[0]).parent} ({len(self.files)} files)"
        try:
            self.schema = self._describe()
            self.columns = resolve_columns(
                list(self.schema), where, flight=flight_column, time=time_column, altitude=altitude_column
            )
            keys = self.columns.flight
            self.types = unified_types(self.files, self._wanted, keys) if self.format == PARQUET else None
            check_table_times(self, BATCH_ROWS, where)
            self.altitude_unit = altitude_unit_of(self.columns.altitude, altitude_unit)
        except BaseException:
            self.close()  # no spill folder left behind by a refused table
            raise

    # --- DuckDB -------------------------------------------------------------------

    def _con(self) -> duckdb.DuckDBPyConnection:
        if self._connection is None:
            _need_duckdb()
            import duckdb

            spill = self._spill = make_spill_folder()
            self._connection = duckdb.connect(
                config={
                    "memory_limit": DUCKDB_MEMORY,
                    "temp_directory": spill,
                    "preserve_insertion_order": True,
                    "threads": min(DUCKDB_THREADS, len(os.sched_getaffinity(0))),
                    "autoinstall_known_extensions": False,
                    "autoload_known_extensions": False,
                }
            )
        return self._connection

    def _reader(self, typed: bool) -> tuple[str, dict]:
        """The table function over the files, with its bound parameters. ``typed`` False reads
        the time and altitude columns of CSV as text and of JSON as JSON text, so that each
        flight's numbers are told apart as the service's JSON would tell them."""
        params: dict = {"files": self.files, "hive": self.hive}
        if self.format == PARQUET:
            return "read_parquet($files, hive_partitioning = $hive, union_by_name = true)", params
        if self.format == CSV:
            if typed:
                return "read_csv($files, hive_partitioning = $hive, union_by_name = true)", params
            # Keys as text too: the sniffer would read "7" and "007" as the one number 7.
            params["types"] = {name: "VARCHAR" for name in self.columns.flight}
            params["types"].update({self.columns.time: "VARCHAR", self.columns.altitude: "VARCHAR"})
            return "read_csv($files, hive_partitioning = $hive, union_by_name = true, types = $types)", params
        if typed:
            return "read_json($files, format = 'auto', hive_partitioning = $hive, union_by_name = true)", params
        params["columns"] = {name: self.schema[name] for name in self.schema}
        params["columns"].update({self.columns.time: "JSON", self.columns.altitude: "JSON"})
        reader = (
            "read_json($files, format = 'auto', hive_partitioning = $hive, union_by_name = true, columns = $columns)"
        )
        return reader, params

    @property
    def _wanted(self) -> list[str]:
        return [*self.columns.flight, self.columns.time, self.columns.altitude]

    @property
    def _plain_parquet(self) -> bool:
        """Parquet files without partition folders: pyarrow alone reads their schema and rows."""
        return self.format == PARQUET and not self.hive

    def _describe(self) -> dict[str, str]:
        if self._plain_parquet:
            try:
                return dict.fromkeys(parquet_names(self.files), "")
            except Exception as exc:  # pyarrow's errors: unreadable, not Parquet
                raise TableError(f"cannot read {self.files[0]}: {first_line(exc)}") from None
        reader, params = self._reader(typed=True)
        try:
            rows = self._con().sql(f"DESCRIBE SELECT * FROM {reader}", params=params).fetchall()
        except Exception as exc:  # duckdb's errors: unreadable, not this format, no header
            raise TableError(f"cannot read {self.files[0]}: {first_line(exc)}") from None
        return {row[0]: row[1] for row in rows}

    def _source(self) -> tuple[str, dict, list[str]]:
        """A FROM clause naming every column positionally (c0, c1, ...) plus the row's place in
        the files (row_order), its parameters, and the aliases of key, time and altitude."""
        reader, params = self._reader(typed=False)
        names = list(self.schema)
        aliases = [f"c{i}" for i in range(len(names))]
        source = f"{reader} WITH ORDINALITY AS src({', '.join(aliases)}, row_order)"
        return source, params, [aliases[names.index(name)] for name in self._wanted]

    def _parquet_places(self) -> tuple[str, dict, list[str], str] | None:
        """For distinct Parquet files, a FROM clause whose rows carry their place in the files
        as the file's position in the list and the row's number in its file: DuckDB sorts on
        these in parallel, where WITH ORDINALITY numbers the rows on one thread (a sort of
        36 million rows took 3.3 s against 8 s). None where it does not apply: other formats,
        a file given twice, or columns of the files' own under the names of those numbers."""
        if self.format != PARQUET or len(set(self.files)) != len(self.files):
            return None
        params: dict = {"files": self.files, "hive": self.hive}
        reader = ("read_parquet($files, hive_partitioning = $hive, union_by_name = true, "
                  "filename = true, file_row_number = true)")  # fmt: skip
        try:
            rows = self._con().sql(f"DESCRIBE SELECT * FROM {reader}", params=params).fetchall()
        except Exception:  # a name clash or an older DuckDB: the rows are numbered instead
            return None
        described = [row[0] for row in rows]
        names = list(self.schema)
        if described[: len(names)] != names or sorted(described[len(names) :]) != ["file_row_number", "filename"]:
            return None
        aliases = [f"c{i}" for i in range(len(described))]
        extra = {name: aliases[i] for i, name in enumerate(described) if i >= len(names)}
        source = f"{reader} AS src({', '.join(aliases)})"
        place = f"list_position($files, {extra['filename']}), {extra['file_row_number']}"
        return source, params, [aliases[names.index(name)] for name in self._wanted], place

    def _check(self) -> int:
        """One pass over the keys: how many flights, and whether each one's rows stand together."""
        source, params, aliases = self._source()
        keys = aliases[: len(self.columns.flight)]
        # Keys with a missing part are no flight unless kept.
        complete = " AND ".join(f"{key} IS NOT NULL" for key in keys) if self.left_out is not None else "true"
        query = (
            "SELECT count(*) FILTER (WHERE complete), coalesce(bool_and(last_row - first_row + 1 = row_count), true) "
            f"FROM (SELECT min(row_order) AS first_row, max(row_order) AS last_row, count(*) AS row_count, {complete} "
            f"AS complete FROM {source} GROUP BY {', '.join(keys)})"
        )
        try:
            ((count, grouped),) = self._con().sql(query, params=params).fetchall()
        except Exception as exc:
            self.close()
            raise TableError(f"cannot read {self.files[0]}: {first_line(exc)}") from None
        self._count, self._grouped = count, grouped
        return count

    @property
    def keys(self) -> int:
        """The number of flight keys (flights, unless ``split_gap`` splits them)."""
        return self._check() if self._count is None else self._count

    @property
    def flights(self) -> int | None:
        """The number of flights the table yields, when known before reading them."""
        return None if self.split_gap is not None else self.keys

    def _batches(self) -> Iterable[Any]:
        """Record batches of key columns, time and altitude, each flight's rows together."""
        self.keys  # noqa: B018  (the check tells whether a sort is needed)
        if self._grouped and self.format == PARQUET and (self._root is not None or not self.hive):
            self.close()  # DuckDB's buffers are not needed for reading in order
            return scanned(self.files, self._root, self._wanted, self.types)
        n_keys = len(self.columns.flight)
        placed = None if self._grouped else self._parquet_places()
        if placed is not None:
            source, params, aliases, place = placed
        else:
            (source, params, aliases), place = self._source(), "row_order"
        order = place if self._grouped else ", ".join([*aliases[:n_keys], place])
        query = f"SELECT {', '.join(aliases)} FROM {source} ORDER BY {order}"
        relation = self._con().sql(query, params=params)
        reader = getattr(relation, "to_arrow_reader", None) or relation.fetch_record_batch
        return reader(BATCH_ROWS)

    def _located_keys(self) -> Iterator[tuple[Any, tuple[str, int]]] | None:
        """For a Parquet table whose flights stand together and whose rows the workers can
        read as pyarrow reads them here, the key columns' record batches, each with its file
        and the number of its first row there; None otherwise."""
        self.keys  # noqa: B018
        if not (self.rows_in_workers and self.split_gap is None and self._grouped and self.format == PARQUET
                and (self._root is not None or not self.hive)):  # fmt: skip
            return None
        try:
            dataset = parquet_dataset(self.files, self._root, self.types)
            fragments = list(dataset.get_fragments())
            names = (self.columns.time, self.columns.altitude)
            if not all(readable_in_workers(dataset, fragment, names) for fragment in fragments):
                return None
        except Exception:  # a file pyarrow cannot take so: the rows are read here, which says what is wrong
            return None
        self.close()  # DuckDB's buffers are not needed for reading in order

        def batches() -> Iterator[tuple[Any, tuple[str, int]]]:
            for fragment in fragments:
                path, first = os.path.abspath(fragment.path), 0  # the workers' folder may not stay this one
                for batch in fragment.to_batches(schema=dataset.schema, columns=list(self.columns.flight),
                                                 batch_size=BATCH_ROWS, batch_readahead=2):  # fmt: skip
                    yield batch, (path, first)
                    first += batch.num_rows

        return batches()

    def _read_aside(self, source: Iterable[Any] | None = None) -> Iterator[Any]:
        """The record batches, read on a thread of their own (see ``reader_thread``); a
        failure to read names the table."""
        try:
            yield from read_aside(self._batches if source is None else lambda: source, on_stop=self._interrupt)
        except ReadFailed as failed:
            cause = failed.__cause__ or failed
            raise TableError(f"cannot read {self.files[0]}: {first_line(cause)}") from cause

    def _interrupt(self) -> None:
        if self._connection is not None:
            self._connection.interrupt()

    def __iter__(self) -> Iterator[FlightSamples | FlightRows]:
        keys, n_keys = self._located_keys(), len(self.columns.flight)  # None with a split gap: splitting needs rows
        flights: Iterator[FlightSamples | FlightRows]
        if keys is not None:
            flights = located(self._read_aside(keys), n_keys, self.columns, self.time_unit, self.left_out)
        else:
            encoding = {PARQUET: TYPED, CSV: TEXT, JSON_LINES: JSON}[self.format]
            samples = assemble(self._read_aside(), n_keys, encoding, self.time_unit, self.left_out)
            flights = samples if self.split_gap is None else split_flights(samples, self.split_gap)
        try:
            yield from flights
        finally:
            self.close()

    @property
    def engine_ready(self) -> bool:
        """Whether the engine can take the table's flights a chunk at a time: typed columns
        (Parquet), each key one flight (no split)."""
        return self.format == PARQUET and self.split_gap is None

    def chunks(self) -> Iterator[FlightChunk]:
        """The flights in chunks of whole flights, every row decoded once, for the engine
        (see ``table_chunks.chunks_of``)."""
        try:
            yield from chunks_of(self)
        finally:
            self.close()

    @property
    def engine_total(self) -> int | None:
        """The number of flights where the engine's reading needs a pass ahead anyway."""
        return None if ordered(self) else self.flights

    def close(self) -> None:
        if self._connection is not None:
            self._connection.close()
            self._connection = None
        if self._spill is not None:
            remove_spill_folder(self._spill)
            self._spill = None


def _need_duckdb() -> None:
    try:
        import duckdb  # noqa: F401
    except ImportError:
        raise MissingExtra("samples", OPTION, " needs DuckDB: pip install 'vantrosk[tables]'") from None
