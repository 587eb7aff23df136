"""Hostile text through the module boundary: nothing crashes or hangs, limits cut
or refuse."""

import json
import os
import subprocess
import sys
import time

import pytest

import kivo_native as kn


def deep_indent(levels: int) -> str:
    return "".join(" " * i + f"k{i}\n" for i in range(levels))


def depth_of(d) -> int:
    n = 0
    while isinstance(d, dict) and d:
        d = next(iter(d.values()))
        n += 1
    return n


def test_deep_indentation_stops_at_the_stack_limit():
    doc = kn.parse(deep_indent(5000))
    # Root plus 127 open objects; deeper keys land in the deepest one.
    assert depth_of(doc) == 128
    assert kn.parse_to_json(deep_indent(5000)).count("{") >= 128
    formatted = kn.format(deep_indent(5000))
    assert kn.parse(formatted) == doc


def test_line_and_byte_limits():
    # Short unique keys keep the text under 16 MiB, so the line limit acts:
    # a document past either limit is refused, not cut.
    with pytest.raises(ValueError, match="^document has 2000110 lines, more than the 2000000 lines"):
        kn.parse("a 1\n" * 10 + "".join(f"k{i:x}\n" for i in range(2_000_100)))
    lines = kn.parse("a 1\n" * 10 + "".join(f"k{i:x}\n" for i in range(2_000_000 - 10)))
    assert len(lines) == 1 + (2_000_000 - 10)  # "a" plus the keys of every other line
    with pytest.raises(ValueError, match="^document is 17825794 bytes, more than the 16777216 bytes"):
        kn.parse("k " + "x" * (17 * 1024 * 1024))
    long_line = kn.parse("k " + "x" * (16 * 1024 * 1024 - 2))
    assert len(long_line["k"]) == 16 * 1024 * 1024 - 2


def test_list_items_are_capped():
    doc = kn.parse("items\n" + "  - 1\n" * 1_048_600)
    assert len(doc["items"]) == 1_048_576


@pytest.mark.parametrize(
    "text, expected",
    [
        ("a\x00b 1\nc 2", {"a\x00b": 1, "c": 2}),
        ("a 1\rb 2\n", {"a": "1\rb 2"}),
        ("\ufeffa 1", {"a": 1}),
        ("a |\n  x\x00y\n", {"a": "x\x00y"}),
        ("- 1\n- 2\n", {}),
        ("a\n\t\tb 1\n", {"a": {"b": 1}}),
    ],
    ids=["nul-in-key", "lone-cr", "bom", "nul-in-block", "stray-items", "tabs"],
)
def test_odd_bytes(text, expected):
    assert kn.parse(text) == expected
    assert json.loads(kn.parse_to_json(text)) == expected


def test_json_nesting_is_refused_with_a_position():
    deepest = '{"k":' * 128 + "1" + "}" * 128
    assert kn.parse(kn.from_json(deepest)) == json.loads(deepest)
    with pytest.raises(ValueError, match=r"at line 1 column 129$"):
        kn.from_json("[" * 129 + "]" * 129)
    with pytest.raises(ValueError, match="line 1"):
        kn.from_json("[" * 1_000_000)


# ------------------------------------------------ a hostile neighbour in the base


def test_a_fifo_is_refused_without_blocking(tmp_path):
    # Run apart: a read that blocks on the FIFO would hold the interpreter
    # lock, and nothing in this process could then end it.
    (tmp_path / "kivo_packages" / "@p" / "m" / "src").mkdir(parents=True)
    (tmp_path / "kivo_packages" / "@p" / "m" / "src" / "main.kivo").write_text("ok 1\n")
    os.mkfifo(tmp_path / "kivo_packages" / "@p" / "m" / "kivo-pkg.kivo")
    os.mkfifo(tmp_path / "pipe")
    code = (
        "import json, sys, kivo_native as kn\n"
        "doc = '!active\\n!use @p/m\\nw:watch pipe\\ni:include pipe\\n'\n"
        "print(json.dumps(kn.parse_active(doc, None, sys.argv[1]), sort_keys=True))\n"
    )
    try:
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kn.__file__)))
        done = subprocess.run(
            [sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, timeout=10, env=env
        )
    except subprocess.TimeoutExpired:
        pytest.fail("resolution blocked on a FIFO")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "i": "INCLUDE_ERR: not a regular file: pipe",
        "m": {"ok": 1},
        "w": "WATCH_ERR: not a regular file: pipe",
    }


def test_a_linked_lock_file_is_replaced_not_written_through(tmp_path):
    base = tmp_path / "base"
    base.mkdir()
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    inode = victim.stat().st_ino
    (base / ".kivo.lock").symlink_to(victim)
    first = kn.parse_active("!active\nid:once\n", None, str(base))["id"]
    assert victim.read_text() == "precious\n"
    assert victim.stat().st_ino == inode
    assert not (base / ".kivo.lock").is_symlink()
    assert (base / ".kivo.lock").read_text() == f"id {first}\n"
    # The replacement keeps the value from now on.
    assert kn.parse_active("!active\nid:once\n", None, str(base))["id"] == first


def test_a_packages_directory_linked_outside_is_not_used(tmp_path):
    (tmp_path / "outside" / "@x" / "p" / "src").mkdir(parents=True)
    (tmp_path / "outside" / "@x" / "p" / "src" / "main.kivo").write_text("leak yes\n")
    base = tmp_path / "base"
    base.mkdir()
    (base / "kivo_packages").symlink_to(tmp_path / "outside")
    assert kn.parse_active("!active\n!use @x/p\n", None, str(base)) == {}


# Each of these compiles to about 134,000 program instructions in about 0.1 s:
# a hundred distinct ones in 3 KB took 15-18 s to resolve or validate.
HEAVY_PATTERNS = [r"(\pL|\pN){100}" + str(i) for i in range(100)]


@pytest.mark.parametrize("api", ["parse_active", "kivol_parse"])
def test_pattern_compilation_is_bounded(api):
    if api == "parse_active":
        text = "!active\n" + "".join(f"k{i}[pattern:{p}] v\n" for i, p in enumerate(HEAVY_PATTERNS))
        run = lambda: [v for v in kn.parse_active(text).values() if v.startswith("CONSTRAINT_ERR")]
    else:
        fields = "; ".join(f"f{i}[pattern:{p}]" for i, p in enumerate(HEAVY_PATTERNS))
        text = f"!kivol 1\n!fields {fields}\n" + "; ".join("v" for _ in HEAVY_PATTERNS) + "\n"
        run = lambda: kn.kivol_parse(text, validate=True).diagnostics
    started = time.monotonic()
    failures = run()
    elapsed = time.monotonic() - started
    # The patterns compiled within the allowance are applied; the others are
    # not compiled at all (every one of them failed before, after 15 s).
    assert 3 <= len(failures) <= 5
    assert elapsed < 5.0


def test_ordinary_patterns_are_all_applied():
    # Many distinct everyday patterns stay well inside the allowance.
    text = "!active\n" + "".join(f"k{i}[pattern:^o[a-z]{i}$] {'ok' if i % 2 else 'no'}{i}\n" for i in range(2000))
    doc = kn.parse_active(text)
    for i in range(2000):
        expected = f"ok{i}" if i % 2 else f"CONSTRAINT_ERR: 'k{i}' does not match pattern /^o[a-z]{i}$/"
        assert doc[f"k{i}"] == expected
