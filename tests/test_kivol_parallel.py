"""Reading a KIVOL text on several threads gives what one thread gives: the
same records, line numbers, field lists and diagnostics, or the same first
error, wherever the text is cut into ranges."""

import pathlib

import pytest

import kivo_native as kn
from kivo_native import _core
from test_interrupt import interrupt_after

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "corpus" / "kivol"


def outcome(call):
    """Everything a whole-document read shows, or its error."""
    try:
        doc = call()
    except kn.KivolError as e:
        return ("error", e.kind, e.line, e.message)
    if isinstance(doc, str):
        return doc
    return (
        doc.records,
        doc.record_lines,
        doc.record_field_lists,
        doc.diagnostics,
        doc.field_lists,
        doc.version,
    )


def expect_same_cuts(text, sizes, validate=False):
    for what, single in [
        ("parse", lambda: kn.kivol_parse(text, validate=validate, threads=1)),
        ("ndjson", lambda: kn.kivol_to_ndjson(text, validate=validate, threads=1)),
        ("json", lambda: kn.kivol_to_json(text, validate=validate, threads=1)),
    ]:
        want = outcome(single)
        for size in sizes:
            got = outcome(lambda: _core._kivol_read_ranges(text, what, validate, 2, size))
            assert got == want, (what, size)


GENERATED = {
    "blocks across cuts": (
        "!kivol 1\n!fields id(int); tags[block]\n1\n  tags:\n    - x\n\n    - y\n\n2\n3\n  tags:\n    - é\n4"
    ),
    "field lists and diagnostics": (
        "!kivol 1\n!fields a(int); b\n1; x\nz; y\n1\n  orphan\n!fields c(flaot)\n  orphan2\nq\nr; s\n"
        "###\n!fields hidden\n###\nt\n"
    ),
    "crlf and bom": "\ufeff!kivol 1\r\n!fields a(int); b\r\n1; x\r\n2; y\r\n  b: 3\r\n3; z\r\n",
    "late error": "!kivol 1\n!fields a\nx\ny\nz\n!nope\nw\n",
    "record before fields": "!kivol 1\n# c\nx\ny\n!fields a\nz\n",
    "constraints": "!kivol 1\n!fields id[type:int, min:2]; name[required]\n1; a\n2;\n3; ''\n4; d\n",
}


@pytest.mark.parametrize("name", GENERATED)
def test_every_cut_of_small_texts(name):
    text = GENERATED[name]
    expect_same_cuts(text, range(1, len(text.encode()) + 2), validate=name == "constraints")


def test_fuzz_corpus():
    files = sorted(CORPUS.iterdir())
    assert len(files) > 100
    for path in files:
        try:
            text = path.read_bytes().decode("utf-8")
        except UnicodeDecodeError:
            continue
        expect_same_cuts(text, [1, 2, 5, 23, 300])


def big_text(records, fields_every=None):
    lines = ["!kivol 1", "!fields id(int); name; score(float); tags[block]"]
    for i in range(records):
        lines.append(f"{i}; name {i * 7}; {i % 100}.5")
        if i % 1000 == 0:
            lines.append(f"  tags:\n    - t{i}")
        if fields_every and i % fields_every == fields_every - 1:
            lines.append("!fields id(int); other")
    return "\n".join(lines) + "\n"


def test_large_file_with_automatic_ranges(tmp_path):
    # About 6 MB: the planner cuts it into ranges of its own choosing.
    text = big_text(200_000, fields_every=70_000) + "bad(int\n  orphan\n"
    path = tmp_path / "big.kivol"
    path.write_text(text)
    one = kn.kivol_load(path, threads=1)
    many = kn.kivol_load(path, threads=2)
    assert outcome(lambda: many) == outcome(lambda: one)
    assert len(one) == 200_001 and len(one.field_lists) == 3
    assert kn.kivol_to_ndjson(text, threads=None) == kn.kivol_to_ndjson(text, threads=1)
    # A hard error near the end is the same error.
    broken = text + "!fields a; a\nx\n"
    assert outcome(lambda: kn.kivol_parse(broken, threads=2)) == outcome(lambda: kn.kivol_parse(broken, threads=1))


def test_bad_threads():
    with pytest.raises(ValueError, match="'threads' must be at least 1 or None, not 0"):
        kn.kivol_parse("!kivol 1\n", threads=0)
    with pytest.raises(TypeError, match="must be int or None, not bool"):
        kn.kivol_load("x.kivol", threads=True)


def test_ctrl_c_stops_a_read_on_several_threads():
    text = big_text(800_000)
    interrupted, elapsed = interrupt_after(0.05, lambda: kn.kivol_parse(text, threads=2))
    assert interrupted, elapsed
