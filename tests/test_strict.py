"""Strict reads: KivoSyntaxError at the first error of the parse, with the
attributes json.JSONDecodeError has; KivoResolveError after the whole
resolution, listing every error value with its path and line; and reads
without `strict` exactly as before."""

import json
import pickle

import pytest

import kivo_native as kn


def _write(tmp_path, text, name="doc.kivo"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


# Every strict entry over one text: (name, call(text, tmp_path)).
TEXT_ENTRIES = [
    ("parse", lambda t, d: kn.parse(t, strict=True)),
    ("load", lambda t, d: kn.load(_write(d, t), strict=True)),
    ("parse_active", lambda t, d: kn.parse_active(t, strict=True)),
    ("parse_active_to_json", lambda t, d: kn.parse_active_to_json(t, strict=True)),
    ("parse_tool", lambda t, d: kn.parse_tool(t, strict=True)),
    ("parse_tool_to_json", lambda t, d: kn.parse_tool_to_json(t, strict=True)),
    ("load_active", lambda t, d: kn.load_active(_write(d, t), strict=True)),
]
RESOLVING_ENTRIES = [e for e in TEXT_ENTRIES if e[0] not in ("parse", "load")]


def test_the_exceptions_are_value_errors_exported_by_the_module():
    assert issubclass(kn.KivoSyntaxError, ValueError)
    assert issubclass(kn.KivoResolveError, ValueError)
    assert kn.KivoSyntaxError.__module__ == kn.KivoResolveError.__module__ == "kivo_native"
    assert kn.KivoSyntaxError is not kn.KivoResolveError


# ------------------------------------------------ syntax errors
# The parser's findings decide where a strict read stops: these cases hold
# once the parser reports them (skipped lines, unknown directives, unreadable
# hints and constraints, with "did you mean").

# (text, lineno, colno, line, code of the first error, codes of all diagnostics)
SYNTAX = [
    ("a 1\n!actve\nb 2\n", 2, 1, "!actve", "unknown-directive", ["unknown-directive"]),
    ("a 1\na 2\nport(itn) 80\n", 3, 6, "port(itn) 80", "bad-type-hint", ["duplicate-key", "bad-type-hint"]),
    ("!active\nx\n  ok 1\n  port[mni:1] 80\r\n", 4, 8, "  port[mni:1] 80", "bad-constraint", ["bad-constraint"]),
    ("features\n- a\n", 2, 1, "- a", "skipped-line", ["skipped-line"]),
]


@pytest.mark.parametrize("name, call", TEXT_ENTRIES, ids=[e[0] for e in TEXT_ENTRIES])
@pytest.mark.parametrize("text, lineno, colno, line, code, codes", SYNTAX, ids=[s[4] for s in SYNTAX])
def test_the_first_error_of_the_parse_raises_where_it_is(
    name, call, text, lineno, colno, line, code, codes, tmp_path
):
    with pytest.raises(kn.KivoSyntaxError) as info:
        call(text, tmp_path)
    e = info.value
    assert (e.lineno, e.colno, e.line) == (lineno, colno, line)
    assert [d.code for d in e.diagnostics] == codes
    first = next(d for d in e.diagnostics if d.severity == "error")
    assert (first.code, first.line, first.column, first.message) == (code, lineno, colno, e.msg)
    assert str(e) == f"{e.msg}: line {lineno} column {colno}"
    # The same diagnostics check gives, without the resolution.
    assert e.diagnostics == kn.check(text, active=False)


def test_a_syntax_error_survives_pickling():
    with pytest.raises(kn.KivoSyntaxError) as info:
        kn.parse("a 1\n!actve\n", strict=True)
    back = pickle.loads(pickle.dumps(info.value))
    assert type(back) is kn.KivoSyntaxError and str(back) == str(info.value)
    assert (back.msg, back.lineno, back.colno, back.line, back.diagnostics) == (
        info.value.msg,
        info.value.lineno,
        info.value.colno,
        info.value.line,
        info.value.diagnostics,
    )


# ------------------------------------------------ error values

ERRORS = "!active\na:calc x + 1\nb 2\nc\n  d:calc y * 2\n  e[min:3] 1\nok:calc 1 + 1\n"


@pytest.mark.parametrize("name, call", RESOLVING_ENTRIES, ids=[e[0] for e in RESOLVING_ENTRIES])
def test_every_error_value_is_listed_after_the_whole_resolution(name, call, tmp_path):
    with pytest.raises(kn.KivoResolveError) as info:
        call(ERRORS, tmp_path)
    e = info.value
    lenient = kn.parse_active(ERRORS)
    assert [(d.path, d.code, d.severity) for d in e.diagnostics] == [
        ("a", "calc-error", "error"),
        ("c.d", "calc-error", "error"),
        ("c.e", "constraint-error", "error"),
    ]
    # Each diagnostic carries the error text its key has without strict.
    texts = [lenient["a"], lenient["c"]["d"], lenient["c"]["e"]]
    assert all(d.message.startswith(t) for d, t in zip(e.diagnostics, texts))
    assert str(e).startswith("3 error values: a")
    assert all(d.path in str(e) for d in e.diagnostics)


def test_parse_and_load_do_not_resolve_so_error_values_do_not_raise(tmp_path):
    assert kn.parse(ERRORS, strict=True) == kn.parse(ERRORS)
    assert kn.load(_write(tmp_path, ERRORS), strict=True) == kn.parse(ERRORS)


def test_error_values_name_the_line_of_their_key():
    # The lines come from the parser's table of key lines.
    with pytest.raises(kn.KivoResolveError) as info:
        kn.parse_active(ERRORS, strict=True)
    e = info.value
    assert [(d.path, d.line) for d in e.diagnostics] == [("a", 2), ("c.d", 5), ("c.e", 6)]
    lenient = kn.parse_active(ERRORS)
    assert str(e) == (
        f"3 error values: a (line 2): {lenient['a']}; c.d (line 5): {lenient['c']['d']}; "
        f"c.e (line 6): {lenient['c']['e']}"
    )


def test_an_error_of_the_resolution_that_is_no_value_fails_too():
    # The resolution's own errors (an unknown marker, whose key silently took
    # the variable's name as its value) fail a strict read as error values do.
    with pytest.raises(kn.KivoResolveError) as info:
        kn.parse_active("!active\nport:evn:default:8080 PORT\n", env={}, strict=True)
    e = info.value
    assert [(d.code, d.path, d.line, d.column) for d in e.diagnostics] == [("unknown-marker", "port", 2, 6)]
    assert str(e) == "1 error: port (line 2): " + e.diagnostics[0].message


def test_one_error_value_and_pickling():
    with pytest.raises(kn.KivoResolveError) as info:
        kn.parse_active("!active\npassword[required]:env PASSWORD\n", env={}, strict=True)
    e = info.value
    assert str(e).startswith("1 error value: password")
    assert [(d.path, d.code) for d in e.diagnostics] == [("password", "constraint-error")]
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is kn.KivoResolveError and str(back) == str(e)
    assert back.diagnostics == e.diagnostics


def test_load_active_resolves_beside_the_file_when_strict(tmp_path):
    _write(tmp_path, "log_level debug\n", "common.kivo")
    main = _write(tmp_path, "!active\n!include common.kivo\nlevel {log_level:common}\nn:calc 2 * 3\n")
    assert kn.load_active(main, strict=True) == kn.load_active(main) == {"level": "debug", "n": 6}
    with pytest.raises(FileNotFoundError):
        kn.load_active(str(tmp_path / "absent.kivo"), strict=True)
    with pytest.raises(FileNotFoundError):
        kn.load(str(tmp_path / "absent.kivo"), strict=True)


# ------------------------------------------------ clean documents

CLEAN = [
    "a 1\nb\n  c x\n  d\n    - 1\n    - 2\n",
    "!active\nport:env:default:8080 PORT\nn:calc 2 * 3\nname x\nlist\n  - 1\n  - 2\n",
    "!active\nhost h\nport 80\nurl http://{host}:{port}/\ncopy:ref port\n",
    "!tool\ntool search\nparams\n  query kivo\n",
    "!tool\n!active\ntool add\nparams\n  a:calc 1 + 1\n",
]


@pytest.mark.parametrize("text", CLEAN, ids=range(len(CLEAN)))
def test_a_clean_document_reads_as_without_strict(text, tmp_path):
    env = {"PORT": "9000"}
    assert kn.parse(text, strict=True) == kn.parse(text)
    assert kn.parse_active(text, env, strict=True) == kn.parse_active(text, env)
    assert kn.parse_active_to_json(text, env, strict=True) == kn.parse_active_to_json(text, env)
    assert kn.parse_tool(text, env, strict=True) == kn.parse_tool(text, env)
    assert kn.parse_tool_to_json(text, env, strict=True) == kn.parse_tool_to_json(text, env)
    path = _write(tmp_path, text)
    assert kn.load(path, strict=True) == kn.load(path)
    assert kn.load_active(path, strict=True) == kn.load_active(path)


# ------------------------------------------------ without strict

def test_without_strict_nothing_raises_and_nothing_changes(tmp_path):
    for text in (ERRORS, "a 1\n!actve\nport(itn) 80\nfeatures\n- a\n"):
        assert kn.parse(text, strict=False) == kn.parse(text)
        assert kn.parse_active(text, strict=False) == kn.parse_active(text)
        assert json.loads(kn.parse_active_to_json(text)) == json.loads(
            kn.parse_active_to_json(text, strict=False)
        )
        path = _write(tmp_path, text)
        assert kn.load(path, strict=False) == kn.load(path) == kn.parse(text)
        assert kn.load_active(path, strict=False) == kn.load_active(path)
    assert kn.parse_active(ERRORS)["c"]["e"].startswith("CONSTRAINT_ERR: ")
    # The misspelt directive stays what it always read as: a key.
    assert kn.parse("a 1\n!actve\n") == {"a": 1, "!actve": {}}


def test_strict_is_keyword_only_and_a_bool():
    with pytest.raises(TypeError, match=r"takes exactly 3 positional arguments \(4 given\)"):
        kn.parse_active("a 1", None, None, True)
    with pytest.raises(TypeError, match=r"argument 'strict' must be bool, not int"):
        kn.load_active("x.kivo", strict=1)
