"""The KIVOL record format through the Python API: documents, streams, errors,
the writer, the projections and the classes' behaviour."""

import errno
import inspect
import json
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kivo_native as kn

SAMPLE = (
    "!kivol 1\n"
    "# people\n"
    "!fields id(int); name[required, min:1, max:5]; tags[block]\n"
    "1; Ann\n"
    "  tags\n"
    "    - a\n"
    "    - b\n"
    "x; 'Bo;b'\n"
    "!fields k; v(float)\n"
    "z; 2.5\n"
    "# end\n"
    "  orphan\n"
)

SAMPLE_RECORDS = [
    {"id": 1, "name": "Ann", "tags": ["a", "b"]},
    {"id": None, "name": "Bo;b", "tags": None},
    {"k": "z", "v": 2.5},
]


def diag(index, line, kind, message):
    return {"record_index": index, "line": line, "kind": kind, "message": message}


CAST_FAILED = diag(1, 8, "CastFailed", "field `id`: `x` is not a valid int")
ORPHAN = diag(3, 12, "OrphanBlockLine", "indented line `orphan` has no open record; discarded")

FIRST_LIST = {
    "line": 3,
    "arity": 2,
    "fields": [
        {
            "name": "id",
            "type": "int",
            "block": False,
            "required": False,
            "readonly": False,
            "min": None,
            "max": None,
            "pattern": None,
            "enum": None,
        },
        {
            "name": "name",
            "type": None,
            "block": False,
            "required": True,
            "readonly": False,
            "min": 1.0,
            "max": 5.0,
            "pattern": None,
            "enum": None,
        },
        {
            "name": "tags",
            "type": None,
            "block": True,
            "required": False,
            "readonly": False,
            "min": None,
            "max": None,
            "pattern": None,
            "enum": None,
        },
    ],
}


# --- registration -----------------------------------------------------------

FUNCTIONS = [
    "kivol_parse",
    "kivol_load",
    "kivol_stream",
    "kivol_stream_records",
    "kivol_stream_file",
    "kivol_stream_file_records",
    "kivol_to_json",
    "kivol_to_ndjson",
    "kivol_write",
]
CLASSES = ["KivolDocument", "KivolRecord", "KivolStream", "KivolFileStream"]
CONSTANTS = {
    "KIVOL_VERSION": 1,
    "MAX_KIVOL_RECORD_BYTES": 16777216,
    "MAX_KIVOL_FIELDS": 4096,
    "MAX_KIVOL_FIELD_NAME_BYTES": 255,
    "MAX_KIVOL_FIELD_LISTS": 65536,
    "MAX_KIVOL_RECORDS": 16777216,
}


def test_registration_order_and_constants():
    names = list(vars(kn))
    kivol = [n for n in names if n in ["KivolError", *CLASSES, *FUNCTIONS, *CONSTANTS]]
    assert kivol == ["KivolError", *CLASSES, *FUNCTIONS, *CONSTANTS]
    assert names.index("KivolError") > names.index("from_json")
    assert {n: getattr(kn, n) for n in CONSTANTS} == CONSTANTS


THREADED = ["kivol_parse", "kivol_load", "kivol_to_json", "kivol_to_ndjson"]
THREADS_DOC = (
    "`threads` is how many threads read the text: None uses every core (up to\n"
    "8), 1 reads on the calling thread. The result is the same either way; a\n"
    "text under 2 MiB is read on the calling thread."
)


