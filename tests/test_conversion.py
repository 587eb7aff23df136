"""Conversion between Python objects and document values, seen through parse
(value to Python) and stringify (Python to value)."""

import collections
import json
import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kivo_native as kn

CANNOT = "cannot convert {} to a KIVO value; pass a str, int, float, bool, None, list, tuple or dict"
NESTING = "value nests deeper than 128 levels, or contains a reference cycle"
I64 = "integer is outside the i64 range KIVO can represent"


class IntSub(int):
    pass


class FloatSub(float):
    pass


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class FloatLike:
    def __float__(self):
        return 2.5


class BadFloat:
    def __float__(self):
        raise ZeroDivisionError("no")


class IndexedFloat(float):
    def __index__(self):
        return 3


class FloatyStr(str):
    def __float__(self):
        return 1.5


class StrSub(str):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class Interrupting:
    def __index__(self):
        raise KeyboardInterrupt


def nested_list(levels):
    v = 1
    for _ in range(levels):
        v = [v]
    return v


def nested_dict(levels):
    v = 1
    for _ in range(levels):
        v = {"k": v}
    return v


# --- value_to_py -------------------------------------------------------------


def test_parse_gives_python_scalars_and_containers():
    text = "s hello\ni -7\nf 1.5\nt true\nn null\nobj\n  x 1\nl\n  - a\n  - 2\n"
    got = kn.parse(text)
    assert got == {"s": "hello", "i": -7, "f": 1.5, "t": True, "n": None, "obj": {"x": 1}, "l": ["a", 2]}
    assert type(got["i"]) is int and type(got["f"]) is float and got["t"] is True


def test_non_ascii_keys_and_values_survive():
    got = kn.parse("clé héllo ✓\nemoji 😀 ok\n")
    assert got == {"clé": "héllo ✓", "emoji": "😀 ok"}


def test_many_distinct_and_repeated_keys_convert_correctly():
    # Hundreds of distinct keys (cache slots collide), long keys past any
    # cache limit, and records repeating the same keys.
    long_key = "k" * 100
    lines = [f"key{i} {i}" for i in range(600)]
    lines += [f"{long_key}{i} {i}" for i in range(3)]
    lines += ["recs"] + [f"  - id {i}\n    name n{i}\n    {long_key} x" for i in range(300)]
    text = "\n".join(lines) + "\n"
    got = kn.parse(text)
    assert got == json.loads(kn.parse_to_json(text))
    assert got["key599"] == 599 and got[long_key + "2"] == 2
    assert got["recs"][299] == {"id": 299, "name": "n299", long_key: "x"}


# --- py_to_value_at ----------------------------------------------------------


@pytest.mark.parametrize(
    "obj,text",
    [
        ({"t": (1, 2)}, "t\n  - 1\n  - 2\n"),
        ({"n": -1}, "n -1\n"),
        ({"b": True, "c": False}, "b true\nc false\n"),
        ({"i": IntSub(5)}, "i 5\n"),
        ({"x": Index(7)}, "x 7\n"),
        ({"max": 2**63 - 1, "min": -(2**63)}, "max 9223372036854775807\nmin -9223372036854775808\n"),
        ({"f": 0.5, "g": 2.0, "h": FloatSub(1.25)}, "f 0.5\ng 2.0\nh 1.25\n"),
        # only the float hint reads NaN and the infinities back
        ({"nan": float("nan"), "inf": float("inf"), "ninf": float("-inf")}, "inf(float) inf\nnan(float) nan\nninf(float) -inf\n"),
        ({"f": FloatLike()}, "f 2.5\n"),
        # __index__ beyond i64 on a non-int falls through to the float reading
        ({"big": Index(2**64)}, "big 18446744073709552000.0\n"),
        # the integer reading comes before the float one, and that before str
        ({"f": IndexedFloat(2.5), "s": FloatyStr("x")}, "f 3\ns 1.5\n"),
        ({StrSub("k"): StrSub("v"), "l": ListSub([1]), "t": TupleSub((2,))}, "k v\nl\n  - 1\nt\n  - 2\n"),
        ({"z": None}, "z null\n"),
        (collections.OrderedDict(a={"b": "c"}), "a\n  b c\n"),
    ],
)
def test_stringify_converts(obj, text):
    assert kn.stringify(obj) == text


