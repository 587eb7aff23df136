"""The numeric and formatting markers through parse_active: clamp, round,
format, sum and version. Results are compared with their Python type, since
an Int and a Float of the same number are different results."""

import math
import random
from decimal import Decimal

import pytest

import kivo_native as k

INT_MAX = 2**63 - 1


def value(line):
    return k.parse_active("!active\n" + line)["x"]


def same(got, expected):
    if isinstance(expected, float) and math.isnan(expected):
        return isinstance(got, float) and math.isnan(got)
    return type(got) is type(expected) and got == expected


def check(line, expected):
    got = value(line)
    assert same(got, expected), f"{line!r}: {got!r}"


@pytest.mark.parametrize(
    "line, expected",
    [
        ("x:clamp:1:10 15", 10),
        ("x:clamp:1:10 2.5", 2.5),
        ("x:clamp:1:10 -3", 1),
        ("x:clamp:1.5:10 1", 1.5),
        ("x:clamp:0.5:1.5 1.0", 1),
        ("x:clamp:-inf:inf 7", 7),
        # An Int inside the bounds is kept exactly, also past 2^53.
        ("x:clamp:0:1e19 4611686018427387905", 4611686018427387905),
        ("x:clamp:0:4611686018427387904 4611686018427387905", 4611686018427387904),
        ("x:clamp:1:10 true", True),
        ("x:clamp:1:10 '15'", "15"),
        ("x:clamp:10:1 5", "CONSTRAINT_ERR: clamp min (10) > max (1)"),
        ("x:clamp:1e3:+1E2 5", "CONSTRAINT_ERR: clamp min (1000) > max (100)"),
        ("x:clamp:0.5:-INF 5", "CONSTRAINT_ERR: clamp min (0.5) > max (-inf)"),
        # the contradiction is reported whatever the value, also with none
        ("x:clamp:10:1 abc", "CONSTRAINT_ERR: clamp min (10) > max (1)"),
        ("x:clamp:10:1", "CONSTRAINT_ERR: clamp min (10) > max (1)"),
        # unreadable or missing bounds, and NaN bounds, leave the value alone
        ("x:clamp:a:1 15", 15),
        ("x:clamp:1 15", 15),
        ("x:clamp:1x:10 15", 15),
        ("x:clamp:nan:1 15", 15),
        ("x:clamp:1:NaN -4.5", -4.5),
        ("n(float) nan\nx:ref:clamp:1:10 n", math.nan),
    ],
)
def test_clamp(line, expected):
    check(line, expected)


@pytest.mark.parametrize(
    "line, expected",
    [
        ("x:round:2 3.14159", 3.14),
        ("x:round 2.5", 3),
        ("x:round -2.5", -3),
        ("x:round:0 -0.4", 0),
        ("x:round:2 5", 5.0),
        ("x:round:+1 0.25", 0.3),
        ("x:round:2 '3.14159'", "3.14159"),
        # unreadable counts are 0, also past 32 bits
        ("x:round:-1 2.5", 3),
        ("x:round:abc 2.7", 3),
        ("x:round:4294967296 1.25", 1),
        ("x:round:99999999999999999999999999 2.5", 3),
        # counts whose scale leaves float64 keep the number as it is
        ("x:round:4294967295 1.25", 1.25),
        ("x:round:2147483648 0.1", 0.1),
        ("x:round:310 0.0", 0.0),
        ("x:round:300 10000000000.0", 1e10),
        # Int results saturate; NaN gives 0 as an Int and stays NaN as a Float
        ("x:round 9223372036854775807", INT_MAX),
        ("x:round -100000000000000000000000.0", -(2**63)),
        ("n(float) nan\nx:ref:round n", 0),
        ("n(float) nan\nx:ref:round:3 n", math.nan),
    ],
)
def test_round(line, expected):
    check(line, expected)