def test_signatures_and_docstrings():
    for name in FUNCTIONS:
        fn = getattr(kn, name)
        params = list(inspect.signature(fn).parameters.values())
        if name == "kivol_write":
            assert fn.__text_signature__ == "(records, fields=None, *, extra='raise')"
        else:
            # The whole-document reads also take the number of threads.
            threads = [("threads", inspect.Parameter.KEYWORD_ONLY)] if name in THREADED else []
            assert [(p.name, p.kind) for p in params] == [
                (params[0].name, inspect.Parameter.POSITIONAL_OR_KEYWORD),
                ("validate", inspect.Parameter.KEYWORD_ONLY),
                *threads,
            ]
            assert params[1].default is False
            if threads:
                assert params[2].default is None
    assert kn.kivol_to_json.__doc__ == "KIVOL text \u2192 canonical JSON array (\u00a712.1).\n\n" + THREADS_DOC
    assert kn.kivol_load.__doc__ == (
        "Read a `.kivol` file and parse it (\u00a74\u2013\u00a710).\n\n"
        "`file_path` is a str or os.PathLike, or a file object open for reading\n"
        "(binary, read as UTF-8, or text), whose text is parsed as by `kivol_parse`.\n\n" + THREADS_DOC
    )
    assert kn.KivolError.__doc__ == (
        "KIVOL hard error (KIVOL-1 \u00a711.1). Carries `kind`, `line` and `message`."
    )
    assert kn.KivolRecord.keys.__doc__ is None
    assert kn.KivolRecord.get.__text_signature__ == "($self, key, default=None)"
    assert kn.KivolDocument.field_list_for.__doc__ == (
        "The field list in effect for record `index`, or `None`."
    )
    assert kn.KivolDocument.records.__doc__ == "Records in document order, each a dict (\u00a712.1)."


@pytest.mark.parametrize("name", CLASSES)
def test_classes_cannot_be_instantiated(name):
    cls = getattr(kn, name)
    assert cls.__module__ == "kivo_native"
    with pytest.raises(TypeError, match="cannot create"):
        cls()
    with pytest.raises(TypeError):
        cls.extra = 1


def test_error_class():
    assert issubclass(kn.KivolError, ValueError)
    assert kn.KivolError.__module__ == "kivo_native"


# --- documents -----------------------------------------------------------------


def test_document_members():
    doc = kn.kivol_parse(SAMPLE)
    assert doc.records == SAMPLE_RECORDS
    assert list(doc) == SAMPLE_RECORDS
    assert [doc[i] for i in range(len(doc))] == SAMPLE_RECORDS
    assert doc.version == 1
    assert doc.record_lines == [4, 8, 10]
    assert doc.record_field_lists == [0, 0, 1]
    assert doc.diagnostics == [CAST_FAILED, ORPHAN]
    assert doc.field_lists[0] == FIRST_LIST
    assert [f["type"] for f in doc.field_lists[1]["fields"]] == [None, "float"]
    assert doc.field_list_for(2) == doc.field_lists[1]
    assert doc.field_list_for(index=0) == FIRST_LIST
    assert repr(doc) == "<KivolDocument version=1 records=3 field_lists=2 diagnostics=2>"


def test_document_hands_out_fresh_objects():
    doc = kn.kivol_parse(SAMPLE)
    first = doc.records
    first[0]["id"] = 99
    first.append({})
    assert doc.records == SAMPLE_RECORDS
    assert doc[0] is not doc[0]


def test_document_indexing():
    doc = kn.kivol_parse(SAMPLE)
    assert doc[-1] == SAMPLE_RECORDS[-1]
    assert doc[-3] == SAMPLE_RECORDS[0]
    for bad in [3, -4, 2**70, -(2**70)]:
        with pytest.raises(IndexError, match="^KIVOL record index out of range$"):
            doc[bad]
    with pytest.raises(TypeError, match="index must be int, not str"):
        doc["0"]
    assert doc.field_list_for(3) is None
    assert doc.field_list_for(2**80) is None
    with pytest.raises(ValueError):
        doc.field_list_for(-1)
    with pytest.raises(TypeError, match="argument 'index' must be int, not float"):
        doc.field_list_for(1.0)


def test_empty_document():
    doc = kn.kivol_parse("!kivol 1\n")
    assert (len(doc), doc.records, doc.field_lists, list(doc)) == (0, [], [], [])
    assert (doc.to_json(), doc.to_ndjson()) == ("[]", "")
    assert (kn.kivol_to_json("!kivol 1"), kn.kivol_to_ndjson("!kivol 1")) == ("[]", "")


def test_validate_flag():
    text = "!kivol 1\n!fields n[type:int, min:2]\n1\n3\n"
    assert kn.kivol_parse(text).diagnostics == []
    found = kn.kivol_parse(text, validate=True).diagnostics
    assert found == [diag(0, 3, "ConstraintViolation", "`n` value 1 is below min 2")]
    streamed = kn.kivol_stream_records(text, validate=True)
    assert [r.diagnostics for r in streamed] == [found, []]


