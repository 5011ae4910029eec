"""Plain Parquet tables the engine reads itself give the command's results line for line as
the usual reading does, across key, time and altitude types, row groups and files, flights
that run on across them, flights handed back, and files whose keys turn out not to stand
together; the command then imports neither pyarrow nor numpy."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

from vantrosk.fleet import cli
from vantrosk.fleet.inputs import parquet_direct
from vantrosk.fleet.running import direct_run

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

START = 1_714_550_400  # 2024-05-01T08:00:00Z


def flight_rows(fid: int, rows: int = 240) -> tuple[list, list]:
    """A climb, a level stretch at an altitude of the fid's own and a descent, 20 s apart, with a spike."""
    times = [START + 3600 * fid + 20 * i for i in range(rows)]
    level = 11000 + 1000 * (fid % 7)
    values = [min(level, 200.0 * i) if i < rows - 30 else 300.0 * (rows - i) for i in range(rows)]
    values[rows // 2] += 40000
    return times, values


def table_of(fids, *, key=None, time=None, value=None, tie=()):
    key, time, value = key or pa.int64(), time or pa.timestamp("us", tz="UTC"), value or pa.float64()
    keys, times, values = [], [], []
    for fid in fids:
        t, v = flight_rows(fid)
        if fid in tie:  # a time equal to the one before: the engine hands the flight back
            t[50] = t[49]
        keys += [fid] * len(t)
        times += t
        values += v
    return pa.table({"flight_id": pa.array(keys, key),
                     "time": pa.array(times, pa.int64()).cast(pa.timestamp("s")).cast(time),
                     "altitude": pa.array(values).cast(value)})  # fmt: skip


def one_file(tmp_path, table, **options):
    path = tmp_path / "flights.parquet"
    pq.write_table(table, path, **options)
    return [path]


def two_files(tmp_path, table):
    """The table cut in two files in the middle of a flight."""
    cut = table.num_rows // 2 + 7
    paths = [tmp_path / "a.parquet", tmp_path / "b.parquet"]
    pq.write_table(table.slice(0, cut), paths[0], row_group_size=500)
    pq.write_table(table.slice(cut), paths[1], row_group_size=500)
    return paths


CASES = {
    "sorted, groups cut flights": lambda tmp: one_file(tmp, table_of(range(10)), row_group_size=333),
    "int32 keys, float32 ms naive": lambda tmp: one_file(
        tmp, table_of(range(5), key=pa.int32(), time=pa.timestamp("ms"), value=pa.float32()), row_group_size=400
    ),
    "int64 altitudes, ns, plain": lambda tmp: one_file(
        tmp,
        table_of(range(4), time=pa.timestamp("ns", tz="UTC"), value=pa.int64()),
        use_dictionary=False,
        compression="none",
        data_page_version="2.0",
    ),  # fmt: skip
    "int32 altitudes, keys not sorted": lambda tmp: one_file(tmp, table_of([5, 2, 8, 1], value=pa.int32())),
    "two files": lambda tmp: two_files(tmp, table_of(range(6))),
    "flights handed back": lambda tmp: one_file(tmp, table_of(range(6), tie={1, 4}), row_group_size=700),
    "a zone of their own, handed back": lambda tmp: one_file(
        tmp, table_of(range(4), time=pa.timestamp("us", tz="Europe/Paris"), value=pa.float32(), tie={2})
    ),
    # statistics say sorted, yet a key of the row group before (not its last) begins the next
    "key again at an edge": lambda tmp: one_file(
        tmp, pa.concat_tables([table_of([5, 9, 7]), table_of([9, 10])]), row_group_size=720
    ),
    # statistics say sorted, yet a key comes back in a later row group: the rest is read the usual way
    "key again later": lambda tmp: one_file(
        tmp, pa.concat_tables([table_of([1, 2, 3]), table_of([4, 5]), table_of([5]).slice(0, 5)]), row_group_size=720
    ),
}


def run(paths, out, *extra):
    status = cli.main(["--samples", *map(str, paths), "-o", str(out), "--no-progress", *extra])
    lines = [json.loads(line) for line in out.read_text().splitlines()]
    for line in lines:
        line.pop("metrics")  # times of the run
    return status, lines


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("extra", [(), ("--timezone", "Europe/Amsterdam", "--minutes", "3")])
def test_the_engine_reading_a_table_itself_gives_the_usual_lines(tmp_path, monkeypatch, case, extra):
    paths = CASES[case](tmp_path)
    monkeypatch.setattr(direct_run, "CHUNK_ROWS", 300)  # a step of one or two flights: every edge is met
    taken = []
    monkeypatch.setattr(parquet_direct, "direct_table", lambda *a, _f=parquet_direct.direct_table, **k:
                        taken.append(_f(*a, **k)) or taken[-1])  # fmt: skip
    direct = run(paths, tmp_path / "direct.jsonl", *extra)
    monkeypatch.setattr(parquet_direct, "direct_table", lambda *a, **k: None)
    usual = run(paths, tmp_path / "usual.jsonl", *extra)
    assert taken and taken[0] is not None  # the engine read the table itself
    assert direct == usual
    fids = [line["fid"] for line in direct[1]]
    assert len(fids) == len(set(fids))  # each flight once, whole
    assert any(line["level_flights"] for line in direct[1])


@pytest.mark.parametrize(
    "table, options",
    [
        (table_of(range(3)), {"compression": "gzip"}),  # a codec the engine does not read
        (table_of(range(3)).set_column(0, "flight_id", pa.array([f"F{i // 240}" for i in range(720)])), {}),
        (table_of(range(3)).set_column(2, "altitude", pa.array([None] + [1.0] * 719)), {}),  # a null
        (table_of(range(3), time=pa.int64()), {}),  # numeric times: their unit is checked the usual way
    ],
    ids=["gzip", "text keys", "a null", "numeric times"],
)
def test_tables_beyond_what_the_engine_reads_itself_are_read_the_usual_way(tmp_path, table, options):
    path = tmp_path / "t.parquet"
    pq.write_table(table, path, **options)
    assert parquet_direct.direct_table(str(path)) is None


def test_the_command_on_such_a_table_imports_neither_pyarrow_nor_numpy(tmp_path):
    (path,) = one_file(tmp_path, table_of(range(4)))
    code = (
        "import sys\nfrom vantrosk.fleet.cli import main\n"
        f"status = main(['--samples', {str(path)!r}, '-o', {str(tmp_path / 'o.jsonl')!r}, '--no-progress'])\n"
        "print(status, sorted(m for m in ('pyarrow', 'numpy', 'pandas', 'sklearn') if m in sys.modules))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "0 []", done.stderr
    assert "4 flights on the engine, 0 on the per-flight path" in done.stderr