@pytest.mark.parametrize(
    "line, expected",
    [
        ("x:format:%05d 42", "00042"),
        ("x:format:%5d 42", "   42"),
        ("x:format:%d 42", "42"),
        ("x:format:%04d -5", "-005"),
        ("x:format:%-5d 42", "42"),
        ("x:format:%+5d 42", "   42"),
        ("x:format:%.2f 7", "7.00"),
        ("x:format:%e 0", "0e+0"),
        ("x:format 42", "42"),
        ("x:format:%.2f 3.14159", "3.14"),
        ("x:format:%e 1234.5", "1.2345e+3"),
        ("x:format:%e 0.001", "1e-3"),
        ("x:format:%.3e 1234.5", "1.234e3"),
        ("x:format:%.0f 2.5", "2"),
        ("x:format 2.5", "2.5"),
        # without "f" or "e" a Float prints like any Float value; with one,
        # patterns that are not "%e" or "%.N" give the shortest text
        ("x:format:%g -0.0", "0"),
        ("x:format:%f -0.0", "-0"),
        ("x:format:%5.2f 3.0", "3"),
        ("x:format:%.2f 1" + "0" * 400 + ".0", "inf"),
        ("x:format:%e -1" + "0" * 400 + ".0", "-inf"),
        ("x:format:%05d '42'", "42"),
        ("x:format:%d true", "true"),
        ("x:format null", "null"),
        ("x:secret:format:%d 5", "[SECRET]"),
        ("x:format:%d\n  - 1", ""),
        ("x:replace:a:format abc", "formatbc"),
    ],
)
def test_format(line, expected):
    check(line, expected)


def test_format_limits():
    huge = value("x:format:%.1000000000000000000000000000000f 0.1")
    assert huge == "%.1024f" % 0.1
    assert value("x:format:%099999999999999999999d -7") == "-" + "0" * 4094 + "7"
    assert value("x:format:%99999999999999999999999i 7") == " " * 4095 + "7"


def positional(x):
    text = format(Decimal(repr(x)), "f")
    return text if "." in text else text + ".0"


def python_scientific(x, p):
    mantissa, exp = ("%.*e" % (p, x)).split("e")
    return mantissa + "e" + str(int(exp))


def test_precision_patterns_match_correct_rounding():
    # Python's printf formatting rounds the exact binary value, ties to even;
    # it serves as the reference for both notations.
    rng = random.Random(7)
    numbers = [0.125, 2.5, 0.5, 1.5, -0.375, 1e22, 5e-324, 1.7976931348623157e308]
    numbers += [rng.choice([1, -1]) * rng.random() * 10 ** rng.randint(-30, 30) for _ in range(60)]
    numbers += [rng.randint(-10**6, 10**6) / 8 for _ in range(30)]
    cases = []
    for x in numbers:
        for p in (0, 1, 2, 3, 7, 17, 40, 1024):
            cases.append((f"%.{p}f", x, "%.*f" % (p, x)))
            cases.append((f"%.{p}e", x, python_scientific(x, p)))
    lines = [f"x{i}:format:{pattern} {positional(x)}" for i, (pattern, x, _) in enumerate(cases)]
    doc = k.parse_active("!active\n" + "\n".join(lines))
    for i, (pattern, x, expected) in enumerate(cases):
        assert doc[f"x{i}"] == expected, (pattern, x)


@pytest.mark.parametrize(
    "items, expected",
    [
        (["1", "2", "'3'"], 6),
        (["1", "2.5"], 3.5),
        (["0.5", "0.5"], 1.0),
        (["1", "'x'", "null"], 1),
        (["2.0", "3", "'1e3'"], 1005),
        (["1", "'0.5'", "'0.5'"], 2.0),
        (["'1.5e0'", "true"], 1.5),
        (["9223372036854775807", "1"], 9.223372036854776e18),
        (["'inf'", "1"], math.inf),
        (["'nan'"], math.nan),
    ],
)
def test_sum(items, expected):
    check("x:sum\n" + "".join(f"  - {item}\n" for item in items), expected)


def test_sum_of_nothing_and_of_non_lists():
    check("x:split:;:sum ''", 0)
    check("x:sum 12", 12)


@pytest.mark.parametrize(
    "line, expected",
    [
        ("x:version:>=:1.2.9 '1.2.10'", True),
        ("x:version:<:1.2.9 '1.2.10'", False),
        ("x:version:==:1.2.0 '1.2'", True),
        ("x:version:~:1.0 '2.0'", False),
        ("x:version '1.0'", True),
        ("x:version:< '1.0'", False),
        ("x:version:!=:1.0.1 'v1.0'", True),
        ("x:version:==:5 '18446744073709551616.5'", True),
        ("x:version:>=:1 2", 2),
    ],
)
def test_version(line, expected):
    check(line, expected)
