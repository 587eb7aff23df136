"""stringify writes straight from the objects; save converts them to a value
tree first and writes that. Both must give the same bytes, or the same
exception with the same message, for any object."""

import math
import os
import tempfile
from fractions import Fraction

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kivo_native as kn

FRAGMENTS = ["\n", " ", "\t", " #", " //", "#", "'", "|", "|+", "- ", ":", "(", "[", "!", "!active",
             "!use x", "true", "null", "42", "-0.5", "__proto__", "\u00a0", "\ufeff", "é", "x", "a b", "k"]

text = st.lists(st.sampled_from(FRAGMENTS) | st.text(max_size=2), max_size=5).map("".join)
keys = st.sampled_from(["a", "b", "B", "key", "x.y", "!x", "é"]) | text


class Index:
    """Converts through __index__, as numpy integers do."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Subclass(dict):
    pass


scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**63 - 1)
    | st.integers().filter(lambda i: abs(i) >= 2**63)  # refused
    | st.floats()
    | text
    | st.integers(-3, 3).map(Index)
    | st.sampled_from([Fraction(1, 3), 1 + 2j, {1, 2}, b"x"])  # a float, then refused types
)


def containers(children):
    return (
        st.lists(children, max_size=4)
        | st.lists(children, max_size=3).map(tuple)
        | st.dictionaries(keys, children, max_size=4)
        | st.dictionaries(keys, children, max_size=2).map(Subclass)
        | st.dictionaries(st.integers(0, 2), children, min_size=1, max_size=1)  # a key that is no str
    )


objects = st.recursive(scalars, containers, max_leaves=24)
documents = st.dictionaries(keys, objects, max_size=5) | objects


def outcome(call):
    try:
        return ("text", call())
    except Exception as e:  # the comparison is of the whole outcome
        return (type(e).__name__, str(e))


def saved(obj):
    fd, path = tempfile.mkstemp(suffix=".kivo")
    os.close(fd)
    try:
        kn.save(path, obj)
        with open(path, encoding="utf-8", newline="") as f:
            return f.read()
    finally:
        os.unlink(path)


@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents)
def test_stringify_matches_the_value_trees_text_and_errors(obj):
    assert outcome(lambda: kn.stringify(obj)) == outcome(lambda: saved(obj))


def test_depth_cycles_and_order_of_errors():
    deep = {"k": 1}
    for _ in range(140):
        deep = {"k": [deep]}
    cycle = {}
    cycle["self"] = cycle
    # A refused key sorts before a value that cannot convert: the conversion
    # error is told, as the tree's way finds it first.
    mixed = {"z": {1, 2}, "a b": 1}
    nan_item = {"b": [math.nan], "a": object()}
    for obj in (deep, cycle, mixed, nan_item, {"a": {"b": {}}, "c": [{"d": {}}, 1]}):
        assert outcome(lambda: kn.stringify(obj)) == outcome(lambda: saved(obj))
    assert outcome(lambda: kn.stringify(mixed))[0] == "TypeError"


def test_a_list_that_changes_while_it_is_written():
    class Shrinks:
        def __init__(self, target):
            self.target = target

        def __index__(self):
            self.target.pop()
            return 1

    def shrinking():
        items = [0, 0, 0]
        items[0] = Shrinks(items)
        return {"k": items}

    # Both ways write the items they find as they go: 1, then the one left.
    assert outcome(lambda: kn.stringify(shrinking())) == outcome(lambda: saved(shrinking()))
    assert kn.stringify(shrinking()) == "k\n  - 1\n  - 0\n"
