"""What table files give the run: each file once however it is named, and columns whose
types differ between files taken where no value changes, else refused before any flight."""

from __future__ import annotations

import os
import shutil

import pandas as pd
import pytest
from fleet_helpers import fleet_main, read_jsonl

from vantrosk.fleet import analyze_samples
from vantrosk.fleet.errors import InputWarning, TableError

pytest.importorskip("duckdb")

START = 1_572_773_290  # 2019-11-03 09:28:10 UTC


def two_flights(fids=(1, 2)) -> pd.DataFrame:
    """Each flight 30 samples at 11000 ft then 30 at 20000 ft, 10 s apart."""
    rows = [(fid, START + 10 * i, 11000 if i < 30 else 20000) for fid in fids for i in range(60)]
    return pd.DataFrame(rows, columns=["flight_id", "time", "value"])


def second_name(path, how: str):
    """The file named again: the same path, a hard link or a symbolic link to it."""
    if how == "same path":
        return path
    other = path.with_name(f"again-{how.replace(' ', '-')}{''.join(path.suffixes)}")
    (os.link if how == "hard link" else os.symlink)(path, other)
    return other


def counts(results) -> dict:
    return {r["fid"]: (r["error"], r["samples_fetched"], len(r["level_flights"])) for r in results}


@pytest.mark.parametrize("how", ["same path", "hard link", "symbolic link"])
@pytest.mark.parametrize("suffix", [".parquet", ".csv"])
def test_a_file_named_twice_is_read_once_with_a_warning_naming_both(tmp_path, capsys, how, suffix):
    path = tmp_path / f"adsb{suffix}"
    frame = two_flights()
    frame.to_parquet(path) if suffix == ".parquet" else frame.to_csv(path, index=False)
    again = second_name(path, how)
    once = {1: (None, 60, 2), 2: (None, 60, 2)}
    with pytest.warns(InputWarning) as caught:
        assert counts(analyze_samples([path, again], workers=1)) == once
    assert [str(w.message) for w in caught] == [f"{again}: the same file as {path}; read once"]
    done = fleet_main(capsys, "--samples", path, again, "--workers", 1)
    assert done.returncode == 0, done.stderr
    assert counts(read_jsonl(done.stdout, is_text=True)) == once
    assert f"vantrosk-fleet: warning: {again}: the same file as {path}; read once\n" in done.stderr


def test_a_file_in_a_folder_given_beside_it_is_read_once(tmp_path, capsys):
    folder = tmp_path / "day"
    folder.mkdir()
    two_flights().to_parquet(folder / "part-0.parquet")
    two_flights((3,)).to_parquet(folder / "part-1.parquet")
    with pytest.warns(InputWarning, match="part-0.parquet: the same file as .*part-0.parquet; read once"):
        got = counts(analyze_samples([folder / "part-0.parquet", folder], workers=1))
    assert got == {1: (None, 60, 2), 2: (None, 60, 2), 3: (None, 60, 2)}


# --- column types across files ---------------------------------------------------------


def write(path, frame: pd.DataFrame, types: dict) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    frame = frame.assign(time=pd.to_datetime(frame["time"], unit="s", utc=True)) if "time" in types else frame
    table = pa.Table.from_pandas(frame, preserve_index=False)
    for name, kind in types.items():
        table = table.set_column(table.schema.get_field_index(name), name, table.column(name).cast(kind))
    pq.write_table(table, path)


def halves(layout: str) -> tuple[pd.DataFrame, pd.DataFrame]:
    """Three flights over two files, flight 2 in both: in flight order, or interleaved by time."""
    frame = two_flights((1, 2, 3))
    if layout == "interleaved":
        frame = frame.sort_values("time", kind="stable")
    cut = len(frame) // 2
    return frame.iloc[:cut], frame.iloc[cut:]


def comparable(results) -> dict:
    return {r["fid"]: {k: v for k, v in r.items() if k != "metrics"} for r in results}


