// Module JSON, the text marker modules receive, and the reading of the
// texts they answer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kivo/json/reader.hpp"
#include "kivo/json/writer.hpp"

using namespace kivo;

TEST(ModuleJson, Values) {
  // Keys go in z before a. The expected text keeps that insertion order, whereas canonical JSON
  // sorts keys.
  Object o;
  o.insert("z", Value(1));
  o.insert("a", Value::secret("s"));
  const struct {
    Value v;
    const char* want;
  } cases[] = {
      {Value(), "null"},
      {Value(false), "false"},
      {Value(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Value(3.0), "3.0"},
      {Value(0.1), "0.1"},
      {Value(1e16), "1e16"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(0.00001), "0.00001"},
      {Value(-0.0), "-0.0"},
      {Value(std::nan("")), "null"},
      {Value(-std::numeric_limits<double>::infinity()), "null"},
      {Value("q\"b\\s/\x7f\x1f\r"), R"("q\"b\\s/)"
                                    "\x7f"
                                    R"(\u001f\r")"},
      {Value(Array{Value(1), Value(Array{}), Value(Object{})}), "[1,[],{}]"},
      {Value(std::move(o)), R"({"z":1,"a":"[SECRET]"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(module_json(c.v), c.want);
}

TEST(ModuleJson, ReadBackByTheReader) {
  // The largest int64 stays an integer. 2^64 - 1 does not fit and is read as a float, and 1.0 is a
  // float because of its point. With a given twice, the later value wins.
  auto v = read_json(R"({"i":9223372036854775807,"u":18446744073709551615,"f":1.0,"a":1,"a":2})");
  ASSERT_TRUE(v) << v.error().message();
  const Object& o = v->as_object();
  EXPECT_TRUE(o.find("i")->is_int());
  EXPECT_TRUE(o.find("u")->is_float());
  EXPECT_TRUE(o.find("f")->is_float());
  EXPECT_EQ(*o.find("a"), Value(2));
  // Input cut off after the colon fails, and the message gives a line number.
  auto bad = read_json("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("line 1"), std::string::npos) << bad.error().message();
}

// The short escapes canonical JSON does not use, every other control as
// \u00XX, and keys escaped like values.
TEST(ModuleJson, Escapes) {
  // Every byte from 0x00 to 0x1F, in order, so each control's escape can be checked in one string.
  std::string s;
  for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
  EXPECT_EQ(module_json(Value(s)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019"
            "\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
  Object o;
  o.insert("a\bb", Value("\f"));
  EXPECT_EQ(module_json(Value(std::move(o))), R"({"a\bb":"\f"})");
  // The quoted, escaped string is added after the existing "x" rather than replacing it.
  std::string appended = "x";
  append_module_json_string(appended, "\"\\");
  EXPECT_EQ(appended, R"(x"\"\\")");
}

// Arrays nested 129 deep: the innermost one, past MAX_WRITE_DEPTH, is null.
TEST(ModuleJson, DepthCap) {
  Value v = Value(Array{});
  // MAX_WRITE_DEPTH + 1 arrays wrap the empty one. Those at depths 0 to MAX_WRITE_DEPTH are
  // written, and the empty one past them is null.
  for (int i = 0; i < MAX_WRITE_DEPTH + 1; ++i) v = Value(Array{std::move(v)});
  const std::string text = module_json(v);
  const std::string open(static_cast<std::size_t>(MAX_WRITE_DEPTH) + 1, '[');
  const std::string close(static_cast<std::size_t>(MAX_WRITE_DEPTH) + 1, ']');
  EXPECT_EQ(text, open + "null" + close);
  std::string appended = "[";
  // The value is added right after the existing '[' with no separator.
  append_module_json(appended, Value(Array{Value(1)}));
  EXPECT_EQ(appended, "[[1]");
}
