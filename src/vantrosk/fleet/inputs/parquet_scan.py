"""A Parquet table whose flights stand together, read in file order by pyarrow.

Plain files are read file by file with ``pyarrow.parquet``; only partition folders need
pyarrow's dataset scanner, whose import also imports pandas (most of a second that a run
on the engine, which needs no pandas, would spend for nothing)."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path
from typing import Any

from .column_types import cast_to

BATCH_ROWS = 65_536


def parquet_dataset(files: list[str], root: str | None, types: dict[str, Any] | None = None) -> Any:
    """The files as one dataset, each column of ``types`` read as that type (not the first file's)."""
    import pyarrow.dataset as ds

    # Without pre-buffering a row group's columns are read as they are decoded, not all at
    # once: half the peak memory, at the same speed.
    parquet = ds.ParquetFileFormat(default_fragment_scan_options=ds.ParquetFragmentScanOptions(pre_buffer=False))
    where: dict[str, Any] = {"partitioning": "hive", "partition_base_dir": root} if root is not None else {}
    dataset = ds.dataset(files, format=parquet, **where)
    schema = dataset.schema
    for name, kind in (types or {}).items():
        index = schema.get_field_index(name)
        if index >= 0 and schema.field(index).type != kind:
            schema = schema.set(index, schema.field(index).with_type(kind))
    return dataset if schema == dataset.schema else ds.dataset(files, schema=schema, format=parquet, **where)


def scanned(
    files: list[str], root: str | None, columns: list[str], types: dict[str, Any] | None = None
) -> Iterator[Any]:
    """The ``columns`` of every row, in file order, in record batches, each column of ``types``
    in that type."""
    if root is not None and any("=" in part for path in files for part in Path(path).relative_to(root).parts[:-1]):
        # Little read-ahead: the workers, not the reader, set the pace.
        scanner = parquet_dataset(files, root, types).scanner(
            columns=columns, batch_size=BATCH_ROWS, batch_readahead=2, fragment_readahead=1
        )
        yield from scanner.to_batches()
        return
    import pyarrow.parquet as pq

    schema = None
    for path in files:
        with pq.ParquetFile(path, pre_buffer=False) as parquet:
            for batch in parquet.iter_batches(BATCH_ROWS, columns=columns):
                batch = cast_to(batch, types)
                if schema is None:
                    schema = batch.schema
                elif batch.schema.types != schema.types:  # as the dataset scanner takes later files
                    batch = batch.cast(schema)
                yield batch


class NotGrouped(Exception):
    """A key's rows do not stand together although the row groups' statistics said they might."""


def parquet_names(files: list[str]) -> list[str]:
    """The columns of plain Parquet files by name, in order of first appearance (as a union by name)."""
    import pyarrow.parquet as pq

    names: dict[str, None] = {}
    for path in files:
        names.update(dict.fromkeys(pq.read_schema(path).names))
    return list(names)


def ordered_by_statistics(files: list[str], key: str) -> bool:
    """Whether the row groups' statistics of ``key`` leave each key's rows together: every row
    group has them, and each one's keys lie at or above the last one's (only a key at the
    edge may run on into the next row group)."""
    import pyarrow.parquet as pq

    previous = None
    for path in files:
        metadata = pq.ParquetFile(path).metadata
        index = metadata.schema.to_arrow_schema().get_field_index(key)
        if index < 0:
            return False
        for group in range(metadata.num_row_groups):
            statistics = metadata.row_group(group).column(index).statistics
            if statistics is None or not statistics.has_min_max or statistics.null_count:
                return False
            if previous is not None and not previous <= statistics.min:
                return False
            previous = statistics.max
    return True


def grouped_batches(files: list[str], columns: list[str], types: dict[str, Any] | None = None) -> Iterator[Any]:
    """The batches of ``columns`` (the key first) row group by row group, each row group handed
    on only once its keys are seen to stand together: each key one run, and the last key of
    the row group before, if it comes again, its first run. NotGrouped otherwise.

    The statistics put each row group's keys at or above the largest key before it, so any
    other key at or below that one may have come already (in a row group whose keys are not
    sorted within it) and is NotGrouped too. So is a row group whose largest key is not its
    last while the next one's statistics say it may begin with it: raised before the row
    group is handed on, so that the key's first rows are not handed on without the rest."""
    import pyarrow.parquet as pq

    from .samples import numpy_of, plain_array

    lowest = iter(_next_lowest_keys(files, columns[0]))
    last = largest = None
    for path in files:
        with pq.ParquetFile(path, pre_buffer=False) as parquet:
            for group in range(parquet.metadata.num_row_groups):
                after = next(lowest, None)  # the statistics' lowest key of the row group after this one
                read = parquet.iter_batches(BATCH_ROWS, row_groups=[group], columns=columns)
                batches = [cast_to(batch, types) for batch in read]
                keys = [plain_array(batch.column(0)) for batch in batches if batch.num_rows]
                if not keys:
                    continue
                firsts = _run_keys(keys, numpy_of)
                if len(set(firsts)) != len(firsts) or (last in firsts[1:]):
                    raise NotGrouped(path)
                new = firsts[1:] if firsts[0] == last else firsts
                if largest is not None and any(key <= largest for key in new):
                    raise NotGrouped(path)
                last, largest = firsts[-1], max(firsts if largest is None else [largest, *firsts])
                if after is not None and after == largest and last != largest:
                    raise NotGrouped(path)
                yield from batches


def _next_lowest_keys(files: list[str], key: str) -> list[Any]:
    """For each row group of the files in order, the statistics' lowest key of the next non-empty
    row group (None for the last, or where there is none)."""
    import pyarrow.parquet as pq

    lows: list[Any] = []
    for path in files:
        metadata = pq.ParquetFile(path).metadata
        index = metadata.schema.to_arrow_schema().get_field_index(key)
        for group in range(metadata.num_row_groups):
            row_group = metadata.row_group(group)
            statistics = row_group.column(index).statistics if index >= 0 else None
            low = statistics.min if statistics is not None and statistics.has_min_max else None
            lows.append((row_group.num_rows, low))
    following: list[Any] = []
    after = None
    for rows, low in reversed(lows):
        following.append(after)
        if rows:
            after = low
    return following[::-1]


def _run_keys(keys: list[Any], numpy_of: Any) -> list[Any]:
    """The key of each run of equal keys across the batches' key arrays, in order."""
    import numpy as np
    import pyarrow as pa

    firsts: list[Any] = []
    for array in keys:
        if pa.types.is_integer(array.type) and not array.null_count:
            values = numpy_of(array)
            starts = np.flatnonzero(values[1:] != values[:-1]) + 1
            heads = [int(values[0]), *values[starts].tolist()]
        else:
            import pyarrow.compute as pc

            changed = pc.fill_null(pc.not_equal(array.slice(1), array.slice(0, len(array) - 1)), True)
            starts = np.flatnonzero(numpy_of(changed)) + 1
            heads = [array[0].as_py(), *(array[int(i)].as_py() for i in starts)]
        if firsts and firsts[-1] == heads[0]:
            heads = heads[1:]
        firsts += heads
    return firsts
