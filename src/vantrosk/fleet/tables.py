"""Tables of many flights (Parquet, CSV, JSON lines; files, folders, globs) read as a stream
of flights.

DuckDB reads the files and, unless every flight's rows already stand together, sorts the
rows by flight key and position in the files, out of core within a memory limit; a table of
Parquet files whose flights already stand together is read in order by pyarrow's dataset
scanner instead. The rows come out in record batches and each flight is handed on as soon
as its last row has been read, its rows in the order of the files, so the whole table is
never held.

Where the workers are processes of this machine and a Parquet table's flights stand
together, only the key columns are read here: each flight is handed on as where its rows
lie (``FlightRows``), and its worker reads them (``table_rows``), so that this process
neither decodes nor copies nor sends the rows themselves.

Column names and paths reach DuckDB only as bound parameters (the file list and the
reader's options) and through positional aliases that this module makes up: no text from
the data or the command line is ever part of the SQL."""

from __future__ import annotations

import glob
import itertools
import os
import shutil
import tempfile
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path

from .inputs import InputError
from .samples import JSON, TEXT, TIME_UNITS, TYPED, FlightRows, FlightSamples

FLIGHT_COLUMNS = ("flight_id", "fid", "flight")
TIME_COLUMNS = ("time", "timestamp")
ALTITUDE_COLUMNS = ("value", "altitude", "baroaltitude", "baro_altitude")

PARQUET, CSV, JSON_LINES = "Parquet", "CSV", "JSON lines"
_SUFFIXES = {
    ".parquet": PARQUET, ".pq": PARQUET,
    ".csv": CSV, ".csv.gz": CSV, ".tsv": CSV, ".tsv.gz": CSV,
    ".jsonl": JSON_LINES, ".jsonl.gz": JSON_LINES, ".ndjson": JSON_LINES, ".ndjson.gz": JSON_LINES,
    ".json": JSON_LINES, ".json.gz": JSON_LINES,
}  # fmt: skip

# DuckDB's share of the parent: its sort spills to a temporary folder beyond this. Each
# thread pins blocks of its own while the sorted rows stream out, so the threads are few.
DUCKDB_MEMORY = "256MB"
DUCKDB_THREADS = 4
BATCH_ROWS = 65_536
COMPOSITE_SEPARATOR = "/"
# A worker decodes a row group from its start to reach its flights' rows: beyond this
# many rows in a row group, the parent reads the rows and sends them instead.
LARGEST_ROW_GROUP = 2_097_152


class TableError(InputError):
    """A table that cannot be read as flights: no such file, a missing column, mixed formats."""


@dataclass(frozen=True)
class Columns:
    """The columns a table's flights are read from."""

    flight: tuple[str, ...]
    time: str
    altitude: str


def parse_split_gap(text: str):
    """``"30min"``, ``"1h"``, ``"90s"`` as a positive ``pandas.Timedelta``."""
    import pandas as pd

    try:
        gap = pd.Timedelta(text)
    except ValueError:
        gap = None
    if gap is None or gap is pd.NaT or gap <= pd.Timedelta(0):
        raise TableError(f"--split-gap: not a positive duration: {text!r} (for example 30min, 1h, 90s)")
    return gap


def resolve_columns(found: list[str], where: str, flight=None, time=None, altitude=None) -> Columns:
    """The flight key, time and altitude columns among ``found``: the ones named, else the
    first present of each list of usual names."""

    def pick(given, usual, what, option):
        if given is not None:
            missing = [name for name in given if name not in found]
            if missing:
                raise TableError(f"{where}: no column {missing[0]!r} ({option}); columns found: {_listed(found)}")
            return given
        for name in usual:
            if name in found:
                return (name,)
        raise TableError(
            f"{where}: no {what} column ({', '.join(usual)}); columns found: {_listed(found)}; name it with {option}"
        )

    keys = pick(_names(flight), FLIGHT_COLUMNS, "flight", "--flight-column")
    (time_name,) = pick(_names(time), TIME_COLUMNS, "time", "--time-column")
    (altitude_name,) = pick(_names(altitude), ALTITUDE_COLUMNS, "altitude", "--altitude-column")
    return Columns(keys, time_name, altitude_name)


