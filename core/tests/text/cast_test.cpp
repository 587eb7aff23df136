#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "kivo/text/cast.hpp"

using namespace kivo;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Same variant and same payload; floats compare by bits so that -0.0, 0.0 and
// NaN are told apart.
::testing::AssertionResult Same(const Value& got, const Value& want) {
  if (got.tag() != want.tag()) {
    return ::testing::AssertionFailure()
           << "tag " << int(got.tag()) << " instead of " << int(want.tag()) << " (\""
           << value_to_string(got) << "\")";
  }
  if (got.is_float()) {
    double a = got.as_float(), b = want.as_float();
    if (std::isnan(a) && std::isnan(b)) return ::testing::AssertionSuccess();
    if (std::memcmp(&a, &b, sizeof a) != 0) {
      return ::testing::AssertionFailure() << a << " instead of " << b;
    }
    return ::testing::AssertionSuccess();
  }
  if (!(got == want)) {
    return ::testing::AssertionFailure()
           << "\"" << value_to_string(got) << "\" instead of \"" << value_to_string(want) << "\"";
  }
  return ::testing::AssertionSuccess();
}

Value Str(const std::string& s) { return Value(s); }

}  // namespace

TEST(Cast, TypesBySpelling) {
  const std::string big_int = "1" + std::string(400, '0') + ".0";
  const std::string tiny = "0." + std::string(400, '0') + "1";
  const struct {
    std::string text;
    Value want;
  } cases[] = {
      {"42", Value(42)},
      {"-42", Value(-42)},
      {"007", Value(7)},
      {"-0", Value(0)},
      {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Str("9223372036854775808")},
      {"-9223372036854775809", Str("-9223372036854775809")},
      {"+42", Str("+42")},
      {"4_2", Str("4_2")},
      {"0x10", Str("0x10")},
      {"12abc", Str("12abc")},
      {"--1", Str("--1")},
      {"3.14", Value(3.14)},
      {"-0.25", Value(-0.25)},
      {"-0.0", Value(-0.0)},
      {"0.1", Value(0.1)},
      // Halfway between 2^53 and 2^53 + 2: ties go to the even neighbour.
      {"9007199254740993.0", Value(9007199254740992.0)},
      {big_int, Value(kInf)},
      {"-" + big_int, Value(-kInf)},
      {tiny, Value(0.0)},
      {"3.", Str("3.")},
      {".5", Str(".5")},
      {"-.5", Str("-.5")},
      {"1e5", Str("1e5")},
      {"1.5e3", Str("1.5e3")},
      {"1.2.3", Str("1.2.3")},
      {"'a b'", Str("a b")},
      {"\"\"", Str("")},
      {"''", Str("")},
      {"'it's'", Str("it's")},
      {"\"say \"hi\"\"", Str("say \"hi\"")},
      {"'a", Str("'a")},
      {"'a\"", Str("'a\"")},
      {"'", Str("'")},
      {"'\\n'", Str("\\n")},
      {"", Str("")},
      {"-", Str("-")},
      {"true", Value(true)},
      {"false", Value(false)},
      {"null", Value(nullptr)},
      {"True", Str("True")},
      {"NULL", Str("NULL")},
      {"truex", Str("truex")},
      {"'42'", Str("42")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Same(cast(c.text), c.want)) << "text: " << c.text.substr(0, 40);
  }
}

TEST(Cast, TypeHints) {
  const struct {
    const char* text;
    const char* hint;
    Value want;
  } cases[] = {
      {"abc", "int", Value(0)},
      {"+7", "int", Value(7)},
      {"-7", "int", Value(-7)},
      {"007", "int", Value(7)},
      {"", "int", Value(0)},
      {"+", "int", Value(0)},
      {"-", "int", Value(0)},
      {"+-7", "int", Value(0)},
      {"-+7", "int", Value(0)},
      {" 7", "int", Value(0)},
      {"7.0", "int", Value(0)},
      {"9223372036854775808", "int", Value(0)},
      {"-9223372036854775808", "int", Value(std::numeric_limits<std::int64_t>::min())},
      {"1e3", "float", Value(1000.0)},
      {"x", "float", Value(0.0)},
      {".5", "float", Value(0.5)},
      {"5.", "float", Value(5.0)},
      {"+2.5", "float", Value(2.5)},
      {"-inf", "float", Value(-kInf)},
      {"1e999", "float", Value(kInf)},
      {"0x1p3", "float", Value(0.0)},
      {" 1.5", "float", Value(0.0)},
      {"1.5 ", "float", Value(0.0)},
      {"yes", "bool", Value(false)},
      {"True", "bool", Value(false)},
      {" true\t", "bool", Value(true)},
      {"true", "bool", Value(true)},
      {"42", "string", Str("42")},
      {"'q'", "string", Str("'q'")},
      {"", "string", Str("")},
      // Hints are matched exactly; anything else types by spelling.
      {"42", "Int", Value(42)},
      {"'a'", "Int", Str("a")},
      {"5", " int", Value(5)},
      {"1.5", "integer", Value(1.5)},
      {"x", "", Str("x")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Same(cast_typed_with(c.text, c.hint, true), c.want))
        << "text: '" << c.text << "' hint: '" << c.hint << "'";
  }
}

