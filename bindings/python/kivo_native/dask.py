"""KIVOL files as Dask DataFrames, and back.

`read_kivol` cuts each file into pieces of about `blocksize` bytes, each
starting at a record line, and reads every piece through the Arrow path
(`kivol_read_arrow`) on the workers; `to_kivol` writes each partition as one
KIVOL file through the canonical writer (`kivol_write`).

Dask is an optional extra: `pip install kivo_native[dask]`.
"""

from __future__ import annotations

import bisect
import glob
import mmap
import os
import re
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any

try:
    import dask
    import dask.dataframe as dd
    # Neither ships types (pandas has them apart, as pandas-stubs).
    import pandas as pd  # type: ignore[import-untyped, unused-ignore]
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
    from dask.utils import parse_bytes
except ImportError as _missing:  # pragma: no cover - depends on the environment
    raise ImportError(
        "kivo_native.dask needs Dask with its DataFrame support (dask, pandas, pyarrow): "
        "pip install kivo_native[dask]"
    ) from _missing

import kivo_native

__all__ = ["read_kivol", "to_kivol"]

_BOM = b"\xef\xbb\xbf"
# Bytes at the start of the first file whose values type the fields that
# declare no type, as Dask's CSV reader samples the start of its first file.
SAMPLE_BYTES = 256 * 1024

# The lines that change how the lines after them read: field lists, and the
# `###` lines that open and close block comments (a closing one may be
# indented). Every other line leaves the state as it was, so a piece needs
# only these to know the field list in effect where it starts.
_STATE_LINE = re.compile(rb"^(?:[ \t]*###[ \t]*|!fields(?:[ \t][^\n]*)?)\r?$", re.M)


@dataclass(frozen=True)
class _Piece:
    """Bytes [start, end) of a file, starting at a record line, read after
    `header`: the prologue and the field list in effect at `start`."""

    path: str
    start: int
    end: int
    header: bytes


