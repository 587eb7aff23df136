"""List and text transforms (unique, split, join, replace, sort) and the
localisation, lookup and prompt markers (i18n, geo, map, prompt) through
parse_active, which resolves with the default language "en" and region "US"."""

import random
import time

import pytest

import kivo_native as k


def active(body):
    return k.parse_active("!active\n" + body)


def items(head, *elements):
    """A key line followed by one list item per element."""
    return head + "\n" + "".join(f"  - {e}\n" for e in elements)


def fenced(label, body, fence=3):
    return f"{label} (KIVO):\n{'`' * fence}kivo\n{body}{'`' * fence}"


CASES = [
    # split: delimiter keywords, trimming, typing of the pieces
    ("v:split a, b,,c", ["a", "b", "c"]),
    ("v:split:pipe 1|2|x", [1, 2, "x"]),
    ("v:split:space a b", ["a", "b"]),
    ("v:split true, 'x y'", [True, "x y"]),
    ("v:split:dash 1-2.5-null-+7", [1, 2.5, None, 7]),
    ("v:split:dot a.b", ["a", "b"]),
    ("v:split:semi a;b", ["a", "b"]),
    ("v:split:slash a/b", ["a", "b"]),
    ("v:split:tab a\tb", ["a", "b"]),
    ("v:split:Pipe a|b", ["a|b"]),
    ("v:split:ab xabyabz", ["x", "y", "z"]),
    ("v:split:aa aaaaa", ["a"]),
    ("v:split a\u00a0,\u3000b\u2003", ["a", "b"]),
    ("v:split: a b", ["a", "b"]),
    ("v:split: h\u00e9\u20acx", ["h", "\u00e9", "\u20ac", "x"]),
    ("v:split |", []),
    ("v:split 5", 5),
    # join: text forms between neighbours
    (items("v:join:dash", 1, "a", "true", "null"), "1-a-true-null"),
    (items("v:join", 1.5, "2.0"), "1.5,2"),
    (items("v:join:space", "a", "b"), "a b"),
    (items("v:join:", "a", "b"), "ab"),
    ("v:join", ""),
    (items("v:join", "x", "name a\n    n 1", "y"), "x,,y"),
    ("v:join abc", "abc"),
    # unique: first of every group with equal text forms
    (items("v:unique", 1, "'1'", "1.0", 2), [1, 2]),
    (items("v:unique", "b", "a", "b", "''", "name a\n    n 1", "c"), ["b", "a", "", "c"]),
    (items("v:unique", "true", "'true'", "null", "'null'"), [True, None]),
    # replace: left to right without overlap
    ("v:replace:a:bb banana", "bbbnbbnbb"),
    ("v:replace:a banana", "bnn"),
    ("v:replace banana", "banana"),
    ("v::replace::x banana", "banana"),
    ("v:replace:aa:b aaaaa", "bba"),
    ("v:replace:\u00e9:e caf\u00e9 \u00e9t\u00e9", "cafe ete"),
    (items("v:replace:a:b", "a"), ["a"]),
    # sort: numbers numerically, everything else by text bytes, stable
    (items("v:sort", 3, 1, 2.5), [1, 2.5, 3]),
    (items("v:sort:desc", 3, 1, 2.5), [3, 2.5, 1]),
    (items("v:sort:DESC", 3, 1, 2.5), [1, 2.5, 3]),
    (items("v:sort", "b", "a", "B"), ["B", "a", "b"]),
    (items("v:sort", 10, "'9'"), [10, "9"]),
    (items("v:sort", 10, 9, -1, "-2.5"), [-2.5, -1, 9, 10]),
    (items("v:sort", "ab", "a", "\u00e9", "z"), ["a", "ab", "z", "\u00e9"]),
    (items("v:sort", "k 1\n    x 1", "k 2\n    x 2"), [{"k": 1, "x": 1}, {"k": 2, "x": 2}]),
    (items("v:sort:desc", "k 1\n    x 1", "k 2\n    x 2"), [{"k": 2, "x": 2}, {"k": 1, "x": 1}]),
    ("v:sort abc", "abc"),
    # geo: the default region is "US"
    (items("v:geo", "EU  eu-host", "US   us-host"), "us-host"),
    (items("v:geo", "USA wrong", "US right"), "right"),
    (items("v:geo", "JP  first one", "EU x"), "first one"),
    (items("v:geo", "plain"), "plain"),
    (items("v:geo", 5, "EU x"), 5),
    ("v:geo", None),
    # map: another key's value looked up in a table of "key text" entries
    ("status 404\n" + items("v:map:status", "200 OK", "404 Not Found"), "Not Found"),
    ("n 1\n" + items("v:map:n", "1 true"), True),
    ("n 1\n" + items("v:map:n", "1", "1.0 x", "1  42"), 42),
    ("n 3\n" + items("v:map:n", "1 a", "2 b"), None),
    (items("v:map:missing", "1 a"), None),
    (items("v:map", "1 a"), None),
    ("flag true\n" + items("v:map:flag", "false no", "true 'yes'"), "yes"),
    # i18n: the default language is "en"
    ("v:i18n\n  de Hallo\n  en Hello\n", "Hello"),
    ("v:i18n\n  de Hallo\n  fr Salut\n", "Hallo"),
    ("v:i18n", None),
    ("v:i18n plain", "plain"),
    # prompt: a labelled fenced block, keys in byte order
    ("v:prompt:Memory\n  b 1\n  a\n    c\n      - 1\n      - 2\n", fenced("Memory", "a\n  c\n    - 1\n    - 2\nb 1\n")),
    ("v:prompt 42", fenced("v", "42\n")),
    ("v:secret:prompt abc", fenced("v", "[SECRET]\n")),
    (items("v:prompt", "a", "b"), fenced("v", "\n")),
    ("v:prompt\n  B x\n  a\n    - name n\n      k 1\n    - t\n", fenced("v", "B x\na\n  - \n  - t\n")),
    # a run of three or more backquotes in the value takes a longer fence, so
    # no line of the value can close the block
    ("v:prompt a `` b", fenced("v", "a `` b\n")),
    ("v:prompt a ``` b", fenced("v", "a ``` b\n", 4)),
    ("v:prompt\n  x ```\n  y `````z``\n", fenced("v", "x ```\ny `````z``\n", 6)),
    ("v:prompt |\n  a\n  ```\n  b\n", fenced("v", "a\n```\nb\n", 4)),
    # the steps run in their fixed order, whatever the written order
    # a marker name after split or join is that marker, not a delimiter
    ("v:join:split a, b", "a,b"),
    ("v:split:join a, b", "a,b"),
    ("v:split:sort b,a", ["a", "b"]),
    ("v:sort:split 3,1,2", [1, 2, 3]),
    ("v:unique:split a,b,a", ["a", "b", "a"]),
    ("v:split:space:replace:a:b a a", ["a", "a"]),
]


