"""Resolution of active documents through the Python API: markers, files,
packages, placeholders, inheritance, validation and the argument checks."""

import json
import math
import os

import pytest

import kivo_native as k


def active(body, env=None, base_path=None):
    return k.parse_active("!active\n" + body, env=env, base_path=base_path)


ENV = {"PORT": "9000", "EMPTY": "", "CODE": "007", "NAME": "x"}


@pytest.mark.parametrize(
    "line, expected",
    [
        # env, then its default rest, then null
        ("port:env:default:8080 PORT", 9000),
        ("port:env:default:8080 MISSING", 8080),
        ("port:env:default:8080 EMPTY", 8080),
        ("port:env:default:a:b MISSING", "a:b"),
        ("port:env MISSING", None),
        ("port:env NAME", "x"),
        ("port:env CODE", 7),
        ("port(string):env CODE", "007"),
        # default applies only to an absent or empty value
        ("n:default:5 0", 0),
        ("n:default:5", 5),
        ("n:default:'5'", "5"),
        ("n:default:true", True),
        # calc
        ("v:calc 2 + 3 * 4", 14),
        ("v:calc (2 + 3) * 4", 20),
        ("v:calc 7 / 2", 3.5),
        ("v:calc -7 % 3", -1),
        ("v:calc 5 - -3", 8),
        ("v:calc .5 + .5", 1),
        ("v:calc 1 / 0", "CALC_ERR: KIVO :calc — division by zero"),
        ("v:calc 2 +", "CALC_ERR: KIVO :calc — unexpected end of expression"),
        ("v:calc 1 2", "CALC_ERR: KIVO :calc — unexpected token at position 1"),
        ("v:calc 1e3", "CALC_ERR: KIVO :calc — unexpected character: 'e' in expression"),
    ],
)
def test_single_key_markers(line, expected):
    assert active(line, env=ENV) == {line.split(":")[0].split("(")[0]: expected}


def test_env_map_hides_the_process_environment(monkeypatch):
    monkeypatch.setenv("KIVO_TEST_VAR", "from-process")
    assert active("a:env KIVO_TEST_VAR") == {"a": "from-process"}
    assert active("a:env KIVO_TEST_VAR", env={}) == {"a": None}


def test_references_and_calc_over_the_document():
    doc = active(
        "price 21\nqty 3\ndb\n  port 8000\n  host h\n"
        "total:ref:calc:*2 price\n"
        "half:ref:calc:/0 price\n"
        "copy:ref db\n"
        "sum:calc price * qty + db.port\n"
        "bad:calc db.host + 1\n"
        "plain:ref:calc:x price\n"
        "nothing:ref no.such\n"
    )
    assert doc["total"] == 42
    assert doc["half"] == "CALC_ERR: KIVO :calc — division by zero"
    assert doc["copy"] == {"port": 8000, "host": "h"}
    assert doc["sum"] == 8063
    assert doc["bad"] == "CALC_ERR: KIVO :calc — unexpected character: 'd' in expression"
    assert doc["plain"] == 21
    assert doc["nothing"] is None


def test_calc_limits():
    long_expr = "1" + "+1" * 2048  # 4097 bytes
    assert active("v:calc " + long_expr)["v"] == "CALC_ERR: expression too long (4097 chars, max 4096)"
    doc = active("x:calc 1" + "0" * 300 + "\nv:calc " + "+".join(["x"] * 300))
    assert doc["v"] == "CALC_ERR: resolved expression too long (max 65536 bytes)"


def test_calc_reads_siblings_in_nested_objects():
    doc = active("cart\n  price 10\n  qty 3\n  total:calc price * qty\n  other:calc price2\n")
    assert doc["cart"]["total"] == 30
    assert doc["cart"]["other"] == "CALC_ERR: KIVO :calc — unexpected character: 'p' in expression"


def test_alias_copies_and_detects_cycles():
    doc = active("a 1\nb:alias a\nself:alias self\nx:alias y\ny:alias x\nsub\n  me:alias sub.me\n")
    assert doc["b"] == 1
    assert doc["self"] == "ALIAS_ERR: self-referential alias: self → self"
    assert doc["x"] == doc["y"] == "ALIAS_ERR: circular alias detected: x → y"
    assert doc["sub"]["me"] == "ALIAS_ERR: self-referential alias: sub.me → sub.me"


