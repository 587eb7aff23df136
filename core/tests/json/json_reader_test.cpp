/*
 * Tests read_json over its whole input range: valid documents, string escapes, numbers at the
 * limits of Int and Float, rejected input with its description, line and column, the nesting
 * limit, and large or hostile containers. Parse results are checked in one of three ways: reduced
 * to canonical JSON text, compared as Value trees, or for floats compared bit for bit. The last
 * test feeds the canonical writer's output back through the reader to show the two agree.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/time_budget.hpp"
#include "kivo/json/reader.hpp"
#include "kivo/json/writer.hpp"

using namespace kivo;

namespace {

// Expected value for magnitudes past the double range: the cases below show read_json rounds these
// to infinity instead of rejecting them.
const double kInf = std::numeric_limits<double>::infinity();

// Folds success and failure into one string so each case is a single EXPECT_EQ; the "ERROR: "
// prefix keeps a failed parse from ever matching an expected document.
std::string canonical(std::string_view text) {
  auto r = read_json(text);
  if (!r) return "ERROR: " + r.error().message();
  return to_canonical_json(*r);
}

}  // namespace

// Valid documents, compared through their canonical form (which also tells
// Int 1 from Float 1.0).
TEST(JsonReader, ValidDocuments) {
  // Canonical output sorts keys, so {"b":1,"a":...} comes back as {"a":...,"b":1}. A repeated key
  // keeps its last value ("a":3). "-0" is Int 0, but "-0.0" stays a negative Float, and any
  // fraction or exponent makes a Float ("1E2" gives 100.0).
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {" \t\r\n{\"b\":1,\"a\":[true,false,null]} \n", R"({"a":[true,false,null],"b":1})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ [ ] , { } , [ { } ] ]", "[[],{},[{}]]"},
      {R"({"a" : {"b" : [1 , 2.5 , "x"]}})", R"({"a":{"b":[1,2.5,"x"]}})"},
      {"\"top\"", R"("top")"},
      {"0", "0"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"1.0", "1.0"},
      {"1E2", "100.0"},
      {"1e-2", "0.01"},
      {"-1.5e+3", "-1500.0"},
      {"0.1", "0.1"},
      {"5e-324", "5e-324"},
      {"true", "true"},
      {"null", "null"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.in), c.want) << c.in;
}

TEST(JsonReader, StringEscapes) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("plain text longer than one word \n then more plain text")",
       "plain text longer than one word \n then more plain text"},
      {R"("\n")", "\n"},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    ASSERT_TRUE(r->is_string()) << c.in;
    EXPECT_EQ(r->as_string(), c.want) << c.in;
  }
  // Several escaped strings in one document: each gets its own text even
  // though they are decoded through one reused buffer.
  auto r = read_json(R"({"k\n1":"v\t1","k\n2":["\u0041",  "plain", "\"q\""]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Value(Object{{"k\n1", "v\t1"}, {"k\n2", Value(Array{"A", "plain", "\"q\""})}}));
}

// Integers inside int64 stay Int. One step past either end becomes a Float rounded to the nearest
// double, e.g. 9223372036854775808 is 2^63. The exponent applies to the whole digit string: "0."
// followed by 399 zeros and "1", with e400, is 10^-400 times 10^400, which is exactly 1.0 and not
// 0.
TEST(JsonReader, NumbersAtTheEdges) {
  const std::string zeros400(400, '0');
  const struct {
    std::string in;
    Value want;
  } cases[] = {
      {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"-9223372036854775809", Value(-9223372036854775808.0)},
      {"18446744073709551617", Value(18446744073709551616.0)},
      {"123456789012345678901234567890", Value(1.2345678901234568e29)},
      {"1e400", Value(kInf)},
      {"-1e400", Value(-kInf)},
      {"1" + zeros400, Value(kInf)},
      {"1e99999999999999999999999", Value(kInf)},
      {"1e-400", Value(0.0)},
      {"-1e-400", Value(-0.0)},
      {"0." + zeros400 + "1", Value(0.0)},
      {"0e99999999999999", Value(0.0)},
      {"0." + zeros400.substr(1) + "1e400", Value(1.0)},
      {"1" + zeros400 + "e-400", Value(1.0)},
      {"2.2250738585072011e-308", Value(2.2250738585072011e-308)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
      {"1.7976931348623159e308", Value(kInf)},
  };
  // The tag is checked first so Int and Float never pass as equal. Floats are compared as bit
  // patterns because == would treat -0.0 and 0.0 as equal and hide an off-by-one rounding.
  for (const auto& c : cases) {
    auto r = read_json(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    ASSERT_EQ(r->tag(), c.want.tag()) << c.in;
    if (r->is_float()) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r->as_float()), std::bit_cast<std::uint64_t>(c.want.as_float()))
          << c.in << " gave " << r->as_float();
    } else {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

// Lines and columns start at 1, and the column counts characters, not bytes. In the é€ case, "tru"
// starts at byte 11 but column 8. A lone \r does not end a line ("1\r\r2" reports column 4), while
// \r\n does. End-of-input errors point one past the last character, and escape errors point at the
// backslash.
TEST(JsonReader, InvalidDocuments) {
  const struct {
    std::string in;
    const char* what;
    std::size_t line, column;
  } cases[] = {
      {"", "unexpected end of input", 1, 1},
      {"  \n ", "unexpected end of input", 2, 2},
      {"{", "unexpected end of input", 1, 2},
      {"[1,", "unexpected end of input", 1, 4},
      {"[1,]", "expected value", 1, 4},
      {"{\"a\":1,}", "expected string key", 1, 8},
      {"{'a':1}", "expected string key", 1, 2},
      {"{\"a\" 1}", "expected ':'", 1, 6},
      {"[1 2]", "expected ',' or ']'", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}'", 1, 8},
      {"[1}", "expected ',' or ']'", 1, 3},
      {"1 2", "trailing characters", 1, 3},
      {"1\r\r2", "trailing characters", 1, 4},
      {"nulls", "trailing characters", 1, 5},
      {"tru", "invalid literal", 1, 1},
      {"[True]", "expected value", 1, 2},
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      {"1.", "invalid number", 1, 3},
      {"1.e5", "invalid number", 1, 3},
      {"-", "invalid number", 1, 2},
      {"-a", "invalid number", 1, 2},
      {"1e", "invalid number", 1, 3},
      {"1e+", "invalid number", 1, 4},
      {"NaN", "expected value", 1, 1},
      {"-Infinity", "invalid number", 1, 2},
      {"0x10", "trailing characters", 1, 2},
      {"\"abc", "unterminated string", 1, 5},
      {"\"a\\", "unterminated string", 1, 4},
      {"\"a\\x\"", "invalid escape", 1, 3},
      {"\"\\U0041\"", "invalid escape", 1, 2},
      {"\"\\u12G4\"", "invalid unicode escape", 1, 2},
      {"\"\\u12\"", "invalid unicode escape", 1, 2},
      {"\"\\ud800\"", "unpaired surrogate in unicode escape", 1, 2},
      {"\"\\udc00\\ud800\"", "unpaired surrogate in unicode escape", 1, 2},
      {"\"x\\ud800\\u0041\"", "unpaired surrogate in unicode escape", 1, 3},
      {"\"a\tb\"", "control character in string", 1, 3},
      {"\"a\nb\"", "control character in string", 1, 3},
      {"\"\x1f\"", "control character in string", 1, 2},
      {std::string("[1,\0]", 5), "expected value", 1, 4},
      {"[\n  1,\n  x\n]", "expected value", 3, 3},
      {"{\"\xc3\xa9\xe2\x82\xac\": tru}", "invalid literal", 1, 8},
      {"\xEF\xBB\xBF{}", "byte-order mark is not allowed", 1, 1},
      {"\"\xff\"", "invalid UTF-8", 1, 2},
      {"\"\x80\"", "invalid UTF-8", 1, 2},
      {"\"\xc0\xaf\"", "invalid UTF-8", 1, 2},
      {"\"\xe0\x80\xaf\"", "invalid UTF-8", 1, 2},
      {"\"\xed\xa0\x80\"", "invalid UTF-8", 1, 2},
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8", 1, 2},
      {"\"\xf5\x80\x80\x80\"", "invalid UTF-8", 1, 2},
      {"\"ab\xe2\x82\"", "invalid UTF-8", 1, 4},
      {"\"ab\xe2\x82", "invalid UTF-8", 1, 4},
      {"\xff", "invalid UTF-8", 1, 1},
      {"[1]\r\n\xc3", "invalid UTF-8", 2, 1},
      {"\xc3\xa9", "expected value", 1, 1},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().description, c.what) << c.in;
    EXPECT_EQ(r.error().line, c.line) << c.in;
    EXPECT_EQ(r.error().column, c.column) << c.in;
  }
}

// message() appends " at line L column C" to the description. With line and column 0, only the
// description is returned.
TEST(JsonReader, ErrorMessage) {
  auto r = read_json("[1,]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "expected value at line 1 column 4");
  EXPECT_EQ((JsonError{"no position", 0, 0}).message(), "no position");
}

// 128 open containers are allowed and the 129th is refused at its own opening brace. For objects
// each level adds the 5 characters {"a":, so the 129th '{' sits at column 128*5+1 = 641.
TEST(JsonReader, NestingLimit) {
  auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](int n) {
    std::string s;
    for (int i = 0; i < n - 1; ++i) s += "{\"a\":";
    s += "{}";
    s.append(n - 1, '}');
    return s;
  };
  EXPECT_TRUE(read_json(arrays(128)).has_value());
  EXPECT_TRUE(read_json(objects(128)).has_value());

  for (const std::string& deep : {arrays(129), objects(129)}) {
    auto r = read_json(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().description, "nesting deeper than 128 levels");
    EXPECT_EQ(r.error().line, 1u);
  }
  EXPECT_EQ(read_json(arrays(129)).error().column, 129u);
  EXPECT_EQ(read_json(objects(129)).error().column, 128u * 5 + 1);

  // Depth counts open containers, not the total number of them.
  std::string wide = "[";
  // 1000 sibling arrays, each 127 deep inside one outer array: the depth reaches 128 but never
  // exceeds it, so the document parses.
  for (int i = 0; i < 1000; ++i) wide += (i ? "," : "") + arrays(127);
  wide += "]";
  EXPECT_TRUE(read_json(wide).has_value());
}

// 100000 unclosed '[' must be refused at the depth limit rather than walked to the end. The time
// bound is scaled by kTimeScale for slow test hosts.
TEST(JsonReader, HostileDeepInputFailsFast) {
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& s : {std::string(100000, '['), std::string(100000, '[') + std::string(100000, ']'),
                               std::string(50000, '{') + "}"}) {
    auto r = read_json(s);
    ASSERT_FALSE(r.has_value());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1 * kivo::test::kTimeScale));
}

// 20000 keys are enough to take the object onto its hash index. The extra "k7" at the end replaces
// the earlier value without adding a member, so the size stays 20000.
TEST(JsonReader, LargeContainers) {
  // Many elements and members: containers close with all their children,
  // and a repeated key in a large (hash-indexed) object keeps the last value.
  std::string arr = "[";
  std::string obj = "{";
  for (int i = 0; i < 20000; ++i) {
    if (i) {
      arr += ",";
      obj += ",";
    }
    arr += "[" + std::to_string(i) + "]";
    obj += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  arr += "]";
  obj += ",\"k7\":\"last\"}";
  auto a = read_json(arr);
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->as_array().size(), 20000u);
  EXPECT_EQ(a->as_array()[12345], Value(Array{12345}));
  auto o = read_json(obj);
  ASSERT_TRUE(o.has_value());
  ASSERT_EQ(o->as_object().size(), 20000u);
  EXPECT_EQ(*o->as_object().find("k7"), Value("last"));
  EXPECT_EQ(*o->as_object().find("k19999"), Value(19999));
}

// The canonical writer's output reads back to an equal value.
TEST(JsonReader, ReadsCanonicalOutputBack) {
  // This value covers int64 min, 1e16, 0.1, a small negative exponent, a control byte and é in a
  // string, and an empty key holding null. Every one must read back equal to what the canonical
  // writer wrote.
  Value v(
      Object{{"s", "tab\there \"q\" \x01 \xc3\xa9"},
             {"n", Value(Array{0, -1, std::numeric_limits<std::int64_t>::min(), 0.1, -2.5e-7, 1e300, 1e16})},
             {"o", Value(Object{{"", nullptr}, {"t", true}, {"f", false}})}});
  auto r = read_json(to_canonical_json(v));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, v);
}
