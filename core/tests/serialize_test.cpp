/*
 * Tests the text writers against exact output: serialize renders a Value as indented document
 * text, format_primitive renders a scalar or an inline list, value_to_string gives the plain text
 * of a scalar, and float_to_positional writes a double with no exponent. Table tests pin the exact
 * strings, two tests pin where the max-depth marker replaces an object, and a random test checks
 * that positional floats read back bit for bit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "kivo/writers.hpp"

using namespace kivo;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// Keys of an object directly under another object are sorted (b, a becomes a, b), yet an object
// inside a list keeps insertion order (z before a). A multi-line string is written as "key |" with
// its lines two spaces deeper; CRLF ends a line, a final LF adds no line, and a lone CR stays in
// the text. An empty object in a list writes no line, an empty list or nested object writes only
// its key, and an empty string leaves "e " with its trailing space.
TEST(Serialize, DocumentTable) {
  const struct {
    const char* name;
    Value v;
    std::string text;
  } cases[] = {
      {"sorted keys, nested object", Value(Object{{"b", 2}, {"a", Value(Object{{"x", true}})}}),
       "a\n  x true\nb 2\n"},
      {"multi-line string", Value(Object{{"s", "one\ntwo"}}), "s |\n  one\n  two\n"},
      {"CRLF dropped, final LF adds no line", Value(Object{{"s", "a\r\nb\r\n"}}), "s |\n  a\n  b\n"},
      {"empty inner line kept", Value(Object{{"s", "x\n\ny"}}), "s |\n  x\n  \n  y\n"},
      {"lone CR stays, trailing CR stays", Value(Object{{"s", "a\rb\nc\r"}}), "s |\n  a\rb\n  c\r\n"},
      {"only a line feed", Value(Object{{"s", "\n"}}), "s |\n  \n"},
      {"list of scalars and an inline list", Value(Object{{"l", Value(Array{1, "x", Value(Array{2, 3})})}}),
       "l\n  - 1\n  - x\n  - [2, 3]\n"},
      {"list of objects keeps insertion order",
       Value(Object{{"l", Value(Array{Value(Object{{"z", 1}, {"a", "s"}}), Value(Object{}),
                                      Value(Object{{"k", Value(Object{{"z", 1}})}})})}}),
       "l\n  - z 1\n    a s\n  - k [Object]\n"},
      {"empty list", Value(Object{{"l", Value(Array{})}}), "l\n"},
      {"scalars", Value(Object{{"f", 2.0}, {"g", 0.5}, {"n", nullptr}, {"e", ""}, {"p", Value::secret("pw")}}),
       "e \nf 2.0\ng 0.5\nn null\np [SECRET]\n"},
      {"empty nested object writes only its key", Value(Object{{"o", Value(Object{})}, {"p", 1}}), "o\np 1\n"},
      {"indentation two levels down",
       Value(Object{{"a", Value(Object{{"b", Value(Object{{"l", Value(Array{Value(Object{{"k", 1}, {"j", 2}}), 3})},
                                                           {"s", "1\n2"}})}})}}),
       "a\n  b\n    l\n      - k 1\n        j 2\n      - 3\n    s |\n      1\n      2\n"},
      {"empty object", Value(Object{}), ""},
      {"top-level list", Value(Array{1, 2}), "[1, 2]"},
      {"top-level string", Value("as is\n"), "as is\n"},
  };
  // Depth 0 means no indentation; the top-level list is written inline with no newline, and a
  // top-level string is written unchanged.
  for (const auto& c : cases) EXPECT_EQ(serialize(c.v, 0), c.text) << c.name;
}

// Each depth level adds two spaces, so depth 2 gives four; depth 129 is already the limit, so the
// whole object becomes the marker line.
TEST(Serialize, StartingDepthIndents) {
  EXPECT_EQ(serialize(Value(Object{{"a", 1}}), 2), "    a 1\n");
  EXPECT_EQ(serialize(Value(Object{{"a", 1}}), 129), "[kivo:max-depth]\n");
}

TEST(Serialize, ChainOf130ObjectsStopsAtDepth129) {
  Value chain = Value(Object{{"leaf", 1}});
  // One leaf object plus 129 wrappers makes 130 objects; each wrapper prints "k" indented 2 *
  // depth spaces, and the leaf at depth 129 becomes the unindented marker, so "leaf 1" never
  // appears.
  for (int i = 0; i < 129; ++i) chain = Value(Object{{"k", std::move(chain)}});
  // Objects sit at depths 0..129; the one at depth 129 is replaced.
  std::string want;
  for (int d = 0; d < 129; ++d) want += std::string(2 * d, ' ') + "k\n";
  want += "[kivo:max-depth]\n";
  EXPECT_EQ(serialize(chain, 0), want);
}

// Strings come out raw, without quotes or escapes. Every float keeps a fractional part and no
// exponent: 1e20 gives 21 digits then ".0", 5e-324 gives 323 zeros after the point then 5, and
// even NaN and the infinities end in ".0". Objects inside lists print as [Object].
TEST(FormatPrimitive, Table) {
  const struct {
    Value v;
    std::string text;
  } cases[] = {
      {Value("say \"hi\"\n"), "say \"hi\"\n"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(42), "42"},
      {Value(3.0), "3.0"},
      {Value(-0.0), "-0.0"},
      {Value(0.1), "0.1"},
      {Value(-2.5), "-2.5"},
      {Value(1e20), "100000000000000000000.0"},
      {Value(1e-7), "0.0000001"},
      {Value(1.5e300), "15" + std::string(299, '0') + ".0"},
      {Value(5e-324), "0." + std::string(323, '0') + "5"},
      {Value(std::nan("")), "NaN.0"},
      {Value(kInf), "inf.0"},
      {Value(-kInf), "-inf.0"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(nullptr), "null"},
      {Value(Array{}), "[]"},
      {Value(Array{Value(Array{})}), "[[]]"},
      {Value(Array{1, "x", Value(Array{2, Value(Array{3.0, Value(Object{})})}), nullptr}), "[1, x, [2, [3.0, [Object]]], null]"},
      {Value(Object{{"a", 1}}), "[Object]"},
      {Value::secret("pw"), "[SECRET]"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_primitive(c.v), c.text);
}

// Each level is an array holding the previous level and then 1, so the expected text is 20,000
// opening brackets, one "]" for the innermost empty array, and 19,999 copies of ", 1]".
TEST(FormatPrimitive, DeepInlineListDoesNotRecurse) {
  constexpr int kLevels = 20000;
  Value v = Value::empty_array();
  for (int i = 1; i < kLevels; ++i) {
    Array a;  // not an initializer list, which would copy the whole subtree
    a.push_back(std::move(v));
    a.push_back(Value(1));
    v = Value(std::move(a));
  }
  std::string want;
  want.append(kLevels, '[');
  want += "]";
  for (int i = 1; i < kLevels; ++i) want += ", 1]";
  EXPECT_EQ(format_primitive(v), want);
  // Tear the value down from the top without deep destructor recursion.
  while (v.is_array() && !v.as_array().empty()) {
    Value child = std::move(v.as_array()[0]);
    v = std::move(child);
  }
}

// An integral float drops its ".0" (3.0 gives "3") and -0.0 loses its sign; NaN and the infinities
// carry no ".0"; arrays and objects give an empty string.
TEST(ValueToString, Table) {
  const struct {
    Value v;
    const char* text;
  } cases[] = {
      {Value("text"), "text"},
      {Value(-17), "-17"},
      {Value(2.5), "2.5"},
      {Value(3.0), "3"},
      {Value(-7.0), "-7"},
      {Value(-0.0), "0"},
      {Value(9.2e18), "9200000000000000000"},
      {Value(9223372036854775808.0), "9223372036854776000"},  // 2^63: shortest digits, positional
      {Value(1e19), "10000000000000000000"},
      {Value(0.1), "0.1"},
      {Value(-1e-7), "-0.0000001"},
      {Value(std::nan("")), "NaN"},
      {Value(kInf), "inf"},
      {Value(-kInf), "-inf"},
      {Value(true), "true"},
      {Value(nullptr), "null"},
      {Value::secret("pw"), "[SECRET]"},
      {Value(Array{1, 2}), ""},
      {Value(Object{{"a", 1}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_string(c.v), c.text);
}

// Positional text of random doubles reads back exactly, has no exponent and
// carries no more significant digits than the shortest scientific form.
TEST(FloatToPositional, RandomDoublesRoundTrip) {
  // The fixed seed keeps the run repeatable, and raw 64-bit patterns cover both signs, subnormals
  // and the full exponent range; NaN and the infinities are skipped.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    double f = std::bit_cast<double>(rng());
    if (!std::isfinite(f)) continue;
    const std::string text = float_to_positional(f);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = 0;
    // from_chars must consume the whole text, and comparing bits also tells -0.0 from 0.0, which
    // == would not.
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(f)) << text;

    std::string digits;
    for (char c : text)
      if (c >= '0' && c <= '9') digits.push_back(c);
    // Stripping leading and trailing zeros leaves only significant digits: "0.0000001" and
    // "100000.0" both reduce to "1".
    digits.erase(0, digits.find_first_not_of('0'));
    if (digits.empty()) continue;  // zero
    digits.erase(digits.find_last_not_of('0') + 1);
    char sci[64];
    // to_chars with no precision gives the shortest text that reads back, so counting digits
    // before the 'e' gives the shortest digit count, e.g. 2 for 1.5e+300.
    auto s = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
    std::size_t shortest = 0;
    for (const char* p = sci; p < s.ptr && *p != 'e'; ++p) shortest += (*p >= '0' && *p <= '9');
    ASSERT_LE(digits.size(), shortest) << text;
  }
}