@pytest.mark.parametrize("body, expected", CASES)
def test_marker_table(body, expected):
    assert active(body)["v"] == expected


def test_map_source_at_the_root_wins_over_the_sibling():
    table = "  v:map:code\n    - 1 one\n    - 2 two\n"
    assert active("cfg\n  code 2\n" + table)["cfg"]["v"] == "two"
    assert active("code 1\ncfg\n  code 2\n" + table)["cfg"]["v"] == "one"


@pytest.mark.parametrize(
    "count_line, expected",
    [("n 1\n", "1 item"), ("n 5\n", "5 items"), ("n 2.7\n", "2 items"), ("n -1\n", "-1 item"), ("", "0 items"),
     ("n many\n", "0 items")],
)
def test_i18n_plural_forms(count_line, expected):
    body = count_line + "v:i18n:n\n  en\n    one {count} item\n    other {count} items\n  de\n    other {count} Dinge\n"
    assert active(body)["v"] == expected


def test_i18n_count_from_a_path_and_sibling():
    forms = "\n    one {count} {count}x\n    other {count} items\n"
    doc = active(
        "n 1\ns\n  total 1\nv:i18n:s.total\n  en" + forms + "box\n  n 7\n  w:i18n:n\n    en\n      other {count}\n"
    )
    assert doc["v"] == "1 1x"
    assert doc["box"]["w"] == "7"


def _timed(body):
    t0 = time.perf_counter()
    doc = active(body)
    return doc, time.perf_counter() - t0


def test_large_unique_and_sort():
    n = 200_000
    rng = random.Random(7)
    numbers = [rng.randrange(-10**6, 10**6) for _ in range(n)]
    doc, seconds = _timed(
        items("u:unique", *(x % 5000 for x in numbers)) + items("s:sort", *numbers) + items("d:sort:desc", *numbers)
    )
    expected_unique = list(dict.fromkeys(x % 5000 for x in numbers))
    assert doc["u"] == expected_unique
    assert doc["s"] == sorted(numbers)
    assert doc["d"] == sorted(numbers, reverse=True)
    # Well under a second when linear or n log n; a quadratic scan takes minutes.
    assert seconds < 10


def _multiset(values):
    return sorted(repr(v) for v in values)


def test_sort_keeps_every_element_of_a_hostile_mix():
    # NaN ties with every number, numbers and texts compare differently as
    # text: the comparison is no order at all, yet nothing may be lost.
    rng = random.Random(11)
    pool = ["nan", "-nan", "inf", "-inf", "'10'", "'9'", "9", "10", "-0", "1e3", "'1e3'", "x", "", "2.5", "'2.5'"]
    pool += ["true", "null"]
    words = [rng.choice(pool) if rng.random() < 0.7 else str(rng.randrange(-50, 50)) for _ in range(50_000)]
    text = ",".join(words)
    for marker in ("sort:split", "sort:desc:split"):
        doc, seconds = _timed(f"v:{marker} {text}\nref:split {text}\n")
        assert _multiset(doc["v"]) == _multiset(doc["ref"])
        assert seconds < 10

    # Lists and maps (empty text) between numbers and numeric strings.
    elements = ["3", "'2'", "name a\n    n 1", "1", "'10'", "k b\n    n 2", "''", "-4", "x"]
    doc = active(items("v:sort", *elements) + items("w", *elements))
    assert _multiset(doc["v"]) == _multiset(doc["w"])


def test_replace_output_grows_linearly():
    long_text = "a" * 20_000
    with_text = "x" * 500
    doc, seconds = _timed(f"v:replace:a:{with_text} {long_text}\n")
    assert doc["v"] == with_text * 20_000
    assert seconds < 10


def test_growth_past_the_budget_is_refused():
    # Half a gigabyte of output from a few hundred kilobytes of text.
    wide = "x" * 5000
    doc, seconds = _timed(f"r:replace:a:{wide} {'a' * 100_000}\nj:join:{wide}:split {',' * 2 + 'b,' * 100_000}\n")
    assert doc["r"] == doc["j"] == "LIMIT_ERR: resolution budget exceeded"
    assert seconds < 10


def test_split_and_join_large_text():
    parts = [str(i) for i in range(200_000)]
    doc, seconds = _timed("v:split " + ",".join(parts) + "\nw:join:dash:split " + ",".join(parts) + "\n")
    assert doc["v"] == list(range(200_000))
    assert doc["w"] == "-".join(parts)
    assert seconds < 10
