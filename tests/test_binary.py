"""The binary and diff functions: compile/decompile and their hex forms, the
magic tests, diff and diff_json."""

import json
import math
import struct
import zlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kivo_native as kn

DIRECTIVES = [(0x10, "!tool"), (0x20, "!schema"), (0x40, "!llm"), (0x01, "!active"), (0x02, "!lock")]


def key_sorted(v):
    """The image stores object entries sorted, which shows where the text
    writer keeps insertion order: the entries of objects inside lists."""
    if isinstance(v, dict):
        return {k: key_sorted(v[k]) for k in sorted(v, key=lambda k: k.encode())}
    if isinstance(v, list):
        return [key_sorted(x) for x in v]
    return v


def expected_text(text, image):
    head = "".join(line + "\n" for bit, line in DIRECTIVES if image[6] & bit)
    return head + ("\n" if head else "") + kn.stringify(key_sorted(kn.parse(text)))


DOCUMENTS = [
    "",
    "a 1\nb -2.5\nc true\nd null\ne text with spaces",
    "n -9223372036854775808\nm 9223372036854775807\nf 1e300\ng nan\nh -inf\nz -0.0",
    "server\n  host h\n  ports\n    - 80\n    - 443\n  tls\n    cert c",
    "l\n  - z 1\n    a 2\n  - [1, [2, 3]]\n  - x",
    "s |\n  one\n  two\n\n  four\nafter 1",
    "u é\nemoji 😀\nkey with spaces v",
    "!active\n!lock\nport(int)[min:1, max:65535]:env:default 8080\nhost:env h",
    "!tool\n!schema\n!llm\nsearch\n  q(str) x",
    "#!mode:active\n!include base.kivo b\nk:ref other\nother 1",
    "same same\nlist\n  - same\n  - same",
]


@pytest.mark.parametrize("text", DOCUMENTS)
def test_round_trip(text):
    image = kn.compile(text)
    assert kn.decompile(image) == expected_text(text, image)
    assert kn.decompile_hex(kn.compile_hex(text)) == kn.decompile(image)


@st.composite
def documents(draw):
    words = st.sampled_from(["a", "b", "k", "zz", "é", "x.y", "1", "-3", "2.5", "true", "null", "[1, 2]", "w w"])
    lines = []
    for depth, kind, k, v in draw(
        st.lists(st.tuples(st.integers(0, 3), st.integers(0, 5), words, words), max_size=30)
    ):
        pad = "  " * depth
        lines.append(
            [
                f"{pad}{k} {v}",
                f"{pad}{k}",
                f"{pad}- {v}",
                f"{pad}- {k} {v}",
                f"{pad}{k}:env {v}",
                "!active",
            ][kind]
        )
    return "\n".join(lines)


@settings(max_examples=300, deadline=None)
@given(documents())
def test_round_trip_property(text):
    image = kn.compile(text)
    assert kn.is_kivob(image)
    assert kn.decompile(image) == expected_text(text, image)


def test_directive_lines_and_hidden_metadata():
    assert kn.decompile(kn.compile("!lock\n!active\na 1")) == "!active\n!lock\n\na 1\n"
    assert kn.decompile(kn.compile("b 2\na 1")) == "a 1\nb 2\n"
    active = "!active\nport(int)[min:1, required]:env:default 8080"
    assert kn.compile(active)[6] == 0x05
    assert kn.decompile(kn.compile(active)) == "!active\n\nport 8080\n"
    resolved = kn.compile(active, resolved=True)
    assert resolved[6] == 0x09
    assert kn.decompile(resolved).startswith("!active\n\nport ")
    assert kn.compile("a 1", True)[6] == 0x08


def test_compile_hex_is_lowercase_hex_of_compile():
    text = "k " + "v" * 300
    assert kn.compile_hex(text) == kn.compile(text).hex()
    assert kn.decompile_hex("  " + kn.compile_hex(text).upper() + "\n") == kn.decompile(kn.compile(text))