# --- errors --------------------------------------------------------------------


@pytest.mark.parametrize(
    "text,kind,line",
    [
        ("", "MissingPrologue", 1),
        ("\n\nhello\n", "MissingPrologue", 3),
        ("!kivol 2\n", "UnsupportedVersion", 1),
        ("!kivol 1\n1; 2\n", "NoFieldList", 2),
        ("!kivol 1\n!fields a\n1\n!bogus\n", "UnknownDirective", 4),
        ("!kivol 1\n!fields a(int)[block]\n", "BlockWithType", 2),
    ],
)
def test_hard_errors_carry_kind_and_line(text, kind, line):
    for run in (kn.kivol_parse, kn.kivol_to_json, kn.kivol_to_ndjson, lambda t: list(kn.kivol_stream(t))):
        with pytest.raises(kn.KivolError) as err:
            run(text)
        e = err.value
        assert (e.kind, e.line) == (kind, line)
        assert str(e) == f"KIVOL {kind} at line {line}: {e.message}"
        assert e.message


def test_stream_error_ends_iteration():
    stream = kn.kivol_stream("!kivol 1\n!fields a\n1\n!oops\n2\n")
    assert next(stream) == {"a": 1}
    with pytest.raises(kn.KivolError) as err:
        next(stream)
    assert (err.value.kind, err.value.line) == ("UnknownDirective", 4)
    with pytest.raises(StopIteration):
        next(stream)


# --- streams -------------------------------------------------------------------


def test_stream_dicts_match_document():
    stream = kn.kivol_stream(SAMPLE)
    assert iter(stream) is stream
    assert stream.version == 1
    assert stream.field_lists == []
    assert next(stream) == SAMPLE_RECORDS[0]
    assert stream.field_lists == [FIRST_LIST]
    assert list(stream) == SAMPLE_RECORDS[1:]
    assert len(stream.field_lists) == 2


def test_stream_records_carry_position_and_diagnostics():
    stream = kn.kivol_stream_records(SAMPLE)
    records = []
    for rec in stream:
        assert stream.trailing_diagnostics == []
        records.append(rec)
    assert stream.trailing_diagnostics == [ORPHAN]
    assert [r.values for r in records] == SAMPLE_RECORDS
    assert [(r.index, r.line, r.field_list) for r in records] == [(0, 4, 0), (1, 8, 0), (2, 10, 1)]
    assert [r.diagnostics for r in records] == [[], [CAST_FAILED], []]


def test_record_object_behaves_like_a_mapping():
    rec = next(kn.kivol_stream_records(SAMPLE))
    values = rec.values
    assert rec.values is values and rec.to_dict() is values
    assert rec.keys() == ["id", "name", "tags"]
    assert list(rec) == ["id", "name", "tags"]
    assert rec.items() == [("id", 1), ("name", "Ann"), ("tags", ["a", "b"])]
    assert dict(rec) == values
    assert (rec["name"], rec.get("name"), rec.get("nope"), rec.get("nope", 5)) == ("Ann", "Ann", None, 5)
    assert rec.get(key="id", default=0) == 1
    assert ("id" in rec, "nope" in rec, len(rec)) == (True, False, 3)
    with pytest.raises(KeyError) as err:
        rec["nope"]
    assert err.value.args == ("no field nope",)
    assert repr(rec) == "<KivolRecord index=0 line=4 fields=3>"
    values["extra"] = 1  # the record reads through its one dict
    assert (len(rec), repr(rec)) == (4, "<KivolRecord index=0 line=4 fields=4>")


def test_stream_shared_between_threads_hands_out_each_record_once():
    n = 20000
    text = "!kivol 1\n!fields i(int)\n" + "".join(f"{i}\n" for i in range(n))
    for stream in (kn.kivol_stream(text), kn.kivol_stream_records(text)):
        seen, errors = [], []

        def consume():
            try:
                for item in stream:
                    seen.append(item["i"])
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=consume) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert sorted(seen) == list(range(n))


# --- files ---------------------------------------------------------------------


