"""One type per column across the Parquet files of a table: types that differ are widened
where no value changes (integer widths, integers to floats, the kinds of text, timestamps to
the finer unit), and anything else is refused before any flight runs, naming the file.

Without this the files' order decided: pyarrow takes the first file's types and casts the
others to them (an int64 file after an int32 one may not fit), a key read as int32 in one
file and int64 in another made two flights of one id, and a failure named the first file."""

from __future__ import annotations

from typing import Any

from ..errors import TableError

_UNITS = ("s", "ms", "us", "ns")


def unified_types(files: list[str], names: list[str], keys: tuple[str, ...] = ()) -> dict[str, Any]:
    """{column: the one Arrow type it is read as} for the ``names`` the files hold (a column
    of partition folders is in none of them); TableError for the first file whose type of
    a column cannot be widened with the files' before it. A flight key (``keys``) is not
    widened from integers to floats: the flight 7 would become "7.0"."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    found: dict[str, tuple[Any, Any, str]] = {}  # name: (type so far, first file's type, first file)
    for path in files:
        schema = pq.read_schema(path)
        for name in names:
            index = schema.get_field_index(name)
            if index < 0:
                continue
            kind = schema.field(index).type
            if name not in found:
                found[name] = (kind, kind, path)
                continue
            so_far, first, where = found[name]
            wider = widened(so_far, kind)
            if name in keys and _is_number(so_far) and _is_number(kind):
                wider = wider if pa.types.is_floating(so_far) == pa.types.is_floating(kind) else None
            if wider is None:
                raise TableError(
                    f"{path}: column {name!r} is {kind}, but {first} in {where}; files whose columns differ so "
                    "cannot be read as one table"
                )
            found[name] = (wider, first, where)
    return {name: kind for name, (kind, _, _) in found.items()}


def widened(a: Any, b: Any) -> Any:
    """The type that holds every value of types ``a`` and ``b`` unchanged, or None. An int64
    beyond 2**53 read as float64 is found when its rows are cast (pyarrow's safe cast)."""
    import pyarrow as pa

    if a == b:
        return a
    if pa.types.is_null(a) or pa.types.is_null(b):  # a column of nulls only takes any type
        return b if pa.types.is_null(a) else a
    if _is_text(a) and _is_text(b):
        return pa.string()
    if pa.types.is_integer(a) and pa.types.is_integer(b):
        return _integers(a, b)
    if _is_number(a) and _is_number(b):
        return pa.float64()
    if pa.types.is_timestamp(a) and pa.types.is_timestamp(b):
        unit = max(a.unit, b.unit, key=_UNITS.index)
        # Both are instants in UTC (a time without a zone is read as UTC): only the label differs.
        return pa.timestamp(unit, a.tz if a.tz == b.tz else "UTC")
    return None


def _integers(a: Any, b: Any) -> Any:
    import pyarrow as pa

    signed = [kind.bit_width for kind in (a, b) if pa.types.is_signed_integer(kind)]
    unsigned = [kind.bit_width for kind in (a, b) if pa.types.is_unsigned_integer(kind)]
    if not signed:
        return getattr(pa, f"uint{max(unsigned)}")()
    width = max(signed + [2 * bits for bits in unsigned])  # a signed type holds an unsigned one of half its width
    return getattr(pa, f"int{width}")() if width <= 64 else None


def _is_text(kind: Any) -> bool:
    import pyarrow as pa

    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    return bool(pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_string_view(kind))


def _is_number(kind: Any) -> bool:
    import pyarrow as pa

    return bool(pa.types.is_integer(kind) or pa.types.is_floating(kind))


def cast_to(batch: Any, types: dict[str, Any] | None) -> Any:
    """The record batch with each column of ``types`` in its type there (a safe cast: a value
    that would change raises)."""
    if not types:
        return batch
    names = batch.schema.names
    if all(types.get(name, field.type) == field.type for name, field in zip(names, batch.schema, strict=True)):
        return batch
    import pyarrow as pa

    columns = [
        column if types.get(name, column.type) == column.type else column.cast(types[name])
        for name, column in zip(names, batch.columns, strict=True)
    ]
    return pa.record_batch(columns, names=names)
