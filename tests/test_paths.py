"""Paths, file objects and mappings as arguments, and the OSErrors of the file
functions: every argument naming a file or directory takes a str or an
os.PathLike, load and kivol_load also take a file object, env takes any
mapping, and a failed file operation raises the OSError subclass of its
error number with the file's name."""

import errno
import io
import os
import pathlib
import types
from collections.abc import Mapping

import pytest

import kivo_native as kn


class FsPath:
    """An os.PathLike that is neither a str nor a pathlib path."""

    def __init__(self, path):
        self.path = os.fspath(path)

    def __fspath__(self):
        return self.path


class EnvMapping(Mapping):
    """A read-only mapping that is not a dict."""

    def __init__(self, entries):
        self.entries = dict(entries)

    def __getitem__(self, key):
        return self.entries[key]

    def __iter__(self):
        return iter(self.entries)

    def __len__(self):
        return len(self.entries)


PATH_KINDS = [str, pathlib.Path, FsPath]
KIND_IDS = ["str", "Path", "PathLike"]

KIVOL_TEXT = "!kivol 1\n!fields id; name\n1; a\n2; b\n"
KIVOL_RECORDS = [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]
INCLUDE_DOC = "!active\nv:include inc.kivo\n"


@pytest.fixture
def files(tmp_path):
    (tmp_path / "doc.kivo").write_text("a 1\nb\n  c x\n")
    (tmp_path / "data.kivol").write_text(KIVOL_TEXT)
    # An active document whose include resolves only against its own
    # directory: a path the binding mangled would show as an include error.
    (tmp_path / "inc.kivo").write_text("host h\n")
    (tmp_path / "main.kivo").write_text(INCLUDE_DOC)
    return tmp_path


# Each file function given its path: what it returns, checked.
def _load(d, kind):
    assert kn.load(kind(d / "doc.kivo")) == {"a": 1, "b": {"c": "x"}}
    assert kn.load(kind(d / "doc.kivo"), strict=True) == {"a": 1, "b": {"c": "x"}}


def _load_active(d, kind):
    assert kn.load_active(kind(d / "main.kivo")) == {"v": {"host": "h"}}
    assert kn.load_active(kind(d / "main.kivo"), strict=True) == {"v": {"host": "h"}}


def _save(d, kind):
    kn.save(kind(d / "out.kivo"), {"k": [1, 2]})
    assert kn.load(str(d / "out.kivo")) == {"k": [1, 2]}


def _check_file(d, kind):
    assert kn.check_file(kind(d / "main.kivo")) == []
    (d / "broken.kivo").write_text("!active\nv:include nowhere.kivo\n")
    assert [x.severity for x in kn.check_file(kind(d / "broken.kivo"))] == ["error"]


def _kivol_load(d, kind):
    assert kn.kivol_load(kind(d / "data.kivol")).records == KIVOL_RECORDS


def _kivol_stream_file(d, kind):
    assert list(kn.kivol_stream_file(kind(d / "data.kivol"))) == KIVOL_RECORDS


def _kivol_stream_file_records(d, kind):
    records = list(kn.kivol_stream_file_records(kind(d / "data.kivol")))
    assert [(r.index, r.line) for r in records] == [(0, 3), (1, 4)]


FILE_FUNCTIONS = [_load, _load_active, _save, _check_file, _kivol_load, _kivol_stream_file,
                  _kivol_stream_file_records]


@pytest.mark.parametrize("kind", PATH_KINDS, ids=KIND_IDS)
@pytest.mark.parametrize("use", FILE_FUNCTIONS, ids=lambda f: f.__name__[1:])
def test_file_functions_take_str_and_pathlike(files, use, kind):
    use(files, kind)


# Each function with a base_path, given the directory the include is in. A
# base elsewhere must fail the include, so the argument is really used.
@pytest.mark.parametrize("kind", PATH_KINDS, ids=KIND_IDS)
@pytest.mark.parametrize(
    "call",
    [
        lambda base, d: kn.parse_active(INCLUDE_DOC, base_path=base)["v"],
        lambda base, d: kn.parse_active_to_json(INCLUDE_DOC, None, base),
        lambda base, d: kn.parse_tool(INCLUDE_DOC, base_path=base),
        lambda base, d: kn.parse_tool_to_json(INCLUDE_DOC, base_path=base),
        lambda base, d: kn.check(INCLUDE_DOC, base_path=base),
        # The document lies elsewhere: only base_path finds the include.
        lambda base, d: kn.check_file(d / "away" / "main.kivo", base_path=base),
        lambda base, d: kn.load_active(d / "away" / "main.kivo", base),
        lambda base, d: kn.load_active(d / "away" / "main.kivo", base, strict=True),
    ],
    ids=["parse_active", "parse_active_to_json", "parse_tool", "parse_tool_to_json", "check", "check_file",
         "load_active", "load_active-strict"],
)
def test_base_path_takes_str_and_pathlike(files, call, kind):
    (files / "away").mkdir()
    (files / "away" / "main.kivo").write_text(INCLUDE_DOC)
    expected = call(str(files), files)
    assert call(kind(files), files) == expected
    # The include was found through the base: from the document's own
    # directory it is not (strict reads raise there instead).
    try:
        elsewhere = call(kind(files / "away"), files)
    except kn.KivoResolveError:
        return
    assert elsewhere != expected