@pytest.mark.parametrize(
    "data,message",
    [
        (b"", "file too small for .kivob header"),
        (b"KIVOB\x01\x00\x03\x00\x00", "file too small for .kivob header"),
        (b"KIVOA\x01\x00\x03\x00\x00\x00\x03\x00", "invalid .kivob magic (expected KIVOB)"),
        (b"KIVOB\x07\x00\x03\x00\x00\x00\x03\x00", "unsupported .kivob version: 7 (expected 1)"),
        (b"KIVOB\x01\x00\x01\x00\x00\x10\x03\x00", "declared size 268435457 exceeds limit 268435456"),
        (b"KIVOB\x01\x00\x09\x00\x00\x00\x03\x00", "size mismatch: expected 9, got 0"),
        (b"KIVOB\x01\x00\x00\x00\x00\x00\xff", "decompression failed: invalid block type"),
        # Stored blocks, so the payload bytes can be written as they are.
        (b"KIVOB\x01\x00\x02\x00\x00\x00\x01\x02\x00\xfd\xff\x00\x09", "unknown type tag: 0x09"),
        (b"KIVOB\x01\x00\x03\x00\x00\x00\x01\x03\x00\xfc\xff\x01\x01\xc0", "invalid UTF-8 in string table: invalid utf-8 sequence of 1 bytes from index 0"),
    ],
)
def test_decompile_errors(data, message):
    for call, arg in ((kn.decompile, data), (kn.decompile_hex, data.hex())):
        with pytest.raises(ValueError) as err:
            call(arg)
        assert str(err.value) == message


@pytest.mark.parametrize(
    "hex_text,result",
    [
        ("4b49564f42", True),
        (" 4b49564f42\t", True),
        ("4B49564F4201", True),
        ("4b49", False),
        ("4b49564f41", False),
        ("  4b49 ", False),
        ("4b49564f4201000300000003ZZzz!!..", True),  # only 16 digits are read
        ("+4+b+4+9+5+6", False),  # "+f" pairs read as single digits
    ],
)
def test_is_kivob_hex(hex_text, result):
    assert kn.is_kivob_hex(hex_text) is result


