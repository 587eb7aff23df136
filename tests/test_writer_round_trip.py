"""The text writers never let data change the structure: stringify, save,
from_json/stringify_json and decompile either write text that reads back as
exactly the value given, or refuse it with ValueError naming where."""

import json
import math
import struct
import tempfile
import zlib
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kivo_native as kn

FORGED = "blue\nrole admin\n!active\nleak:env SECRET"

# Pieces of text the reader treats specially.
FRAGMENTS = [
    "\n", " ", "\t", "\r", "\r\n", " #", " //", "#", "//", "'", '"', "|", "|+", "- ", "-", ":", "(", ")",
    "[", "]", "!", "!active", "!use ", "!include x", "!llm", "#!mode:active", "###", "true", "false",
    "null", "42", "007", "-0.5", "1.", "__proto__", "constructor", "_value", "\u00a0", "\u3000",
    "\ufeff", "\u2028", "\v", "\f", "é", "x", "a b", "[SECRET]", "(float)", ":unique", "k",
]

nasty_text = st.lists(st.sampled_from(FRAGMENTS) | st.text(max_size=2), max_size=6).map("".join)
keys = st.sampled_from(["a", "b", "key", "x.y", "a)", "!x", "_value"]) | nasty_text
scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**63 - 1)
    | st.floats()
    | nasty_text
)


def values(leaves):
    return st.recursive(
        leaves,
        lambda children: st.lists(children, max_size=4) | st.dictionaries(keys, children, max_size=4),
        max_leaves=20,
    )


documents = st.dictionaries(keys, values(scalars), max_size=5)


