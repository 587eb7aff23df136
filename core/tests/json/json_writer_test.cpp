/*
 * Tests the JSON writer's float layout, string escaping, canonical output of whole values and its
 * depth cap, using small helpers that append into a fresh string. Tables of inputs and expected
 * texts cover fixed cases. Two brute-force tests check random doubles against std::from_chars and
 * std::to_chars, and check every byte value at every position of a string. Canonical output sorts
 * object keys by their bytes, masks secrets, and writes null for anything nested past the cap.
 * write_json_depth shows that the cap counts from a given starting depth and that output is
 * appended to what the buffer already holds.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "kivo/json/writer.hpp"

using namespace kivo;

namespace {

// Starts from an empty buffer, so the result is exactly the float's text with nothing left over
// from earlier output.
std::string float_json(double f) {
  std::string out;
  append_json_float(out, f);
  return out;
}

// The returned text includes the surrounding quotes, as the tables below expect.
std::string string_json(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

// Builds levels arrays with an empty one innermost: levels 1 gives [] and levels 3 gives [[[]]].
// Each wrap moves the previous value in, so no level is copied.
Value nested_arrays(int levels) {
  Value v = Value::empty_array();
  for (int i = 1; i < levels; ++i) v = Value(Array{std::move(v)});
  return v;
}

}  // namespace

// Positional form always keeps a fraction, so integral values end in .0. Exponent form drops the
// .0 and writes neither a plus sign nor leading zeros in the exponent. 1e16 is the first power of
// ten in exponent form, and 1e-6 is the first below the positional range. Non-finite values have
// no JSON form and become null, while negative zero keeps its sign.
TEST(JsonFloat, LayoutTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1234567890123456.5, "1234567890123456.5"},
      {12.34, "12.34"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {0.001234, "0.001234"},
      {0.00001, "0.00001"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1e100, "1e100"},
      {123456789012345678.0, "1.2345678901234568e17"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {1e-6, "1e-6"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  // Streaming the expected text names the failing row, since the loop has no index.
  for (const auto& c : cases) EXPECT_EQ(float_json(c.value), c.text) << c.text;
}

// Over many random bit patterns: the text reads back to the same double, uses
// the shortest digits, and switches to exponent form exactly outside
// [1e-5, 1e16).
TEST(JsonFloat, RandomDoublesRoundTripWithShortestDigits) {
  // A fixed seed makes any failing value reproducible from run to run.
  std::mt19937_64 rng(20240611);
  int checked = 0;
  for (int i = 0; i < 300000; ++i) {
    // Mix full random bit patterns with values of everyday magnitude.
    double f = (i % 2) ? std::bit_cast<double>(rng())
                       : std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 90);
    // NaN, infinity and zero have fixed texts in the layout table, so they are left out here. The
    // scaled branch multiplies a 53-bit integer by 2^-90 up to 2^29, which lands on both sides of
    // the switch range.
    if (!std::isfinite(f) || f == 0.0) continue;
    // Counts the values actually tested, for the check after the loop.
    ++checked;
    const std::string text = float_json(f);

    double back = 0.0;
    // from_chars must consume the whole text without error. The parsed bits must equal the
    // original bits, which catches any last-digit difference.
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc{}) << text;
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(f)) << text;

    const double mag = std::fabs(f);
    // The expected layout follows from magnitude alone: 0.00001 and 12345.0 are positional, while
    // 9.9e-6 and 1e16 are not.
    const bool positional = mag >= 1e-5 && mag < 1e16;
    ASSERT_EQ(text.find('e') == std::string::npos, positional) << text;
    // A trailing .0 appears only for integral values written positionally. An exponent-form
    // integer such as 1e20 carries none.
    ASSERT_EQ(text.ends_with(".0"), positional && f == std::trunc(f)) << text;

    // Significant digits of the output versus the shortest scientific form.
    std::string mantissa = text.substr(0, text.find('e'));
    // Keeps only the decimal digits of the mantissa, dropping the sign and the point.
    std::string digits;
    for (char c : mantissa)
      if (c >= '0' && c <= '9') digits.push_back(c);
    // Trims leading zeros (from 0.00123) and trailing zeros (from 1500.0), leaving the significant
    // digits: 0.00123 gives 123.
    digits.erase(0, digits.find_first_not_of('0'));
    digits.erase(digits.find_last_not_of('0') + 1);
    char sci[64];
    // Scientific to_chars without a precision gives the shortest digits that read back, for
    // example 1.5e-07. Its mantissa starts with a nonzero digit, so only trailing zeros need
    // trimming.
    auto s = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
    std::string shortest;
    for (const char* p = sci; p < s.ptr && *p != 'e'; ++p)
      if (*p >= '0' && *p <= '9') shortest.push_back(*p);
    shortest.erase(shortest.find_last_not_of('0') + 1);
    ASSERT_EQ(digits, shortest) << text;
  }
  // Only about one random bit pattern in 2,048 is NaN or infinity, and the scaled integers are
  // almost never zero, so nearly all 300,000 values get checked.
  EXPECT_GT(checked, 250000);
}

TEST(JsonString, EscapeTable) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"a\tb\"c\x07", R"("a\tb\"c\u0007")"},
      {"\n\r\\", R"("\n\r\\")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"/ \x7f \xc3\xa9", "\"/ \x7f \xc3\xa9\""},
      {"\xff\xfe\xc0", "\"\xff\xfe\xc0\""},  // never validated or altered
      {"", R"("")"},
      {"0123456789abcdef\"0123456789abcdef", R"("0123456789abcdef\"0123456789abcdef")"},
  };
  for (const auto& c : cases) EXPECT_EQ(string_json(c.in), c.out) << c.out;
}

// Every byte value at every offset of a string longer than one 8-byte word,
// so both the word-at-a-time scan and the byte tail see each special byte.
TEST(JsonString, EveryByteAtEveryOffset) {
  // A reference escaper written byte by byte, independent of the writer, using the same rules as
  // the table above.
  auto expected_escape = [](unsigned char b) -> std::string {
    switch (b) {
      case '\t':
        return "\\t";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
    }
    if (b < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      return buf;
    }
    return std::string(1, static_cast<char>(b));
  };
  for (int b = 0; b < 256; ++b) {
    // With 19 bytes read eight at a time, positions 0 to 15 fill two whole words and 16 to 18 fall
    // in a 3-byte tail.
    for (int pos = 0; pos < 19; ++pos) {
      std::string in(19, 'x');
      in[pos] = static_cast<char>(b);
      // The padding 'x' needs no escape, so the expected text is pos x's, the escaped byte, then
      // 18 - pos x's, all inside quotes.
      std::string want = "\"" + std::string(pos, 'x') + expected_escape(static_cast<unsigned char>(b)) +
                         std::string(18 - pos, 'x') + "\"";
      ASSERT_EQ(string_json(in), want) << "byte " << b << " at " << pos;
    }
  }
}

// Integers print with no fraction across the whole int64 range, and doubles follow the float
// layout. A secret becomes the string [SECRET] wherever it sits, including as an object value.
TEST(JsonWriter, ScalarsAndSecret) {
  const struct {
    Value v;
    const char* text;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Value(1.5), "1.5"},
      {Value("x\ny"), R"("x\ny")"},
      {Value::secret("hunter2"), R"("[SECRET]")"},
      {Value(Object{{"pw", Value::secret("hunter2")}}), R"({"pw":"[SECRET]"})"},
      {Value(Array{}), "[]"},
      {Value(Object{}), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_canonical_json(c.v), c.text);
}

TEST(JsonWriter, KeysSortedByteWise) {
  Value v(Object{{"b", 1}, {"a", Value(Array{true, nullptr, 1.5})}});
  EXPECT_EQ(to_canonical_json(v), R"({"a":[true,null,1.5],"b":1})");

  // Uppercase letters (0x41 to 0x5A) sort before underscore (0x5F), which sorts before lowercase,
  // so the order is by byte and not by letter.
  Value case_order(Object{{"a", 1}, {"_", 2}, {"B", 3}});
  EXPECT_EQ(to_canonical_json(case_order), R"({"B":3,"_":2,"a":1})");

  // Non-ASCII keys sort by their bytes (0xC3 after 'z'); prefixes first; a
  // NUL byte sorts below every other byte.
  Value bytes(Object{{"\xc3\xa9", 1}, {"z", 2}, {"ab", 3}, {std::string("a\0", 2), 4}, {"a", 5}});
  EXPECT_EQ(to_canonical_json(bytes), "{\"a\":5,\"a\\u0000\":4,\"ab\":3,\"z\":2,\"\xc3\xa9\":1}");

  // Keys needing escapes are written escaped.
  Value esc(Object{{"q\"", 1}});
  EXPECT_EQ(to_canonical_json(esc), R"({"q\"":1})");
}

// Many unsorted objects nested inside each other and inside arrays: each
// level sorts its own keys while its children reuse the shared sort space.
TEST(JsonWriter, NestedUnsortedObjects) {
  // Inserts keys in reverse letter order. Output in a-to-t order therefore shows the writer sorted
  // them rather than keeping insertion order.
  auto make = [](int width, Value leaf) {
    Object o;
    for (int i = width - 1; i >= 0; --i) o.insert(std::string(1, static_cast<char>('a' + i)), leaf);
    return Value(std::move(o));
  };
  Value inner = make(20, Value(1));
  Value middle = make(20, Value(Array{inner, inner}));
  // Three outer keys, each holding a 20-key object whose values are arrays of two 20-key objects:
  // 3 × 20 × 2 = 120 inner objects are sorted beneath the outer levels.
  Value outer = make(3, middle);

  // The expected text is built by hand in sorted order, independently of the writer.
  std::string inner_text = "{";
  for (int i = 0; i < 20; ++i) {
    if (i) inner_text += ",";
    inner_text += "\"" + std::string(1, static_cast<char>('a' + i)) + "\":1";
  }
  inner_text += "}";
  std::string middle_text = "{";
  for (int i = 0; i < 20; ++i) {
    if (i) middle_text += ",";
    middle_text +=
        "\"" + std::string(1, static_cast<char>('a' + i)) + "\":[" + inner_text + "," + inner_text + "]";
  }
  middle_text += "}";
  std::string want = "{\"a\":" + middle_text + ",\"b\":" + middle_text + ",\"c\":" + middle_text + "}";
  EXPECT_EQ(to_canonical_json(outer), want);
}

TEST(JsonWriter, DepthCap) {
  // 129 levels (depths 0..128) are written in full.
  std::string full = to_canonical_json(nested_arrays(129));
  EXPECT_EQ(full, std::string(129, '[') + std::string(129, ']'));

  // With 130 levels the array at depth 129 becomes null.
  std::string capped = to_canonical_json(nested_arrays(130));
  EXPECT_EQ(capped, std::string(129, '[') + "null" + std::string(129, ']'));

  // 129 wraps around {"k":1} give 130 objects. The innermost one sits at depth 129 and becomes
  // null, so its 1 is never written.
  Value chain = Value(Object{{"k", 1}});
  for (int i = 0; i < 129; ++i) chain = Value(Object{{"k", std::move(chain)}});
  std::string obj_want;
  for (int i = 0; i < 129; ++i) obj_want += "{\"k\":";
  obj_want += "null" + std::string(129, '}');
  EXPECT_EQ(to_canonical_json(chain), obj_want);

  // The starting depth counts, and output is appended to what is there.
  std::string out = "x";
  // The outer array sits at depth 127 and [2] at depth 128, so the 2 at depth 129 becomes null.
  // Scalars past the cap are replaced too, not only containers.
  write_json_depth(out, Value(Array{1, Value(Array{2})}), 127);
  EXPECT_EQ(out, "x[1,[null]]");
  out.clear();
  // A start already past the cap writes null even for a plain string.
  write_json_depth(out, Value("deep"), 129);
  EXPECT_EQ(out, "null");
}
