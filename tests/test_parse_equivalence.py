"""parse builds its dicts straight from the text; parse_to_json goes through
the document value tree. Over generated documents both must give the same
data, and parse must keep document order with replaced keys in place."""

import json
import math

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import kivo_native as kn

KEYS = ["a", "b", "k", "items", "x.y", "é", "__proto__", "port", "n"]
VALUES = [
    "1", "-0", "007", "1.5", "-0.0", "3.", ".5", "1e5", "1.2.3", "+4",
    "9223372036854775807", "-9223372036854775808", "9223372036854775808", "-9223372036854775809",
    "1" * 400 + ".5", "true", "True", "null", "-", "'a b'", '"q"', "'", "#fff", "a//b",
    "x # c", "y // c", "two words", "é ü", "\u3000spaced", "tab\there",
]
# Hints that type deterministically (the random hints draw afresh per call).
HINTS = ["(int)", "(float)", "(bool)", "(string)", "(Int)", "(random:x)"]
HINT_VALUES = ["5", "+7", "abc", "1e3", "nan", "-inf", "inf", "true", "", "99999999999999999999"]
TAILS = ["", " |", " |+", ":join", ":random 1 2", ":random a b", ":inherit base", ":env", "[min:1, required]"]

key = st.sampled_from(KEYS)
value = st.one_of(st.sampled_from(VALUES), st.text(st.characters(exclude_categories=["Cs", "Cc"]), max_size=6))
indent = st.sampled_from(["", "", "  ", "  ", "    ", "      ", "\t", "\u00a0 "])

line = st.one_of(
    st.builds(lambda k, v: f"{k} {v}", key, value),
    key,
    st.builds(lambda k, t: k + t, key, st.sampled_from(TAILS)),
    st.builds(lambda k, h, v: f"{k}{h} {v}", key, st.sampled_from(HINTS), st.sampled_from(HINT_VALUES)),
    st.builds(lambda v: f"- {v}", value),
    st.builds(lambda k, v: f"- {k} {v}", key, value),
    st.builds(lambda k, h, v: f"- {k}{h} {v}", key, st.sampled_from(HINTS), st.sampled_from(HINT_VALUES)),
    st.builds(lambda k: f"- {k}", key),
    st.sampled_from(["# comment", "// comment", "###", "!active", "!lock", "(x) 1", ""]),
)


@st.composite
def documents(draw):
    lines = draw(st.lists(st.tuples(indent, line), max_size=40))
    newline = draw(st.sampled_from(["\n", "\r\n"]))
    return newline.join(i + l for i, l in lines)


def same(got, want, path="$"):
    """`got` from parse, `want` from json.loads(parse_to_json(...)): equal
    data of equal types, where a NaN or infinity stands for JSON null."""
    if isinstance(got, float) and not math.isfinite(got):
        assert want is None, path
        return
    assert type(got) is type(want), f"{path}: {got!r} vs {want!r}"
    if isinstance(got, dict):
        assert set(got) == set(want), path
        for k in got:
            same(got[k], want[k], f"{path}.{k}")
    elif isinstance(got, list):
        assert len(got) == len(want), path
        for i, (g, w) in enumerate(zip(got, want)):
            same(g, w, f"{path}[{i}]")
    elif isinstance(got, float):
        assert got == want and math.copysign(1, got) == math.copysign(1, want), f"{path}: {got} vs {want}"
    else:
        assert got == want, f"{path}: {got!r} vs {want!r}"


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents())
@example("servers\n  - name a\n    tls\n      cert x\n  - name b\n    ports\n      - 80\n      - k 1\n        m 2\n  - c")
@example("a\n  x 1\na 5\nt |\n  one\n    two\nu |+\n  one\n    two")
@example("l\n  - k(float) nan\n    z(float) -1e999\n  - (float) inf")
def test_parse_matches_the_value_path(text):
    same(kn.parse(text), json.loads(kn.parse_to_json(text)))


def items_deep(v):
    """Order-revealing form: dicts as lists of (key, value) pairs."""
    if isinstance(v, dict):
        return [(k, items_deep(x)) for k, x in v.items()]
    if isinstance(v, list):
        return [items_deep(x) for x in v]
    return v


@pytest.mark.parametrize(
    "text,order",
    [
        ("b 1\na 2\nb 3", [("b", 3), ("a", 2)]),
        ("z\n  y 1\n  x 2\nm 0\nz 5", [("z", 5), ("m", 0)]),
        ("a 1\nb\n  d 1\n  c 2\n  d 3\na 4",
         [("a", 4), ("b", [("d", 3), ("c", 2)])]),
        ("l\n  - k 1\n    j 2\n    k 3\n  - b 1\n    a 2",
         [("l", [[("k", 3), ("j", 2)], [("b", 1), ("a", 2)]])]),
        ("t |\n  x\nt2 1\nt |\n  y", [("t", "y"), ("t2", 1)]),
        ("l\n  - 1\nq 0\nl:join\n  - 2", [("l", [2]), ("q", 0)]),
    ],
)
def test_parse_keeps_document_order(text, order):
    assert items_deep(kn.parse(text)) == order


def test_load_builds_the_same_dicts(tmp_path):
    text = "b 1\na\n  l\n    - x 1\n      y 2\n    - 3\n  s |\n    é\n"
    path = tmp_path / "doc.kivo"
    path.write_text(text, encoding="utf-8")
    assert items_deep(kn.load(str(path))) == items_deep(kn.parse(text))
    assert items_deep(kn.parse(text)) == [
        ("b", 1), ("a", [("l", [[("x", 1), ("y", 2)], 3]), ("s", "é")])]


def test_running_out_of_memory_raises_and_leaves_things_sound():
    _testcapi = pytest.importorskip("_testcapi")
    import gc

    text = "a 1\nb\n  c x\n  l\n    - 1\n    - k v\n      m w\n    - 2.5\nt |\n  block\nlong " + "é" * 40 + "\n"
    want = kn.parse(text * 3)
    outcomes = set()
    for start in range(120):
        _testcapi.set_nomemory(start, 0)
        try:
            got = kn.parse(text * 3)
        except MemoryError:
            outcomes.add("raised")
            continue
        finally:
            _testcapi.remove_mem_hooks()
        outcomes.add("parsed")
        assert got == want
        assert gc.isenabled()
    assert outcomes == {"raised", "parsed"}
    assert gc.isenabled()
