// printf-like number formatting and version comparison behind the numeric
// markers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kivo/engine/engine.hpp"
#include "kivo/engine/markers.hpp"
#include "kivo/model/validate.hpp"

namespace {

using kivo::engine::compare_versions;
using kivo::engine::format_float_pattern;
using kivo::engine::format_int_pattern;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct FloatCase {
  const char* pattern;
  double x;
  const char* expected;
};

TEST(FormatFloatPattern, Table) {
  const FloatCase cases[] = {
      // shortest scientific, exponent with its sign and no leading zeros
      {"%e", 1234.5, "1.2345e+3"},
      {"%e", 0.001, "1e-3"},
      {"%e", 100.0, "1e+2"},
      {"%e", 1e22, "1e+22"},
      {"%e", -2.5e-300, "-2.5e-300"},
      {"%e", 0.0, "0e+0"},
      {"%e", -0.0, "0e+0"},
      {"%e", kNaN, "NaN"},
      {"%e", -kInf, "-inf"},
      // fixed and scientific with a precision, rounded from the exact binary
      // value with ties to even
      {"%.2f", 3.14159, "3.14"},
      {"%.2f", 7.0, "7.00"},
      {"%.0f", 2.5, "2"},
      {"%.0f", 3.5, "4"},
      {"%.0f", -0.5, "-0"},
      {"%.2f", 0.125, "0.12"},
      {"%.2f", 0.375, "0.38"},
      {"%.2f", 1.005, "1.00"},  // the binary value lies below the half
      {"%.20f", 0.1, "0.10000000000000000555"},
      {"%.+2f", 2.0, "2.00"},
      {"%.3e", 1234.5, "1.234e3"},
      {"%.2e", -1e-5, "-1.00e-5"},
      {"%.1e", 1.0, "1.0e0"},
      {"%.2e", 0.0, "0.00e0"},
      {"%.0e", 5e-324, "5e-324"},
      {"%.16e", 0.1, "1.0000000000000001e-1"},
      {"%.2f", kNaN, "NaN"},
      {"%.2e", -kInf, "-inf"},
      // anything else: shortest positional text
      {"%f", 3.0, "3"},
      {"%5.2f", -0.0, "-0"},
      {"%g", 0.1, "0.1"},
      {"%.f", 2.5, "2.5"},
      {"%.+f", 2.5, "2.5"},
      {"%.-1f", 2.5, "2.5"},
      {"%.2F", 2.5, "2.5"},
      {"%E", 1e21, "1000000000000000000000"},
      {"%e ", 1.5e-7, "0.00000015"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float_pattern(c.pattern, c.x), c.expected) << c.pattern << " " << c.x;
  }
}

TEST(FormatFloatPattern, PrecisionIsExactUpToItsCap) {
  // The exact value of 1e308 has 309 integer digits and no fraction.
  const std::string big = format_float_pattern("%.1024f", 1e308);
  ASSERT_EQ(big.size(), 309u + 1 + 1024);
  EXPECT_TRUE(big.starts_with("1000000000000000010979063629440455417404")) << big.substr(0, 40);
  EXPECT_EQ(big.substr(309), "." + std::string(1024, '0'));
  EXPECT_EQ(format_float_pattern("%.1024f", -1.7976931348623157e308).size(), 1u + 309 + 1 + 1024);

  const std::string tiny = format_float_pattern("%.1024e", 5e-324);
  ASSERT_EQ(tiny.size(), 2u + 1024 + 5);
  EXPECT_TRUE(tiny.starts_with("4.94065645841246544176568792868221372365")) << tiny.substr(0, 40);
  EXPECT_TRUE(tiny.ends_with("00000e-324")) << tiny.substr(tiny.size() - 10);

  // Precisions past the cap, also ones too long for any integer type, give
  // the capped text.
  for (const char* p :
       {"%.1025f", "%.+99999999999999999999999999999999f", "%.000000000000000000000000001024f"}) {
    EXPECT_EQ(format_float_pattern(p, 0.1), format_float_pattern("%.1024f", 0.1)) << p;
  }
  EXPECT_EQ(format_float_pattern("%.1000000000000000000000000000000e", 5e-324), tiny);
}

struct IntCase {
  const char* pattern;
  std::int64_t n;
  const char* expected;
};

TEST(FormatIntPattern, Table) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const IntCase cases[] = {
      {"%05d", 42, "00042"},
      {"%5d", 42, "   42"},
      {"%d", 42, "42"},
      {"%i", -7, "-7"},
      {"%5i", -42, "  -42"},
      // zeros go after the sign
      {"%04d", -5, "-005"},
      {"%02d", -5, "-5"},
      {"%025d", kMin, "-000009223372036854775808"},
      {"%3d", kMin, "-9223372036854775808"},
      {"%0+4d", 7, "0007"},
      {"%0d", 7, "7"},
      {"%00d", 7, "7"},
      // "+5" reads as a width, "-5" does not; lone signs are no width
      {"%+5d", 42, "   42"},
      {"%-5d", 42, "42"},
      {"%+d", 7, "7"},
      {"%-d", 7, "7"},
      // "d" or "i" present but not the shape: plain text
      {"x%5d", 7, "7"},
      {"%5dx", 7, "7"},
      {"%5.1d", 7, "7"},
      {"d", 7, "7"},
      {"%.2fi", 7, "7"},
      // no "d"/"i": float patterns, else plain
      {"%.2f", 7, "7.00"},
      {"%e", 0, "0e+0"},
      {"%e", 1200, "1.2e+3"},
      {"%s", -7, "-7"},
      {"%x", 255, "255"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_int_pattern(c.pattern, c.n), c.expected) << c.pattern << " " << c.n;
  }
}

