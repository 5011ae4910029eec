"""The engine's own Parquet reader against pyarrow: every column chunk of files written
with pyarrow (and DuckDB) across codecs, encodings and page versions decodes to what
pyarrow reads, the footer's facts come out right, what the reader leaves to others
raises NotImplementedError, and damaged files raise instead of crashing."""

from __future__ import annotations

import math
import struct

import duckdb
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from vantrosk.engine import _native

ROWS = 3000
RNG = np.random.default_rng(7)

INT32, INT64, FLOAT, DOUBLE = 1, 2, 4, 5


def _with_nulls(values: np.ndarray, every: int) -> list:
    return [None if i % every == 3 else v for i, v in enumerate(values.tolist())]


def numeric_table(rows: int = ROWS) -> pa.Table:
    ints = RNG.integers(-(2**40), 2**40, rows)
    few = RNG.integers(-5, 5, rows)  # few distinct values: the dictionary stays small
    stamps = RNG.integers(0, 2**40, rows)
    schema = pa.schema(
        [
            pa.field("i32_required", pa.int32(), nullable=False),
            ("i32", pa.int32()),
            ("i64", pa.int64()),
            ("i64_few", pa.int64()),
            ("u32", pa.uint32()),
            ("f32", pa.float32()),
            ("f64", pa.float64()),
            pa.field("f64_required", pa.float64(), nullable=False),
            ("ts_ms_utc", pa.timestamp("ms", tz="UTC")),
            ("ts_us", pa.timestamp("us")),
            ("ts_ns_utc", pa.timestamp("ns", tz="UTC")),
            ("all_null", pa.int64()),
        ]
    )
    columns = [
        (few * 1000).astype(np.int32).tolist(),
        _with_nulls(few.astype(np.int32), 5),
        _with_nulls(ints, 7),
        _with_nulls(few, 2),
        (ints % 2**32).tolist(),
        _with_nulls((ints / 3).astype(np.float32), 11),
        _with_nulls(ints / 7, 3)[:-1] + [float("nan")],
        (ints * 0.5).tolist(),
        _with_nulls(stamps, 13),
        stamps.tolist(),
        _with_nulls(stamps * 1000, 4),
        [None] * rows,
    ]
    return pa.table(columns, schema=schema)


# Each column's expected physical type, timestamp ticks and UTC flag, integer bits and signedness.
EXPECTED_COLUMNS = {
    "i32_required": (INT32, 0, False, None, True),
    "i32": (INT32, 0, False, None, True),
    "i64": (INT64, 0, False, None, True),
    "i64_few": (INT64, 0, False, None, True),
    "u32": (INT32, 0, False, 32, False),
    "f32": (FLOAT, 0, False, None, True),
    "f64": (DOUBLE, 0, False, None, True),
    "f64_required": (DOUBLE, 0, False, None, True),
    "ts_ms_utc": (INT64, 1000, True, None, True),
    "ts_us": (INT64, 1000000, False, None, True),
    "ts_ns_utc": (INT64, 1000000000, True, None, True),
    "all_null": (INT64, 0, False, None, True),
}


def decoded(path, group: int, column: int) -> list:
    data, fmt, valid = _native.parquet_column(str(path), group, column)
    values = np.frombuffer(data, "<i8" if fmt == "q" else "<f8").tolist()
    if valid is None:
        return values
    assert len(valid) == len(values) and 0 in valid
    return [v if ok else None for v, ok in zip(values, valid, strict=True)]


def as_read_by_pyarrow(column: pa.ChunkedArray) -> list:
    if pa.types.is_timestamp(column.type):
        column = column.cast(pa.int64())
    elif pa.types.is_floating(column.type):
        column = column.cast(pa.float64())
    return column.to_pylist()


def same(got: list, expected: list) -> bool:
    return len(got) == len(expected) and all(
        g == e or (isinstance(g, float) and isinstance(e, float) and math.isnan(g) and math.isnan(e))
        for g, e in zip(got, expected, strict=True)
    )


def check_file(path) -> dict:
    """Every column chunk decoded as pyarrow reads it; the footer's facts as pyarrow's."""
    layout = _native.parquet_layout(str(path))
    reader = pq.ParquetFile(path)
    meta = reader.metadata
    assert layout["rows"] == meta.num_rows
    assert [c["name"] for c in layout["columns"]] == reader.schema_arrow.names
    assert len(layout["groups"]) == meta.num_row_groups
    for g, group in enumerate(layout["groups"]):
        table = reader.read_row_group(g)
        assert group["rows"] == meta.row_group(g).num_rows == table.num_rows
        for c, (leaf, chunk) in enumerate(zip(layout["columns"], group["columns"], strict=True)):
            facts = meta.row_group(g).column(c)
            assert leaf["optional"] == table.schema.field(c).nullable
            assert chunk["num_values"] == facts.num_values
            assert chunk["total_compressed_size"] == facts.total_compressed_size
            assert chunk["data_page_offset"] == facts.data_page_offset
            assert chunk["codec"] == {"UNCOMPRESSED": 0, "SNAPPY": 1}[facts.compression]
            stats = facts.statistics
            if stats is not None and stats.has_null_count:
                assert chunk["null_count"] == stats.null_count
            plain_int = leaf["physical"] in (INT32, INT64) and leaf["timestamp_ticks_per_second"] == 0
            if plain_int and leaf["integer_signed"] and stats is not None and stats.has_min_max:
                assert (chunk["min_int"], chunk["max_int"]) == (stats.min, stats.max)
            else:
                assert chunk["min_int"] is None and chunk["max_int"] is None
            assert same(decoded(path, g, c), as_read_by_pyarrow(table.column(c))), (g, leaf["name"])
    return layout


