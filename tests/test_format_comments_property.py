"""format(keep_comments=True) keeps what a document means, every comment,
and is stable.

Over generated documents with comments: parse(fmt(t)) == parse(t),
fmt(fmt(t)) == fmt(t), and every comment line of t is a line of fmt(t)."""

from collections import Counter

from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from test_format_property import ending, line, normal, pad, step

import kivo_native as kn

# Comments numbered as they are drawn, so a lost or duplicated one shows.
comment = st.builds(
    lambda n, form: form.format(n),
    st.integers(0, 10**6),
    st.sampled_from(["# note {}", "// note {}", "#note {}", "### ", "a {} # trailing", "- {} // item"]),
)


@st.composite
def commented_documents(draw):
    rows = draw(st.lists(st.tuples(step, pad, st.one_of(line, comment, comment), ending), max_size=40))
    level = draw(st.integers(0, 3))
    out = []
    for delta, lead, text, end in rows:
        level = max(0, level + delta)
        indent = " " * level
        if lead and level:
            indent = lead + " " * (level - 1)
        out.append(indent + text.strip() + end)
    return "".join(out)


def comment_lines(text):
    """Whole-line comments ("#", "//", "###"), trimmed; "#!mode:" lines are directives."""
    lines = (raw.strip(" \t\r\u00a0") for raw in text.split("\n"))
    return Counter(t for t in lines if t.startswith(("#", "//")) and not t.startswith("#!mode:"))


def fmt(text):
    return kn.format(text, keep_comments=True)


@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(commented_documents())
@example("b 1\n# about a\na 2\n")
@example("l\n  - name x\n    z 1\n    # about a\n    a 2\n")
@example("items\n  - a\n  # c\n  - b\n# end\n")
@example("# top\n\n!active\nx:env A # why\n###\nhidden\n###\n")
def test_keeps_meaning_and_comments_and_is_stable(text):
    out = fmt(text)
    assert normal(kn.parse(out)) == normal(kn.parse(text))
    assert not comment_lines(text) - comment_lines(out)
    assert fmt(out) == out


def test_without_comments_it_is_format():
    text = "b\n  y 1\n  x 2\na 1\nitems\n  - q\n"
    assert fmt(text) == kn.format(text) == "a 1\nb\n  x 2\n  y 1\n\nitems\n  - q\n"