def _names(given) -> tuple[str, ...] | None:
    if given is None:
        return None
    if isinstance(given, str):
        given = given.split(",")
    names = tuple(name.strip() for name in given)
    if not names or not all(names):
        raise TableError(f"not a list of column names: {given!r}")
    return names


def _listed(names) -> str:
    return ", ".join(names) if names else "none"


def find_tables(paths: Iterable[str | os.PathLike]) -> tuple[str, list[str], bool]:
    """(format, files in order, whether a folder was given) for the PATHs: files, folders
    (every table file below, partition folders included) and globs."""
    files: list[str] = []
    folder = False
    for given in paths:
        name = os.fspath(given)
        path = Path(name)
        if path.is_dir():
            folder = True
            found = sorted(str(p) for p in path.rglob("*") if p.is_file() and _format_of(p.name))
            if not found:
                raise TableError(f"{name}: no table files in this folder ({', '.join(_SUFFIXES)})")
            files += found
        elif path.is_file():
            if not _format_of(path.name):
                raise TableError(f"{name}: not a table file (expected {', '.join(_SUFFIXES)})")
            files.append(name)
        elif glob.has_magic(name):
            found = sorted(p for p in glob.glob(name, recursive=True) if os.path.isfile(p) and _format_of(p))
            if not found:
                raise TableError(f"{name}: no table files match")
            files += found
        else:
            raise TableError(f"{name}: no such file or folder")
    formats = sorted({_format_of(f) for f in files})
    if len(formats) > 1:
        raise TableError(f"--samples: files of one format per run, got {' and '.join(formats)}")
    if not files:
        raise TableError("--samples: no table files given")
    return formats[0], files, folder


def _format_of(name: str) -> str | None:
    lowered = name.lower()
    for suffix in sorted(_SUFFIXES, key=len, reverse=True):
        if lowered.endswith(suffix):
            return _SUFFIXES[suffix]
    return None