WRITES = [
    # compression, dictionary, page version, page size, row group size
    ("none", True, "1.0", 1 << 20, ROWS),
    ("none", False, "1.0", 256, 1000),
    ("snappy", True, "1.0", 256, 1100),
    ("snappy", False, "1.0", 1 << 20, ROWS),
    ("none", True, "2.0", 512, 700),
    ("none", False, "2.0", 1 << 20, ROWS),
    ("snappy", True, "2.0", 1 << 20, ROWS),
    ("snappy", False, "2.0", 300, 1500),
]


@pytest.mark.parametrize(("compression", "dictionary", "version", "page_size", "group_size"), WRITES)
def test_pyarrow_files_decode_as_pyarrow_reads_them(tmp_path, compression, dictionary, version, page_size, group_size):
    path = tmp_path / "t.parquet"
    table = numeric_table()
    pq.write_table(
        table,
        path,
        compression=compression,
        use_dictionary=dictionary,
        data_page_version=version,
        data_page_size=page_size,
        row_group_size=group_size,
    )
    layout = check_file(path)
    assert layout["rows"] == ROWS and len(layout["groups"]) == -(-ROWS // group_size)
    for leaf in layout["columns"]:
        physical, ticks, utc, bits, signed = EXPECTED_COLUMNS[leaf["name"]]
        assert (
            leaf["physical"],
            leaf["timestamp_ticks_per_second"],
            leaf["timestamp_utc"],
            leaf["integer_bits"],
            leaf["integer_signed"],
            leaf["other_logical_type"],
        ) == (physical, ticks, utc, bits, signed, False), leaf["name"]
    encodings = {e for group in layout["groups"] for chunk in group["columns"] for e in chunk["encodings"]}
    assert (8 in encodings or 2 in encodings) == dictionary


def test_duckdb_file_decodes_as_pyarrow_reads_it(tmp_path):
    path = tmp_path / "d.parquet"
    connection = duckdb.connect()
    connection.execute(
        "CREATE TABLE t AS SELECT i::INTEGER AS i32, (i * 1000003 - 5000000)::BIGINT AS i64, "
        "CASE WHEN i % 4 = 1 THEN NULL ELSE i / 7.0 END::DOUBLE AS f64, "
        "CASE WHEN i % 5 = 2 THEN NULL ELSE i % 9 END::BIGINT AS few, "
        "TIMESTAMP '2024-01-01' + INTERVAL (i) SECOND AS ts, "
        "(TIMESTAMPTZ '2024-01-01 00:00:00+00' + INTERVAL (i) MILLISECOND) AS tstz, "
        "(i % 200)::REAL AS f32 FROM range(5000) r(i)"
    )
    connection.execute(f"COPY t TO '{path}' (FORMAT PARQUET, ROW_GROUP_SIZE 2048)")
    connection.close()
    layout = check_file(path)
    assert layout["rows"] == 5000 and len(layout["groups"]) >= 2
    ticks = {c["name"]: (c["timestamp_ticks_per_second"], c["timestamp_utc"]) for c in layout["columns"]}
    assert ticks["ts"] == (1000000, False) and ticks["tstz"] == (1000000, True) and ticks["i64"] == (0, False)


def test_unsigned_64_bit_values_beyond_int64_are_unsupported(tmp_path):
    path = tmp_path / "u.parquet"
    pq.write_table(
        pa.table({"small": pa.array([1, 2, 3], pa.uint64()), "big": pa.array([1, 2**63, 3], pa.uint64())}), path
    )
    layout = _native.parquet_layout(str(path))
    assert [(c["integer_bits"], c["integer_signed"]) for c in layout["columns"]] == [(64, False), (64, False)]
    assert decoded(path, 0, 0) == [1, 2, 3]
    with pytest.raises(NotImplementedError):
        _native.parquet_column(str(path), 0, 1)


def _nested(path):
    pq.write_table(pa.table({"x": pa.array([1, 2]), "l": pa.array([[1], [2, 3]])}), path)


UNSUPPORTED = [
    # what, writer, column the reader is asked for (None: the layout itself is refused)
    ("gzip", lambda p: pq.write_table(numeric_table(100), p, compression="gzip"), 2),
    ("zstd", lambda p: pq.write_table(numeric_table(100), p, compression="zstd"), 6),
    ("string", lambda p: pq.write_table(pa.table({"x": [1, 2], "s": ["a", "b"]}), p), 1),
    ("nested", _nested, None),
    (
        "delta",
        lambda p: pq.write_table(
            pa.table({"x": pa.array(range(100), pa.int64())}),
            p,
            use_dictionary=False,
            column_encoding={"x": "DELTA_BINARY_PACKED"},
        ),
        0,
    ),
]


@pytest.mark.parametrize(("what", "write", "column"), UNSUPPORTED, ids=[case[0] for case in UNSUPPORTED])
def test_what_the_reader_leaves_to_others_is_not_implemented(tmp_path, what, write, column):
    path = tmp_path / f"{what}.parquet"
    write(path)
    if column is None:
        with pytest.raises(NotImplementedError):
            _native.parquet_layout(str(path))
        return
    layout = _native.parquet_layout(str(path))
    assert layout["rows"] == pq.ParquetFile(path).metadata.num_rows
    with pytest.raises(NotImplementedError):
        _native.parquet_column(str(path), 0, column)
    if what == "string":
        assert layout["columns"][1]["other_logical_type"]
        assert decoded(path, 0, 0) == [1, 2]


def _read_everything(path) -> str:
    """'ok' when every column decodes to one value per row, else the exception's kind."""
    try:
        layout = _native.parquet_layout(str(path))
        for g, group in enumerate(layout["groups"]):
            for c in range(len(layout["columns"])):
                data, _, valid = _native.parquet_column(str(path), g, c)
                assert len(data) == 8 * group["rows"] and (valid is None or len(valid) == group["rows"])
    except (ValueError, NotImplementedError, OSError) as error:
        return type(error).__name__
    return "ok"


def _small_file(path, compression: str, version: str, dictionary: bool) -> bytes:
    table = numeric_table(400).select(["i32_required", "i64", "f64", "ts_ns_utc"])
    pq.write_table(
        table, path, compression=compression, data_page_version=version, use_dictionary=dictionary, data_page_size=512
    )
    return path.read_bytes()


def test_damaged_footers_and_truncations_raise(tmp_path):
    path = tmp_path / "t.parquet"
    original = _small_file(path, "snappy", "1.0", True)
    footer_length = struct.unpack("<I", original[-8:-4])[0]
    cases = {
        "empty": b"",
        "magic only": b"PAR1",
        "no head magic": b"XXXX" + original[4:],
        "footer beyond file": original[:-8] + struct.pack("<I", len(original)) + b"PAR1",
        "footer just beyond": original[:-8] + struct.pack("<I", len(original) - 11) + b"PAR1",
        "encrypted footer": original[:-4] + b"PARE",
    }
    for cut in (len(original) // 3, len(original) - footer_length - 8, len(original) - 20, len(original) - 1):
        cases[f"cut at {cut}"] = original[:cut]
    for cut in range(len(original) - footer_length - 8, len(original) - 8, 7):
        cases[f"footer cut at {cut}"] = original[:cut] + original[-8:]
    outcomes = {}
    for name, content in cases.items():
        path.write_bytes(content)
        outcomes[name] = _read_everything(path)
    assert outcomes["encrypted footer"] == "NotImplementedError"
    assert all(outcome != "ok" for outcome in outcomes.values()), outcomes
    assert _read_everything(tmp_path / "missing.parquet") == "FileNotFoundError"


@pytest.mark.parametrize(
    ("compression", "version", "dictionary"),
    [("snappy", "1.0", True), ("snappy", "2.0", False), ("none", "1.0", False), ("none", "2.0", True)],
)
def test_flipped_bytes_raise_or_decode_never_crash(tmp_path, compression, version, dictionary):
    path = tmp_path / "t.parquet"
    original = _small_file(path, compression, version, dictionary)
    meta = pq.ParquetFile(path).metadata
    headers = set()  # the first bytes of each chunk's first page header
    for g in range(meta.num_row_groups):
        for c in range(meta.num_columns):
            chunk = meta.row_group(g).column(c)
            start = chunk.dictionary_page_offset or chunk.data_page_offset
            headers.update(range(start, start + 12))
    # A spread over the whole file besides: later page headers, values, Snappy data, the footer.
    spread = set(range(4, len(original) - 8, max(1, len(original) // 150))) - headers
    outcomes: dict[bool, list[str]] = {True: [], False: []}
    for position in sorted(headers | spread):
        for mask in (0x01, 0x80, 0xFF):
            damaged = bytearray(original)
            damaged[position] ^= mask
            path.write_bytes(bytes(damaged))
            outcomes[position in headers].append(_read_everything(path))
    # Most flips in page headers are caught (not all: a count or an unread field may change
    # unseen); no flip anywhere crashes the interpreter or decodes to the wrong row count.
    assert sum(outcome != "ok" for outcome in outcomes[True]) > len(outcomes[True]) * 2 // 3, outcomes[True]
    assert any(outcome != "ok" for outcome in outcomes[False])
