"""KIVOL through the Arrow PyCapsule interface: pyarrow, Polars and DuckDB read
the document, the streams and kivol_read_arrow's reader, and what they read is
the records under the documented type mapping; batches, threads, diagnostics
per batch, and capsules that are dropped or half read."""

import ctypes
import importlib
import importlib.util
import json
import os

import pytest

import kivo_native as kn


def need(module):
    # The consumers come with requirements-dev.txt; CI must have them, a bare
    # environment only skips.
    if importlib.util.find_spec(module) is None:
        if os.environ.get("CI"):
            pytest.fail(f"{module} is not installed (requirements-dev.txt)")
        pytest.skip(f"{module} is not installed (requirements-dev.txt)")
    return importlib.import_module(module)


# Every field kind, two field lists that share and conflict on names, blocks,
# failed casts, missing and extra values, quoted and non-ASCII text.
TEXT = (
    "!kivol 1\n"
    "# two field lists: `id` is int in both, `score` int then float, `note` untyped\n"
    "!fields id(int); name; score(int); ok(bool); note; mixed; tags[block]; label(string)\n"
    "1; Ann; 9; true; 1; 1; 007\n"
    "  tags\n"
    "    - admin\n"
    "    - d\u00e9v\n"
    "2; 'B\u00f6; the second'; x; false; 2; yes; ''\n"
    "3; \u96ea; ; maybe; ; true\n"
    "4; Dee; 1; true; 3; 2; z; extra\n"
    "  tags\n"
    "    owner\n"
    "      name Zo\u00eb\n"
    "      since 2021\n"
    "!fields id(int); score(float); city\n"
    "5; 2.5; K\u00f8benhavn\n"
    "6; ; \n"
    "x; 7; \U0001f600\n"
)


def expected_rows(doc, schema):
    """doc.records under the documented mapping, one dict per row with every
    column: absent fields null, JSON columns as the parsed JSON, and text
    columns holding other scalars as their text."""
    rows = []
    for record in doc.records:
        row = {}
        for field in schema:
            value = record.get(field.name)
            if value is not None and str(field.type) == "string" and not isinstance(value, str):
                value = ("true" if value else "false") if isinstance(value, bool) else str(value)
            row[field.name] = value
        rows.append(row)
    return rows


def decoded(rows, json_columns):
    return [{k: (json.loads(v) if k in json_columns and v is not None else v) for k, v in r.items()}
            for r in rows]


def test_type_mapping_with_pyarrow():
    pa = need("pyarrow")
    doc = kn.kivol_parse(TEXT)
    table = pa.table(doc)
    assert [(f.name, str(f.type)) for f in table.schema] == [
        ("id", "int64"),
        ("name", "string"),
        ("score", "double"),       # int in one list, float in the other
        ("ok", "bool"),            # `maybe` failed its cast
        ("note", "int64"),         # untyped, only ints
        ("mixed", "string"),       # untyped ints, a string and a bool
        ("tags", "extension<arrow.json>"),
        ("label", "string"),
        ("city", "string"),
    ]
    tags = table.schema.field("tags").type
    assert tags.extension_name == "arrow.json" and tags.storage_type == pa.string()
    assert all(f.nullable for f in table.schema)
    rows = table.to_pylist()
    assert decoded(rows, {"tags"}) == expected_rows(doc, pa.schema(doc))
    # The values that the mapping turns into something else, spelled out.
    assert [r["mixed"] for r in rows] == ["1", "yes", "true", "2", None, None, None]
    assert [r["score"] for r in rows] == [9.0, None, None, 1.0, 2.5, None, 7.0]
    assert rows[0]["label"] == "007" and rows[1]["label"] == ""
    assert rows[3]["tags"] == '{"owner":{"name":"Zo\u00eb","since":2021}}'


def as_dicts(consumer, source):
    """The rows a consumer reads from a PyCapsule source, JSON columns as str."""
    if consumer == "pyarrow":
        return need("pyarrow").table(source).to_pylist()
    if consumer == "pyarrow-reader":
        return need("pyarrow").RecordBatchReader.from_stream(source).read_all().to_pylist()
    if consumer == "polars":
        return need("polars").DataFrame(source).to_dicts()
    duckdb = need("duckdb")
    rel = duckdb.sql("select * from source")
    names = [d[0] for d in rel.description]
    return [dict(zip(names, row)) for row in rel.fetchall()]


SOURCES = {
    "document": lambda path: kn.kivol_parse(TEXT),
    "read_arrow_text": lambda path: kn.kivol_read_arrow(TEXT, batch_size=2),
    "read_arrow_path": lambda path: kn.kivol_read_arrow(path, threads=3, batch_size=3),
    "stream": lambda path: kn.kivol_stream(TEXT),
    "file_stream_records": lambda path: kn.kivol_stream_file_records(path),
}


@pytest.mark.parametrize("consumer", ["pyarrow", "pyarrow-reader", "polars", "duckdb"])
@pytest.mark.parametrize("source", SOURCES)
def test_consumers_read_the_records(consumer, source, tmp_path):
    pa = need("pyarrow")
    path = tmp_path / "people.kivol"
    path.write_text(TEXT, encoding="utf-8")
    doc = kn.kivol_parse(TEXT)
    expected = expected_rows(doc, pa.schema(doc))
    rows = as_dicts(consumer, SOURCES[source](path))
    assert decoded(rows, {"tags"}) == expected