class SampleTable:
    """The flights of table files, read with DuckDB (and pyarrow), one ``FlightSamples`` each.

    Opening it reads the schema and checks the columns; ``flights`` counts the flight keys
    (one pass over the key columns, which also tells whether each flight's rows stand
    together); iterating streams the flights. ``close()`` ends the DuckDB connection and
    removes its spill folder."""

    def __init__(
        self,
        paths: Iterable[str | os.PathLike],
        *,
        flight_column=None,
        time_column: str | None = None,
        altitude_column: str | None = None,
        time_unit: str = "s",
        split_gap=None,
        rows_in_workers: bool = False,
    ):
        if time_unit not in TIME_UNITS:
            raise TableError(f"--time-unit: one of {', '.join(TIME_UNITS)}, got {time_unit!r}")
        paths = [os.fspath(p) for p in ([paths] if isinstance(paths, (str, os.PathLike)) else paths)]
        self.format, self.files, self.hive = find_tables(paths)
        # pyarrow reads partition folders only below one root: a single folder given alone.
        self._root = paths[0] if len(paths) == 1 and os.path.isdir(paths[0]) else None
        self.time_unit = time_unit
        self.split_gap = parse_split_gap(split_gap) if isinstance(split_gap, str) else split_gap
        # Whether the workers may read their flights' rows from the files themselves:
        # only processes of this machine see the same files.
        self.rows_in_workers = rows_in_workers
        self._spill = None
        self._connection = None
        self._grouped = None
        self._count = None
        try:
            import duckdb  # noqa: F401
        except ImportError:
            raise TableError("--samples needs DuckDB: pip install 'vantrosk[tables]'") from None
        where = self.files[0] if len(self.files) == 1 else f"{Path(self.files[0]).parent} ({len(self.files)} files)"
        try:
            self.schema = self._describe()
            self.columns = resolve_columns(
                list(self.schema), where, flight=flight_column, time=time_column, altitude=altitude_column
            )
        except BaseException:
            self.close()  # no spill folder left behind by a refused table
            raise

    # --- DuckDB -------------------------------------------------------------------

    def _con(self):
        if self._connection is None:
            import duckdb

            self._spill = tempfile.mkdtemp(prefix="vantrosk-duckdb-")
            self._connection = duckdb.connect(
                config={
                    "memory_limit": DUCKDB_MEMORY,
                    "temp_directory": self._spill,
                    "preserve_insertion_order": True,
                    "threads": min(DUCKDB_THREADS, len(os.sched_getaffinity(0))),
                    "autoinstall_known_extensions": False,
                    "autoload_known_extensions": False,
                }
            )
        return self._connection

    def _reader(self, typed: bool):
        """The table function over the files, with its bound parameters. ``typed`` False reads
        the time and altitude columns of CSV as text and of JSON as JSON text, so that each
        flight's numbers are told apart as the service's JSON would tell them."""
        params: dict = {"files": self.files, "hive": self.hive}
        if self.format == PARQUET:
            return "read_parquet($files, hive_partitioning = $hive, union_by_name = true)", params
        if self.format == CSV:
            if typed:
                return "read_csv($files, hive_partitioning = $hive, union_by_name = true)", params
            params["types"] = {self.columns.time: "VARCHAR", self.columns.altitude: "VARCHAR"}
            return "read_csv($files, hive_partitioning = $hive, union_by_name = true, types = $types)", params
        if typed:
            return "read_json($files, format = 'auto', hive_partitioning = $hive, union_by_name = true)", params
        params["columns"] = {name: self.schema[name] for name in self.schema}
        params["columns"].update({self.columns.time: "JSON", self.columns.altitude: "JSON"})
        reader = (
            "read_json($files, format = 'auto', hive_partitioning = $hive, union_by_name = true, columns = $columns)"
        )
        return reader, params

    def _describe(self) -> dict[str, str]:
        reader, params = self._reader(typed=True)
        try:
            rows = self._con().sql(f"DESCRIBE SELECT * FROM {reader}", params=params).fetchall()
        except Exception as exc:  # duckdb's errors: unreadable, not this format, no header
            raise TableError(f"cannot read {self.files[0]}: {_first_line(exc)}") from None
        return {row[0]: row[1] for row in rows}

    def _source(self) -> tuple[str, dict, list[str]]:
        """A FROM clause naming every column positionally (c0, c1, ...) plus the row's place in
        the files (row_order), its parameters, and the aliases of key, time and altitude."""
        reader, params = self._reader(typed=False)
        names = list(self.schema)
        aliases = [f"c{i}" for i in range(len(names))]
        source = f"{reader} WITH ORDINALITY AS src({', '.join(aliases)}, row_order)"
        wanted = [*self.columns.flight, self.columns.time, self.columns.altitude]
        return source, params, [aliases[names.index(name)] for name in wanted]

    def _parquet_places(self):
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
        if described[: len(names)] != names or sorted(described[len(names):]) != ["file_row_number", "filename"]:
            return None
        aliases = [f"c{i}" for i in range(len(described))]
        extra = {name: aliases[i] for i, name in enumerate(described) if i >= len(names)}
        source = f"{reader} AS src({', '.join(aliases)})"
        wanted = [*self.columns.flight, self.columns.time, self.columns.altitude]
        place = f"list_position($files, {extra['filename']}), {extra['file_row_number']}"
        return source, params, [aliases[names.index(name)] for name in wanted], place

    def _check(self):
        """One pass over the keys: how many flights, and whether each one's rows stand together."""
        source, params, aliases = self._source()
        keys = ", ".join(aliases[: len(self.columns.flight)])
        query = (
            "SELECT count(*), coalesce(bool_and(last_row - first_row + 1 = row_count), true) FROM ("
            f"SELECT min(row_order) AS first_row, max(row_order) AS last_row, count(*) AS row_count FROM {source} "
            f"GROUP BY {keys})"
        )
        try:
            ((self._count, self._grouped),) = self._con().sql(query, params=params).fetchall()
        except Exception as exc:
            self.close()
            raise TableError(f"cannot read {self.files[0]}: {_first_line(exc)}") from None

    @property
    def keys(self) -> int:
        """The number of flight keys (flights, unless ``split_gap`` splits them)."""
        if self._count is None:
            self._check()
        return self._count

    @property
    def flights(self) -> int | None:
        """The number of flights the table yields, when known before reading them."""
        return None if self.split_gap is not None else self.keys

    def _batches(self):
        """Record batches of key columns, time and altitude, each flight's rows together."""
        self.keys  # noqa: B018  (the check tells whether a sort is needed)
        if self._grouped and self.format == PARQUET and (self._root is not None or not self.hive):
            self.close()  # DuckDB's buffers are not needed for reading in order
            return self._scanned()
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

    def _scanned(self):
        """A Parquet table whose flights stand together, read in file order by pyarrow."""
        dataset = self._dataset()
        wanted = [*self.columns.flight, self.columns.time, self.columns.altitude]
        # Little read-ahead: the workers, not the reader, set the pace.
        scanner = dataset.scanner(columns=wanted, batch_size=BATCH_ROWS, batch_readahead=2, fragment_readahead=1)
        return scanner.to_batches()

    def _dataset(self):
        import pyarrow.dataset as ds

        # Without pre-buffering a row group's columns are read as they are decoded, not all at
        # once: half the peak memory, at the same speed.
        parquet = ds.ParquetFileFormat(default_fragment_scan_options=ds.ParquetFragmentScanOptions(pre_buffer=False))
        if self._root is not None:
            return ds.dataset(self.files, format=parquet, partitioning="hive", partition_base_dir=self._root)
        return ds.dataset(self.files, format=parquet)

    def _located_keys(self):
        """For a Parquet table whose flights stand together and whose rows the workers can
        read as pyarrow reads them here, the key columns' record batches, each with its file
        and the number of its first row there; None otherwise."""
        self.keys  # noqa: B018
        if not (self.rows_in_workers and self.split_gap is None and self._grouped and self.format == PARQUET
                and (self._root is not None or not self.hive)):  # fmt: skip
            return None
        try:
            dataset = self._dataset()
            fragments = list(dataset.get_fragments())
            if not all(self._readable_in_workers(dataset, fragment) for fragment in fragments):
                return None
        except Exception:  # a file pyarrow cannot take so: the rows are read here, which says what is wrong
            return None
        self.close()  # DuckDB's buffers are not needed for reading in order

        def batches():
            for fragment in fragments:
                path, first = os.path.abspath(fragment.path), 0  # the workers' folder may not stay this one
                for batch in fragment.to_batches(schema=dataset.schema, columns=list(self.columns.flight),
                                                 batch_size=BATCH_ROWS, batch_readahead=2):  # fmt: skip
                    yield batch, (path, first)
                    first += batch.num_rows

        return batches()

    def _readable_in_workers(self, dataset, fragment) -> bool:
        """Whether a worker reading the file's time and altitude columns by name gets them as
        the dataset scanner gives them: columns of the file itself (not of its folders' names),
        of the dataset's types, in row groups it can decode whole."""
        names = [self.columns.time, self.columns.altitude]
        if names[0] == names[1] or any("." in name for name in names):
            return False
        partitioning = getattr(dataset, "partitioning", None)
        if partitioning is not None and any(name in partitioning.schema.names for name in names):
            return False
        physical = fragment.physical_schema
        for name in names:
            if physical.get_field_index(name) < 0 or physical.field(name).type != dataset.schema.field(name).type:
                return False
        metadata = fragment.metadata
        return all(metadata.row_group(i).num_rows <= LARGEST_ROW_GROUP for i in range(metadata.num_row_groups))

    def _read_aside(self, source=None) -> Iterator:
        """The record batches, read on a thread of their own.

        DuckDB's sort runs for seconds inside one call and keeps Ctrl-C from the main
        thread until it returns; waiting for batches here instead, the main thread takes
        KeyboardInterrupt at once, and stopping interrupts the query."""
        import queue
        import threading

        batches: queue.Queue = queue.Queue(maxsize=4)
        stop = threading.Event()

        def hand_over(item) -> bool:
            while not stop.is_set():
                try:
                    batches.put(item, timeout=0.1)
                    return True
                except queue.Full:
                    continue
            return False

        def read():
            try:
                for batch in source if source is not None else self._batches():
                    if not hand_over(batch):
                        return
                hand_over(_END)
            except BaseException as exc:  # handed to the main thread, which raises it
                hand_over(exc)

        reader = threading.Thread(target=read, name="vantrosk-table-reader", daemon=True)
        reader.start()
        try:
            while True:
                item = batches.get()
                if item is _END:
                    return
                if isinstance(item, BaseException):
                    raise TableError(f"cannot read {self.files[0]}: {_first_line(item)}") from item
                yield item
        finally:
            stop.set()
            if self._connection is not None:
                self._connection.interrupt()
            reader.join()

    def __iter__(self) -> Iterator[FlightSamples]:
        keys = self._located_keys()
        if keys is not None:
            flights = located(self._read_aside(keys), len(self.columns.flight), self.columns, self.time_unit)
        else:
            encoding = {PARQUET: TYPED, CSV: TEXT, JSON_LINES: JSON}[self.format]
            flights = assemble(self._read_aside(), len(self.columns.flight), encoding, self.time_unit)
        if self.split_gap is not None:
            flights = split_flights(flights, self.split_gap)
        try:
            yield from flights
        finally:
            self.close()

    def close(self):
        if self._connection is not None:
            self._connection.close()
            self._connection = None
        if self._spill is not None:
            shutil.rmtree(self._spill, ignore_errors=True)
            self._spill = None