@pytest.fixture
def sample_file(tmp_path):
    path = tmp_path / "people.kivol"
    path.write_bytes(SAMPLE.encode())
    return str(path)


def test_file_readers_agree_with_text_readers(sample_file):
    assert kn.kivol_load(sample_file).records == SAMPLE_RECORDS
    assert kn.kivol_load(file_path=sample_file, validate=True).records == SAMPLE_RECORDS
    stream = kn.kivol_stream_file(sample_file)
    assert list(stream) == SAMPLE_RECORDS
    assert (stream.version, len(stream.field_lists), stream.trailing_diagnostics) == (1, 2, [ORPHAN])
    recs = list(kn.kivol_stream_file_records(sample_file))
    assert [(r.index, r.line, r.diagnostics) for r in recs] == [(0, 4, []), (1, 8, [CAST_FAILED]), (2, 10, [])]


def test_missing_file(tmp_path):
    missing = str(tmp_path / "missing.kivol")
    for fn in (kn.kivol_load, kn.kivol_stream_file, kn.kivol_stream_file_records):
        with pytest.raises(FileNotFoundError):
            fn(missing)


def test_file_errors(tmp_path):
    bad = tmp_path / "bad.kivol"
    bad.write_bytes(b"!kivol 1\n!fields a\n1\n2\n\xff\xfe\n3\n")
    stream = kn.kivol_stream_file(str(bad))
    assert next(stream) == {"a": 1}
    # Record 2 looks ahead at line 5 for its block, so its step fails.
    with pytest.raises(OSError) as err:
        next(stream)
    assert str(err.value).startswith("I/O error while reading KIVOL: line 5 is not valid UTF-8")
    with pytest.raises(StopIteration):
        next(stream)
    with pytest.raises(OSError, match="valid UTF-8"):
        kn.kivol_load(str(bad))
    head = tmp_path / "head.kivol"
    head.write_bytes(b"\xff\n!kivol 1\n")
    with pytest.raises(OSError, match="^I/O error while reading KIVOL: line 1 is not valid UTF-8"):
        kn.kivol_stream_file(str(head))
    # A directory opens but cannot be read: a failed read, not a failed open,
    # raised with its number as every file function raises it.
    with pytest.raises(OSError) as derr:
        kn.kivol_stream_file(str(tmp_path))
    assert type(derr.value) is IsADirectoryError
    assert derr.value.strerror.startswith("I/O error while reading KIVOL: ")
    assert derr.value.errno == errno.EISDIR
    malformed = tmp_path / "malformed.kivol"
    malformed.write_text("!kivol 3\n")
    with pytest.raises(kn.KivolError) as kerr:
        kn.kivol_stream_file(str(malformed))
    assert (kerr.value.kind, kerr.value.line) == ("UnsupportedVersion", 1)


# --- projections -----------------------------------------------------------------


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def test_record_dicts_match_the_json_projection():
    # More key sets in rotation than the converter keeps at once, a name that
    # is not ASCII, values that repeat and values that do not, long and
    # non-ASCII strings, nulls and blocks.
    lists = [f"!fields id; c{k}; tag; {'été' if k % 3 == 0 else 'ete'}; note; b[block]" for k in range(11)]
    lines = ["!kivol 1"]
    for i in range(3000):
        lines.append(lists[i % len(lists)])
        note = "x" * (i % 50) + ("å" if i % 7 == 0 else "")
        lines.append(f"{i}; {i * 0.5}; t{i % 3}; {'' if i % 4 == 0 else 'v' + str(i)}; '{note}'")
        if i % 9 == 0:
            lines.append(f"  b\n    - {i}\n    - k{i % 2}")
    text = "\n".join(lines) + "\n"
    expected = json.loads(kn.kivol_to_json(text))
    assert len(expected) == 3000
    assert kn.kivol_parse(text).records == expected
    assert list(kn.kivol_stream(text)) == expected
    # Outputs past a megabyte take the unlocked copy into their str.
    big = "!kivol 1\n!fields id; name\n" + "".join(f"{i}; n{i}\n" for i in range(60000))
    for body in (big, big.replace("n1", "ñ1")):
        out = kn.kivol_to_json(body)
        assert len(out) > 1 << 20
        assert json.loads(out) == kn.kivol_parse(body).records