TEST(Cast, RandomHints) {
  // Off: the hint is ignored and the text types by spelling.
  for (const char* hint : {"random", "random:int", "random:bool", "random:float"}) {
    EXPECT_TRUE(Same(cast_typed_with("12", hint, false), Value(12))) << hint;
    EXPECT_TRUE(Same(cast_typed_with("x", hint, false), Str("x"))) << hint;
  }

  // On: the text is ignored and each call draws afresh.
  Value a = cast_typed_with("12", "random", true);
  Value b = cast_typed_with("12", "random", true);
  ASSERT_TRUE(a.is_int() && b.is_int());
  EXPECT_NE(a.as_int(), b.as_int());
  bool seen_true = false, seen_false = false;
  for (int i = 0; i < 200; ++i) {
    Value n = cast_typed_with("", i % 2 ? "random" : "random:int", true);
    ASSERT_TRUE(n.is_int());
    EXPECT_GE(n.as_int(), 0);
    EXPECT_LT(n.as_int(), 2147483647);

    Value f = cast_typed_with("x", "random:float", true);
    ASSERT_TRUE(f.is_float());
    double scaled = f.as_float() * 10000.0;
    EXPECT_GE(f.as_float(), 0.0);
    EXPECT_LE(f.as_float(), 0.9999);
    EXPECT_NEAR(scaled, std::round(scaled), 1e-6);

    Value t = cast_typed_with("x", "random:bool", true);
    ASSERT_TRUE(t.is_bool());
    (t.as_bool() ? seen_true : seen_false) = true;
  }
  EXPECT_TRUE(seen_true && seen_false);
}

TEST(Cast, GeneratorStateIsPerThread) {
  auto step = [](std::uint64_t s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  std::uint64_t first = next_random();
  std::uint64_t other_first = 0;
  std::thread t([&] {
    other_first = next_random();
    for (int i = 0; i < 1000; ++i) next_random();
  });
  t.join();
  // Draws in the other thread did not advance this thread's state.
  EXPECT_EQ(next_random(), step(first));
  EXPECT_NE(other_first, step(first));
  EXPECT_NE(first, 0u);
}

TEST(ParseDecimal, Reads) {
  const double denorm_min = std::numeric_limits<double>::denorm_min();
  const struct {
    std::string text;
    double want;
  } cases[] = {
      {"5", 5.0},
      {"5.", 5.0},
      {".5", 0.5},
      {"+5", 5.0},
      {"-5e-1", -0.5},
      {"1E+2", 100.0},
      {"5.e1", 50.0},
      {"007.50", 7.5},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"+INF", kInf},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e99999999999999999999", kInf},
      {"0e99999999999999999999", 0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.0001e-99999999999999", 0.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", kInf},
      {"2.4703282292062328e-324", denorm_min},  // just above half the smallest subnormal
      {"2.4703282292062327e-324", 0.0},
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740995", 9007199254740996.0},
      {"1" + std::string(5000, '0') + "e-5000", 1.0},
  };
  for (const auto& c : cases) {
    auto got = parse_decimal(c.text);
    ASSERT_TRUE(got.has_value()) << c.text.substr(0, 40);
    EXPECT_TRUE(Same(Value(*got), Value(c.want))) << c.text.substr(0, 40);
  }
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    auto got = parse_decimal(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}

TEST(ParseDecimal, RejectsOtherForms) {
  for (const char* text : {"", " ", ".", "+", "-", "+.", "e5", ".e5", "1e", "1e+", "1e-", "1.2.3",
                           "0x10", "0x1p3", "1_0", "1 2", "++1", "+-1", "1.5f", "infx", "in",
                           "infinit", "nanx", "nan(1)", "+ 1", "1e5.5", "\xd9\xa1", "1,5",
                           " 1.5", "1.5\t", "\xc2\xa0" "1.5", "inf "}) {
    EXPECT_FALSE(parse_decimal(text).has_value()) << "'" << text << "'";
  }
}

TEST(Constraints, Parses) {
  using Enum = std::vector<std::string>;
  const struct {
    const char* text;
    Constraints want;
  } cases[] = {
      {"", {}},
      {"min:1, max:10", {.min = 1.0, .max = 10.0}},
      {"min: 1e3", {.min = 1000.0}},
      {"min:-inf , max: +.5", {.min = -kInf, .max = 0.5}},
      {"min:abc", {}},
      {"min:5, min:x", {}},
      {"min:x, min:5", {.min = 5.0}},
      {"required,readonly", {.required = true, .readonly = true}},
      {" required , , readonly ", {.required = true, .readonly = true}},
      {"Required", {}},
      {"required:yes", {}},
      {"enum:red|green|blue", {.enum_values = Enum{"red", "green", "blue"}}},
      {"enum:a | b", {.enum_values = Enum{"a ", " b"}}},
      {"enum:", {.enum_values = Enum{""}}},
      {"enum:a||b|", {.enum_values = Enum{"a", "", "b", ""}}},
      {"pattern:^[a-z]+$", {.pattern = "^[a-z]+$"}},
      {"pattern:a,b", {.pattern = "a"}},
      {"pattern: x:y ", {.pattern = "x:y"}},
      {"type:int, foo:bar, baz", {.type_name = "int"}},
      {"type : string", {.type_name = "string"}},
      {"type:int, type:float", {.type_name = "float"}},
      {"Min:1, MAX:2", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_constraints(c.text), c.want) << "'" << c.text << "'";
  }
}

TEST(Constraints, EnumKeepsAtMost4096Values) {
  std::string text = "enum:";
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + "|";
  Constraints c = parse_constraints(text);
  ASSERT_TRUE(c.enum_values.has_value());
  ASSERT_EQ(c.enum_values->size(), 4096u);
  EXPECT_EQ(c.enum_values->front(), "0");
  EXPECT_EQ(c.enum_values->back(), "4095");
}