def test_secrets_are_masked_also_through_inheritance():
    doc = active(
        "_base\n  token:secret abc\n  level 1\n"
        "svc:inherit _base\n"
        "pin:secret 42\n"
        "from_env:secret:env:default:5 NONE\n",
        env={},
    )
    assert "_base" not in doc
    # Secrets come back as their masked text.
    assert doc["svc"]["level"] == 1
    assert doc["svc"]["token"] != "abc"
    assert doc["pin"] != "42" and doc["pin"] != 42
    assert doc["from_env"] == doc["pin"]
    assert json.loads(k.parse_active_to_json("!active\npin:secret 42")) == {"pin": "[SECRET]"}


def test_inheritance_order_and_own_values():
    doc = active("a\n  x 1\n  y 1\nb\n  y 2\n  z 2\nc:inherit:a:b\n  z 3\nd:inherit a\n")
    assert doc["c"] == {"x": 1, "y": 2, "z": 3}
    assert doc["d"] == {"x": 1, "y": 1}


@pytest.mark.parametrize(
    "value, expected",
    [
        ("{x}", "5"),
        ("v{x}w", "v5w"),
        ("{missing}", "{missing}"),
        ("{a-b}", "{a-b}"),
        ("{x", "{x"),
        ("{nested.deep}", "ok"),
        ("{list}", ""),
        ("{ünï}", "u"),
        ("{{x}}", "{5}"),
    ],
)
def test_placeholders(value, expected):
    doc = active(f"x 5\nünï u\nlist\n  - 1\nnested\n  deep ok\nv {value}\n")
    assert doc["v"] == expected


def test_placeholder_finds_a_sibling_in_a_nested_object():
    assert active("o\n  name n\n  greet hi {name}\n")["o"]["greet"] == "hi n"


def test_markers_inside_list_items_run():
    doc = active("name top\nservers\n  - id 1\n    port:env:default:80 NOPE\n", env={})
    assert doc["servers"] == [{"id": 1, "port": 80}]
    assert doc["name"] == "top"


def test_constraints_and_type_hints():
    doc = active(
        "port[min:1, max:100] 500\n"
        "mode[enum:a|b] c\n"
        "name[required]\n"
        "count(int) 5\n"
        "ok[min:1] 50\n"
    )
    assert doc["port"] == "CONSTRAINT_ERR: 'port' value 500 exceeds max 100"
    assert doc["mode"] == "CONSTRAINT_ERR: 'mode' must be one of [a|b]"
    assert doc["ok"] == 50
    assert doc["count"] == 5


def test_static_text_is_not_resolved():
    text = "a:env HOME\nb {a}\n"
    assert k.parse_active(text) == k.parse(text)
    assert k.parse("!active\na:env HOME") == {"a": "HOME"}


def test_parse_tool_resolves_active_text():
    text = "!tool\n!active\nsearch\n  q:env:default:fallback Q\n"
    assert k.parse_tool(text, env={}) == {"tool": "search", "params": {"q": "fallback"}}
    assert json.loads(k.parse_tool_to_json(text, env={"Q": "z"})) == {"tool": "search", "params": {"q": "z"}}


def test_active_json_is_canonical():
    out = k.parse_active_to_json("!active\nb:calc 1 + 1\na 1.5\n")
    assert out == '{"a":1.5,"b":2}'


# ------------------------------------------------------------ files


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "inc.kivo").write_text("!active\nport:env:default:7 P\nhost h\n")
    (tmp_path / "static.kivo").write_text("x:env HOME\n")
    (tmp_path / "cfg.json").write_text('{"db": {"port": 5432}}')
    (tmp_path / "cfg.kivo").write_text("a\n  b deep\n")
    (tmp_path / "bad.json").write_text("{nope")
    (tmp_path / "plain.txt").write_text("  hello\n")
    (tmp_path / "logo.png").write_bytes(b"png")
    outside = tmp_path.parent / (tmp_path.name + "-outside.kivo")
    outside.write_text("secret 1\n")
    (tmp_path / "link.kivo").symlink_to(outside)
    return tmp_path