@pytest.mark.parametrize(
    "obj,exc,message",
    [
        ({1: "a"}, TypeError, "'int' object is not an instance of 'str'"),
        ({"s": {1, 2}}, TypeError, CANNOT.format("set")),
        ({"o": object()}, TypeError, CANNOT.format("object")),
        ([b"x"], TypeError, CANNOT.format("bytes")),
        ({"f": BadFloat()}, TypeError, CANNOT.format("BadFloat")),
        ({"n": 2**63}, ValueError, I64),
        ({"n": -(2**63) - 1}, ValueError, I64),
        ({"n": IntSub(2**70)}, ValueError, I64),
        # too large for i64 and for a float, but not an int: no i64 message
        ({"n": Index(10**400)}, TypeError, CANNOT.format("Index")),
        (nested_list(129), ValueError, NESTING),
        (nested_dict(129), ValueError, NESTING),
        # converted, but a document is a mapping
        ([1, (2, "x")], ValueError, "cannot write a list at the top level: a document is a mapping of keys to values"),
        ("plain", ValueError, "cannot write a string at the top level: a document is a mapping of keys to values"),
    ],
)
def test_stringify_rejects(obj, exc, message):
    with pytest.raises(exc) as err:
        kn.stringify(obj)
    assert type(err.value) is exc
    assert str(err.value) == message


def test_depth_128_is_the_deepest_accepted():
    # diff converts like stringify and takes a list as an empty mapping.
    assert kn.diff(nested_list(128), {}) == {"added": {}, "removed": {}, "changed": {}, "unchanged": []}
    assert kn.parse(kn.stringify(nested_dict(128))) == nested_dict(128)


def test_self_reference_reaches_the_depth_limit():
    lst = [1]
    lst.append(lst)
    d = {}
    d["self"] = d
    for obj in (lst, d):
        with pytest.raises(ValueError, match="reference cycle"):
            kn.stringify(obj)


def test_interrupt_inside_conversion_propagates():
    with pytest.raises(KeyboardInterrupt):
        kn.stringify({"x": Interrupting()})


def test_surrogate_in_value_raises_unicode_error():
    with pytest.raises(UnicodeEncodeError):
        kn.stringify({"s": "\udc80"})


def test_containers_changed_during_conversion_do_not_crash():
    class Shrink:
        def __init__(self, target):
            self.target = target

        def __index__(self):
            self.target.clear()
            return 0

    lst = [None, 1, 2]
    lst[0] = Shrink(lst)
    assert kn.stringify({"l": lst}) == "l\n  - 0\n"

    d = {"a": None, "b": 1}
    d["a"] = Shrink(d)
    assert kn.stringify(d) in ("a 0\n", "a 0\nb 1\n")


# Plain data that JSON can carry exactly: converting it directly must give the
# same value as reading its JSON text.
json_data = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**63 - 1)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(),
    lambda children: st.lists(children, max_size=4) | st.dictionaries(st.text(), children, max_size=4),
    max_leaves=25,
)


def _outcome(fn, arg):
    try:
        return fn(arg)
    except ValueError as err:
        return ("ValueError", str(err))


@settings(max_examples=300, deadline=None)
@given(json_data)
def test_stringify_agrees_with_the_json_reader(data):
    # The same text, or the same refusal.
    assert _outcome(kn.stringify, data) == _outcome(kn.from_json, json.dumps(data))


def _finite(v):
    # The JSON writer writes NaN and the infinities as null.
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if isinstance(v, list):
        return [_finite(x) for x in v]
    if isinstance(v, dict):
        return {k: _finite(x) for k, x in v.items()}
    return v


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet="ab -|+\n\t\r:é😀1.e#[](),\"'", max_size=300))
def test_parse_agrees_with_parse_to_json(text):
    assert _finite(kn.parse(text)) == json.loads(kn.parse_to_json(text))