_END = object()


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


# --- flights from record batches ----------------------------------------------------


def assemble(batches, n_keys: int, encoding: str, time_unit: str) -> Iterator[FlightSamples]:
    """The flights of record batches whose columns are the key columns, time and altitude,
    each flight's rows together: a flight is handed on once a row of the next key is read."""
    import pyarrow as pa

    runs = _key_runs(((batch, None) for batch in batches), n_keys)
    for key, pieces in itertools.groupby(runs, key=lambda run: run[0]):
        # A copy of each slice, so that a flight sent to a worker carries its own rows only.
        times, values = [], []
        for _, batch, _, begin, end in pieces:
            times.append(batch.column(n_keys).slice(begin, end - begin))
            values.append(batch.column(n_keys + 1).slice(begin, end - begin))
        yield FlightSamples(fid_of(key), pa.concat_arrays(times), pa.concat_arrays(values), encoding, time_unit)


def _key_runs(placed_batches, n_keys: int) -> Iterator[tuple]:
    """``(key, batch, place, begin, end)`` for each run of rows of one key in record
    batches whose first columns are the key columns; ``place`` is what came with the batch.
    Consecutive runs of one key (across batches) are one flight's rows."""
    from .samples import plain_array

    for batch, place in placed_batches:
        if batch.num_rows == 0:
            continue
        keys = [plain_array(batch.column(i)) for i in range(n_keys)]
        starts = [0, *_key_changes(keys), batch.num_rows]
        for begin, end in zip(starts, starts[1:], strict=False):
            if begin != end:
                yield tuple((k.type, k[begin].as_py()) for k in keys), batch, place, begin, end