def test_include_and_import_markers(tree):
    doc = active(
        "a:include sub/inc.kivo\n"
        "b:import static.kivo\n"
        "c:include missing.kivo\n"
        "d:include ../x.kivo\n"
        "e:include /etc/passwd\n"
        "f:include link.kivo\n"
        "g:include:calc 5\n",
        base_path=str(tree),
    )
    assert doc["a"] == {"port": 7, "host": "h"}
    assert doc["b"] == {"x": "HOME"}
    assert doc["c"] == "INCLUDE_ERR: file not found: missing.kivo"
    assert doc["d"] == "INCLUDE_ERR: SECURITY: path traversal detected: '../x.kivo'"
    assert doc["e"] == "INCLUDE_ERR: SECURITY: rooted paths are not allowed: '/etc/passwd'"
    assert doc["f"] == "INCLUDE_ERR: SECURITY: path escapes base directory: 'link.kivo'"
    assert doc["g"] == 5


def test_include_depth_limit(tree):
    (tree / "self.kivo").write_text("!active\nme:include self.kivo\n")
    doc = k.load_active(str(tree / "self.kivo"))
    depth = 0
    node = doc
    while isinstance(node, dict) and isinstance(node.get("me"), dict):
        node = node["me"]
        depth += 1
    assert node["me"] == "INCLUDE_ERR: max include depth (16) exceeded"
    assert depth == 16


def test_include_directives_feed_placeholders(tree):
    doc = active(
        "!include sub/inc.kivo\n!include missing.kivo\nv {host:inc}\nw {host:include}\n",
        base_path=str(tree),
    )
    assert doc == {"v": "h", "w": "h"}
    doc = active("!include sub/inc.kivo\n!include cfg.kivo\nw {host:include}\n", base_path=str(tree))
    assert doc == {"w": "{host:include}"}


def test_watch_and_fallback(tree):
    doc = active(
        "t:watch plain.txt\n"
        "port:watch:db.port cfg.json\n"
        "host:watch:db.host cfg.json\n"
        "bad:watch:a bad.json\n"
        "deep:watch:a.b cfg.kivo\n"
        "gone:watch gone.txt\n"
        "logo:fallback:none.png logo.png\n"
        "miss:fallback:none.png missing.png\n"
        "num:fallback:x 3\n"
        "empty:fallback\n",
        base_path=str(tree),
    )
    assert doc["t"] == "hello"
    assert doc["port"] == 5432
    assert doc["host"] is None
    assert doc["bad"] is None
    assert doc["deep"] == "deep"
    assert doc["gone"] == "WATCH_ERR: file not found: gone.txt"
    assert doc["logo"] == "logo.png"
    assert doc["miss"] == "none.png"
    assert doc["num"] == 3
    assert doc["empty"] == {}


def test_load_active_uses_the_file_directory(tree, monkeypatch):
    (tree / "main.kivo").write_text("!active\nv:include sub/inc.kivo\n")
    assert k.load_active(str(tree / "main.kivo"))["v"]["host"] == "h"
    monkeypatch.chdir(tree)
    assert k.load_active("main.kivo")["v"]["host"] == "h"
    assert k.load_active(str(tree / "main.kivo"), base_path=str(tree / "sub"))["v"].startswith("INCLUDE_ERR")
    with pytest.raises(OSError):
        k.load_active(str(tree / "nope.kivo"))