def test_projections():
    doc = kn.kivol_parse(SAMPLE)
    expected = "[" + ",".join(canonical(r) for r in SAMPLE_RECORDS) + "]"
    assert kn.kivol_to_json(SAMPLE) == doc.to_json() == expected
    ndjson = "".join(canonical(r) + "\n" for r in SAMPLE_RECORDS)
    assert kn.kivol_to_ndjson(SAMPLE) == doc.to_ndjson() == ndjson


# --- writer ----------------------------------------------------------------------

ROUND_TRIP = [
    {"id": 1, "name": "Ann", "score": 2.5, "ok": True, "note": None},
    {"id": -7, "name": "42", "score": 5.0, "ok": False, "note": "a; b"},
    {"id": 3, "name": " padded ", "score": -0.125, "ok": True, "note": "# not a comment"},
    {"id": 4, "name": "multi\n  line", "score": 1e-7, "ok": False, "note": "both ' and \" ;"},
    {"id": 5, "name": "", "score": 0.0, "ok": True, "note": {"nested": [1, "two", {"x": None}]}},
    {"id": 6, "name": "caf\u00e9 \u2603", "score": 12345678.5, "ok": True, "note": ["!x", "'q'"]},
]


def test_writer_round_trip():
    # Compared as canonical JSON, so 5.0 read back as 5 or True as 1 fails.
    text = kn.kivol_write(ROUND_TRIP)
    assert text.startswith("!kivol 1\n!fields id; name[block]; score; ok; note[block]\n")
    assert canonical(kn.kivol_parse(text).records) == canonical(ROUND_TRIP)
    assert canonical([r.values for r in kn.kivol_stream_records(text)]) == canonical(ROUND_TRIP)
    doc = kn.kivol_parse(SAMPLE)
    assert canonical(kn.kivol_parse(doc.to_kivol()).records) == canonical(SAMPLE_RECORDS)


def test_writer_fields():
    assert kn.kivol_write([], ["id"]) == "!kivol 1\n!fields id\n"
    assert kn.kivol_write([{"id": 1, "name": "Ann"}], fields=["id", "name"]) == (
        "!kivol 1\n!fields id; name\n1; Ann\n"
    )
    synthesized = kn.kivol_write(iter([{"b": 1, "a": 2}, {"c": 3, "a": 4}]))
    assert synthesized.splitlines()[1] == "!fields b; a; c"
    typed = kn.kivol_write(
        [{"s": "42", "n": 1, "t": ["x"]}],
        [{"name": "s", "type": "string"}, {"name": "n", "type": None, "block": False}, {"name": "t", "block": True}],
    )
    assert typed.splitlines()[1:3] == ["!fields s(string); n; t[block]", "42; 1"]
    assert kn.kivol_parse(typed).records == [{"s": "42", "n": 1, "t": ["x"]}]


@pytest.mark.parametrize(
    "args,exc,message",
    [
        (([{"a": 1}], "a"), TypeError, 'fields must be a sequence of field specs, not a single string; pass e.g. ["id", "name"]'),
        (([{"a": 1}], [{"type": "int"}]), TypeError, "field spec dict requires a `name` key"),
        (([{"a": 1}], [1]), TypeError, "field spec must be a str or a dict with a `name` key"),
        (([{"a": 1}], [("a",)]), TypeError, "field spec must be a str or a dict with a `name` key"),
        (([{"a": 1}], [{"name": 1}]), TypeError, "field spec `name` must be str, not int"),
        (([{"a": 1}], [{"name": "a", "block": 1}]), TypeError, "field spec `block` must be bool, not int"),
        (([{"a": 1}, [1]],), TypeError, "each KIVOL record must be a mapping"),
        (([{"a": {1}}],), TypeError, "cannot convert set to a KIVO value"),
        (([{"a": 2**64}],), ValueError, "integer is outside the i64 range KIVO can represent"),
        ((5,), TypeError, "'int' object is not iterable"),
    ],
)
def test_writer_argument_errors(args, exc, message):
    with pytest.raises(exc) as err:
        kn.kivol_write(*args)
    assert type(err.value) is exc
    assert str(err.value).startswith(message)


