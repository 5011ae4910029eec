"""Level flights of a table of many flights, as an analyst would write them in polars: a peer
that bench.peers times against vantrosk-fleet (in a process of its own, like the command).

    python bench/peer_polars.py TABLE.parquet OUT.csv

The simple method's default settings: jump 5,000 ft, centred 30-sample quartiles, 1.5 IQR
band, hundreds rounded half to even, segments broken by a level change or a gap over 5 min,
longer than 2 min, above 10,000 ft, neighbours of one level merged. Samples without altitude
are dropped first; the table's columns are flight_id, timestamp and altitude."""

import sys

import polars as pl

path, out = sys.argv[1], sys.argv[2]
keys, time, alt = ["flight_id"], "timestamp", "altitude"
q = pl.scan_parquet(path).select(*keys, time, alt).drop_nulls(alt).sort(*keys, time)
band = dict(window_size=30, min_samples=1, center=True)
q = (q.with_columns(jump=pl.col(alt).diff().abs().over(keys))
     .filter(pl.col("jump").is_null() | (pl.col("jump") < 5000))
     .with_columns(q1=pl.col(alt).rolling_quantile(0.25, "linear", **band).over(keys),
                   q3=pl.col(alt).rolling_quantile(0.75, "linear", **band).over(keys))
     .filter(pl.col(alt).is_between(pl.col("q1") - 1.5 * (pl.col("q3") - pl.col("q1")),
                                    pl.col("q3") + 1.5 * (pl.col("q3") - pl.col("q1"))))
     .with_columns(level=(pl.col(alt) / 100).round(0, mode="half_to_even") * 100)
     .with_columns(seg=((pl.col("level") != pl.col("level").shift(1)) | (pl.col(time).diff() > pl.duration(minutes=5)))
                   .fill_null(True).cum_sum().over(keys))
     .group_by(*keys, "seg").agg(t0=pl.col(time).min(), t1=pl.col(time).max(), level=pl.col("level").first())
     .filter(((pl.col("t1") - pl.col("t0")) > pl.duration(minutes=2)) & (pl.col("level") > 10000))
     .sort(*keys, "t0")
     .with_columns(run=(pl.col("level") != pl.col("level").shift(1)).fill_null(True).cum_sum().over(keys))
     .group_by(*keys, "run", "level").agg(start=pl.col("t0").min(), end=pl.col("t1").max())
     .select(*keys, "start", "end", "level").sort(*keys, "start"))  # fmt: skip
q.collect().write_csv(out)
