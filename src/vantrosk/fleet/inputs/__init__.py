"""Where flights come from: fid arguments and files of fids, recorded traces, tables of many
flights (files read with DuckDB and pyarrow, pandas frames), each flight's rows turned into
the flight sample table the analyzer takes. Depends on the fleet's base modules only."""
