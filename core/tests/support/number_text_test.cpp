/*
 * Checks the decimal text helpers. parse_decimal is tested on the spellings it accepts and rejects
 * and on its rounding at the edges of the double range. It must agree with read_checked_decimal on
 * unsigned bodies. float_to_positional and append_float_with_point must write exponent-free text
 * that parses back to the same bits, and append_int is checked up to the int64 limits. Expected
 * doubles are compared with a bitwise helper, so the sign of a zero counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "kivo/support/number_text.hpp"

using namespace kivo;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Same bits, so that -0.0 and 0.0 are told apart.
::testing::AssertionResult Same(double got, double want) {
  // Compares the bytes of the two doubles instead of using ==, because == holds -0.0 and 0.0
  // equal; two NaNs with identical bits also pass here.
  if (std::memcmp(&got, &want, sizeof got) != 0) {
    return ::testing::AssertionFailure() << got << " instead of " << want;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(ParseDecimal, Reads) {
  const double denorm_min = std::numeric_limits<double>::denorm_min();
  // Each text is paired with the exact double expected. Huge exponents saturate to an infinity of
  // the text's sign, or to zero when the digits are zero. Tiny values flush to a zero that keeps
  // the sign. Integers past 2^53 round to even, so 2^53+1 gives 2^53 and 2^53+3 gives 2^53+4. The
  // last case has 5001 digits scaled by e-5000 and must still give exactly 1.0.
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
    // ASSERT rather than EXPECT, since *got would be read next; messages are cut to 40 characters
    // because one case text is over 5000 characters long.
    ASSERT_TRUE(got.has_value()) << c.text.substr(0, 40);
    EXPECT_TRUE(Same(*got, c.want)) << c.text.substr(0, 40);
    // The caster's reading of text it has checked agrees.
    const bool negative = c.text[0] == '-';
    const std::string body = c.text.substr(c.text[0] == '-' || c.text[0] == '+' ? 1 : 0);
    // Bodies starting with 'i' or 'I' (the infinity spellings) are left out of this cross-check,
    // so only numeric bodies reach read_checked_decimal.
    if (body[0] != 'i' && body[0] != 'I') {
      EXPECT_TRUE(Same(read_checked_decimal(body, negative), c.want)) << c.text.substr(0, 40);
    }
  }
  // NaN results are only checked with isnan, not by bits, for lowercase, mixed and uppercase
  // spellings with or without a sign.
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    auto got = parse_decimal(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}

TEST(ParseDecimal, RejectsOtherForms) {
  // Rejected forms include empty text, a lone sign or point, an exponent without digits, hex and
  // suffixed forms, digit separators, partial or extended inf/nan words, and whitespace or
  // non-ASCII bytes anywhere. The two literals split across lines join into one string, so the
  // escape cannot absorb the '1' as a further hex digit.
  for (const char* text : {"",
                           " ",
                           ".",
                           "+",
                           "-",
                           "+.",
                           "e5",
                           ".e5",
                           "1e",
                           "1e+",
                           "1e-",
                           "1.2.3",
                           "0x10",
                           "0x1p3",
                           "1_0",
                           "1 2",
                           "++1",
                           "+-1",
                           "1.5f",
                           "infx",
                           "in",
                           "infinit",
                           "nanx",
                           "nan(1)",
                           "+ 1",
                           "1e5.5",
                           "\xd9\xa1",
                           "1,5",
                           " 1.5",
                           "1.5\t",
                           "\xc2\xa0"
                           "1.5",
                           "inf "}) {
    // The quotes make leading or trailing whitespace visible in the failure message.
    EXPECT_FALSE(parse_decimal(text).has_value()) << "'" << text << "'";
  }
}

TEST(FloatText, ShortestPositional) {
  // A null expected text marks a case whose exact spelling is too long for the table; it is
  // checked only for having no exponent and for round-tripping here, and its full text is checked
  // after the loop.
  const struct {
    double f;
    const char* positional;
    const char* with_point;
  } cases[] = {
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {1.0, "1", "1.0"},
      {1.5, "1.5", "1.5"},
      {-2.25, "-2.25", "-2.25"},
      {0.1, "0.1", "0.1"},
      {123.456, "123.456", "123.456"},
      {1e-7, "0.0000001", "0.0000001"},
      {1e20, "100000000000000000000", "100000000000000000000.0"},
      {1.7976931348623157e308, nullptr, nullptr},
      {5e-324, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const std::string text = float_to_positional(c.f);
    if (c.positional != nullptr) {
      EXPECT_EQ(text, c.positional);
      // Starting from "x=" shows that append_float_with_point appends to the buffer instead of
      // replacing it; it adds ".0" only when the positional text has no point, as in 1e20.
      std::string out = "x=";
      append_float_with_point(out, c.f);
      EXPECT_EQ(out, std::string("x=") + c.with_point);
    }
    // No exponent, and the text reads back to the same double.
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    const auto back = parse_decimal(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_TRUE(Same(*back, c.f)) << text;
  }
  // Non-finite values get the spellings "NaN", "inf" and "-inf", which parse_decimal also accepts.
  EXPECT_EQ(float_to_positional(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(float_to_positional(kInf), "inf");
  EXPECT_EQ(float_to_positional(-kInf), "-inf");
  // The smallest subnormal is written in full: "0." and 323 zeros, then its single shortest digit
  // 5.
  EXPECT_EQ(float_to_positional(5e-324), "0." + std::string(323, '0') + "5");
  // The largest double is written as its 17 shortest digits followed by 292 zeros, 309 digits in
  // all.
  EXPECT_EQ(float_to_positional(1.7976931348623157e308), "17976931348623157" + std::string(292, '0'));
}

TEST(IntText, Decimal) {
  const struct {
    std::int64_t i;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-1, "-1"},
      {42, "42"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  // The int64 minimum is the case whose magnitude has no positive int64, so it tests that the
  // digits come out without negating into overflow.
  for (const auto& c : cases) {
    std::string out = "n=";
    append_int(out, c.i);
    EXPECT_EQ(out, std::string("n=") + c.text);
  }
}
