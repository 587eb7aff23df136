"""check and check_file: every mistake a user met, reported with its code at
its line and column; error values at the line of their key; nothing at all
for valid documents."""

import pathlib
import pickle

import pytest

import kivo_native as kn

ROOT = pathlib.Path(__file__).resolve().parent.parent


def places(diagnostics):
    return {(d.code, d.severity, d.line, d.column) for d in diagnostics}


# The mistakes users met, each with the diagnostic that must point at it:
# (text, check's keywords, code, severity, line, column). The last field says
# who finds it: the parser as it reads, the resolution (engine), or the
# error-value pass over the resolved document, which places each value on
# its key's line through the parser's key table. Columns count characters.
MISTAKES = [
    # Two list items and two lines vanish from parse(...) without a word.
    ("features\n- a\n- b\nhost = x\n[server]\n", {}, "skipped-line", "error", 2, 1, "parser"),
    ("features\n- a\n- b\nhost = x\n[server]\n", {}, "skipped-line", "error", 3, 1, "parser"),
    ("features\n- a\n- b\nhost = x\n[server]\n", {}, "assignment-syntax", "warning", 4, 6, "parser"),
    ("features\n- a\n- b\nhost = x\n[server]\n", {}, "skipped-line", "error", 5, 1, "parser"),
    # A repeated section replaces the earlier block.
    ("server\n  port 1\nserver\n  host x\n", {}, "duplicate-key", "warning", 3, 1, "parser"),
    # A misspelt directive becomes a key.
    ("!actve\nport 80\n", {}, "unknown-directive", "error", 1, 1, "parser"),
    # Unknown constraint and type hint, and an unclosed constraint list.
    ("port[mni:1] 80\n", {}, "bad-constraint", "error", 1, 6, "parser"),
    ("port(itn) 80\n", {}, "bad-type-hint", "error", 1, 6, "parser"),
    ("port[min:1, max:65535 80\n", {}, "bad-constraint", "error", 1, 5, "parser"),
    # A marker in a document that is not active stays text.
    ("port:env PORT\n", {}, "marker-in-static", "warning", 1, 5, "parser"),
    # A misspelt marker: the variable's name became the value.
    ("!active\nport:evn:default:8080 PORT\n", {"env": {}}, "unknown-marker", "error", 2, 6, "engine"),
    # A missing include leaves its placeholder as literal text.
    (
        "!active\n!include missing.kivo\nlevel {log_level:common}\n",
        {"env": {}},
        "include-not-found",
        "error",
        2,
        1,
        "engine",
    ),
    (
        "!active\n!include missing.kivo\nlevel {log_level:common}\n",
        {"env": {}},
        "unresolved-placeholder",
        "warning",
        3,
        7,
        "engine",
    ),
    # calc over a key that does not exist.
    ("!active\nservice\n  name x\nw:calc service.workers * 2\n", {}, "calc-error", "error", 4, 8, "error value"),
    # A required value that is missing becomes the password of the app.
    ("!active\npassword[required]:env PASSWORD\n", {"env": {}}, "constraint-error", "error", 2, 24, "error value"),
    ("!active\ndb\n  user:alias db.user\n", {}, "alias-error", "error", 3, 14, "error value"),
    ("!active\nitems\n  - n 1\n    m:calc 1 / 0\n", {}, "calc-error", "error", 4, 12, "error value"),
    # A type hint applies to the marker's result, which then may not fit it.
    ("!active\nv(int):env V\n", {"env": {"V": "nine"}}, "type-error", "error", 2, 12, "engine"),
]


@pytest.mark.parametrize(
    "text, kwargs, code, severity, line, column, found_by",
    MISTAKES,
    ids=[f"{m[2]}-{m[4]}:{m[5]}" for m in MISTAKES],
)
def test_each_mistake_is_reported_at_its_place(text, kwargs, code, severity, line, column, found_by):
    found = kn.check(text, **kwargs)
    assert (code, severity, line, column) in places(found), found


def _error_values(text, **kwargs):
    return [d for d in kn.check(text, **kwargs) if d.code.endswith("-error")]