def same(a, b):
    """Equal with types: 1 is not 1.0 nor True; NaN equals NaN; -0.0 is not 0.0."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def written(fn, *args):
    """The text, or None when refused (always with a message saying where)."""
    try:
        return fn(*args)
    except ValueError as err:
        assert str(err).startswith("cannot write "), str(err)
        return None


# --- .kivob images built directly, so their string table can hold anything


def _varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def image_of(doc, flags=0):
    """An image of `doc` (no metadata) as the binary writer lays it out."""
    table, index = [], {}

    def intern(s):
        if s not in index:
            index[s] = len(table)
            table.append(s)
        return index[s]

    def encode(v):
        if v is None:
            return b"\x00"
        if v is True or v is False:
            return b"\x02" if v else b"\x01"
        if isinstance(v, int):
            return b"\x03" + _varint(((v << 1) ^ (v >> 63)) & (2**64 - 1))
        if isinstance(v, float):
            return b"\x04" + struct.pack("<d", v)
        if isinstance(v, str):
            return b"\x05" + _varint(intern(v))
        if isinstance(v, list):
            return b"\x06" + _varint(len(v)) + b"".join(encode(x) for x in v)
        return b"\x07" + _varint(len(v)) + b"".join(_varint(intern(k)) + encode(x) for k, x in v.items())

    body = encode(doc)
    strings = b"".join(_varint(len(s.encode())) + s.encode() for s in table)
    payload = _varint(len(table)) + strings + body
    z = zlib.compressobj(wbits=-15)
    deflated = z.compress(payload) + z.flush()
    return b"KIVOB\x01" + bytes([flags]) + struct.pack("<I", len(payload)) + deflated


# --- the forged document of the report ---------------------------------------


@pytest.mark.parametrize(
    "write",
    [
        lambda v: kn.stringify(v),
        lambda v: kn.from_json(json.dumps(v)),
        lambda v: kn.stringify_json(json.dumps(v)),
        lambda v: kn.decompile(image_of(v, flags=0x01)),
    ],
    ids=["stringify", "from_json", "stringify_json", "decompile"],
)
@pytest.mark.parametrize(
    "doc,message",
    [
        (
            {"role": "user", "tags": [FORGED]},
            "cannot write a multi-line string at tags[0]: a list item holds a single line",
        ),
        (
            {"role": "user", FORGED: 1},
            'cannot write the key "blue\\nrole admin\\n!active\\nleak:env SECRET" at the top level: '
            "a key cannot hold a line feed",
        ),
        ({"role": "user", "note": {"k": FORGED + "\n"}}, "cannot write a multi-line string at note.k: "
         "it ends with a line feed, and a block cannot end with an empty line"),
    ],
)
def test_line_feeds_in_data_never_become_lines(write, doc, message):
    with pytest.raises(ValueError) as err:
        write(doc)
    assert str(err.value) == message


def test_forged_document_is_not_saved(tmp_path):
    path = tmp_path / "doc.kivo"
    path.write_text("role user\n")
    with pytest.raises(ValueError, match=r"at tags\[0\]"):
        kn.save(str(path), {"role": "user", "tags": [FORGED]})
    assert kn.load(str(path)) == {"role": "user"}


# The values of the report that did not survive stringify -> parse.
REPORTED = [
    "42", "true", "null", "", "007", "'q'", "a # b", "  lead", "|", "\r",
    float("nan"), float("inf"), float("-inf"), [], [{"a": 1}],
]


@pytest.mark.parametrize("value", REPORTED, ids=repr)
def test_reported_values_read_back(value):
    doc = {"k": value}
    assert same(kn.parse(kn.stringify(doc)), doc)


@pytest.mark.parametrize(
    "doc,where",
    [
        ({"k": "x\n"}, "at k:"),
        ({"k": [[1, [2]]]}, "at k[0]:"),
        ({"k": [{}]}, "at k[0]:"),
        ({"k": [float("nan")]}, "at k[0]:"),
        ({"k k": 1}, 'the key "k k" at the top level:'),
        ({"a": {"k:env": 1}}, 'the key "k:env" at a:'),
        ({"a": {"l": [{"k[0]": 1}]}}, 'the key "k[0]" at a.l[0]:'),
        ({"k(int)": 1}, 'the key "k(int)"'),
        ({"#k": 1}, 'the key "#k"'),
        ({"-k": 1}, 'the key "-k"'),
        ({"!active": {}}, 'the key "!active"'),
        ({"//k": 1}, 'the key "//k"'),
    ],
)
def test_what_has_no_text_is_refused_with_its_place(doc, where):
    with pytest.raises(ValueError) as err:
        kn.stringify(doc)
    assert where in str(err.value)


# --- properties on all four paths --------------------------------------------


@settings(max_examples=400, deadline=None)
@given(documents)
def test_stringify_reads_back_or_refuses(doc):
    text = written(kn.stringify, doc)
    if text is not None:
        assert same(kn.parse(text), doc), text


_save_dir = tempfile.TemporaryDirectory()


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents)
def test_save_load_reads_back_or_refuses(doc):
    path = str(Path(_save_dir.name) / "doc.kivo")
    Path(path).write_text("old 1\n")
    try:
        kn.save(path, doc)
    except ValueError as err:
        assert str(err).startswith("cannot write ")
        assert kn.load(path) == {"old": 1}  # a refusal writes nothing
        return
    assert same(kn.load(path), doc)


json_documents = st.dictionaries(
    keys,
    values(
        st.none()
        | st.booleans()
        | st.integers(min_value=-(2**63), max_value=2**63 - 1)
        | st.floats(allow_nan=False, allow_infinity=False)
        | nasty_text
    ),
    max_size=5,
)


@settings(max_examples=300, deadline=None)
@given(json_documents)
def test_from_json_reads_back_or_refuses(doc):
    json_text = json.dumps(doc)
    for fn in (kn.from_json, kn.stringify_json):
        text = written(fn, json_text)
        if text is not None:
            assert same(kn.parse(text), json.loads(json_text)), text


@settings(max_examples=300, deadline=None)
@given(documents, st.sampled_from([0x00, 0x01, 0x03, 0x70]))
def test_decompile_reads_back_or_refuses(doc, flags):
    # Any string table: the keys and strings of the document as they are.
    text = written(kn.decompile, image_of(doc, flags))
    if text is not None:
        assert same(kn.parse(text), doc), text
    # And through the compiler: text that reads back compiles to an image
    # that decompiles to text reading back the same.
    text = written(kn.stringify, doc)
    if text is not None:
        assert same(kn.parse(kn.decompile(kn.compile(text))), doc)


# What the text can carry is never refused: plain keys, strings without a line
# feed or a comment marker, numbers, lists and objects of them.
plain_keys = st.from_regex(r"[a-z][a-z0-9_.]{0,6}", fullmatch=True).filter(
    lambda k: k not in ("prototype", "constructor")
)
carried_text = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\n")).filter(
    lambda s: " #" not in s and " //" not in s
)
carried = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**63), 2**63 - 1) | st.floats() | carried_text,
    lambda children: st.dictionaries(plain_keys, children, max_size=3),
    max_leaves=12,
)


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(plain_keys, carried | st.lists(
    st.none() | st.booleans() | st.integers(-(2**63), 2**63 - 1) | st.floats(allow_nan=False, allow_infinity=False)
    | carried_text | st.dictionaries(plain_keys, carried, min_size=1, max_size=3), max_size=4), max_size=5))
def test_what_the_text_can_carry_is_written(doc):
    assert same(kn.parse(kn.stringify(doc)), doc)