@pytest.mark.parametrize(
    "args,message",
    [
        (([{"a": 1}], [{"name": "a", "block": True, "type": "int"}]), "field `a` combines `block` with a type"),
        (([],), "a field list must declare at least one field"),
        (([{"a": [1]}],), "every field would have to be promoted to a block"),
        (([{"a b": 1}],), "field name `a b` contains ` `"),
    ],
)
def test_writer_kivol_errors(args, message):
    with pytest.raises(kn.KivolError) as err:
        kn.kivol_write(*args)
    assert err.value.line == 0
    assert err.value.kind == ("BlockWithType" if "combines" in message else "Unwritable")
    assert err.value.message.startswith(message)


# Values the writer used to render as other data (or as extra records): each
# is refused with Unwritable now, and never read back changed.
@pytest.mark.parametrize(
    "record",
    [
        {"id": 1, "a": ["a # b"]},
        {"id": 1, "a": [[1]]},
        {"id": 1, "a": [{}]},
        {"id": 1, "a": ["a\nb"]},
        {"id": 1, "a": {"-": 1}},
        {"id": 1, "a": {"k k": 1}},
        {"id": 1, "a": "a\n\nb"},
        {"id": 1, "a": " a\nb"},
        {"id": 1, "a": "x\r\ny"},
        {"id": 1, "a": float("nan")},
        {"id": 1, "a": float("inf")},
        {"id": 1, "note": {"x\n99; forged": "y"}},
    ],
    ids=repr,
)
def test_writer_refuses_what_would_read_back_changed(record):
    with pytest.raises(kn.KivolError) as err:
        kn.kivol_write([record])
    assert err.value.kind == "Unwritable"
    assert err.value.line == 0
    assert err.value.message.startswith("record 0, field `")
    assert err.value.message.endswith("the data has no faithful KIVOL rendering")


def test_writer_keeps_output_of_faithful_values():
    # Values that already read back keep their exact text.
    assert kn.kivol_write([{"id": 1, "a": ["x", 2], "b": "42", "c": "one\ntwo"}]) == (
        '!kivol 1\n!fields id; a[block]; b; c[block]\n1; "42"\n  a\n    - x\n    - 2\n  c |+\n    one\n    two\n'
    )


# Texts over the characters the line format, the block text and the casts
# give meaning to.
_TEXT = st.text(alphabet=st.sampled_from(list(" \t\n\r\f;#!\"'-:[](){}|/,.0123456789aeflnrtux\u00a0\u00e9")), max_size=8)
_SCALARS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**63), max_value=2**63 - 1),
    st.floats(allow_nan=True, allow_infinity=True),
    _TEXT,
)
_VALUES = st.recursive(
    _SCALARS,
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(_TEXT, inner, max_size=3)),
    max_leaves=8,
)
_NAMES = st.one_of(st.sampled_from(["id", "a", "b", "note"]), _TEXT.filter(bool))


def _same(written, read):
    # NaN never reads back (the writer refuses it), so plain equality except
    # that 1 == 1.0 == True must not pass.
    if type(written) is not type(read):
        return False
    if isinstance(written, list):
        return len(written) == len(read) and all(_same(a, b) for a, b in zip(written, read))
    if isinstance(written, dict):
        return written.keys() == read.keys() and all(_same(v, read[k]) for k, v in written.items())
    return written == read


@settings(max_examples=300, deadline=None)
@given(st.lists(st.dictionaries(_NAMES, _VALUES, min_size=1, max_size=4), min_size=1, max_size=4))
def test_writer_round_trip_property(records):
    # Whatever the writer accepts reads back as the same records (a missing
    # field as None); the rest is refused as Unwritable.
    try:
        text = kn.kivol_write(records)
    except kn.KivolError as err:
        assert err.kind == "Unwritable"
        return
    back = kn.kivol_parse(text).records
    assert len(back) == len(records)
    names = list(dict.fromkeys(k for r in records for k in r))
    for written, read in zip(records, back):
        assert list(read) == names or set(read) == set(names)
        for name in names:
            assert _same(written.get(name), read[name]), (text, name)