TEST(FormatIntPattern, WidthIsCapped) {
  const std::string zeros = format_int_pattern("%099999d", -1);
  ASSERT_EQ(zeros.size(), 4096u);
  EXPECT_EQ(zeros.front(), '-');
  EXPECT_EQ(zeros.substr(1, 4094), std::string(4094, '0'));
  EXPECT_EQ(zeros.back(), '1');
  EXPECT_EQ(format_int_pattern("%0999999999999999999999999999999d", 1), std::string(4095, '0') + "1");
  EXPECT_EQ(format_int_pattern("%99999999999999999999999999999i", 1), std::string(4095, ' ') + "1");
  EXPECT_EQ(format_int_pattern("%4096d", 1).size(), 4096u);
  EXPECT_EQ(format_int_pattern("%4097d", 1).size(), 4096u);
}

struct VersionCase {
  const char* current;
  const char* op;
  const char* required;
  bool expected;
};

TEST(CompareVersions, Table) {
  const VersionCase cases[] = {
      {"1.2.10", ">=", "1.2.9", true},
      {"1.2.10", "<", "1.2.9", false},
      {"1.2", "==", "1.2.0", true},
      {"1.2", "=", "1.2.0.0.0", true},
      {"1.2", "!=", "1.2.1", true},
      {"1.2", "<=", "1.2", true},
      {"1.2", ">", "1.2", false},
      {"2.0", "~", "1.0", false},
      {"2.0", "=>", "1.0", false},
      {"2.0", " >=", "1.0", false},
      {"1.0", ">=", "", true},
      {"", "<=", "0.0", true},
      // unreadable parts are dropped, not counted as zero
      {"v1.2", "==", "2", true},
      {"1.2-beta", "==", "1", true},
      {"1.2.x", "==", "1.2", true},
      {"1..2", "==", "1.2", true},
      {" 1.2", "==", "2", true},
      {"+1.+2", "==", "1.2", true},
      {"-1.2", "==", "2", true},
      // exact 64-bit parts; one past the range is dropped
      {"18446744073709551615", ">", "18446744073709551614", true},
      {"18446744073709551616.5", "==", "5", true},
      {"9007199254740993", ">", "9007199254740992", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.current, c.op, c.required), c.expected)
        << '"' << c.current << "\" " << c.op << " \"" << c.required << '"';
  }
}

// A key that has markers but no value: clamp's contradicting bounds store
// their error, format writes the value as text like any value that is not a
// number, the others leave it; no marker adds a key.
TEST(NumericMarkers, KeyWithoutValue) {
  struct Case {
    std::vector<std::string> markers;
    kivo::Value expected;
  };
  const Case cases[] = {
      {{"clamp", "10", "1"}, kivo::Value("CONSTRAINT_ERR: clamp min (10) > max (1)")},
      {{"clamp", "1", "10"}, kivo::Value(nullptr)},
      {{"round", "2"}, kivo::Value(nullptr)},
      {{"format", "%05d"}, kivo::Value("null")},
      {{"sum"}, kivo::Value(nullptr)},
      {{"version"}, kivo::Value(nullptr)},
  };
  for (const auto& c : cases) {
    kivo::ParseResult r;
    r.mode = kivo::Mode::Active;
    r.root = kivo::Value(kivo::Object{{"other", kivo::Value(1)}, {"k", kivo::Value(nullptr)}});
    kivo::Meta meta;
    meta.markers = c.markers;
    r.metadata[""]["k"] = meta;
    kivo::resolve(r, kivo::Options{});
    const kivo::Object& object = r.root.as_object();
    ASSERT_NE(object.find("k"), nullptr) << c.markers[0];
    EXPECT_EQ(*object.find("k"), c.expected) << c.markers[0];
    EXPECT_EQ(object.size(), 2u) << c.markers[0];
  }
}

}  // namespace