@pytest.mark.parametrize(
    "make",
    [
        lambda p: open(p, "rb"),
        lambda p: open(p, encoding="utf-8"),
        lambda p: io.BytesIO(p.read_bytes()),
        lambda p: io.StringIO(p.read_text(encoding="utf-8")),
    ],
    ids=["binary-file", "text-file", "BytesIO", "StringIO"],
)
def test_load_and_kivol_load_take_file_objects(files, make):
    (files / "u.kivo").write_text("name caf\u00e9\nn 2\n", encoding="utf-8")
    with make(files / "u.kivo") as f:
        assert kn.load(f) == {"name": "caf\u00e9", "n": 2}
    with make(files / "u.kivo") as f:
        assert kn.load(file_path=f, strict=True) == {"name": "caf\u00e9", "n": 2}
    with make(files / "data.kivol") as f:
        assert kn.kivol_load(f, validate=True).records == KIVOL_RECORDS


def test_file_object_edge_cases():
    # A byte order mark is skipped as in a file read by path.
    assert kn.load(io.BytesIO(b"\xef\xbb\xbfa 1\n")) == {"a": 1}
    # Bytes that are not UTF-8 fail as decoding them would, with the position.
    with pytest.raises(UnicodeDecodeError) as err:
        kn.load(io.BytesIO(b"a 1\nb \xff\n"))
    assert err.value.start == 6
    with pytest.raises(UnicodeDecodeError):
        kn.kivol_load(io.BytesIO(b"!kivol 1\n!fields a\n\xc0\x80\n"))
    # A strict read raises for the text of a file object as for a file.
    with pytest.raises(kn.KivoSyntaxError):
        kn.load(io.StringIO("a 1\na 2\n  b\n     c\n\tbad\n"), strict=True)
    # A KIVOL error in a file object's text is the same error as for a str.
    with pytest.raises(kn.KivolError) as kerr:
        kn.kivol_load(io.StringIO("!kivol 9\n"))
    assert kerr.value.kind == "UnsupportedVersion"
    # What read() raises comes through.
    class Failing:
        def read(self):
            raise RuntimeError("disk on fire")

    with pytest.raises(RuntimeError, match="disk on fire"):
        kn.load(Failing())


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (lambda: kn.load(b"x.kivo"), TypeError, "load() argument 'file_path' must be str, not bytes"),
        (lambda: kn.load(3), TypeError, "load() argument 'file_path' must be str, not int"),
        (lambda: kn.kivol_load(None), TypeError, "kivol_load() argument 'file_path' must be str, not None"),
        (
            lambda: kn.kivol_stream_file(io.StringIO("")),
            TypeError,
            "kivol_stream_file() argument 'file_path' must be str, not _io.StringIO",
        ),
        (
            lambda: kn.load_active(io.StringIO("a 1")),
            TypeError,
            "load_active() argument 'file_path' must be str, not _io.StringIO",
        ),
        (
            lambda: kn.save(FsPath(b"x"), {}),
            TypeError,
            "save() argument 'file_path' must be a path of str, not of bytes",
        ),
        (
            lambda: kn.parse_active("a 1", base_path=FsPath(b".")),
            TypeError,
            "parse_active() argument 'base_path' must be a path of str, not of bytes",
        ),
        (
            lambda: kn.check("a 1", base_path=b"."),
            TypeError,
            "check() argument 'base_path' must be str or None, not bytes",
        ),
        (
            lambda: kn.load(types.SimpleNamespace(read=lambda: 5)),
            TypeError,
            "load() argument 'file_path': read() must return str or bytes, not int",
        ),
    ],
)
def test_refused_paths_and_file_objects(call, exc, message):
    with pytest.raises(exc) as err:
        call()
    assert str(err.value) == message


def test_pathlike_errors_propagate():
    class Broken:
        def __fspath__(self):
            raise RuntimeError("no path")

    with pytest.raises(RuntimeError, match="no path"):
        kn.load(Broken())
    with pytest.raises(RuntimeError, match="no path"):
        kn.parse_active("a 1", base_path=Broken())


ENV_DOC = "!active\nport:env PORT\nname:env:default:none NAME\n"


@pytest.mark.parametrize(
    "call",
    [
        lambda env, d: kn.parse_active(ENV_DOC, env),
        lambda env, d: kn.parse_active_to_json(ENV_DOC, env=env),
        lambda env, d: kn.load_active(d / "env.kivo", env=env),
        lambda env, d: kn.load_active(d / "env.kivo", env=env, strict=True),
    ],
    ids=["parse_active", "parse_active_to_json", "load_active", "load_active-strict"],
)
def test_env_takes_any_mapping(tmp_path, monkeypatch, call):
    (tmp_path / "env.kivo").write_text(ENV_DOC)
    monkeypatch.setenv("PORT", "8181")
    monkeypatch.delenv("NAME", raising=False)
    expected = call({"PORT": "8181"}, tmp_path)
    assert call(os.environ, tmp_path) == expected
    assert call(EnvMapping({"PORT": "8181"}), tmp_path) == expected
    assert call(types.MappingProxyType({"PORT": "8181"}), tmp_path) == expected
    # The mapping is the whole environment: what it lacks is absent, even
    # when the process has it.
    assert call(EnvMapping({"NAME": "n"}), tmp_path) != expected


