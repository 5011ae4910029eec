"""The command's tables on the engine: read by the engine itself where it can, in chunks of
whole flights otherwise."""

from __future__ import annotations

import argparse
from typing import Any


def direct_table_of(args: argparse.Namespace, on_engine: bool) -> Any:
    """The table as the engine reads it itself (see ``parquet_direct``), or None; ``on_engine``
    says whether the run's flights go to the engine at all."""
    if not on_engine or args.drop_missing:
        return None
    from .inputs.parquet_direct import direct_table

    return direct_table(
        args.samples, flight_column=args.flight_column, time_column=args.time_column,
        altitude_column=args.altitude_column, time_unit=args.time_unit, altitude_unit=args.altitude_unit,
        keep_incomplete_keys=args.keep_incomplete_keys,
    )  # fmt: skip


class EngineChunks:
    """The flights of a table for the engine, a chunk of whole flights at a time."""

    def __init__(self, table: Any):
        self.table = table

    def source(self) -> Any:
        """What the engine takes: the table's chunks, or the table itself where it runs its
        own calls."""
        from .inputs.parquet_direct import DirectParquet

        if isinstance(self.table, DirectParquet):
            from .running.direct_run import DirectChunks

            return DirectChunks(self.table)
        return self.table.chunks()