@pytest.mark.parametrize(
    "text, env, path, code",
    [
        ("!active\npassword[required]:env PASSWORD\n", {}, "password", "constraint-error"),
        ("!active\nservice\n  w:calc workers * 2\n", {}, "service.w", "calc-error"),
        ("!active\nitems\n  - n 1\n    m:calc 1 / 0\n", {}, "items.m", "calc-error"),
        ("!active\na:alias b\nb:alias a\n", {}, "a", "alias-error"),
        ("!active\nlimit[max:5]:calc 2 * 3\n", {}, "limit", "constraint-error"),
    ],
)
def test_error_values_are_reported_with_their_path_and_text(text, env, path, code):
    # Every error value the resolution leaves is one diagnostic of its kind,
    # carrying the value's text, not only the first one or a bare key.
    values = _error_values(text, env=env)
    mine = [d for d in values if d.path == path]
    assert [d.code for d in mine] == [code], values
    resolved = kn.parse_active(text, env=env)
    for key in path.split("."):
        resolved = resolved[0] if isinstance(resolved, list) else resolved
        resolved = resolved[key]
    assert mine[0].message.startswith(resolved) and mine[0].severity == "error"


def test_every_error_value_is_reported_not_only_the_first():
    text = "!active\na:calc x + 1\nb 2\nc\n  d:calc y * 2\n  e[min:3] 1\nf:alias f\n"
    assert [(d.path, d.code) for d in _error_values(text)] == [
        ("a", "calc-error"),
        ("c.d", "calc-error"),
        ("c.e", "constraint-error"),
        ("f", "alias-error"),
    ]


def test_active_chooses_whether_the_document_is_resolved():
    text = "!active\nw:calc nothing + 1\n"
    assert [d.code for d in _error_values(text)] == ["calc-error"]
    assert _error_values(text, active=False) == []
    # A document without the directive is resolved when asked to be.
    assert _error_values("w:calc nothing + 1\n") == []
    assert [d.path for d in _error_values("w:calc nothing + 1\n", active=True)] == ["w"]
    # The environment and base path reach the resolution.
    assert _error_values("!active\nv(int):env V\n", env={"V": "5"}) == []


def test_a_document_past_the_input_limit_is_one_error_not_an_exception():
    found = kn.check("#" * (17 << 20))
    assert [tuple(d) for d in found] == [
        (
            0,
            0,
            0,
            "error",
            "input-too-large",
            "document is 17825792 bytes, more than the 16777216 bytes a document may have",
            None,
        )
    ]
    assert [d.code for d in kn.check("\n" * 2_000_001)] == ["input-too-large"]


def test_diagnostic_is_an_immutable_named_tuple_that_pickles():
    (d,) = _error_values("!active\nw:calc nothing + 1\n")
    assert isinstance(d, tuple) and type(d) is kn.Diagnostic and len(d) == 7
    assert (d.severity, d.code, d.path) == ("error", "calc-error", "w")
    assert d == (d.line, d.column, d.end_column, d.severity, d.code, d.message, d.path)
    with pytest.raises(AttributeError):
        d.line = 3
    assert pickle.loads(pickle.dumps(d)) == d
    assert kn.Diagnostic.__module__ == "kivo_native"


def test_arguments_after_the_text_are_keyword_only():
    with pytest.raises(TypeError, match=r"^check\(\) takes exactly 1 positional argument \(2 given\)$"):
        kn.check("a 1", True)
    with pytest.raises(TypeError, match="must be dict or None, not list"):
        kn.check("a 1", env=[])


def test_check_file_resolves_beside_the_file(tmp_path):
    (tmp_path / "common.kivo").write_text("log_level debug\n")
    main = tmp_path / "main.kivo"
    main.write_text("!active\n!include common.kivo\nlevel {log_level:common}\nn(int):calc 1 + 1\n")
    assert kn.check_file(str(main)) == []
    assert kn.check_file(str(main)) == kn.check(main.read_text(), base_path=str(tmp_path))
    main.write_text("!active\nw:calc nothing + 1\n")
    errors = [d.code for d in kn.check_file(str(main), env={}) if d.severity == "error"]
    assert errors == ["calc-error"]
    assert kn.check_file(str(main), active=False) == []
    with pytest.raises(FileNotFoundError):
        kn.check_file(str(tmp_path / "absent.kivo"))
    big = tmp_path / "big.kivo"
    big.write_text("#" * ((16 << 20) + 1))
    assert [d.code for d in kn.check_file(str(big))] == ["input-too-large"]