def located(placed_batches, n_keys: int, columns: Columns, time_unit: str) -> Iterator[FlightRows]:
    """The flights of key-only record batches, each batch with ``(file, first row)``: where
    each flight's rows lie, for the worker to read (see ``table_rows``)."""
    runs = _key_runs(placed_batches, n_keys)
    for key, pieces in itertools.groupby(runs, key=lambda run: run[0]):
        spans: list[tuple[str, int, int]] = []
        for _, _, (path, first), begin, end in pieces:
            if spans and spans[-1][0] == path and spans[-1][2] == first + begin:
                spans[-1] = (path, spans[-1][1], first + end)  # the same rows, read on from the last batch
            else:
                spans.append((path, first + begin, first + end))
        yield FlightRows(fid_of(key), tuple(spans), columns.time, columns.altitude, time_unit)


def _key_changes(keys) -> list[int]:
    """Positions within a batch where the key differs from the row before."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    n = len(keys[0])
    if n < 2:
        return []
    changed = np.zeros(n - 1, dtype=bool)
    for column in keys:
        if column.null_count == 0 and (pa.types.is_integer(column.type) or pa.types.is_floating(column.type)):
            values = column.to_numpy()  # numbers without gaps compare in place, as Arrow compares them
            changed |= values[1:] != values[:-1]
            continue
        after, before = column.slice(1), column.slice(0, n - 1)
        differs = pc.fill_null(pc.not_equal(after, before), False)
        one_missing = pc.xor(pc.is_null(after), pc.is_null(before))
        changed |= pc.or_(differs, one_missing).to_numpy(zero_copy_only=False)
    return (np.flatnonzero(changed) + 1).tolist()


def fid_of(key) -> int | str:
    """The flight id of a key: an integer key stays an int; any other key, and a key of
    several columns (joined with "/"), is text; a missing part is empty text."""
    import pyarrow as pa

    parts = []
    for kind, value in key:
        if len(key) == 1 and value is not None and pa.types.is_integer(kind):
            return int(value)
        parts.append("" if value is None else str(value))
    return COMPOSITE_SEPARATOR.join(parts)


def split_flights(flights: Iterable[FlightSamples], gap) -> Iterator[FlightSamples]:
    """Each key's rows split where consecutive samples, in time order, lie more than ``gap``
    apart: flights "KEY-1", "KEY-2", ... in time order, each with its rows in table order.
    A row without a time stays with the row before it in the table."""
    import numpy as np
    import pyarrow as pa

    from .samples import sample_table

    limit = np.timedelta64(int(gap.value), "ns")
    for samples in flights:
        try:
            instants = sample_table(samples)["time"].dt.as_unit("ns").array.asi8  # NaT as numpy's NaT
            times = np.asarray(instants).view("datetime64[ns]")
        except (ValueError, TypeError, OverflowError):
            # Times that cannot be read cannot be split: the worker reports them for the flight.
            yield samples._replace(fid=f"{samples.fid}-1")
            continue
        order = np.argsort(times, kind="stable")  # NaT sorts last
        known = ~np.isnat(times[order])
        ordered = times[order][known]
        pieces_in_time = np.concatenate([[0], np.cumsum(np.diff(ordered) > limit)]) if len(ordered) else []
        piece = np.full(len(times), -1)
        piece[order[known]] = pieces_in_time
        if not known.all():  # a row without a time follows the row before it
            import pandas as pd

            piece = pd.Series(piece).where(piece >= 0).ffill().fillna(0).to_numpy(dtype="int64")
        for number in range(int(piece.max()) + 1 if len(piece) else 0):
            rows = pa.array(np.flatnonzero(piece == number))
            yield samples._replace(
                fid=f"{samples.fid}-{number + 1}", time=samples.time.take(rows), value=samples.value.take(rows)
            )