def test_env_errors_keep_their_text():
    cases = [
        (lambda: kn.parse_active("a 1", ["PORT"]), "parse_active() argument 'env' must be dict or None, not list"),
        (lambda: kn.check("a 1", env="PORT=1"), "check() argument 'env' must be dict or None, not str"),
        (
            lambda: kn.parse_active("a 1", EnvMapping({"PORT": 1})),
            "parse_active() argument 'env' values must be str, not int",
        ),
        (
            lambda: kn.load_active("x.kivo", env=EnvMapping({1: "x"})),
            "load_active() argument 'env' keys must be str, not int",
        ),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == message


def test_load_active_env(tmp_path, monkeypatch):
    (tmp_path / "env.kivo").write_text(ENV_DOC)
    monkeypatch.setenv("PORT", "1")
    path = tmp_path / "env.kivo"
    # Without env the process environment is read; with it, only the mapping.
    assert kn.load_active(path)["port"] == 1
    assert kn.load_active(path, env={"PORT": "2"}) == {"port": 2, "name": "none"}
    assert kn.load_active(path, None, env={"PORT": "3", "NAME": "n"}) == {"port": 3, "name": "n"}
    assert kn.load_active(file_path=path, base_path=None, env=None)["port"] == 1
    # env is keyword-only, after base_path.
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(3 given\)"):
        kn.load_active(path, None, {"PORT": "2"})
    assert kn.load_active.__text_signature__ == "(file_path, base_path=None, *, env=None, strict=False)"


# --- OSError conventions ---------------------------------------------------------

FILE_CALLS = [
    ("load", lambda p: kn.load(p)),
    ("load-strict", lambda p: kn.load(p, strict=True)),
    ("load_active", lambda p: kn.load_active(p)),
    ("load_active-strict", lambda p: kn.load_active(p, strict=True)),
    ("check_file", lambda p: kn.check_file(p)),
    ("kivol_load", lambda p: kn.kivol_load(p)),
    ("kivol_stream_file", lambda p: kn.kivol_stream_file(p)),
    ("kivol_stream_file_records", lambda p: kn.kivol_stream_file_records(p)),
    ("save", lambda p: kn.save(p, {"a": 1})),
]

# A directory opens for reading, so the KIVOL file stream meets it while
# reading up to the prologue: its text says so.
KIVOL_READ_PREFIX = "I/O error while reading KIVOL: "


def _unreadable(d):
    target = d / "locked.kivo"
    target.write_text(KIVOL_TEXT)
    target.chmod(0)
    # save needs the directory to be unwritable as well.
    return target


@pytest.mark.parametrize(
    "situation,make,exc,code",
    [
        ("missing", lambda d: d / "no" / "such.kivo", FileNotFoundError, errno.ENOENT),
        ("directory", lambda d: d, IsADirectoryError, errno.EISDIR),
        ("not-a-directory", lambda d: d / "data.kivol" / "x", NotADirectoryError, errno.ENOTDIR),
        ("permission", _unreadable, PermissionError, errno.EACCES),
    ],
)
@pytest.mark.parametrize("kind", [str, pathlib.Path], ids=["str", "Path"])
@pytest.mark.parametrize("name,call", FILE_CALLS, ids=[n for n, _ in FILE_CALLS])
def test_os_errors_follow_python_conventions(files, name, call, kind, situation, make, exc, code):
    if situation == "permission":
        if os.geteuid() == 0:
            pytest.skip("root reads and writes every file")
        if name == "save":
            files.chmod(0o500)
    target = make(files)
    try:
        with pytest.raises(OSError) as err:
            call(kind(target))
    finally:
        files.chmod(0o700)
        if situation == "permission":
            target.chmod(0o600)
    e = err.value
    assert type(e) is exc
    assert e.errno == code
    text = f"{os.strerror(code)} (os error {code})"
    if name.startswith("kivol_stream_file") and situation == "directory":
        text = KIVOL_READ_PREFIX + text
    assert e.strerror == text
    # The name is the path as a str, as the interpreter's own open() gives it.
    assert e.filename == str(target)
    assert str(e) == f"[Errno {code}] {text}: {str(target)!r}"


def test_text_that_is_not_utf8_keeps_its_plain_oserror(tmp_path):
    bad = tmp_path / "bad.kivo"
    bad.write_bytes(b"a \xff\n")
    for call in (kn.load, kn.load_active, kn.kivol_load):
        with pytest.raises(OSError) as err:
            call(bad)
        assert type(err.value) is OSError
        assert err.value.errno is None
        assert "valid UTF-8" in str(err.value)