# Valid documents, from the examples and the test suites: no diagnostic at
# all, not even a warning.
VALID = [
    "",
    "a 1\n",
    "server\n  host example.org\n  port 8080\ntags\n  - a\n  - 2\n",
    "b 1\na 2",
    "k é\nt a\tb",
    "clé héllo ✓\nemoji 😀 ok\n",
    "r(random) 0\nf(random:float) 0\n",
    "name demo\nports\n  - 80\n  - 443\n",
    "servers\n  - name a\n    tls\n      cert x\n  - name b\n    ports\n      - 80\n      - k 1\n        m 2\n  - c",
    "t |\n  one\n    two\nu |+\n  one\n    two\n",
    "l\n  - k(float) nan\n    z(float) -1e999\n",
    "# a comment\n// another\nx 1 # trailing\ny a//b\n",
    "\ufeffa 1\n",
    "a 1\r\nb\r\n  c 2\r\n",
    "!active\nport(int)[min:1, max:65535] 8080\nname[required] x\n",
    "!tool\ntool search\nparams\n  query kivo\n",
    "!active\nport:env:default:8080 PORT\n",
    "!active\nport:env:default:8080 MISSING\n",
    "!active\nn:default:5 0\n",
    "!active\nv:calc 2 + 3 * 4\n",
    "!active\nv:calc (2 + 3) * 4\n",
    "!active\nb:calc 1 + 1\na 1.5\n",
    "!active\npin:secret 42",
    "!active\nprice 21\nqty 3\ndb\n  port 8000\n  host h\ntotal:ref:calc:*2 price\n"
    "copy:ref db\nsum:calc price * qty + db.port\n",
    "!active\ncart\n  price 10\n  qty 3\n  total:calc price * qty\n",
    "!active\na 1\nb:alias a\n",
    "!active\n_base\n  token:secret abc\n  level 1\nsvc:inherit _base\n",
    "!active\nhost h\nport 80\nurl http://{host}:{port}/\n",
    "!active\nport(int):env:default:8080 PORT\n",
    "!active\nservice\n  port[min:1, max:65535]:env:default:8080 SERVICE_PORT\n",
    "!active\nlimits\n  workers:calc 2 * 4\n  timeout_ms:calc 2.5 * 1000\n",
    "!active\nname:env:default:billing-api SERVICE_NAME\nhost:default:localhost\n",
]


@pytest.mark.parametrize("text", VALID, ids=range(len(VALID)))
def test_valid_documents_give_no_diagnostics(text):
    assert kn.check(text, env={"PORT": "9000"}) == []


@pytest.mark.parametrize(
    "path",
    sorted(p for p in ROOT.glob("examples/**/*.kivo")),
    ids=lambda p: str(p.relative_to(ROOT)),
)
def test_the_examples_give_no_diagnostics(path):
    # Only the one true remark: the service example declares (int) and a
    # range on service.port, and declarations apply to every key of that
    # name, database.port included.
    found = kn.check_file(str(path), env={})
    assert [(d.code, d.path) for d in found if d.code != "shared-constraint"] == []
    assert {(d.severity, d.path) for d in found} <= {("warning", "service.port")}


@pytest.mark.parametrize(
    "obj",
    [
        {"a": 1, "b": [1, 2.5, None, True], "c": {"d": "x y", "e": ""}},
        {"text": "line one\nline two", "quote": "'a b'", "hash": "#fff", "dash": "-"},
        {"list": [{"k": 1, "m": [1, {"z": None, "y": 2}]}, "x"], "é": "ü", "n": -0.0},
        {"numbers_as_text": ["007", "1e5", "true", "null", "1.2.3"]},
    ],
)
def test_what_stringify_writes_gives_no_diagnostics(obj):
    text = kn.stringify(obj)
    assert kn.parse(text) == obj
    assert kn.check(text) == []