def _types():
    import pyarrow as pa

    return {
        "altitude int32, int64": ({"value": pa.int32()}, {"value": pa.int64()}, {"value": pa.int64()}),
        "altitude int64, float64": ({"value": pa.int64()}, {"value": pa.float64()}, {"value": pa.float64()}),
        "key int32, int64": ({"flight_id": pa.int32()}, {"flight_id": pa.int64()}, {"flight_id": pa.int64()}),
        "key string, dictionary": (
            {"flight_id": pa.string()}, {"flight_id": pa.dictionary(pa.int32(), pa.string())},
            {"flight_id": pa.string()},
        ),
        "key large_string, string": ({"flight_id": pa.large_string()}, {"flight_id": pa.string()},
                                     {"flight_id": pa.string()}),
        "time s, ms": ({"time": pa.timestamp("s", "UTC")}, {"time": pa.timestamp("ms", "UTC")},
                       {"time": pa.timestamp("ms", "UTC")}),
    }  # fmt: skip


@pytest.mark.parametrize("layout", ["grouped", "interleaved", "partitioned"])
@pytest.mark.parametrize("engine", [True, False], ids=["engine", "per-flight"])
@pytest.mark.parametrize("case", list(_types()))
def test_types_that_widen_without_changing_a_value_read_as_one_table(tmp_path, case, engine, layout):
    first_types, second_types, wide = _types()[case]
    first, second = halves("interleaved" if layout == "partitioned" else layout)
    if "string" in case:
        first, second = (part.assign(flight_id=part["flight_id"].map(lambda f: f"LEG{f}")) for part in (first, second))
    write(tmp_path / "a.parquet", first, first_types)
    write(tmp_path / "b.parquet", second, second_types)
    write(tmp_path / "one.parquet", pd.concat([first, second]), wide)
    want = comparable(analyze_samples(tmp_path / "one.parquet", workers=1, engine=engine))
    assert len(want) == 3 and all(r["error"] is None and len(r["level_flights"]) == 2 for r in want.values())
    for order in (["a", "b"], ["b", "a"]):
        paths = [tmp_path / f"{name}.parquet" for name in order]
        if layout == "partitioned":  # folders hour=0 and hour=1: pyarrow's dataset scan or DuckDB
            folder = tmp_path / "".join(order)
            for hour, path in enumerate(paths):
                (folder / f"hour={hour}").mkdir(parents=True)
                shutil.copy(path, folder / f"hour={hour}" / "part.parquet")
            paths = [folder]
        assert comparable(analyze_samples(paths, workers=1, engine=engine)) == want, order


@pytest.mark.parametrize("other_kind", ["string", "double"])
@pytest.mark.parametrize("order", [("ints", "others"), ("others", "ints")])
def test_a_key_of_integers_in_one_file_and_not_in_another_is_refused_naming_the_file(
    tmp_path, capsys, order, other_kind
):
    import pyarrow as pa

    # Floats would make the flight 3 "3.0": a key is widened only within its kind.
    write(tmp_path / "ints.parquet", two_flights((1, 2)), {"flight_id": pa.int64()})
    others = two_flights((3,)).assign(flight_id="LEG3") if other_kind == "string" else two_flights((3,))
    write(tmp_path / "others.parquet", others, {"flight_id": pa.string() if other_kind == "string" else pa.float64()})
    given, other = order
    kinds = {"ints": "int64", "others": other_kind}
    line = (
        f"{tmp_path / other}.parquet: column 'flight_id' is {kinds[other]}, but {kinds[given]} in "
        f"{tmp_path / given}.parquet; files whose columns differ so cannot be read as one table"
    )
    paths = [tmp_path / f"{name}.parquet" for name in order]
    with pytest.raises(TableError) as raised:
        analyze_samples(paths, workers=1)
    assert str(raised.value) == line
    done = fleet_main(capsys, "--samples", *paths)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", f"vantrosk-fleet: error: {line}\n")
