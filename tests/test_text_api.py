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
        ('{"b": 2, "a": {"x": true}}', "a\n  x true\nb 2\n"),
        ('{"a": 1, "a": 2.0}', "a 2.0\n"),
        ('{"s": "\\u00e9\\n2"}', "s |\n  é\n  2\n"),
        ('{"n": "42", "e": "", "l": []}', "e ''\nl:unique\nn '42'\n"),
    ],
)
def test_json_to_kivo(fn, json_text, text):
    assert fn(json_text) == text
    assert kn.parse(text) == json.loads(json_text)


@pytest.mark.parametrize("fn", [kn.from_json, kn.stringify_json], ids=["from_json", "stringify_json"])
@pytest.mark.parametrize(
    "json_text,message",
    [
        ("[1, 2]", "cannot write a list at the top level: a document is a mapping of keys to values"),
        ('"top"', "cannot write a string at the top level: a document is a mapping of keys to values"),
        ('{"t": [[1, [2]]]}', "cannot write a list at t[0]: a list item cannot be a list"),
        ('{"a b": 1}', 'cannot write the key "a b" at the top level: a key cannot hold a space'),
    ],
)
def test_json_the_text_cannot_carry_is_refused(fn, json_text, message):
    with pytest.raises(ValueError) as err:
        fn(json_text)
    assert str(err.value) == message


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


# A save replaces the file whole or not at all: the new text goes to a
# temporary file beside it, which is renamed over the target.

_FAILING_SAVE = """
import errno, os, resource, signal, sys
import kivo_native as kn
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
try:
    kn.save(sys.argv[1], {"k%d" % i: "x" * 100 for i in range(1000)})
except OSError as e:
    print(e.errno)
else:
    print("saved")
"""


def test_save_that_fails_midway_leaves_the_old_file_intact(tmp_path):
    import subprocess
    import sys

    path = tmp_path / "doc.kivo"
    old = b"name keep\nport 80\n" * 50
    path.write_bytes(old)
    path.chmod(0o640)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", _FAILING_SAVE, str(path)], env=env, capture_output=True, text=True, timeout=60
    )
    assert done.stdout.strip() == str(errno.EFBIG), done.stderr
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == ["doc.kivo"]
    assert path.stat().st_mode & 0o7777 == 0o640


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o664, 0o604])
def test_save_keeps_the_permissions_of_the_file_it_replaces(tmp_path, mode):
    path = tmp_path / "doc.kivo"
    path.write_text("a 1\n")
    path.chmod(mode)
    kn.save(str(path), {"b": 2})
    assert path.read_text() == "b 2\n"
    assert path.stat().st_mode & 0o7777 == mode
    assert os.listdir(tmp_path) == ["doc.kivo"]


def test_save_of_a_new_file_uses_the_umask(tmp_path):
    old = os.umask(0o027)
    try:
        kn.save(str(tmp_path / "new.kivo"), {"a": 1})
    finally:
        os.umask(old)
    assert (tmp_path / "new.kivo").stat().st_mode & 0o7777 == 0o640
    assert os.listdir(tmp_path) == ["new.kivo"]


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write any file")
def test_save_refuses_a_read_only_file_as_before(tmp_path):
    path = tmp_path / "ro.kivo"
    path.write_text("a 1\n")
    path.chmod(0o444)
    with pytest.raises(PermissionError):
        kn.save(str(path), {"b": 2})
    assert path.read_text() == "a 1\n"
    assert os.listdir(tmp_path) == ["ro.kivo"]


@pytest.mark.parametrize("exists", [True, False], ids=["existing", "not-yet-created"])
def test_save_through_links_writes_the_file_they_name(tmp_path, exists):
    (tmp_path / "sub").mkdir()
    real = tmp_path / "sub" / "real.kivo"
    if exists:
        real.write_text("a 1\n")
    (tmp_path / "sub" / "hop.kivo").symlink_to("real.kivo")
    link = tmp_path / "link.kivo"
    link.symlink_to("sub/hop.kivo")
    kn.save(str(link), {"b": 2})
    assert link.is_symlink() and (tmp_path / "sub" / "hop.kivo").is_symlink()
    assert real.read_text() == "b 2\n"
    assert sorted(os.listdir(tmp_path / "sub")) == ["hop.kivo", "real.kivo"]
