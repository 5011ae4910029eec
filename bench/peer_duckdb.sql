-- Level flights of a table of many flights, as an analyst would write them in DuckDB SQL: a peer that
-- bench.peers times against vantrosk-fleet. bench/peer_duckdb.py sets the variable path and runs it:
--   duckdb.sql("SET VARIABLE path = 'table.parquet'"); duckdb.sql(open("peer_duckdb.sql").read())
-- For a table with columns flight_id, timestamp (TIMESTAMPTZ) and altitude (feet). The simple method's
-- default settings, as in peer_polars.py.
WITH raw AS (
  SELECT flight_id AS k, timestamp AS t, altitude AS a FROM read_parquet(getvariable('path')) WHERE altitude IS NOT NULL
), jumps AS (
  SELECT *, abs(a - lag(a) OVER (PARTITION BY k ORDER BY t)) AS jump FROM raw
), kept AS (SELECT * FROM jumps WHERE jump IS NULL OR jump < 5000
), band AS (
  SELECT *, quantile_cont(a, 0.25) OVER r AS q1, quantile_cont(a, 0.75) OVER r AS q3
  FROM kept WINDOW r AS (PARTITION BY k ORDER BY t ROWS BETWEEN 15 PRECEDING AND 14 FOLLOWING)
), clean AS (
  SELECT k, t, round_even(a / 100, 0) * 100 AS level FROM band WHERE a BETWEEN q1 - 1.5 * (q3 - q1) AND q3 + 1.5 * (q3 - q1)
), breaks AS (
  SELECT *, CASE WHEN level IS DISTINCT FROM lag(level) OVER w OR t - lag(t) OVER w > INTERVAL 5 MINUTE THEN 1 ELSE 0 END AS new_seg
  FROM clean WINDOW w AS (PARTITION BY k ORDER BY t)
), marks AS (
  SELECT *, sum(new_seg) OVER (PARTITION BY k ORDER BY t) AS seg FROM breaks
), segs AS (
  SELECT k, seg, min(t) AS t0, max(t) AS t1, arg_min(level, t) AS level FROM marks GROUP BY ALL
  HAVING max(t) - min(t) > INTERVAL 2 MINUTE AND arg_min(level, t) > 10000
), run_breaks AS (
  SELECT *, CASE WHEN level IS DISTINCT FROM lag(level) OVER (PARTITION BY k ORDER BY t0) THEN 1 ELSE 0 END AS new_run FROM segs
), runs AS (
  SELECT *, sum(new_run) OVER (PARTITION BY k ORDER BY t0) AS run FROM run_breaks
)
SELECT k AS flight_id, min(t0) AS start, max(t1) AS "end", level FROM runs GROUP BY k, run, level ORDER BY k, start;