def test_stream_export_takes_the_rest():
    pa = need("pyarrow")
    stream = kn.kivol_stream_records(TEXT)
    first = next(stream)
    table = pa.table(stream)
    assert table.num_rows == len(kn.kivol_parse(TEXT)) - 1
    assert table.column("id").to_pylist()[0] == 2 and first.values["id"] == 1
    assert list(stream) == []
    # Exported again: the same records, not the nothing left to iterate.
    assert pa.table(stream).equals(table)


@pytest.mark.parametrize("batch_size", [1, 3, 4, 100])
@pytest.mark.parametrize("threads", [1, 4])
def test_batches_and_their_diagnostics(batch_size, threads):
    pa = need("pyarrow")
    doc = kn.kivol_parse(TEXT)
    reader = kn.kivol_read_arrow(TEXT, batch_size=batch_size, threads=threads)
    batches = list(pa.RecordBatchReader.from_stream(reader))
    n = len(doc)
    assert len(reader) == n
    assert [b.num_rows for b in batches] == [min(batch_size, n - i) for i in range(0, n, batch_size)]
    assert reader.num_batches == len(batches)
    assert pa.Table.from_batches(batches).to_pylist() == pa.table(doc).to_pylist()
    assert reader.diagnostics == doc.diagnostics
    counts = [0] * len(batches)
    for d in doc.diagnostics:
        counts[d["record_index"] // batch_size] += 1
    assert reader.batch_diagnostic_counts() == counts
    assert sum(counts) == len(doc.diagnostics) > 3


def test_the_reader_streams_again_from_the_start():
    pa = need("pyarrow")
    reader = kn.kivol_read_arrow(TEXT, batch_size=2)
    assert pa.table(reader).equals(pa.table(reader))
    assert pa.schema(reader) == pa.table(reader).schema


def test_requested_schema_is_accepted_and_the_own_one_kept():
    pa = need("pyarrow")
    doc = kn.kivol_parse(TEXT)
    wished = pa.schema([("id", pa.string())])
    capsule = doc.__arrow_c_stream__(wished.__arrow_c_schema__())
    assert pa.RecordBatchReader._import_from_c_capsule(capsule).schema == pa.schema(doc)


def test_untyped_columns_take_the_narrowest_type():
    pa = need("pyarrow")
    cases = [
        ("1\n2", "int64"),
        ("1\n2.5", "double"),
        ("true\nfalse", "bool"),
        ("true\n1", "string"),
        ("a\n1", "string"),
        ("\n", "string"),  # only nulls
        ("9223372036854775807\n-9223372036854775808", "int64"),
    ]
    for values, arrow_type in cases:
        text = "!kivol 1\n!fields v; k(int)\n" + "".join(f"{v}; 0\n" for v in values.split("\n"))
        table = pa.table(kn.kivol_read_arrow(text))
        assert str(table.schema.field("v").type) == arrow_type, values
        assert decoded(table.to_pylist(), set()) == expected_rows(kn.kivol_parse(text), table.schema)


def test_argument_errors(tmp_path):
    with pytest.raises(kn.KivolError, match="MissingPrologue"):
        kn.kivol_read_arrow("!fields a\n1\n")
    with pytest.raises(FileNotFoundError):
        kn.kivol_read_arrow(tmp_path / "missing.kivol")
    with pytest.raises(ValueError, match="batch_size"):
        kn.kivol_read_arrow(TEXT, batch_size=0)
    with pytest.raises(TypeError):
        kn.kivol_read_arrow(TEXT, threads="2")
    with pytest.raises(TypeError):
        kn.kivol_read_arrow(TEXT, 10)
    with pytest.raises(TypeError):
        kn.kivol_parse(TEXT).__arrow_c_stream__(None, None)


def test_validate_reports_constraints():
    text = "!kivol 1\n!fields n(int)[min:1]\n0\n5\n"
    assert kn.kivol_read_arrow(text).diagnostics == []
    reader = kn.kivol_read_arrow(text, validate=True)
    assert [d["kind"] for d in reader.diagnostics] == ["ConstraintViolation"]
    assert reader.batch_diagnostic_counts() == [1]


def resident():
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_dropped_capsules_release_what_they_hold():
    # A stream capsule that nobody consumes, or a stream read halfway, keeps
    # its document alive until released: some 100 KB each here, so a missed
    # release shows as hundreds of megabytes.
    pa = need("pyarrow")
    text = "!kivol 1\n!fields id(int); name; note[block]\n" + "".join(
        f"{i}; name {i} {'x' * 40}\n  note\n    k {i}\n" for i in range(1000))

    def once():
        reader = kn.kivol_read_arrow(text, batch_size=100, threads=4)
        reader.__arrow_c_stream__()
        reader.__arrow_c_schema__()
        kn.kivol_parse(text).__arrow_c_stream__()
        batches = pa.RecordBatchReader.from_stream(reader)
        batches.read_next_batch()

    for _ in range(20):
        once()
    before = resident()
    for _ in range(300):
        once()
    assert resident() - before < 16 * 1024 * 1024