def _paths(paths_or_glob: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> list[str]:
    if isinstance(paths_or_glob, (str, os.PathLike)):
        one = os.fspath(paths_or_glob)
        if os.path.isdir(one):
            found = sorted(glob.glob(os.path.join(glob.escape(one), "*.kivol")))
        elif glob.has_magic(one):
            found = sorted(glob.glob(one))
        else:
            found = [one]
    else:
        found = [os.fspath(p) for p in paths_or_glob]
    if not found:
        raise FileNotFoundError(f"no KIVOL files match {paths_or_glob!r}")
    return found


class _FileMap:
    """Where a file's field lists and block comments are: for any offset, the
    field list line in effect and whether a block comment is open."""

    def __init__(self, data: mmap.mmap | bytes) -> None:
        self.data = data
        self.offsets: list[int] = []  # start of each state line that counted
        self.field_lines: list[bytes | None] = []  # the list in effect after it
        self.in_comment: list[bool] = []  # and the comment state after it
        self.all_field_lines: list[bytes] = []
        fields: bytes | None = None
        comment = False
        for m in _STATE_LINE.finditer(data):
            line = m.group(0).rstrip(b"\r")
            stripped = line.strip(b" \t")
            if comment:
                if stripped != b"###":
                    continue
                comment = False
            elif stripped == b"###":
                if line[:1] in (b" ", b"\t"):
                    continue  # indented: block content or an orphan line, not a comment
                comment = True
            else:
                fields = line
                self.all_field_lines.append(line)
            self.offsets.append(m.start())
            self.field_lines.append(fields)
            self.in_comment.append(comment)

    def state_at(self, offset: int) -> tuple[bytes | None, bool]:
        """The field list line and the comment state for a line starting at `offset`."""
        k = bisect.bisect_right(self.offsets, offset - 1) - 1
        return (None, False) if k < 0 else (self.field_lines[k], self.in_comment[k])

    def record_line_at_or_after(self, offset: int) -> int:
        """The start of the first record line at or after the line that holds
        `offset`'s next line start; the file's size when there is none."""
        data, size = self.data, len(self.data)
        pos = offset
        if pos > 0 and data[pos - 1 : pos] != b"\n":
            nl = data.find(b"\n", pos)
            pos = size if nl < 0 else nl + 1
        while pos < size:
            nl = data.find(b"\n", pos)
            end = size if nl < 0 else nl
            line = data[pos:end].rstrip(b"\r")
            first = line[:1]
            stripped = line.strip(b" \t")
            if (
                stripped
                and first not in (b" ", b"\t", b"#", b"!")
                and not line.startswith(b"//")
                and not self.state_at(pos)[1]
            ):
                return pos
            pos = size if nl < 0 else nl + 1
        return size


def _plan(path: str, blocksize: int | None) -> tuple[list[tuple[int, int, bytes | None]], list[bytes], int]:
    """The pieces of one file as (start, end, field list line in effect at
    start), every field list line it declares, and where its sample ends (at
    a record line past SAMPLE_BYTES, or its end)."""
    size = os.path.getsize(path)
    if size == 0:
        return [(0, 0, None)], [], 0
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
        fmap = _FileMap(data)
        sample_end = size if size <= SAMPLE_BYTES else fmap.record_line_at_or_after(SAMPLE_BYTES)
        # The first piece runs at least to the first record's end, so the
        # prologue and the lines before it form no piece of their own.
        cuts = [0]
        first_record = fmap.record_line_at_or_after(0)
        if blocksize is not None:
            target = blocksize
            while target < size:
                cut = fmap.record_line_at_or_after(target)
                if cut >= size:
                    break
                if cut > max(cuts[-1], first_record):
                    cuts.append(cut)
                target = max(target + blocksize, cut + 1)
        ranges = []
        for k, start in enumerate(cuts):
            end = cuts[k + 1] if k + 1 < len(cuts) else size
            ranges.append((start, end, fmap.state_at(start)[0] if start > 0 else None))
        return ranges, fmap.all_field_lines, sample_end


def _piece_text(piece: _Piece) -> str:
    with open(piece.path, "rb") as f:
        f.seek(piece.start)
        body = f.read(piece.end - piece.start)
    if piece.start == 0 and body.startswith(_BOM):
        body = body[len(_BOM) :]
    return (piece.header + body).decode("utf-8")


def _plain(schema: pa.Schema) -> pa.Schema:
    """The schema with JSON columns as their plain string storage."""
    return pa.schema(
        [f.with_type(f.type.storage_type) if isinstance(f.type, pa.BaseExtensionType) else f for f in schema]
    )


def _conform(table: pa.Table, schema: pa.Schema, where: str) -> pa.Table:
    columns = []
    for field in schema:
        if field.name not in table.column_names:
            columns.append(pa.nulls(table.num_rows, field.type))
            continue
        column = table.column(field.name)
        if isinstance(column.type, pa.BaseExtensionType):
            column = column.cast(column.type.storage_type)
        if column.type != field.type:
            try:
                column = column.cast(field.type)
            except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as error:
                raise ValueError(
                    f"KIVOL field `{field.name}` in {where} holds {column.type} values where the "
                    f"sample read {field.type}; declare the field's type in its `!fields` "
                    f"line (e.g. `{field.name}(string)`)"
                ) from error
        columns.append(column)
    return pa.Table.from_arrays(columns, schema=schema)


def _to_pandas(table: pa.Table) -> pd.DataFrame:
    # Arrow-backed columns keep int64 with nulls as int64 in every partition.
    return table.to_pandas(types_mapper=pd.ArrowDtype)


class _PieceReader:
    """Reads one piece as a pandas DataFrame of the common schema (picklable,
    so it runs on distributed workers)."""

    def __init__(self, schema: pa.Schema, validate: bool) -> None:
        self.schema = schema
        self.validate = validate

    def __call__(self, piece: _Piece) -> pd.DataFrame:
        reader = kivo_native.kivol_read_arrow(_piece_text(piece), threads=1, validate=self.validate)
        where = f"{piece.path} (bytes {piece.start}-{piece.end})"
        return _to_pandas(_conform(pa.table(reader), self.schema, where))


def read_kivol(
    paths_or_glob: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
    blocksize: str | int | None = "64MiB",
    *,
    validate: bool = False,
) -> dd.DataFrame:
    """Read KIVOL files as a Dask DataFrame, one partition per piece.

    `paths_or_glob` is a file, a directory (its `*.kivol` files), a glob
    pattern or a list of paths, read in sorted order. Each file is cut into
    pieces of about `blocksize` bytes (a size such as "64MiB", a number of
    bytes, or None for one piece per file), each starting at a record line
    and read with the field list in effect there; the records of the
    partitions, in order, are the records of the files.

    Columns follow the Arrow type mapping of `kivol_read_arrow` over every
    field list of every file; a field without a declared type takes the type
    of its values in the first 256 KiB of the first file (as Dask's CSV
    reader samples the start), and a piece whose values do not fit that type
    raises ValueError naming the field: declare its type. JSON columns (blocks,
    nested values) are strings of JSON text. Columns are pandas ArrowDtype
    columns, so an int column with nulls stays int.
    """
    files = _paths(paths_or_glob)
    size = None if blocksize is None else int(parse_bytes(blocksize))
    if size is not None and size < 1:
        raise ValueError(f"blocksize must be positive, not {blocksize!r}")
    plans = [(path, *_plan(path, size)) for path in files]
    field_lines: list[bytes] = []
    for _, _, lines, _ in plans:
        field_lines.extend(line for line in lines if line not in field_lines)
    # Every piece reads after every field list of every file, so each lays
    # out the same columns with the same declared kinds (a block field is
    # JSON in every piece, also in one whose own list has it inline); then
    # after the list in effect where it starts. A repeated prologue is
    # allowed, so a piece at a file's start keeps its own.
    declared = b"!kivol 1\n" + b"".join(line + b"\n" for line in field_lines)
    pieces = [
        _Piece(path, start, end, declared + (fields + b"\n" if fields is not None else b""))
        for path, ranges, _, _ in plans
        for start, end, fields in ranges
    ]
    # The schema: the sample read as a piece, so its columns are the union of
    # all lists, their declared types, and the sample's values for the
    # untyped ones.
    sample = _piece_text(_Piece(files[0], 0, plans[0][3], declared))
    schema = _plain(pa.schema(kivo_native.kivol_read_arrow(sample, threads=1)))
    meta = _to_pandas(schema.empty_table())
    return dd.from_map(_PieceReader(schema, validate), pieces, meta=meta, label="read-kivol",
                       enforce_metadata=False)


def _type_hint(dtype: Any) -> str | None:
    """The KIVOL type a column's values are written under, when one fits."""
    if isinstance(dtype, pd.ArrowDtype):
        t = dtype.pyarrow_dtype
        if pa.types.is_integer(t):
            return "int"
        if pa.types.is_floating(t):
            return "float"
        if pa.types.is_boolean(t):
            return "bool"
        if pa.types.is_string(t) or pa.types.is_large_string(t):
            return "string"
        return None
    if isinstance(dtype, pd.StringDtype):
        return "string"
    if pd.api.types.is_bool_dtype(dtype):
        return "bool"
    if pd.api.types.is_integer_dtype(dtype):
        return "int"
    if pd.api.types.is_float_dtype(dtype):
        return "float"
    return None


def _write_partition(part: pd.DataFrame, path: str, fields: Sequence[dict[str, Any]]) -> str:
    records = pa.Table.from_pandas(part, preserve_index=False).to_pylist()
    text = kivo_native.kivol_write(records, list(fields))
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return path


def to_kivol(
    df: dd.DataFrame,
    directory: str | os.PathLike[str],
    *,
    name_function: Callable[[int], str] | None = None,
) -> list[str]:
    """Write each partition of `df` as one KIVOL file in `directory` (made
    when missing), through the canonical writer, and return the paths in
    partition order.

    Files are named `part-00000.kivol`, ... or `name_function(i)`. The field
    list declares each column's type where its dtype has one (int, float,
    bool, string); values with no inline form become block fields, and a
    null (None, NaN, NA) is an empty value. The index is not written.
    """
    directory = os.fspath(directory)
    os.makedirs(directory, exist_ok=True)
    name = name_function or (lambda i: f"part-{i:05d}.kivol")
    fields = []
    for column, dtype in df.dtypes.items():
        if not isinstance(column, str):
            raise TypeError(f"KIVOL field names are str, not {type(column).__name__} ({column!r})")
        hint = _type_hint(dtype)
        fields.append({"name": column, "type": hint} if hint else {"name": column})
    parts = df.to_delayed()
    paths = [os.path.join(directory, name(i)) for i in range(len(parts))]
    writes = [dask.delayed(_write_partition)(part, path, fields) for part, path in zip(parts, paths)]
    return list(dask.compute(*writes))