# ------------------------------------------------------------ packages


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def test_text_packages(tmp_path):
    pk = tmp_path / "kivo_packages"
    write(pk / "@x" / "net" / "src" / "main.kivo", "port 8080\n")
    write(pk / "@org" / "cfg" / "kivo-pkg.kivo", "entry other.kivo\nmain main.kivo\n")
    write(pk / "@org" / "cfg" / "other.kivo", "which entry\n")
    write(pk / "@org" / "cfg" / "main.kivo", "which main\n")
    write(pk / "@y" / "act" / "src" / "main.kivo", "!active\n!use @helper/dep\nv:calc 1 + 1\n")
    write(pk / "@y" / "act" / "src" / "kivo_packages" / "@helper" / "dep" / "src" / "main.kivo", "z 1\n")
    doc = active("!use @x/net\n!use @org/cfg\n!use @y/act\nnet local\n", base_path=str(tmp_path))
    # A package never replaces a key of the document.
    assert doc["net"] == "local"
    assert doc["cfg"] == {"which": "entry"}
    assert doc["act"] == {"v": 2, "dep": {"z": 1}}


def test_packages_stay_inside_the_packages_root(tmp_path):
    write(tmp_path / "secret" / "src" / "main.kivo", "leak 1\n")
    write(tmp_path / "kivo_packages" / "@b" / "evil" / "kivo-pkg.kivo", "main ../../../secret/src/main.kivo\n")
    (tmp_path / "kivo_packages" / "@c").mkdir()
    (tmp_path / "kivo_packages" / "@c" / "escape").symlink_to(tmp_path / "secret")
    doc = active("!use @a/../../secret\n!use @b/evil\n!use @c/escape\n", base_path=str(tmp_path))
    assert doc == {}


def test_package_cycle_stops_at_the_include_limit(tmp_path):
    # The package's own packages directory leads back to the top one.
    write(tmp_path / "kivo_packages" / "@x" / "me" / "src" / "main.kivo", "!active\n!use @x/me\nn 1\n")
    (tmp_path / "kivo_packages" / "@x" / "me" / "src" / "kivo_packages").symlink_to(tmp_path / "kivo_packages")
    doc = active("!use @x/me\n", base_path=str(tmp_path))
    depth = 0
    node = doc
    while "me" in node:
        node = node["me"]
        depth += 1
    assert depth == 16


# ------------------------------------------------------------ arguments


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"env": []}, "env"),
        ({"env": {"a": 1}}, "env"),
        ({"env": {1: "a"}}, "env"),
        ({"base_path": 3}, "base_path"),
    ],
)
def test_argument_errors(kwargs, message):
    for fn in (k.parse_active, k.parse_active_to_json, k.parse_tool):
        with pytest.raises(TypeError, match=message):
            fn("!active\na 1", **kwargs)
    with pytest.raises(TypeError):
        k.load_active(3)


# ------------------------------------------------------------ typed markers

TYPED_ENV = {"PORT": "9000", "D": "true", "F": "2.5", "X": "abc", "CODE": "007"}


@pytest.mark.parametrize(
    "body, expected",
    [
        # the hint types what the markers made, not the text they read
        ("v(int):env:default:8080 PORT", 9000),
        ("v(int):env:default:8080 MISSING", 8080),
        ("v(bool):env D", True),
        ("v(float):env F", 2.5),
        ("v(float):env PORT", 9000),  # an Int meets the float hint as it is
        ("v(string):env CODE", "007"),
        ("v(string):default:007", "007"),
        ("cpus 3\nv(int):calc cpus * 2", 6),
        ("cpus 3\nv(string):calc cpus * 2", "6"),
        ("t '42'\nv(int):ref t", 42),
        ("v(int):random\n  - '7'\n  - '7'", 7),
        # a result that does not read as the hinted type is a type error
        ("v(int):env X", "TYPE_ERR: 'v' expected int but got string"),
        ("v(bool):env PORT", "TYPE_ERR: 'v' expected bool but got int"),
        ("cpus 3\nv(int):calc cpus / 2", "TYPE_ERR: 'v' expected int but got float"),
        # keys without markers keep the cast of their text
        ("v(int) abc", 0),
        ("v(bool) yes", False),
        ("v(float) 1", 1.0),
    ],
)
def test_type_hint_applies_to_the_marker_result(body, expected):
    got = active(body, env=TYPED_ENV)["v"]
    assert type(got) is type(expected) and got == expected, got


def test_type_hint_of_a_static_document_is_unchanged():
    # Not active: markers do not run, and the hint types the text as written.
    assert k.parse("v(int):env PORT\nw(bool):env D\n") == {"v": 0, "w": False}
