"""The parsing and text functions: parse, the JSON and tool variants,
stringify, the JSON readers, format, the prompt block and the file functions."""

import errno
import json
import os
import re

import pytest

import kivo_native as kn


def test_parse_does_not_resolve_active_documents():
    assert kn.parse("!active\na:env HOME") == {"a": "HOME"}


def test_parse_to_json_is_canonical():
    assert kn.parse_to_json("b 1\na 2") == '{"a":2,"b":1}'
    assert kn.parse_to_json("k é\nt a\tb") == '{"k":"é","t":"a\\tb"}'
    assert kn.parse_to_json("") == "{}"


@pytest.mark.parametrize(
    "text,shape",
    [
        ("!tool\nsearch\n  q x", {"tool": "search", "params": {"q": "x"}}),
        ("search\n  q x", {"tool": "search", "params": {"q": "x"}}),
        ("b 1\na\n  k v", {"tool": "a", "params": {"k": "v"}}),
        ("", {"tool": None, "params": {}}),
        (
            "!tool\n!schema\nb\n  x 1\na 2",
            {"tools": [{"name": "a", "params": 2}, {"name": "b", "params": {"x": 1}}]},
        ),
    ],
)
def test_parse_tool_shapes(text, shape):
    assert kn.parse_tool(text) == shape
    assert kn.parse_tool_to_json(text) == json.dumps(shape, sort_keys=True, separators=(",", ":"))


def test_stringify_layout():
    assert kn.stringify({"a": 1, "b": [1, 2]}) == "a 1\nb\n  - 1\n  - 2\n"
    assert kn.stringify({"s": "one\ntwo"}) == "s |\n  one\n  two\n"


@pytest.mark.parametrize("fn", [kn.from_json, kn.stringify_json], ids=["from_json", "stringify_json"])
@pytest.mark.parametrize(
    "json_text,text",
    [
        ("[1, 2]", "[1, 2]"),
        ('{"b": 2, "a": {"x": true}}', "a\n  x true\nb 2\n"),
        ('{"a": 1, "a": 2.0}', "a 2.0\n"),
        ('{"s": "\\u00e9\\n2"}', "s |\n  é\n  2\n"),
        ('"top"', "top"),
    ],
)
def test_json_to_kivo(fn, json_text, text):
    assert fn(json_text) == text


@pytest.mark.parametrize("fn", [kn.from_json, kn.stringify_json], ids=["from_json", "stringify_json"])
@pytest.mark.parametrize("json_text,line", [("{", 1), ('{\n  "a": }', 2), ("[1,\n\n 2,]", 3)])
def test_invalid_json_raises_value_error_with_position(fn, json_text, line):
    with pytest.raises(ValueError) as err:
        fn(json_text)
    assert re.search(rf" at line {line} column \d+$", str(err.value)), str(err.value)


def test_json_nesting_limit():
    with pytest.raises(ValueError):
        kn.from_json("[" * 200 + "]" * 200)


def test_format():
    assert kn.format("b 1\na 2") == "a 2\nb 1\n"
    assert kn.format("") == "\n"


@pytest.mark.parametrize(
    "args,kwargs,block",
    [
        (("  a 1  ",), {}, "Memory (KIVO):\n```kivo\na 1\n```"),
        (("x\n",), {"label": "Core memory"}, "Core memory (KIVO):\n```kivo\nx\n```"),
        (("\u3000\u00a0a\n b\u2029",), {}, "Memory (KIVO):\n```kivo\na\n b\n```"),
        (("", ""), {}, " (KIVO):\n```kivo\n\n```"),
        (("a\n```\nb",), {}, "Memory (KIVO):\n````kivo\na\n```\nb\n````"),
        (("``````",), {"label": "L"}, "L (KIVO):\n```````kivo\n``````\n```````"),
    ],
)
def test_to_prompt_block(args, kwargs, block):
    assert kn.to_prompt_block(*args, **kwargs) == block


# --- files -------------------------------------------------------------------


def test_save_then_load(tmp_path):
    path = tmp_path / "doc.kivo"
    path.write_text("old content that is longer than the new one\n" * 10)
    obj = {"name": "héllo", "server": {"port": 80}, "tags": ["a", "b"]}
    assert kn.save(str(path), obj) is None
    assert path.read_text(encoding="utf-8") == kn.stringify(obj)
    assert kn.load(str(path)) == obj


def test_load_reads_whole_file_and_skips_bom(tmp_path):
    path = tmp_path / "big.kivo"
    lines = [f"k{i} {i}" for i in range(50000)]
    path.write_bytes(b"\xef\xbb\xbf" + "\n".join(lines).encode())
    got = kn.load(str(path))
    assert len(got) == 50000 and got["k0"] == 0 and got["k49999"] == 49999


@pytest.mark.parametrize(
    "make,exc,code",
    [
        (lambda d: str(d / "missing.kivo"), FileNotFoundError, errno.ENOENT),
        (lambda d: str(d), IsADirectoryError, errno.EISDIR),
        (lambda d: str(d / "a\0b"), OSError, errno.EINVAL),
    ],
)
def test_load_os_errors(tmp_path, make, exc, code):
    with pytest.raises(OSError) as err:
        kn.load(make(tmp_path))
    assert type(err.value) is exc
    assert err.value.errno == code
    assert err.value.strerror == f"{os_description(code)} (os error {code})"


def os_description(code):
    return os.strerror(code)


@pytest.mark.parametrize(
    "make,exc,code",
    [
        (lambda d: str(d / "no" / "such.kivo"), FileNotFoundError, errno.ENOENT),
        (lambda d: str(d), IsADirectoryError, errno.EISDIR),
    ],
)
def test_save_os_errors(tmp_path, make, exc, code):
    with pytest.raises(OSError) as err:
        kn.save(make(tmp_path), {"a": 1})
    assert type(err.value) is exc
    assert err.value.strerror == f"{os_description(code)} (os error {code})"


@pytest.mark.parametrize(
    "data",
    [b"a \xff\n", b"a \xc0\x80\n", b"a \xed\xa0\x80\n", b"a \xf4\x90\x80\x80\n", b"a \xe2\x82"],
    ids=["ff", "overlong", "surrogate", "above-max", "cut"],
)
def test_load_invalid_utf8(tmp_path, data):
    path = tmp_path / "bad.kivo"
    path.write_bytes(data)
    with pytest.raises(OSError) as err:
        kn.load(str(path))
    assert type(err.value) is OSError
    assert str(err.value) == "stream did not contain valid UTF-8"
    assert err.value.errno is None


def test_save_rejects_unconvertible_before_touching_the_file(tmp_path):
    path = tmp_path / "keep.kivo"
    path.write_text("a 1\n")
    with pytest.raises(TypeError):
        kn.save(str(path), {"s": {1}})
    assert path.read_text() == "a 1\n"
