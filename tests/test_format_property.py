"""format keeps what a document means and is stable.

Over generated documents: parse(format(t)) == parse(t), and
format(format(t)) == format(t)."""

import math

from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import kivo_native as kn

KEYS = ["a", "b", "B", "items", "sub", "name", "port", "x", "x.y", "tags"]
VALUES = ["1", "two", "3.5", "true", "null", "#fff", "a//b", '"q s"', "x y", "nan", "-0", "é"]

key = st.sampled_from(KEYS)
value = st.sampled_from(VALUES)

# Line shapes that exercise the reader's corners: keys with and without
# values, blocks, markers, hints and constraints, list items, comments, ###
# blocks, directives, skipped lines.
line = st.one_of(
    st.builds(lambda k, v: f"{k} {v}", key, value),
    key,
    st.builds(lambda k, t: k + t, key, st.sampled_from([" |", " |+", " | # c", ":env |+", "(int)"])),
    st.builds(lambda k, v, m: f"{k}{m} {v}", key, value, st.sampled_from([":env", "(int)", "[min:1, required]"])),
    st.builds(lambda k, m: k + m, key, st.sampled_from([":join", ":random 1 2", ":inherit base"])),
    st.builds(lambda v: f"- {v}", value),
    st.builds(lambda k, v: f"- {k} {v}", key, value),
    st.builds(lambda k: f"- {k}", key),
    st.sampled_from(
        [
            "# comment",
            "// comment",
            "###",
            "!active",
            "#!mode:static",
            "#!mode:active",
            "!llm",
            "!use @s/p",
            "!include d/f.kivo",
            "!foo bar",
            "(garbage",
            "-5",
            "__proto__ 1",
            "text with words",
        ]
    ),
)

step = st.sampled_from([0, 0, 0, 1, 2, 2, 4, -1, -2, -2, -4, -8])
pad = st.sampled_from(["", "", "", "\t", "\u00a0"])
ending = st.sampled_from(["\n", "\n", "\n", "\r\n", "\n\n", "  \n"])


@st.composite
def documents(draw):
    rows = draw(st.lists(st.tuples(step, pad, line, ending), max_size=40))
    level = draw(st.integers(0, 3))
    out = []
    for delta, lead, text, end in rows:
        level = max(0, level + delta)
        indent = " " * level
        if lead and level:
            indent = lead + " " * (level - 1)
        out.append(indent + text + end)
    return "".join(out)


def normal(v):
    """NaN never equals itself; compare it as a marker instead."""
    if isinstance(v, float) and math.isnan(v):
        return "<nan>"
    if isinstance(v, dict):
        return {k: normal(x) for k, x in v.items()}
    if isinstance(v, list):
        return [normal(x) for x in v]
    return v


@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents())
@example("items\n  - a\n  sub\n    k 1\n  - b\n")
@example("text |+\n    one\n      two\nz 1\n")
@example("  b 1\n  a 2\nc 3\n")
@example("servers\n  - name a\n    meta\n      x 1\n  - name b\n    port 2\n")
@example("a\n###\n- x\n###\n  b 1\n")
def test_format_keeps_meaning_and_is_stable(text):
    out = kn.format(text)
    assert normal(kn.parse(out)) == normal(kn.parse(text))
    assert kn.format(out) == out


def test_format_fault_cases_read_the_same():
    # the three repaired faults, with the layout they get
    assert kn.format("text |+\n    one\n      two\n") == "text |+\n  one\n    two\n"
    assert kn.format("items\n  - a\n  sub\n    k 1\n  - b") == "items\n  - a\n  - b\n\nsub\n  k 1\n"
    assert kn.format("  b 1\n  a 2\n") == "a 2\nb 1\n"


def test_a_key_that_begins_with_a_byte_order_mark_keeps_it_when_sorted_first():
    # The reader skips a byte-order mark only as the document's first bytes.
    text = "\uffffz 1\n\ufeffb 2\n"
    once = kn.format(text)
    assert kn.parse(once) == kn.parse(text) == {"\uffffz": 1, "\ufeffb": 2}
    assert kn.format(once) == once
