"""A document past the parser's input limits (16 MiB after a byte order
mark, 2,000,000 lines) is refused by every entry that reads one, with a
ValueError that names the limit and the document's size; it is never cut
silently. check reports it as a diagnostic instead."""

import pytest

import kivo_native as kn

MAX_BYTES = 16 * 1024 * 1024
MAX_LINES = 2_000_000

# A comment line parses fast and a newline-only text is small, so the texts
# at and past the limits keep the run short and the memory modest.
TOO_MANY_BYTES = "#" * (17 * 1024 * 1024)
BYTES_MESSAGE = "document is 17825792 bytes, more than the 16777216 bytes a document may have"
TOO_MANY_LINES = "\n" * (MAX_LINES + 1)
LINES_MESSAGE = "document has 2000001 lines, more than the 2000000 lines a document may have"


def _file(tmp_path, text):
    path = tmp_path / "doc.kivo"
    path.write_text(text, encoding="utf-8")
    return str(path)


ENTRIES = [
    ("parse", lambda t, d: kn.parse(t)),
    ("parse_strict", lambda t, d: kn.parse(t, strict=True)),
    ("parse_to_json", lambda t, d: kn.parse_to_json(t)),
    ("parse_active", lambda t, d: kn.parse_active(t)),
    ("parse_active_strict", lambda t, d: kn.parse_active(t, strict=True)),
    ("parse_active_to_json", lambda t, d: kn.parse_active_to_json(t)),
    ("parse_tool", lambda t, d: kn.parse_tool(t)),
    ("parse_tool_to_json", lambda t, d: kn.parse_tool_to_json(t, strict=True)),
    ("format", lambda t, d: kn.format(t)),
    ("compile", lambda t, d: kn.compile(t)),
    ("compile_resolved", lambda t, d: kn.compile(t, resolved=True)),
    ("compile_hex", lambda t, d: kn.compile_hex(t)),
    ("to_prompt_block", lambda t, d: kn.to_prompt_block(t)),
    ("diff_json_first", lambda t, d: kn.diff_json(t, "")),
    ("diff_json_second", lambda t, d: kn.diff_json("", t)),
    ("load", lambda t, d: kn.load(_file(d, t))),
    ("load_strict", lambda t, d: kn.load(_file(d, t), strict=True)),
    ("load_active", lambda t, d: kn.load_active(_file(d, t))),
    ("load_active_strict", lambda t, d: kn.load_active(_file(d, t), strict=True)),
]


@pytest.mark.parametrize("name, call", ENTRIES, ids=[e[0] for e in ENTRIES])
def test_a_document_past_a_limit_is_refused_with_its_size(name, call, tmp_path):
    for text, message in ((TOO_MANY_BYTES, BYTES_MESSAGE), (TOO_MANY_LINES, LINES_MESSAGE)):
        with pytest.raises(ValueError) as info:
            call(text, tmp_path)
        assert type(info.value) is ValueError and str(info.value) == message


@pytest.mark.parametrize("name, call", ENTRIES, ids=[e[0] for e in ENTRIES])
def test_a_document_at_the_limits_is_read(name, call, tmp_path):
    # Exactly the limit, after a byte order mark; exactly the limit of lines,
    # the last one ended by its newline.
    call("\ufeff" + "#" * MAX_BYTES, tmp_path)
    call("\n" * MAX_LINES, tmp_path)


def test_check_reports_the_limit_as_an_error():
    assert [(d.code, d.severity, d.message) for d in kn.check(TOO_MANY_BYTES)] == [
        ("input-too-large", "error", BYTES_MESSAGE)
    ]
    assert [d.message for d in kn.check(TOO_MANY_LINES, active=True)] == [LINES_MESSAGE]
    assert kn.check("#" * MAX_BYTES) == []