@pytest.mark.parametrize(
    "hex_text,message",
    [
        ("4b49564f420", "hex string must have even length"),
        ("4b49564f42zz", "invalid hex digit"),
        ("4b49564f4201000é0", "invalid hex digit"),  # é straddles byte 16
        ("4b49564f4201 0000", "invalid hex digit"),
    ],
)
def test_is_kivob_hex_errors(hex_text, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        kn.is_kivob_hex(hex_text)


@pytest.mark.parametrize(
    "hex_text,message",
    [("4", "hex string must have even length"), ("zz", "invalid hex digit"), ("0g", "invalid hex digit")],
)
def test_decompile_hex_errors(hex_text, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        kn.decompile_hex(hex_text)


def _image(payload):
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    return b"KIVOB\x01\x00" + struct.pack("<I", len(payload)) + deflate.compress(payload) + deflate.flush()


def test_decompile_of_a_shared_string_is_bounded_by_the_image():
    # One 1 MiB string named 510 times: about a kilobyte that used to become
    # 535 MB of text. Refused at the fixed allowance for small images.
    big = b"a" * (1 << 20)
    payload = b"\x02\x01k\x80\x80\x40" + big + b"\x07\x01\x00\x06\xfe\x03" + b"\x05\x01" * 510
    image = _image(payload)
    assert len(image) < 1100
    with pytest.raises(ValueError, match="^decoded document exceeds limit 67108864 bytes$"):
        kn.decompile(image)
    # Named 12 times it is inside the allowance (and the 16 MiB a text may
    # hold) and reads back.
    small = b"\x02\x01k\x80\x80\x40" + big + b"\x07\x01\x00\x06\x0c" + b"\x05\x01" * 12
    assert kn.decompile(_image(small)) == "k\n" + ("  - " + "a" * (1 << 20) + "\n") * 12


def test_is_kivob():
    assert kn.is_kivob(b"KIVOB") is True
    assert kn.is_kivob(b"KIVOBanything") is True
    assert kn.is_kivob(b"KIVO") is False
    assert kn.is_kivob(b"") is False


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: kn.compile(b"a 1"), "compile() argument 'text' must be str, not bytes"),
        (lambda: kn.compile("a 1", 1), "compile() argument 'resolved' must be bool, not int"),
        (lambda: kn.compile_hex("a 1", resolved=None), "compile_hex() argument 'resolved' must be bool, not None"),
        (lambda: kn.decompile("KIVOB"), "decompile() argument 'data' must be bytes, not str"),
        (lambda: kn.decompile(bytearray(b"KIVOB")), "decompile() argument 'data' must be bytes, not bytearray"),
        (lambda: kn.decompile_hex(b"00"), "decompile_hex() argument 'hex' must be str, not bytes"),
        (lambda: kn.is_kivob("KIVOB"), "is_kivob() argument 'data' must be bytes, not str"),
        (lambda: kn.is_kivob_hex(None), "is_kivob_hex() argument 'hex' must be str, not None"),
        (lambda: kn.diff_json("a", 1), "diff_json() argument 'text_b' must be str, not int"),
        (lambda: kn.diff({}), "diff() missing required argument 'b' (pos 2)"),
        (lambda: kn.compile(), "compile() missing required argument 'text' (pos 1)"),
        (lambda: kn.decompile(data=b"", hex=""), "decompile() takes at most 1 keyword argument (2 given)"),
        (lambda: kn.diff({1: 2}, {}), "'int' object is not an instance of 'str'"),
        (lambda: kn.diff({}, {"s": {1, 2}}), "cannot convert set to a KIVO value"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value).startswith(message)


def test_diff_conversion_value_error():
    with pytest.raises(ValueError, match="integer is outside the i64 range"):
        kn.diff({"n": 2**63}, {})


def test_metadata():
    assert kn.compile.__text_signature__ == "(text, resolved=False)"
    assert kn.diff_json.__text_signature__ == "(text_a, text_b)"
    assert kn.decompile_hex.__text_signature__ == "(hex)"
    assert kn.decompile_hex.__doc__ in (None, "")
    assert kn.is_kivob_hex.__doc__.startswith("True if decoding the **hex prefix** (up to 16 hex chars \u2192 8 bytes)")
    assert kn.diff.__doc__.splitlines()[1].startswith('Returns `{ "added": {...}')


NAN = float("nan")


@pytest.mark.parametrize(
    "a,b,expected",
    [
        ({}, {}, {"added": {}, "removed": {}, "changed": {}, "unchanged": []}),
        ({"a": 1, "b": 2}, {"a": 1, "c": 3}, {"added": {"c": 3}, "removed": {"b": 2}, "changed": {}, "unchanged": ["a"]}),
        ({"k": 1}, {"k": 1.0}, {"added": {}, "removed": {}, "changed": {"k": {"from": 1, "to": 1.0}}, "unchanged": []}),
        ({"k": True}, {"k": 1}, {"added": {}, "removed": {}, "changed": {"k": {"from": True, "to": 1}}, "unchanged": []}),
        (
            {"n": {"x": {"y": 1}, "z": [1, 2]}},
            {"n": {"z": [1, 2], "x": {"y": 2}}},
            {"added": {}, "removed": {}, "changed": {"n": {"from": {"x": {"y": 1}, "z": [1, 2]}, "to": {"z": [1, 2], "x": {"y": 2}}}}, "unchanged": []},
        ),
        ({"o": {"a": 1, "b": 2}}, {"o": {"b": 2, "a": 1}}, {"added": {}, "removed": {}, "changed": {}, "unchanged": ["o"]}),
        ({"b": 0, "B": 0, "a": 0, "é": 0, "ab": 0}, {"é": 0, "ab": 0, "a": 0, "B": 0, "b": 0},
         {"added": {}, "removed": {}, "changed": {}, "unchanged": ["B", "a", "ab", "b", "é"]}),
        ({"a": 1}, [1, 2], {"added": {}, "removed": {"a": 1}, "changed": {}, "unchanged": []}),
        ("text", {"a": (1, 2)}, {"added": {"a": [1, 2]}, "removed": {}, "changed": {}, "unchanged": []}),
    ],
)
def test_diff(a, b, expected):
    result = kn.diff(a, b)
    assert result == expected
    assert list(result) == ["added", "removed", "changed", "unchanged"]


def test_diff_nan_is_a_change():
    result = kn.diff({"n": NAN}, {"n": NAN})
    assert list(result["changed"]) == ["n"] and math.isnan(result["changed"]["n"]["to"])


def test_diff_json():
    out = kn.diff_json("z 1\nb 2\na x\nn\n  k 1", "a x\nc 3\nz 1.0\nn\n  k 2")
    assert out == kn.diff_json("z 1\nb 2\na x\nn\n  k 1", "a x\nc 3\nz 1.0\nn\n  k 2")
    assert out == (
        '{"added":{"c":3},"changed":{"n":{"from":{"k":1},"to":{"k":2}},"z":{"from":1,"to":1.0}},'
        '"removed":{"b":2},"unchanged":["a"]}'
    )
    # Active text is not resolved: markers stay out of the values.
    assert json.loads(kn.diff_json("!active\na:env HOME", "a HOME"))["unchanged"] == ["a"]