def test_wide_field_list_over_empty_records_is_limited():
    # 47.6 KB that used to become 3.2 GB of records or 521 MB of JSON.
    text = "!kivol 1\n!fields " + "; ".join(f"f{i}" for i in range(4096)) + "\n" + ";\n" * 10011
    for call in (kn.kivol_parse, kn.kivol_to_json, kn.kivol_to_ndjson):
        with pytest.raises(kn.KivolError) as err:
            call(text)
        assert err.value.kind == "LimitExceeded"
        assert err.value.line == 259
        assert err.value.message.startswith("more than 1048576 cells (records \u00d7 fields)")
    # Streams hold one record at a time and are not limited.
    assert sum(1 for _ in kn.kivol_stream(text)) == 10011


# --- arguments ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: kn.kivol_parse(), "kivol_parse() missing required argument 'text' (pos 1)"),
        (lambda: kn.kivol_parse("", True), "kivol_parse() takes exactly 1 positional argument (2 given)"),
        (lambda: kn.kivol_parse("", True, 1, 2), "kivol_parse() takes at most 3 arguments (4 given)"),
        (
            lambda: kn.kivol_load("", validate=True, threads=1, x=1),
            "kivol_load() takes at most 3 arguments (4 given)",
        ),
        (lambda: kn.kivol_stream("", validate=True, x=1), "kivol_stream() takes at most 2 arguments (3 given)"),
        (
            lambda: kn.kivol_to_ndjson("", threads=1.5),
            "kivol_to_ndjson() argument 'threads' must be int or None, not float",
        ),
        (
            lambda: kn.kivol_stream("", validat=True),
            "kivol_stream() got an unexpected keyword argument 'validat'. Did you mean 'validate'?",
        ),
        (lambda: kn.kivol_to_json("", text=""), "argument for kivol_to_json() given by name ('text') and position (1)"),
        (lambda: kn.kivol_parse(1), "kivol_parse() argument 'text' must be str or a bytes-like object, not int"),
        (lambda: kn.kivol_stream_file(None), "kivol_stream_file() argument 'file_path' must be str, not None"),
        (lambda: kn.kivol_to_ndjson("", validate=1), "kivol_to_ndjson() argument 'validate' must be bool, not int"),
        (lambda: kn.kivol_write(), "kivol_write() missing required argument 'records' (pos 1)"),
        (lambda: kn.kivol_write([], None, None), "kivol_write() takes at most 2 positional arguments (3 given)"),
        (lambda: kn.kivol_write([], None, None, None), "kivol_write() takes at most 3 arguments (4 given)"),
        (lambda: kn.kivol_write([], extra=None), "kivol_write() argument 'extra' must be str, not None"),
        (lambda: next(kn.kivol_stream_records("!kivol 1\n!fields a\n1")).get(), "get() missing required argument 'key' (pos 1)"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_module_works_in_a_subinterpreter():
    interpreters = pytest.importorskip("_interpreters")
    code = (
        "import kivo_native as kn\n"
        "assert kn.kivol_parse('!kivol 1\\n!fields a\\n1\\n').records == [{'a': 1}]\n"
        "try:\n"
        "    kn.kivol_parse('')\n"
        "except kn.KivolError as e:\n"
        "    assert e.kind == 'MissingPrologue'\n"
        "else:\n"
        "    raise AssertionError('no error')\n"
    )
    iid = interpreters.create()
    try:
        assert interpreters.run_string(iid, code) is None
    finally:
        interpreters.destroy(iid)


# --- what goes wrong is reported: unknown field types, undeclared keys, stream diagnostics ---

UNTYPED = "; its values are read untyped"


@pytest.mark.parametrize(
    "decl,messages",
    [
        ("score(flaot)", ["unknown type `flaot` on field `score`" + UNTYPED + " (did you mean `float`?)"]),
        ("score[type:itn]", ["unknown type `itn` on field `score`" + UNTYPED + " (did you mean `int`?)"]),
        ("score(decimal)", ["unknown type `decimal` on field `score`" + UNTYPED]),
        ("score(float)", []),
        ("score()", []),
    ],
)
def test_unknown_field_type_is_reported_and_read_untyped(decl, messages):
    text = f"!kivol 1\n!fields id; {decl}\n1; 2.5\n"
    doc = kn.kivol_parse(text)
    assert doc.records == [{"id": 1, "score": 2.5}]
    assert doc.diagnostics == [diag(0, 2, "UnknownFieldType", m) for m in messages]
    assert next(kn.kivol_stream_records(text)).diagnostics == doc.diagnostics


EXTRA_RECORDS = [{"id": 1, "name": "Ann"}, {"name": "Bo", "age": 30, "id": 2, "city": "X"}]
EXTRA_REFUSED = "record 1 has 2 key(s) that no field declares: `age`, `city`"


@pytest.mark.parametrize(
    "records,kwargs,outcome",
    [
        (EXTRA_RECORDS, {}, EXTRA_REFUSED),
        (iter(EXTRA_RECORDS), {"extra": "raise"}, EXTRA_REFUSED),
        (EXTRA_RECORDS, {"extra": "ignore"}, "!kivol 1\n!fields id; name\n1; Ann\n2; Bo\n"),
        ([{"name": "Bo", "id": 2}], {}, "!kivol 1\n!fields id; name\n2; Bo\n"),
        (EXTRA_RECORDS, {"extra": "IGNORE"}, ValueError("extra must be 'raise' or 'ignore', not 'IGNORE'")),
    ],
)
def test_write_refuses_keys_that_fields_do_not_declare(records, kwargs, outcome):
    if isinstance(outcome, ValueError):
        with pytest.raises(ValueError) as err:
            kn.kivol_write(records, ["id", "name"], **kwargs)
        assert type(err.value) is ValueError and str(err.value) == str(outcome)
    elif outcome.startswith("!kivol"):
        assert kn.kivol_write(records, ["id", "name"], **kwargs) == outcome
    else:
        with pytest.raises(kn.KivolError) as err:
            kn.kivol_write(records, ["id", "name"], **kwargs)
        assert (err.value.kind, err.value.line, err.value.message) == ("Unwritable", 0, outcome)


def test_write_without_fields_checks_extra_but_has_no_undeclared_keys():
    assert kn.kivol_write(EXTRA_RECORDS, extra="raise").startswith("!kivol 1\n!fields id; name; age; city\n")
    with pytest.raises(ValueError, match="extra must be"):
        kn.kivol_write(EXTRA_RECORDS, extra="drop")


STREAM_DIAG_TEXT = "!kivol 1\n!fields id(int); score(flaot)\n1; 2.5\nx; 3\n2; 4\n#\n  late\n"


@pytest.mark.parametrize(
    "open_stream",
    [kn.kivol_stream, kn.kivol_stream_records, kn.kivol_stream_file, kn.kivol_stream_file_records],
)
def test_streams_keep_the_diagnostics_they_yield(open_stream, tmp_path):
    path = tmp_path / "diags.kivol"
    path.write_text(STREAM_DIAG_TEXT, encoding="utf-8")
    doc = kn.kivol_parse(STREAM_DIAG_TEXT)
    kinds = [d["kind"] for d in doc.diagnostics]
    assert kinds == ["UnknownFieldType", "CastFailed", "OrphanBlockLine"]
    stream = open_stream(str(path) if "file" in open_stream.__name__ else STREAM_DIAG_TEXT)
    assert (stream.diagnostics, stream.diagnostic_count) == ([], 0)
    seen = []
    for item in stream:
        seen.append(item)
        # The failed cast is reachable right after its record is yielded.
        if len(seen) == 2:
            assert stream.diagnostics == doc.diagnostics[:2]
    values = [s.values if isinstance(s, kn.KivolRecord) else s for s in seen]
    assert values == doc.records
    assert values[1] == {"id": None, "score": 3}
    assert stream.diagnostics == doc.diagnostics
    assert stream.diagnostic_count == 3
    assert stream.diagnostics is not stream.diagnostics  # a new list each time


def test_stream_keeps_the_first_thousand_diagnostics_and_counts_all():
    stream = kn.kivol_stream("!kivol 1\n!fields a(int)\n" + "x\n" * 1005)
    assert all(record == {"a": None} for record in stream)
    assert (len(stream.diagnostics), stream.diagnostic_count) == (1000, 1005)
    assert stream.diagnostics[-1]["record_index"] == 999
