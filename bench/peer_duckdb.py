"""Level flights of a table of many flights in DuckDB SQL (peer_duckdb.sql beside this file),
run through duckdb's Python API: a peer that bench.peers times against vantrosk-fleet.

    python bench/peer_duckdb.py TABLE.parquet OUT.csv"""

import sys
from pathlib import Path

import duckdb

path, out = sys.argv[1], sys.argv[2]
duckdb.execute("SET VARIABLE path = $path", {"path": path})
duckdb.sql((Path(__file__).parent / "peer_duckdb.sql").read_text()).write_csv(out)
