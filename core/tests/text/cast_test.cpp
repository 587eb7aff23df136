/*
 * Checks how cast_scalar and cast_typed_scalar turn scalar text into a Value. Three cases are
 * covered: typing by spelling alone, typing under an exactly matched type hint, and random hints
 * that are honoured only when enabled. Each cast result passes through scalar_value to get the
 * owning Value. The result is compared with the expected one by tag and payload.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "kivo/text/cast.hpp"

using namespace kivo;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Same variant and same payload; floats compare by bits so that -0.0, 0.0 and
// NaN are told apart.
::testing::AssertionResult Same(const Value& got, const Value& want) {
  // Tags are compared first; the failure message adds value_to_string of the result so the wrongly
  // typed value can be seen.
  if (got.tag() != want.tag()) {
    return ::testing::AssertionFailure() << "tag " << int(got.tag()) << " instead of " << int(want.tag())
                                         << " (\"" << value_to_string(got) << "\")";
  }
  if (got.is_float()) {
    double a = got.as_float(), b = want.as_float();
    // Any two NaNs count as equal whatever their payload or sign; other floats must match bit for
    // bit, so -0.0 and 0.0 differ.
    if (std::isnan(a) && std::isnan(b)) return ::testing::AssertionSuccess();
    if (std::memcmp(&a, &b, sizeof a) != 0) {
      return ::testing::AssertionFailure() << a << " instead of " << b;
    }
    return ::testing::AssertionSuccess();
  }
  // Non-float values fall back to Value's own equality.
  if (!(got == want)) {
    return ::testing::AssertionFailure()
           << "\"" << value_to_string(got) << "\" instead of \"" << value_to_string(want) << "\"";
  }
  return ::testing::AssertionSuccess();
}

// Builds a string Value, so that expected texts read the same as the input.
Value Str(const std::string& s) { return Value(s); }

// The owning values of the casts, as the parser stores them.
Value cast_value(std::string_view text) { return scalar_value(cast_scalar(text)); }
Value cast_hinted(std::string_view text, std::string_view hint, bool random_hints) {
  return scalar_value(cast_typed_scalar(text, hint, random_hints));
}

}  // namespace

TEST(Cast, TypesBySpelling) {
  // big_int is a 401-digit integer part with ".0", a float spelling beyond the double range; tiny
  // has 400 zeros after the point, below the smallest subnormal, so it becomes 0.0.
  const std::string big_int = "1" + std::string(400, '0') + ".0";
  const std::string tiny = "0." + std::string(400, '0') + "1";
  // By spelling, an optional '-' and digits give an int when they fit int64, otherwise the text
  // stays a string. '+', underscores, hex and exponents also stay strings, and so does a point
  // without digits on both sides. Quotes are stripped only when both ends match the same quote
  // character; inner quotes and backslashes are kept literally. Only lowercase true, false and
  // null are keywords, and the quoted '42' is a string.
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
  // Texts are cut to 40 characters in messages because of the 400-digit cases.
  for (const auto& c : cases) {
    EXPECT_TRUE(Same(cast_value(c.text), c.want)) << "text: " << c.text.substr(0, 40);
  }
}

TEST(Cast, TypeHints) {
  // Under "int", only one optional sign and digits within int64 are accepted, and anything else
  // gives 0. "float" also takes exponents, bare points, '+' and inf, but gives 0.0 for hex floats
  // and surrounding spaces. "bool" gives true only for "true", even with spaces or tabs around it.
  // "string" keeps the text verbatim, quotes included.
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
  // Random hints are enabled here, but no hint in the table starts with "random".
  for (const auto& c : cases) {
    EXPECT_TRUE(Same(cast_hinted(c.text, c.hint, true), c.want))
        << "text: '" << c.text << "' hint: '" << c.hint << "'";
  }
}

TEST(Cast, RandomHints) {
  // Off: the hint is ignored and the text types by spelling.
  for (const char* hint : {"random", "random:int", "random:bool", "random:float"}) {
    // With random hints off, each "random" form is treated like an unknown hint, so "12" still
    // becomes an int and "x" a string.
    EXPECT_TRUE(Same(cast_hinted("12", hint, false), Value(12))) << hint;
    EXPECT_TRUE(Same(cast_hinted("x", hint, false), Str("x"))) << hint;
  }

  // On: the text is ignored and each call draws afresh.
  Value a = cast_hinted("12", "random", true);
  Value b = cast_hinted("12", "random", true);
  ASSERT_TRUE(a.is_int() && b.is_int());
  EXPECT_NE(a.as_int(), b.as_int());
  bool seen_true = false, seen_false = false;
  for (int i = 0; i < 200; ++i) {
    // "random" and "random:int" are used in alternate iterations; both must give an int in [0,
    // 2147483647).
    Value n = cast_hinted("", i % 2 ? "random" : "random:int", true);
    ASSERT_TRUE(n.is_int());
    EXPECT_GE(n.as_int(), 0);
    EXPECT_LT(n.as_int(), 2147483647);

    Value f = cast_hinted("x", "random:float", true);
    ASSERT_TRUE(f.is_float());
    // Random floats lie in [0, 0.9999] with at most four decimals, so scaling by 10000 must land
    // within 1e-6 of an integer; for example, 0.1234 gives 1234.
    double scaled = f.as_float() * 10000.0;
    EXPECT_GE(f.as_float(), 0.0);
    EXPECT_LE(f.as_float(), 0.9999);
    EXPECT_NEAR(scaled, std::round(scaled), 1e-6);

    Value t = cast_hinted("x", "random:bool", true);
    ASSERT_TRUE(t.is_bool());
    (t.as_bool() ? seen_true : seen_false) = true;
  }
  // Over 200 draws, "random:bool" must have produced both true and false.
  EXPECT_TRUE(seen_true && seen_false);
}
