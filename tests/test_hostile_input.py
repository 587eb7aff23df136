"""Hostile text through the module boundary: nothing crashes or hangs, limits cut."""

import json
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
    # Short unique keys keep the text under the 16 MiB cut, so the line cut acts.
    lines = kn.parse("a 1\n" * 10 + "".join(f"k{i:x}\n" for i in range(2_000_100)))
    assert len(lines) == 1 + (2_000_000 - 10)  # "a" plus the keys of the lines kept
    long_line = kn.parse("k " + "x" * (17 * 1024 * 1024))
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
    assert kn.from_json("[" * 128 + "]" * 128).startswith("[")
    with pytest.raises(ValueError, match=r"at line 1 column 129$"):
        kn.from_json("[" * 129 + "]" * 129)
    with pytest.raises(ValueError, match="line 1"):
        kn.from_json("[" * 1_000_000)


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
