"""A Parquet table whose flights stand together, read in file order by pyarrow.

Plain files are read file by file with ``pyarrow.parquet``; only partition folders need
pyarrow's dataset scanner, whose import also imports pandas (most of a second that a run
on the engine, which needs no pandas, would spend for nothing)."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path
from typing import Any

BATCH_ROWS = 65_536


def parquet_dataset(files: list[str], root: str | None) -> Any:
    import pyarrow.dataset as ds

    # Without pre-buffering a row group's columns are read as they are decoded, not all at
    # once: half the peak memory, at the same speed.
    parquet = ds.ParquetFileFormat(default_fragment_scan_options=ds.ParquetFragmentScanOptions(pre_buffer=False))
    if root is not None:
        return ds.dataset(files, format=parquet, partitioning="hive", partition_base_dir=root)
    return ds.dataset(files, format=parquet)


def scanned(files: list[str], root: str | None, columns: list[str]) -> Iterator[Any]:
    """The ``columns`` of every row, in file order, in record batches."""
    if root is not None and any("=" in part for path in files for part in Path(path).relative_to(root).parts[:-1]):
        # Little read-ahead: the workers, not the reader, set the pace.
        scanner = parquet_dataset(files, root).scanner(
            columns=columns, batch_size=BATCH_ROWS, batch_readahead=2, fragment_readahead=1
        )
        yield from scanner.to_batches()
        return
    import pyarrow.parquet as pq

    schema = None
    for path in files:
        with pq.ParquetFile(path, pre_buffer=False) as parquet:
            for batch in parquet.iter_batches(BATCH_ROWS, columns=columns):
                if schema is None:
                    schema = batch.schema
                elif batch.schema.types != schema.types:  # as the dataset scanner takes later files
                    batch = batch.cast(schema)
                yield batch
